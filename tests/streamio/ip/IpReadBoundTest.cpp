// The read time-out bounds the whole read on every kind of IP stream: a peer that sends a byte now and
// then, stops short of the count, or connects late never keeps a read waiting past its time-out, and
// the read returns what came by then.
#include "streamio/ip/IpStream.h"
#include "tests/streamio/ip/IpTestSupport.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

using namespace StreamIO;
using namespace iptest;

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kReadTimeoutMs = 400;
// What the scheduler may add to a wait that ends on time: far less than a whole wait or a gap.
constexpr milliseconds kMargin{60};

enum class EKind
{
    TcpClient,
    TcpServer,
    UdpClient,
    UdpServer
};

// The far end of the stream: set up before the read, then (on the pacing thread) first contact and
// one byte at a time.
class CFarEnd
{
public:
    virtual ~CFarEnd() = default;
    // Opens the stream towards this end and makes the connection the kind has before any read.
    virtual void Open(CIpStream& stream) = 0;
    // What the far end does first on the pacing thread (a client of a server connects there).
    virtual void Contact() {}
    virtual bool Send(char byte) = 0;
};

class CTcpClientEnd final : public CFarEnd
{
public:
    void Open(CIpStream& stream) override
    {
        ASSERT_TRUE(stream.Open(LoopbackName(m_Listener.Port()), ofReadWrite));
        m_Peer = m_Listener.Accept();
        ASSERT_TRUE(m_Peer.IsValid());
    }
    bool Send(char byte) override { return m_Peer.Send(std::string(1, byte)); }

private:
    wztest::CLoopbackListener m_Listener;
    wztest::CLoopbackSocket m_Peer;
};

// The stream listens; its client connects on the pacing thread, so the read's wait for a client and
// its wait for the bytes share the read's time-out.
class CTcpServerEnd final : public CFarEnd
{
public:
    void Open(CIpStream& stream) override
    {
        ASSERT_TRUE(stream.Open(ServerName(), ofReadWrite));
        m_nPort = LocalPort(stream);
        ASSERT_NE(m_nPort, 0);
    }
    void Contact() override { m_Client = wztest::ConnectLoopback(m_nPort); }
    bool Send(char byte) override { return m_Client.Send(std::string(1, byte)); }

private:
    uint16_t m_nPort = 0;
    wztest::CLoopbackSocket m_Client;
};

// Each byte is a datagram of its own.
class CUdpClientEnd final : public CFarEnd
{
public:
    void Open(CIpStream& stream) override
    {
        ASSERT_TRUE(stream.Open(LoopbackName(m_Peer.Port()), ofReadWrite | ofUdp));
        ASSERT_EQ(WriteText(stream, "hello"), 5u); // the peer learns the stream's address
        ASSERT_EQ(m_Peer.Receive(), "hello");
    }
    bool Send(char byte) override { return m_Peer.Reply(std::string(1, byte)); }

private:
    wztest::CLoopbackUdpPeer m_Peer;
};

// The first datagram makes its sender the stream's peer.
class CUdpServerEnd final : public CFarEnd
{
public:
    void Open(CIpStream& stream) override
    {
        ASSERT_TRUE(stream.Open(ServerName(), ofReadWrite | ofUdp));
        m_nPort = LocalPort(stream);
        ASSERT_NE(m_nPort, 0);
    }
    bool Send(char byte) override { return m_Peer.SendTo(m_nPort, std::string(1, byte)); }

private:
    uint16_t m_nPort = 0;
    wztest::CLoopbackUdpPeer m_Peer;
};

std::unique_ptr<CFarEnd> MakeFarEnd(EKind kind)
{
    switch (kind)
    {
    case EKind::TcpClient:
        return std::make_unique<CTcpClientEnd>();
    case EKind::TcpServer:
        return std::make_unique<CTcpServerEnd>();
    case EKind::UdpClient:
        return std::make_unique<CUdpClientEnd>();
    case EKind::UdpServer:
        return std::make_unique<CUdpServerEnd>();
    }
    return nullptr;
}

// Paces the far end on a thread of its own: contact after the delay, then the bytes "abc..." one per
// gap, the first at once; it stays connected until it is destroyed.
class CTrickle
{
public:
    CTrickle(CFarEnd& end, int delayMs, int gapMs, int bytes)
        : m_Thread([this, &end, delayMs, gapMs, bytes] { Run(end, delayMs, gapMs, bytes); })
    {
    }
    ~CTrickle()
    {
        {
            std::lock_guard lock(m_Lock);
            m_bStop = true;
        }
        m_Wake.notify_all();
        m_Thread.join();
    }

private:
    // False when the trickle was stopped meanwhile.
    bool Pause(Clock::time_point until)
    {
        std::unique_lock lock(m_Lock);
        return !m_Wake.wait_until(lock, until, [this] { return m_bStop; });
    }

    void Run(CFarEnd& end, int delayMs, int gapMs, int bytes)
    {
        Clock::time_point next = Clock::now() + milliseconds(delayMs);
        if (!Pause(next)) return;
        end.Contact();
        for (int i = 0; i < bytes; ++i)
        {
            if (i > 0 && !Pause(next += milliseconds(gapMs))) return;
            if (!end.Send(static_cast<char>('a' + i))) return;
        }
        Pause(Clock::time_point::max());
    }

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_bStop = false;
    std::thread m_Thread;
};

struct SBoundCase
{
    const char* szName;
    EKind eKind;
    int nDelayMs; // before the far end's first contact and byte
    int nGapMs;   // between its bytes
    int nBytes;
    const char* szRead; // what the read returns: the bytes sent well before its time-out
};

void PrintTo(const SBoundCase& c, std::ostream* os)
{
    *os << c.szName;
}

class IpReadBound : public ::testing::TestWithParam<SBoundCase>
{
};

TEST_P(IpReadBound, ReadEndsWhenItsTimeOutRunsOutWithWhatCame)
{
    const SBoundCase& c = GetParam();
    std::unique_ptr<CFarEnd> end = MakeFarEnd(c.eKind);
    CIpStream stream;
    end->Open(stream);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(stream.SetTimeouts(kReadTimeoutMs, 2000));

    std::string got;
    Clock::duration took{};
    {
        CTrickle trickle(*end, c.nDelayMs, c.nGapMs, c.nBytes);
        const Clock::time_point start = Clock::now();
        got = ReadText(stream, 100);
        took = Clock::now() - start;
    }
    EXPECT_EQ(got, c.szRead);
    EXPECT_EQ(stream.GetError(), errTimeout);
    EXPECT_GE(took, milliseconds(kReadTimeoutMs));
    EXPECT_LE(took, milliseconds(kReadTimeoutMs) + kMargin)
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

const SBoundCase kBoundCases[] = {
    // The bytes stop short of the count well before the time-out: the read waits out the rest of its
    // time-out, not a new one from the last byte.
    {"TcpClientBytesStopShort", EKind::TcpClient, 0, 50, 5, "abcde"},
    {"UdpClientDatagramsStopShort", EKind::UdpClient, 0, 50, 5, "abcde"},
    {"UdpServerDatagramsStopShort", EKind::UdpServer, 0, 50, 5, "abcde"},
    // The bytes go on past the time-out: the read ends at it, not at the next byte.
    {"TcpClientBytesGoOnPastTheTimeOut", EKind::TcpClient, 0, 300, 4, "ab"},
    {"UdpClientDatagramsGoOnPastTheTimeOut", EKind::UdpClient, 0, 300, 4, "ab"},
    // The client comes late: its wait to be accepted is part of the read.
    {"TcpServerClientComesLate", EKind::TcpServer, 250, 50, 2, "ab"},
    {"TcpServerClientComesLateAndGoesOn", EKind::TcpServer, 200, 300, 3, "a"},
};

INSTANTIATE_TEST_SUITE_P(Streams, IpReadBound, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.szName); });

} // namespace
