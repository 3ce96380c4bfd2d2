// The narrow interface between the USB streams and the platform's USB access.
//
// The streams never call the USB library themselves: they list devices, open one by its place on the bus,
// claim interface 0, read its endpoints and move data with asynchronous bulk transfers, all through
// IUsbBackend and IUsbDevice. The production backend is libusb (UsbBackendLibusb.cpp); tests install a
// scripted one. Every failure is reported as a stream error number (StreamErrors.h), never as a raw
// library code, so the rules of the streams read the same whichever backend runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace StreamIO
{

// Where a device sits: its bus and the port numbers from the root hub down. This stays the same when the
// device re-enumerates (a mode switch, a reset), unlike its address.
struct SUsbLocation
{
    uint8_t nBus = 0;
    std::vector<uint8_t> ports;

    bool operator==(const SUsbLocation&) const = default;
};

struct SUsbDeviceInfo
{
    SUsbLocation location;
    uint16_t nVendorId = 0;
    uint16_t nProductId = 0;
    uint8_t nAddress = 0; // changes at every enumeration; for diagnostics only
};

enum NUsbEndpointType : uint8_t
{
    ueControl = 0,
    ueIsochronous = 1,
    ueBulk = 2,
    ueInterrupt = 3,
};

struct SUsbEndpoint
{
    uint8_t nAddress = 0; // bit 7 set: device to host (in)
    NUsbEndpointType eType = ueBulk;
    uint16_t nMaxPacket = 0;
};

// One bulk transfer. The record is shared between the stream that started it and the backend: the backend
// keeps its own reference from a successful Submit until the completion has been recorded, so the buffer
// stays valid for as long as the platform may write into it, even when the stream gave up waiting.
struct SUsbTransfer
{
    uint8_t nEndpoint = 0;
    bool bZeroPacket = false;    // out: end with a zero-length packet (the data fills whole packets)
    std::vector<uint8_t> buffer; // in: room for whole packets; out: a copy of the data

    // Written once by the backend when the transfer completes; read by the stream after IsDone().
    uint32_t nActual = 0;
    int nStatus = 0;       // 0 = completed; errOperationAborted = cancelled; else the failure
    bool bStalled = false; // the endpoint answered with a stall and is halted

    bool IsDone() const
    {
        std::lock_guard guard(lock);
        return bDone;
    }
    // Makes a completed record ready for the next submission, its buffer kept. Only for a record that no
    // backend holds any more.
    void Rearm()
    {
        std::lock_guard guard(lock);
        nActual = 0;
        nStatus = 0;
        bStalled = false;
        pPlatform = nullptr;
        bDone = false;
    }
    // Called by the backend, exactly once per submitted transfer.
    void Complete(int status, uint32_t actual, bool stalled)
    {
        std::lock_guard guard(lock);
        nStatus = status;
        nActual = actual;
        bStalled = stalled;
        bDone = true;
    }

    // Backend-private: the platform's record while the transfer is in flight; guarded by lock.
    mutable std::mutex lock;
    void* pPlatform = nullptr;

private:
    bool bDone = false;
};

// An open device. Used by one stream on one thread, except AbortPipe, which may come from another thread.
class IUsbDevice
{
public:
    virtual ~IUsbDevice() = default;

    virtual int ClaimInterface(uint8_t number) = 0;
    virtual int ReleaseInterface(uint8_t number) = 0;
    // The endpoints of one alternate setting of one interface of the active configuration, in descriptor
    // order; errFileNotFound when the interface or setting does not exist.
    virtual int GetEndpoints(uint8_t interfaceNumber, uint8_t alternateSetting,
                             std::vector<SUsbEndpoint>& endpoints) = 0;

    // Starts a transfer; 0 or the failure. After 0 the transfer completes exactly once.
    virtual int Submit(const std::shared_ptr<SUsbTransfer>& transfer) = 0;
    // Waits until the transfer completed or timeoutMs ran out (negative = no limit, 0 = only what is
    // already there). With interruptible set the wait also ends when the cancel signal (process-wide, or
    // the calling thread's token) is raised. True when the transfer is done.
    virtual bool WaitForCompletion(SUsbTransfer& transfer, int timeoutMs, bool interruptible) = 0;
    // Asks the platform to end a transfer in flight; its completion (as cancelled, or as whatever came
    // first) still follows and must be waited for.
    virtual void Cancel(SUsbTransfer& transfer) = 0;
    // Cancels every transfer in flight on the endpoint. Safe from any thread.
    virtual int AbortPipe(uint8_t endpoint) = 0;
    // Clears a halt (stall) of the endpoint on the device and in the host.
    virtual int ClearHalt(uint8_t endpoint) = 0;
    // Releases claimed interfaces and the device; the object is unusable afterwards.
    virtual int Close() = 0;
};

class IUsbBackend
{
public:
    virtual ~IUsbBackend() = default;

    // The devices present now; 0 or the failure.
    virtual int ListDevices(std::vector<SUsbDeviceInfo>& devices) = 0;
    // Opens the device present at the location now; errFileNotFound when none is there.
    virtual int Open(const SUsbLocation& location, std::unique_ptr<IUsbDevice>& device) = 0;
};

// The backend in force: libusb unless a test installed another.
IUsbBackend& GetUsbBackend();
// Installs a backend (null restores libusb); returns the previous one. Install before streams use it.
IUsbBackend* SetUsbBackend(IUsbBackend* backend);
// The libusb backend itself, whichever is installed.
IUsbBackend& LibusbBackend();

} // namespace StreamIO
