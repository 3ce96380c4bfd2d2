// The port namespace: which device is serial port n.
//
// Port names keep the form \\.\COM<n> everywhere in the library; the device behind a number is looked
// up again at every open, so a port that comes back under another device node is found again.
// With WZLINK_PORTS (or the compiled-in default folder) set, port n is the device that the link
// <folder>/COM<n> leads to and nothing else is a port. Without it, the serial devices present are
// numbered 1, 2, ... in the order ttyUSB*, ttyACM*, then the ttyS* that have a real UART.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace StreamIO
{

// The stream name of port n: \\.\COM<n>.
std::wstring PortStreamName(uint32_t port);
// True for names in the device namespace (starting with \\.\), which never name a plain file.
bool IsDeviceNamespaceName(std::wstring_view name);
// The port number of a name \\.\COM<n> (n from 1, no leading zero; "COM" in any case); nullopt otherwise.
std::optional<uint32_t> ParsePortStreamName(std::wstring_view name);

// The folder of COM<n> links in force: WZLINK_PORTS, else the compiled-in default; empty = none.
std::string PortFolder();
// The device path of port n now; nullopt when there is no such port.
std::optional<std::string> ResolvePort(uint32_t port);
// The numbers of the ports present now, ascending.
std::vector<uint32_t> ListPorts();

// The serial devices under devDir in port order (ttyUSB*, ttyACM*, then ttyS* whose UART type under
// sysTtyDir/<name>/type, or else by TIOCGSERIAL, is known), each group in numeric order.
std::vector<std::string> ListSerialDevices(const std::string& devDir, const std::string& sysTtyDir);

} // namespace StreamIO
