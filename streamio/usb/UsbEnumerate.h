// Which USB devices the two USB transports list, and the stable names of their streams.
//
// A transport lists the devices whose vendor:product id is in its setting: WZLINK_USB_BULK_IDS for the
// bulk-driver transport, WZLINK_WINUSB_IDS for the WinUSB transport (the setting WinUsbInterfaceClass),
// each with a compiled-in default. A stream name is "usb:<bus>-<port path>" (usb:1-2.4): it names the
// place on the bus, not the address, so a device that re-enumerates after a mode switch keeps its name.
#pragma once

#include "streamio/usb/UsbBackend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace StreamIO
{

struct SUsbDeviceId
{
    uint16_t nVendorId = 0;
    uint16_t nProductId = 0;

    bool operator==(const SUsbDeviceId&) const = default;
};

enum class NUsbTransport
{
    Bulk,   // CUsbHostStream
    WinUsb, // CWinUsbHostStream
};

// Parses "vvvv:pppp,vvvv:pppp": one to four hexadecimal digits each side, entries separated by commas,
// blanks around an entry allowed. A malformed entry is skipped, never guessed; duplicates are dropped.
std::vector<SUsbDeviceId> ParseUsbDeviceIds(std::string_view text);

// The ids of the bulk-driver transport: WZLINK_USB_BULK_IDS when set, else the compiled-in default.
std::vector<SUsbDeviceId> UsbBulkInterfaceClass();
// The ids of the WinUSB transport: WZLINK_WINUSB_IDS when set, else the compiled-in default.
std::vector<SUsbDeviceId> WinUsbInterfaceClass();
std::vector<SUsbDeviceId> UsbTransportIds(NUsbTransport transport);

std::wstring FormatUsbStreamName(const SUsbLocation& location);
// Strict: "usb:" (any case), a bus of 1 to 255, then one to seven ports of 1 to 255 joined by '.', no
// leading zeros, nothing else.
std::optional<SUsbLocation> ParseUsbStreamName(std::wstring_view name);

// Empties paths, then lists the stream names of the devices present whose id is in deviceIds, ordered by
// bus and port path. Returns 0 or the error number of a failed listing.
int EnumerateInterfaces(const std::vector<SUsbDeviceId>& deviceIds, std::vector<std::wstring>& paths);
// EnumerateInterfaces with the bulk-driver transport's ids.
int EnumerateUsbHostDevices(std::vector<std::wstring>& paths);
// EnumerateInterfaces with WinUsbInterfaceClass.
int EnumerateWinUsbHostDevices(std::vector<std::wstring>& paths);
// The stream names that a transport lists now.
int EnumerateUsbStreams(NUsbTransport transport, std::vector<std::wstring>& paths);

} // namespace StreamIO
