#include "device/instruments/UCILiveDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"
#include "device/instruments/LiveIdentify.h"

namespace Device
{

CUCILiveDevice::CUCILiveDevice() : CWzDevice(21, L"RUR Live Impact Device", ifSerial, 27)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 1000});
}

CUCILiveDevice::~CUCILiveDevice() = default;

CWzDevice* CUCILiveDevice::CreateInstance()
{
    return NewDevice<CUCILiveDevice>();
}

bool CUCILiveDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyLive(*this, ReadyCommands(), m_nMode, m_Identity, m_bModuleInfoValid, info,
                                        m_nProductCode);
}

const std::wstring& CUCILiveDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kModuleInfo, m_Identity, m_strInfoText);
}

bool CUCILiveDevice::IsLoginFlagExempt()
{
    return true;
}

const std::wstring& CUCILiveDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CUCILiveDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kLiveVersions, m_Identity, list);
}

bool CUCILiveDevice::GetFeatureFlag()
{
    return true;
}

int CUCILiveDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the transfer
}

void CUCILiveDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CUCILiveDevice::ExitModuleBootloader(bool, int)
{
    // Not available in this build yet: nothing is sent to the module.
    return false;
}

bool CUCILiveDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

bool CUCILiveDevice::QueryModule(const char*, std::wstring&, int)
{
    // Not available in this build yet: the module is not asked, so its fields stay unknown.
    return false;
}

} // namespace Device
