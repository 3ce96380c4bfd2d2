/*
 * Exercises CIpStream in UDP mode over loopback in two roles: as a client aimed at a
 * CLoopbackUdpPeer, and as a server bound to a port the system picks. The client fixture opens the
 * stream and sends a first datagram so the peer has an address to answer. Each client test then
 * has the peer reply, and reads the replies back in pieces whose sizes cross datagram boundaries.
 * The server fixture reads back its bound port, which the tests hand to peers as the target.
 * Several checks rely on loopback datagrams arriving in the order they were sent.
 */
#include "streamio/ip/IpStream.h"
#include "tests/streamio/ip/IpTestSupport.h"
#include "tests/support/Loopback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace StreamIO;
using namespace iptest;
using wztest::CLoopbackUdpPeer;

namespace
{

// Builds size characters cycling through 26 values from first. For example, Pattern(3, 'a') gives
// "abc", and index 26 wraps back to first, so pieces taken from different offsets can be told
// apart.
std::string Pattern(size_t size, char first)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

class UdpClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(peer->IsValid());
        ASSERT_TRUE(stream.Open(LoopbackName(peer->Port()), ofReadWrite | ofUdp));
        stream.SetTimeouts(2000, 2000);
        // The peer learns the stream's address from its first datagram.
        ASSERT_EQ(WriteText(stream, "hello"), 5u);
        ASSERT_EQ(peer->Receive(), "hello");
    }

    // Held by pointer so a test can destroy the peer while the stream stays open, as the
    // port-unreachable case does.
    std::unique_ptr<CLoopbackUdpPeer> peer = std::make_unique<CLoopbackUdpPeer>();
    CIpStream stream;
};

TEST_F(UdpClient, ExchangesDatagrams)
{
    EXPECT_TRUE(stream.IsConnected());
    ASSERT_TRUE(peer->Reply("pong"));
    EXPECT_EQ(ReadText(stream, 4), "pong");
    EXPECT_EQ(stream.GetError(), 0);
}

TEST_F(UdpClient, LargeDatagramIsHandedOutInPiecesBeforeTheNextOne)
{
    const std::string big = Pattern(100, 'a');
    const std::string next = Pattern(30, 'A');
    ASSERT_TRUE(peer->Reply(big));
    ASSERT_TRUE(peer->Reply(next));
    std::string collected;
    for (int i = 0; i < 10; ++i)
    {
        collected += ReadText(stream, 10);
        EXPECT_EQ(stream.GetError(), 0);
        if (i == 0)
        {
            // After 10 of the 100 bytes the count is 90: only the kept rest of the first datagram
            // is counted, not the 30-byte datagram queued behind it.
            EXPECT_EQ(stream.GetInputCount(), 90u);
        }
    }
    EXPECT_EQ(collected, big);
    EXPECT_EQ(ReadText(stream, 30), next);
}

TEST_F(UdpClient, SplitNeverHandsOutBytesThatWereNotReceived)
{
    // A short datagram followed by a long one: the rest kept from the first is exactly its own tail.
    ASSERT_TRUE(peer->Reply("0123456789abcdefghij"));
    ASSERT_TRUE(peer->Reply(Pattern(200, 'K')));
    stream.SetTimeouts(100, 100);
    EXPECT_EQ(ReadText(stream, 8), "01234567");
    EXPECT_EQ(stream.GetInputCount(), 12u);
    // The 50 bytes span both datagrams: the 12 kept bytes of the first, then the first 38 of the
    // 200-byte one.
    EXPECT_EQ(ReadText(stream, 50), "89abcdefghij" + Pattern(38, 'K'));
    // Only 162 bytes remain, so this read of 200 returns them and ends at the 100 ms time-out,
    // which sets the error checked below.
    EXPECT_EQ(ReadText(stream, 200), Pattern(200, 'K').substr(38));
    EXPECT_EQ(stream.GetError(), errTimeout);
}

TEST_F(UdpClient, ReadTimesOutAndTimeoutZeroNeverWaits)
{
    stream.SetTimeouts(100, 100);
    EXPECT_EQ(ReadText(stream, 4), "");
    EXPECT_EQ(stream.GetError(), errTimeout);
    stream.SetTimeouts(0, 0);
    EXPECT_EQ(ReadText(stream, 4), "");
    EXPECT_EQ(stream.GetError(), errTimeout);
}

TEST_F(UdpClient, PurgeDropsEveryQueuedDatagramAndTheKeptRest)
{
    ASSERT_TRUE(peer->Reply(Pattern(40, 'a')));
    ASSERT_TRUE(peer->Reply("second"));
    ASSERT_TRUE(peer->Reply("third"));
    EXPECT_EQ(ReadText(stream, 4), "abcd");
    ASSERT_TRUE(WaitForInput(stream, 1));
    // The purge comes with the 36 kept bytes and both queued datagrams present; the next read
    // getting "fresh" shows all of them were dropped.
    stream.PurgeInput();
    ASSERT_TRUE(peer->Reply("fresh"));
    EXPECT_EQ(ReadText(stream, 5), "fresh");
}

TEST_F(UdpClient, PortUnreachableReconnectsInsteadOfRaising)
{
    const uint16_t port = peer->Port();
    peer.reset(); // the instrument's end goes away: the next datagram draws a port-unreachable answer
    EXPECT_EQ(WriteText(stream, "anyone?"), 7u);
    stream.SetTimeouts(300, 300);
    // A RaisedCode of 0 means the unreachable answer was absorbed: the read only times out and the
    // stream stays connected.
    EXPECT_EQ(RaisedCode([&] { ReadText(stream, 1); }), 0);
    EXPECT_EQ(stream.GetError(), errTimeout);
    EXPECT_TRUE(stream.IsConnected());
    int r = 0, w = 0;
    ASSERT_TRUE(stream.GetTimeouts(r, w));
    EXPECT_EQ(r, 300); // the new socket kept the time-outs

    // A new peer bound to the old port receives the next write, so the replacement socket still
    // targets the same address.
    CLoopbackUdpPeer back(port);
    ASSERT_TRUE(back.IsValid());
    EXPECT_EQ(WriteText(stream, "back"), 4u);
    EXPECT_EQ(back.Receive(), "back");
}

class UdpServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stream.Open(ServerName(), ofReadWrite | ofUdp));
        port = LocalPort(stream);
        ASSERT_NE(port, 0);
        stream.SetTimeouts(2000, 2000);
    }

    CIpStream stream;
    uint16_t port = 0;
};

TEST_F(UdpServer, WriteBeforeAnyDatagramSendsNothing)
{
    // Before any datagram arrives the server has no peer, so a write sends 0 bytes and reports
    // errHandleEof.
    EXPECT_FALSE(stream.IsConnected());
    EXPECT_EQ(WriteText(stream, "x"), 0u);
    EXPECT_EQ(stream.GetError(), errHandleEof);
    stream.SetTimeouts(50, 50);
    EXPECT_EQ(ReadText(stream, 1), "");
    EXPECT_EQ(stream.GetError(), errTimeout);
}

TEST_F(UdpServer, KeepsItsFirstPeerAndDropsOtherSenders)
{
    CLoopbackUdpPeer a, b;
    ASSERT_TRUE(a.SendTo(port, "a1"));
    EXPECT_EQ(ReadText(stream, 2), "a1");
    EXPECT_TRUE(stream.IsConnected());

    // b1 arrives between a's two datagrams, yet the read returns a2, so datagrams from a second
    // sender are discarded.
    ASSERT_TRUE(b.SendTo(port, "b1"));
    ASSERT_TRUE(a.SendTo(port, "a2"));
    EXPECT_EQ(ReadText(stream, 2), "a2");

    EXPECT_EQ(WriteText(stream, "to-a"), 4u);
    EXPECT_EQ(a.Receive(), "to-a");
    EXPECT_EQ(b.Receive(50), std::nullopt);

    // A stranger alone does not end a read early: it waits for the peer within the time-out.
    stream.SetTimeouts(100, 100);
    ASSERT_TRUE(b.SendTo(port, "b2"));
    EXPECT_EQ(ReadText(stream, 2), "");
    EXPECT_EQ(stream.GetError(), errTimeout);
}

TEST_F(UdpServer, TakesANewPeerOnlyAfterItWasClosed)
{
    CLoopbackUdpPeer a, b;
    ASSERT_TRUE(a.SendTo(port, "a"));
    EXPECT_EQ(ReadText(stream, 1), "a");
    stream.Close();
    ASSERT_TRUE(stream.Reopen());
    // The fixture's name asks for port 0, so the bound port is read again after Reopen before b
    // sends to it.
    port = LocalPort(stream);
    stream.SetTimeouts(2000, 2000);
    EXPECT_FALSE(stream.IsConnected());
    ASSERT_TRUE(b.SendTo(port, "b"));
    EXPECT_EQ(ReadText(stream, 1), "b");
    EXPECT_EQ(WriteText(stream, "to-b"), 4u);
    EXPECT_EQ(b.Receive(), "to-b");
}

} // namespace
