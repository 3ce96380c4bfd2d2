#include "device/jobs/DeviceHold.h"

#include "util/ForkChild.h"
#include "util/NeverDestroyed.h"

#include <mutex>
#include <new>
#include <set>

namespace Device
{
namespace
{

constinit std::mutex g_HoldLock;

std::set<const CWzDevice*>& HeldDevices()
{
    return wz::NeverDestroyed<std::set<const CWzDevice*>>();
}

void Release(const CWzDevice* device)
{
    std::lock_guard guard(g_HoldLock);
    HeldDevices().erase(device);
}

} // namespace

DeviceHold HoldDevice(const CWzDevice* device)
{
    if (device == nullptr) return nullptr;
    try
    {
        std::lock_guard guard(g_HoldLock);
        if (!HeldDevices().insert(device).second) return nullptr;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    // The pointer is only a key: the deleter releases the mark and never deletes the device. Should the
    // control block not be had, the constructor runs the deleter itself and rethrows.
    try
    {
        return DeviceHold(const_cast<CWzDevice*>(device), [](CWzDevice* held) { Release(held); });
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

bool IsDeviceHeld(const CWzDevice* device)
{
    std::lock_guard guard(g_HoldLock);
    return HeldDevices().count(device) != 0;
}

void LockHoldsForFork()
{
    g_HoldLock.lock();
}

void UnlockHoldsAfterFork()
{
    g_HoldLock.unlock();
}

void ForgetHoldsInForkedChild()
{
    wz::RenewInForkedChild(g_HoldLock);
    HeldDevices().clear();
}

} // namespace Device
