// Pipe selection and the bulk transfer loop shared by both USB streams.
#pragma once

#include "streamio/usb/UsbBackend.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace StreamIO
{

// A bulk pipe in use: its endpoint address (the pipe id) and packet size. Address 0 is the control
// endpoint, never a bulk pipe, so it stands for "no pipe".
struct SUsbPipe
{
    uint8_t nId = 0;
    uint16_t nMaxPacket = 0;

    bool IsSet() const { return nId != 0; }
};

struct SUsbBulkPipes
{
    SUsbPipe in;
    SUsbPipe out;
};

// The last bulk in and the last bulk out endpoint of the list; a later one replaces an earlier one.
// Endpoints that cannot carry data (packet size 0) are passed over.
SUsbBulkPipes SelectBulkPipes(const std::vector<SUsbEndpoint>& endpoints);

// The result of one transfer, in the terms the streams' rules are written in: nCode is 0 when the whole
// count moved, errIoPending when a read completed short or a write ran out of time, errOperationAborted
// when a read was cancelled (its time-out ran out, or it was aborted), or the failure.
struct SUsbTransferOutcome
{
    uint32_t nMoved = 0;
    int nCode = 0;
};

// How long a cancelled transfer is waited for before it is left to the backend. Cancellation on the
// platform completes at once; this bound only keeps a broken platform from hanging the caller.
inline constexpr int kUsbCancelWaitMs = 1000;

// The most one read transfer asks for (rounded down to whole packets): a long read moves in transfers of
// this size, so its memory stays bounded and no transfer passes the platform's own limit (usbfs refuses
// more than 16 MiB by default).
inline constexpr uint32_t kUsbReadPieceBytes = 64 * 1024;

// One read transfer of up to count bytes into dest. Bytes kept from an earlier packet are delivered
// first, without a transfer. Otherwise the transfer asks for whole packets, at most kUsbReadPieceBytes,
// so a packet is never cut short by the host; what arrives beyond count is appended to surplus for the
// next read. record is the stream's transfer record, used again while no backend holds it (a cancelled
// transfer that never completed keeps its own, and a new one is made).
SUsbTransferOutcome RunBulkRead(IUsbDevice& device, const SUsbPipe& pipe, uint8_t* dest, uint32_t count,
                                int timeoutMs, std::vector<uint8_t>& surplus,
                                std::shared_ptr<SUsbTransfer>& record);
// One write transfer of the whole buffer; data that fills whole packets ends with a zero-length packet,
// so the device sees where the block ends.
SUsbTransferOutcome RunBulkWrite(IUsbDevice& device, const SUsbPipe& pipe, const uint8_t* data,
                                 uint32_t count, int timeoutMs);

} // namespace StreamIO
