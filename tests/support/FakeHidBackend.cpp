/*
 * Implements the scripted HID backend behind the fake probes. Each CFakeProbe holds a
 * feature-report mailbox: byte 1 carries flags and a sequence number, the low six bits of byte 2
 * give the payload length, and the payload starts at byte 3. It also holds timed queues of device
 * messages and of input reports. CFakeHidBackend maps numeric handles to probes under one
 * recursive lock. GetFeature runs the probe's Advance before copying the mailbox out, so the probe
 * only moves on when the host polls. SetFeature overwrites the mailbox and records a host message,
 * and ReadInput hands out due input reports or sleeps on the clock seam until one is due.
 */
#include "tests/support/FakeHidBackend.h"

#include "streamio/StreamErrors.h"
#include "streamio/hid/SharedEvent.h"
#include "util/Clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace wztest
{
namespace
{

using namespace StreamIO;

// Bits of mailbox byte 1 as Advance and SetFeature test them: a host message is waiting while the
// host-message bit is set without the acknowledge bit.
constexpr uint8_t kAcknowledge = 0x01;
constexpr uint8_t kHostMessage = 0x02;
// Clock-seam cost of each GetFeature or SetFeature, paid before the lock is taken.
constexpr uint32_t kFeatureTransferMs = 1;
// How long a read without limit waits, in clock-seam time, before it reports that nothing came.
constexpr uint32_t kIdleWaitMs = 1000;

// Copies at most length bytes and zero-pads to exactly length: {1,2,3} becomes {1,2,3,0,0} for
// length 5 and {1,2} for length 2.
std::vector<uint8_t> Fitted(const std::vector<uint8_t>& bytes, uint32_t length)
{
    std::vector<uint8_t> fitted(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), length));
    fitted.resize(length, 0);
    return fitted;
}

// Set once by UsePrivateProbeEvents; the atexit handler and PrivateProbeEventScope read it later.
std::string g_strScope;

} // namespace

CFakeProbe::CFakeProbe(std::wstring path, uint32_t featureLength, uint32_t inputLength, std::string vendor)
    : m_strPath(std::move(path)), m_strVendor(std::move(vendor)), m_nFeatureLength(featureLength),
      m_nInputLength(inputLength), m_Mailbox(std::max<uint32_t>(featureLength, 3), 0)
{
    // The acknowledge bit with length 0 is what Advance treats as free, so a message posted with
    // no delay enters at the first poll.
    m_Mailbox[1] = kAcknowledge; // a free mailbox
}

void CFakeProbe::SetReportLengths(uint32_t feature, uint32_t input)
{
    m_nFeatureLength = feature;
    m_nInputLength = input;
    // The mailbox keeps its bytes and never shrinks below 3, so the flag and length bytes stay
    // addressable.
    m_Mailbox.resize(std::max<uint32_t>(feature, 3), 0);
}

void CFakeProbe::PostMessage(const std::vector<uint8_t>& payload, uint32_t delayMs)
{
    // Ready time is absolute on the clock seam; Advance posts the message only once that time has
    // come.
    m_DeviceMessages.push_back({wz::NowMs() + delayMs, payload});
}

void CFakeProbe::SetMailbox(const std::vector<uint8_t>& report)
{
    m_Mailbox = Fitted(report, m_nFeatureLength);
}

void CFakeProbe::PushInput(uint8_t sequence, const std::vector<uint8_t>& payload, uint32_t delayMs)
{
    std::vector<uint8_t> report(m_nInputLength, 0);
    // Sequence goes into bits 5-7 and the payload length into bits 0-3. For example, sequence 9
    // with a 4-byte payload gives (1 << 5) | 4 = 0x24. Byte 0 stays zero.
    report[1] = static_cast<uint8_t>((sequence & 7) << 5 | (payload.size() & 0x0F));
    // Payload starts at byte 2 and is cut to the input length minus the two header bytes.
    std::copy_n(payload.begin(), std::min<size_t>(payload.size(), m_nInputLength - 2), report.begin() + 2);
    PushInputRaw(report, delayMs);
}

void CFakeProbe::PushInputRaw(const std::vector<uint8_t>& report, uint32_t delayMs)
{
    m_Input.push_back({wz::NowMs() + delayMs, Fitted(report, m_nInputLength)});
}

// Three steps run in order: take a waiting host message, empty an acknowledged device message,
// then post the next due device message. While a taken host message still has its length, it
// blocks the other two steps.
void CFakeProbe::Advance()
{
    const uint64_t now = wz::NowMs();
    uint8_t& flags = m_Mailbox[1];
    const bool hostWaiting = (flags & kHostMessage) && !(flags & kAcknowledge);
    // For example, written at 100 with a take delay of 5, the message is acknowledged at the first
    // poll at or after 105.
    if (hostWaiting && m_nTakeDelay != kNever && now >= m_nHostWrittenAt + m_nTakeDelay)
        flags |= kAcknowledge;
    // Only a device message, with the host bit clear, is emptied. The top two bits of byte 2 are
    // kept, and the mailbox becomes free for the posting step in the same call.
    if ((flags & kAcknowledge) && !(flags & kHostMessage) && Length() != 0 && m_bClearsAcknowledged)
        m_Mailbox[2] &= 0xC0;
    const bool free = (flags & kAcknowledge) && Length() == 0;
    if (free && !m_DeviceMessages.empty() && m_DeviceMessages.front().nReadyAt <= now)
    {
        const std::vector<uint8_t> payload = std::move(m_DeviceMessages.front().bytes);
        m_DeviceMessages.pop_front();
        const size_t room = m_Mailbox.size() - 3;
        // Writes the device sequence into bits 5-7, keeps bits 2-4, and clears the acknowledge and
        // host-message bits, so the host sees an unacknowledged device message.
        flags = static_cast<uint8_t>((m_nDeviceSequence << 5) | (flags & 0x1C));
        // Starts at 1 and wraps after 7 to 0.
        m_nDeviceSequence = static_cast<uint8_t>((m_nDeviceSequence + 1) & 7);
        // Length is clamped to the payload room. With a feature length of 16 the room is 13, so a
        // 20-byte payload posts 13 bytes with length 13.
        m_Mailbox[2] = static_cast<uint8_t>((m_Mailbox[2] & 0xC0) | (std::min(payload.size(), room) & 0x3F));
        std::fill(m_Mailbox.begin() + 3, m_Mailbox.end(), 0);
        std::copy_n(payload.begin(), std::min(payload.size(), room), m_Mailbox.begin() + 3);
    }
}

// Probes are held by unique_ptr, so the returned reference stays valid as more probes are added.
CFakeProbe& CFakeHidBackend::AddProbe(const std::wstring& path, uint32_t featureLength, uint32_t inputLength,
                                      const std::string& vendor)
{
    std::lock_guard guard(m_Lock);
    m_Probes.push_back(std::make_unique<CFakeProbe>(path, featureLength, inputLength, vendor));
    return *m_Probes.back();
}

CFakeProbe* CFakeHidBackend::Find(const std::wstring& path)
{
    // The lock is recursive, so Open can call Find while already holding it.
    std::lock_guard guard(m_Lock);
    for (auto& probe : m_Probes)
        if (probe->m_strPath == path) return probe.get();
    return nullptr;
}

size_t CFakeHidBackend::LiveHandles() const
{
    std::lock_guard guard(m_Lock);
    return m_Handles.size();
}

// Caller holds the lock; a device handle used as a pipe, or the reverse, counts as unknown.
CFakeProbe* CFakeHidBackend::ProbeOf(HidHandle handle, bool pipe)
{
    auto it = m_Handles.find(handle);
    if (it == m_Handles.end() || it->second.bPipe != pipe) return nullptr;
    return it->second.pProbe;
}

int CFakeHidBackend::Enumerate(std::vector<SHidDeviceInfo>& devices)
{
    std::lock_guard guard(m_Lock);
    devices.clear();
    for (auto& probe : m_Probes)
        if (probe->m_bPlugged) devices.push_back({probe->m_strPath, probe->m_strVendor});
    return errNone;
}

int CFakeHidBackend::Open(const std::wstring& path, bool pipe, HidHandle& handle)
{
    {
        std::lock_guard guard(m_Lock);
        CFakeProbe* probe = Find(path);
        if (probe == nullptr || !probe->m_bPlugged) return errFileNotFound;
        if (pipe && probe->m_nFailPipe != errNone) return probe->m_nFailPipe;
        // Handle numbers start at 100 and are never reused within a backend.
        handle = m_nNextHandle++;
        m_Handles[handle] = {probe, pipe};
        ++(pipe ? probe->m_nPipeOpens : probe->m_nDeviceOpens);
    }
    // Only device opens run the hook, and only after the lock is released.
    if (!pipe && m_OnOpen) m_OnOpen(path);
    return errNone;
}

int CFakeHidBackend::CloseHandle(HidHandle handle, bool pipe)
{
    std::lock_guard guard(m_Lock);
    CFakeProbe* probe = ProbeOf(handle, pipe);
    if (probe == nullptr) return errInvalidHandle;
    m_Handles.erase(handle);
    ++(pipe ? probe->m_nPipeCloses : probe->m_nDeviceCloses);
    // The handle is removed even when a close failure is configured; that code is only reported.
    // Pipe closes always succeed.
    return pipe ? errNone : probe->m_nFailClose;
}

int CFakeHidBackend::OpenDevice(const std::wstring& path, HidHandle& device)
{
    return Open(path, false, device);
}
int CFakeHidBackend::CloseDevice(HidHandle device)
{
    return CloseHandle(device, false);
}
int CFakeHidBackend::OpenInputPipe(const std::wstring& path, HidHandle& pipe)
{
    return Open(path, true, pipe);
}
int CFakeHidBackend::CloseInputPipe(HidHandle pipe)
{
    return CloseHandle(pipe, true);
}

int CFakeHidBackend::GetReportLengths(HidHandle device, SHidReportLengths& lengths)
{
    std::lock_guard guard(m_Lock);
    CFakeProbe* probe = ProbeOf(device, false);
    if (probe == nullptr) return errInvalidHandle;
    if (probe->m_nFailLengths != errNone) return probe->m_nFailLengths;
    lengths = {probe->m_nInputLength, probe->m_nFeatureLength, false};
    return errNone;
}

int CFakeHidBackend::GetFeature(HidHandle device, uint8_t* report, uint32_t length)
{
    wz::SleepMs(kFeatureTransferMs);
    std::lock_guard guard(m_Lock);
    CFakeProbe* probe = ProbeOf(device, false);
    if (probe == nullptr) return errInvalidHandle;
    // Counted before the failure checks, so failed calls count too.
    ++probe->m_nGets;
    if (!probe->m_bPlugged) return errDeviceRemoved;
    if (probe->m_nFailGet != errNone) return probe->m_nFailGet;
    probe->Advance();
    // Fitted to the caller's length: a shorter read gets a truncated mailbox, a longer one gets
    // zero padding.
    std::vector<uint8_t> fitted = Fitted(probe->m_Mailbox, length);
    std::memcpy(report, fitted.data(), length);
    return errNone;
}

int CFakeHidBackend::SetFeature(HidHandle device, const uint8_t* report, uint32_t length)
{
    wz::SleepMs(kFeatureTransferMs);
    std::lock_guard guard(m_Lock);
    CFakeProbe* probe = ProbeOf(device, false);
    if (probe == nullptr) return errInvalidHandle;
    ++probe->m_nSets;
    if (!probe->m_bPlugged) return errDeviceRemoved;
    if (probe->m_nFailSet != errNone) return probe->m_nFailSet;
    // A host write replaces the whole mailbox, fitted to the feature length rather than to the
    // caller's length.
    probe->m_Mailbox = Fitted(std::vector<uint8_t>(report, report + length), probe->m_nFeatureLength);
    const uint8_t flags = probe->m_Mailbox[1];
    if ((flags & kHostMessage) && !(flags & kAcknowledge) && probe->Length() != 0)
    {
        // For example, a length field of 20 with feature length 16 records 13 payload bytes.
        const uint32_t n = std::min<uint32_t>(probe->Length(), probe->m_nFeatureLength - 3);
        probe->m_HostMessages.emplace_back(probe->m_Mailbox.begin() + 3, probe->m_Mailbox.begin() + 3 + n);
        // This is the start time for the take delay that Advance checks.
        probe->m_nHostWrittenAt = wz::NowMs();
        // The peer runs while the lock is held.
        if (probe->m_HostPeer) probe->m_HostPeer(*probe, probe->m_HostMessages.back());
    }
    return errNone;
}

bool CFakeHidBackend::DeliverInput(CFakeProbe& probe, uint8_t* report, uint32_t length)
{
    // Only the front report is delivered, and only once due, so reports leave in the order they
    // were pushed.
    if (probe.m_Input.empty() || probe.m_Input.front().nReadyAt > wz::NowMs()) return false;
    std::vector<uint8_t> fitted = Fitted(probe.m_Input.front().bytes, length);
    probe.m_Input.pop_front();
    std::memcpy(report, fitted.data(), length);
    return true;
}

int CFakeHidBackend::ReadInput(HidHandle pipe, uint8_t* report, uint32_t length, int timeoutMs)
{
    uint64_t wait = 0;
    {
        std::lock_guard guard(m_Lock);
        CFakeProbe* probe = ProbeOf(pipe, true);
        if (probe == nullptr) return errInvalidHandle;
        if (!probe->m_bPlugged) return errDeviceRemoved;
        if (DeliverInput(*probe, report, length)) return errNone;
        // A zero time-out polls once and does not wait.
        if (timeoutMs == 0) return errOperationAborted;
        const uint64_t now = wz::NowMs();
        // Waits until the next report is due, or kIdleWaitMs when none is queued. A negative
        // time-out sets no limit. For example, with now 50, next report at 80 and a time-out of
        // 10, the wait is 10.
        wait = probe->m_Input.empty() ? kIdleWaitMs : probe->m_Input.front().nReadyAt - now;
        if (timeoutMs > 0) wait = std::min<uint64_t>(wait, static_cast<uint64_t>(timeoutMs));
    }
    // Sleeps outside the lock so other threads can push input or close the pipe meanwhile.
    wz::SleepMs(static_cast<uint32_t>(wait));
    std::lock_guard guard(m_Lock);
    // Looked up again because the pipe may have been closed or unplugged during the sleep; a
    // second miss gives up.
    CFakeProbe* probe = ProbeOf(pipe, true);
    if (probe == nullptr) return errInvalidHandle;
    if (!probe->m_bPlugged) return errDeviceRemoved;
    return DeliverInput(*probe, report, length) ? errNone : errOperationAborted;
}

CScopedFakeHidBackend::CScopedFakeHidBackend()
{
    // The private scope is chosen before the fake backend is installed.
    UsePrivateProbeEvents();
    m_pPrevious = StreamIO::SetHidBackend(&m_Backend);
}

CScopedFakeHidBackend::~CScopedFakeHidBackend()
{
    StreamIO::SetHidBackend(m_pPrevious);
}

void UsePrivateProbeEvents()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       // Named after the process id, so concurrent test processes get separate
                       // tables.
                       g_strScope = "wztest-" + std::to_string(getpid());
                       StreamIO::SetSharedEventScope(g_strScope);
                       // A forked child leaves with _exit and so never removes its parent's table.
                       std::atexit([] { StreamIO::RemoveSharedEventScope(g_strScope); });
                   });
}

std::string PrivateProbeEventScope()
{
    return g_strScope;
}

} // namespace wztest
