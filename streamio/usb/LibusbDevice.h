// The device side of the libusb backend: an open device handle with its claims and transfers.
//
// The handle makes its claim, transfer and close calls through SLibusbCalls. The library passes libusb's
// own; tests pass scripted ones, so the rules around a claim, a cancellation and a close can be driven
// without a USB bus.
#pragma once

#include "streamio/usb/UsbBackend.h"

#include <libusb.h>

#include <memory>
#include <sys/time.h>

namespace StreamIO
{

struct SLibusbCalls
{
    int (*setAutoDetachKernelDriver)(libusb_device_handle* handle, int enable);
    int (*claimInterface)(libusb_device_handle* handle, int number);
    int (*releaseInterface)(libusb_device_handle* handle, int number);
    int (*submitTransfer)(libusb_transfer* transfer);
    int (*cancelTransfer)(libusb_transfer* transfer);
    int (*handleEventsTimeoutCompleted)(libusb_context* context, timeval* tv, int* completed);
    void (*close)(libusb_device_handle* handle);
};

// libusb's own calls.
const SLibusbCalls& LibusbCalls();

// A device over an open libusb handle, which it owns from now on (closed by Close or the destructor).
std::unique_ptr<IUsbDevice> MakeLibusbDevice(libusb_context* context, libusb_device_handle* handle,
                                             const SLibusbCalls& calls = LibusbCalls());

} // namespace StreamIO
