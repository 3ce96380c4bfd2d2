#include "device/instruments/Durovan3SeDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

constexpr Identification::SFieldSlot<SOsIdentity> kFields[] = {
    {&SOsIdentity::strDeviceName, true},   {&SOsIdentity::strHwRev, true},
    {&SOsIdentity::strSerialNumber, true}, {&SOsIdentity::strSignature, true},
    {&SOsIdentity::strAppVersion, true},   {&SOsIdentity::strOsVersion, true},
    {&SOsIdentity::strLocalization, true}, {&SOsIdentity::strTimezoneId, true},
};
constexpr Identification::SIdentifyPolicy<SOsIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::One,
};

constexpr std::wstring SOsIdentity::*kInfoValues[] = {
    &SOsIdentity::strDeviceName, &SOsIdentity::strSerialNumber, &SOsIdentity::strAppVersion,
    &SOsIdentity::strHwRev,      &SOsIdentity::strOsVersion,    &SOsIdentity::strLocalization,
    &SOsIdentity::strTimezoneId, &SOsIdentity::strSignature,
};
constexpr Identification::SInfoLayout<SOsIdentity> kInfo{idsInfoOsLocalization, kInfoValues};

constexpr Identification::SVersionEntry<SOsIdentity> kVersionEntries[] = {
    {Identification::kFlagInstalled, 0x02, ckOperatingSystem, &SOsIdentity::strOsVersion},
    {Identification::kFlagInstalled, 0x01, ckApplication, &SOsIdentity::strAppVersion},
};
constexpr Identification::SVersionLayout<SOsIdentity> kVersions{&SOsIdentity::strOsVersion, kVersionEntries};

} // namespace

// The serial settings keep the base defaults.
CDurovan3SeDevice::CDurovan3SeDevice() : CWzDevice(0, L"Durovan 3", ifSerial | ifUsb | ifEthernet, 3) {}

CDurovan3SeDevice::~CDurovan3SeDevice() = default;

CWzDevice* CDurovan3SeDevice::CreateInstance()
{
    return NewDevice<CDurovan3SeDevice>();
}

bool CDurovan3SeDevice::Identify(SDeviceInfo& info)
{
    // The instrument is asked which line end it sends and told to use CR; its answer does not decide.
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [](CWzCommands& engine, std::wstring& answer)
                                        {
                                            engine.SetLineMode(false, true);
                                            return Identification::QueryIdentification(engine, answer);
                                        });
}

const std::wstring& CDurovan3SeDevice::GetInfoText()
{
    return Identification::FillInfoText(kInfo, m_Identity, m_strInfoText);
}

const std::wstring& CDurovan3SeDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CDurovan3SeDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, kVersions, m_Identity, list);
}

bool CDurovan3SeDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
    return true;
}

} // namespace Device
