// The simulator's pseudo-terminal server seen from a plain terminal descriptor on the slave side:
// bytes pass unchanged, a hang-up reaches the host, and the server stops at once whatever it is doing.
#include "tools/wzsim/transports/PtyServer.h"
#include "tools/wzsim/Instrument.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{

using namespace wzsim;

// Waits that end as soon as the bytes are there; the bound only keeps a broken server from hanging the test.
constexpr int kPatienceMs = 5000;

class CTerminalHost
{
public:
    explicit CTerminalHost(const std::string& path)
    {
        m_nFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios settings{};
        if (m_nFd >= 0 && tcgetattr(m_nFd, &settings) == 0)
        {
            cfmakeraw(&settings);
            tcsetattr(m_nFd, TCSANOW, &settings);
        }
    }
    ~CTerminalHost()
    {
        if (m_nFd >= 0) close(m_nFd);
    }
    bool IsOpen() const { return m_nFd >= 0; }

    // False when the terminal takes no more bytes now.
    bool TrySend(std::string_view bytes)
    {
        return write(m_nFd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    void Send(std::string_view bytes)
    {
        ASSERT_EQ(write(m_nFd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Reads until count bytes have come, the line hangs up or the patience runs out.
    std::string Receive(size_t count)
    {
        std::string bytes;
        while (bytes.size() < count && WaitReadable() == POLLIN)
        {
            char buffer[256];
            ssize_t n = read(m_nFd, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    // POLLIN when bytes wait, POLLHUP when the line hung up, 0 when nothing happened.
    short WaitReadable(int timeoutMs = kPatienceMs)
    {
        pollfd p{m_nFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return 0;
        return (p.revents & (POLLHUP | POLLERR)) ? POLLHUP : POLLIN;
    }

private:
    int m_nFd = -1;
};

const std::string kIdAnswer = "Durovan Tessima;2.1.7;TE10-004-0031\r";

SInstrumentOptions CrMode()
{
    SInstrumentOptions options;
    options.crlf = false;
    return options;
}

TEST(PtyServer, ServesTheTextDialectThroughALinkedPort)
{
    CInstrument instrument(*FindModel(1), CrMode());
    CPtyServer server(instrument);
    CPortFolder folder;
    server.LinkAs(folder.Path(), 4);
    CTerminalHost host(folder.Path() + "/COM4");
    ASSERT_TRUE(host.IsOpen());
    host.Send("\x10");
    EXPECT_EQ(host.Receive(1), "\x06");
    host.Send("ID\r");
    EXPECT_EQ(host.Receive(kIdAnswer.size()), kIdAnswer);
    EXPECT_EQ(instrument.Received(), "\x10"
                                     "ID\r");
}

TEST(PtyServer, TheNolvestSendsItsNumberLinesUnasked)
{
    CInstrument instrument(*FindModel(22));
    CPtyServer server(instrument);
    CPortFolder folder;
    server.LinkAs(folder.Path(), 5);
    CTerminalHost host(folder.Path() + "/COM5");
    ASSERT_TRUE(host.IsOpen());
    const std::string lines = "\n12.5\r\n13\r\n-1\r\n99999\r";
    EXPECT_EQ(host.Receive(lines.size()), lines);
}

TEST(PtyServer, HostSeesHangUpAndTheServerStaysQuiet)
{
    CInstrument instrument(*FindModel(1), CrMode());
    CPtyServer server(instrument);
    CTerminalHost host(server.SlavePath());
    ASSERT_TRUE(host.IsOpen());
    server.HangUp();
    EXPECT_FALSE(server.IsServing());
    EXPECT_EQ(host.WaitReadable(), POLLHUP);
    server.HangUp(); // a second time does nothing
}

TEST(PtyServer, HangUpFaultDropsTheLineAtTheExchange)
{
    SInstrumentOptions options = CrMode();
    ASSERT_TRUE(ApplyFault("hangup:1", options.faults));
    CInstrument instrument(*FindModel(1), options);
    CPtyServer server(instrument);
    CTerminalHost host(server.SlavePath());
    host.Send("\x10"
              "ID\r");
    EXPECT_EQ(host.Receive(1 + kIdAnswer.size()), "\x06" + kIdAnswer);
    host.Send("\x10");
    EXPECT_EQ(host.WaitReadable(), POLLHUP);
    EXPECT_FALSE(server.IsServing());
}

TEST(PtyServer, StopsAtOnceInTheMiddleOfASlowAnswer)
{
    SInstrumentOptions options = CrMode();
    options.faults.nDelayMs = 600'000;
    CInstrument instrument(*FindModel(1), options);
    auto server = std::make_unique<CPtyServer>(instrument);
    CTerminalHost host(server->SlavePath());
    host.Send("\x10"
              "ID\r");
    EXPECT_EQ(host.Receive(1), "\x06");
    server.reset(); // must not wait for the answer
    EXPECT_EQ(host.WaitReadable(), POLLHUP);
}

TEST(PtyServer, StopsAtOnceWhileTheHostDoesNotRead)
{
    CInstrument instrument(*FindModel(1), CrMode());
    auto server = std::make_unique<CPtyServer>(instrument);
    CTerminalHost host(server->SlavePath());
    // Far more answers than the terminal buffers hold, none of them read: the server ends up waiting
    // for room to write.
    const std::string exchange = "\x10"
                                 "ID\r";
    for (int i = 0; i < 20000 && host.TrySend(exchange); ++i)
    {
    }
    server.reset();
}

TEST(PtyServer, ServesOneHostAfterAnother)
{
    CInstrument instrument(*FindModel(1), CrMode());
    CPtyServer server(instrument);
    for (int round = 0; round < 2; ++round)
    {
        CTerminalHost host(server.SlavePath());
        host.Send("\x10"
                  "ID\r");
        EXPECT_EQ(host.Receive(1 + kIdAnswer.size()), "\x06" + kIdAnswer);
    }
    EXPECT_TRUE(server.IsServing());
}

} // namespace
