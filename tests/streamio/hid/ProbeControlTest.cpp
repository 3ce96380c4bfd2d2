/*
 * Drives CUsbHostProbeControl against a fake HID backend and a virtual clock. Messages in both
 * directions pass through one feature-report mailbox: byte 1 holds flag bits and the host counter,
 * the low six bits of byte 2 hold the length, and the payload starts at byte 3. The fixture opens
 * a probe whose feature report is 16 bytes long. TearDown checks that closing leaves no manager
 * device and no backend handle behind. Reads, writes, timeouts, flushes, purges and failing or
 * repeated opens are each checked against the mailbox bytes and the count of report calls.
 */
#include "streamio/hid/UsbHostProbeControl.h"
#include "tests/support/FakeHidBackend.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using namespace StreamIO;
using wztest::CFakeProbe;

namespace
{

const std::wstring kPath = L"/dev/hidraw0";
const std::wstring kOtherPath = L"/dev/hidraw1";
// 16 bytes minus the three header bytes leaves 13 payload bytes.
constexpr uint32_t kFeatureLength = 16; // 13 payload bytes

// Consecutive values starting at first, so Bytes(10, 4) is {10, 11, 12, 13}.
std::vector<uint8_t> Bytes(uint8_t first, size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class ProbeControlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pProbe = &m_Backend->AddProbe(kPath, kFeatureLength);
        ASSERT_TRUE(m_Stream.Open(kPath, ofReadWrite));
    }
    void TearDown() override
    {
        m_Stream.Close();
        EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
        EXPECT_EQ(m_Backend->LiveHandles(), 0u);
    }

    // The buffer is trimmed to the count that Read returns, so the 0xEE filler past that count
    // never takes part in a comparison.
    std::vector<uint8_t> ReadBytes(uint32_t count)
    {
        std::vector<uint8_t> buffer(count, 0xEE);
        buffer.resize(m_Stream.Read(buffer.data(), count));
        return buffer;
    }

    // Members are destroyed in reverse order, so m_Stream closes while the clock and the fake
    // backend still exist.
    wztest::CScopedVirtualClock m_Clock;
    wztest::CScopedFakeHidBackend m_Backend;
    CFakeProbe* m_pProbe = nullptr;
    CUsbHostProbeControl m_Stream;
};

TEST_F(ProbeControlTest, ReadTakesMessageAndLeavesMailboxFree)
{
    m_pProbe->PostMessage(Bytes(1, 5), 30);
    EXPECT_EQ(ReadBytes(5), Bytes(1, 5));
    EXPECT_EQ(m_Stream.GetError(), 0);
    std::vector<uint8_t> mailbox = m_pProbe->Mailbox();
    EXPECT_EQ(mailbox[1] & 0x03, 0x01) << "acknowledged";
    EXPECT_EQ(mailbox[2] & 0x3F, 0) << "emptied by the probe";
}

// After the first Read only part of the message has been taken, so the remaining six bytes must
// come from what the stream already holds; an unchanged GetFeature count proves that no report was
// read for them.
TEST_F(ProbeControlTest, RestOfPartTakenMessageComesWithoutPolling)
{
    m_pProbe->PostMessage(Bytes(10, 10));
    EXPECT_EQ(ReadBytes(4), Bytes(10, 4));
    const unsigned polls = m_pProbe->GetFeatureCalls();
    EXPECT_EQ(ReadBytes(6), Bytes(14, 6));
    EXPECT_EQ(m_pProbe->GetFeatureCalls(), polls);
    EXPECT_EQ(m_Stream.GetError(), 0);
}

TEST_F(ProbeControlTest, RestIsNotMixedWithTheProbesNextMessage)
{
    // The probe posts its next message as soon as the first is acknowledged, so the polls that follow
    // the first Read already see the second one.
    m_pProbe->PostMessage(Bytes(10, 10));
    // Both messages are queued at once, so after the first is acknowledged the probe's second
    // message is already visible when the rest of the first is handed out.
    m_pProbe->PostMessage(Bytes(100, 10));
    EXPECT_EQ(ReadBytes(4), Bytes(10, 4));
    EXPECT_EQ(ReadBytes(6), Bytes(14, 6));
    EXPECT_EQ(ReadBytes(10), Bytes(100, 10));
}

// The first read takes 8 of the 10 bytes. The next read of 6 gets the 2 leftover bytes (18, 19)
// and then 4 from the next message (100 to 103), leaving 104 to 109 for the third read.
TEST_F(ProbeControlTest, ShortRestIsCompletedFromTheNextMessage)
{
    m_pProbe->PostMessage(Bytes(10, 10));
    m_pProbe->PostMessage(Bytes(100, 10));
    EXPECT_EQ(ReadBytes(8), Bytes(10, 8));
    std::vector<uint8_t> expected = {18, 19, 100, 101, 102, 103};
    EXPECT_EQ(ReadBytes(6), expected);
    EXPECT_EQ(ReadBytes(6), Bytes(104, 6));
}

TEST_F(ProbeControlTest, CountsOutOfRangeReturnNothingAndTouchNoReport)
{
    const unsigned polls = m_pProbe->GetFeatureCalls();
    uint8_t buffer[kFeatureLength] = {};
    // For both Read and Write, counts of 0, 14 (one more than the 13 payload bytes) and 16 return
    // 0 with no error set, and the unchanged poll count shows that no report was touched.
    for (uint32_t count : {0u, kFeatureLength - 2, kFeatureLength})
    {
        EXPECT_EQ(m_Stream.Read(buffer, count), 0u) << count;
        EXPECT_EQ(m_Stream.GetError(), 0) << count;
        EXPECT_EQ(m_Stream.Write(buffer, count), 0u) << count;
        EXPECT_EQ(m_Stream.GetError(), 0) << count;
    }
    EXPECT_EQ(m_pProbe->GetFeatureCalls(), polls);
}

TEST_F(ProbeControlTest, ReadTimesOutWithNothing)
{
    // The 2000 passed with this message keeps it out of the mailbox for longer than the read
    // waits, so the read ends with errTimeout after at least 500 ms of virtual time.
    m_pProbe->PostMessage(Bytes(1, 3), 2000);
    const uint64_t start = m_Clock->NowMs();
    EXPECT_TRUE(ReadBytes(3).empty());
    EXPECT_EQ(m_Stream.GetError(), errTimeout);
    EXPECT_GE(m_Clock->NowMs() - start, 500u);
}

TEST_F(ProbeControlTest, ZeroTimeoutPollsOnce)
{
    // With a read timeout of zero the stream reads the mailbox exactly once before reporting a
    // timeout.
    ASSERT_TRUE(m_Stream.SetTimeouts(0, 0));
    const unsigned polls = m_pProbe->GetFeatureCalls();
    EXPECT_TRUE(ReadBytes(1).empty());
    EXPECT_EQ(m_pProbe->GetFeatureCalls(), polls + 1);
    EXPECT_TRUE(m_Stream.IsTimeoutError());
}

TEST_F(ProbeControlTest, OversizedLengthFieldIsBoundedByTheReport)
{
    // Header plus payload: 9 bytes minus 3 leaves 6 payload bytes, while the length field below
    // claims 63.
    CFakeProbe& small = m_Backend->AddProbe(kOtherPath, 9); // 6 payload bytes
    CUsbHostProbeControl stream;
    ASSERT_TRUE(stream.Open(kOtherPath, ofReadWrite));
    // A device message that claims 63 bytes in a report that holds 6.
    small.SetMailbox({0, 0x20, 0x3F, 1, 2, 3, 4, 5, 6});
    std::vector<uint8_t> buffer(6, 0xEE);
    EXPECT_EQ(stream.Read(buffer.data(), 4), 4u);
    // The report holds 6 payload bytes and 4 were already taken, so only 5 and 6 remain, whatever
    // the length field claims.
    EXPECT_EQ(stream.Read(buffer.data(), 6), 2u) << "only the report's two remaining bytes";
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(buffer[1], 6);
    stream.Close();
}

TEST_F(ProbeControlTest, WriteDeliversMessagesWithRaisedHostCounter)
{
    // The probe takes each host message only after a delay of 20, so Write has to wait for it to
    // be taken. The counter in bits 2 to 4 of byte 1 goes from 1 to 2 across the two writes, and
    // bit 0 together with a zero length field mark the mailbox as free again.
    m_pProbe->SetTakeDelay(20);
    const std::vector<uint8_t> first = {'I', 'D', '?'};
    EXPECT_EQ(m_Stream.Write(first.data(), 3), 3u);
    EXPECT_EQ(m_Stream.GetError(), 0);
    EXPECT_EQ((m_pProbe->Mailbox()[1] >> 2) & 7, 1);
    const std::vector<uint8_t> second = {'V'};
    EXPECT_EQ(m_Stream.Write(second.data(), 1), 1u);
    std::vector<uint8_t> mailbox = m_pProbe->Mailbox();
    EXPECT_EQ((mailbox[1] >> 2) & 7, 2);
    EXPECT_EQ(mailbox[1] & 0x01, 0x01) << "free again";
    EXPECT_EQ(mailbox[2] & 0x3F, 0);
    ASSERT_EQ(m_pProbe->HostMessages().size(), 2u);
    EXPECT_EQ(m_pProbe->HostMessages()[0], first);
    EXPECT_EQ(m_pProbe->HostMessages()[1], second);
}

TEST(ProbeControlWriteLimit, CountIsBoundedByReportAndLengthField)
{
    struct SCase
    {
        uint32_t nFeatureLength;
        uint32_t nCount;
        uint32_t nWritten;
    };
    // The limit is the smaller of the report's payload and the six-bit length field. For a 16-byte
    // report, 13 fits and 14 is refused. For an 80-byte report, 77 payload bytes would fit, but 63
    // is the largest length the field can hold, so 64 is refused. A refused count returns 0
    // without setting an error.
    const SCase cases[] = {
        {16, 13, 13},
        {16, 14, 0}, // L - 3
        {80, 63, 63},
        {80, 64, 0}, // the six-bit length field
    };
    wztest::CScopedVirtualClock clock;
    wztest::CScopedFakeHidBackend backend;
    for (const SCase& c : cases)
    {
        const std::wstring path = L"/dev/hidraw" + std::to_wstring(c.nFeatureLength);
        // Two cases share each report length and therefore a path, so the probe is added only
        // once. Each iteration's stream is destroyed before the next Open on the same path, which
        // would otherwise be refused as a second channel.
        if (backend->Find(path) == nullptr) backend->AddProbe(path, c.nFeatureLength);
        CUsbHostProbeControl stream;
        ASSERT_TRUE(stream.Open(path, ofReadWrite));
        const std::vector<uint8_t> data = Bytes(0, c.nCount);
        EXPECT_EQ(stream.Write(data.data(), c.nCount), c.nWritten) << c.nFeatureLength << "/" << c.nCount;
        EXPECT_EQ(stream.GetError(), 0);
        if (c.nWritten != 0)
        {
            EXPECT_EQ(backend->Find(path)->HostMessages().back(), data);
        }
    }
}

TEST_F(ProbeControlTest, UntakenWriteIsWithdrawnAndCountsAsUnwritten)
{
    // A probe that never takes the message makes Write time out. Write then reports 0 bytes and
    // leaves the mailbox released: bit 0 is set and the length is zero.
    m_pProbe->SetTakeDelay(CFakeProbe::kNever);
    const std::vector<uint8_t> data = {1, 2, 3};
    EXPECT_EQ(m_Stream.Write(data.data(), 3), 0u);
    EXPECT_EQ(m_Stream.GetError(), errTimeout);
    std::vector<uint8_t> mailbox = m_pProbe->Mailbox();
    EXPECT_EQ(mailbox[1] & 0x01, 0x01) << "released";
    EXPECT_EQ(mailbox[2] & 0x3F, 0);
}

TEST_F(ProbeControlTest, WriteWaitsForTheProbesUntakenMessageThenReleasesTheMailbox)
{
    // An untaken probe message fills the mailbox, so the host message cannot be posted: Write
    // times out, nothing is delivered, and the mailbox length ends at zero.
    m_pProbe->PostMessage(Bytes(1, 4));
    const std::vector<uint8_t> data = {9};
    EXPECT_EQ(m_Stream.Write(data.data(), 1), 0u);
    EXPECT_EQ(m_Stream.GetError(), errTimeout);
    EXPECT_TRUE(m_pProbe->HostMessages().empty());
    EXPECT_EQ(m_pProbe->Mailbox()[2] & 0x3F, 0);
}

TEST_F(ProbeControlTest, FlushWithdrawsOnlyAnUntakenHostMessage)
{
    const unsigned sets = m_pProbe->SetFeatureCalls();
    // A mailbox already taken and empty needs no report write. The second state below holds an
    // untaken host message, and Flush withdraws it with exactly one SetFeature.
    m_pProbe->SetMailbox({0, 0x03, 0x00}); // taken and empty: nothing to do
    m_Stream.Flush();
    EXPECT_EQ(m_pProbe->SetFeatureCalls(), sets);

    m_pProbe->SetTakeDelay(CFakeProbe::kNever);
    m_pProbe->SetMailbox({0, 0x02, 0x02, 7, 8}); // a host message the probe has not taken
    m_Stream.Flush();
    EXPECT_EQ(m_pProbe->SetFeatureCalls(), sets + 1);
    EXPECT_EQ(m_pProbe->Mailbox()[1] & 0x03, 0x03);
    EXPECT_EQ(m_pProbe->Mailbox()[2] & 0x3F, 0);
}

TEST_F(ProbeControlTest, FailedOrVanishedReportRaises)
{
    // A failing GetFeature raises a CStreamException that carries both the code and the device
    // path, and GetError keeps the code afterwards. Once the probe is unplugged, Write raises as
    // well and sets errDeviceRemoved.
    m_pProbe->FailGetFeature(errGenFailure);
    uint8_t byte = 0;
    try
    {
        m_Stream.Read(&byte, 1);
        ADD_FAILURE() << "no exception";
    }
    catch (const CStreamException& e)
    {
        EXPECT_EQ(e.GetCode(), errGenFailure);
        EXPECT_EQ(e.GetName(), kPath);
    }
    EXPECT_EQ(m_Stream.GetError(), errGenFailure);
    m_pProbe->FailGetFeature(0);
    m_pProbe->Unplug();
    EXPECT_THROW(m_Stream.Write(&byte, 1), CStreamException);
    EXPECT_EQ(m_Stream.GetError(), errDeviceRemoved);
}

TEST_F(ProbeControlTest, OpenOnAnOpenStreamIsRefusedAndChangesNothing)
{
    m_Backend->AddProbe(kOtherPath, 40);
    // A stream that is already open refuses both Open and Reopen with errNotSupported. Its name,
    // flags, report length and manager entry stay as they were, and it still reads.
    EXPECT_FALSE(m_Stream.Open(kOtherPath, ofRead));
    EXPECT_EQ(m_Stream.GetError(), errNotSupported);
    EXPECT_EQ(m_Stream.GetName(), kPath);
    EXPECT_EQ(m_Stream.GetOpenFlags(), uint32_t{ofReadWrite});
    EXPECT_EQ(m_Stream.GetReportLength(), kFeatureLength);
    EXPECT_TRUE(m_Stream.IsOpen());
    EXPECT_EQ(GetProbeManager().DeviceCount(), 1u);
    EXPECT_FALSE(m_Stream.Reopen());
    EXPECT_EQ(m_Stream.GetError(), errNotSupported);
    m_pProbe->PostMessage(Bytes(1, 2));
    EXPECT_EQ(ReadBytes(2), Bytes(1, 2));
}

TEST_F(ProbeControlTest, RefusedSecondChannelDoesNotReleaseTheFirstOnClose)
{
    {
        // A second channel on a path that is already open is refused. Neither its CloseOrThrow nor
        // its destructor may release the device handle that the first stream holds, so one live
        // handle must remain.
        CUsbHostProbeControl second;
        EXPECT_FALSE(second.Open(kPath, ofReadWrite));
        EXPECT_EQ(second.GetError(), errNotSupported);
        EXPECT_FALSE(second.IsOpen());
        second.CloseOrThrow();
    } // and its destructor
    EXPECT_TRUE(m_Stream.IsOpen());
    EXPECT_EQ(m_pProbe->LiveDeviceHandles(), 1);
    m_pProbe->PostMessage(Bytes(1, 2));
    EXPECT_EQ(ReadBytes(2), Bytes(1, 2));
}

TEST_F(ProbeControlTest, ReopenAfterCloseUsesTheStoredName)
{
    m_Stream.Close();
    EXPECT_FALSE(m_Stream.IsOpen());
    EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
    // Reopen uses the path stored at the last Open. A stream that was never opened has no stored
    // path, so its Reopen fails and leaves the error at 0.
    EXPECT_TRUE(m_Stream.Reopen());
    EXPECT_TRUE(m_Stream.IsOpen());

    CUsbHostProbeControl unnamed;
    EXPECT_FALSE(unnamed.Reopen());
    EXPECT_EQ(unnamed.GetError(), 0);
}

TEST(ProbeControlOpen, FailedOpenRaisesAndKeepsNoChannel)
{
    struct SCase
    {
        const char* szWhat;
        uint32_t nFeatureLength;
        int nFailLengths;
        int nFailGet;
        bool bRaises;
        int nCode;
    };
    // A 3-byte report leaves no room for payload after the header, and a zero length means the
    // probe has no feature report; both raise errBadLength. Unreadable capabilities raise with the
    // backend's code. A failing first mailbox read makes Open return false without raising. In
    // every case no device or handle is left behind.
    const SCase cases[] = {
        {"report of 3 bytes", 3, 0, 0, true, errBadLength},
        {"no feature report", 0, 0, 0, true, errBadLength},
        {"capabilities unreadable", 16, errGenFailure, 0, true, errGenFailure},
        {"first mailbox read fails", 16, 0, errDeviceRemoved, false, errDeviceRemoved},
    };
    wztest::CScopedVirtualClock clock;
    wztest::CScopedFakeHidBackend backend;
    int n = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::wstring path = L"/dev/hidraw" + std::to_wstring(n++);
        CFakeProbe& probe = backend->AddProbe(path, c.nFeatureLength);
        probe.FailLengths(c.nFailLengths);
        probe.FailGetFeature(c.nFailGet);
        CUsbHostProbeControl stream;
        if (c.bRaises)
            EXPECT_THROW(stream.Open(path, ofReadWrite), CStreamException);
        else
            EXPECT_FALSE(stream.Open(path, ofReadWrite));
        EXPECT_EQ(stream.GetError(), c.nCode);
        EXPECT_FALSE(stream.IsOpen());
        EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
        EXPECT_EQ(probe.LiveDeviceHandles(), 0);
    }
}

TEST(ProbeControlOpen, MissingDeviceRaisesWithItsPath)
{
    // No probe is added to the backend, so the path does not exist and Open raises errFileNotFound
    // with that path.
    wztest::CScopedFakeHidBackend backend;
    CUsbHostProbeControl stream;
    try
    {
        stream.Open(L"/dev/hidraw7", ofReadWrite);
        ADD_FAILURE() << "no exception";
    }
    catch (const CStreamException& e)
    {
        EXPECT_EQ(e.GetCode(), errFileNotFound);
        EXPECT_EQ(e.GetName(), L"/dev/hidraw7");
    }
    EXPECT_EQ(stream.GetError(), errFileNotFound);
    EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
}

TEST_F(ProbeControlTest, PurgeDropsWaitingMessagesAndRestoresTimeouts)
{
    // PurgeInput must drop both waiting messages and leave the timeouts at the 700 and 300 set
    // here. The read afterwards returns only the message posted after the purge.
    ASSERT_TRUE(m_Stream.SetTimeouts(700, 300));
    m_pProbe->PostMessage(Bytes(1, 5));
    m_pProbe->PostMessage(Bytes(20, 3));
    m_Stream.PurgeInput();
    int readMs = 0;
    int writeMs = 0;
    ASSERT_TRUE(m_Stream.GetTimeouts(readMs, writeMs));
    EXPECT_EQ(readMs, 700);
    EXPECT_EQ(writeMs, 300);
    m_pProbe->PostMessage(Bytes(50, 2));
    EXPECT_EQ(ReadBytes(2), Bytes(50, 2));
}

} // namespace
