/*
 * Drives the Sanvero Lab over a serial port: identification and firmware update go through an
 * S-record link that is built on each call from the driver's mode, boot-target and signature
 * fields. Both identification and SelectBootTarget2 hand m_nBootTarget on, so the selected target
 * lives in the driver rather than in any single link. Its own binary commands set three device
 * texts (0x0B) and read a status answer (0x07). Every ExchangeBinary result at or above
 * kFirstErrorStatus counts as a failure.
 */
#include "device/instruments/SanveroLabDevice.h"

#include "device/commands/WzCommands.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"
#include "util/Text.h"

#include <algorithm>
#include <optional>

namespace Device
{

namespace
{

// Six fields; only the sixth, the extra info, may be absent.
constexpr Identification::SFieldSlot<SExtraIdentity> kFields[] = {
    {&SExtraIdentity::strDeviceName, true},   {&SExtraIdentity::strHwRev, true},
    {&SExtraIdentity::strSerialNumber, true}, {&SExtraIdentity::strSignature, true},
    {&SExtraIdentity::strAppVersion, true},   {&SExtraIdentity::strExtraInfo, false},
};
constexpr Identification::SIdentifyPolicy<SExtraIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::One,
};

constexpr int kCmdDeviceStrings = 0x0B;
constexpr int kCmdStatus = 0x07;
// Longest device text in bytes. With the sub-command byte before it and a zero after it, a payload
// is at most 47 bytes.
constexpr size_t kMaxText = 45;

constexpr SRecord::STraits kTraits{0x01, false, 15, SRecord::ETargets::Target2, 15000, false};

} // namespace

CSanveroLabDevice::CSanveroLabDevice() : CWzDevice(6, L"Sanvero Lab", ifSerial, 9)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 50});
}

CSanveroLabDevice::~CSanveroLabDevice() = default;

SRecord::CSRecordLink CSanveroLabDevice::Link()
{
    // Passes m_nBootTarget, so a target selected through one link is seen by the links built
    // later.
    return SRecord::CSRecordLink(DriverParts(), kTraits, m_nMode, &m_nBootTarget, m_Identity.strSignature);
}

CWzDevice* CSanveroLabDevice::CreateInstance()
{
    return NewDevice<CSanveroLabDevice>();
}

bool CSanveroLabDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            // Identification records both the mode and the
                                            // selected target.
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, &m_nBootTarget,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& CSanveroLabDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CSanveroLabDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CSanveroLabDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

bool CSanveroLabDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CSanveroLabDevice::GetSignature()
{
    return Link().GetSignature();
}

int CSanveroLabDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CSanveroLabDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    return Link().UpdateEnterMode(block);
}

int CSanveroLabDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CSanveroLabDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CSanveroLabDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int CSanveroLabDevice::UpdateFinish()
{
    const int left = Link().LeaveBootloader();
    return left != ecOk ? left : CWzDevice::UpdateFinish();
}

void CSanveroLabDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CSanveroLabDevice::SetDeviceStrings(std::wstring first, std::wstring second, std::wstring third)
{
    // Without an engine nothing is written, which must not read as done.
    if (m_pCommands == nullptr) return false;
    // All three texts are converted before anything is sent, so a text ByteText refuses fails the
    // call with nothing written.
    const std::optional<std::string> texts[] = {SRecord::ByteText(first), SRecord::ByteText(second),
                                                SRecord::ByteText(third)};
    for (const auto& text : texts)
        if (!text) return false;
    uint8_t opening[1] = {0x00};
    // An opening exchange with sub-command 0x00 comes before the texts, and a failure here ends
    // the call.
    if (ExchangeBinary(kCmdDeviceStrings, 1, opening, 1, 3000) >= CWzCommands::kFirstErrorStatus)
        return false;
    // The second argument goes with 0x03 and the third with 0x02.
    constexpr uint8_t kSubCommands[] = {0x01, 0x03, 0x02};
    for (size_t i = 0; i < 3; ++i)
    {
        const std::string& text = *texts[i];
        // A payload holds at most 47 bytes: a longer text fails its step before anything of it is sent.
        if (text.size() > kMaxText) return false;
        // Holds the sub-command, then the text, then a zero left by the initialisation: "AB" gives
        // {0x01, 'A', 'B', 0x00} with n = 4. A failure on a later text leaves the earlier texts
        // already written.
        uint8_t data[kMaxText + 2] = {kSubCommands[i]};
        std::copy(text.begin(), text.end(), data + 1);
        const int n = static_cast<int>(text.size() + 2);
        if (ExchangeBinary(kCmdDeviceStrings, n, data, 1, 3000) >= CWzCommands::kFirstErrorStatus)
            return false;
    }
    return true;
}

bool CSanveroLabDevice::ReadStatusFlags(SLabStatus& status)
{
    // Reset first, so a rejected answer leaves the defaults: all flags false and value 0xFFFF.
    status = SLabStatus();
    // Zeroed, so a six-byte answer leaves byte 6 defined.
    uint8_t answer[64] = {0xFF};
    // Takes up to 10 answer bytes within 80000 ms. Only an answer of six or seven bytes that
    // starts with 0xFF is accepted.
    const int got = ExchangeBinary(kCmdStatus, 1, answer, 10, 80000);
    if ((got != 6 && got != 7) || answer[0] != 0xFF) return false;
    status.byte1Zero = answer[1] == 0;
    status.byte2Zero = answer[2] == 0;
    status.byte5Zero = answer[5] == 0;
    // Little-endian: bytes 0x34 then 0x12 give 0x1234.
    status.value = static_cast<uint16_t>(answer[3] | answer[4] << 8);
    // Only a device named SANVERO LAB+, in any case, needs byte 6 to be zero; every other name
    // passes.
    status.byte6Ok = wz::AsciiUpper(m_Identity.strDeviceName) != L"SANVERO LAB+" || answer[6] == 0;
    // The result requires all four flags; value takes no part in it.
    return status.byte1Zero && status.byte2Zero && status.byte5Zero && status.byte6Ok;
}

bool CSanveroLabDevice::SendStatusSubcommand4()
{
    uint8_t data[16] = {0x04};
    ExchangeBinary(kCmdStatus, 1, data, 10, 3000);
    return true;
}

bool CSanveroLabDevice::QueryBootloaderId(std::wstring& text)
{
    return Link().QueryBootloaderId(text);
}

bool CSanveroLabDevice::SelectBootTarget2()
{
    return Link().SelectBootTarget(Identification::kBootTarget2);
}

} // namespace Device
