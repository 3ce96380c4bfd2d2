// An instrument that goes away or restarts under an open handle, through the exports of the real shared
// library, against a simulated Durovan 3 on a pseudo-terminal and on TCP. A serial line that is gone
// fails every call as a stream failure. On Ethernet the closed connection first reads as nothing and as
// no answer; once a command finds it broken and cannot connect again, the handle fails for good, also
// after the instrument is back. A restarted instrument is back in its power-on line mode, in which the
// Durovan 3 echoes each command before its answer: the handle goes on, and only a new connect sets the
// instrument up again.
#include "wzlink.h"

#include "tests/library/faults/ServedInstrument.h"
#include "tests/support/Loopback.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace
{

using wztest::CServedInstrument;
using wztest::ETransport;

constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr int32_t kCommandTimeoutMs = 1000;
// A read returns as soon as the closed connection shows; this only bounds a machine that is slow to
// deliver the close.
constexpr int32_t kReadTimeoutMs = 1000;
// A command that finds the old connection closed sends on it before the instrument's side has answered
// with a reset; the one after it sees the reset. A few more cover a machine slow to deliver it.
constexpr int kCommandsToNoticeTheReset = 4;
const std::string kSerial = "DU30-003-0417";
// The Durovan 3's answer in the line mode the driver sets at connect: its eight fields, no echo.
constexpr int32_t kIdentificationLength = 71;

class LostInstrument : public ::testing::Test
{
protected:
    // Sends "@ID@" into an answer buffer filled with '#', so what the call left there shows.
    int32_t SendId(uint32_t handle)
    {
        std::memset(m_Answer, '#', sizeof m_Answer);
        m_Answer[sizeof m_Answer - 1] = '\0';
        return WZ_SendCMD(handle, "@ID@", m_Answer, sizeof m_Answer, kCommandTimeoutMs);
    }
    std::string Answer() const { return m_Answer; }
    static int32_t Read(uint32_t handle, std::string* bytes = nullptr)
    {
        char buffer[64];
        const int32_t n = WZ_Read(handle, buffer, sizeof buffer, kReadTimeoutMs);
        if (bytes != nullptr && n > 0) bytes->assign(buffer, static_cast<size_t>(n));
        return n;
    }
    // A new connect to the instrument: set up again, it answers without the echo.
    void ExpectConnectAgainWorks(CServedInstrument& served)
    {
        const uint32_t handle = served.Connect(kConnectTimeoutMs);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(SendId(handle), kIdentificationLength) << Answer();
        EXPECT_EQ(Answer().rfind("Durovan 3;", 0), 0u) << Answer();
        EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
    }

    wztest::CScopedPortFolder m_Folder;
    char m_Answer[256] = {};
};

TEST_F(LostInstrument, ASerialLineThatIsGoneFailsEveryCall)
{
    CServedInstrument served(ETransport::Pty, m_Folder.Path());
    const uint32_t handle = served.Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);
    served.SwitchOff();
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        EXPECT_EQ(Read(handle), -1);
        EXPECT_EQ(SendId(handle), 0);
        EXPECT_EQ(Answer(), "") << "a failed exchange leaves an empty answer";
    }
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
    // An unknown handle leaves the buffer as it was.
    EXPECT_EQ(SendId(handle), -1);
    EXPECT_EQ(Answer(), std::string(sizeof m_Answer - 1, '#'));
}

TEST_F(LostInstrument, OnEthernetAGoneInstrumentReadsAsNothingUntilACommandCannotConnectAgain)
{
    auto served = std::make_unique<CServedInstrument>(ETransport::Tcp, m_Folder.Path());
    const uint32_t handle = served->Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);
    served->SwitchOff();
    EXPECT_EQ(Read(handle), 0);
    EXPECT_EQ(SendId(handle), -1) << "no answer on the closed connection";
    EXPECT_EQ(Answer(), "");

    // A command that finds the connection broken connects again; refused, the exchange fails.
    int32_t result = -1;
    for (int i = 0; i < kCommandsToNoticeTheReset && result == -1; ++i)
        result = SendId(handle);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Answer(), "");
    EXPECT_EQ(Read(handle), -1);

    // The stream stays closed: the instrument back on its address does not bring the handle back.
    served.reset();
    served = std::make_unique<CServedInstrument>(ETransport::Tcp, m_Folder.Path());
    EXPECT_EQ(SendId(handle), 0);
    EXPECT_EQ(Read(handle), -1);
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
    ExpectConnectAgainWorks(*served);
}

TEST_F(LostInstrument, AnInstrumentRestartedUnderAnEthernetHandleIsReachedAgainInItsPowerOnLineMode)
{
    auto served = std::make_unique<CServedInstrument>(ETransport::Tcp, m_Folder.Path());
    const uint32_t handle = served->Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(SendId(handle), kIdentificationLength) << Answer();
    served->SwitchOff();
    EXPECT_EQ(Read(handle), 0);
    served.reset();
    served = std::make_unique<CServedInstrument>(ETransport::Tcp, m_Folder.Path());

    // The stream connects again by itself; the commands that still met the old connection got no answer.
    int32_t result = -1;
    for (int i = 0; i < kCommandsToNoticeTheReset && result == -1; ++i)
        result = SendId(handle);
    EXPECT_EQ(result, 5 + kIdentificationLength) << Answer();
    EXPECT_EQ(Answer().rfind("@ID@ Durovan 3;", 0), 0u) << Answer();
    EXPECT_NE(Answer().find(kSerial), std::string::npos) << Answer();
    // The line's LF, after the CR that ended the answer, is left for the caller.
    std::string rest;
    EXPECT_EQ(Read(handle, &rest), 1);
    EXPECT_EQ(rest, "\n");
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
    ExpectConnectAgainWorks(*served);
}

TEST_F(LostInstrument, AnAddressCarriesNoPortOfItsOwn)
{
    CServedInstrument served(ETransport::Tcp, m_Folder.Path());
    const std::string address = wztest::ProcessLoopbackAddress();
    // The library adds port 3728 itself: a port in the text makes a host name that resolves to nothing.
    EXPECT_EQ(WZ_ConnectDevice(wztest::kServedModel, WZ_INTERFACE_ETHERNET, 0, 0, (address + ":3728").c_str(),
                               kConnectTimeoutMs),
              0u);
    const uint32_t handle = WZ_ConnectDevice(wztest::kServedModel, WZ_INTERFACE_ETHERNET, 0, 0,
                                             address.c_str(), kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

} // namespace
