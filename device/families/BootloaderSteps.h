// Update-step pieces that the two bootloader families (Live and S-record) share: the S-record and
// module-image block transfer, the raw control frames and the time-outs around them.
#pragma once

#include "device/DriverParts.h"
#include "device/commands/BootFrames.h"
#include "device/update/UpdatePackage.h"

#include <cstdint>
#include <exception>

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

// Puts kept time-outs back when a stream exception leaves the scope, which the guarded steps let pass:
// set for one step (a long erase, short probes), they would otherwise outlive the failure. The scope's own
// paths restore them, or keep the raised ones, themselves. A restore that fails here is dropped: the
// exception on its way out says what went wrong.
class CTimeoutsBackOnThrow
{
public:
    CTimeoutsBackOnThrow(StreamIO::CIoStream& stream, const STimeouts& kept)
        : m_Stream(stream), m_Kept(kept), m_nUncaught(std::uncaught_exceptions())
    {
    }
    CTimeoutsBackOnThrow(const CTimeoutsBackOnThrow&) = delete;
    CTimeoutsBackOnThrow& operator=(const CTimeoutsBackOnThrow&) = delete;
    ~CTimeoutsBackOnThrow()
    {
        if (std::uncaught_exceptions() == m_nUncaught) return;
        try
        {
            m_Kept.Restore(m_Stream);
        }
        catch (...)
        {
        }
    }

private:
    StreamIO::CIoStream& m_Stream;
    const STimeouts& m_Kept;
    int m_nUncaught;
};

} // namespace Device::Bootloader
