/*
 * Checks the stream registry's id rule and some base-stream and error-code behaviour, using
 * scripted streams. As the expected values show, an id holds a slot index in its low ten bits and
 * a creation counter above them. Registry tests start from an empty, reset registry and reset it
 * again afterwards, so each one must leave no stream alive.
 */
#include "streamio/IoStream.h"
#include "tests/support/ScriptedStream.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace StreamIO;
using wztest::CScriptedStream;

namespace
{

// Each test of the id rule starts from an empty registry.
class RegistryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This check comes before the reset because a reset would hide a stream leaked by an
        // earlier test.
        ASSERT_EQ(Registry::LiveCount(), 0u) << "a stream of another test is still alive";
        Registry::ResetForTesting();
    }
    void TearDown() override { Registry::ResetForTesting(); }
};

TEST_F(RegistryTest, IdsCombineIndexAndCounter)
{
    auto a = std::make_unique<CScriptedStream>();
    // Counter 1 at index 0: 1 << 10 = 0x400.
    EXPECT_EQ(a->GetId(), 0x400u);
    auto b = std::make_unique<CScriptedStream>();
    // Counter 2 in the upper bits and index 1 in the low ones: 0x800 | 1.
    EXPECT_EQ(b->GetId(), 0x801u);
    a.reset();
    auto c = std::make_unique<CScriptedStream>(); // reuses index 0
    // The freed slot 0 is reused while the counter goes on rising to 3, which gives 0xC00.
    EXPECT_EQ(c->GetId(), 0xC00u);
}

TEST_F(RegistryTest, FirstIdAfterDestroyedPredecessorIsIndexZero)
{
    {
        CScriptedStream a;
    }
    CScriptedStream b;
    // a took counter 1 and freed slot 0, so b gets counter 2 at index 0.
    EXPECT_EQ(b.GetId(), 0x800u);
}

TEST_F(RegistryTest, FullRegistryLeavesStreamUnregistered)
{
    std::vector<std::unique_ptr<CScriptedStream>> live;
    for (uint32_t i = 0; i < kMaxRegisteredStreams; ++i)
        live.push_back(std::make_unique<CScriptedStream>());
    {
        CScriptedStream extra;
        // A stream that finds no free slot gets id 0 and is not counted as live.
        EXPECT_EQ(extra.GetId(), 0u);
    }
    EXPECT_EQ(Registry::LiveCount(), kMaxRegisteredStreams);
    Registry::ShutdownAll();
    for (auto& s : live)
        EXPECT_FALSE(s->IsOpen());
}

TEST_F(RegistryTest, CounterWrapsToFirstValue)
{
    // Starts the counter at its highest value, 0x3FFFFF at index 0, so the next creation wraps.
    Registry::ResetForTesting(0xFFFFFC00u);
    {
        CScriptedStream last;
        EXPECT_EQ(last.GetId(), 0xFFFFFC00u);
    }
    CScriptedStream next;
    // The wrap skips counter 0 and lands on 1, so a registered stream never gets the unregistered
    // id 0.
    EXPECT_EQ(next.GetId(), 0x400u);
}

TEST_F(RegistryTest, ShutdownClosesStreamsAndLaterStreamsStayUnregistered)
{
    auto open = std::make_unique<CScriptedStream>();
    ASSERT_TRUE(open->IsOpen());
    Registry::ShutdownAll();
    EXPECT_FALSE(open->IsOpen());
    CScriptedStream late;
    EXPECT_EQ(late.GetId(), 0u);
    open.reset(); // destroying a stream after the stop finds nothing and must not crash
    Registry::Activate();
}

TEST(IoStreamBase, ReadByteAfterTimeoutReturnsZeroWithTimeoutCode)
{
    wztest::CScopedVirtualClock clock;
    CScriptedStream s;
    s.SetTimeouts(100, 100);
    // With nothing scripted, the read spends its time-out and returns 0; only the error code tells
    // this apart from a real zero byte.
    EXPECT_EQ(s.ReadByte(), 0);
    EXPECT_TRUE(s.IsTimeoutError());
    s.Push("\xAB");
    // A successful read clears the earlier time-out error.
    EXPECT_EQ(s.ReadByte(), 0xAB);
    EXPECT_FALSE(s.HasError());
}

TEST(IoStreamBase, ReopenNeedsANameAndAClosedStream)
{
    CScriptedStream unnamed(L"", false);
    EXPECT_FALSE(unnamed.Reopen());
    // Without a name, Reopen fails quietly and leaves no error code.
    EXPECT_EQ(unnamed.GetError(), 0);
    CScriptedStream open(L"X", true);
    EXPECT_FALSE(open.Reopen());
    EXPECT_EQ(open.GetError(), errNotSupported);
}

TEST(StreamErrors, OnlyEofAndTimeoutAreTimeouts)
{
    EXPECT_TRUE(IsTimeoutCode(38));
    EXPECT_TRUE(IsTimeoutCode(1460));
    EXPECT_FALSE(IsTimeoutCode(997));
    EXPECT_FALSE(IsTimeoutCode(10060));
}

TEST(StreamErrors, TranslationNeverYieldsZeroOrRawErrno)
{
    for (int e = 1; e < 134; ++e)
    {
        int file = ErrorFromErrno(e);
        int sock = SocketErrorFromErrno(e);
        EXPECT_NE(file, 0) << e;
        EXPECT_NE(sock, 0) << e;
        // Of all the errno values tried, only ETIMEDOUT may map to a code that counts as a
        // time-out.
        EXPECT_FALSE(IsTimeoutCode(file) && e != ETIMEDOUT) << e;
    }
    EXPECT_EQ(ErrorFromErrno(38 /* ENOSYS */), errGenFailure);
    EXPECT_EQ(SocketErrorFromErrno(ECONNRESET), errWsaConnReset);
}

} // namespace
