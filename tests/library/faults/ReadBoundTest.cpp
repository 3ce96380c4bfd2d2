// WZ_Read's time-out bounds the whole read, through the exports of the real shared library, against a
// simulated Durovan 3 on a pseudo-terminal and on TCP whose late answer trickles in a byte at a time: the
// read returns when its time-out runs out with what came, not a time-out after the last byte.
#include "wzlink.h"

#include "tests/library/faults/ServedInstrument.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/faults/Faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace
{

using wztest::ETransport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kConnectTimeoutMs = 5000;
// The answer waits 100 ms, then comes a byte every 10 ms: the ID answer's 32 bytes end about 420 ms
// after the command, well within the read that starts when the command gave up.
constexpr const char* kTrickle = "slow:100:10";
constexpr int32_t kCommandTimeoutMs = 50;
constexpr int32_t kReadTimeoutMs = 400;
// What the scheduler may add to a wait that ends on time.
constexpr milliseconds kMargin{60};

class ReadBound : public ::testing::TestWithParam<ETransport>
{
protected:
    wztest::CScopedPortFolder m_Folder;
};

TEST_P(ReadBound, AReadOfATricklingAnswerEndsWhenItsTimeOutRunsOut)
{
    wztest::CServedInstrument served(GetParam(), m_Folder.Path());
    const uint32_t handle = served.Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);
    wzsim::SFaults faults;
    ASSERT_TRUE(wzsim::ApplyFault(kTrickle, faults));
    served.Instrument().SetFaults(faults);

    char answer[64] = {};
    ASSERT_EQ(WZ_SendCMD(handle, "ID", answer, sizeof answer, kCommandTimeoutMs), -1) << answer;
    // More than the answer holds, so only the time-out ends the read.
    char bytes[256] = {};
    const Clock::time_point start = Clock::now();
    const int32_t got = WZ_Read(handle, bytes, sizeof bytes, kReadTimeoutMs);
    const Clock::duration took = Clock::now() - start;
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(bytes, static_cast<size_t>(got)).find("DU30-003-0417\r"), std::string::npos)
        << "the read did not get the answer that came within its time-out";
    EXPECT_GE(took, milliseconds(kReadTimeoutMs));
    EXPECT_LE(took, milliseconds(kReadTimeoutMs) + kMargin)
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReadBound, ::testing::Values(ETransport::Pty, ETransport::Tcp),
                         [](const ::testing::TestParamInfo<ETransport>& info)
                         { return info.param == ETransport::Pty ? "Pty" : "Tcp"; });

} // namespace
