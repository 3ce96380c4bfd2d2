#include "device/instruments/DurovanDIDDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"
#include "device/instruments/LiveIdentify.h"

namespace Device
{

CDurovanDIDDevice::CDurovanDIDDevice() : CWzDevice(17, L"Durovan Live Impact Device", ifSerial, 22)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 1000});
}

CDurovanDIDDevice::~CDurovanDIDDevice() = default;

CWzDevice* CDurovanDIDDevice::CreateInstance()
{
    return NewDevice<CDurovanDIDDevice>();
}

bool CDurovanDIDDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyLive(*this, ReadyCommands(), m_nMode, m_Identity, m_bModuleInfoValid, info,
                                        m_nProductCode);
}

const std::wstring& CDurovanDIDDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kModuleInfo, m_Identity, m_strInfoText);
}

bool CDurovanDIDDevice::IsLoginFlagExempt()
{
    return true;
}

const std::wstring& CDurovanDIDDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CDurovanDIDDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kLiveVersions, m_Identity, list);
}

bool CDurovanDIDDevice::GetFeatureFlag()
{
    return true;
}

int CDurovanDIDDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the transfer
}

void CDurovanDIDDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CDurovanDIDDevice::ExitModuleBootloader(bool, int)
{
    // Not available in this build yet: nothing is sent to the module.
    return false;
}

bool CDurovanDIDDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

bool CDurovanDIDDevice::QueryModule(const char*, std::wstring&, int)
{
    // Not available in this build yet: the module is not asked, so its fields stay unknown.
    return false;
}

} // namespace Device
