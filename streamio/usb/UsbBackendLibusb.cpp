// The USB backend on libusb-1.0: device listing, open by place on the bus, and asynchronous bulk
// transfers whose completion is always collected before their record is let go.
#include "streamio/StreamErrors.h"
#include "streamio/usb/LibusbDevice.h"
#include "util/Clock.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <sys/time.h>

namespace StreamIO
{
namespace
{

// The one translation from libusb's results to stream error numbers; transfer statuses go through it
// as the libusb error of the same meaning.
struct SLibusbErrorMap
{
    int nLibusb;
    int nCode;
};

constexpr SLibusbErrorMap kLibusbErrors[] = {
    {LIBUSB_ERROR_IO, errGenFailure},
    {LIBUSB_ERROR_INVALID_PARAM, errInvalidParameter},
    {LIBUSB_ERROR_ACCESS, errAccessDenied},
    {LIBUSB_ERROR_NO_DEVICE, errDeviceRemoved},
    {LIBUSB_ERROR_NOT_FOUND, errFileNotFound},
    {LIBUSB_ERROR_BUSY, errBusy},
    {LIBUSB_ERROR_TIMEOUT, errTimeout},
    {LIBUSB_ERROR_OVERFLOW, errGenFailure},
    {LIBUSB_ERROR_PIPE, errGenFailure}, // a stall, as the platform's own USB stack reports it
    {LIBUSB_ERROR_INTERRUPTED, errOperationAborted},
    {LIBUSB_ERROR_NO_MEM, errNotEnoughMemory},
    {LIBUSB_ERROR_NOT_SUPPORTED, errNotSupported},
    {LIBUSB_ERROR_OTHER, errGenFailure},
};

int CodeFromLibusb(int result)
{
    if (result >= 0) return errNone;
    for (const SLibusbErrorMap& m : kLibusbErrors)
        if (m.nLibusb == result) return m.nCode;
    return errGenFailure;
}

int CodeFromStatus(libusb_transfer_status status)
{
    switch (status)
    {
    case LIBUSB_TRANSFER_COMPLETED:
        return errNone;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_TIMED_OUT: // never asked for: time-outs are the caller's, by cancelling
        return errOperationAborted;
    case LIBUSB_TRANSFER_STALL:
        return CodeFromLibusb(LIBUSB_ERROR_PIPE);
    case LIBUSB_TRANSFER_NO_DEVICE:
        return CodeFromLibusb(LIBUSB_ERROR_NO_DEVICE);
    case LIBUSB_TRANSFER_OVERFLOW:
        return CodeFromLibusb(LIBUSB_ERROR_OVERFLOW);
    case LIBUSB_TRANSFER_ERROR:
        break;
    }
    return CodeFromLibusb(LIBUSB_ERROR_IO);
}

// Waits are cut into slices so that the process-wide cancel signal is seen while libusb handles events.
constexpr int kEventSliceMs = 50;
constexpr int kMaxPortDepth = 7;

// The process's libusb context, made on first use and kept for the life of the process (streams may
// outlive every static destructor's order).
class CLibusbContext
{
public:
    int Get(libusb_context*& context)
    {
        std::lock_guard guard(m_Lock);
        if (m_pContext == nullptr)
        {
#if defined(LIBUSB_API_VERSION) && LIBUSB_API_VERSION >= 0x0100010A
            int r = libusb_init_context(&m_pContext, nullptr, 0);
#else
            int r = libusb_init(&m_pContext);
#endif
            if (r < 0)
            {
                m_pContext = nullptr;
                return CodeFromLibusb(r);
            }
        }
        context = m_pContext;
        return errNone;
    }

private:
    std::mutex m_Lock;
    libusb_context* m_pContext = nullptr;
};

CLibusbContext& TheContext()
{
    static CLibusbContext* context = new CLibusbContext;
    return *context;
}

SUsbLocation LocationOf(libusb_device* device)
{
    uint8_t ports[kMaxPortDepth];
    int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    SUsbLocation location;
    location.nBus = libusb_get_bus_number(device);
    if (depth > 0) location.ports.assign(ports, ports + depth);
    return location;
}

// The transfers of one device still in flight, shared with their completion callbacks, which may run
// on another thread after the device object is gone.
struct SInFlight
{
    std::mutex lock;
    std::vector<std::shared_ptr<SUsbTransfer>> transfers;

    void Add(const std::shared_ptr<SUsbTransfer>& transfer)
    {
        std::lock_guard guard(lock);
        transfers.push_back(transfer);
    }
    void Remove(const SUsbTransfer* transfer)
    {
        std::lock_guard guard(lock);
        auto it =
            std::find_if(transfers.begin(), transfers.end(), [&](auto& t) { return t.get() == transfer; });
        if (it != transfers.end()) transfers.erase(it);
    }
    std::vector<std::shared_ptr<SUsbTransfer>> Snapshot()
    {
        std::lock_guard guard(lock);
        return transfers;
    }
    bool Empty()
    {
        std::lock_guard guard(lock);
        return transfers.empty();
    }
};

// What a submitted libusb transfer carries as its user data: the record (kept alive until the
// completion is recorded) and the list it is registered in.
struct SCompletionLink
{
    std::shared_ptr<SUsbTransfer> transfer;
    std::shared_ptr<SInFlight> inFlight;
};

void LIBUSB_CALL OnTransferDone(libusb_transfer* platform)
{
    auto* link = static_cast<SCompletionLink*>(platform->user_data);
    SUsbTransfer& transfer = *link->transfer;
    {
        std::lock_guard guard(transfer.lock);
        transfer.pPlatform = nullptr;
    }
    transfer.Complete(CodeFromStatus(platform->status),
                      static_cast<uint32_t>(std::max(platform->actual_length, 0)),
                      platform->status == LIBUSB_TRANSFER_STALL);
    link->inFlight->Remove(&transfer);
    delete link;
    libusb_free_transfer(platform);
}

class CLibusbDevice final : public IUsbDevice
{
public:
    CLibusbDevice(libusb_context* context, libusb_device_handle* handle, const SLibusbCalls& calls)
        : m_Calls(calls), m_pContext(context), m_pHandle(handle)
    {
    }
    ~CLibusbDevice() override { Close(); }

    int ClaimInterface(uint8_t number) override
    {
        if (!m_pHandle) return errInvalidHandle;
        // A kernel driver bound to the interface (cdc_acm, a vendor module) would make the claim fail
        // with busy: it is detached for the claim and attached again at the release. Where the platform
        // cannot detach, the claim reports what holds the interface.
        m_Calls.setAutoDetachKernelDriver(m_pHandle, 1);
        int r = m_Calls.claimInterface(m_pHandle, number);
        if (r == 0) m_Claimed.insert(number);
        return CodeFromLibusb(r);
    }

    int ReleaseInterface(uint8_t number) override
    {
        if (!m_pHandle || m_Claimed.erase(number) == 0) return errNone;
        return ReleaseResult(m_Calls.releaseInterface(m_pHandle, number));
    }

    int GetEndpoints(uint8_t interfaceNumber, uint8_t alternateSetting,
                     std::vector<SUsbEndpoint>& endpoints) override
    {
        endpoints.clear();
        if (!m_pHandle) return errInvalidHandle;
        libusb_config_descriptor* config = nullptr;
        int r = libusb_get_active_config_descriptor(libusb_get_device(m_pHandle), &config);
        if (r < 0) return CodeFromLibusb(r);
        int code = errFileNotFound;
        for (int i = 0; i < config->bNumInterfaces && code != errNone; ++i)
        {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a)
            {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                if (setting.bInterfaceNumber != interfaceNumber ||
                    setting.bAlternateSetting != alternateSetting)
                    continue;
                for (int e = 0; e < setting.bNumEndpoints; ++e)
                {
                    const libusb_endpoint_descriptor& d = setting.endpoint[e];
                    endpoints.push_back({d.bEndpointAddress,
                                         static_cast<NUsbEndpointType>(d.bmAttributes & 0x03),
                                         static_cast<uint16_t>(d.wMaxPacketSize & 0x07FF)});
                }
                code = errNone;
                break;
            }
        }
        libusb_free_config_descriptor(config);
        return code;
    }

    int Submit(const std::shared_ptr<SUsbTransfer>& transfer) override
    {
        if (!m_pHandle) return errInvalidHandle;
        libusb_transfer* platform = libusb_alloc_transfer(0);
        if (!platform) return errNotEnoughMemory;
        auto* link = new SCompletionLink{transfer, m_InFlight};
        // No libusb time-out: the caller's wait decides, so that 0 can mean "no waiting" and a cancelled
        // transfer is always collected the same way.
        libusb_fill_bulk_transfer(platform, m_pHandle, transfer->nEndpoint, transfer->buffer.data(),
                                  static_cast<int>(transfer->buffer.size()), OnTransferDone, link, 0);
        if (transfer->bZeroPacket) platform->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
        {
            std::lock_guard guard(transfer->lock);
            transfer->pPlatform = platform;
        }
        m_InFlight->Add(transfer);
        int r = m_Calls.submitTransfer(platform);
        if (r < 0)
        {
            {
                std::lock_guard guard(transfer->lock);
                transfer->pPlatform = nullptr;
            }
            m_InFlight->Remove(transfer.get());
            delete link;
            libusb_free_transfer(platform);
            return CodeFromLibusb(r);
        }
        return errNone;
    }

    bool WaitForCompletion(SUsbTransfer& transfer, int timeoutMs, bool interruptible) override
    {
        return WaitUntil([&] { return transfer.IsDone(); }, timeoutMs, interruptible);
    }

    void Cancel(SUsbTransfer& transfer) override
    {
        // The callback clears pPlatform under the same lock before it frees the platform's record.
        std::lock_guard guard(transfer.lock);
        if (transfer.pPlatform) m_Calls.cancelTransfer(static_cast<libusb_transfer*>(transfer.pPlatform));
    }

    int AbortPipe(uint8_t endpoint) override
    {
        for (const auto& transfer : m_InFlight->Snapshot())
            if (transfer->nEndpoint == endpoint) Cancel(*transfer);
        return errNone;
    }

    int ClearHalt(uint8_t endpoint) override
    {
        if (!m_pHandle) return errInvalidHandle;
        return CodeFromLibusb(libusb_clear_halt(m_pHandle, endpoint));
    }

    int Close() override
    {
        if (!m_pHandle) return errNone;
        // Closing a handle with transfers in flight would free what the platform still uses: cancel
        // them and wait for their completion.
        for (const auto& transfer : m_InFlight->Snapshot())
            Cancel(*transfer);
        const bool settled = WaitUntil([&] { return m_InFlight->Empty(); }, 1000, false);
        int code = errNone;
        // Releasing an interface that still has a transfer would wait in the kernel for that transfer;
        // closing the handle releases it all the same. A cancellation that never completed must not keep
        // the handle and the claimed interface, or every later open of the device would find it busy.
        if (settled)
            for (uint8_t number : m_Claimed)
                if (int c = ReleaseResult(m_Calls.releaseInterface(m_pHandle, number)); code == errNone)
                    code = c;
        m_Claimed.clear();
        // libusb forgets transfers still in flight here and never completes them; their records stay
        // with their completion links, so nothing they point to is ever freed under the platform.
        m_Calls.close(m_pHandle);
        m_pHandle = nullptr;
        return code;
    }

private:
    // A device that went away has nothing left to release.
    static int ReleaseResult(int r)
    {
        return r == LIBUSB_ERROR_NO_DEVICE || r == LIBUSB_ERROR_NOT_FOUND ? errNone : CodeFromLibusb(r);
    }

    template <typename Done> bool WaitUntil(Done done, int timeoutMs, bool interruptible)
    {
        // On the clock seam: libusb's own wait is bounded by the slice, so a virtual clock in tests only
        // has to move as the events come.
        const int64_t deadline = static_cast<int64_t>(wz::NowMs()) + std::max(timeoutMs, 0);
        for (bool first = true;; first = false)
        {
            if (done()) return true;
            if (interruptible && wz::IsCancelRaised()) return false;
            int64_t left = timeoutMs < 0 ? kEventSliceMs : deadline - static_cast<int64_t>(wz::NowMs());
            if (left <= 0 && !first) return false;
            timeval tv{0, static_cast<suseconds_t>(std::clamp<int64_t>(left, 0, kEventSliceMs) * 1000)};
            int r = m_Calls.handleEventsTimeoutCompleted(m_pContext, &tv, nullptr);
            if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT) return done();
        }
    }

    const SLibusbCalls& m_Calls;
    libusb_context* m_pContext;
    libusb_device_handle* m_pHandle;
    std::set<uint8_t> m_Claimed;
    std::shared_ptr<SInFlight> m_InFlight = std::make_shared<SInFlight>();
};

class CLibusbBackend final : public IUsbBackend
{
public:
    int ListDevices(std::vector<SUsbDeviceInfo>& devices) override
    {
        devices.clear();
        return ForEachDevice(
            [&](libusb_device* device)
            {
                libusb_device_descriptor descriptor;
                if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
                devices.push_back({LocationOf(device), descriptor.idVendor, descriptor.idProduct,
                                   libusb_get_device_address(device)});
                return false;
            });
    }

    int Open(const SUsbLocation& location, std::unique_ptr<IUsbDevice>& device) override
    {
        device.reset();
        libusb_context* context = nullptr;
        if (int code = TheContext().Get(context); code != errNone) return code;
        int openCode = errFileNotFound;
        int code = ForEachDevice(
            [&](libusb_device* candidate)
            {
                if (LocationOf(candidate) != location) return false;
                libusb_device_handle* handle = nullptr;
                int r = libusb_open(candidate, &handle);
                openCode = CodeFromLibusb(r);
                if (r == 0) device = MakeLibusbDevice(context, handle);
                return true;
            });
        return code != errNone ? code : openCode;
    }

private:
    // Calls visit for every device present until it returns true; 0 or the failure of the listing.
    template <typename Visit> static int ForEachDevice(Visit visit)
    {
        libusb_context* context = nullptr;
        if (int code = TheContext().Get(context); code != errNone) return code;
        libusb_device** list = nullptr;
        ssize_t count = libusb_get_device_list(context, &list);
        if (count < 0) return CodeFromLibusb(static_cast<int>(count));
        for (ssize_t i = 0; i < count; ++i)
            if (visit(list[i])) break;
        libusb_free_device_list(list, 1);
        return errNone;
    }
};

} // namespace

const SLibusbCalls& LibusbCalls()
{
    static constexpr SLibusbCalls calls = {
        libusb_set_auto_detach_kernel_driver,
        libusb_claim_interface,
        libusb_release_interface,
        libusb_submit_transfer,
        libusb_cancel_transfer,
        libusb_handle_events_timeout_completed,
        libusb_close,
    };
    return calls;
}

std::unique_ptr<IUsbDevice> MakeLibusbDevice(libusb_context* context, libusb_device_handle* handle,
                                             const SLibusbCalls& calls)
{
    return std::make_unique<CLibusbDevice>(context, handle, calls);
}

IUsbBackend& LibusbBackend()
{
    static CLibusbBackend* backend = new CLibusbBackend;
    return *backend;
}

} // namespace StreamIO
