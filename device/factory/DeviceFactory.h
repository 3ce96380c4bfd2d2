// The one place that turns a model number into a driver object.
#pragma once

namespace Device
{

class CWzDevice;

// Model numbers lie below this: the first number past the catalogue, which names no model. A number
// whose row in the catalogue is empty names none either.
inline constexpr unsigned kModelCount = 23;

// A new driver object of the model, owned by the caller; null for a number that names no model and
// when memory runs out.
CWzDevice* CreateDevice(unsigned deviceType);

// The transport through which a model's instrument is reached on USB, from the model's row: one model
// is an HID probe, one uses WinUSB, every other the bulk driver. The connect job lists and opens its
// USB paths with it.
enum class EUsbTransport
{
    BulkDriver,
    WinUsb,
    HidProbe,
};
EUsbTransport UsbTransportOf(unsigned deviceType);

} // namespace Device
