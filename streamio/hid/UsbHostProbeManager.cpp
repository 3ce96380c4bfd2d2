/*
 * Keeps a table of opened probe devices in which each path has one HID handle and a count of 0 or
 * 1 for each of its two channels. OpenDevice and CloseDevice change the table under m_Lock; the
 * device is opened outside the lock and closed when its last channel is released. The three shared
 * events live in a process-wide object that the first manager creates and publishes through
 * g_pEvents, so SignalCloseEvent can set the close event without creating it. WaitForDeviceChange
 * waits on those events and counts its concurrent callers to decide which of them may reset a
 * signal.
 */
#include "streamio/hid/UsbHostProbeManager.h"

#include "streamio/IoStream.h"
#include "streamio/hid/SharedEvent.h"
#include "util/ForkChild.h"

#include <cctype>
#include <cstdlib>
#include <optional>

namespace StreamIO
{
namespace
{

// The three events are process globals next to the manager; they are opened by the first manager and
// kept for the process's life.
struct SProbeEvents
{
    CSharedEvent close{kProbeCloseEventName};
    CSharedEvent attach{kProbeAttachEventName};
    CSharedEvent detach{kProbeDetachEventName};
};

// Null until OpenProbeEvents has run; the acquire load pairs with the release store, so a
// signaller sees fully built events.
std::atomic<SProbeEvents*> g_pEvents{nullptr};

SProbeEvents& OpenProbeEvents()
{
    // The function-local static runs the creation once, even with concurrent first calls; the
    // events are never deleted.
    static SProbeEvents* events = []
    {
        auto* created = new SProbeEvents;
        g_pEvents.store(created, std::memory_order_release);
        return created;
    }();
    return *events;
}

// Accepts exactly four hexadecimal digits followed by the end: "1a2B" passes, "1a2" fails at
// position 3 and "1a2B5" at position 4. A shorter string stops at its terminator, which is no hex
// digit.
bool IsVendorText(const char* text)
{
    if (text == nullptr) return false;
    for (int i = 0; i < 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return text[4] == '\0';
}

} // namespace

CUsbHostProbeManager::CUsbHostProbeManager()
{
    // A close signal left by an earlier library in this process, or by another process, is forgotten.
    SProbeEvents& events = OpenProbeEvents();
    // The events are shared by name, so these resets also clear the signals that other processes
    // see.
    events.close.Reset();
    events.attach.Reset();
    events.detach.Reset();
}

CUsbHostProbeManager::~CUsbHostProbeManager() = default;

size_t CUsbHostProbeManager::FindEntry(const std::wstring& path) const
{
    for (size_t i = 0; i < m_Table.size(); ++i)
        if (m_Table[i].strPath == path && m_Table[i].hDevice != kInvalidHidHandle) return i;
    return kNoProbeEntry;
}

uint32_t& CUsbHostProbeManager::ChannelCount(SDeviceData& entry, int type)
{
    // Every type other than pcControl maps to the data count; the callers reject other types
    // first.
    return type == pcControl ? entry.nControlCount : entry.nDataCount;
}

HidHandle CUsbHostProbeManager::FindDevice(const std::wstring& path, int type, uint32_t& index)
{
    std::lock_guard guard(m_Lock);
    size_t at = FindEntry(path);
    // index is set even when the type is invalid or the channel is not held.
    index = static_cast<uint32_t>(at);
    if (at == kNoProbeEntry || (type != pcControl && type != pcData)) return kInvalidHidHandle;
    SDeviceData& entry = m_Table[at];
    return ChannelCount(entry, type) != 0 ? entry.hDevice : kInvalidHidHandle;
}

int CUsbHostProbeManager::OpenDevice(const std::wstring& path, int type, HidHandle& out)
{
    out = kInvalidHidHandle;
    if (type != pcControl && type != pcData) return errInvalidParameter;
    {
        std::lock_guard guard(m_Lock);
        size_t at = FindEntry(path);
        if (at != kNoProbeEntry)
        {
            uint32_t& count = ChannelCount(m_Table[at], type);
            // Each channel of a path can be held once; a second open of it is refused.
            if (count != 0) return errNotSupported;
            count = 1;
            out = m_Table[at].hDevice;
            return errNone;
        }
    }

    // The device open may block, so it runs outside the lock; another thread may have opened the same
    // path meanwhile, which the second hold below finds.
    IHidBackend& backend = GetHidBackend();
    HidHandle opened = kInvalidHidHandle;
    // A failed open throws before the table is touched.
    if (int code = backend.OpenDevice(path, opened); code != errNone) throw CStreamException(code, path);

    HidHandle surplus = kInvalidHidHandle;
    int result = errNone;
    {
        std::lock_guard guard(m_Lock);
        size_t at = FindEntry(path);
        // An entry that another thread created meanwhile is used; the handle just opened is then
        // surplus and is closed below, still under the lock.
        if (at == kNoProbeEntry)
        {
            m_Table.push_back({path, opened, 0, 0});
            at = m_Table.size() - 1;
        }
        else
            surplus = opened;
        uint32_t& count = ChannelCount(m_Table[at], type);
        if (count != 0)
            result = errNotSupported;
        else
        {
            count = 1;
            out = m_Table[at].hDevice;
        }
        if (surplus != kInvalidHidHandle)
            backend.CloseDevice(surplus); // nothing refers to it; a failed close changes nothing
    }
    return result;
}

void CUsbHostProbeManager::CloseDevice(const std::wstring& path, int type)
{
    if (type != pcControl && type != pcData) return;
    int failure = errNone;
    {
        std::lock_guard guard(m_Lock);
        size_t at = FindEntry(path);
        if (at == kNoProbeEntry) return;
        SDeviceData& entry = m_Table[at];
        uint32_t& count = ChannelCount(entry, type);
        if (count == 0) return;
        --count;
        // The device handle closes only when neither channel holds it, and the entry is removed
        // even when that close fails.
        if (entry.nControlCount == 0 && entry.nDataCount == 0)
        {
            failure = GetHidBackend().CloseDevice(entry.hDevice);
            m_Table.erase(m_Table.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    // The failure is thrown only after the lock has been released.
    if (failure != errNone) throw CStreamException(failure, path);
}

uint32_t CUsbHostProbeManager::WaitForDeviceChange(uint32_t& out, uint32_t ms)
{
    out = 0;
    SProbeEvents& events = OpenProbeEvents();
    // m_nWaiters counts the callers of this manager that are inside the wait.
    m_nWaiters.fetch_add(1, std::memory_order_acq_rel);
    const CSharedEvent* waitOn[] = {&events.close, &events.attach, &events.detach};
    uint32_t answer = dcNothing;
    // WaitAny reports the first set event in array order, so close outranks attach and attach
    // outranks detach; -1 stays dcNothing.
    switch (CSharedEvent::WaitAny(waitOn, 3, ms))
    {
    case 0:
        // The close event is not reset here; it ends every later wait until a manager constructor
        // resets it.
        answer = dcClose;
        break;
    case 1:
        // With other waiters about, the signal is left for them to see too.
        if (m_nWaiters.load(std::memory_order_acquire) == 1) events.attach.Reset();
        answer = dcAttach;
        break;
    case 2:
        if (m_nWaiters.load(std::memory_order_acquire) == 1) events.detach.Reset();
        answer = dcDetach;
        break;
    default:
        break;
    }
    m_nWaiters.fetch_sub(1, std::memory_order_acq_rel);
    return answer;
}

size_t CUsbHostProbeManager::DeviceCount()
{
    std::lock_guard guard(m_Lock);
    return m_Table.size();
}

void CUsbHostProbeManager::ForgetInForkedChild()
{
    // Another parent thread may have held the lock at fork; the lock is renewed, the parent's
    // handles are forgotten without closing and the waiter count starts again at 0.
    wz::RenewInForkedChild(m_Lock);
    m_Table.clear();
    m_nWaiters = 0;
}

CUsbHostProbeManager& GetProbeManager()
{
    // The derived type exists because the base constructor is protected.
    struct SOneManager final : CUsbHostProbeManager
    {
    };
    // Never destroyed: streams closed by static destructors at process exit still find it. Device
    // handles left in it close with the process.
    static CUsbHostProbeManager* manager = new SOneManager;
    return *manager;
}

void SignalCloseEvent()
{
    // Does nothing when this process has never opened the events.
    if (SProbeEvents* events = g_pEvents.load(std::memory_order_acquire)) events->close.Set();
}

std::string GetProbeVendorId()
{
    const char* configured = std::getenv("WZLINK_PROBE_VENDOR");
    if (IsVendorText(configured)) return configured;
    // An empty answer, when neither value is four hexadecimal digits, makes EnumerateUsbHostProbes
    // list nothing.
    return IsVendorText(WZ_DEFAULT_PROBE_VENDOR) ? WZ_DEFAULT_PROBE_VENDOR : "";
}

int EnumerateUsbHostProbes(std::vector<std::wstring>& paths)
{
    paths.clear();
    std::vector<SHidDeviceInfo> devices;
    const int result = GetHidBackend().Enumerate(devices);
    const std::string vendor = GetProbeVendorId();
    // Without a vendor id no device matches, but the enumeration result is still returned.
    if (vendor.empty()) return result;
    for (const SHidDeviceInfo& device : devices)
        if (device.strVendor == vendor) paths.push_back(device.strPath);
    return result;
}

} // namespace StreamIO
