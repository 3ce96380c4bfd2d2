// Takes one driver object out of shared use. An update job holds its instrument from the moment it is
// posted until it has ended, and each export of the library holds the instrument it uses for the length
// of its call, so a job and an export never talk to one instrument at the same time. A hold is never
// waited for: whoever finds the device held is refused at once.
#pragma once

#include <memory>

namespace Device
{

class CWzDevice;

// Releases the device when the last copy is destroyed.
using DeviceHold = std::shared_ptr<void>;

// A hold on device, or null when device is null or already held.
DeviceHold HoldDevice(const CWzDevice* device);
// Whether someone holds device now.
bool IsDeviceHeld(const CWzDevice* device);

// Fork handlers: the lock is held across fork(); a child forgets its parent's holds (their holders are
// the parent's, and so are the instruments).
void LockHoldsForFork();
void UnlockHoldsAfterFork();
void ForgetHoldsInForkedChild();

} // namespace Device
