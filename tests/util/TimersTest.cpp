/*
 * Checks TicksNow and ElapsedMs against a scoped virtual clock: readings are never zero and follow
 * the clock, the top of the clock's range is a failed reading that zeroes its output, and an end
 * before its start gives 0 elapsed.
 */
#include "util/Timers.h"

#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{

TEST(Timers, ReadingFollowsTheClockAndIsNeverZero)
{
    wztest::CScopedVirtualClock clock(0);
    uint64_t start = 0;
    ASSERT_TRUE(TicksNow(start));
    EXPECT_NE(start, 0u);
    clock->Advance(250);
    uint64_t end = 0;
    ASSERT_TRUE(TicksNow(end));
    EXPECT_EQ(ElapsedMs(start, end), 250u);
}

TEST(Timers, ClockAtTheEndOfItsRangeIsAFailedReading)
{
    wztest::CScopedVirtualClock clock(std::numeric_limits<uint64_t>::max());
    uint64_t reading = 7;
    EXPECT_FALSE(TicksNow(reading));
    EXPECT_EQ(reading, 0u);
}

TEST(Timers, ElapsedIsSafeForAnyPair)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(ElapsedMs(5, 5), 0u);
    EXPECT_EQ(ElapsedMs(9, 5), 0u) << "a reading from before the start";
    // The span max - 1 must come back whole, so ElapsedMs cannot multiply it by 1000 first.
    EXPECT_EQ(ElapsedMs(1, max), max - 1) << "a span whose product with 1000 overflows";
    EXPECT_EQ(ElapsedMs(0, max / 1000 + 1), max / 1000 + 1);
}

} // namespace
