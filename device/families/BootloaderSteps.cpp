#include "device/families/BootloaderSteps.h"

#include "device/commands/WzCommands.h"
#include "device/update/UpdateErrors.h"

namespace Device::Bootloader
{

int TransferTextBlock(const SDriverParts& parts, const SUpdateBlock& block, bool moduleImages,
                      uint8_t* sentFormat)
{
    if (sentFormat != nullptr) *sentFormat = 0;
    if (parts.pCommands == nullptr) return ecNotReady;
    if (parts.pPackage == nullptr || !parts.pPackage->IsOpen()) return ecNotReady;
    parts.Status(idsTransferDatablock, true);

    const uint8_t format = block.Format();
    const bool records = format == bfSRecords;
    const bool image = moduleImages && format == bfModuleImage;
    // A block of another format is not for this bootloader; its data is passed over so that the next
    // block header is read where it stands.
    if (!records && !image) return SkipBlockData(parts.pPackage, block);

    SBlockHeader header;
    if (!ReadBlockHeader(parts.pPackage, block, header)) return ecNotReady;
    const unsigned sent =
        records ? parts.pCommands->UploadSRecords(parts.pPackage, header.nPayloadLength, parts.pCallback)
                : parts.pCommands->UploadModuleImage(parts.pPackage, header.nPayloadLength, parts.pCallback);
    if (sent != header.nPayloadLength) return IsAbortRequested() ? ecAborted : ecTransfer;
    if (sentFormat != nullptr) *sentFormat = format;
    return ecOk;
}

bool SendFrame(const SDriverParts& parts, const SFrame& frame, char answer)
{
    // A cancelled job sends no frame (SendRawExpectAck): the instrument would answer a search that has
    // given up.
    return parts.pCommands != nullptr &&
           parts.pCommands->SendRawExpectAck(frame.data(), static_cast<int>(frame.size()), answer);
}

bool RaiseTimeouts(StreamIO::CIoStream& stream, int minMs)
{
    STimeouts now;
    if (!now.Read(stream)) return false;
    // Compared as unsigned, so -1 (no limit) is the largest of all.
    const auto atLeast = static_cast<unsigned>(minMs);
    if (static_cast<unsigned>(now.nRead) >= atLeast && static_cast<unsigned>(now.nWrite) >= atLeast)
        return true;
    return stream.SetTimeouts(minMs, minMs);
}

} // namespace Device::Bootloader
