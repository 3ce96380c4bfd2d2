// A scripted USB bus for tests of the USB streams, installed in place of libusb for its lifetime.
//
// Devices sit at places on the bus ("usb:1-2.4") with endpoint descriptors of their own. In packets are
// queued per endpoint and become available after a delay on the clock seam, so with a virtual clock a
// slow device or a time-out costs no real time. The bus behaves as the Linux host does where the streams
// depend on it: an in transfer completes on a full buffer or a short packet, a packet larger than the
// room left fails the transfer as an overflow and is lost, a stalled endpoint stays halted until it is
// cleared, a cancelled transfer completes (as cancelled, with what it had moved) only after a
// configurable delay, and a device that goes away completes everything in flight with errDeviceRemoved.
//
// Single-threaded: time moves only inside WaitForCompletion.
#pragma once

#include "streamio/usb/UsbBackend.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wztest
{

class CFakeUsbBackend;

class CFakeUsbDevice
{
public:
    using Bytes = std::vector<uint8_t>;
    // Called with the data of every out transfer that completed, e.g. to queue the device's answer.
    using Peer = std::function<void(CFakeUsbDevice& device, uint8_t endpoint, const Bytes& data)>;

    StreamIO::SUsbDeviceInfo Info() const { return m_Info; }
    std::wstring StreamName() const;

    // Descriptors: the endpoints of one alternate setting of one interface (replaces what was there).
    // A new device has interface 0, setting 0 with bulk out 0x01 and bulk in 0x81 of 64 bytes.
    void SetEndpoints(uint8_t interfaceNumber, uint8_t alternateSetting,
                      std::vector<StreamIO::SUsbEndpoint> endpoints);

    // In data: one packet (at most the endpoint's packet size), ready delayMs from now.
    void QueuePacket(uint8_t endpoint, Bytes packet, uint32_t delayMs = 0);
    void QueuePacket(uint8_t endpoint, std::string_view text, uint32_t delayMs = 0);
    // A stall answered to the in transfer in progress delayMs from now.
    void QueueStall(uint8_t endpoint, uint32_t delayMs = 0);
    size_t QueuedPackets(uint8_t endpoint) const;

    // Out behaviour: accept only this many more bytes, then refuse (NAK) the rest.
    void LimitOut(uint8_t endpoint, uint32_t bytes) { m_OutLimit[endpoint] = bytes; }
    // The next out transfer on the endpoint is answered with a stall.
    void StallNextOut(uint8_t endpoint) { m_StallNextOut.insert(endpoint); }
    // Every packet the host sent on the endpoint, zero-length packets included.
    const std::vector<Bytes>& OutPackets(uint8_t endpoint) { return m_OutPackets[endpoint]; }
    std::string Written(uint8_t endpoint) const;
    void SetPeer(Peer peer) { m_Peer = std::move(peer); }

    // Cancellation completes this long after it was asked for; never, when set so.
    void SetCancelDelay(uint32_t ms) { m_nCancelDelayMs = ms; }
    void SetCancelNeverCompletes(bool never) { m_bCancelNever = never; }
    // Completes transfers whose cancellation never came, writing into their buffers as a late platform
    // would; their records must still be alive.
    void CompleteStuckTransfers();

    // Failures of the platform calls (0 = succeed).
    void FailOpen(int code) { m_nFailOpen = code; }
    void FailClaim(int code) { m_nFailClaim = code; }
    void FailClose(int code) { m_nFailClose = code; }
    void FailAbort(int code) { m_nFailAbort = code; }
    // The device goes away delayMs from now (as far as the transfers in progress see).
    void UnplugAfter(uint32_t delayMs);

    // Observation.
    bool IsGone() const { return m_bGone; }
    bool IsClaimed(uint8_t interfaceNumber) const { return m_Claimed.count(interfaceNumber) != 0; }
    bool IsHalted(uint8_t endpoint) const { return m_Halted.count(endpoint) != 0; }
    unsigned ClearedHalts(uint8_t endpoint) const;
    // Lengths of the in transfers submitted on the endpoint, in order.
    const std::vector<uint32_t>& InTransferLengths(uint8_t endpoint) { return m_InLengths[endpoint]; }
    size_t InFlight() const { return m_Pending.size(); }
    unsigned Overflows() const { return m_nOverflows; }
    unsigned OpenHandles() const { return m_nOpenHandles; }

private:
    friend class CFakeUsbBackend;
    friend class CFakeUsbHandle;

    struct SPacket
    {
        uint64_t nReadyAt;
        Bytes bytes;
        bool bStall;
    };
    struct SPending
    {
        std::shared_ptr<StreamIO::SUsbTransfer> transfer;
        uint32_t nMoved = 0;
        std::optional<uint64_t> cancelAt;
        bool bCancelStuck = false;
    };

    const StreamIO::SUsbEndpoint* FindEndpoint(uint8_t address) const;
    int Submit(const std::shared_ptr<StreamIO::SUsbTransfer>& transfer);
    void SubmitOut(SPending& pending);
    bool Wait(StreamIO::SUsbTransfer& transfer, int timeoutMs, bool interruptible);
    void Progress(uint64_t now);
    void ProgressIn(SPending& pending, uint64_t now);
    std::optional<uint64_t> NextEventTime(const StreamIO::SUsbTransfer& transfer) const;
    void Cancel(StreamIO::SUsbTransfer& transfer);
    void Finish(SPending& pending, int status, bool stalled = false);
    void RemoveFinished();
    void Vanish();

    StreamIO::SUsbDeviceInfo m_Info;
    std::map<std::pair<uint8_t, uint8_t>, std::vector<StreamIO::SUsbEndpoint>> m_Interfaces;
    std::map<uint8_t, std::deque<SPacket>> m_InQueue;
    std::map<uint8_t, uint32_t> m_OutLimit;
    std::set<uint8_t> m_StallNextOut;
    std::map<uint8_t, std::vector<Bytes>> m_OutPackets;
    std::map<uint8_t, std::vector<uint32_t>> m_InLengths;
    std::map<uint8_t, unsigned> m_ClearedHalts;
    std::set<uint8_t> m_Halted;
    std::set<uint8_t> m_Claimed;
    std::vector<SPending> m_Pending;
    Peer m_Peer;
    uint32_t m_nCancelDelayMs = 0;
    bool m_bCancelNever = false;
    int m_nFailOpen = 0;
    int m_nFailClaim = 0;
    int m_nFailClose = 0;
    int m_nFailAbort = 0;
    std::optional<uint64_t> m_UnplugAt;
    bool m_bGone = false;
    unsigned m_nOverflows = 0;
    unsigned m_nOpenHandles = 0;
};

class CFakeUsbBackend : public StreamIO::IUsbBackend
{
public:
    CFakeUsbBackend();
    ~CFakeUsbBackend() override;
    CFakeUsbBackend(const CFakeUsbBackend&) = delete;
    CFakeUsbBackend& operator=(const CFakeUsbBackend&) = delete;

    // A device at the place that streamName names ("usb:1-2.4"; "usb:1" style names are not valid,
    // so a root hub is added with an empty port list through the location form).
    CFakeUsbDevice& AddDevice(uint16_t vendorId, uint16_t productId, std::wstring_view streamName);
    CFakeUsbDevice& AddDevice(uint16_t vendorId, uint16_t productId, const StreamIO::SUsbLocation& location);
    // The device goes away now: transfers in flight complete with errDeviceRemoved.
    void Unplug(CFakeUsbDevice& device);
    // The device goes away and comes back at the same place with a new address and product id (a mode
    // switch); the new device has the same endpoints and nothing queued.
    CFakeUsbDevice& Reenumerate(CFakeUsbDevice& device, uint16_t newProductId);
    void FailListing(int code) { m_nFailListing = code; }

    int ListDevices(std::vector<StreamIO::SUsbDeviceInfo>& devices) override;
    int Open(const StreamIO::SUsbLocation& location, std::unique_ptr<StreamIO::IUsbDevice>& device) override;

private:
    std::vector<std::shared_ptr<CFakeUsbDevice>> m_Devices; // gone ones stay, so references stay valid
    StreamIO::IUsbBackend* m_pPrevious;
    uint8_t m_nNextAddress = 2;
    int m_nFailListing = 0;
};

} // namespace wztest
