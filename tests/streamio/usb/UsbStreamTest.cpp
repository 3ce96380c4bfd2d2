/*
 * Checks the USB host stream once for each transport, on fake buses whose devices play back
 * scripted packets on a virtual clock and record the transfers, packets, halts and handles the
 * stream produces. Most tests script the fixture's device. Tests that loop over cases build a new
 * bus and device for each case, so queued packets and counters start empty. The checks cover
 * rounding reads up to whole packets, keeping surplus bytes, ending writes with a zero-length
 * packet, time-outs and cancellation, stalls, removal, re-enumeration, open and close failures,
 * and pipe selection. RaisedCode turns a thrown stream exception into its code, so errors can be
 * compared by value.
 */
#include "streamio/usb/UsbEnumerate.h"
#include "streamio/usb/UsbHostStream.h"
#include "streamio/usb/WinUsbHostStream.h"
#include "tests/support/FakeUsbBackend.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace StreamIO
{
// Lives in the StreamIO namespace so googletest finds it by argument-dependent lookup when it
// prints a test parameter in a failure message.
void PrintTo(NUsbTransport transport, std::ostream* os)
{
    *os << (transport == NUsbTransport::WinUsb ? "WinUSB" : "bulk");
}
} // namespace StreamIO

using namespace StreamIO;
using wztest::CFakeUsbBackend;
using wztest::CFakeUsbDevice;

namespace
{

// The fixture device's in and out endpoint addresses; in USB the set high bit of 0x81 marks the
// device-to-host direction.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x01;
// A marker for SReadCase errors: when a case gives it, the check accepts any code IsTimeoutError
// accepts instead of comparing one code.
constexpr int kAnyTimeout = -1; // expected error: 38 or 1460, whichever

// Both stream kinds come back through the base class, so every test drives them through the same
// interface.
std::unique_ptr<CUsbHostStream> MakeStream(NUsbTransport transport)
{
    if (transport == NUsbTransport::WinUsb) return std::make_unique<CWinUsbHostStream>();
    return std::make_unique<CUsbHostStream>();
}

// Gives each parameterised test the suffix Bulk or WinUsb in its name.
std::string TransportName(const ::testing::TestParamInfo<NUsbTransport>& info)
{
    return info.param == NUsbTransport::WinUsb ? "WinUsb" : "Bulk";
}

// Returns the code of a CStreamException thrown by action, or 0 when action returns normally;
// other exception types pass through, and a thrown code of 0 looks the same as no throw.
int RaisedCode(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const CStreamException& e)
    {
        return e.GetCode();
    }
    return 0;
}

// One instrument at usb:1-2.4 with bulk out 0x01 and bulk in 0x81 of 64 bytes, on a virtual clock.
class UsbStreamTest : public ::testing::TestWithParam<NUsbTransport>
{
protected:
    bool IsWinUsb() const { return GetParam() == NUsbTransport::WinUsb; }
    // Picks the expected value for the transport under test; for example, Expected(errHandleEof,
    // errTimeout) gives errTimeout when the parameter is WinUsb.
    int Expected(int bulk, int winUsb) const { return IsWinUsb() ? winUsb : bulk; }

    // Uses EXPECT_TRUE because googletest's ASSERT macros only work in functions that return void;
    // after a failed open the stream is still handed back.
    std::unique_ptr<CUsbHostStream> OpenStream(uint32_t flags = ofReadWrite)
    {
        auto stream = MakeStream(GetParam());
        EXPECT_TRUE(stream->Open(device.StreamName(), flags));
        return stream;
    }

    // Sizes the string for count bytes, then cuts it to the number Read returned, so a short or
    // empty read yields only the bytes that arrived.
    std::string ReadText(CUsbHostStream& stream, uint32_t count)
    {
        std::string text(count, '\0');
        text.resize(stream.Read(text.data(), count));
        return text;
    }

    // Declared before bus, so the virtual clock is set up first and removed last; device can use
    // bus in its initialiser because members are initialised in declaration order.
    wztest::CScopedVirtualClock clock;
    CFakeUsbBackend bus;
    // The fixture's only device; tests script it through this reference.
    CFakeUsbDevice& device = bus.AddDevice(0x1A2B, 0x0001, L"usb:1-2.4");
};

// One scripted in packet: its bytes and the delay in milliseconds passed to QueuePacket.
struct SScriptedPacket
{
    std::string text;
    uint32_t nDelayMs;
};

struct SReadCase
{
    const char* name;
    // Read time-out in milliseconds given to SetTimeouts; the cases use -1 for no limit and 0 for
    // no waiting.
    int nTimeout;
    std::vector<SScriptedPacket> packets;
    // Bytes asked of a single Read call; expected is what ReadText must then return.
    uint32_t nCount;
    std::string expected;
    // GetError after the read for each transport: 0 for none, or kAnyTimeout to accept any
    // time-out code.
    int nBulkError;
    int nWinUsbError;
};

TEST_P(UsbStreamTest, ReadFollowsTheTransferRules)
{
    // Six passes of the loop make 60 bytes and the seventh makes 70; cut to 64, that is six copies
    // of the digits and then 0123, the first 64 bytes of the no-limit case's seven packets.
    std::string sixtyFour;
    while (sixtyFour.size() < 64)
        sixtyFour += "0123456789";
    sixtyFour.resize(64);
    // Where a read gets fewer bytes than it asked for, the bulk stream reports errHandleEof and
    // WinUSB reports errTimeout. The exceptions are the trickle case, where both report
    // errTimeout, and the full-packet case, where bulk may give either time-out code.
    const SReadCase cases[] = {
        {"zero bytes need no data", 500, {}, 0, "", 0, 0},
        {"whole answer in one packet", 500, {{"HELLO", 0}}, 5, "HELLO", 0, 0},
        {"answer after a delay within the time-out", 500, {{"HELLO", 450}}, 5, "HELLO", 0, 0},
        {"nothing arrives", 500, {}, 5, "", errHandleEof, errTimeout},
        {"short packet then silence", 500, {{"ABC", 300}}, 10, "ABC", errHandleEof, errTimeout},
        {"answer trickles past the time-out",
         500,
         {{"AB", 300}, {"CD", 600}},
         10,
         "ABCD",
         errTimeout,
         errTimeout},
        {"no limit waits for every packet",
         -1,
         {{"0123456789", 1000},
          {"0123456789", 2000},
          {"0123456789", 3000},
          {"0123456789", 4000},
          {"0123456789", 5000},
          {"0123456789", 6000},
          {"0123456789", 7000}},
         64,
         sixtyFour,
         0,
         0},
        {"no waiting takes what is there", 0, {{"NOW", 0}, {"LATE", 10}}, 7, "NOW", errHandleEof, errTimeout},
        {"full packet then silence",
         500,
         {{std::string(64, 'F'), 0}},
         100,
         std::string(64, 'F'),
         kAnyTimeout,
         errTimeout},
    };
    for (const SReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new bus per case keeps each case's queued packets, overflow count and transfers apart
        // from the others.
        CFakeUsbBackend caseBus;
        CFakeUsbDevice& dev = caseBus.AddDevice(0x1A2B, 0x0001, L"usb:1-3");
        for (const SScriptedPacket& p : c.packets)
            dev.QueuePacket(kIn, p.text, p.nDelayMs);
        auto stream = MakeStream(GetParam());
        ASSERT_TRUE(stream->Open(dev.StreamName(), ofReadWrite));
        // The 100 ms write time-out plays no part here, since only reads are made.
        stream->SetTimeouts(c.nTimeout, 100);

        EXPECT_EQ(ReadText(*stream, c.nCount), c.expected);
        int expected = Expected(c.nBulkError, c.nWinUsbError);
        if (expected == kAnyTimeout)
            EXPECT_TRUE(stream->IsTimeoutError()) << stream->GetError();
        else
            EXPECT_EQ(stream->GetError(), expected);
        // Every case must end with no overflowed transfer and nothing in flight, whatever error it
        // reports.
        EXPECT_EQ(dev.Overflows(), 0u);
        EXPECT_EQ(dev.InFlight(), 0u) << "a transfer was left in flight";
    }
}

TEST_P(UsbStreamTest, ZeroByteReadStartsNoTransfer)
{
    auto stream = OpenStream();
    uint8_t byte = 0;
    // A count of 0 returns at once with no error, and the device sees no in transfer at all.
    EXPECT_EQ(stream->Read(&byte, 0), 0u);
    EXPECT_EQ(stream->GetError(), 0);
    EXPECT_TRUE(device.InTransferLengths(kIn).empty());
}

TEST_P(UsbStreamTest, ByteReadsGetEveryByteOfOnePacket)
{
    // The engine reads answers byte by byte; the host must still ask for whole packets and keep the rest.
    device.QueuePacket(kIn, "ABCDEFGH");
    auto stream = OpenStream();
    std::string got;
    for (int i = 0; i < 8; ++i)
    {
        got += static_cast<char>(stream->ReadByte());
        ASSERT_EQ(stream->GetError(), 0);
    }
    EXPECT_EQ(got, "ABCDEFGH");
    // A single transfer of 64 bytes, the endpoint's packet size, served all eight calls.
    EXPECT_EQ(device.InTransferLengths(kIn), std::vector<uint32_t>{64});
    EXPECT_EQ(device.Overflows(), 0u);
}

TEST_P(UsbStreamTest, SurplusBytesLeadTheNextReads)
{
    // The first read takes 1234 and keeps 56. The second returns the kept 56, then 78 from a
    // transfer that got 789, and keeps 9.
    device.QueuePacket(kIn, "123456");
    device.QueuePacket(kIn, "789");
    auto stream = OpenStream();
    EXPECT_EQ(ReadText(*stream, 4), "1234");
    EXPECT_EQ(ReadText(*stream, 4), "5678"); // two kept bytes, then a transfer for the other two
    EXPECT_EQ(stream->GetError(), 0);
    // The 9 comes from the kept bytes, so the three reads cost only two transfers.
    EXPECT_EQ(ReadText(*stream, 1), "9");
    EXPECT_EQ(device.InTransferLengths(kIn), (std::vector<uint32_t>{64, 64}));
}

TEST_P(UsbStreamTest, ReadsAskForWholePacketsOfTheEndpoint)
{
    // With 512-byte packets, a read of 1000 bytes is rounded up to a 1024-byte transfer. That
    // transfer gets 512 a and 512 b, and keeps 24 b.
    device.SetEndpoints(0, 0, {{kOut, ueBulk, 512}, {kIn, ueBulk, 512}});
    device.QueuePacket(kIn, std::string(512, 'a'));
    device.QueuePacket(kIn, std::string(512, 'b'));
    device.QueuePacket(kIn, std::string(7, 'c'));
    auto stream = OpenStream();
    EXPECT_EQ(ReadText(*stream, 1000), std::string(512, 'a') + std::string(488, 'b'));
    // The 24 kept b bytes leave 7 to fetch, which rounds up to one 512-byte transfer that gets the
    // 7 c bytes.
    EXPECT_EQ(ReadText(*stream, 31), std::string(24, 'b') + std::string(7, 'c'));
    EXPECT_EQ(device.InTransferLengths(kIn), (std::vector<uint32_t>{1024, 512}));
    EXPECT_EQ(device.Overflows(), 0u);
}

TEST_P(UsbStreamTest, PurgeInputDropsKeptBytes)
{
    // A stray byte kept from the last packet must not pass for the next exchange's reply byte.
    device.QueuePacket(kIn, "AB");
    device.QueuePacket(kIn, "CD");
    auto stream = OpenStream();
    EXPECT_EQ(ReadText(*stream, 1), "A");
    // Reading 1 byte of AB kept B; after the purge, the next read has to fetch the CD packet.
    stream->PurgeInput();
    EXPECT_EQ(ReadText(*stream, 1), "C");
}

TEST_P(UsbStreamTest, LongReadsMoveInBoundedTransfers)
{
    // Short packets end every transfer, so a read of 256 KiB takes thousands of them; each asks for at
    // most one piece of whole packets, however much of the read is still missing.
    device.SetEndpoints(0, 0, {{kOut, ueBulk, 32}, {kIn, ueBulk, 32}});
    // 262144 bytes in 31-byte packets: 8456 full packets make 262136 bytes, and the last packet is
    // trimmed to the 8 bytes left, 8457 packets in all.
    constexpr uint32_t kCount = 256 * 1024;
    std::string expected;
    for (uint32_t i = 0; expected.size() < kCount; ++i)
    {
        // Each packet is a single letter, cycling a to z, so a packet that is out of place shows
        // in the comparison.
        std::string packet(31, static_cast<char>('a' + i % 26));
        packet.resize(std::min<size_t>(packet.size(), kCount - expected.size()));
        device.QueuePacket(kIn, packet);
        expected += packet;
    }
    auto stream = OpenStream();
    // With no read time-out, the read only ends once every byte has arrived.
    stream->SetTimeouts(-1, 100);
    EXPECT_EQ(ReadText(*stream, kCount), expected);
    EXPECT_EQ(stream->GetError(), 0);
    const std::vector<uint32_t>& lengths = device.InTransferLengths(kIn);
    ASSERT_FALSE(lengths.empty());
    for (uint32_t length : lengths)
    {
        // Both bounds must hold for every transfer of the read.
        ASSERT_LE(length, kUsbReadPieceBytes);
        ASSERT_EQ(length % 32, 0u);
    }
    EXPECT_EQ(device.Overflows(), 0u);
}

TEST_P(UsbStreamTest, CloseDropsKeptBytes)
{
    device.QueuePacket(kIn, "AB");
    device.QueuePacket(kIn, "CD");
    auto stream = OpenStream();
    EXPECT_EQ(ReadText(*stream, 1), "A");
    // Close discards the B kept from the first packet, so after Reopen the read gets the next
    // packet, CD.
    stream->Close();
    ASSERT_TRUE(stream->Reopen());
    EXPECT_EQ(ReadText(*stream, 2), "CD");
}

TEST_P(UsbStreamTest, WriteEndsWholePacketsWithAZeroLengthPacket)
{
    struct SCase
    {
        uint32_t nCount;
        std::vector<size_t> packets;
    };
    // With the fixture's 64-byte packets: 63 bytes fit one short packet, and 64 need a zero-length
    // packet after the full one. 65 end with a 1-byte short packet, 128 make two full packets and
    // a zero-length one, and 0 sends nothing.
    const SCase cases[] = {
        {1, {1}}, {63, {63}}, {64, {64, 0}}, {65, {64, 1}}, {128, {64, 64, 0}}, {0, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.nCount);
        CFakeUsbBackend caseBus;
        CFakeUsbDevice& dev = caseBus.AddDevice(0x1A2B, 0x0001, L"usb:1-3");
        auto stream = MakeStream(GetParam());
        ASSERT_TRUE(stream->Open(dev.StreamName(), ofReadWrite));
        const std::string data(c.nCount, 'w');
        EXPECT_EQ(stream->Write(data.data(), c.nCount), c.nCount);
        EXPECT_EQ(stream->GetError(), 0);
        std::vector<size_t> sizes;
        for (const auto& packet : dev.OutPackets(kOut))
            sizes.push_back(packet.size());
        EXPECT_EQ(sizes, c.packets);
        // Joined, the packets must equal the data, so the zero-length packets carry no bytes.
        EXPECT_EQ(dev.Written(kOut), data);
    }
}

TEST_P(UsbStreamTest, WriteThatRunsOutOfTimeReportsWhatWentOut)
{
    struct SCase
    {
        uint32_t nAccepted;
        int nTimeout;
    };
    // The device takes nAccepted bytes and no more, and each cancellation takes 20 ms; the cases
    // cover a normal, a zero and an unlimited write time-out.
    for (SCase c : {SCase{10, 100}, SCase{0, 100}, SCase{10, 0}, SCase{10, -1}})
    {
        SCOPED_TRACE(testing::Message() << c.nAccepted << " accepted, time-out " << c.nTimeout);
        CFakeUsbBackend caseBus;
        CFakeUsbDevice& dev = caseBus.AddDevice(0x1A2B, 0x0001, L"usb:1-3");
        dev.LimitOut(kOut, c.nAccepted);
        dev.SetCancelDelay(20);
        auto stream = MakeStream(GetParam());
        ASSERT_TRUE(stream->Open(dev.StreamName(), ofReadWrite));
        stream->SetTimeouts(500, c.nTimeout);
        const std::string data(100, 'w');
        EXPECT_EQ(stream->Write(data.data(), 100), c.nAccepted); // no exception: a time-out
        // Every case, including the unlimited one, reports the short write through errIoPending
        // and the returned count.
        EXPECT_EQ(stream->GetError(), errIoPending);
        EXPECT_EQ(dev.Written(kOut), data.substr(0, c.nAccepted));
        EXPECT_EQ(dev.InFlight(), 0u) << "the cancelled write was not waited for";
    }
}

TEST_P(UsbStreamTest, WritePassesTheDataToTheDevice)
{
    // The peer sees each out transfer; when it gets the query, it queues the reply with a 30 ms
    // delay, so the read has to wait for it.
    device.SetPeer(
        [](CFakeUsbDevice& d, uint8_t, const CFakeUsbDevice::Bytes& data)
        {
            if (std::string(data.begin(), data.end()) == "*IDN?\r") d.QueuePacket(kIn, "WZ-100\r", 30);
        });
    auto stream = OpenStream();
    EXPECT_EQ(stream->Write("*IDN?\r", 6), 6u);
    EXPECT_EQ(ReadText(*stream, 7), "WZ-100\r");
}

TEST_P(UsbStreamTest, StallRaisesAndClearsTheHalt)
{
    // Order on the in pipe: a stall, then the OK packet; the out pipe stalls on its next write.
    device.QueueStall(kIn);
    device.QueuePacket(kIn, "OK");
    device.StallNextOut(kOut);
    auto stream = OpenStream();

    uint8_t buffer[2];
    // The stalled read throws errGenFailure, records it as the error and clears the halt once, so
    // the packet behind the stall is read normally.
    EXPECT_EQ(RaisedCode([&] { stream->Read(buffer, 2); }), errGenFailure);
    EXPECT_EQ(stream->GetError(), errGenFailure);
    EXPECT_FALSE(device.IsHalted(kIn));
    EXPECT_EQ(device.ClearedHalts(kIn), 1u);
    EXPECT_EQ(ReadText(*stream, 2), "OK");

    // The write side behaves the same way: one throw, one cleared halt, and the retried write
    // sends its byte.
    EXPECT_EQ(RaisedCode([&] { stream->Write("X", 1); }), errGenFailure);
    EXPECT_EQ(device.ClearedHalts(kOut), 1u);
    EXPECT_EQ(stream->Write("X", 1), 1u);
}

TEST_P(UsbStreamTest, VanishingDeviceRaisesAndCloses)
{
    // One packet, then removal at 200 ms on the virtual clock; with no read time-out, only the
    // removal can end the 4-byte read.
    device.QueuePacket(kIn, "A", 0);
    device.UnplugAfter(200);
    auto stream = OpenStream();
    stream->SetTimeouts(-1, 100);
    uint8_t buffer[4];
    EXPECT_EQ(RaisedCode([&] { stream->Read(buffer, 4); }), errDeviceRemoved);
    EXPECT_EQ(RaisedCode([&] { stream->Write("X", 1); }), errDeviceRemoved);
    EXPECT_TRUE(stream->IsOpen()) << "the handle stays until it is closed";
    stream->Close();
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_EQ(device.OpenHandles(), 0u);
    // Once closed, Reopen looks the name up again and throws errFileNotFound because the device is
    // gone.
    EXPECT_EQ(RaisedCode([&] { stream->Reopen(); }), errFileNotFound);
    EXPECT_FALSE(stream->IsOpen());
}

TEST_P(UsbStreamTest, ReopenFindsTheDeviceAfterItReenumerated)
{
    auto stream = OpenStream();
    const uint8_t oldAddress = device.Info().nAddress;
    // After re-enumeration the device has a new address, and the old handle reports removal on its
    // next read.
    CFakeUsbDevice& bootloader = bus.Reenumerate(device, 0x0B00); // the mode switch
    ASSERT_NE(bootloader.Info().nAddress, oldAddress);
    bootloader.QueuePacket(kIn, "BOOT>");

    uint8_t byte;
    EXPECT_EQ(RaisedCode([&] { stream->Read(&byte, 1); }), errDeviceRemoved);
    stream->Close();
    // Reopen reaches the device at its new address through the same name, which GetName still
    // returns.
    ASSERT_TRUE(stream->Reopen());
    EXPECT_EQ(stream->GetName(), L"usb:1-2.4");
    EXPECT_EQ(ReadText(*stream, 5), "BOOT>");
    EXPECT_EQ(stream->Write("go", 2), 2u);
    EXPECT_EQ(bootloader.Written(kOut), "go");
}

TEST_P(UsbStreamTest, CancelledTransferIsCollectedBeforeTheReadReturns)
{
    // The device sends one full packet of a longer answer, then nothing; cancelling takes a while.
    device.SetCancelDelay(20);
    device.QueuePacket(kIn, std::string(64, 'P'));
    auto stream = OpenStream();
    // The full 64-byte packet does not end the 100-byte transfer, so the read times out and
    // cancels; the bytes already received must still be returned after the 20 ms the cancellation
    // takes.
    EXPECT_EQ(ReadText(*stream, 100), std::string(64, 'P')) << "bytes of the cancelled transfer were lost";
    EXPECT_TRUE(stream->IsTimeoutError());
    // No transfer is left in flight, so the next read starts its own and gets next.
    EXPECT_EQ(device.InFlight(), 0u);
    device.QueuePacket(kIn, "next");
    EXPECT_EQ(ReadText(*stream, 4), "next");
}

TEST_P(UsbStreamTest, PacketDueWhileACancellationCompletesWaitsForTheNextRead)
{
    // The read runs out at 10 ms, its cancellation takes until 30 ms, and a packet is due at 15 ms: the
    // cancelled transfer takes no more packets, so the packet is the next read's.
    device.SetCancelDelay(20);
    device.QueuePacket(kIn, "late", 15);
    auto stream = OpenStream();
    stream->SetTimeouts(10, 10);
    // Nothing arrives by 10 ms, so the read returns empty with a time-out.
    EXPECT_EQ(ReadText(*stream, 4), "");
    EXPECT_TRUE(stream->IsTimeoutError());
    EXPECT_EQ(ReadText(*stream, 4), "late");
}

TEST_P(UsbStreamTest, AnEndpointListedTwiceIsUsedWithItsUsablePacketSize)
{
    // Descriptors that list the out endpoint twice, first with packet size 0: the stream's pipe and the
    // bus agree on the usable one, and the write ends.
    device.SetEndpoints(0, 0, {{0x01, ueBulk, 0}, {0x81, ueBulk, 64}, {0x01, ueBulk, 64}});
    auto stream = OpenStream();
    EXPECT_EQ(stream->Write("out", 3), 3u);
    EXPECT_EQ(device.Written(0x01), "out");
}

TEST_P(UsbStreamTest, CancellationThatNeverCompletesDoesNotHang)
{
    device.SetCancelNeverCompletes(true);
    auto stream = OpenStream();
    uint8_t buffer[8];
    // With no packet queued, the read runs out at the default 500 ms and cancels, but the
    // cancellation never completes.
    EXPECT_EQ(stream->Read(buffer, 8), 0u);
    EXPECT_TRUE(stream->IsTimeoutError());
    // The record stays with the platform; the fake writes into it when it finally lets go.
    EXPECT_EQ(device.InFlight(), 1u);
    // The next read gets a record of its own: the stuck one still belongs to the platform.
    device.QueuePacket(kIn, "OK");
    EXPECT_EQ(ReadText(*stream, 2), "OK");
    // The in-flight count only drops to 0 once the stuck transfer is let go.
    device.CompleteStuckTransfers();
    EXPECT_EQ(device.InFlight(), 0u);
}

TEST_P(UsbStreamTest, CancelSignalEndsAnUnlimitedRead)
{
    // The packet is due after 600000 ms and both time-outs are unlimited, so only the cancel
    // signal can end the read.
    device.QueuePacket(kIn, "late", 600'000);
    auto stream = OpenStream();
    stream->SetTimeouts(-1, -1);
    wz::RaiseCancel();
    uint8_t buffer[4];
    EXPECT_EQ(stream->Read(buffer, 4), 0u);
    // The signal is cleared right after the read, so it stays raised no longer than this read
    // needs.
    wz::ClearCancel();
    EXPECT_TRUE(stream->IsTimeoutError());
    // The packet is still queued, so the ended read took nothing from the device.
    EXPECT_EQ(device.QueuedPackets(kIn), 1u);
}

TEST_P(UsbStreamTest, AccessFollowsTheOpenFlags)
{
    {
        auto reader = OpenStream(ofRead);
        // A read-only stream refuses writes by throwing errWriteFault and also records it.
        EXPECT_EQ(RaisedCode([&] { reader->Write("X", 1); }), errWriteFault);
        EXPECT_EQ(reader->GetError(), errWriteFault);
    }
    {
        auto writer = OpenStream(ofWrite);
        uint8_t byte;
        // A write-only stream refuses reads with errReadFault.
        EXPECT_EQ(RaisedCode([&] { writer->Read(&byte, 1); }), errReadFault);
    }
    auto closed = MakeStream(GetParam());
    uint8_t byte;
    // A stream that was never opened refuses both directions with the same codes.
    EXPECT_EQ(RaisedCode([&] { closed->Read(&byte, 1); }), errReadFault);
    EXPECT_EQ(RaisedCode([&] { closed->Write("X", 1); }), errWriteFault);
    EXPECT_FALSE(closed->Reopen()) << "no name yet";
    EXPECT_EQ(closed->GetError(), errWriteFault) << "Reopen without a name touches nothing";
}

TEST_P(UsbStreamTest, SecondOpenIsRefused)
{
    auto stream = OpenStream();
    // A second Open on an open stream returns false without throwing and leaves the first device
    // handle in use.
    EXPECT_FALSE(stream->Open(device.StreamName(), ofReadWrite));
    EXPECT_EQ(stream->GetError(), errNotSupported);
    EXPECT_TRUE(stream->IsOpen());
    EXPECT_EQ(device.OpenHandles(), 1u);
}

TEST_P(UsbStreamTest, FailedOpenRaisesAndLeavesTheStreamClosed)
{
    struct SCase
    {
        const char* name;
        std::wstring path;
        int nFailOpen;
        int nFailClaim;
        int expected;
    };
    const SCase cases[] = {
        {"not a USB name", L"COM3", 0, 0, errInvalidName},
        {"nothing at that place", L"usb:1-2.5", 0, 0, errFileNotFound},
        {"no permission on the node", L"usb:1-2.4", errAccessDenied, 0, errAccessDenied},
        {"interface claimed elsewhere", L"usb:1-2.4", 0, errBusy, errBusy},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each pass sets both injected failures on the fixture device, with 0 where the case
        // expects none from that step.
        device.FailOpen(c.nFailOpen);
        device.FailClaim(c.nFailClaim);
        auto stream = MakeStream(GetParam());
        EXPECT_EQ(RaisedCode([&] { stream->Open(c.path, ofReadWrite); }), c.expected);
        EXPECT_EQ(stream->GetError(), c.expected);
        EXPECT_FALSE(stream->IsOpen());
        // The name given to Open is kept even when the open fails.
        EXPECT_EQ(stream->GetName(), c.path);
        EXPECT_EQ(device.OpenHandles(), 0u);
        // No failure may leave a handle or a claim on interface 0 behind.
        EXPECT_FALSE(device.IsClaimed(0));
    }
}

TEST_P(UsbStreamTest, MissingPipeFailsTheOpen)
{
    struct SCase
    {
        const char* name;
        std::vector<SUsbEndpoint> endpoints;
        uint32_t nFlags;
        bool bOpens;
    };
    const SCase cases[] = {
        {"no out pipe", {{0x81, ueBulk, 64}}, ofReadWrite, false},
        {"no in pipe", {{0x01, ueBulk, 64}}, ofReadWrite, false},
        {"in pipe is interrupt only", {{0x01, ueBulk, 64}, {0x81, ueInterrupt, 64}}, ofReadWrite, false},
        {"no endpoints at all", {}, ofRead, false},
        {"no out pipe, reading only", {{0x81, ueBulk, 64}}, ofRead, true},
        {"no in pipe, writing only", {{0x01, ueBulk, 64}}, ofWrite, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFakeUsbBackend caseBus;
        CFakeUsbDevice& dev = caseBus.AddDevice(0x1A2B, 0x0001, L"usb:1-3");
        dev.SetEndpoints(0, 0, c.endpoints);
        auto stream = MakeStream(GetParam());
        // EXPECT_TRUE sits inside the lambda, so a failing case must throw errFileNotFound; a
        // plain false return would fail the expectation and give code 0.
        int code = RaisedCode([&] { EXPECT_TRUE(stream->Open(dev.StreamName(), c.nFlags)); });
        EXPECT_EQ(code, c.bOpens ? 0 : errFileNotFound);
        EXPECT_EQ(stream->IsOpen(), c.bOpens);
        EXPECT_EQ(dev.OpenHandles(), c.bOpens ? 1u : 0u);
    }
}

TEST_P(UsbStreamTest, FailedPipeSetUpKeepsItsCodeWhenTheCloseFailsToo)
{
    // With only an in endpoint, a read-write open fails while setting up the out pipe, and the
    // close made while backing out fails as well.
    device.SetEndpoints(0, 0, {{0x81, ueBulk, 64}});
    device.FailClose(errGenFailure);
    auto stream = MakeStream(GetParam());
    // The pipe failure's errFileNotFound must survive the failed close, both as the thrown code
    // and as GetError.
    EXPECT_EQ(RaisedCode([&] { stream->Open(device.StreamName(), ofReadWrite); }), errFileNotFound);
    EXPECT_EQ(stream->GetError(), errFileNotFound);
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_EQ(device.OpenHandles(), 0u);
}

TEST_P(UsbStreamTest, PipesAreTheLastBulkEndpointsOfInterfaceZeroSettingZero)
{
    // On interface 0 setting 0, the last bulk pair is 0x02 and 0x82; the interrupt endpoints and
    // the bulk pairs of setting 1 and interface 1 are passed over.
    device.SetEndpoints(0, 0,
                        {{0x01, ueBulk, 64},
                         {0x81, ueBulk, 64},
                         {0x83, ueInterrupt, 8},
                         {0x02, ueBulk, 64},
                         {0x82, ueBulk, 64},
                         {0x04, ueInterrupt, 8}});
    device.SetEndpoints(0, 1, {{0x05, ueBulk, 64}, {0x85, ueBulk, 64}});
    device.SetEndpoints(1, 0, {{0x06, ueBulk, 64}, {0x86, ueBulk, 64}});
    device.QueuePacket(0x81, "first");
    device.QueuePacket(0x82, "second");
    auto stream = OpenStream();
    // second comes from 0x82, so the packet queued on 0x81 is never read.
    EXPECT_EQ(ReadText(*stream, 6), "second");
    EXPECT_EQ(stream->Write("out", 3), 3u);
    EXPECT_EQ(device.Written(0x02), "out");
    EXPECT_TRUE(device.OutPackets(0x01).empty());
}

TEST_P(UsbStreamTest, FailedCloseRaisesOnceAndStillCloses)
{
    auto stream = OpenStream();
    device.FailClose(errGenFailure);
    // The failed close throws errGenFailure once but still releases the handle; the second call
    // finds nothing to release and does not throw.
    EXPECT_EQ(RaisedCode([&] { stream->CloseOrThrow(); }), errGenFailure);
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_EQ(device.OpenHandles(), 0u);
    EXPECT_EQ(RaisedCode([&] { stream->CloseOrThrow(); }), 0) << "nothing left to release";
}

TEST_P(UsbStreamTest, DestructorClosesTheDevice)
{
    {
        auto stream = OpenStream();
        // The failure is armed while the stream is open, so the destructor's close fails, yet the
        // handle and the interface claim must still be released.
        device.FailClose(errGenFailure);
    }
    EXPECT_EQ(device.OpenHandles(), 0u);
    EXPECT_FALSE(device.IsClaimed(0));
}

TEST_P(UsbStreamTest, AbortTransfersReportsAsTheTransportDoes)
{
    auto stream = OpenStream();
    // With no failure armed, both transports succeed.
    EXPECT_TRUE(stream->AbortTransfers());
    device.FailAbort(errNotSupported);
    // An abort the device refuses with errNotSupported makes the bulk stream return false and
    // record the code, while the WinUSB stream returns true with no error.
    EXPECT_EQ(stream->AbortTransfers(), IsWinUsb());
    EXPECT_EQ(stream->GetError(), Expected(errNotSupported, 0));
    device.FailAbort(errGenFailure);
    // The bulk stream throws any other failure; the WinUSB stream throws nothing, so RaisedCode
    // gives 0.
    EXPECT_EQ(RaisedCode([&] { stream->AbortTransfers(); }), Expected(errGenFailure, 0));
}

TEST_P(UsbStreamTest, TimeoutsAreStoredUnchanged)
{
    // A stream that was never opened already holds the defaults, 500 ms for reads and 100 ms for
    // writes.
    auto stream = MakeStream(GetParam());
    int readMs = 0, writeMs = 0;
    ASSERT_TRUE(stream->GetTimeouts(readMs, writeMs));
    EXPECT_EQ(readMs, 500);
    EXPECT_EQ(writeMs, 100);
    // -1 and 0 come back exactly as given, not replaced by defaults.
    ASSERT_TRUE(stream->SetTimeouts(-1, 0));
    stream->GetTimeouts(readMs, writeMs);
    EXPECT_EQ(readMs, -1);
    EXPECT_EQ(writeMs, 0);
}

// Runs every TEST_P above once per transport, named with the Bulk or WinUsb suffix.
INSTANTIATE_TEST_SUITE_P(Transports, UsbStreamTest,
                         ::testing::Values(NUsbTransport::Bulk, NUsbTransport::WinUsb), TransportName);

TEST(UsbPipeSelectionTest, LastBulkEndpointOfEachDirectionWins)
{
    struct SCase
    {
        const char* name;
        std::vector<SUsbEndpoint> endpoints;
        uint8_t nIn;
        uint8_t nOut;
    };
    const SCase cases[] = {
        {"one pair", {{0x01, ueBulk, 64}, {0x81, ueBulk, 64}}, 0x81, 0x01},
        {"two bulk in pipes", {{0x81, ueBulk, 64}, {0x01, ueBulk, 64}, {0x82, ueBulk, 64}}, 0x82, 0x01},
        {"interrupt and isochronous pass over",
         {{0x81, ueBulk, 64}, {0x82, ueInterrupt, 8}, {0x03, ueBulk, 512}, {0x04, ueIsochronous, 256}},
         0x81,
         0x03},
        {"no packet size carries no data", {{0x81, ueBulk, 64}, {0x82, ueBulk, 0}}, 0x81, 0},
        {"nothing", {}, 0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // SelectBulkPipes keeps the last bulk endpoint of each direction and passes over
        // interrupt, isochronous and zero-packet-size ones; a direction with none gets id 0.
        SUsbBulkPipes pipes = SelectBulkPipes(c.endpoints);
        EXPECT_EQ(pipes.in.nId, c.nIn);
        EXPECT_EQ(pipes.out.nId, c.nOut);
    }
}

} // namespace
