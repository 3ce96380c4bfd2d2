#include "device/instruments/Calvenor2Device.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

// An instrument that reports no name gets this one; it is also what the short identification knows it by.
constexpr const wchar_t* kUnnamedName = L"New Calvenor 3";

void NameUnnamedInstrument(std::wstring& text)
{
    if (!text.empty() && text.front() == L';') text.insert(0, kUnnamedName);
}

constexpr Identification::SFieldSlot<SSignedIdentity> kFields[] = {
    {&SSignedIdentity::strDeviceName, false},   {&SSignedIdentity::strAppVersion, true},
    {&SSignedIdentity::strSerialNumber, false}, {&SSignedIdentity::strSignature, true},
    {&SSignedIdentity::strHwRev, false},
};
constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .pfnAdjustText = &NameUnnamedInstrument,
};

} // namespace

// The serial settings keep the base defaults.
CCalvenor2Device::CCalvenor2Device() : CWzDevice(5, L"Calvenor 3", ifUsb, 8) {}

CCalvenor2Device::~CCalvenor2Device() = default;

CWzDevice* CCalvenor2Device::CreateInstance()
{
    return NewDevice<CCalvenor2Device>();
}

bool CCalvenor2Device::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyByQuery(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode);
}

const std::wstring& CCalvenor2Device::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CCalvenor2Device::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CCalvenor2Device::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kApplicationVersions, m_Identity, list);
}

bool CCalvenor2Device::GetIdentity(SIdentity& out)
{
    out = m_Identity;
    return true;
}

} // namespace Device
