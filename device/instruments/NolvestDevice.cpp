#include "device/instruments/NolvestDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

CNolvestDevice::CNolvestDevice() : CWzDevice(22, L"Nolvest", ifSerial, 0)
{
    Identification::ApplyPortValues(m_Settings, {9600, 0, 1500, 50});
}

CNolvestDevice::~CNolvestDevice() = default;

CWzDevice* CNolvestDevice::CreateInstance()
{
    return NewDevice<CNolvestDevice>();
}

bool CNolvestDevice::Identify(SDeviceInfo& info)
{
    // Not available in this build yet: the number stream is not read, so no instrument is recognised.
    // The caller's record is never written.
    (void)info;
    return false;
}

const std::wstring& CNolvestDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CNolvestDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CNolvestDevice::GetVersionList(CContents&)
{
    return false; // no versions are known, and none are asked
}

bool CNolvestDevice::GetShortId(SDeviceInfo&)
{
    return false;
}

uint32_t CNolvestDevice::GetSignature()
{
    return 0;
}

int CNolvestDevice::UpdateInit(const CPackageHeader&)
{
    return ecNotReady; // the instrument takes no firmware
}

int CNolvestDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecNotReady;
}

int CNolvestDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk;
}

int CNolvestDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk;
}

void CNolvestDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

} // namespace Device
