// The cover meter's firmware update, on the S-record family's steps: its bootloader has two targets,
// both erased at the start; each S-record block goes to the target its bank names. Unlike the family's
// steps, the cover meter's end a stream failure themselves, with ecCommunication.
#include "device/instruments/OstreluxDevice.h"

#include "device/UpdateErrors.h"

#include <exception>

namespace Device
{

namespace
{

template <class TStep> int EndingStreamFailures(TStep&& step)
{
    try
    {
        return step();
    }
    catch (const std::exception&)
    {
        return ecCommunication;
    }
}

} // namespace

int COstreluxDevice::UpdateInit(const CPackageHeader& header)
{
    return EndingStreamFailures([&] { return Link().UpdateInit(header); });
}

int COstreluxDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    return EndingStreamFailures([&] { return Link().UpdateEnterMode(block); });
}

int COstreluxDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return EndingStreamFailures([&] { return Link().UpdateTransfer(block); });
}

int COstreluxDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int COstreluxDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int COstreluxDevice::UpdateFinish()
{
    const int left = EndingStreamFailures([this] { return Link().LeaveBootloader(); });
    return left != ecOk ? left : CWzDevice::UpdateFinish();
}

} // namespace Device
