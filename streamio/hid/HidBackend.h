// The narrow interface between the probe streams and the HID devices of the machine. The library's own
// backend speaks hidraw and walks sysfs; tests install a fake one.
//
// Reports use one layout on every backend: byte 0 is the report id (0 for a device without numbered
// reports) and the report data follows, so a report of a device is always its data length plus one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace StreamIO
{

// A device or input-pipe handle of a backend; kInvalidHidHandle marks none.
using HidHandle = int;
inline constexpr HidHandle kInvalidHidHandle = -1;

// Report lengths in bytes, the report id byte included; 0 when the device has no such report.
struct SHidReportLengths
{
    uint32_t nInput = 0;
    uint32_t nFeature = 0;
    bool bNumbered = false; // the device prefixes its reports with a report id
};

// One HID device found by enumeration.
struct SHidDeviceInfo
{
    std::wstring strPath;
    // The USB vendor id as four hexadecimal digits, exactly as the system writes them; empty when the
    // system gives none.
    std::string strVendor;
};

// Every function returns 0 or a stream error number; handles are written only on success.
class IHidBackend
{
public:
    virtual ~IHidBackend() = default;

    // Lists the HID devices present. A device that cannot be read is left out; the result is non-zero
    // only when the list itself could not be walked.
    virtual int Enumerate(std::vector<SHidDeviceInfo>& devices) = 0;

    // The handle through which feature reports travel.
    virtual int OpenDevice(const std::wstring& path, HidHandle& device) = 0;
    virtual int CloseDevice(HidHandle device) = 0;
    virtual int GetReportLengths(HidHandle device, SHidReportLengths& lengths) = 0;
    // Reads the feature report whose id is report[0] into report; bytes the device did not send are 0.
    virtual int GetFeature(HidHandle device, uint8_t* report, uint32_t length) = 0;
    virtual int SetFeature(HidHandle device, const uint8_t* report, uint32_t length) = 0;

    // A handle of its own for input reports, so the data channel never takes reports from another
    // reader of the same device.
    virtual int OpenInputPipe(const std::wstring& path, HidHandle& pipe) = 0;
    virtual int CloseInputPipe(HidHandle pipe) = 0;
    // Waits up to timeoutMs (-1 = no limit, 0 = no waiting) for one input report and stores it in report
    // (bytes the report did not fill are 0). errOperationAborted when none came in time or the wait
    // was cancelled; report is then unchanged.
    virtual int ReadInput(HidHandle pipe, uint8_t* report, uint32_t length, int timeoutMs) = 0;
};

// The backend in force: hidraw unless a test installed another.
IHidBackend& GetHidBackend();
// Installs a backend (null restores hidraw); returns the previous one. Install it before any probe
// stream opens and remove it after the last one closed: handles belong to the backend that made them.
IHidBackend* SetHidBackend(IHidBackend* backend);

// The system's folder of hidraw class devices.
inline constexpr const char* kHidrawClassFolder = "/sys/class/hidraw";
// A hidraw backend that enumerates classFolder (tests point it at a tree of their own). Device paths
// are "/dev/<entry>" whatever the folder.
std::unique_ptr<IHidBackend> CreateHidrawBackend(const std::string& classFolder = kHidrawClassFolder);

// Report lengths from a HID report descriptor: per report type the longest report over all report
// ids, one byte for the id included.
SHidReportLengths ParseReportDescriptor(const uint8_t* descriptor, size_t size);

} // namespace StreamIO
