// Histories of calls to an instrument that answers late, through the exports of the real shared library:
// whatever the calls before it left on the line, a WZ_SendCMD that succeeds returns its own command's
// answer, and one whose time-out is longer than the instrument's delay succeeds. A simulated instrument
// on a pseudo-terminal or on TCP port 3728 of a loopback address; its faults spare the set-up.
#include "wzlink.h"

#include "tests/support/Loopback.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/faults/Faults.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint32_t kConnectTimeoutMs = 8000;
constexpr int32_t kSoundTimeoutMs = 3000;
// Of the loopback hosts of the process, one no other test of the program serves on.
constexpr unsigned kTcpHost = 5;
// What a call may take beyond its bound: scheduling, the exchange's own bytes.
constexpr int64_t kMarginMs = 150;

class CServed
{
public:
    // Each test of the program has a port and a host of its own: the library keeps what an instrument
    // still owed with the port, and a test's instrument is another one.
    CServed(unsigned model, bool tcp, const std::string& portFolder, unsigned line)
        : m_bTcp(tcp), m_nModel(model), m_nLine(line), m_Instrument(*wzsim::FindModel(model))
    {
        if (tcp)
            m_pServer = std::make_unique<wzsim::CTcpServer>(
                m_Instrument, wztest::ProcessLoopbackAddress(kTcpHost + line), wzsim::kInstrumentPort);
        else
        {
            auto pty = std::make_unique<wzsim::CPtyServer>(m_Instrument);
            pty->LinkAs(portFolder, line);
            m_pServer = std::move(pty);
        }
    }

    uint32_t Connect()
    {
        if (!m_bTcp)
            return WZ_ConnectDevice(m_nModel, WZ_INTERFACE_SERIAL, 0, static_cast<uint16_t>(m_nLine), nullptr,
                                    kConnectTimeoutMs);
        const std::string address = wztest::ProcessLoopbackAddress(kTcpHost + m_nLine);
        return WZ_ConnectDevice(m_nModel, WZ_INTERFACE_ETHERNET, 0, 0, address.c_str(), kConnectTimeoutMs);
    }
    void SetFaults(const std::vector<const char*>& texts)
    {
        wzsim::SFaults faults;
        for (const char* text : texts)
            ASSERT_TRUE(wzsim::ApplyFault(text, faults)) << text;
        m_Instrument.SetFaults(faults);
    }

private:
    bool m_bTcp;
    unsigned m_nModel;
    unsigned m_nLine;
    wzsim::CInstrument m_Instrument;
    std::unique_ptr<wzsim::CLineServer> m_pServer;
};

struct SStep
{
    const char* command; // null: disconnect and connect again
    int32_t timeoutMs;
    bool mustSucceed;
};

struct SHistory
{
    const char* name;
    unsigned model;
    bool tcp;
    std::vector<const char*> faults;
    std::vector<SStep> steps;
};

class KeepingStep : public ::testing::TestWithParam<SHistory>
{
protected:
    wztest::CScopedPortFolder m_Folder;
};

TEST_P(KeepingStep, EverySuccessIsItsOwnAnswerAndALongEnoughTimeOutGetsIt)
{
    const SHistory& h = GetParam();
    CServed served(h.model, h.tcp, m_Folder.Path(), 1);
    uint32_t handle = served.Connect();
    ASSERT_NE(handle, 0u);
    // What each command is answered while nothing is late.
    std::map<std::string, std::string> sound;
    for (const SStep& step : h.steps)
    {
        if (step.command == nullptr || sound.count(step.command) > 0) continue;
        char answer[256] = {};
        ASSERT_GT(WZ_SendCMD(handle, step.command, answer, sizeof answer, kSoundTimeoutMs), 0)
            << step.command;
        sound[step.command] = answer;
    }
    served.SetFaults(h.faults);

    for (size_t i = 0; i < h.steps.size(); ++i)
    {
        const SStep& step = h.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << (step.command ? step.command : "reconnect")
                                        << " with " << step.timeoutMs << " ms");
        if (step.command == nullptr)
        {
            EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
            handle = served.Connect();
            ASSERT_NE(handle, 0u) << "a connect after the late answers finds the instrument";
            continue;
        }
        char answer[256] = {};
        const int32_t result = WZ_SendCMD(handle, step.command, answer, sizeof answer, step.timeoutMs);
        if (result > 0)
        {
            EXPECT_EQ(answer, sound[step.command]) << "another exchange's answer passed for this one's";
        }
        if (step.mustSucceed)
        {
            EXPECT_EQ(result, static_cast<int32_t>(sound[step.command].size()));
        }
    }
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

constexpr const char* kLogin = "RLGI \"u1\";\"p\"";

INSTANTIATE_TEST_SUITE_P(
    Histories, KeepingStep,
    ::testing::Values(
        // A late answer longer than any fixed bound, then time-outs longer than it.
        SHistory{"SlowerThanTheCallsSerial",
                 0,
                 false,
                 {"slow:2500"},
                 {{"ID", -1, false}, {"GPOW", 4000, true}, {"ID", 4000, true}}},
        SHistory{"SlowerThanTheCallsEthernet",
                 10,
                 true,
                 {"slow:2500"},
                 {{"ID", -1, false}, {"GPOW", 4000, true}, {"ID", 4000, true}}},
        SHistory{"ShortThenLonger", 0, false, {"slow:250"}, {{"ID", 100, false}, {"GPOW", 2000, true}}},
        // The late line trickles in, a byte every 70 ms after 150 ms.
        SHistory{"TricklingLateLine", 0, false, {"slow:150:70"}, {{"ID", 100, false}, {"ID", 5000, true}}},
        // A reply byte later than the first call's whole wait, or just later.
        SHistory{"ReplyByteLaterThanTheWait",
                 0,
                 false,
                 {"lateack:2100"},
                 {{"GPOW", 2000, false}, {"GPOW", 3000, true}, {"ID", 3000, true}}},
        SHistory{"ReplyByteJustLaterThanTheWait",
                 0,
                 false,
                 {"lateack:2000"},
                 {{"GPOW", 1999, false}, {"GPOW", 3000, true}}},
        // Several announcements unanswered in a row.
        SHistory{"SeveralReplyBytesSerial",
                 0,
                 false,
                 {"lateack:300"},
                 {{"ID", 50, false}, {"GPOW", 50, false}, {kLogin, 2000, true}}},
        SHistory{"SeveralReplyBytesEthernet",
                 10,
                 true,
                 {"lateack:300"},
                 {{"ID", 50, false}, {"GPOW", 50, false}, {kLogin, 2000, true}}},
        SHistory{"ShortTimeOutsInARow",
                 0,
                 false,
                 {"lateack:300"},
                 {{"ID", 10, false},
                  {"ID", 10, false},
                  {"ID", 10, false},
                  {kLogin, 700, false},
                  {kLogin, 3000, true}}},
        SHistory{
            "TimeOutZeroAmongOthersEthernet",
            10,
            true,
            {"lateack:286", "slow:314"},
            {{"ID", 0, false}, {"ID", 19, false}, {"ID", 78, false}, {"ID", 0, false}, {kLogin, 3726, true}}},
        // The connect's module queries (400 ms each) give up reply bytes that come 892 ms late, in a row:
        // the first call after it meets them one after the other.
        SHistory{"ReconnectWhileReplyBytesQueueUp",
                 17,
                 false,
                 {"lateack:892"},
                 {{nullptr, 0, false}, {"ID", 2675, false}, {"@ID@", 2675, false}, {"ID", 6000, true}}},
        // The connect's own exchanges meet the late reply bytes too; the commands after it are their own.
        SHistory{"ReconnectToALiveInstrumentWithLateReplyBytes",
                 17,
                 false,
                 {"lateack:1207"},
                 {{nullptr, 0, false}, {"RMSeNu", 3000, true}, {"GPOW", 3000, true}}}),
    [](const ::testing::TestParamInfo<SHistory>& info) { return info.param.name; });

// A silent instrument costs each call its own time-out, and not more.
TEST(KeepingStepSilent, EachCallCostsItsOwnTimeOut)
{
    wztest::CScopedPortFolder folder;
    for (const bool tcp : {false, true})
    {
        SCOPED_TRACE(tcp ? "Ethernet" : "serial");
        CServed served(tcp ? 10 : 0, tcp, folder.Path(), 2);
        const uint32_t handle = served.Connect();
        ASSERT_NE(handle, 0u);
        served.SetFaults({"silent"});
        for (const int32_t timeoutMs : {-1, -1, -1, 700, 700, 300})
        {
            char answer[64];
            const auto start = Clock::now();
            EXPECT_EQ(WZ_SendCMD(handle, "ID", answer, sizeof answer, timeoutMs), -1);
            const int64_t spentMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            const int64_t boundMs = timeoutMs < 0 ? 1000 : timeoutMs;
            EXPECT_LE(spentMs, boundMs + kMarginMs) << "a time-out of " << timeoutMs;
        }
        EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
    }
}

} // namespace
