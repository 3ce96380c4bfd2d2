/*
 * Holds the process-wide installed USB backend in an atomic pointer. Null stands for the libusb
 * backend, both when it is read and when the previous backend is handed back.
 */
#include "streamio/usb/UsbBackend.h"

#include <atomic>

namespace StreamIO
{
namespace
{

std::atomic<IUsbBackend*> g_pUsbBackend{nullptr};

} // namespace

IUsbBackend& GetUsbBackend()
{
    IUsbBackend* backend = g_pUsbBackend.load(std::memory_order_acquire);
    return backend ? *backend : LibusbBackend();
}

IUsbBackend* SetUsbBackend(IUsbBackend* backend)
{
    IUsbBackend* previous = g_pUsbBackend.exchange(backend, std::memory_order_acq_rel);
    return previous ? previous : &LibusbBackend();
}

} // namespace StreamIO
