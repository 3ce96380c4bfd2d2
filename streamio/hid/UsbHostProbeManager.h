// The process-wide keeper of HID probe devices: each device path is opened once and its handle shared
// by the control and the data channel of that probe. It also answers the named events through which
// processes tell each other that probes came or went, or that a library is shutting down.
#pragma once

#include "streamio/hid/HidBackend.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace StreamIO
{

// Channel types of OpenDevice, CloseDevice and FindDevice.
enum NProbeChannel : int
{
    pcControl = 1,
    pcData = 2,
};

// Answers of WaitForDeviceChange.
enum NDeviceChange : uint32_t
{
    dcNothing = 1, // the wait ran out or failed
    dcAttach = 2,
    dcDetach = 4,
    dcClose = 8,
};

// FindDevice's index when no entry has the path.
inline constexpr uint32_t kNoProbeEntry = 0xFFFF;

// Names of the events shared with other processes.
inline constexpr const char* kProbeCloseEventName = "QelCloseEvent";
inline constexpr const char* kProbeAttachEventName = "HidQel-Attach";
inline constexpr const char* kProbeDetachEventName = "HidQel-Detach";

struct SDeviceData
{
    std::wstring strPath; // compared exactly, with case
    HidHandle hDevice = kInvalidHidHandle;
    uint32_t nControlCount = 0;
    uint32_t nDataCount = 0;
};

class CUsbHostProbeManager
{
public:
    CUsbHostProbeManager(const CUsbHostProbeManager&) = delete;
    CUsbHostProbeManager& operator=(const CUsbHostProbeManager&) = delete;

    // Waits up to ms (CSharedEvent::kWaitForever = no limit) for a close, attach or detach signal, in
    // that order of priority; answers an NDeviceChange. out is set to 0.
    virtual uint32_t WaitForDeviceChange(uint32_t& out, uint32_t ms);
    // The shared handle of path when the channel type is open on it, else kInvalidHidHandle. index is
    // the entry's position, or kNoProbeEntry when no entry has the path.
    virtual HidHandle FindDevice(const std::wstring& path, int type, uint32_t& index);
    virtual ~CUsbHostProbeManager();
    // Takes the channel type on path, opening the device when no channel holds it yet. 0 with the
    // shared handle in out, or errNotSupported when the channel is already taken. Raises
    // CStreamException (named by the path) when the device cannot be opened.
    virtual int OpenDevice(const std::wstring& path, int type, HidHandle& out);
    // Releases the channel type on path; the last channel closes the device. A failed close raises
    // after the entry was removed.
    virtual void CloseDevice(const std::wstring& path, int type);

    // Number of devices held; for diagnostics and tests.
    size_t DeviceCount();

    // Fork handlers: the lock is held across fork(); the child forgets the devices its parent holds
    // (their handles stay the parent's) and opens its own.
    void LockForFork() { m_Lock.lock(); }
    void UnlockAfterFork() { m_Lock.unlock(); }
    void ForgetInForkedChild();

protected:
    // The one manager comes from GetProbeManager; tests may derive their own.
    CUsbHostProbeManager();

private:
    // Position of the entry of path, or kNoProbeEntry. Called with m_Lock held.
    size_t FindEntry(const std::wstring& path) const;
    static uint32_t& ChannelCount(SDeviceData& entry, int type);

    std::mutex m_Lock;
    std::vector<SDeviceData> m_Table;
    std::atomic<uint32_t> m_nWaiters{0};
};

// The one manager, created on first use and kept until the process ends.
CUsbHostProbeManager& GetProbeManager();

// Sets the close event when this process has opened it; ends every wait on it, in every process.
void SignalCloseEvent();

// Lists the device paths of the probes present: HID devices whose vendor id is the setting
// ProbeVendorId. 0 when the device list was walked (devices that could not be read are left out),
// else the error number of the failure.
int EnumerateUsbHostProbes(std::vector<std::wstring>& paths);

// The setting ProbeVendorId: WZLINK_PROBE_VENDOR when it holds four hexadecimal digits, else the
// compiled-in default. Compared with the system's digits exactly, letter case included.
std::string GetProbeVendorId();

} // namespace StreamIO
