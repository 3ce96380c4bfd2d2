// A connect that runs out of time against an instrument that stays silent or answers far too slowly,
// through the exported functions of the real shared library, followed by a connect to a working
// instrument: the abandoned search must give way, so the working instrument is found within the following
// connect's time-out instead of reading as "not found" while the device thread still waits on the first.
#include "wzlink.h"

#include "tests/support/Loopback.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/Pty.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr unsigned kModel = 0; // Durovan 3
const std::string kSerial = "DU30-003-0417";
// The abandoned connect's time-out, far shorter than the search of a silent instrument takes.
constexpr uint32_t kAbandonMs = 500;
// Generous: a working instrument identifies in a fraction of it.
constexpr uint32_t kFollowingMs = 3000;

class AbandonedConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("WZLINK_PORTS", m_Ports.Path().c_str(), 1);
        ASSERT_EQ(WZ_CheckCompatibility(WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR), 0);
    }

    static wzsim::SFaults Silent(bool silent)
    {
        wzsim::SFaults faults;
        faults.bSilent = silent;
        return faults;
    }
    wzsim::CInstrument& NewInstrument(bool silent) { return NewInstrument(Silent(silent)); }
    wzsim::CInstrument& NewInstrument(const wzsim::SFaults& faults)
    {
        m_Instruments.push_back(std::make_unique<wzsim::CInstrument>(*wzsim::FindModel(kModel)));
        m_Instruments.back()->SetFaults(faults);
        return *m_Instruments.back();
    }
    void OnPort(unsigned port, bool silent) { OnPort(port, Silent(silent)); }
    void OnPort(unsigned port, const wzsim::SFaults& faults)
    {
        auto line = std::make_unique<wzsim::CPtyServer>(NewInstrument(faults));
        line->LinkAs(m_Ports.Path(), port);
        m_Lines.push_back(std::move(line));
    }
    // On TCP port 3728 of the process's loopback host.
    void OnHost(unsigned host, bool silent)
    {
        m_Lines.push_back(std::make_unique<wzsim::CTcpServer>(
            NewInstrument(silent), wztest::ProcessLoopbackAddress(host), wzsim::kInstrumentPort));
    }

    // The connect that follows the abandoned one found its instrument, and the instrument answers.
    static void ExpectWorking(uint32_t handle)
    {
        ASSERT_NE(handle, 0u) << "the working instrument was not found behind the abandoned connect";
        char answer[128] = {};
        EXPECT_GT(WZ_SendCMD(handle, "@ID@", answer, sizeof answer, 2000), 0);
        EXPECT_NE(std::string(answer).find(kSerial), std::string::npos) << answer;
        EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
    }

    wzsim::CPortFolder m_Ports;
    std::vector<std::unique_ptr<wzsim::CInstrument>> m_Instruments;
    std::vector<std::unique_ptr<wzsim::CLineServer>> m_Lines;
};

TEST_F(AbandonedConnectTest, ASilentSerialPortThenAWorkingOne)
{
    OnPort(1, true);
    OnPort(2, false);
    // Twice: the second abandoned search must give way as the first did.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        EXPECT_EQ(WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, kAbandonMs), 0u);
        ExpectWorking(WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 2, nullptr, kFollowingMs));
    }
}

// The instrument acknowledges the search's first exchange and then sends its answer a byte every 7 s: the
// abandoned search gives that answer a short bound and no more, so the next connect, on another port,
// finds its instrument within its own time-out.
TEST_F(AbandonedConnectTest, AnAcknowledgedButSlowAnswerThenAWorkingPort)
{
    wzsim::SFaults slow;
    slow.nDelayMs = 7000;
    slow.nByteGapMs = 7000;
    OnPort(1, slow);
    OnPort(2, false);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        EXPECT_EQ(WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, kAbandonMs), 0u);
        ExpectWorking(WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 2, nullptr, kFollowingMs));
    }
}

TEST_F(AbandonedConnectTest, ASilentTcpPeerThenAWorkingAddress)
{
    OnHost(1, true);
    OnHost(2, false);
    const std::string silent = wztest::ProcessLoopbackAddress(1);
    const std::string working = wztest::ProcessLoopbackAddress(2);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        EXPECT_EQ(WZ_ConnectDevice(kModel, WZ_INTERFACE_ETHERNET, 0, 0, silent.c_str(), kAbandonMs), 0u);
        ExpectWorking(WZ_ConnectDevice(kModel, WZ_INTERFACE_ETHERNET, 0, 0, working.c_str(), kFollowingMs));
    }
}

TEST_F(AbandonedConnectTest, AnAbandonedScanOverSilentPortsThenADirectConnect)
{
    for (unsigned port = 1; port <= 4; ++port)
        OnPort(port, true);
    OnPort(5, false);
    EXPECT_EQ(WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 1, 0, nullptr, kAbandonMs), 0u);
    ExpectWorking(WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 5, nullptr, kFollowingMs));
}

} // namespace
