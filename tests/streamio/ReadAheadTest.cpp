// The read-ahead on its own, with a device that records every read asked of it: which reads reach the
// device, where they put their bytes and how much they may take. The streams that use it are tested on a
// real pseudo-terminal (serial/Rs232StreamTest.cpp) and real TCP (ip/IpStreamTest.cpp).
#include "streamio/ReadAhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using StreamIO::CReadAhead;

namespace
{

constexpr size_t kCap = CReadAhead::kCapacity;

// A device holding bytes that have arrived: each read takes as much of them as it may, as read(2) on a
// non-blocking descriptor does, and fails with EAGAIN when nothing is there.
class CArrived
{
public:
    struct SCall
    {
        const void* pDestination;
        size_t nSize;
    };

    void Arrive(const std::string& bytes) { m_strPending += bytes; }
    ssize_t operator()(void* destination, size_t size)
    {
        m_Calls.push_back({destination, size});
        if (m_strPending.empty())
        {
            errno = EAGAIN;
            return -1;
        }
        const size_t n = std::min(size, m_strPending.size());
        std::memcpy(destination, m_strPending.data(), n);
        m_strPending.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    const std::vector<SCall>& Calls() const { return m_Calls; }
    size_t Pending() const { return m_strPending.size(); }
    void ClearCalls() { m_Calls.clear(); }

private:
    std::string m_strPending;
    std::vector<SCall> m_Calls;
};

std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

struct SReadCase
{
    const char* szName;
    size_t nHeld;     // bytes the read-ahead holds before the read
    size_t nArrived;  // bytes waiting at the device besides
    size_t nCount;    // what the read asks for
    size_t nReturned; // what it puts into the caller's buffer
    int nCalls;       // reads of the device it makes
    bool bDirect;     // its device read goes straight into the caller's buffer (else the read-ahead's)
    size_t nAsked;    // the size that device read may fill
};

class ReadAheadRead : public ::testing::TestWithParam<SReadCase>
{
};

TEST_P(ReadAheadRead, TakesHeldBytesFirstAndAsksTheDeviceOnceAtMost)
{
    const SReadCase& c = GetParam();
    // The held bytes are loaded through a one-byte read before, the way a line reader fills the buffer.
    const size_t offset = c.nHeld > 0 ? 1 : 0;
    const std::string stream = Pattern(offset + c.nHeld + c.nArrived);
    CArrived device;
    CReadAhead ahead;
    if (c.nHeld > 0)
    {
        device.Arrive(stream.substr(0, offset + c.nHeld));
        char first = 0;
        ASSERT_EQ(ahead.Read(&first, 1, device), 1);
        ASSERT_EQ(ahead.Count(), c.nHeld);
        device.ClearCalls();
    }
    device.Arrive(stream.substr(offset + c.nHeld));
    const size_t before = device.Pending() + ahead.Count();

    std::vector<char> buffer(c.nCount + 1, '\0');
    const ssize_t n = ahead.Read(buffer.data(), c.nCount, device);
    ASSERT_EQ(n, static_cast<ssize_t>(c.nReturned));
    EXPECT_EQ(std::string(buffer.data(), c.nReturned), stream.substr(offset, c.nReturned))
        << "bytes in order";
    ASSERT_EQ(static_cast<int>(device.Calls().size()), c.nCalls);
    if (c.nCalls == 1)
    {
        EXPECT_EQ(device.Calls()[0].pDestination == buffer.data(), c.bDirect);
        EXPECT_EQ(device.Calls()[0].nSize, c.nAsked);
    }
    // Nothing is lost: what the read did not hand out is still held or still at the device.
    EXPECT_EQ(device.Pending() + ahead.Count(), before - c.nReturned);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadRead,
    ::testing::Values(
        // name, held, arrived, count, returned, calls, direct, asked
        SReadCase{"OneByteTakesAllThatArrived", 0, 40, 1, 1, 1, false, kCap},
        SReadCase{"MoreArrivedThanTheBufferHolds", 0, kCap + 100, 1, 1, 1, false, kCap},
        SReadCase{"HeldBytesServeWithoutTheDevice", 10, 50, 4, 4, 0, false, 0},
        SReadCase{"HeldBytesShortOfTheCountComeAloneFirst", 3, 50, 8, 3, 0, false, 0},
        SReadCase{"BigReadGoesStraightToTheCaller", 0, 3 * kCap, 2 * kCap, 2 * kCap, 1, true, 2 * kCap},
        SReadCase{"ReadOfExactlyTheCapacityIsBig", 0, kCap, kCap, kCap, 1, true, kCap},
        SReadCase{"BigReadTakesHeldBytesFirst", 5, 3 * kCap, 2 * kCap, 5, 0, false, 0},
        SReadCase{"ReadJustBelowTheCapacityIsBuffered", 0, kCap, kCap - 1, kCap - 1, 1, false, kCap}),
    [](const ::testing::TestParamInfo<SReadCase>& info) { return info.param.szName; });

TEST(ReadAhead, NothingArrivedPassesTheDevicesResultOnAndHoldsNothing)
{
    CArrived device;
    CReadAhead ahead;
    char byte = 0;
    errno = 0;
    EXPECT_EQ(ahead.Read(&byte, 1, device), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(ahead.Read(&byte, 1, [](void*, size_t) -> ssize_t { return 0; }), 0); // end of data
    EXPECT_TRUE(ahead.IsEmpty());
    EXPECT_EQ(ahead.Read(&byte, 0, device), 0);
    EXPECT_EQ(device.Calls().size(), 1u) << "a read of nothing asks the device nothing";
}

TEST(ReadAhead, ClearDropsHeldBytesAndLaterBytesFollowInOrder)
{
    CArrived device;
    CReadAhead ahead;
    device.Arrive("stale line\r");
    char byte = 0;
    ASSERT_EQ(ahead.Read(&byte, 1, device), 1);
    ahead.Clear();
    EXPECT_EQ(ahead.Count(), 0u);
    EXPECT_EQ(ahead.Take(&byte, 1), 0u);

    device.Arrive("OK\r");
    std::string line;
    while (line.empty() || line.back() != '\r')
    {
        ASSERT_EQ(ahead.Read(&byte, 1, device), 1);
        line += byte;
    }
    EXPECT_EQ(line, "OK\r");
    EXPECT_EQ(device.Calls().size(), 2u); // one for each arrival, none for the bytes in between
}

} // namespace
