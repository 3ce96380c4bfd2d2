// An instrument that answers after the caller's time-out, through the exports of the real shared library:
// the answer it still sends never becomes a later command's answer. A simulated Durovan 3 on a
// pseudo-terminal (its answers late, or its reply byte held up) and a simulated Dedadaru on TCP (every
// first command with time-out 0, which on Ethernet waits for nothing).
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
#include <memory>
#include <string>

namespace
{

constexpr uint32_t kConnectTimeoutMs = 5000;
// Of the loopback hosts of the process, one no other test of the program serves on.
constexpr unsigned kTcpHost = 3;

// One simulated instrument, served on COM1 of a private port folder or on TCP port 3728, connected
// through the exports.
class CLateInstrument
{
public:
    CLateInstrument(unsigned model, bool tcp, const std::string& portFolder)
        : m_bTcp(tcp), m_nModel(model), m_Instrument(*wzsim::FindModel(model))
    {
        if (tcp)
            m_pServer = std::make_unique<wzsim::CTcpServer>(
                m_Instrument, wztest::ProcessLoopbackAddress(kTcpHost), wzsim::kInstrumentPort);
        else
        {
            auto pty = std::make_unique<wzsim::CPtyServer>(m_Instrument);
            pty->LinkAs(portFolder, 1);
            m_pServer = std::move(pty);
        }
    }

    uint32_t Connect()
    {
        if (!m_bTcp) return WZ_ConnectDevice(m_nModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, kConnectTimeoutMs);
        const std::string address = wztest::ProcessLoopbackAddress(kTcpHost);
        return WZ_ConnectDevice(m_nModel, WZ_INTERFACE_ETHERNET, 0, 0, address.c_str(), kConnectTimeoutMs);
    }
    void SetFault(const char* fault)
    {
        wzsim::SFaults faults;
        ASSERT_TRUE(wzsim::ApplyFault(fault, faults)) << fault;
        m_Instrument.SetFaults(faults);
    }

private:
    bool m_bTcp;
    unsigned m_nModel;
    wzsim::CInstrument m_Instrument;
    std::unique_ptr<wzsim::CLineServer> m_pServer;
};

// The answer of a command as a string; its result as well.
std::string Send(uint32_t handle, const char* command, int32_t timeoutMs, int32_t& result)
{
    char answer[256] = {};
    result = WZ_SendCMD(handle, command, answer, sizeof answer, timeoutMs);
    return answer;
}

struct SLateCase
{
    const char* name;
    unsigned model;
    bool tcp;
    const char* fault; // set once connected
    int32_t firstTimeoutMs;
    int rounds;
    int powerQueries; // per round, each with kPowerTimeoutMs
};

constexpr int32_t kPowerTimeoutMs = 3000;

class LateAnswer : public ::testing::TestWithParam<SLateCase>
{
protected:
    wztest::CScopedPortFolder m_Folder;
};

// Each round: "ID" with a time-out too short for the answer, which returns -1 (or on TCP now and then
// succeeds), then "GPOW": every GPOW answer is the one the instrument gives it when nothing is late.
TEST_P(LateAnswer, EveryAnswerAfterATimeOutIsTheCommandsOwn)
{
    const SLateCase& c = GetParam();
    CLateInstrument instrument(c.model, c.tcp, m_Folder.Path());
    const uint32_t handle = instrument.Connect();
    ASSERT_NE(handle, 0u);
    int32_t result = 0;
    const std::string power = Send(handle, "GPOW", kPowerTimeoutMs, result);
    ASSERT_GT(result, 0);
    instrument.SetFault(c.fault);

    for (int round = 0; round < c.rounds; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        Send(handle, "ID", c.firstTimeoutMs, result);
        if (!c.tcp)
        {
            EXPECT_EQ(result, -1);
        }
        for (int i = 0; i < c.powerQueries; ++i)
        {
            const std::string answer = Send(handle, "GPOW", kPowerTimeoutMs, result);
            EXPECT_EQ(answer, power) << "GPOW " << i;
            EXPECT_EQ(result, static_cast<int32_t>(power.size())) << "GPOW " << i;
        }
    }
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateAnswer,
                         ::testing::Values(SLateCase{"SlowAnswers", 0, false, "slow:300", 100, 1, 5},
                                           SLateCase{"HeldUpReplyByte", 0, false, "lateack:300", 100, 3, 2},
                                           SLateCase{"EthernetTimeOutZero", 10, true, "none", 0, 40, 1}),
                         [](const ::testing::TestParamInfo<SLateCase>& info) { return info.param.name; });

// The caller reads the late answer with WZ_Read; the next command does not wait for it again: it returns
// within its own answer's delay and far less than the bound it would otherwise wait for a line end.
TEST(LateAnswerRead, ALateAnswerTheCallerReadIsNotWaitedForAgain)
{
    wztest::CScopedPortFolder folder;
    CLateInstrument instrument(0, false, folder.Path());
    const uint32_t handle = instrument.Connect();
    ASSERT_NE(handle, 0u);
    int32_t result = 0;
    const std::string power = Send(handle, "GPOW", kPowerTimeoutMs, result);
    instrument.SetFault("slow:300");

    Send(handle, "ID", 100, result);
    ASSERT_EQ(result, -1);
    char late[256] = {};
    const int32_t got = WZ_Read(handle, late, sizeof late - 1, 1500);
    EXPECT_NE(std::string(late, got > 0 ? static_cast<size_t>(got) : 0).find("DU30-003-0417\r"),
              std::string::npos)
        << late;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(handle, "GPOW", kPowerTimeoutMs, result), power);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(300 + 1500)) << "it waited for the answer the caller had read";
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

} // namespace
