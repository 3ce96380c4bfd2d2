#include "device/instruments/SanveroLabDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

constexpr Identification::SFieldSlot<SExtraIdentity> kFields[] = {
    {&SExtraIdentity::strDeviceName, true},   {&SExtraIdentity::strHwRev, true},
    {&SExtraIdentity::strSerialNumber, true}, {&SExtraIdentity::strSignature, true},
    {&SExtraIdentity::strAppVersion, true},   {&SExtraIdentity::strExtraInfo, false},
};
constexpr Identification::SIdentifyPolicy<SExtraIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::One,
};

} // namespace

CSanveroLabDevice::CSanveroLabDevice() : CWzDevice(6, L"Sanvero Lab", ifSerial, 9)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 50});
}

CSanveroLabDevice::~CSanveroLabDevice() = default;

CWzDevice* CSanveroLabDevice::CreateInstance()
{
    return NewDevice<CSanveroLabDevice>();
}

bool CSanveroLabDevice::Identify(SDeviceInfo& info)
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

int CSanveroLabDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CSanveroLabDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

void CSanveroLabDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CSanveroLabDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

} // namespace Device
