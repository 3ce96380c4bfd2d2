// An answer longer than the caller's buffer, through the exports of the real shared library, against a
// simulated Durovan 3 on a pseudo-terminal and on TCP: WZ_SendCMD returns the answer's full length with
// the copy cut to the buffer, and nothing of the answer is left for the next WZ_Read or WZ_SendCMD; an
// answer that never ends its line cannot hold the call.
#include "wzlink.h"

#include "tests/library/faults/ServedInstrument.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using wztest::ETransport;

constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr int32_t kCommandTimeoutMs = 2000;
// Long enough for the rest of an answer left unread to have arrived.
constexpr int32_t kReadTimeoutMs = 150;

class LongAnswer : public ::testing::TestWithParam<ETransport>
{
protected:
    wztest::CScopedPortFolder m_Folder;
};

TEST_P(LongAnswer, TheFullLengthComesBackAndNothingOfTheAnswerIsLeft)
{
    wztest::CServedInstrument served(GetParam(), m_Folder.Path());
    const uint32_t handle = served.Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);

    char whole[256] = {};
    const int32_t length = WZ_SendCMD(handle, "@ID@", whole, sizeof whole, kCommandTimeoutMs);
    ASSERT_EQ(length, 71) << whole; // the Durovan 3's eight identification fields
    const std::string answer(whole);

    // Far below, just below, exactly at and above the answer's length.
    for (uint32_t size : {2u, 8u, 40u, 70u, 71u, 72u, 73u, 256u})
    {
        SCOPED_TRACE(size);
        std::vector<char> buffer(size, '#');
        EXPECT_EQ(WZ_SendCMD(handle, "@ID@", buffer.data(), size, kCommandTimeoutMs), length);
        EXPECT_EQ(std::string(buffer.data()), answer.substr(0, std::min<size_t>(size - 1, answer.size())));

        char rest[128];
        EXPECT_EQ(WZ_Read(handle, rest, sizeof rest, kReadTimeoutMs), 0)
            << "the answer's rest was left unread";
        std::fill(std::begin(whole), std::end(whole), '\0');
        EXPECT_EQ(WZ_SendCMD(handle, "@ID@", whole, sizeof whole, kCommandTimeoutMs), length);
        EXPECT_EQ(std::string(whole), answer);
    }
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, LongAnswer, ::testing::Values(ETransport::Pty, ETransport::Tcp),
                         [](const ::testing::TestParamInfo<ETransport>& info)
                         { return info.param == ETransport::Pty ? "Pty" : "Tcp"; });

// A call that has not returned after this long counts as hung: far beyond any time-out used here.
constexpr auto kWatchdog = std::chrono::seconds(30);

// Runs call on a thread of its own and returns its result, or nothing when it hung. A hung call is
// ended by dropping the line (the read it waits in then fails), so that a hang fails the test rather
// than blocking the suite.
template <class F> std::optional<int32_t> UnlessHung(wztest::CServedInstrument& served, F call)
{
    std::packaged_task<int32_t()> task(call);
    std::future<int32_t> result = task.get_future();
    std::thread thread(std::move(task));
    const bool returned = result.wait_for(kWatchdog) == std::future_status::ready;
    if (!returned) served.SwitchOff();
    thread.join();
    if (!returned) return std::nullopt;
    return result.get();
}

struct SUnendedCase
{
    const char* szName;
    int32_t nTimeoutMs;
};

void PrintTo(const SUnendedCase& c, std::ostream* os)
{
    *os << c.szName;
}

class UnendedAnswer : public ::testing::TestWithParam<SUnendedCase>
{
protected:
    wztest::CScopedPortFolder m_Folder;
};

// An answer line that never ends, on a serial port, read into a buffer it runs 18 characters past:
// the rest of it is dropped for at most the call's time-out, also for 0, with which a serial port's
// reads themselves wait without limit. The call returns, and the next exchange gets its own answer.
TEST_P(UnendedAnswer, TheCallReturnsAndTheNextExchangeGetsItsOwnAnswer)
{
    wztest::CServedInstrument served(ETransport::Pty, m_Folder.Path());
    const uint32_t handle = served.Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);
    char whole[256] = {};
    ASSERT_EQ(WZ_SendCMD(handle, "@ID@", whole, sizeof whole, kCommandTimeoutMs), 71) << whole;
    const std::string answer(whole);

    wzsim::SFaults unended;
    unended.eLineEnd = wzsim::ELineEnd::Missing;
    served.Instrument().SetFaults(unended);
    char small[8] = {};
    const std::optional<int32_t> length = UnlessHung(
        served, [&] { return WZ_SendCMD(handle, "@ID@", small, sizeof small, GetParam().nTimeoutMs); });
    if (!length)
    {
        WZ_DisconnectDevice(handle);
        FAIL() << "WZ_SendCMD did not return";
    }
    EXPECT_EQ(*length, 71); // all that came of the line
    EXPECT_STREQ(small, answer.substr(0, sizeof small - 1).c_str());

    served.Instrument().SetFaults({});
    char rest[128];
    EXPECT_EQ(WZ_Read(handle, rest, sizeof rest, kReadTimeoutMs), 0) << "the answer's rest was left unread";
    std::fill(std::begin(whole), std::end(whole), '\0');
    EXPECT_EQ(WZ_SendCMD(handle, "@ID@", whole, sizeof whole, kCommandTimeoutMs), 71);
    EXPECT_EQ(std::string(whole), answer);
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

// 0 sets no limit on a serial port; a positive time-out is the limit itself; a negative one takes the
// default of 1000 ms.
INSTANTIATE_TEST_SUITE_P(TimeOuts, UnendedAnswer,
                         ::testing::Values(SUnendedCase{"Zero", 0}, SUnendedCase{"Positive", 300},
                                           SUnendedCase{"Negative", -1}),
                         [](const ::testing::TestParamInfo<SUnendedCase>& info)
                         { return info.param.szName; });

} // namespace
