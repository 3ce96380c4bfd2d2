// What the probe's control and data streams share: the rest of a part-taken message, the device-change
// drain, the polling arithmetic and the byte-wise purge. Internal to the probe streams.
#pragma once

#include "streamio/IoStream.h"
#include "streamio/hid/UsbHostProbeManager.h"

#include <cstdint>
#include <vector>

namespace StreamIO::ProbeDetail
{

// The untaken rest of a message that a Read took only in part. It is copied aside when the message is
// taken, because the report buffer is overwritten by the polls that follow.
class CMessageRest
{
public:
    void Allocate(uint32_t capacity)
    {
        m_Bytes.assign(capacity, 0);
        Clear();
    }
    void Release()
    {
        m_Bytes.clear();
        m_Bytes.shrink_to_fit();
        Clear();
    }
    void Clear()
    {
        m_nOffset = 0;
        m_nLength = 0;
    }

    // Records how much of a message of length bytes at payload was taken: all of it leaves no rest.
    void Keep(const uint8_t* payload, uint32_t length, uint32_t taken);
    // Hands out up to count bytes of the rest; sets covered when that was all the caller wanted.
    uint32_t Take(uint8_t* buffer, uint32_t count, bool& covered);

    uint32_t Offset() const { return m_nOffset; }
    uint32_t Length() const { return m_nLength; }

private:
    std::vector<uint8_t> m_Bytes;
    uint32_t m_nOffset = 0; // bytes of the message already handed out
    uint32_t m_nLength = 0; // length of the message; 0 = no rest
};

// The polling rules of both streams' transfers.
inline bool RanOut(uint64_t elapsedMs, int timeoutMs)
{
    return timeoutMs >= 0 && elapsedMs >= static_cast<uint64_t>(timeoutMs);
}
// A sleep of intervalMs still leaves margin before the time-out; -1 counts as the largest time-out.
inline bool RoomToSleep(uint64_t elapsedMs, uint32_t intervalMs, uint32_t margin, int timeoutMs)
{
    return elapsedMs + intervalMs + margin < static_cast<uint64_t>(static_cast<uint32_t>(timeoutMs));
}

// Takes the pending attach and detach signals before a transfer. Bounded: another process that keeps
// signalling, or a signal left for other waiters, must not stall every transfer.
void DrainDeviceChanges(CUsbHostProbeManager& manager, bool pauseBetweenWaits);

// Reads single bytes with both time-outs at 0 until nothing more comes, then restores the time-outs.
void PurgeByteWise(CIoStream& stream);

} // namespace StreamIO::ProbeDetail
