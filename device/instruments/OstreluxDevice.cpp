#include "device/instruments/OstreluxDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"
#include "device/instruments/OstreluxDataFile.h"
#include "util/Text.h"

#include <cstring>
#include <exception>

namespace Device
{

namespace
{

constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = Identification::kFiveFields<SSignedIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .bLastMayBeMissing = false,
};

constexpr uint32_t kBootIdMax = 66;
constexpr uint32_t kBootIdMin = 4;

} // namespace

COstreluxDevice::COstreluxDevice() : CWzDevice(3, L"Ostrevanda", ifSerial, 6)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 50});
}

COstreluxDevice::~COstreluxDevice() = default;

CWzDevice* COstreluxDevice::CreateInstance()
{
    return NewDevice<COstreluxDevice>();
}

bool COstreluxDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, &m_nBootTarget,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& COstreluxDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& COstreluxDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool COstreluxDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

bool COstreluxDevice::GetShortId(SDeviceInfo& info)
{
    CWzCommands* engine = ReadyCommands();
    if (engine != nullptr && engine->QueryShortId(info))
    {
        if (m_nBootTarget == 0) m_nBootTarget = Identification::kBootTarget2;
        m_nMode = Identification::kModeApplication;
        return true;
    }
    return Identify(info);
}

uint32_t COstreluxDevice::GetSignature()
{
    // An instrument that cannot be asked, or cannot be identified, must never match a package's target
    // signature, not even one of 0: the update check then reports a communication failure.
    if (m_pCommands == nullptr) return CWzCommands::kNoSignature;
    SDeviceInfo scratch;
    uint32_t signature = 0;
    if (!Identify(scratch) || !Identification::ReadSignature(m_Identity.strSignature, signature))
        return CWzCommands::kNoSignature;
    return signature;
}

void COstreluxDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool COstreluxDevice::SendFrame(const SFrame& frame, char ack)
{
    try
    {
        return m_pCommands != nullptr && m_pCommands->SendRawExpectAck(frame.data(), kSFrameSize, ack);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool COstreluxDevice::QueryBootloaderId(std::wstring& text)
{
    if (ReadyCommands() == nullptr) return false;
    bool selectedHere = false;
    if (m_nBootTarget == 0)
    {
        if (!SendFrame(kSFrameSelectTarget2, 'G')) return false;
        m_nBootTarget = Identification::kBootTarget2;
        selectedHere = true;
    }
    if (!SendFrame(kSFrameIdentify, 0)) return false;
    char answer[kBootIdMax + 1] = {};
    uint32_t got = 0;
    try
    {
        got = m_pStream->Read(answer, kBootIdMax);
    }
    catch (const std::exception&)
    {
        return false;
    }
    if (got < kBootIdMin) return false;
    text = wz::AnsiToWide(std::string_view(answer, strnlen(answer, got)));
    if (selectedHere)
    {
        if (!SendFrame(kSFrameLeaveTarget2, 'G')) return false;
        m_nBootTarget = 0;
    }
    return true;
}

bool COstreluxDevice::SelectBootTarget1()
{
    if (m_nMode != Identification::kModeBootloader) return false;
    if (m_nBootTarget == 2)
    {
        if (!SendFrame(kSFrameLeaveTarget2, 'G')) return false;
        m_nBootTarget = 0;
    }
    if (!SendFrame(kSFrameSelectTarget1, 'G')) return false;
    m_nBootTarget = 1;
    return true;
}

bool COstreluxDevice::SelectBootTarget2()
{
    if (m_nMode != Identification::kModeBootloader) return false;
    if (m_nBootTarget == 1)
    {
        if (!SendFrame(kSFrameLeaveTarget1, 'G')) return false;
        m_nBootTarget = 0;
    }
    if (!SendFrame(kSFrameSelectTarget2, 'G')) return false;
    m_nBootTarget = 2;
    return true;
}

int COstreluxDevice::FormatDataSet(const TDataSet& set, wchar_t* buffer, int capacity)
{
    try
    {
        return Cover::FormatDataSet(set, buffer, capacity);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
}

bool COstreluxDevice::ParseDataSet(TDataSet& set, std::wstring& text)
{
    try
    {
        return Cover::ParseDataSet(set, text);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

} // namespace Device
