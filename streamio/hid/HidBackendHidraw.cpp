// HID devices through hidraw: feature reports by ioctl, input reports by read, the device list from
// sysfs.
#include "streamio/StreamErrors.h"
#include "streamio/hid/HidBackend.h"
#include "util/Clock.h"
#include "util/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace StreamIO
{
namespace
{

constexpr std::string_view kEntryPrefix = "hidraw";
// The feature-report ioctls carry the length in the size field of their number; a longer length would
// spill into the other fields and make another request of it.
constexpr uint32_t kMaxFeatureLength = _IOC_SIZEMASK;
constexpr size_t kMaxUeventBytes = 4096;

// "hidraw<digits>" gives its number; anything else in the class folder is no device.
bool EntryNumber(std::string_view name, unsigned long& number)
{
    if (name.size() <= kEntryPrefix.size() || name.substr(0, kEntryPrefix.size()) != kEntryPrefix)
        return false;
    std::string_view digits = name.substr(kEntryPrefix.size());
    if (digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    number = std::stoul(std::string(digits));
    return true;
}

bool ReadSmallFile(const std::string& path, std::string& text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    text.assign(kMaxUeventBytes, '\0');
    size_t used = 0;
    bool ok = true;
    while (used < text.size())
    {
        ssize_t n = read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(used);
    return ok;
}

// The vendor digits of "HID_ID=<bus>:<vendor>:<product>", where the kernel writes the vendor as eight
// hexadecimal digits; empty when the line is missing or the vendor does not fit 16 bits.
std::string VendorFromUevent(std::string_view uevent)
{
    constexpr std::string_view kKey = "HID_ID=";
    size_t start = 0;
    while (start < uevent.size())
    {
        size_t end = uevent.find('\n', start);
        std::string_view line = uevent.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? uevent.size() : end + 1;
        if (line.substr(0, kKey.size()) != kKey) continue;
        line.remove_prefix(kKey.size());
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return {};
        std::string_view vendor = line.substr(colon + 1, 8);
        if (vendor.size() != 8 || vendor.substr(0, 4) != "0000") return {};
        return std::string(vendor.substr(4));
    }
    return {};
}

// The descriptor's facts that the transfers need, kept per open handle.
struct SOpenHandle
{
    SHidReportLengths lengths;
};

class CHidrawBackend final : public IHidBackend
{
public:
    explicit CHidrawBackend(std::string classFolder) : m_strClassFolder(std::move(classFolder)) {}

    int Enumerate(std::vector<SHidDeviceInfo>& devices) override;
    int OpenDevice(const std::wstring& path, HidHandle& device) override
    {
        return OpenNode(path, O_RDWR, device);
    }
    int CloseDevice(HidHandle device) override { return CloseNode(device); }
    int GetReportLengths(HidHandle device, SHidReportLengths& lengths) override;
    int GetFeature(HidHandle device, uint8_t* report, uint32_t length) override;
    int SetFeature(HidHandle device, const uint8_t* report, uint32_t length) override;
    int OpenInputPipe(const std::wstring& path, HidHandle& pipe) override
    {
        return OpenNode(path, O_RDONLY, pipe);
    }
    int CloseInputPipe(HidHandle pipe) override { return CloseNode(pipe); }
    int ReadInput(HidHandle pipe, uint8_t* report, uint32_t length, int timeoutMs) override;

private:
    int OpenNode(const std::wstring& path, int access, HidHandle& handle);
    int CloseNode(HidHandle handle);
    bool Lookup(HidHandle handle, SOpenHandle& info);

    std::string m_strClassFolder;
    std::mutex m_Lock;
    std::map<HidHandle, SOpenHandle> m_Handles;
};

int CHidrawBackend::Enumerate(std::vector<SHidDeviceInfo>& devices)
{
    devices.clear();
    DIR* dir = opendir(m_strClassFolder.c_str());
    if (dir == nullptr)
        return errno == ENOENT ? errNone : ErrorFromErrno(errno); // no hidraw driver: no devices
    std::vector<std::pair<unsigned long, std::string>> entries;
    int result = errNone;
    for (;;)
    {
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr)
        {
            if (errno != 0) result = ErrorFromErrno(errno);
            break;
        }
        unsigned long number = 0;
        if (EntryNumber(entry->d_name, number)) entries.emplace_back(number, entry->d_name);
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end());

    for (const auto& [number, name] : entries)
    {
        std::string uevent;
        if (!ReadSmallFile(m_strClassFolder + "/" + name + "/device/uevent", uevent))
            continue; // one unreadable device must not hide the others
        devices.push_back({L"/dev/" + wz::AnsiToWide(name), VendorFromUevent(uevent)});
    }
    return result;
}

int CHidrawBackend::OpenNode(const std::wstring& path, int access, HidHandle& handle)
{
    std::optional<std::string> node = wz::WideToUtf8(path);
    if (!node || node->empty()) return errFileNotFound;
    int fd = open(node->c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ErrorFromErrno(errno);

    // Only a hidraw node gets the 'H' ioctls: other character drivers give the same numbers other
    // meanings.
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
    {
        close(fd);
        return errBadDevice;
    }
    char link[256] = {};
    const std::string subsystem = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                  std::to_string(minor(st.st_rdev)) + "/subsystem";
    ssize_t n = readlink(subsystem.c_str(), link, sizeof link - 1);
    std::string_view target(link, n > 0 ? static_cast<size_t>(n) : 0);
    if (target.size() < 7 || target.substr(target.size() - 7) != "/hidraw")
    {
        close(fd);
        return errBadDevice;
    }

    int descriptorSize = 0;
    hidraw_report_descriptor descriptor{};
    if (ioctl(fd, HIDIOCGRDESCSIZE, &descriptorSize) < 0 || descriptorSize < 0 ||
        descriptorSize > HID_MAX_DESCRIPTOR_SIZE)
    {
        int code = descriptorSize < 0 || descriptorSize > HID_MAX_DESCRIPTOR_SIZE ? errBadDevice
                                                                                  : ErrorFromErrno(errno);
        close(fd);
        return code;
    }
    descriptor.size = static_cast<uint32_t>(descriptorSize);
    if (ioctl(fd, HIDIOCGRDESC, &descriptor) < 0)
    {
        int code = ErrorFromErrno(errno);
        close(fd);
        return code;
    }
    SOpenHandle info{ParseReportDescriptor(descriptor.value, descriptor.size)};
    std::lock_guard guard(m_Lock);
    m_Handles[fd] = info;
    handle = fd;
    return errNone;
}

int CHidrawBackend::CloseNode(HidHandle handle)
{
    {
        std::lock_guard guard(m_Lock);
        if (m_Handles.erase(handle) == 0) return errInvalidHandle;
    }
    // The descriptor is gone after close even when it reports EINTR; retrying could close another's.
    if (close(handle) != 0 && errno != EINTR) return ErrorFromErrno(errno);
    return errNone;
}

bool CHidrawBackend::Lookup(HidHandle handle, SOpenHandle& info)
{
    std::lock_guard guard(m_Lock);
    auto it = m_Handles.find(handle);
    if (it == m_Handles.end()) return false;
    info = it->second;
    return true;
}

int CHidrawBackend::GetReportLengths(HidHandle device, SHidReportLengths& lengths)
{
    SOpenHandle info;
    if (!Lookup(device, info)) return errInvalidHandle;
    lengths = info.lengths;
    return errNone;
}

int CHidrawBackend::GetFeature(HidHandle device, uint8_t* report, uint32_t length)
{
    if (length == 0) return errInvalidParameter;
    if (length > kMaxFeatureLength) return errBadLength;
    // usbhid keeps the report id in byte 0 for numbered and unnumbered reports alike.
    int n = ioctl(device, HIDIOCGFEATURE(length), report);
    if (n < 0) return ErrorFromErrno(errno);
    if (static_cast<uint32_t>(n) < length) std::memset(report + n, 0, length - static_cast<uint32_t>(n));
    return errNone;
}

int CHidrawBackend::SetFeature(HidHandle device, const uint8_t* report, uint32_t length)
{
    if (length == 0) return errInvalidParameter;
    if (length > kMaxFeatureLength) return errBadLength;
    // The ioctl takes a writable buffer in its type only; the kernel copies from it.
    if (ioctl(device, HIDIOCSFEATURE(length), const_cast<uint8_t*>(report)) < 0) return ErrorFromErrno(errno);
    return errNone;
}

int CHidrawBackend::ReadInput(HidHandle pipe, uint8_t* report, uint32_t length, int timeoutMs)
{
    SOpenHandle info;
    if (!Lookup(pipe, info)) return errInvalidHandle;
    if (length == 0) return errInvalidParameter;
    int revents = wz::PollFd(pipe, POLLIN, timeoutMs);
    if (revents == wz::kPollCancelled || revents == 0) return errOperationAborted;
    if (revents == wz::kPollFailed) return ErrorFromErrno(errno);
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) return errDeviceRemoved;

    // A device without numbered reports delivers its data alone; give it the id byte 0 in front.
    const uint32_t skip = info.lengths.bNumbered ? 0 : 1;
    ssize_t n;
    do
        n = read(pipe, report + skip, length - skip);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN ? errOperationAborted : ErrorFromErrno(errno);
    if (n == 0) return errOperationAborted;
    if (skip) report[0] = 0;
    const uint32_t filled = static_cast<uint32_t>(n) + skip;
    if (filled < length) std::memset(report + filled, 0, length - filled);
    return errNone;
}

} // namespace

std::unique_ptr<IHidBackend> CreateHidrawBackend(const std::string& classFolder)
{
    return std::make_unique<CHidrawBackend>(classFolder);
}

} // namespace StreamIO
