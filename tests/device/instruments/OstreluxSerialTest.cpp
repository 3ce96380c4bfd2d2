// The cover meter on a pseudo-terminal: the baud-rate switch and a download at the transfer rate. The
// simulated instrument hears the line only while it runs at the rate its UART is set to.
#include "device/instruments/OstreluxDevice.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/models/CoverMeter.h"
#include "tools/wzsim/transports/Pty.h"
#include "tools/wzsim/transports/PtyServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using Device::COstreluxDevice;

namespace
{

constexpr unsigned kComPort = 3;

class OstreluxSerialTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pPty = std::make_unique<wzsim::CPtyServer>(m_Instrument);
        m_pPty->LinkAs(m_Folder.Path(), kComPort);
        auto stream = std::make_unique<StreamIO::CRs232Stream>();
        ASSERT_TRUE(stream->OpenPort(kComPort, StreamIO::ofReadWrite, m_Device.GetPortSettings()));
        m_pPort = stream.get();
        ASSERT_TRUE(m_Device.AttachStream(stream.release(), Device::ifSerial));
    }

    uint32_t PortRate()
    {
        StreamIO::SRs232Settings settings;
        EXPECT_TRUE(m_pPort->GetSettings(settings));
        return settings.nBaudRate;
    }
    bool Identifies()
    {
        Device::SDeviceInfo info;
        return m_Device.Identify(info);
    }
    wzsim::SCoverState& State() { return wzsim::CoverMeter(m_Instrument); }

    wztest::CScopedPortFolder m_Folder;
    wzsim::CInstrument m_Instrument{*wzsim::FindModel(3)};
    std::unique_ptr<wzsim::CPtyServer> m_pPty;
    // Declared after the server: the device closes its port first.
    COstreluxDevice m_Device;
    StreamIO::CRs232Stream* m_pPort = nullptr;
};

TEST_F(OstreluxSerialTest, SwitchesInstrumentAndPortTogether)
{
    ASSERT_TRUE(Identifies());
    EXPECT_TRUE(m_Device.SetBaudRate(115200));
    EXPECT_EQ(State().nDivisor, 35u);
    EXPECT_NE(m_Instrument.Received().find("BR 035\r\r"), std::string::npos);
    EXPECT_EQ(PortRate(), 115200u);
    EXPECT_TRUE(Identifies()) << "the instrument answers at the new rate";

    EXPECT_TRUE(m_Device.SetBaudRate(19200));
    EXPECT_EQ(State().nDivisor, 208u);
    EXPECT_EQ(PortRate(), 19200u);
    EXPECT_TRUE(Identifies());
}

TEST_F(OstreluxSerialTest, RefusedOrUnansweredSwitchesKeepTheOldRate)
{
    // Refused before the instrument hears anything: no divisor of 1 to 999, no rate the port knows.
    m_Instrument.ClearReceived();
    for (int rate : {0, -9600, 1000, 3000, 14400})
        EXPECT_FALSE(m_Device.SetBaudRate(rate)) << rate;
    EXPECT_EQ(m_Instrument.Received(), "");

    State().bRefuseRateQuery = true;
    EXPECT_FALSE(m_Device.SetBaudRate(57600));
    EXPECT_EQ(m_Instrument.Received().find("BR 0"), std::string::npos) << "the new rate was never sent";
    State().bRefuseRateQuery = false;

    // The instrument takes the command but stays at its rate: no answer at the new one.
    State().bKeepRate = true;
    EXPECT_FALSE(m_Device.SetBaudRate(57600));
    EXPECT_EQ(PortRate(), 19200u);
    EXPECT_EQ(m_Device.GetPortSettings()->nBaudRate, 19200u);
    EXPECT_TRUE(Identifies());
}

TEST_F(OstreluxSerialTest, DownloadsAtTheTransferRate)
{
    for (bool recordForm : {true, false})
    {
        m_Instrument.ClearReceived();
        COstreluxDevice::TDataSetList list;
        ASSERT_TRUE(m_Device.DownloadDataSets(list, 57600, recordForm));
        EXPECT_EQ(list.dataSets.size(), 1u);
        const std::string received = m_Instrument.Received();
        const size_t up = received.find("BR 069");
        const size_t down = received.find("BR 208");
        ASSERT_NE(up, std::string::npos);
        ASSERT_NE(down, std::string::npos);
        EXPECT_LT(up, received.find("\xC1\xD2"));
        EXPECT_LT(received.find("\xC1\xD2"), down);
        EXPECT_EQ(PortRate(), 19200u);
    }
}

// The download sets time-outs of its own and switches the rate back; what the caller had set must hold
// afterwards, whether or not the rate was switched.
TEST_F(OstreluxSerialTest, ADownloadLeavesTheStreamsTimeoutsAsItFoundThem)
{
    for (int rate : {57600, 19200})
    {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(m_pPort->SetTimeouts(777, 888));
        COstreluxDevice::TDataSetList list;
        ASSERT_TRUE(m_Device.DownloadDataSets(list, rate, true));
        int readMs = 0, writeMs = 0;
        ASSERT_TRUE(m_pPort->GetTimeouts(readMs, writeMs));
        EXPECT_EQ(readMs, 777);
        EXPECT_EQ(writeMs, 888);
        EXPECT_EQ(PortRate(), 19200u);
    }
}

TEST(OstreluxNotSerial, BaudRateNeedsASerialPort)
{
    wztest::CDriverOnSimulator sim(3);
    EXPECT_FALSE(dynamic_cast<COstreluxDevice&>(sim.Device()).SetBaudRate(115200));
    EXPECT_EQ(sim.Instrument().Received(), "");
}

} // namespace
