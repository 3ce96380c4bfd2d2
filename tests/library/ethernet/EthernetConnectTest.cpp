// Connecting over Ethernet: the connect job's stream name carries TCP port 3728, so these tests serve
// a simulated instrument on port 3728 of a loopback address of this process's own (two test runs on
// one machine never meet) and hold the CTest resource lock of that port.
#include "device/WzDevice.h"
#include "library/WzLinkApp.h"
#include "tests/support/Loopback.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using Device::ifEthernet;
using Device::theLinkApp;

class EthernetConnectTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(theLinkApp.InitInstance()); }
    void TearDown() override { theLinkApp.ExitInstance(); }
};

TEST_F(EthernetConnectTest, InstrumentOnPort3728IsFoundAndAnswers)
{
    wzsim::CInstrument instrument(*wzsim::FindModel(0));
    const std::string address = wztest::ProcessLoopbackAddress();
    wzsim::CTcpServer server(instrument, address, 3728);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifEthernet, 0, 0, address.c_str(), 10000);
    ASSERT_EQ(handle, 1u);
    char answer[128] = {};
    EXPECT_GT(theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), 0);
    EXPECT_NE(std::string(answer).find("DU30-003-0417"), std::string::npos) << answer;
    EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 1);
}

TEST_F(EthernetConnectTest, CommandAfterTheInstrumentResetItsConnectionIsAnsweredOnANewOne)
{
    wzsim::CInstrument instrument(*wzsim::FindModel(0));
    const std::string address = wztest::ProcessLoopbackAddress();
    wzsim::CTcpServer server(instrument, address, 3728);
    const uint32_t handle = theLinkApp.ConnectDevice(0, ifEthernet, 0, 0, address.c_str(), 10000);
    ASSERT_NE(handle, 0u);
    char answer[128] = {};
    ASSERT_GT(theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), 0);

    server.ResetConnection();
    for (int i = 0; i < 400 && server.Resets() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.Resets(), 1u);
    for (int round = 0; round < 2; ++round)
    {
        std::memset(answer, 0, sizeof answer);
        EXPECT_GT(theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), 0) << round;
        EXPECT_NE(std::string(answer).find("DU30-003-0417"), std::string::npos) << answer;
    }
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 1);
}

// What the header says a connect meets on Ethernet: an instrument that already has a connection serves no
// second one, so every connect to it (of its model or another) gets none within its time-out, while the
// first handle keeps answering; once that handle is closed, the instrument is found again under a fresh
// handle.
TEST_F(EthernetConnectTest, ConnectsToAnInstrumentThatServesAnotherConnectionGetNone)
{
    constexpr unsigned kDedadaru = 10;
    wzsim::CInstrument instrument(*wzsim::FindModel(kDedadaru));
    const std::string address = wztest::ProcessLoopbackAddress();
    wzsim::CTcpServer server(instrument, address, 3728);
    const uint32_t handle = theLinkApp.ConnectDevice(kDedadaru, ifEthernet, 0, 0, address.c_str(), 10000);
    ASSERT_EQ(handle, 1u);
    EXPECT_EQ(theLinkApp.ConnectDevice(kDedadaru, ifEthernet, 0, 0, address.c_str(), 1000), 0u);
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifEthernet, 0, 0, address.c_str(), 1000), 0u);
    char answer[128] = {};
    EXPECT_GT(theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), 0);
    EXPECT_NE(std::string(answer).find("DD14-013-0521"), std::string::npos) << answer;
    EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 1);
    EXPECT_EQ(theLinkApp.ConnectDevice(kDedadaru, ifEthernet, 0, 0, address.c_str(), 10000), 2u);
}

TEST_F(EthernetConnectTest, NobodyListeningGivesNoInstrument)
{
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifEthernet, 0, 0, wztest::ProcessLoopbackAddress().c_str(), 10000),
              0u);
    EXPECT_EQ(theLinkApp.GetDeviceCount(), 0u);
}

} // namespace

// Built outside the test folders, where GoogleTest's main target is not visible.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
