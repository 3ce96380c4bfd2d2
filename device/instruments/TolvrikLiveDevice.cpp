#include "device/instruments/TolvrikLiveDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"
#include "device/instruments/LiveIdentify.h"

namespace Device
{

CTolvrikLiveDevice::CTolvrikLiveDevice() : CWzDevice(20, L"Tolvrik Live", ifSerial, 26)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 1000});
}

CTolvrikLiveDevice::~CTolvrikLiveDevice() = default;

CWzDevice* CTolvrikLiveDevice::CreateInstance()
{
    return NewDevice<CTolvrikLiveDevice>();
}

bool CTolvrikLiveDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyLive(*this, ReadyCommands(), m_nMode, m_Identity, m_bModuleInfoValid, info,
                                        m_nProductCode);
}

const std::wstring& CTolvrikLiveDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kModuleInfo, m_Identity, m_strInfoText);
}

bool CTolvrikLiveDevice::IsLoginFlagExempt()
{
    return true;
}

const std::wstring& CTolvrikLiveDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CTolvrikLiveDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kLiveVersions, m_Identity, list);
}

bool CTolvrikLiveDevice::GetFeatureFlag()
{
    return true;
}

int CTolvrikLiveDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the transfer
}

void CTolvrikLiveDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CTolvrikLiveDevice::ExitModuleBootloader(bool, int)
{
    // Not available in this build yet: nothing is sent to the module.
    return false;
}

bool CTolvrikLiveDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

bool CTolvrikLiveDevice::QueryModule(const char*, std::wstring&, int)
{
    // Not available in this build yet: the module is not asked, so its fields stay unknown.
    return false;
}

} // namespace Device
