/*
 * Drives CUsbHostProbeData against the fake backend and virtual clock. The stream reads probe
 * input reports through a pipe: byte 1 carries the sequence number and length, and the payload
 * starts at byte 2. A report counts only when its sequence number differs from the previous one,
 * and payloads are joined across reports until the count is reached or the read times out. The
 * fixture opens a probe with a 16-byte feature report and a 10-byte input report. TearDown checks
 * that no manager device or handle outlives Close.
 */
#include "streamio/hid/UsbHostProbeControl.h"
#include "streamio/hid/UsbHostProbeData.h"
#include "tests/support/FakeHidBackend.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace StreamIO;
using wztest::CFakeProbe;

namespace
{

const std::wstring kPath = L"/dev/hidraw3";
// 10 bytes minus the two header bytes leaves 8 payload bytes.
constexpr uint32_t kInputLength = 10; // 8 payload bytes

class ProbeDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pProbe = &m_Backend->AddProbe(kPath, 16, kInputLength);
        ASSERT_TRUE(m_Stream.Open(kPath, ofReadWrite));
    }
    void TearDown() override
    {
        m_Stream.Close();
        EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
        EXPECT_EQ(m_Backend->LiveHandles(), 0u);
    }

    std::string ReadText(uint32_t count)
    {
        std::string text(count, '\0');
        text.resize(m_Stream.Read(text.data(), count));
        return text;
    }
    void Push(uint8_t sequence, const std::string& text, uint32_t delayMs = 0)
    {
        m_pProbe->PushInput(sequence, std::vector<uint8_t>(text.begin(), text.end()), delayMs);
    }

    wztest::CScopedVirtualClock m_Clock;
    wztest::CScopedFakeHidBackend m_Backend;
    CFakeProbe* m_pProbe = nullptr;
    CUsbHostProbeData m_Stream;
};

TEST_F(ProbeDataTest, OnlyReportsWithANewSequenceNumberCount)
{
    // Sequence 0 and the repeated 1 are skipped, so only "abc" and the "de" that arrives 40 later
    // are read. That gives "abcde", with sequence 2 as the last one counted.
    Push(0, "zero"); // the same number as the empty report after opening
    Push(1, "abc");
    Push(1, "xyz"); // a repeat, however its payload looks
    Push(2, "de", 40);
    EXPECT_EQ(ReadText(5), "abcde");
    EXPECT_EQ(m_Stream.GetError(), 0);
    EXPECT_EQ(m_Stream.GetReportSequence(), 2u);
}

// Three reports are joined for one read of 18 bytes, more than the 8 that a single report holds.
TEST_F(ProbeDataTest, CountIsNotBoundedByTheReport)
{
    Push(1, "01234567");
    Push(2, "89ABCDEF");
    Push(3, "GH");
    EXPECT_EQ(ReadText(18), "0123456789ABCDEFGH");
}

TEST_F(ProbeDataTest, RestOfAReportComesWithoutReading)
{
    Push(1, "abcdefgh");
    Push(2, "ijk");
    EXPECT_EQ(ReadText(3), "abc");
    // The rest "defgh" is served from the bytes the stream holds, which the unchanged count of
    // pending input reports proves.
    const size_t pending = m_pProbe->PendingInput();
    EXPECT_EQ(ReadText(5), "defgh");
    EXPECT_EQ(m_pProbe->PendingInput(), pending);
    EXPECT_EQ(ReadText(3), "ijk");
}

TEST_F(ProbeDataTest, OversizedLengthFieldIsBoundedByTheReport)
{
    CFakeProbe& small = m_Backend->AddProbe(L"/dev/hidraw4", 16, 6); // 4 payload bytes
    CUsbHostProbeData stream;
    ASSERT_TRUE(stream.Open(L"/dev/hidraw4", ofRead));
    // Both reports claim 15 bytes, but each is cut to its 4 payload bytes. The second counts as a
    // new report, which gives "abcdefgh", and the read then times out waiting for the remaining 12
    // bytes.
    small.PushInputRaw({0, 0x2F, 'a', 'b', 'c', 'd'}); // claims 15 bytes
    small.PushInputRaw({0, 0x4F, 'e', 'f', 'g', 'h'});
    std::string text(20, '\0');
    text.resize(stream.Read(text.data(), 20));
    EXPECT_EQ(text, "abcdefgh");
    EXPECT_EQ(stream.GetError(), errTimeout);
    stream.Close();
}

TEST_F(ProbeDataTest, TimeoutReturnsWhatArrived)
{
    Push(1, "ab");
    // "cd" arrives after 5000, beyond the read timeout. The read therefore returns the partial
    // "ab" with errTimeout instead of nothing.
    Push(2, "cd", 5000);
    const uint64_t start = m_Clock->NowMs();
    EXPECT_EQ(ReadText(4), "ab");
    EXPECT_EQ(m_Stream.GetError(), errTimeout);
    EXPECT_GE(m_Clock->NowMs() - start, 500u);

    ASSERT_TRUE(m_Stream.SetTimeouts(0, 0));
    EXPECT_EQ(ReadText(1), "");
    EXPECT_TRUE(m_Stream.IsTimeoutError());
}

TEST_F(ProbeDataTest, WriteSendsNothing)
{
    const char data[] = "x";
    // A data channel accepts no writes: Write returns 0 and sets no error.
    EXPECT_EQ(m_Stream.Write(data, 1), 0u);
    EXPECT_EQ(m_Stream.GetError(), 0);
}

TEST_F(ProbeDataTest, PurgeDropsQueuedReports)
{
    Push(1, "old");
    Push(2, "older");
    m_Stream.PurgeInput();
    EXPECT_EQ(m_pProbe->PendingInput(), 0u);
    int readMs = 0;
    int writeMs = 0;
    // The fixture never sets timeouts, so 500 and 100 are the defaults, and the purge leaves them
    // unchanged.
    m_Stream.GetTimeouts(readMs, writeMs);
    EXPECT_EQ(readMs, 500);
    EXPECT_EQ(writeMs, 100);
    Push(3, "new");
    EXPECT_EQ(ReadText(3), "new");
}

TEST_F(ProbeDataTest, VanishedProbeRaises)
{
    m_pProbe->Unplug();
    char byte = 0;
    EXPECT_THROW(m_Stream.Read(&byte, 1), CStreamException);
    EXPECT_EQ(m_Stream.GetError(), errDeviceRemoved);
}

TEST_F(ProbeDataTest, SecondDataChannelIsRefused)
{
    CUsbHostProbeData second;
    // The refused second channel neither opens the pipe again nor disturbs the first stream when
    // closed. Open on the already open stream is refused as well, so the pipe has been opened only
    // once.
    EXPECT_FALSE(second.Open(kPath, ofRead));
    EXPECT_EQ(second.GetError(), errNotSupported);
    second.Close();
    EXPECT_TRUE(m_Stream.IsOpen());
    EXPECT_FALSE(m_Stream.Open(kPath, ofRead)) << "already open";
    EXPECT_EQ(m_Stream.GetError(), errNotSupported);
    EXPECT_EQ(m_pProbe->PipeOpens(), 1u);
}

TEST(ProbeDataOpen, FailedOpenRaisesAndKeepsNeitherPipeNorChannel)
{
    struct SCase
    {
        const char* szWhat;
        uint32_t nInputLength;
        int nFailPipe;
        int nCode;
    };
    // An input report of 2 bytes has no room for payload after the header, so it gives
    // errBadLength. A pipe that cannot be opened passes its own code on. Both cases must leave no
    // device and no handle behind.
    const SCase cases[] = {
        {"input report of 2 bytes", 2, 0, errBadLength},
        {"pipe cannot be opened", 10, errAccessDenied, errAccessDenied},
    };
    wztest::CScopedVirtualClock clock;
    wztest::CScopedFakeHidBackend backend;
    int n = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::wstring path = L"/dev/hidraw" + std::to_wstring(n++);
        CFakeProbe& probe = backend->AddProbe(path, 16, c.nInputLength);
        probe.FailOpenPipe(c.nFailPipe);
        CUsbHostProbeData stream;
        EXPECT_THROW(stream.Open(path, ofRead), CStreamException);
        EXPECT_EQ(stream.GetError(), c.nCode);
        EXPECT_FALSE(stream.IsOpen());
        EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
        EXPECT_EQ(backend->LiveHandles(), 0u);
    }
}

} // namespace
