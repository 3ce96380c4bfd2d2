// A fault that spares the instrument's set-up, through the exports of the real shared library, against
// a simulated Durovan 3 on a pseudo-terminal: the connect succeeds, and the fault shows on the caller's
// own command as the header says such a call ends.
#include "wzlink.h"

#include "tests/library/faults/ServedInstrument.h"
#include "tests/support/ParamName.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace
{

using wztest::ETransport;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr int32_t kCommandTimeoutMs = 300;
// Far beyond any time-out here: a call that took this long hung.
constexpr auto kHung = std::chrono::seconds(10);
// The Durovan 3's power answer in CR mode, the mode a connect leaves it in.
const std::string kPower = "3950;78;31;0;BATTERY_OK;IDLE;AC_LINE_OFFLINE";
// What WZ_SendCMD returns for an answer that is not the instrument's power answer (garbage).
constexpr int32_t kNotThePowerAnswer = 1000;

struct SSparedCase
{
    const char* szFault;
    int32_t nReturned; // what WZ_SendCMD(GPOW) returns under the fault
};

void PrintTo(const SSparedCase& c, std::ostream* os)
{
    *os << c.szFault;
}

class SparedSetUp : public ::testing::TestWithParam<SSparedCase>
{
protected:
    wztest::CScopedPortFolder m_Folder;
};

TEST_P(SparedSetUp, TheConnectSucceedsAndTheFaultShowsOnTheNextCommand)
{
    wztest::CServedInstrument served(ETransport::Pty, m_Folder.Path());
    wzsim::SFaults faults;
    ASSERT_TRUE(wzsim::ApplyFault(GetParam().szFault, faults));
    faults.bSpareSetUp = true;
    served.Instrument().SetFaults(faults);
    const uint32_t handle = served.Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u) << "the connect met the fault";

    // A buffer the unended answer runs 18 characters past, so its rest is dropped within the time-out.
    char answer[8] = {};
    const auto start = Clock::now();
    const int32_t returned = WZ_SendCMD(handle, "GPOW", answer, sizeof answer, kCommandTimeoutMs);
    EXPECT_LT(Clock::now() - start, kHung);
    if (GetParam().nReturned == kNotThePowerAnswer)
    {
        EXPECT_FALSE(returned == static_cast<int32_t>(kPower.size()) && kPower.starts_with(answer)) << answer;
    }
    else
    {
        EXPECT_EQ(returned, GetParam().nReturned) << answer;
        if (returned > 0)
        {
            EXPECT_EQ(std::string(answer), kPower.substr(0, sizeof answer - 1));
        }
    }
    WZ_DisconnectDevice(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SparedSetUp,
    ::testing::Values(
        // All that came of the line, which never ends.
        SSparedCase{"unended", static_cast<int32_t>(kPower.size())},
        // Longer than the connect's line-mode query waits, so a connect that met it would fail.
        SSparedCase{"slow:9000", -1}, SSparedCase{"noreply", -1}, SSparedCase{"silent", -1},
        SSparedCase{"garbage", kNotThePowerAnswer}, SSparedCase{"hangup", 0}),
    [](const ::testing::TestParamInfo<SSparedCase>& info) { return wztest::NameOf(info.param.szFault); });

} // namespace
