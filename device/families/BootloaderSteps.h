// Update-step pieces that the two bootloader families (Live and S-record) share: the S-record and
// module-image block transfer, the raw control frames and the time-outs around them.
#pragma once

#include "device/commands/BootFrames.h"
#include "device/DriverParts.h"
#include "device/update/UpdatePackage.h"

#include <cstdint>

namespace Device::Bootloader
{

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
