/*
 * Simulates USB devices for tests. CFakeUsbBackend installs itself as the USB backend while it
 * lives and shares CFakeUsbDevice objects with the CFakeUsbHandle objects that Open returns; each
 * handle tracks its own claimed interfaces. Submitted transfers join the device's pending list:
 * OUT data is recorded as packets at once, while IN transfers wait for packets queued with ready
 * times. Nothing moves by itself: Wait runs Progress at the current clock-seam time, then sleeps
 * until the transfer's next event (packet due, cancellation, or unplug). With a virtual clock,
 * therefore, time-outs cost nothing. Cancellation can be delayed or stuck, and the backend's
 * destructor finishes whatever is still pending.
 */
#include "tests/support/FakeUsbBackend.h"

#include "streamio/StreamErrors.h"
#include "streamio/usb/UsbEnumerate.h"
#include "util/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace StreamIO;

namespace wztest
{

// Counts itself in the device's open-handle total from construction until its first Close; the
// destructor closes too.
class CFakeUsbHandle final : public IUsbDevice
{
public:
    explicit CFakeUsbHandle(std::shared_ptr<CFakeUsbDevice> device) : m_pDevice(std::move(device))
    {
        ++m_pDevice->m_nOpenHandles;
    }
    ~CFakeUsbHandle() override { Close(); }

    int ClaimInterface(uint8_t number) override
    {
        if (m_bClosed) return errInvalidHandle;
        if (m_pDevice->m_bGone) return errDeviceRemoved;
        if (m_pDevice->m_nFailClaim) return m_pDevice->m_nFailClaim;
        // Only alternate setting 0 of an interface makes it claimable.
        if (m_pDevice->m_Interfaces.count({number, 0}) == 0) return errFileNotFound;
        // Recorded on the device, which is shared by all handles, and on the handle, so Close can
        // release its own claims.
        m_pDevice->m_Claimed.insert(number);
        m_Claimed.insert(number);
        return errNone;
    }

    int ReleaseInterface(uint8_t number) override
    {
        // Releases only claims this handle made; an unknown number still returns success.
        if (m_Claimed.erase(number)) m_pDevice->m_Claimed.erase(number);
        return errNone;
    }

    int GetEndpoints(uint8_t interfaceNumber, uint8_t alternateSetting,
                     std::vector<SUsbEndpoint>& endpoints) override
    {
        // Cleared first, so any failure leaves an empty list.
        endpoints.clear();
        if (m_bClosed) return errInvalidHandle;
        if (m_pDevice->m_bGone) return errDeviceRemoved;
        auto it = m_pDevice->m_Interfaces.find({interfaceNumber, alternateSetting});
        if (it == m_pDevice->m_Interfaces.end()) return errFileNotFound;
        endpoints = it->second;
        return errNone;
    }

    int Submit(const std::shared_ptr<SUsbTransfer>& transfer) override
    {
        if (m_bClosed) return errInvalidHandle;
        // usbfs refuses a transfer on an endpoint of an interface this handle has not claimed.
        bool claimed = false;
        for (uint8_t number : m_Claimed)
            for (const SUsbEndpoint& e : m_pDevice->m_Interfaces[{number, 0}])
                claimed |= e.nAddress == transfer->nEndpoint;
        // Claims are not checked once the device is gone, so the device's own Submit reports the
        // removal.
        if (!claimed && !m_pDevice->m_bGone) return errFileNotFound;
        return m_pDevice->Submit(transfer);
    }

    bool WaitForCompletion(SUsbTransfer& transfer, int timeoutMs, bool interruptible) override
    {
        return m_pDevice->Wait(transfer, timeoutMs, interruptible);
    }

    void Cancel(SUsbTransfer& transfer) override { m_pDevice->Cancel(transfer); }

    int AbortPipe(uint8_t endpoint) override
    {
        // Only marks matching transfers for cancellation, which finishes later per the device's
        // cancel settings; the configured abort code is returned either way.
        for (auto& pending : m_pDevice->m_Pending)
            if (pending.transfer->nEndpoint == endpoint) m_pDevice->Cancel(*pending.transfer);
        return m_pDevice->m_nFailAbort;
    }

    int ClearHalt(uint8_t endpoint) override
    {
        if (m_pDevice->m_bGone) return errDeviceRemoved;
        m_pDevice->m_Halted.erase(endpoint);
        // Counted per endpoint for ClearedHalts.
        ++m_pDevice->m_ClearedHalts[endpoint];
        return errNone;
    }

    int Close() override
    {
        // Only the first Close releases claims, lowers the count and reports the configured close
        // code; later calls return errNone.
        if (m_bClosed) return errNone;
        m_bClosed = true;
        for (uint8_t number : m_Claimed)
            m_pDevice->m_Claimed.erase(number);
        m_Claimed.clear();
        --m_pDevice->m_nOpenHandles;
        return m_pDevice->m_nFailClose;
    }

private:
    std::shared_ptr<CFakeUsbDevice> m_pDevice;
    std::set<uint8_t> m_Claimed;
    bool m_bClosed = false;
};

std::wstring CFakeUsbDevice::StreamName() const
{
    return FormatUsbStreamName(m_Info.location);
}

void CFakeUsbDevice::SetEndpoints(uint8_t interfaceNumber, uint8_t alternateSetting,
                                  std::vector<SUsbEndpoint> endpoints)
{
    m_Interfaces[{interfaceNumber, alternateSetting}] = std::move(endpoints);
}

const SUsbEndpoint* CFakeUsbDevice::FindEndpoint(uint8_t address) const
{
    // As the host picks its pipe: the last endpoint listed with this address and a usable packet size
    // (descriptors may list an address twice).
    const SUsbEndpoint* found = nullptr;
    // Searches every interface and alternate setting. If an address is listed with packet size 0
    // and then 64, the 64 entry wins; the result is null when no entry has a nonzero size.
    for (const auto& [key, endpoints] : m_Interfaces)
        for (const SUsbEndpoint& e : endpoints)
            if (e.nAddress == address && e.nMaxPacket != 0) found = &e;
    return found;
}

void CFakeUsbDevice::QueuePacket(uint8_t endpoint, Bytes packet, uint32_t delayMs)
{
    const SUsbEndpoint* e = FindEndpoint(endpoint);
    // An oversized packet is reported as a test failure but still queued.
    EXPECT_TRUE(e && packet.size() <= e->nMaxPacket) << "a packet must fit the endpoint's packet size";
    m_InQueue[endpoint].push_back({wz::NowMs() + delayMs, std::move(packet), false});
}

void CFakeUsbDevice::QueuePacket(uint8_t endpoint, std::string_view text, uint32_t delayMs)
{
    QueuePacket(endpoint, Bytes(text.begin(), text.end()), delayMs);
}

void CFakeUsbDevice::QueueStall(uint8_t endpoint, uint32_t delayMs)
{
    // A stall entry has no data; ProgressIn halts the endpoint when it reaches it.
    m_InQueue[endpoint].push_back({wz::NowMs() + delayMs, {}, true});
}

size_t CFakeUsbDevice::QueuedPackets(uint8_t endpoint) const
{
    auto it = m_InQueue.find(endpoint);
    return it == m_InQueue.end() ? 0 : it->second.size();
}

std::string CFakeUsbDevice::Written(uint8_t endpoint) const
{
    std::string all;
    auto it = m_OutPackets.find(endpoint);
    if (it != m_OutPackets.end())
        for (const Bytes& packet : it->second)
            all.append(packet.begin(), packet.end());
    return all;
}

unsigned CFakeUsbDevice::ClearedHalts(uint8_t endpoint) const
{
    auto it = m_ClearedHalts.find(endpoint);
    return it == m_ClearedHalts.end() ? 0 : it->second;
}

void CFakeUsbDevice::UnplugAfter(uint32_t delayMs)
{
    // Checked by Progress, so even UnplugAfter(0) takes effect at the next Progress rather than at
    // once.
    m_UnplugAt = wz::NowMs() + delayMs;
}

int CFakeUsbDevice::Submit(const std::shared_ptr<SUsbTransfer>& transfer)
{
    if (m_bGone) return errDeviceRemoved;
    const SUsbEndpoint* endpoint = FindEndpoint(transfer->nEndpoint);
    if (!endpoint) return errFileNotFound;
    m_Pending.emplace_back();
    SPending& pending = m_Pending.back();
    pending.transfer = transfer;
    // A halted endpoint fails at once as stalled. Bit 7 of the address marks an IN endpoint, whose
    // transfer waits for packets. OUT data is taken immediately.
    if (m_Halted.count(transfer->nEndpoint))
        Finish(pending, errGenFailure, true);
    else if (transfer->nEndpoint & 0x80)
        m_InLengths[transfer->nEndpoint].push_back(static_cast<uint32_t>(transfer->buffer.size()));
    else
        SubmitOut(pending);
    // Drops transfers that already completed, so only unfinished ones stay pending.
    RemoveFinished();
    return errNone;
}

void CFakeUsbDevice::SubmitOut(SPending& pending)
{
    SUsbTransfer& t = *pending.transfer;
    // A one-shot stall: erase succeeds only when armed, so just the next OUT transfer stalls. The
    // endpoint stays halted until ClearHalt.
    if (m_StallNextOut.erase(t.nEndpoint))
    {
        m_Halted.insert(t.nEndpoint);
        Finish(pending, errGenFailure, true);
        return;
    }
    // Non-null here because Submit already found the endpoint.
    const uint16_t packetSize = FindEndpoint(t.nEndpoint)->nMaxPacket;
    uint32_t size = static_cast<uint32_t>(t.buffer.size());
    uint32_t accepted = size;
    // The limit is a byte budget shared by later transfers. With limit 100 and a 150-byte
    // transfer, 100 bytes are accepted, the budget drops to 0, and the transfer stays pending
    // until cancelled.
    if (auto limit = m_OutLimit.find(t.nEndpoint); limit != m_OutLimit.end())
    {
        accepted = std::min(size, limit->second);
        limit->second -= accepted;
    }
    auto& packets = m_OutPackets[t.nEndpoint];
    // Splits into packet-size chunks: 150 bytes with 64-byte packets give 64, 64 and 22.
    for (uint32_t at = 0; at < accepted; at += packetSize)
        packets.emplace_back(t.buffer.begin() + at, t.buffer.begin() + std::min(accepted, at + packetSize));
    pending.nMoved = accepted;
    if (accepted < size) return; // the device refuses the rest until the transfer is cancelled
    // The zero-length packet is added only when the whole buffer was accepted.
    if (t.bZeroPacket) packets.emplace_back();
    Finish(pending, errNone);
    // The peer sees the whole buffer after completion, for example to queue an answer.
    if (m_Peer) m_Peer(*this, t.nEndpoint, t.buffer);
}

void CFakeUsbDevice::Finish(SPending& pending, int status, bool stalled)
{
    // The moved byte count is reported as the transfer's length.
    pending.transfer->Complete(status, pending.nMoved, stalled);
}

void CFakeUsbDevice::RemoveFinished()
{
    std::erase_if(m_Pending, [](const SPending& p) { return p.transfer->IsDone(); });
}

// Takes due packets in order into the buffer. A short packet, including a zero-length one, or a
// full buffer completes the transfer. With a 128-byte buffer and 64-byte packets, 64 then 10 ends
// at 74 bytes, while 64 and 64 fill it.
void CFakeUsbDevice::ProgressIn(SPending& pending, uint64_t now)
{
    SUsbTransfer& t = *pending.transfer;
    auto& queue = m_InQueue[t.nEndpoint];
    const uint16_t packetSize = FindEndpoint(t.nEndpoint)->nMaxPacket;
    while (!t.IsDone() && !queue.empty() && queue.front().nReadyAt <= now)
    {
        SPacket packet = std::move(queue.front());
        queue.pop_front();
        if (packet.bStall)
        {
            m_Halted.insert(t.nEndpoint);
            Finish(pending, errGenFailure, true);
            return;
        }
        // For example, 36 bytes remain in a 100-byte buffer after 64 are moved, so a further
        // 64-byte packet overflows.
        size_t room = t.buffer.size() - pending.nMoved;
        if (packet.bytes.size() > room)
        {
            // As usbfs does: the transfer fails and the packet is gone.
            ++m_nOverflows;
            Finish(pending, errGenFailure);
            return;
        }
        if (!packet.bytes.empty()) // a zero-length packet has no data to copy
            std::memcpy(t.buffer.data() + pending.nMoved, packet.bytes.data(), packet.bytes.size());
        pending.nMoved += static_cast<uint32_t>(packet.bytes.size());
        if (packet.bytes.size() < packetSize || pending.nMoved == t.buffer.size()) Finish(pending, errNone);
    }
}

void CFakeUsbDevice::Progress(uint64_t now)
{
    // A due unplug runs first, so it ends every pending transfer before any packet moves.
    if (m_UnplugAt && *m_UnplugAt <= now) Vanish();
    std::set<uint8_t> served; // only the oldest in transfer of an endpoint takes packets
    for (SPending& pending : m_Pending)
    {
        SUsbTransfer& t = *pending.transfer;
        if (t.IsDone()) continue;
        // A cancellation completes as aborted once its time arrives.
        if (pending.cancelAt && *pending.cancelAt <= now)
        {
            Finish(pending, errOperationAborted);
            continue;
        }
        // Transfers being cancelled take no packets; in list order, the first unfinished IN
        // transfer of each endpoint is served.
        if ((t.nEndpoint & 0x80) && !pending.cancelAt && !pending.bCancelStuck &&
            served.insert(t.nEndpoint).second)
            ProgressIn(pending, now);
    }
    RemoveFinished();
}

std::optional<uint64_t> CFakeUsbDevice::NextEventTime(const SUsbTransfer& transfer) const
{
    // The earliest of the unplug time, this transfer's cancellation time and its endpoint's next
    // packet. It is empty when none exists, for example a stuck cancellation without an unplug.
    std::optional<uint64_t> next = m_UnplugAt;
    auto earliest = [&](uint64_t at) { next = next ? std::min(*next, at) : at; };
    // A transfer being cancelled takes no more packets (Progress skips it), so only its cancellation
    // can end it: a packet due meanwhile must not count, or the wait would spin without time moving.
    bool takesPackets = true;
    for (const SPending& pending : m_Pending)
        if (pending.transfer.get() == &transfer && (pending.cancelAt || pending.bCancelStuck))
        {
            takesPackets = false;
            if (pending.cancelAt) earliest(*pending.cancelAt);
        }
    if (auto it = m_InQueue.find(transfer.nEndpoint);
        takesPackets && (transfer.nEndpoint & 0x80) && it != m_InQueue.end() && !it->second.empty())
        earliest(it->second.front().nReadyAt);
    return next;
}

bool CFakeUsbDevice::Wait(SUsbTransfer& transfer, int timeoutMs, bool interruptible)
{
    // A negative time-out means no limit.
    const bool limited = timeoutMs >= 0;
    const uint64_t deadline = wz::NowMs() + static_cast<uint64_t>(limited ? timeoutMs : 0);
    for (;;)
    {
        // When cancellation is raised, the wait ends with the transfer's state as it stands,
        // without progressing it.
        if (interruptible && wz::IsCancelRaised()) return transfer.IsDone();
        const uint64_t now = wz::NowMs();
        Progress(now);
        if (transfer.IsDone()) return true;
        std::optional<uint64_t> next = NextEventTime(transfer);
        // An event already due is handled by looping straight back to Progress without sleeping.
        if (next && *next <= now) continue;
        if (!next || (limited && *next > deadline))
        {
            // Nothing more will happen for this transfer before the deadline; with no deadline, nothing
            // ever will: end the wait rather than hang the test.
            if (limited && deadline > now) wz::SleepMs(static_cast<uint32_t>(deadline - now));
            return false;
        }
        // When SleepMs returns false, an interruptible wait ends unfinished.
        if (!wz::SleepMs(static_cast<uint32_t>(*next - now)) && interruptible) return false;
    }
}

void CFakeUsbDevice::Cancel(SUsbTransfer& transfer)
{
    for (SPending& pending : m_Pending)
    {
        // Already cancelled or stuck transfers keep their first cancellation.
        if (pending.transfer.get() != &transfer || pending.cancelAt || pending.bCancelStuck) continue;
        // With cancel-never set, the transfer stays stuck until CompleteStuckTransfers or Vanish
        // finishes it.
        if (m_bCancelNever)
            pending.bCancelStuck = true;
        else
            pending.cancelAt = wz::NowMs() + m_nCancelDelayMs;
    }
}

void CFakeUsbDevice::CompleteStuckTransfers()
{
    for (SPending& pending : m_Pending)
    {
        // Every still-pending buffer is overwritten with a fixed byte before it completes as
        // aborted.
        std::fill(pending.transfer->buffer.begin(), pending.transfer->buffer.end(), uint8_t{0xEE});
        Finish(pending, errOperationAborted);
    }
    RemoveFinished();
}

void CFakeUsbDevice::Vanish()
{
    // The gone flag makes later Submit, Open and listing skip or refuse this device.
    m_bGone = true;
    // Cleared so the unplug fires only once.
    m_UnplugAt.reset();
    for (SPending& pending : m_Pending)
        if (!pending.transfer->IsDone()) Finish(pending, errDeviceRemoved);
    RemoveFinished();
}

// Installs itself during construction and keeps the previous backend for the destructor.
CFakeUsbBackend::CFakeUsbBackend() : m_pPrevious(SetUsbBackend(this)) {}

CFakeUsbBackend::~CFakeUsbBackend()
{
    // Pending transfers are finished before the previous backend returns, so no wait is left
    // holding one.
    for (auto& device : m_Devices)
        device->CompleteStuckTransfers();
    SetUsbBackend(m_pPrevious);
}

CFakeUsbDevice& CFakeUsbBackend::AddDevice(uint16_t vendorId, uint16_t productId,
                                           std::wstring_view streamName)
{
    auto location = ParseUsbStreamName(streamName);
    // An invalid name fails the test but still adds a device at a default location.
    EXPECT_TRUE(location.has_value()) << "not a USB stream name";
    return AddDevice(vendorId, productId, location.value_or(SUsbLocation{}));
}

CFakeUsbDevice& CFakeUsbBackend::AddDevice(uint16_t vendorId, uint16_t productId,
                                           const SUsbLocation& location)
{
    auto device = std::make_shared<CFakeUsbDevice>();
    // Addresses increase per backend and are never reused.
    device->m_Info = {location, vendorId, productId, m_nNextAddress++};
    // Default interface 0 has one bulk OUT and one bulk IN endpoint with 64-byte packets.
    device->SetEndpoints(0, 0, {{0x01, ueBulk, 64}, {0x81, ueBulk, 64}});
    m_Devices.push_back(device);
    return *device;
}

void CFakeUsbBackend::Unplug(CFakeUsbDevice& device)
{
    device.Vanish();
}

CFakeUsbDevice& CFakeUsbBackend::Reenumerate(CFakeUsbDevice& device, uint16_t newProductId)
{
    Unplug(device);
    // A new device object at the same location and vendor, with a new address and product id. Only
    // the interfaces are copied, replacing the default ones; queues, halts and fault settings
    // start fresh.
    CFakeUsbDevice& fresh = AddDevice(device.m_Info.nVendorId, newProductId, device.m_Info.location);
    fresh.m_Interfaces = device.m_Interfaces;
    return fresh;
}

int CFakeUsbBackend::ListDevices(std::vector<SUsbDeviceInfo>& devices)
{
    devices.clear();
    // A listing failure leaves the list empty.
    if (m_nFailListing) return m_nFailListing;
    for (auto& device : m_Devices)
        if (!device->m_bGone) devices.push_back(device->m_Info);
    return errNone;
}

int CFakeUsbBackend::Open(const SUsbLocation& location, std::unique_ptr<IUsbDevice>& device)
{
    device.reset();
    for (auto& candidate : m_Devices)
    {
        // The first device at the location that is not gone is opened, so after Reenumerate the
        // fresh device is found.
        if (candidate->m_bGone || candidate->m_Info.location != location) continue;
        if (candidate->m_nFailOpen) return candidate->m_nFailOpen;
        device = std::make_unique<CFakeUsbHandle>(candidate);
        return errNone;
    }
    return errFileNotFound;
}

} // namespace wztest
