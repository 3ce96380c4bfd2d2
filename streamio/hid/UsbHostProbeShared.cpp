/*
 * Implements the helpers that the probe's control and data streams share. They keep the unread
 * rest of a part-taken message, drain device-change signals within a bound, and purge a stream
 * byte by byte. CMessageRest needs Allocate before Keep, because Keep copies into the allocated
 * buffer. Take then hands the rest out over later reads until it is used up.
 */
#include "streamio/hid/UsbHostProbeShared.h"

#include "util/Clock.h"

#include <algorithm>
#include <cstring>

namespace StreamIO::ProbeDetail
{
namespace
{

// After the first look, at most this many further waits of kDrainWaitMs.
constexpr int kMaxDrainWaits = 3;
constexpr uint32_t kDrainWaitMs = 50;

} // namespace

void CMessageRest::Keep(const uint8_t* payload, uint32_t length, uint32_t taken)
{
    // A message larger than the buffer is dropped, not copied. For example, with length 64 and
    // taken 20, a rest of 44 bytes is kept.
    if (taken >= length || length > m_Bytes.size())
    {
        Clear();
        return;
    }
    std::memcpy(m_Bytes.data(), payload, length);
    m_nOffset = taken;
    m_nLength = length;
}

uint32_t CMessageRest::Take(uint8_t* buffer, uint32_t count, bool& covered)
{
    covered = false;
    // Offset 0 counts as no rest, so a Keep with taken 0 leaves nothing to take.
    if (m_nOffset == 0 || m_nOffset >= m_nLength) return 0;
    const uint32_t available = m_nLength - m_nOffset;
    const uint32_t n = std::min(available, count);
    std::memcpy(buffer, m_Bytes.data() + m_nOffset, n);
    covered = n == count;
    // With a rest of 44 and count 30, covered is set and the offset moves to 50. A second take of
    // 30 gets the last 14 and clears the rest.
    if (n == available)
        Clear();
    else
        m_nOffset += n;
    return n;
}

void DrainDeviceChanges(CUsbHostProbeManager& manager, bool pauseBetweenWaits)
{
    uint32_t out = 0;
    uint32_t answer = manager.WaitForDeviceChange(out, 0);
    // After a first look that does not wait, at most three waits of 50 ms follow.
    for (int waits = 0; answer != dcNothing && answer != dcClose && waits < kMaxDrainWaits; ++waits)
    {
        if (pauseBetweenWaits) wz::SleepMs(1);
        answer = manager.WaitForDeviceChange(out, kDrainWaitMs);
    }
}

void PurgeByteWise(CIoStream& stream)
{
    int readMs = 0;
    int writeMs = 0;
    stream.GetTimeouts(readMs, writeMs);
    // With zero time-outs each read returns at once. A stream exception ends the purge, and the
    // time-outs are still restored.
    stream.SetTimeouts(0, 0);
    try
    {
        uint8_t byte = 0;
        while (stream.Read(&byte, 1) == 1)
        {
        }
    }
    catch (const CStreamException&)
    {
    }
    stream.SetTimeouts(readMs, writeMs);
}

} // namespace StreamIO::ProbeDetail
