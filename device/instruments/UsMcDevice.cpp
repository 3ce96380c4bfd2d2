#include "device/instruments/UsMcDevice.h"

#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

#include <algorithm>
#include <exception>

namespace Device
{

namespace
{

// Unlike the common frame, a missing last field fails at once and leaves the caller's record as it was.
// The bootloader version is no field of the answer.
constexpr Identification::SIdentifyPolicy<SBootloaderIdentity> kIdentify{
    .fields = Identification::kFiveFields<SBootloaderIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::Repeated,
    .bLastMayBeMissing = false,
};

constexpr uint8_t kCmdUsMc = 0xC8;
// The most data bytes the engine's frame carries; longer short-form payloads cannot go out.
constexpr unsigned kMaxFrameData = 47;
constexpr unsigned kLongFormFrom = 64;
constexpr unsigned kMaxLongPayload = 0xFFFFFF; // the length travels in three bytes
constexpr int kDefaultTimeoutMs = 1000;
constexpr uint8_t kStatusLongAnswer = 239;
constexpr size_t kMaxTextChars = 20;
constexpr int kTextCapacity = 64;
constexpr int kTextTimeoutMs = 500;
constexpr uint8_t kSubText14 = 14;
constexpr uint8_t kSubText15 = 15;
constexpr uint8_t kSubText16 = 16;
constexpr uint8_t kSubText17 = 17;
constexpr int kSwitchFactorPercent = 100;

} // namespace

CUsMcDevice::CUsMcDevice() : CWzDevice(18, L"Sanvero MC", ifSerial, 23)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 500, 50});
}

CUsMcDevice::~CUsMcDevice() = default;

CWzDevice* CUsMcDevice::CreateInstance()
{
    return NewDevice<CUsMcDevice>();
}

bool CUsMcDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyByQuery(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode);
}

const std::wstring& CUsMcDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kBootloaderInfo, m_Identity, m_strInfoText);
}

const std::wstring& CUsMcDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CUsMcDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kApplicationVersions, m_Identity, list);
}

bool CUsMcDevice::GetShortId(SDeviceInfo& info)
{
    if (&info != &m_Identity) info = static_cast<const SDeviceInfo&>(m_Identity);
    return !m_Identity.strDeviceName.empty() && !m_Identity.strAppVersion.empty() &&
           !m_Identity.strSerialNumber.empty();
}

uint32_t CUsMcDevice::GetSignature()
{
    // An instrument that never identified has no signature: the update check must not take a package
    // whose target signature happens to be 0 for it.
    uint32_t value = 0;
    return Identification::ReadSignature(m_Identity.strSignature, value) ? value : CWzCommands::kNoSignature;
}

bool CUsMcDevice::SendUsMcCommand(uint8_t* data, unsigned n, unsigned* received, bool expectAnswer,
                                  int capacity, int timeoutMs)
{
    if (m_pCommands == nullptr || m_pStream == nullptr || data == nullptr || capacity <= 0) return false;
    unsigned ignored = 0;
    unsigned& count = received != nullptr ? *received : ignored;
    count = 0;
    const int timeout = timeoutMs < 0 ? kDefaultTimeoutMs : timeoutMs;
    // A payload the frame cannot carry would be refused unsent; that is no success, answer or not.
    if (n == 0 || (n > kMaxFrameData && n < kLongFormFrom) || n > kMaxLongPayload) return false;
    try
    {
        if (n < kLongFormFrom)
        {
            const int result = m_pCommands->ReadBinaryData(kCmdUsMc, data, static_cast<int>(n), &count,
                                                           capacity, timeout, -1, nullptr);
            if (result == ecOk) return true;
            if (result == ecNotReady) return false; // refused before anything went out
            return !expectAnswer;
        }
        // The header's own answer is the instrument's acknowledgement; it has a buffer of its own, so
        // it can never run past the four header bytes.
        uint8_t header[4] = {data[0], static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n >> 16)};
        unsigned headerCount = 0;
        if (m_pCommands->ReadBinaryData(kCmdUsMc, header, 4, &headerCount, sizeof header, timeout, -1,
                                        nullptr) != ecOk)
            return false;
        if (!m_pStream->SetTimeouts(timeout, timeout)) return false;
        if (m_pStream->Write(data, n) != n) return false;
        return !expectAnswer || ReadUsMcAnswer(data, &count, capacity);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CUsMcDevice::ReadUsMcAnswer(uint8_t* data, unsigned* received, int capacity)
{
    if (m_pCommands == nullptr || m_pStream == nullptr || data == nullptr || capacity <= 0) return false;
    try
    {
        uint8_t status = 0;
        if (m_pStream->Read(&status, 1) != 1) return false;
        if (status == 0)
        {
            data[0] = 0;
            return true;
        }
        if (status >= CWzCommands::kFirstErrorStatus)
        {
            data[0] = status;
            return false;
        }
        uint32_t length = status;
        if (status == kStatusLongAnswer)
        {
            // A zero byte, then the length in three bytes, little-endian as in the extended block.
            uint8_t head[4] = {};
            const uint32_t got = m_pStream->Read(head, sizeof head);
            if (got < sizeof head || head[0] != 0)
            {
                data[0] = got > 0 ? head[0] : kStatusLongAnswer;
                return false;
            }
            length = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16;
        }
        const uint32_t take = std::min<uint32_t>(length, static_cast<uint32_t>(capacity));
        if (received != nullptr) *received = take;
        // An answer that stops short of what it announced is no answer.
        return StreamIO::ReadExactly(*m_pStream, data, take);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CUsMcDevice::SendSubCommandString(uint8_t subCommand, const std::wstring& text)
{
    uint8_t request[kTextCapacity] = {subCommand};
    const size_t chars = std::min(text.size(), kMaxTextChars);
    for (size_t i = 0; i < chars; ++i)
        request[1 + i] = static_cast<uint8_t>(text[i] & 0xFF);
    unsigned received = 0;
    return SendUsMcCommand(request, static_cast<unsigned>(1 + chars), &received, true, kTextCapacity,
                           kTextTimeoutMs);
}

bool CUsMcDevice::WriteText14(const std::wstring& text)
{
    return SendSubCommandString(kSubText14, text);
}

bool CUsMcDevice::WriteText16(const std::wstring& text)
{
    return SendSubCommandString(kSubText16, text);
}

bool CUsMcDevice::WriteText15(const std::wstring& text)
{
    return SendSubCommandString(kSubText15, text);
}

std::wstring CUsMcDevice::ReadText17()
{
    uint8_t request[kTextCapacity] = {kSubText17};
    unsigned received = 0;
    if (!SendUsMcCommand(request, 1, &received, true, kTextCapacity, kTextTimeoutMs)) return {};
    std::wstring text;
    const unsigned chars = std::min<unsigned>(received, kMaxTextChars);
    for (unsigned i = 0; i < chars && request[i] != 0; ++i)
        text += static_cast<wchar_t>(request[i]);
    return text;
}

int CUsMcDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    if (IsAbortRequested()) return ecAborted;
    if (m_pCommands == nullptr) return ecNotReady;
    ReportStatus(idsEnterMode, true);
    bool switched = false;
    if (!m_pCommands->SwitchOperationMode(block.nEntryMode, &switched, m_pCallback, kSwitchFactorPercent))
        return ecModeChange;
    ReportStepDone();
    return ecOk;
}

int CUsMcDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock& block)
{
    if (IsAbortRequested()) return ecAborted;
    if (m_pCommands == nullptr) return ecNotReady;
    ReportStatus(idsLeaveMode, true);
    if ((block.nExitMode & 0x0F) != (block.nEntryMode & 0x0F) || (block.nExitMode & 0x10) != 0)
    {
        bool switched = false;
        if (!m_pCommands->SwitchOperationMode(block.nExitMode, &switched, m_pCallback, kSwitchFactorPercent))
            return ecModeChange;
    }
    // After this block the instrument starts its new firmware on a line of its own; the stream stays
    // attached but closed until the caller reopens or replaces it.
    if ((block.nExitMode & 0x61) == 0x61 && m_pStream != nullptr) m_pStream->CloseOrThrow();
    ReportStepDone();
    return ecOk;
}

bool CUsMcDevice::ReconnectAfterUpdate(SDeviceInfo&, int, int*)
{
    return true; // the instrument needs no new identification after an update
}

} // namespace Device
