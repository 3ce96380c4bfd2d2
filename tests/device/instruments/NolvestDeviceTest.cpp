// The Nolvest is recognised by its number lines alone; the simulator sends them on its own.
#include "device/WzDevice.h"
#include "tests/device/DriverOnSimulator.h"
#include "tools/wzsim/models/NumberLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Device::SDeviceInfo;
using wztest::CDriverOnSimulator;

namespace
{

struct SCase
{
    const char* szWhat;
    std::vector<std::string> values;
    bool bIdentified;
};

// Each row is checked against the rule in the test name. In the second row, 100000 and -1.5 are
// passed over without stopping the run, and 1 to 4 then make four. In the fifth and sixth rows
// only three numbers follow the empty or blank line, so identification fails. In the last row the
// four values are 14 characters each, 56 in all, which is past 50 before any line ends.
const SCase kCases[] = {
    {"four numbers in range", {"12.5", "13", "-1", "99999"}, true},
    {"out of range values do not count", {"100000", "-1.5", "1", "2", "3", "4"}, true},
    {"a number followed by text counts", {"12.5 mm", "1", "2", "3"}, true},
    {"a line of letters does not count, nor end it", {"abc", "1", "2", "3", "4"}, true},
    {"an empty line ends it", {"1", "", "2", "3", "4"}, false},
    {"a blank line ends it", {"1", "  ", "2", "3", "4"}, false},
    {"more than 50 bytes", {"1.000000000001", "2.000000000001", "3.000000000001", "4.000000000001"}, false},
};

TEST(NolvestDeviceTest, FourNumberLinesInRangeWithinFiftyBytesIdentify)
{
    // Each row gets a fresh simulator, so no lines or counts carry over from the previous row.
    for (const SCase& c : kCases)
    {
        SCOPED_TRACE(c.szWhat);
        CDriverOnSimulator line(22);
        wzsim::NumberLines(line.Instrument()).values = c.values;
        wzsim::PushNumberLines(line.Stream(), line.Instrument(), 8);
        // The fields are pre-filled, so the check below shows that Identify leaves the device name
        // untouched whether it succeeds or fails.
        SDeviceInfo info{L"kept", L"kept", L"kept"};
        EXPECT_EQ(line.Device().Identify(info), c.bIdentified);
        EXPECT_EQ(info.strDeviceName, L"kept");
        // These time-outs stay on the stream after Identify. The 2000 ms read time-out is what the
        // silent-instrument test below waits out.
        EXPECT_EQ(line.Stream().ReadTimeout(), 2000);
        EXPECT_EQ(line.Stream().WriteTimeout(), 1000);
    }
}

TEST(NolvestDeviceTest, BytesBeforeTheFirstLineFeedCountTowardsTheLimit)
{
    CDriverOnSimulator line(22);
    // 30 bytes plus the 21 bytes of the four lines make 51, one over the limit. The 29 bytes below
    // make exactly 50, which still identifies, so 50 itself is allowed.
    line.Stream().Push(std::string(30, 'x'), 1);
    wzsim::PushNumberLines(line.Stream(), line.Instrument(), 4); // 21 bytes more: 51 in all
    SDeviceInfo info;
    EXPECT_FALSE(line.Device().Identify(info));

    CDriverOnSimulator shorter(22);
    shorter.Stream().Push(std::string(29, 'x'), 1);
    wzsim::PushNumberLines(shorter.Stream(), shorter.Instrument(), 4);
    EXPECT_TRUE(shorter.Device().Identify(info));
}

TEST(NolvestDeviceTest, ASilentInstrumentFailsAfterTwoSeconds)
{
    CDriverOnSimulator line(22);
    // The wait is measured on the driver's own clock, not on wall time.
    const uint64_t start = line.Clock().NowMs();
    SDeviceInfo info;
    EXPECT_FALSE(line.Device().Identify(info));
    EXPECT_GE(line.Clock().NowMs() - start, 2000u);

    // Lines further apart than the read time-out do not identify either.
    CDriverOnSimulator slow(22);
    // 2500 ms between lines is longer than the 2000 ms read time-out, so each read times out
    // before the next line arrives.
    wzsim::NumberLines(slow.Instrument()).nIntervalMs = 2500;
    wzsim::PushNumberLines(slow.Stream(), slow.Instrument(), 4);
    EXPECT_FALSE(slow.Device().Identify(info));
}

} // namespace
