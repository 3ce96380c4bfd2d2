#include "streamio/usb/UsbTransfer.h"

#include "streamio/StreamErrors.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace StreamIO
{
namespace
{

enum class NTransferEnd
{
    NotStarted, // Submit failed; nothing is in flight
    InTime,     // completed within the time-out (or was ended by someone else's abort)
    TimedOut,   // the time-out ran out; cancelled and completed since
    Lost,       // cancelled but never completed; the backend keeps the record until it does
};

// Starts the transfer and waits for it. A transfer still in flight when the time-out runs out is
// cancelled and then waited for until its completion is recorded: only then are its count and data
// known, and only then may the endpoint take the next transfer.
NTransferEnd Execute(IUsbDevice& device, const std::shared_ptr<SUsbTransfer>& transfer, int timeoutMs,
                     int& startCode)
{
    startCode = device.Submit(transfer);
    if (startCode != errNone) return NTransferEnd::NotStarted;
    if (device.WaitForCompletion(*transfer, timeoutMs < 0 ? -1 : timeoutMs, true))
        return NTransferEnd::InTime;
    device.Cancel(*transfer);
    if (device.WaitForCompletion(*transfer, kUsbCancelWaitMs, false)) return NTransferEnd::TimedOut;
    return NTransferEnd::Lost;
}

// A halted endpoint stays halted until it is cleared; without this a single stall would leave the pipe
// dead for good, even across Close and Reopen.
void ClearStall(IUsbDevice& device, const SUsbTransfer& transfer)
{
    if (transfer.bStalled) device.ClearHalt(transfer.nEndpoint);
}

// Whole packets covering count, at most one piece (never less than one packet).
uint32_t ReadTransferSize(uint32_t count, uint16_t packet)
{
    const uint64_t rounded = (static_cast<uint64_t>(count) + packet - 1) / packet * packet;
    const uint64_t piece = std::max<uint64_t>(packet, kUsbReadPieceBytes / packet * packet);
    return static_cast<uint32_t>(std::min(rounded, piece));
}

// The stream's record when nobody else holds it; a new one otherwise.
std::shared_ptr<SUsbTransfer> ReadyRecord(std::shared_ptr<SUsbTransfer>& record)
{
    if (record && record.use_count() == 1)
        record->Rearm();
    else
        record = std::make_shared<SUsbTransfer>();
    return record;
}

SUsbTransferOutcome TakeSurplus(uint8_t* dest, uint32_t count, std::vector<uint8_t>& surplus)
{
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, surplus.size()));
    std::memcpy(dest, surplus.data(), n);
    surplus.erase(surplus.begin(), surplus.begin() + n);
    return {n, n == count ? errNone : errIoPending};
}

} // namespace

SUsbBulkPipes SelectBulkPipes(const std::vector<SUsbEndpoint>& endpoints)
{
    SUsbBulkPipes pipes;
    for (const SUsbEndpoint& endpoint : endpoints)
    {
        if (endpoint.eType != ueBulk || endpoint.nMaxPacket == 0 || (endpoint.nAddress & 0x0F) == 0) continue;
        SUsbPipe pipe{endpoint.nAddress, endpoint.nMaxPacket};
        (endpoint.nAddress & 0x80 ? pipes.in : pipes.out) = pipe;
    }
    return pipes;
}

SUsbTransferOutcome RunBulkRead(IUsbDevice& device, const SUsbPipe& pipe, uint8_t* dest, uint32_t count,
                                int timeoutMs, std::vector<uint8_t>& surplus,
                                std::shared_ptr<SUsbTransfer>& record)
{
    if (count == 0) return {0, errNone};
    if (!surplus.empty()) return TakeSurplus(dest, count, surplus);

    const std::shared_ptr<SUsbTransfer> transfer = ReadyRecord(record);
    transfer->nEndpoint = pipe.nId;
    transfer->buffer.resize(ReadTransferSize(count, pipe.nMaxPacket)); // kept capacity: no new allocation
    const uint32_t asked = std::min(count, static_cast<uint32_t>(transfer->buffer.size()));
    int startCode = errNone;
    NTransferEnd end = Execute(device, transfer, timeoutMs, startCode);
    if (end == NTransferEnd::NotStarted) return {0, startCode};
    if (end == NTransferEnd::Lost) return {0, errOperationAborted};

    ClearStall(device, *transfer);
    uint32_t actual = std::min<uint32_t>(transfer->nActual, static_cast<uint32_t>(transfer->buffer.size()));
    uint32_t moved = std::min(actual, asked);
    std::memcpy(dest, transfer->buffer.data(), moved);
    surplus.insert(surplus.end(), transfer->buffer.begin() + moved, transfer->buffer.begin() + actual);

    if (transfer->nStatus != errNone) return {moved, transfer->nStatus};
    return {moved, moved == count ? errNone : errIoPending};
}

SUsbTransferOutcome RunBulkWrite(IUsbDevice& device, const SUsbPipe& pipe, const uint8_t* data,
                                 uint32_t count, int timeoutMs)
{
    if (count == 0) return {0, errNone};

    auto transfer = std::make_shared<SUsbTransfer>();
    transfer->nEndpoint = pipe.nId;
    transfer->buffer.assign(data, data + count);
    transfer->bZeroPacket = count % pipe.nMaxPacket == 0;
    int startCode = errNone;
    NTransferEnd end = Execute(device, transfer, timeoutMs, startCode);
    if (end == NTransferEnd::NotStarted) return {0, startCode};
    if (end == NTransferEnd::Lost) return {0, errIoPending};

    ClearStall(device, *transfer);
    // The count is what the device took, also when the time-out cut the write short: a caller told 0
    // would send again what already went out.
    uint32_t moved = std::min(transfer->nActual, count);
    if (transfer->nStatus == errNone) return {moved, moved == count ? errNone : errIoPending};
    if (transfer->nStatus == errOperationAborted && end == NTransferEnd::TimedOut)
        return {moved, errIoPending};
    return {moved, transfer->nStatus};
}

} // namespace StreamIO
