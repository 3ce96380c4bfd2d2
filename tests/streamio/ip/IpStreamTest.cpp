/*
 * Tests CIpStream over loopback sockets: how names are split into host and port, how opens fail,
 * how time-outs convert, and how TCP clients and servers read and write. A name without a host
 * makes the stream a server, and a TCP client connects again after its peer resets. Failures are
 * checked both as the code an operation raises and as what GetError reports afterwards. The stream
 * is also checked against the process-wide cancel signal and against starting and stopping the
 * socket layer from many threads. The peers, listeners and the ReadText, WriteText and
 * WaitForInput helpers come from the loopback test support.
 */
#include "streamio/ip/IpStream.h"
#include "streamio/ip/TcpSocket.h"
#include "streamio/ip/Winsock.h"
#include "tests/streamio/ip/IpTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/VirtualClock.h"
#include "util/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace StreamIO;
using namespace iptest;
using wztest::CLoopbackListener;
using wztest::CLoopbackServer;
using wztest::CLoopbackSocket;

namespace
{

// ---- names -------------------------------------------------------------------------------------------

struct SSplitCase
{
    // The name given to the stream.
    const wchar_t* szName;
    // The expected host; no value means no host, which makes the socket a server.
    std::optional<std::string> host;
    // The expected port.
    std::optional<std::string> port;
};

TEST(IpName, SplitsHostAndPortAtTheFirstAndLastColon)
{
    // The host runs from the first colon to the last and the port follows the last, so "ip:a:b:7"
    // gives host "a:b" and port "7". "IP::3728" has an empty host, and the prefix matches in
    // either case.
    const SSplitCase cases[] = {
        {L"IP:127.0.0.1:3728", "127.0.0.1", "3728"},
        {L"IP:localhost:http", "localhost", "http"},
        {L"IP::3728", std::nullopt, "3728"},
        {L"ip:a:b:7", "a:b", "7"},
    };
    for (const SSplitCase& c : cases)
    {
        CTcpSocket socket(c.szName);
        EXPECT_EQ(socket.GetHost(), c.host) << c.szName;
        EXPECT_EQ(socket.GetPort(), c.port) << c.szName;
        // A socket is a server exactly when its name has no host.
        EXPECT_EQ(socket.IsServer(), !c.host.has_value()) << c.szName;
    }
}

TEST(IpName, DottedQuadNeedsFourNumbersUpTo255)
{
    EXPECT_TRUE(IsDottedQuad("1.2.3.4"));
    EXPECT_TRUE(IsDottedQuad("255.255.255.255"));
    EXPECT_TRUE(IsDottedQuad("127.0.0.1"));
    EXPECT_FALSE(IsDottedQuad("256.1.1.1"));
    EXPECT_FALSE(IsDottedQuad("1.2.3"));
    // An empty number between the dots fails, as do too few numbers, a number over 255, a plain
    // name and a null pointer.
    EXPECT_FALSE(IsDottedQuad("1..2.3"));
    EXPECT_FALSE(IsDottedQuad("localhost"));
    EXPECT_FALSE(IsDottedQuad(""));
    EXPECT_FALSE(IsDottedQuad(nullptr));
}

struct SBadNameCase
{
    std::wstring name;
    int nCode;
};

TEST(IpName, BadNamesAndPortsFailToOpenAndLeaveTheStreamClosed)
{
    wztest::CClosedPort closed;
    // Each bad name must raise its code and leave the stream closed and unconnected, for TCP and
    // for UDP.
    const SBadNameCase cases[] = {
        {L"IP:127.0.0.1:70000", errWsaInvalid}, // would otherwise wrap to port 4464
        {L"IP:127.0.0.1:65536", errWsaInvalid},
        {L"IP:127.0.0.1:12ab", errWsaInvalid},
        {L"IP:127.0.0.1:+70000", errWsaInvalid}, // a sign or blanks would be read as part of a number
        {L"IP:127.0.0.1: 70000", errWsaInvalid},
        {L"IP:127.0.0.1:-4294901760", errWsaInvalid},
        {L"IP:127.0.0.1:+80", errWsaInvalid},
        {L"IP:127.0.0.1:http", errWsaInvalid},    // a port is a number, not a service name
        {L"IP:127.0.0.1:", errWsaInvalid},        // no port
        {L"IP:127.0.0.1", errWsaInvalid},         // host and port cannot be told apart
        {L"IP:3728", errWsaInvalid},              // would otherwise resolve "IP" as a host
        {L"IP:\u4E2D\u6587:80", errWsaInvalid},   // the host has no 8-bit form
        {L"IP::", errWsaInvalid},                 // a server without a port
        {L"IP:300.1.1.1x:1", errWsaHostNotFound}, // not numeric, and no such host
        {LoopbackName(closed.Port()), errWsaConnRefused},
    };
    for (const SBadNameCase& c : cases)
    {
        for (uint32_t flags : {uint32_t(ofReadWrite), uint32_t(ofReadWrite | ofUdp)})
        {
            if ((flags & ofUdp) && c.nCode == errWsaConnRefused)
                continue; // a datagram socket connects without asking the peer
            CIpStream s;
            // The open is expected to raise c.nCode, and GetError must report the same code
            // afterwards.
            EXPECT_EQ(RaisedCode([&] { s.Open(c.name, flags); }), c.nCode)
                << std::string(c.name.begin(), c.name.end());
            EXPECT_EQ(s.GetError(), c.nCode);
            EXPECT_FALSE(s.IsOpen());
            EXPECT_FALSE(s.IsConnected());
        }
    }
}

TEST(IpName, PrefixIsAddedWhenMissingAndHostNamesResolve)
{
    CLoopbackListener listener;
    const std::wstring port = std::to_wstring(listener.Port());
    {
        CIpStream s;
        // Without the "IP:" prefix the open still connects, and GetName shows the prefix added.
        ASSERT_TRUE(s.Open(L"127.0.0.1:" + port, ofReadWrite));
        EXPECT_EQ(s.GetName(), L"IP:127.0.0.1:" + port);
        EXPECT_TRUE(s.IsConnected());
        EXPECT_TRUE(listener.Accept().IsValid());
    }
    {
        CIpStream s;
        ASSERT_TRUE(s.Open(L"ip:localhost:" + port, ofReadWrite));
        // A lower-case prefix is kept as written and the host name localhost resolves.
        EXPECT_EQ(s.GetName(), L"ip:localhost:" + port);
        EXPECT_TRUE(listener.Accept().IsValid());
    }
}

TEST(IpName, SecondOpenIsRefusedAndChangesNothing)
{
    CLoopbackListener listener;
    CIpStream s;
    ASSERT_TRUE(s.Open(LoopbackName(listener.Port()), ofReadWrite));
    // The second open fails with errNotSupported and leaves the name, flags and connection of the
    // first.
    EXPECT_FALSE(s.Open(L"IP:127.0.0.1:1", ofRead));
    EXPECT_EQ(s.GetError(), errNotSupported);
    EXPECT_EQ(s.GetName(), LoopbackName(listener.Port()));
    EXPECT_EQ(s.GetOpenFlags(), uint32_t(ofReadWrite));
    EXPECT_TRUE(s.IsConnected());
}

// ---- the stream without a socket, access and time-outs -----------------------------------------------

TEST(IpStream, OperationsWithoutASocket)
{
    // The stream has a name but was never opened. Read, Write and CloseOrThrow raise
    // errInvalidHandle, while Close only records it. The time-out and abort calls answer false,
    // and PurgeInput must not throw.
    CIpStream s(L"IP:127.0.0.1:1");
    char b[4];
    EXPECT_EQ(RaisedCode([&] { s.Read(b, 4); }), errInvalidHandle);
    EXPECT_EQ(RaisedCode([&] { s.Write(b, 4); }), errInvalidHandle);
    EXPECT_EQ(RaisedCode([&] { s.CloseOrThrow(); }), errInvalidHandle);
    s.Close();
    EXPECT_EQ(s.GetError(), errInvalidHandle);
    int r = 7, w = 7;
    EXPECT_FALSE(s.GetTimeouts(r, w));
    EXPECT_FALSE(s.SetTimeouts(1, 1));
    EXPECT_FALSE(s.AbortTransfers());
    EXPECT_FALSE(s.IsOpen());
    EXPECT_FALSE(s.IsConnected());
    EXPECT_EQ(s.GetInputCount(), 0u);
    s.PurgeInput();
}

TEST(IpStream, AccessFlagsGuardReadAndWrite)
{
    CLoopbackListener listener;
    char b[1] = {'x'};
    CIpStream readOnly;
    ASSERT_TRUE(readOnly.Open(LoopbackName(listener.Port()), ofRead));
    // Opened for reading only, a write raises errWriteFault; opened for writing only, a read
    // raises errReadFault.
    EXPECT_EQ(RaisedCode([&] { readOnly.Write(b, 1); }), errWriteFault);
    CIpStream writeOnly;
    ASSERT_TRUE(writeOnly.Open(LoopbackName(listener.Port()), ofWrite));
    EXPECT_EQ(RaisedCode([&] { writeOnly.Read(b, 1); }), errReadFault);
}

TEST(IpStream, TimeoutsConvertThroughSecondsAndMicroseconds)
{
    CLoopbackListener listener;
    CIpStream s;
    ASSERT_TRUE(s.Open(LoopbackName(listener.Port()), ofReadWrite));
    int r = 0, w = 0;
    ASSERT_TRUE(s.GetTimeouts(r, w));
    // A newly opened stream reads with 500 ms and writes with 100 ms.
    EXPECT_EQ(r, 500);
    EXPECT_EQ(w, 100);

    // -1 is kept as -1 seconds, meaning no limit; 250 ms becomes 0 s and 250000 µs.
    ASSERT_TRUE(s.SetTimeouts(-1, 250));
    EXPECT_EQ(s.GetSocket()->GetReadTimeout().nSeconds, -1);
    EXPECT_EQ(s.GetSocket()->GetWriteTimeout().nSeconds, 0);
    EXPECT_EQ(s.GetSocket()->GetWriteTimeout().nMicroseconds, 250000);
    ASSERT_TRUE(s.GetTimeouts(r, w));
    EXPECT_EQ(r, -1);
    EXPECT_EQ(w, 250);

    // Each value must come back unchanged: 1501 goes through 1 s and 501000 µs, 86'400'000 is a
    // whole day, and -2 is returned as -2.
    for (int ms : {0, 1, 999, 1000, 1501, 86'400'000, -2})
    {
        ASSERT_TRUE(s.SetTimeouts(ms, ms));
        ASSERT_TRUE(s.GetTimeouts(r, w));
        EXPECT_EQ(r, ms);
        EXPECT_EQ(w, ms);
    }
}

// ---- TCP client ---------------------------------------------------------------------------------------

class TcpClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The stream is the client and peer is the side the listener accepted; 2 s time-outs let
        // slow tests pass.
        ASSERT_TRUE(stream.Open(LoopbackName(listener.Port()), ofReadWrite));
        peer = listener.Accept();
        ASSERT_TRUE(peer.IsValid());
        ASSERT_TRUE(stream.SetTimeouts(2000, 2000));
    }

    CLoopbackListener listener;
    CIpStream stream;
    CLoopbackSocket peer;
};

TEST_F(TcpClient, ReadCollectsPiecesUntilTheCountIsIn)
{
    // Two sends may arrive as separate pieces; the read keeps gathering until all 11 bytes are in.
    ASSERT_TRUE(peer.Send("hello "));
    ASSERT_TRUE(peer.Send("world"));
    EXPECT_EQ(ReadText(stream, 11), "hello world");
    EXPECT_EQ(stream.GetError(), 0);
}

TEST_F(TcpClient, ReadReturnsWhatArrivedWhenTheTimeoutRunsOut)
{
    stream.SetTimeouts(100, 100);
    ASSERT_TRUE(peer.Send("abc"));
    // The read returns the three bytes that came and reports errTimeout. The next read returns
    // nothing with the same error, and the connection stays up.
    EXPECT_EQ(ReadText(stream, 10), "abc");
    EXPECT_EQ(stream.GetError(), errTimeout);
    EXPECT_TRUE(stream.IsTimeoutError());

    EXPECT_EQ(ReadText(stream, 10), "");
    EXPECT_EQ(stream.GetError(), errTimeout);
    EXPECT_TRUE(stream.IsConnected());
}

TEST_F(TcpClient, TimeoutZeroNeverWaits)
{
    // With a zero time-out a read that finds nothing returns at once.
    stream.SetTimeouts(0, 0);
    EXPECT_EQ(ReadText(stream, 4), "");
    EXPECT_EQ(stream.GetError(), errTimeout);

    ASSERT_TRUE(peer.Send("data"));
    // WaitForInput makes sure the four bytes are there, so the read of 8 returns them and still
    // reports errTimeout for the rest.
    ASSERT_TRUE(WaitForInput(stream, 4));
    EXPECT_EQ(ReadText(stream, 8), "data");
    EXPECT_EQ(stream.GetError(), errTimeout);
    // A zero write time-out still sends when the socket has room.
    EXPECT_EQ(WriteText(stream, "ok"), 2u);
    EXPECT_EQ(peer.Receive(2), "ok");
}

TEST_F(TcpClient, ShortTimeoutsAreWaitedInFull)
{
    // Whatever part of a millisecond has gone, a wait that gets nothing lasts its whole time-out.
    for (int ms : {1, 2, 5})
    {
        ASSERT_TRUE(stream.SetTimeouts(ms, ms));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadText(stream, 1), "");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms)) << ms;
        EXPECT_EQ(stream.GetError(), errTimeout);
    }
}

TEST_F(TcpClient, TimeoutMinusOneWaitsForALateAnswer)
{
    // -1 waits without limit, so the answer sent after 50 ms is read in full with no error.
    stream.SetTimeouts(-1, -1);
    std::thread answer(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            peer.Send("late!");
        });
    EXPECT_EQ(ReadText(stream, 5), "late!");
    EXPECT_EQ(stream.GetError(), 0);
    answer.join();
}

TEST_F(TcpClient, PeerCloseReadsAsEndOfData)
{
    ASSERT_TRUE(peer.Send("xy"));
    // An orderly close: the bytes sent before it are read, then each later read reports
    // errHandleEof.
    peer.Close();
    EXPECT_EQ(ReadText(stream, 5), "xy");
    EXPECT_EQ(stream.GetError(), errHandleEof);
    EXPECT_EQ(ReadText(stream, 5), "");
    EXPECT_EQ(stream.GetError(), errHandleEof);
}

TEST_F(TcpClient, ResetConnectionIsConnectedAgain)
{
    // The reset reads as errHandleEof, but the stream connects again at once: it is still
    // connected and the listener accepts a second connection.
    peer.Reset();
    EXPECT_EQ(ReadText(stream, 5), "");
    EXPECT_EQ(stream.GetError(), errHandleEof);
    EXPECT_TRUE(stream.IsConnected());
    CLoopbackSocket second = listener.Accept();
    ASSERT_TRUE(second.IsValid());
    ASSERT_TRUE(second.Send("again"));
    EXPECT_EQ(ReadText(stream, 5), "again");
    EXPECT_EQ(stream.GetError(), 0);
}

TEST(TcpClientReconnect, ReconnectThatIsRefusedRaises)
{
    auto listener = std::make_unique<CLoopbackListener>();
    CIpStream s;
    ASSERT_TRUE(s.Open(LoopbackName(listener->Port()), ofReadWrite));
    CLoopbackSocket peer = listener->Accept();
    ASSERT_TRUE(peer.IsValid());
    // With the listener gone, the reconnect after the reset is refused, and the read raises
    // errWsaConnRefused.
    listener.reset(); // nobody listens any more: the connection cannot be made again
    peer.Reset();
    EXPECT_EQ(RaisedCode([&] { ReadText(s, 1); }), errWsaConnRefused);
    EXPECT_EQ(s.GetError(), errWsaConnRefused);
}

TEST_F(TcpClient, WriteAfterAResetGoesOutOnceOnANewConnection)
{
    peer.Reset();
    // Loopback delivers the reset at once, so normally the first write finds it; one that went out
    // before it arrived is lost with the old connection, and the next write finds the reset.
    CLoopbackSocket second;
    // Up to 20 tries, each waiting 100 ms for the new connection to be accepted.
    for (int i = 0; i < 20 && !second.IsValid(); ++i)
    {
        EXPECT_EQ(WriteText(stream, "ping"), 4u); // and the process is still here: no SIGPIPE
        EXPECT_EQ(stream.GetError(), 0);
        second = listener.Accept(100);
    }
    ASSERT_TRUE(second.IsValid());
    // Receiving for 200 ms proves "ping" arrived only once on the new connection.
    EXPECT_EQ(second.Receive(8, 200), "ping");
    EXPECT_TRUE(stream.IsConnected());
    ASSERT_TRUE(second.Send("pong"));
    EXPECT_EQ(ReadText(stream, 4), "pong");
}

TEST(TcpNoDelay, ClientAndAcceptedSocketsSendEveryWriteAtOnce)
{
    auto noDelay = [](const CIpStream& s)
    {
        int value = 0;
        socklen_t len = sizeof value;
        // Without a socket the descriptor is -1, so getsockopt fails and the check above reports
        // it.
        const int fd = s.GetSocket() ? s.GetSocket()->GetDataHandle() : -1;
        EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
        return value != 0;
    };
    CLoopbackListener listener;
    CIpStream client;
    ASSERT_TRUE(client.Open(LoopbackName(listener.Port()), ofReadWrite));
    EXPECT_TRUE(noDelay(client));

    CIpStream server;
    ASSERT_TRUE(server.Open(ServerName(), ofReadWrite));
    CLoopbackSocket peer = wztest::ConnectLoopback(LocalPort(server));
    ASSERT_TRUE(peer.Send("x"));
    EXPECT_EQ(ReadText(server, 1), "x");
    EXPECT_TRUE(noDelay(server));
}

TEST_F(TcpClient, LargeWriteGoesOutWhole)
{
    // 4 MiB, more than the socket buffers hold, so the sink thread must drain while the write runs
    // or the write would time out.
    const std::string block(4 << 20, 'z');
    std::string received;
    std::thread sink([&] { received = peer.Receive(block.size(), 10'000); });
    EXPECT_EQ(WriteText(stream, block), block.size());
    EXPECT_EQ(stream.GetError(), 0);
    sink.join();
    EXPECT_EQ(received.size(), block.size());
}

TEST_F(TcpClient, WriteThatFindsNoRoomTimesOutWithThePartSent)
{
    stream.SetTimeouts(50, 50);
    const std::string block(64 << 20, 'q'); // far more than both socket buffers hold
    const uint32_t sent = WriteText(stream, block);
    // Part of the block went out before the buffers filled; the rest is reported as errTimeout.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, block.size());
    EXPECT_EQ(stream.GetError(), errTimeout);
}

TEST_F(TcpClient, PurgeDropsPendingInput)
{
    ASSERT_TRUE(peer.Send("stale bytes"));
    // All 11 bytes have arrived before the purge, so none can come in after it.
    ASSERT_TRUE(WaitForInput(stream, 11));
    stream.PurgeInput();
    EXPECT_EQ(stream.GetInputCount(), 0u);
    EXPECT_EQ(stream.GetError(), 0);
    ASSERT_TRUE(peer.Send("new"));
    EXPECT_EQ(ReadText(stream, 3), "new");
}

TEST_F(TcpClient, AbortTransfersConnectsAgain)
{
    // Input taken ahead from the old connection goes with it.
    ASSERT_TRUE(peer.Send("old!"));
    ASSERT_TRUE(WaitForInput(stream, 4));
    ASSERT_EQ(ReadText(stream, 1), "o");
    // Installed only after the reads so that the 50 ms sleep in AbortTransfers is counted, not
    // waited.
    wztest::CScopedVirtualClock clock;
    EXPECT_TRUE(stream.AbortTransfers());
    EXPECT_EQ(clock->SleptMs(), 50u);
    EXPECT_EQ(stream.GetError(), 0);
    // The old connection is closed and the bytes taken ahead from it are dropped; the listener
    // then accepts a new one.
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_EQ(stream.GetInputCount(), 0u);
    CLoopbackSocket second = listener.Accept();
    ASSERT_TRUE(second.IsValid());
    ASSERT_TRUE(second.Send("fresh"));
    EXPECT_EQ(ReadText(stream, 5), "fresh");
}

// A receive takes all that has arrived in one call; what the reader has not asked for yet stays in the
// stream: counted, handed out first, dropped by a purge. Long time-outs, so a read that waited for more
// than had arrived would show.
TEST_F(TcpClient, InputTakenAheadIsCountedReadFirstAndPurged)
{
    ASSERT_TRUE(stream.SetTimeouts(20000, 2000));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.Send("abcdef"));
    ASSERT_TRUE(WaitForInput(stream, 6));
    EXPECT_EQ(ReadText(stream, 1), "a");
    // One byte was read and the other five are held in the stream and counted as input.
    EXPECT_EQ(stream.GetInputCount(), 5u);
    EXPECT_EQ(ReadText(stream, 2), "bc");
    EXPECT_EQ(stream.GetInputCount(), 3u);

    ASSERT_TRUE(peer.Send("gh"));
    ASSERT_TRUE(WaitForInput(stream, 5));
    // Three held bytes plus two new ones make the five asked for, so the read returns without
    // waiting for its 20 s time-out.
    EXPECT_EQ(ReadText(stream, 5), "defgh");
    EXPECT_EQ(stream.GetError(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a read waited to fill";

    ASSERT_TRUE(peer.Send("stale"));
    ASSERT_TRUE(WaitForInput(stream, 5));
    EXPECT_EQ(ReadText(stream, 1), "s");
    stream.PurgeInput();
    EXPECT_EQ(stream.GetInputCount(), 0u);
    ASSERT_TRUE(peer.Send("new"));
    EXPECT_EQ(ReadText(stream, 3), "new");
}

TEST_F(TcpClient, BigReadAfterTakenAheadInputGetsEveryByteInOrder)
{
    // 5 × 4096 + 7 = 20487 bytes of i × 7 mod 251, so a lost, doubled or swapped byte shows in the
    // compare.
    std::string block(5 * 4096 + 7, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(peer.Send(block));
    EXPECT_EQ(ReadText(stream, 3), block.substr(0, 3));
    EXPECT_EQ(ReadText(stream, static_cast<uint32_t>(block.size() - 3)), block.substr(3));
    EXPECT_EQ(stream.GetError(), 0);
}

// Bytes that arrived before the instrument reset the connection were sent by it: they are read before
// the failure, which the next read then finds.
TEST_F(TcpClient, InputTakenAheadOfAResetIsReadBeforeTheFailure)
{
    ASSERT_TRUE(peer.Send("answer\r"));
    ASSERT_TRUE(WaitForInput(stream, 7));
    ASSERT_EQ(ReadText(stream, 1), "a");
    peer.Reset();
    pollfd p{stream.GetSocket()->GetDataHandle(), POLLIN, 0};
    // Poll shows the reset has arrived before the held bytes are read.
    ASSERT_EQ(poll(&p, 1, 2000), 1); // the reset has arrived
    // The six bytes held ahead of the reset are read without error.
    EXPECT_EQ(ReadText(stream, 6), "nswer\r");
    EXPECT_EQ(stream.GetError(), 0);

    // Only the next read finds the reset: it reports errHandleEof and connects again, with no
    // stale input left.
    EXPECT_EQ(ReadText(stream, 1), "");
    EXPECT_EQ(stream.GetError(), errHandleEof);
    CLoopbackSocket second = listener.Accept();
    ASSERT_TRUE(second.IsValid());
    EXPECT_EQ(stream.GetInputCount(), 0u);
    ASSERT_TRUE(second.Send("again"));
    EXPECT_EQ(ReadText(stream, 5), "again");
}

TEST(TcpEcho, RoundTripThroughTheSharedEchoServer)
{
    CLoopbackServer echo(CLoopbackServer::Echo());
    CIpStream s;
    ASSERT_TRUE(s.Open(LoopbackName(echo.Port()), ofReadWrite));
    s.SetTimeouts(2000, 2000);
    EXPECT_EQ(WriteText(s, "?VER\r"), 5u);
    EXPECT_EQ(ReadText(s, 5), "?VER\r");
    s.Close();
    EXPECT_EQ(s.GetError(), 0);
}

// ---- cancellation ------------------------------------------------------------------------------------

class Cancel : public ::testing::Test
{
protected:
    // The cancel signal is process-wide, so it is cleared after each test to keep later tests from
    // being interrupted.
    void TearDown() override { wz::ClearCancel(); }

    // Raises the process-wide cancel signal from another thread a little later.
    std::thread RaiseCancelSoon()
    {
        return std::thread(
            []
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                wz::RaiseCancel();
            });
    }
};

TEST_F(Cancel, ConnectThatGetsNoAnswerEndsOnTheCancelSignal)
{
    // A listener whose queue is full drops further connection requests, so a connect gets no answer.
    CLoopbackListener full(0);
    // This first connection fills the queue of the listener made with a backlog of 0.
    CLoopbackSocket first = wztest::ConnectLoopback(full.Port());
    ASSERT_TRUE(first.IsValid());
    std::thread cancel = RaiseCancelSoon();
    CIpStream s;
    // The connect gets no answer, and the cancel raised 50 ms later ends the open with
    // errWsaInterrupted.
    EXPECT_EQ(RaisedCode([&] { s.Open(LoopbackName(full.Port()), ofReadWrite); }), errWsaInterrupted);
    EXPECT_FALSE(s.IsOpen());
    cancel.join();
}

TEST_F(Cancel, ReadWithoutLimitEndsOnTheCancelSignal)
{
    CLoopbackListener listener;
    CIpStream s;
    ASSERT_TRUE(s.Open(LoopbackName(listener.Port()), ofReadWrite));
    s.SetTimeouts(-1, -1);
    std::thread cancel = RaiseCancelSoon();
    // A read without limit ends only on the cancel signal, with errWsaInterrupted.
    EXPECT_EQ(RaisedCode([&] { ReadText(s, 1); }), errWsaInterrupted);
    cancel.join();
}

// ---- TCP server ---------------------------------------------------------------------------------------

class TcpServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stream.Open(ServerName(), ofReadWrite));
        // The port the server stream listens on; 0 would mean it could not be read.
        port = LocalPort(stream);
        ASSERT_NE(port, 0);
        stream.SetTimeouts(2000, 2000);
    }

    CIpStream stream;
    uint16_t port = 0;
};

TEST_F(TcpServer, ServesOneClientAtATime)
{
    EXPECT_TRUE(stream.IsOpen());
    EXPECT_FALSE(stream.IsConnected());
    stream.SetTimeouts(50, 50);
    // With no client yet, the read times out and the stream stays unconnected.
    EXPECT_EQ(ReadText(stream, 1), "");
    EXPECT_EQ(stream.GetError(), errTimeout);
    EXPECT_FALSE(stream.IsConnected());

    CLoopbackSocket a = wztest::ConnectLoopback(port);
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(a.Send("hi"));
    stream.SetTimeouts(2000, 2000);
    EXPECT_EQ(ReadText(stream, 2), "hi");
    EXPECT_TRUE(stream.IsConnected());

    CLoopbackSocket b = wztest::ConnectLoopback(port);
    // While a client is being served, a second client is refused with ECONNREFUSED.
    EXPECT_FALSE(b.IsValid());
    EXPECT_EQ(errno, ECONNREFUSED);

    EXPECT_EQ(WriteText(stream, "yo"), 2u);
    EXPECT_EQ(a.Receive(2), "yo");
}

TEST_F(TcpServer, WriteWithoutAClientTimesOut)
{
    stream.SetTimeouts(50, 50);
    // With no client, the write sends nothing and times out.
    EXPECT_EQ(WriteText(stream, "x"), 0u);
    EXPECT_EQ(stream.GetError(), errTimeout);
}

TEST_F(TcpServer, ReopensAtOnceAndListensAgainAfterTheClientLeaves)
{
    {
        CLoopbackSocket a = wztest::ConnectLoopback(port);
        ASSERT_TRUE(a.IsValid());
        ASSERT_TRUE(a.Send("1"));
        EXPECT_EQ(ReadText(stream, 1), "1");
        stream.Close(); // the server closes first: its side of the port waits in TIME_WAIT
        EXPECT_EQ(stream.GetError(), 0);
        EXPECT_TRUE(a.WaitForClose());
    }
    // The same port must open again at once, although the server's side of the old connection
    // waits in TIME_WAIT.
    ASSERT_TRUE(stream.Open(ServerName(port), ofReadWrite));
    stream.SetTimeouts(2000, 2000);

    CLoopbackSocket b = wztest::ConnectLoopback(port);
    ASSERT_TRUE(b.IsValid());
    ASSERT_TRUE(b.Send("2"));
    EXPECT_EQ(ReadText(stream, 1), "2");
    b.Close();
    // The client's close reads as errHandleEof and drops the connection, while the stream keeps
    // listening on the same port.
    EXPECT_EQ(ReadText(stream, 1), "");
    EXPECT_EQ(stream.GetError(), errHandleEof);
    EXPECT_FALSE(stream.IsConnected());
    EXPECT_EQ(LocalPort(stream), port);

    CLoopbackSocket c = wztest::ConnectLoopback(port);
    ASSERT_TRUE(c.IsValid());
    ASSERT_TRUE(c.Send("3"));
    EXPECT_EQ(ReadText(stream, 1), "3");
}

TEST_F(TcpServer, ClientResetLeadsToTheNextClient)
{
    CLoopbackSocket a = wztest::ConnectLoopback(port);
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(a.Send("a"));
    EXPECT_EQ(ReadText(stream, 1), "a");
    a.Reset();
    // A client's reset reads as errHandleEof, and the next client on the same local port is served
    // in both directions.
    EXPECT_EQ(ReadText(stream, 1), "");
    EXPECT_EQ(stream.GetError(), errHandleEof);
    EXPECT_FALSE(stream.IsConnected());

    CLoopbackSocket b = wztest::ConnectLoopback(LocalPort(stream));
    ASSERT_TRUE(b.IsValid());
    ASSERT_TRUE(b.Send("b"));
    EXPECT_EQ(ReadText(stream, 1), "b");
    EXPECT_EQ(WriteText(stream, "ack"), 3u);
    EXPECT_EQ(b.Receive(3), "ack");
}

// ---- start and stop of the socket layer --------------------------------------------------------------

TEST(Winsock, StartsOnceAndStreamsStillWorkAfterTheStop)
{
    // Repeated starts answer 0 and extra stops do no harm; after a fresh start, opening a stream
    // works and the layer counts as started.
    EXPECT_EQ(StartWinsock(), 0);
    EXPECT_EQ(StartWinsock(), 0);
    EXPECT_TRUE(IsWinsockStarted());
    StopWinsock();
    StopWinsock();
    EXPECT_EQ(StartWinsock(), 0);

    CLoopbackListener listener;
    CIpStream s;
    EXPECT_TRUE(s.Open(LoopbackName(listener.Port()), ofReadWrite));
    EXPECT_TRUE(IsWinsockStarted());
}

TEST(Winsock, ConcurrentStartsAndStopsAreSerialised)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads each run 200 start and stop pairs; any start that does not answer 0 is counted
    // as a failure.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 200; ++i)
                {
                    failures += StartWinsock() != 0;
                    StopWinsock();
                }
            });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
