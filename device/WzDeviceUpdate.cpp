// The firmware-update steps of the instrument base class.
//
// Not available in this build yet: every step sends nothing to the instrument and reports the failure
// value (ecNotReady, or false), so an update job refuses to go on rather than report a success.
#include "device/UpdateErrors.h"
#include "device/WzDevice.h"

namespace Device
{

bool CWzDevice::RestoreNormalMode()
{
    return false;
}

bool CWzDevice::ReconnectAfterUpdate(SDeviceInfo&, int, int*)
{
    return false;
}

int CWzDevice::UpdateSkipBlock(const SUpdateBlock&)
{
    return ecNotReady;
}

int CWzDevice::UpdateCheck(const CPackageHeader&)
{
    return ecNotReady;
}

int CWzDevice::UpdateInit(const CPackageHeader&)
{
    return ecNotReady;
}

int CWzDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecNotReady;
}

int CWzDevice::UpdateTransfer(const SUpdateBlock&)
{
    return ecNotReady;
}

int CWzDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecNotReady;
}

int CWzDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecNotReady;
}

int CWzDevice::UpdateFinish()
{
    return ecNotReady;
}

} // namespace Device
