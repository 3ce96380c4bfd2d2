// Update-step pieces that the two bootloader families (Live and S-record) share: the base bodies they
// keep, the S-record and module-image block transfer, and the raw control frames.
#pragma once

#include "device/BootFrames.h"
#include "device/DriverParts.h"
#include "device/UpdatePackage.h"

#include <cstdint>

namespace Device::Bootloader
{

// The base UpdateInit: no engine ecNotReady, an abort ecAborted, else its status text and ecOk.
int InitAsBase(const SDriverParts& parts);
// The base UpdateFinish: an abort ecAborted, else its status text and full progress, and ecOk.
int FinishAsBase(const SDriverParts& parts);

// Moves the package past the data of a block that is not sent, so that the next block's data is read
// from its own start. False when the package cannot be moved so far.
bool SkipBlockData(StreamIO::CIoStream* package, const SUpdateBlock& block);

// UpdateTransfer of an S-record block (and, with moduleImages, a module-image block): status text,
// block header, upload. A block of another format is skipped. *sentFormat tells which format went.
int TransferTextBlock(const SDriverParts& parts, const SUpdateBlock& block, bool moduleImages,
                      uint8_t* sentFormat);

// A control frame and its answer (0: none is read). Stream exceptions pass to the caller.
bool SendFrame(const SDriverParts& parts, const SFrame& frame, char answer);

// Both time-outs at least minMs (a time-out of -1, no limit, counts as long enough). False when they
// cannot be read or set.
bool RaiseTimeouts(StreamIO::CIoStream& stream, int minMs);

// The time-outs of a stream, kept to be put back.
struct STimeouts
{
    int nRead = 0;
    int nWrite = 0;
    bool Read(StreamIO::CIoStream& stream) { return stream.GetTimeouts(nRead, nWrite); }
    bool Restore(StreamIO::CIoStream& stream) const { return stream.SetTimeouts(nRead, nWrite); }
};

} // namespace Device::Bootloader
