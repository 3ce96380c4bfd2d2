/*
 * Turns vendor:product id lists, taken from an environment variable or a compiled-in default, into
 * the set of devices a transport shows, and maps bus locations to and from "usb:" stream names.
 * EnumerateInterfaces asks the active USB backend for every present device, keeps those with a
 * port path whose id is listed, sorts them by place on the bus and formats each as a name.
 * ParseUsbStreamName is the inverse of FormatUsbStreamName for every name the formatter produces,
 * so a listed name can be opened again.
 */
#include "streamio/usb/UsbEnumerate.h"

#include "streamio/StreamErrors.h"

#include <algorithm>
#include <cstdlib>

namespace StreamIO
{
namespace
{

constexpr size_t kMaxPortDepth = 7; // the USB limit of tiers below the root hub

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint16_t> ParseHex16(std::string_view text)
{
    // At most four digits keeps the value inside 16 bits: "ffff" gives 65535, while "10000" is
    // rejected instead of wrapping.
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (char c : text)
    {
        int digit = HexDigit(c);
        if (digit < 0) return std::nullopt;
        value = static_cast<uint16_t>(value * 16 + digit);
    }
    return value;
}

std::optional<SUsbDeviceId> ParseOneId(std::string_view entry)
{
    // Only the first colon splits the entry, so "1:2:3" leaves "2:3" as the product and fails
    // because ':' is not a hex digit.
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto vendor = ParseHex16(entry.substr(0, colon));
    auto product = ParseHex16(entry.substr(colon + 1));
    if (!vendor || !product) return std::nullopt;
    return SUsbDeviceId{*vendor, *product};
}

// A decimal number of 1 to 255 without a leading zero; advances text past it.
std::optional<uint8_t> TakeSmallNumber(std::wstring_view& text)
{
    size_t n = 0;
    unsigned value = 0;
    // Reading at most four digits keeps value far from overflow; "12345" stops at 1234, which then
    // fails the 255 limit.
    while (n < text.size() && n < 4 && text[n] >= L'0' && text[n] <= L'9')
        value = value * 10 + static_cast<unsigned>(text[n++] - L'0');
    // Checking text[0] rejects "0" and "012" alike, since a leading zero would give a second
    // spelling of the same location.
    if (n == 0 || text[0] == L'0' || value > 255) return std::nullopt;
    text.remove_prefix(n);
    return static_cast<uint8_t>(value);
}

std::vector<SUsbDeviceId> IdsFromSetting(const char* environmentName, const char* compiledDefault)
{
    const char* value = std::getenv(environmentName);
    // A variable that is set but holds no valid entry yields an empty list, not the compiled
    // default.
    return ParseUsbDeviceIds(value ? value : compiledDefault);
}

bool ComesBefore(const SUsbLocation& a, const SUsbLocation& b)
{
    if (a.nBus != b.nBus) return a.nBus < b.nBus;
    // Port paths compare lexicographically, so usb:1-2 sorts before usb:1-2.4, which sorts before
    // usb:1-3.
    return a.ports < b.ports;
}

} // namespace

std::vector<SUsbDeviceId> ParseUsbDeviceIds(std::string_view text)
{
    std::vector<SUsbDeviceId> ids;
    while (!text.empty())
    {
        size_t comma = text.find(',');
        std::string_view entry = TrimBlanks(text.substr(0, comma));
        // A trailing comma leaves text empty and ends the loop; empty or blank entries fail
        // ParseOneId and are skipped.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        auto id = ParseOneId(entry);
        // The linear duplicate check keeps the first occurrence, so the list stays in the order of
        // the setting.
        if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
    return ids;
}

std::vector<SUsbDeviceId> UsbBulkInterfaceClass()
{
    return IdsFromSetting("WZLINK_USB_BULK_IDS", WZ_DEFAULT_USB_BULK_IDS);
}

std::vector<SUsbDeviceId> WinUsbInterfaceClass()
{
    return IdsFromSetting("WZLINK_WINUSB_IDS", WZ_DEFAULT_WINUSB_IDS);
}

std::vector<SUsbDeviceId> UsbTransportIds(NUsbTransport transport)
{
    return transport == NUsbTransport::WinUsb ? WinUsbInterfaceClass() : UsbBulkInterfaceClass();
}

std::wstring FormatUsbStreamName(const SUsbLocation& location)
{
    std::wstring name = L"usb:" + std::to_wstring(location.nBus);
    // The first port follows '-' and later ones '.', as in bus 1 with ports {2,4} giving
    // "usb:1-2.4".
    for (size_t i = 0; i < location.ports.size(); ++i)
        name += (i == 0 ? L"-" : L".") + std::to_wstring(location.ports[i]);
    return name;
}

std::optional<SUsbLocation> ParseUsbStreamName(std::wstring_view name)
{
    constexpr std::wstring_view kPrefix = L"usb:";
    if (name.size() < kPrefix.size()) return std::nullopt;
    for (size_t i = 0; i < kPrefix.size(); ++i)
        if ((name[i] >= L'A' && name[i] <= L'Z' ? name[i] - L'A' + L'a' : name[i]) != kPrefix[i])
            return std::nullopt;
    name.remove_prefix(kPrefix.size());

    SUsbLocation location;
    auto bus = TakeSmallNumber(name);
    // Requiring '-' right after the bus means a bare "usb:1" fails, since every name needs at
    // least one port.
    if (!bus || name.empty() || name[0] != L'-') return std::nullopt;
    location.nBus = *bus;
    wchar_t separator = L'-';
    while (!name.empty())
    {
        // The first pass expects '-' and every later one '.', and an eighth port is refused.
        if (name[0] != separator || location.ports.size() == kMaxPortDepth) return std::nullopt;
        name.remove_prefix(1);
        auto port = TakeSmallNumber(name);
        if (!port) return std::nullopt;
        location.ports.push_back(*port);
        separator = L'.';
    }
    return location;
}

int EnumerateInterfaces(const std::vector<SUsbDeviceId>& deviceIds, std::vector<std::wstring>& paths)
{
    paths.clear();
    std::vector<SUsbDeviceInfo> devices;
    if (int code = GetUsbBackend().ListDevices(devices); code != errNone) return code;

    std::vector<SUsbLocation> found;
    for (const SUsbDeviceInfo& device : devices)
    {
        SUsbDeviceId id{device.nVendorId, device.nProductId};
        // A root hub has no port path; it is never an instrument.
        if (!device.location.ports.empty() &&
            std::find(deviceIds.begin(), deviceIds.end(), id) != deviceIds.end())
            found.push_back(device.location);
    }
    // Sorting makes the order of names independent of the order in which the backend lists
    // devices.
    std::sort(found.begin(), found.end(), ComesBefore);
    for (const SUsbLocation& location : found)
        paths.push_back(FormatUsbStreamName(location));
    return errNone;
}

int EnumerateUsbHostDevices(std::vector<std::wstring>& paths)
{
    return EnumerateInterfaces(UsbBulkInterfaceClass(), paths);
}

int EnumerateWinUsbHostDevices(std::vector<std::wstring>& paths)
{
    return EnumerateInterfaces(WinUsbInterfaceClass(), paths);
}

int EnumerateUsbStreams(NUsbTransport transport, std::vector<std::wstring>& paths)
{
    return EnumerateInterfaces(UsbTransportIds(transport), paths);
}

} // namespace StreamIO
