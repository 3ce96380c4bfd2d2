/*
 * Implements the update-step pieces that bootloader drivers share, all working on an SDriverParts
 * bundle: the base init and finish bodies, a block transfer, raw control frames and a time-out
 * floor for a stream. Each function reads the engine, package stream and callback from the parts
 * it is given and keeps no state of its own. TransferTextBlock relies on SkipBlockData so that the
 * package always stands at the next block header after a block that is not sent.
 */
#include "device/instruments/BootloaderSteps.h"

#include "device/UpdateErrors.h"
#include "device/WzCommands.h"

#include <algorithm>

namespace Device::Bootloader
{

int InitAsBase(const SDriverParts& parts)
{
    // The engine is tested before the abort flag, so a missing engine reports ecNotReady even
    // while an abort is pending.
    if (parts.pCommands == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    parts.Status(idsDeviceInit);
    return ecOk;
}

int FinishAsBase(const SDriverParts& parts)
{
    if (IsAbortRequested()) return ecAborted;
    // Without a callback there is nobody to report to, so the finish succeeds with no status or
    // progress.
    if (parts.pCallback == nullptr) return ecOk;
    parts.Status(idsUpdateFinished);
    parts.Progress(100, 1);
    return ecOk;
}

bool SkipBlockData(StreamIO::CIoStream* package, const SUpdateBlock& block)
{
    if (package == nullptr || !package->IsOpen()) return false;
    if (block.nLength == 0) return true;
    if (package->CanSeek())
    {
        const uint32_t position = package->GetPosition();
        const uint32_t length = package->GetLength();
        // The first test keeps length - position from wrapping; e.g. position 900 and length 1000
        // leave 100 bytes, so a 150-byte block fails before any seek.
        if (position > length || length - position < block.nLength) return false;
        return package->SeekTo(position + block.nLength) == position + block.nLength;
    }
    // A stream that cannot seek is read and discarded in chunks of at most 4096 bytes; a
    // 10000-byte block takes 4096, 4096 and then 1808.
    uint8_t scrap[4096];
    uint32_t left = block.nLength;
    while (left > 0)
    {
        const uint32_t want = std::min<uint32_t>(left, sizeof scrap);
        if (package->Read(scrap, want) != want) return false;
        left -= want;
    }
    return true;
}

int TransferTextBlock(const SDriverParts& parts, const SUpdateBlock& block, bool moduleImages,
                      uint8_t* sentFormat)
{
    // Cleared first, so a failure or a skipped block leaves 0 and only a finished upload writes a
    // format.
    if (sentFormat != nullptr) *sentFormat = 0;
    if (parts.pCommands == nullptr) return ecNotReady;
    if (parts.pPackage == nullptr || !parts.pPackage->IsOpen()) return ecNotReady;
    parts.Status(idsTransferDatablock, true);

    const uint8_t format = block.Format();
    const bool records = format == bfSRecords;
    const bool image = moduleImages && format == bfModuleImage;
    // A block of another format is not for this bootloader; its data is passed over so that the next
    // block header is read where it stands.
    if (!records && !image) return SkipBlockData(parts.pPackage, block) ? ecOk : ecNotReady;

    SBlockHeader header;
    if (!ReadBlockHeader(parts.pPackage, block, header)) return ecNotReady;
    const unsigned sent = records
                              ? parts.pCommands->UploadSRecords(parts.pPackage, header.nPayloadLength, parts.pCallback)
                              : parts.pCommands->UploadModuleImage(parts.pPackage, header.nPayloadLength,
                                                                   parts.pCallback);
    // A short upload counts as an abort when one was requested, else as a transfer error.
    if (sent != header.nPayloadLength) return IsAbortRequested() ? ecAborted : ecTransfer;
    if (sentFormat != nullptr) *sentFormat = format;
    return ecOk;
}

bool SendFrame(const SDriverParts& parts, const SFrame& frame, char answer)
{
    return parts.pCommands != nullptr &&
           parts.pCommands->SendRawExpectAck(frame.data(), static_cast<int>(frame.size()), answer);
}

bool RaiseTimeouts(StreamIO::CIoStream& stream, int minMs)
{
    STimeouts now;
    if (!now.Read(stream)) return false;
    // Compared as unsigned, so -1 (no limit) is the largest of all.
    const auto atLeast = static_cast<unsigned>(minMs);
    // If both are already long enough, the stream is left alone; otherwise both are set to minMs,
    // e.g. minMs 500 with read 200 and write -1 sets both to 500. A minMs of -1 becomes the
    // largest unsigned value, so only -1 passes unchanged.
    if (static_cast<unsigned>(now.nRead) >= atLeast && static_cast<unsigned>(now.nWrite) >= atLeast) return true;
    return stream.SetTimeouts(minMs, minMs);
}

} // namespace Device::Bootloader
