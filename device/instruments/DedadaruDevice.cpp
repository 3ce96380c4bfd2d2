#include "device/instruments/DedadaruDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

// The instrument may echo the command in front of its answer.
void RemoveEchoedCommand(std::wstring& text)
{
    if (text.starts_with(L"@ID@")) text.erase(0, 4);
}

constexpr Identification::SFieldSlot<SFullIdentity> kFields[] = {
    {&SFullIdentity::strDeviceName, true},        {&SFullIdentity::strHwRev, true},
    {&SFullIdentity::strSerialNumber, true},      {&SFullIdentity::strSignature, true},
    {&SFullIdentity::strAppVersion, true},        {&SFullIdentity::strOsVersion, true},
    {&SFullIdentity::strBootloaderVersion, true}, {&SFullIdentity::strMultimediaVersion, true},
    {&SFullIdentity::strLocalization, true},      {&SFullIdentity::strTimezoneId, false},
};
constexpr Identification::SIdentifyPolicy<SFullIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::Repeated,
    .pfnAdjustText = &RemoveEchoedCommand,
    .pSignatureValue = &SFullIdentity::nSignatureValue,
};

constexpr std::wstring SFullIdentity::*kInfoValues[] = {
    &SFullIdentity::strDeviceName,        &SFullIdentity::strSerialNumber,
    &SFullIdentity::strAppVersion,        &SFullIdentity::strHwRev,
    &SFullIdentity::strOsVersion,         &SFullIdentity::strBootloaderVersion,
    &SFullIdentity::strMultimediaVersion, &SFullIdentity::strLocalization,
    &SFullIdentity::strTimezoneId,        &SFullIdentity::strSignature,
};
constexpr Identification::SInfoLayout<SFullIdentity> kInfo{idsInfoFull, kInfoValues};

constexpr Identification::SVersionEntry<SFullIdentity> kVersionEntries[] = {
    {Identification::kFlagInstalled, 0x02, ckOperatingSystem, &SFullIdentity::strOsVersion},
    {Identification::kFlagInstalled, 0x01, ckApplication, &SFullIdentity::strAppVersion},
    // An instrument without multimedia content reports "-".
    {Identification::kFlagInstalled, 0x00, ckMultimedia, &SFullIdentity::strMultimediaVersion, true},
};
constexpr Identification::SVersionLayout<SFullIdentity> kVersions{&SFullIdentity::strOsVersion,
                                                                  kVersionEntries};

} // namespace

CDedadaruDevice::CDedadaruDevice() : CWzDevice(10, L"Dedadaru", ifUsb | ifEthernet, 13)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 500, 10});
}

CDedadaruDevice::~CDedadaruDevice() = default;

CWzDevice* CDedadaruDevice::CreateInstance()
{
    return NewDevice<CDedadaruDevice>();
}

bool CDedadaruDevice::Identify(SDeviceInfo& info)
{
    // The instrument is asked which line end it sends and told to use CR, a second time when the first
    // exchange fails; neither result decides.
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [](CWzCommands& engine, std::wstring& answer)
                                        {
                                            if (!engine.SetLineMode(false, true))
                                                engine.SetLineMode(false, true);
                                            return Identification::QueryIdentification(engine, answer);
                                        });
}

const std::wstring& CDedadaruDevice::GetInfoText()
{
    return Identification::FillInfoText(kInfo, m_Identity, m_strInfoText);
}

const std::wstring& CDedadaruDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CDedadaruDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, kVersions, m_Identity, list);
}

bool CDedadaruDevice::GetFeatureFlag()
{
    return true;
}

bool CDedadaruDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
    return true;
}

} // namespace Device
