/*
 * Maps serial port numbers to tty devices in one of two ways, chosen again at every call by
 * PortFolder: through COM<n> links in a folder, or by numbering the serial devices found in /dev.
 * ResolvePort and ListPorts share that choice, so the numbers ListPorts reports are the ones
 * ResolvePort accepts. Nothing is cached; devices are scanned and links followed again each time.
 * The stream-name helpers convert between a number and the \\.\COM<n> form.
 */
#include "streamio/serial/SerialPorts.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace StreamIO
{
namespace
{

constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";
constexpr uint32_t kNoUart = 0; // PORT_UNKNOWN

// Digits only, no leading zero, at least 1, fits 32 bits.
template <typename Char> std::optional<uint32_t> ParsePortNumber(std::basic_string_view<Char> digits)
{
    // For example, "12" gives 12, while "012", "0", "" and "1a" give nullopt. "4294967296" passes
    // the 10-digit length check but exceeds 32 bits. With at most 10 digits, the 64-bit
    // accumulator cannot overflow.
    if (digits.empty() || digits.size() > 10 || digits[0] == Char('0')) return std::nullopt;
    uint64_t value = 0;
    for (Char c : digits)
    {
        if (c < Char('0') || c > Char('9')) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - Char('0'));
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> LinkPortNumber(const std::string& fileName)
{
    // A size of at least 4 guarantees a character after "COM". The prefix is case-sensitive here,
    // unlike in ParsePortStreamName.
    if (fileName.size() < 4 || fileName.compare(0, 3, "COM") != 0) return std::nullopt;
    return ParsePortNumber(std::string_view(fileName).substr(3));
}

fs::path LinkPath(const std::string& folder, uint32_t port)
{
    return fs::path(folder) / ("COM" + std::to_string(port));
}

bool LeadsSomewhere(const fs::path& link)
{
    std::error_code ec;
    return fs::exists(link, ec); // follows the link; a dangling link is no port
}

std::vector<uint32_t> ListLinkedPorts(const std::string& folder)
{
    std::vector<uint32_t> ports;
    std::error_code ec;
    // A folder that cannot be read, or an error partway through, ends the scan with whatever was
    // found, so a missing folder yields no ports.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        std::optional<uint32_t> port = LinkPortNumber(it->path().filename().string());
        // Filenames are unique and leading zeros are refused, so no number appears twice.
        if (port && LeadsSomewhere(it->path())) ports.push_back(*port);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

// Group in port order (0 ttyUSB, 1 ttyACM, 2 ttyS) and number of a device name; nullopt for others.
struct SDeviceKey
{
    int nGroup;
    uint32_t nNumber;
    bool operator<(const SDeviceKey& o) const
    {
        return nGroup != o.nGroup ? nGroup < o.nGroup : nNumber < o.nNumber;
    }
};

std::optional<SDeviceKey> SerialDeviceKey(const std::string& name)
{
    static constexpr std::string_view kPrefixes[] = {"ttyUSB", "ttyACM", "ttyS"};
    for (int group = 0; group < 3; ++group)
    {
        std::string_view prefix = kPrefixes[group];
        // The length test requires at least one character after the prefix, and the digits must
        // then parse as a number.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view digits = std::string_view(name).substr(prefix.size());
        // ttyS0 and ttyUSB0 are real names: 0 is allowed here, leading zeros are not
        if (digits == "0") return SDeviceKey{group, 0};
        if (std::optional<uint32_t> n = ParsePortNumber(digits)) return SDeviceKey{group, *n};
    }
    return std::nullopt;
}

std::optional<uint32_t> UartTypeFromSysfs(const std::string& sysTtyDir, const std::string& name)
{
    std::ifstream in(fs::path(sysTtyDir) / name / "type");
    uint32_t type = 0;
    // A missing or unreadable type file gives nullopt, so the caller falls back to asking the
    // device.
    if (in >> type) return type;
    return std::nullopt;
}

uint32_t UartTypeFromDevice(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A node that cannot be opened counts as having no UART and is left out.
    if (fd < 0) return kNoUart;
    serial_struct info{};
    uint32_t type = ioctl(fd, TIOCGSERIAL, &info) == 0 ? static_cast<uint32_t>(info.type) : kNoUart;
    close(fd);
    return type;
}

// Most machines list 4 or 32 ttyS nodes whatever UARTs they have; only those with a UART are ports.
bool HasRealUart(const std::string& devDir, const std::string& sysTtyDir, const std::string& name)
{
    std::optional<uint32_t> type = UartTypeFromSysfs(sysTtyDir, name);
    // The sysfs value is used when present; the device is opened only when that value is missing.
    if (!type) type = UartTypeFromDevice((fs::path(devDir) / name).string());
    return *type != kNoUart;
}

std::vector<std::string> PresentSerialDevices()
{
    return ListSerialDevices("/dev", "/sys/class/tty");
}

} // namespace

std::wstring PortStreamName(uint32_t port)
{
    // Port 3 becomes \\.\COM3.
    return std::wstring(kDevicePrefix) + L"COM" + std::to_wstring(port);
}

bool IsDeviceNamespaceName(std::wstring_view name)
{
    // substr clamps to the name's length, so a name shorter than the prefix compares unequal.
    return name.substr(0, kDevicePrefix.size()) == kDevicePrefix;
}

std::optional<uint32_t> ParsePortStreamName(std::wstring_view name)
{
    if (!IsDeviceNamespaceName(name)) return std::nullopt;
    std::wstring_view device = name.substr(kDevicePrefix.size());
    if (device.size() < 4) return std::nullopt;
    for (size_t i = 0; i < 3; ++i)
        if ((device[i] | 0x20) != L"com"[i]) return std::nullopt;
    return ParsePortNumber(device.substr(3));
}

std::string PortFolder()
{
    const char* env = std::getenv("WZLINK_PORTS");
    // A WZLINK_PORTS that is set but empty yields an empty folder, which switches to device
    // numbering even when a default folder is compiled in.
    if (env != nullptr) return env;
    return WZ_DEFAULT_PORTS;
}

std::optional<std::string> ResolvePort(uint32_t port)
{
    if (port == 0) return std::nullopt;
    std::string folder = PortFolder();
    if (!folder.empty())
    {
        fs::path link = LinkPath(folder, port);
        std::error_code ec;
        // canonical follows every link to the real device path. It fails on a missing or dangling
        // link, and the port then counts as absent.
        fs::path target = fs::canonical(link, ec);
        if (ec) return std::nullopt;
        return target.string();
    }
    std::vector<std::string> devices = PresentSerialDevices();
    // Without links, port n is the n-th device in ListSerialDevices order. With two devices
    // present, port 3 is absent; port 0 was already refused above.
    if (port > devices.size()) return std::nullopt;
    return devices[port - 1];
}

std::vector<uint32_t> ListPorts()
{
    std::string folder = PortFolder();
    if (!folder.empty()) return ListLinkedPorts(folder);
    // The devices are only counted here, so the ports are 1 to N, in the same order ResolvePort
    // indexes.
    std::vector<uint32_t> ports(PresentSerialDevices().size());
    for (size_t i = 0; i < ports.size(); ++i)
        ports[i] = static_cast<uint32_t>(i + 1);
    return ports;
}

std::vector<std::string> ListSerialDevices(const std::string& devDir, const std::string& sysTtyDir)
{
    std::vector<std::pair<SDeviceKey, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec))
    {
        std::string name = it->path().filename().string();
        std::optional<SDeviceKey> key = SerialDeviceKey(name);
        if (!key) continue;
        // Only ttyS nodes are checked for a UART; ttyUSB and ttyACM nodes count as soon as their
        // name matches.
        if (key->nGroup == 2 && !HasRealUart(devDir, sysTtyDir, name)) continue;
        found.emplace_back(*key, it->path().string());
    }
    // Each name gives its own key, so the order is fully fixed, with numbers compared as numbers
    // rather than text. For example, ttyS1, ttyUSB10, ttyUSB2 and ttyACM0 sort as ttyUSB2,
    // ttyUSB10, ttyACM0, ttyS1.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> devices;
    for (auto& [key, path] : found)
        devices.push_back(std::move(path));
    return devices;
}

} // namespace StreamIO
