/*
 * Tests serial streams on Linux pseudo-terminals. It covers SerialLine's mapping between
 * SRs232Settings and termios, CRs232Stream opened by port number, and the helpers that name, parse
 * and list ports. In the fixture, port 3 is a link in a scoped port folder to a pty slave; the
 * test holds the slave open to read the line's termios directly, and plays the instrument through
 * the master. A fixture test opens the stream with OpenPort, changes settings or time-outs, then
 * checks the line as the kernel reports it, what Read and Write return, and the codes raised or
 * stored. Tests without the fixture call the parsing, listing and byte-rate code directly.
 */
#include "streamio/serial/Rs232Stream.h"
#include "streamio/serial/SerialLine.h"
#include "streamio/serial/SerialPorts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/transports/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace StreamIO;
namespace fs = std::filesystem;

namespace
{

using wztest::CScopedPortFolder;

// Port number that SetUp links to the pty slave; the stream reports its name as \\.\COM3.
constexpr uint32_t kPort = 3;

// Exposes the stored record, as the connect job and the cover-meter driver see it through the stream.
class CTestRs232Stream : public CRs232Stream
{
public:
    // Returned by reference, so tests can plant a record for GetByteRate or pass it to GetSettings
    // as the target.
    SRs232Settings& Stored() { return m_Settings; }
};

// Fills only the five line fields of a default-constructed record. The rest, nMarker included,
// keep their defaults, which OpenPort accepts; a test must clear nMarker by hand to get a record
// refused for its marker.
SRs232Settings Record(uint32_t baud, uint8_t dataBits, uint32_t parity, uint32_t stopBits, uint8_t flow = 0)
{
    SRs232Settings s;
    s.nBaudRate = baud;
    s.nDataBits = dataBits;
    s.nParity = parity;
    s.nStopBits = stopBits;
    s.nFlow = flow;
    return s;
}

// Port 3 is the slave side of a pseudo-terminal; the test plays the instrument on the master.
class SerialPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Pty.HoldSlave(); // so the master keeps working while the stream is closed
        ASSERT_GE(m_Pty.HeldSlaveFd(), 0);
        // Links port 3 in the scoped folder to the slave, which is how OpenPort and ResolvePort
        // find the pty.
        wzsim::LinkPort(m_Ports.Path(), kPort, m_Pty.SlavePath());
    }

    // Reads the line through the held slave descriptor, so it works whether or not a stream has
    // the port open.
    termios LineOf(wzsim::CPty& pty)
    {
        termios t{};
        EXPECT_EQ(tcgetattr(pty.HeldSlaveFd(), &t), 0);
        return t;
    }
    termios Line() { return LineOf(m_Pty); }

    // Bytes written to the master appear as input on the slave the stream reads. The ASSERT inside
    // ends only this helper, not the calling test.
    void InstrumentSends(const std::string& bytes, wzsim::CPty* pty = nullptr)
    {
        int fd = (pty ? pty : &m_Pty)->MasterFd();
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits (without a time limit that a slow machine could miss) until the stream can read count bytes.
    void AwaitInput(CRs232Stream& stream, uint32_t count)
    {
        // Polls at most 20000 times at 500 µs, about 10 s, and fails the test if the count is
        // still short.
        for (int i = 0; i < 20000 && stream.GetInputCount() < count; ++i)
            usleep(500);
        ASSERT_GE(stream.GetInputCount(), count);
    }

    // Collects from the master until count bytes have come or 20000 tries have passed, returning
    // whatever it has so a short result shows in the comparison.
    std::string InstrumentReceives(size_t count, wzsim::CPty* pty = nullptr)
    {
        int fd = (pty ? pty : &m_Pty)->MasterFd();
        std::string got;
        for (int i = 0; i < 20000 && got.size() < count; ++i)
        {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                usleep(500);
        }
        return got;
    }

    CScopedPortFolder m_Ports;
    wzsim::CPty m_Pty;
};

TEST(SerialLineTest, RecordsMapToTermiosAndBack)
{
    struct SCase
    {
        SRs232Settings record;
        tcflag_t cflag; // of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS
        bool xonXoff;
        speed_t speed;
    };
    const SCase cases[] = {
        {Record(9600, 8, rpNone, rsOne), CS8, false, B9600},
        {Record(19200, 7, rpEven, rsOne), CS7 | PARENB, false, B19200},
        {Record(38400, 8, rpOdd, rsTwo), CS8 | PARENB | PARODD | CSTOPB, false, B38400},
        {Record(115200, 8, rpMark, rsOne), CS8 | PARENB | PARODD | CMSPAR, false, B115200},
        {Record(57600, 6, rpSpace, rsOne), CS6 | PARENB | CMSPAR, false, B57600},
        {Record(1200, 5, rpNone, rsOneAndHalf), CS5 | CSTOPB, false, B1200},
        {Record(9600, 8, rpNone, rsOne, rfXonXoff), CS8, true, B9600},
        {Record(9600, 8, rpNone, rsOne, rfCtsRts | rfRtsOff), CS8 | CRTSCTS, false, B9600},
    };
    // Only these bits are compared, so other c_cflag bits the mapping may set do not enter the
    // check.
    const tcflag_t lineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.record.nBaudRate << " baud, " << int(c.record.nDataBits) << " bits, parity "
                     << c.record.nParity << ", stop " << c.record.nStopBits);
        ASSERT_EQ(SerialLine::CheckSettings(c.record), errNone);
        termios start{};
        start.c_cflag = CS8 | PARENB | CSTOPB | CRTSCTS; // leftovers that must not survive
        start.c_iflag = IXON | IXOFF | ICRNL;
        start.c_lflag = ICANON | ECHO;
        // Traced for the mark case: 8 data bits and rpMark give CS8 | PARENB | PARODD | CMSPAR.
        // The CSTOPB and CRTSCTS left in start must be cleared, because the record asks for one
        // stop bit and no RTS/CTS flow.
        termios t = SerialLine::TermiosForSettings(start, c.record);
        EXPECT_EQ(t.c_cflag & lineBits, c.cflag);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonXoff);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // The result is raw: no canonical input, echo or CR-to-NL translation survives from start.
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
        EXPECT_FALSE(t.c_iflag & ICRNL);
        if (c.xonXoff)
        {
            EXPECT_EQ(t.c_cc[VSTART], 0x11);
            EXPECT_EQ(t.c_cc[VSTOP], 0x13);
        }

        // Starting from a zeroed record shows that SettingsFromTermios sets each field rather than
        // leaving one over.
        SRs232Settings back = ZeroRs232Settings();
        SerialLine::SettingsFromTermios(t, back);
        EXPECT_EQ(back.nBaudRate, c.record.nBaudRate);
        EXPECT_EQ(back.nDataBits, c.record.nDataBits);
        EXPECT_EQ(back.nParity, c.record.nParity);
        EXPECT_EQ(back.nStopBits, c.record.nStopBits);
        EXPECT_EQ(back.nFlow, c.record.nFlow & (rfXonXoff | rfCtsRts)); // RTS held off is never reported
    }
}

TEST(SerialLineTest, RecordsNoPortCanTakeAreRefused)
{
    // Refused: the zeroed record, baud 0, 12345, 4 or 9 data bits, parity 5, stop code 3, 1.5 stop
    // bits with 8 data bits, and 2 stop bits with 5. By contrast, 1.5 stop bits with 5 data bits
    // passes in the mapping table.
    const SRs232Settings bad[] = {
        ZeroRs232Settings(),
        Record(0, 8, rpNone, rsOne),
        Record(12345, 8, rpNone, rsOne),
        Record(9600, 4, rpNone, rsOne),
        Record(9600, 9, rpNone, rsOne),
        Record(9600, 8, 5, rsOne),
        Record(9600, 8, rpNone, 3),
        Record(9600, 8, rpNone, rsOneAndHalf),
        Record(9600, 5, rpNone, rsTwo),
    };
    for (const SRs232Settings& s : bad)
        EXPECT_EQ(SerialLine::CheckSettings(s), errInvalidParameter)
            << s.nBaudRate << " " << int(s.nDataBits) << " " << s.nParity << " " << s.nStopBits;
}

TEST_F(SerialPortTest, SettingsReachTheLineAndReadBack)
{
    // A pseudo-terminal always reports 8 data bits and no parity enable; the rest of the line format
    // it keeps as set, and the full mapping is covered by RecordsMapToTermiosAndBack.
    struct SCase
    {
        SRs232Settings record;
        speed_t speed;
        tcflag_t cflag; // of PARODD, CMSPAR, CSTOPB, CRTSCTS
        bool xonXoff;
    };
    // Covers the fields besides the line format: DSR/DTR flow, queue sizes and time-outs must come
    // back from GetSettings exactly as given.
    SRs232Settings queues = Record(9600, 8, rpNone, rsOne, rfDsrDtr);
    queues.nRxQueue = 0xFFFF;
    queues.nTxQueue = 16;
    queues.nReadTimeout = 250;
    queues.nWriteTimeout = -1;
    const SCase cases[] = {
        {Record(9600, 8, rpNone, rsOne), B9600, 0, false},
        {Record(19200, 8, rpOdd, rsOne), B19200, PARODD, false},
        {Record(115200, 8, rpMark, rsTwo), B115200, PARODD | CMSPAR | CSTOPB, false},
        {Record(4800, 8, rpNone, rsOne, rfXonXoff | rfCtsRts), B4800, CRTSCTS, true},
        {Record(57600, 8, rpNone, rsTwo, rfCtsRts | rfRtsOff), B57600, CSTOPB | CRTSCTS, false},
        {queues, B9600, 0, false},
    };
    // qemu-user's termios translation has no entry for CMSPAR: it drops the bit on its way to the kernel
    // and back, whatever the program sets.
    const bool emulated = !wztest::ProgramEmulator().empty();
    // CMSPAR leaves the mask under emulation, so mark and space parity are only checked when
    // running natively.
    const tcflag_t checked = PARODD | CSTOPB | CRTSCTS | (emulated ? 0 : CMSPAR);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.record.nBaudRate << " baud, flow " << int(c.record.nFlow));
        CRs232Stream stream;
        ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, &c.record));
        EXPECT_EQ(stream.GetError(), errNone);
        // The name is the device-namespace form built from the port number, not the pty's path.
        EXPECT_EQ(stream.GetName(), L"\\\\.\\COM3");
        EXPECT_FALSE(stream.CanSeek());

        termios t = Line();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & checked, c.cflag & checked);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonXoff);
        // The stream sets the line raw, with no signal characters and no output processing.
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_oflag & OPOST);

        SRs232Settings read = ZeroRs232Settings();
        ASSERT_TRUE(stream.GetSettings(read));
        SRs232Settings expected = c.record;
        expected.nParity = rpNone; // the pty dropped the parity enable (see above)
        // RTS held off is never read back, matching the round trip in RecordsMapToTermiosAndBack.
        expected.nFlow &= ~rfRtsOff;
        EXPECT_EQ(read, expected);

        // What GetSettings reported applies again unchanged.
        ASSERT_TRUE(stream.SetSettings(read));
        SRs232Settings again = ZeroRs232Settings();
        ASSERT_TRUE(stream.GetSettings(again));
        EXPECT_EQ(again, read);
    }
    // The skip comes after every other check has run, so it only marks the CMSPAR part as
    // unchecked.
    if (emulated)
        GTEST_SKIP() << "mark/space parity (CMSPAR) not checked under " << wztest::ProgramEmulator().front()
                     << ": qemu-user's termios translation drops that bit";
}

TEST_F(SerialPortTest, OpenPortWithoutRecordTakesThePortsState)
{
    {
        // The first stream lives in this block, so the port is closed again before the second
        // stream opens it; an open port refuses a second open.
        CRs232Stream first;
        ASSERT_TRUE(first.OpenPort(kPort, ofReadWrite, nullptr));
        SRs232Settings line = Record(19200, 8, rpNone, rsTwo, rfXonXoff);
        line.nReadTimeout = 0; // leaves the time-outs as they are
        line.nWriteTimeout = 0;
        ASSERT_TRUE(first.SetSettings(line));
    }
    CTestRs232Stream stream;
    // With no record, the stream reads its settings from the port, picking up what the first
    // stream set.
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite | ofCreateAlways, nullptr));
    // ofCreateAlways is not kept among a port's open flags.
    EXPECT_EQ(stream.GetOpenFlags(), ofReadWrite);
    const SRs232Settings& s = stream.Stored();
    EXPECT_EQ(s.nMarker, kRs232SettingsMarker);
    EXPECT_EQ(s.nBaudRate, 19200u);
    EXPECT_EQ(s.nStopBits, rsTwo);
    EXPECT_EQ(s.nFlow, rfXonXoff);
    EXPECT_EQ(s.nReadTimeout, -1); // a port opened afresh has no time-outs
    EXPECT_EQ(s.nWriteTimeout, -1);
}

TEST_F(SerialPortTest, BadRecordsAreRefusedAndLeaveTheLineAlone)
{
    CTestRs232Stream stream;
    SRs232Settings noMarker = Record(9600, 8, rpNone, rsOne);
    noMarker.nMarker = 0;
    // The marker is checked before anything opens: the call fails, the port stays closed and no
    // name is stored.
    EXPECT_FALSE(stream.OpenPort(kPort, ofReadWrite, &noMarker));
    EXPECT_EQ(stream.GetError(), errInvalidParameter);
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_TRUE(stream.GetName().empty());

    const SRs232Settings good = Record(38400, 8, rpNone, rsOne);
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, &good));
    for (const SRs232Settings& bad :
         {ZeroRs232Settings(), Record(9600, 9, rpNone, rsOne), Record(9600, 8, 7, rsOne)})
    {
        // Each refused record leaves the line at the 38400 baud set by the good open.
        EXPECT_FALSE(stream.SetSettings(bad));
        EXPECT_EQ(stream.GetError(), errInvalidParameter);
        termios t = Line();
        EXPECT_EQ(cfgetospeed(&t), B38400);
    }

    // A failed GetSettings zeroes the stored record; Reopen then refuses it instead of hanging the
    // line up with baud 0, and the port stays open with the state it had.
    stream.Close();
    EXPECT_FALSE(stream.GetSettings(stream.Stored()));
    EXPECT_EQ(stream.GetError(), errInvalidHandle);
    EXPECT_EQ(stream.Stored(), ZeroRs232Settings());
    EXPECT_FALSE(stream.Reopen());
    EXPECT_EQ(stream.GetError(), errInvalidParameter);
    EXPECT_TRUE(stream.IsOpen());
    termios t = Line();
    EXPECT_EQ(cfgetospeed(&t), B38400);
}

TEST_F(SerialPortTest, TimeoutsMapAsThePortKeepsThem)
{
    CRs232Stream stream;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    struct SCase
    {
        int readIn, writeIn, readOut, writeOut;
    };
    // A read time-out of 0 is reported back as -1 while a write time-out of 0 stays 0; the other
    // values, -1 included, come back unchanged.
    const SCase cases[] = {
        {0, 0, -1, 0}, {-1, -1, -1, -1}, {500, 10, 500, 10}, {-1, 20, -1, 20}, {300, -1, 300, -1},
    };
    for (const SCase& c : cases)
    {
        ASSERT_TRUE(stream.SetTimeouts(c.readIn, c.writeIn));
        int r = 7, w = 7;
        ASSERT_TRUE(stream.GetTimeouts(r, w));
        EXPECT_EQ(r, c.readOut) << c.readIn << "," << c.writeIn;
        EXPECT_EQ(w, c.writeOut) << c.readIn << "," << c.writeIn;
    }

    // A record whose time-outs are both 0 leaves the port's time-outs as they were.
    ASSERT_TRUE(stream.SetTimeouts(500, 10));
    // The line fields are given; only the two time-outs are 0, and the 500 and 10 set just before
    // must survive.
    SRs232Settings keep = Record(9600, 8, rpNone, rsOne);
    keep.nReadTimeout = 0;
    keep.nWriteTimeout = 0;
    ASSERT_TRUE(stream.SetSettings(keep));
    int r = 0, w = 0;
    ASSERT_TRUE(stream.GetTimeouts(r, w));
    EXPECT_EQ(r, 500);
    EXPECT_EQ(w, 10);
}

TEST_F(SerialPortTest, ReadsReturnWhatArrivedWithinTheirTimeout)
{
    CRs232Stream stream;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    ASSERT_TRUE(stream.SetTimeouts(30, 10));

    uint8_t buf[8] = {};
    // A read of nothing returns at once with errNone.
    EXPECT_EQ(stream.Read(buf, 0), 0u);
    EXPECT_EQ(stream.GetError(), errNone);

    EXPECT_EQ(stream.Read(buf, 3), 0u);
    // Nothing arrives within 30 ms: the read returns 0 bytes with errHandleEof, and IsTimeoutError
    // reports it as a time-out.
    EXPECT_EQ(stream.GetError(), errHandleEof);
    EXPECT_TRUE(stream.IsTimeoutError());
    // ReadByte on an empty line times out too, without raising an exception that would fail the
    // test.
    stream.ReadByte();
    EXPECT_TRUE(stream.IsTimeoutError());

    InstrumentSends("ab");
    AwaitInput(stream, 2);
    // Five bytes are asked and two are there: the read returns the two with errNone, so a short
    // read on a port is no error.
    EXPECT_EQ(stream.Read(buf, 5), 2u);
    EXPECT_EQ(stream.GetError(), errNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "ab");

    InstrumentSends("xyz");
    AwaitInput(stream, 3);
    // The purge drops the three bytes already waiting, so the next read finds nothing and times
    // out.
    stream.PurgeInput();
    EXPECT_EQ(stream.GetInputCount(), 0u);
    EXPECT_EQ(stream.Read(buf, 1), 0u);
    EXPECT_TRUE(stream.IsTimeoutError());
}

// A read of the port takes all that has arrived in one call; what the reader has not asked for yet stays
// in the stream: counted, handed out first, dropped by a purge and by a close. Long time-outs, so a read
// that waited for more than had arrived would show.
TEST_F(SerialPortTest, InputTakenAheadIsCountedReadFirstAndDropped)
{
    CRs232Stream stream;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    // A 20 s read time-out against the 10 s limit below: a read that waited to fill would break
    // the limit.
    ASSERT_TRUE(stream.SetTimeouts(20000, 10));
    auto read = [&](uint32_t count)
    {
        std::string out(count, '\0');
        out.resize(stream.Read(out.data(), count));
        return out;
    };
    const auto start = std::chrono::steady_clock::now();
    InstrumentSends("abcdef");
    AwaitInput(stream, 6);
    // The read of 1 byte takes all six from the line; five stay in the stream and are counted.
    EXPECT_EQ(read(1), "a");
    EXPECT_EQ(stream.GetInputCount(), 5u);
    EXPECT_EQ(read(2), "bc");
    EXPECT_EQ(stream.GetInputCount(), 3u);
    InstrumentSends("gh");
    AwaitInput(stream, 5);
    // The three kept bytes plus the two new ones fill the read of 5 in order.
    EXPECT_EQ(read(5), "defgh");
    EXPECT_EQ(stream.GetError(), errNone);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a read waited to fill";

    InstrumentSends("stale");
    AwaitInput(stream, 5);
    EXPECT_EQ(read(1), "s");
    stream.PurgeInput();
    EXPECT_EQ(stream.GetInputCount(), 0u);
    InstrumentSends("new");
    // No AwaitInput here: the read waits within its time-out for the three bytes, and the purged
    // "tale" does not come first.
    EXPECT_EQ(read(3), "new");

    InstrumentSends("old");
    AwaitInput(stream, 3);
    EXPECT_EQ(read(1), "o");
    stream.Close();
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    // After the close and a new OpenPort the count is 0, so the kept "ld" went with the close.
    EXPECT_EQ(stream.GetInputCount(), 0u);

    // What arrived before the line dropped is read before the hang-up, which the next read raises.
    ASSERT_TRUE(stream.SetTimeouts(20000, 10));
    InstrumentSends("xyz");
    AwaitInput(stream, 3);
    EXPECT_EQ(read(1), "x");
    m_Pty.CloseMaster();
    // The two kept bytes are still handed out although the master is already gone.
    EXPECT_EQ(read(2), "yz");
    int code = 0;
    try
    {
        read(1);
    }
    catch (const CStreamException& e)
    {
        code = e.GetCode();
    }
    EXPECT_EQ(code, errBrokenPipe);
}

TEST_F(SerialPortTest, ShortTimeoutsAreWaitedInFull)
{
    CRs232Stream stream;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    // Whatever part of a millisecond has gone, a read that gets nothing lasts its whole time-out.
    for (int ms : {1, 2, 5})
    {
        ASSERT_TRUE(stream.SetTimeouts(ms, 10));
        uint8_t byte = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(stream.Read(&byte, 1), 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms)) << ms;
        EXPECT_TRUE(stream.IsTimeoutError());
    }
    // So a byte that comes 1 ms into a 2 ms read is received. A busy machine often holds the sender past
    // the read's end, so one of many tries must see it (a read that does not wait sees none).
    ASSERT_TRUE(stream.SetTimeouts(2, 10));
    bool received = false;
    for (int attempt = 0; attempt < 50 && !received; ++attempt)
    {
        // Each try purges first, so a 'k' that came late in an earlier try is not taken for this
        // one's.
        stream.PurgeInput();
        std::thread instrument(
            [&]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                InstrumentSends("k");
            });
        uint8_t byte = 0;
        received = stream.Read(&byte, 1) == 1 && byte == 'k';
        instrument.join();
    }
    EXPECT_TRUE(received);
}

TEST_F(SerialPortTest, ReadWaitsForTheWholeCountAcrossArrivals)
{
    CRs232Stream stream;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    // 0, -1 and 60000 all wait for the whole count; 0, like -1, puts no limit on a read here,
    // matching how 0 is read back as -1.
    for (int readTimeout : {0, -1, 60000})
    {
        SCOPED_TRACE(readTimeout);
        ASSERT_TRUE(stream.SetTimeouts(readTimeout, 10));
        std::thread instrument(
            [&]
            {
                for (const char* piece : {"ab", "cde", "f"})
                {
                    // Pieces 5 ms apart make the 6 bytes arrive in three parts, so a read that
                    // returned on the first arrival would get only 2.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    InstrumentSends(piece);
                }
            });
        char buf[6] = {};
        uint32_t got = stream.Read(buf, sizeof buf);
        instrument.join();
        EXPECT_EQ(got, 6u);
        EXPECT_EQ(stream.GetError(), errNone);
        EXPECT_EQ(std::string(buf, got), "abcdef");
    }

    EXPECT_EQ(stream.Write("hello", 5), 5u);
    // Flushed before reading at the master, so the five bytes have been handed to the line.
    stream.Flush();
    EXPECT_EQ(InstrumentReceives(5), "hello");
}

TEST_F(SerialPortTest, WriteHeldOffEndsAtItsTimeoutAndFlushAndCloseReturn)
{
    CRs232Stream stream;
    SRs232Settings s = Record(9600, 8, rpNone, rsOne, rfXonXoff);
    s.nWriteTimeout = 10;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, &s));
    ASSERT_EQ(tcflow(m_Pty.HeldSlaveFd(), TCOOFF), 0); // as if the instrument had sent XOFF

    // With output suspended, the 10 ms write time-out ends the write with 0 bytes and errTimeout.
    EXPECT_EQ(stream.Write("ab", 2), 0u);
    EXPECT_EQ(stream.GetError(), errTimeout);
    // Neither Flush nor CloseOrThrow may wait for the held-back bytes or raise.
    EXPECT_NO_THROW(stream.Flush());
    EXPECT_NO_THROW(stream.CloseOrThrow());
    EXPECT_FALSE(stream.IsOpen());
    // Output is resumed so the pty is not left suspended for the fixture's teardown.
    ASSERT_EQ(tcflow(m_Pty.HeldSlaveFd(), TCOON), 0);
}

TEST_F(SerialPortTest, AbortTransfersEndsAWaitingReadAndKeepsTheQueues)
{
    CRs232Stream stream;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    // Long time-outs: a read the abort missed would end only at its time-out, with nothing raised.
    ASSERT_TRUE(stream.SetTimeouts(20000, 20000));

    // Nothing pending: the abort ends nothing and discards nothing.
    InstrumentSends("in");
    AwaitInput(stream, 2);
    // Input is waiting and output has been written when the abort comes; both still reach their
    // ends afterwards.
    ASSERT_EQ(stream.Write("out", 3), 3u);
    EXPECT_TRUE(stream.AbortTransfers());
    EXPECT_EQ(stream.GetError(), errNone);
    EXPECT_EQ(InstrumentReceives(3), "out");
    char buf[8] = {};
    ASSERT_EQ(stream.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "in");

    // A read waiting on another thread ends at the abort.
    std::atomic<bool> done{false};
    int code = 0;
    std::thread reader(
        [&]
        {
            try
            {
                stream.Read(buf, sizeof buf);
            }
            catch (const CStreamException& e)
            {
                code = e.GetCode();
            }
            done = true;
        });
    // The abort is repeated until the read ends, because one sent before the read starts waiting
    // ends nothing, as shown above; the loop gives up after about 4 s.
    for (int i = 0; i < 2000 && !done; ++i)
    {
        stream.AbortTransfers();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader.join();
    EXPECT_EQ(code, errOperationAborted);

    // The next read waits as usual.
    ASSERT_TRUE(stream.SetTimeouts(20, 10));
    InstrumentSends("y");
    AwaitInput(stream, 1);
    EXPECT_EQ(stream.Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], 'y');
}

TEST_F(SerialPortTest, HangUpRaisesAtOnce)
{
    CRs232Stream stream;
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, nullptr));
    // Long time-outs: a hang-up that went unnoticed would show as a time-out, not as a pass.
    ASSERT_TRUE(stream.SetTimeouts(20000, 20000));
    std::thread instrument(
        [&]
        {
            // The hang-up comes 20 ms into a read whose time-out is 20 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m_Pty.CloseMaster();
        });
    char buf[4];
    int during = 0;
    try
    {
        stream.Read(buf, sizeof buf);
    }
    catch (const CStreamException& e)
    {
        during = e.GetCode();
    }
    instrument.join();
    EXPECT_EQ(during, errBrokenPipe);
    EXPECT_EQ(stream.GetError(), errBrokenPipe);

    // After the hang-up, later reads and writes raise errBrokenPipe as well.
    for (bool write : {false, true})
    {
        int after = 0;
        try
        {
            write ? stream.Write("x", 1) : stream.Read(buf, 1);
        }
        catch (const CStreamException& e)
        {
            after = e.GetCode();
        }
        EXPECT_EQ(after, errBrokenPipe) << (write ? "write" : "read");
    }
    stream.Close(); // must not wait on a line that is gone
    EXPECT_FALSE(stream.IsOpen());
}

TEST_F(SerialPortTest, PortInUseIsRefused)
{
    CRs232Stream first, second;
    ASSERT_TRUE(first.OpenPort(kPort, ofReadWrite, nullptr));
    try
    {
        // The second open raises errAccessDenied, carrying the port's name, rather than returning
        // false.
        second.OpenPort(kPort, ofReadWrite, nullptr);
        ADD_FAILURE() << "a port in use opened twice";
    }
    catch (const CStreamException& e)
    {
        EXPECT_EQ(e.GetCode(), errAccessDenied);
        EXPECT_EQ(e.GetName(), L"\\\\.\\COM3");
    }
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(second.GetError(), errAccessDenied);

    first.Close();
    // The failed open still stored the name and flags, so Reopen succeeds once the port is free.
    EXPECT_TRUE(second.Reopen());
}

TEST_F(SerialPortTest, MissingPortRaisesFileNotFound)
{
    // Neither port 0 nor port 7 has a link in the folder, and both raise errFileNotFound.
    for (uint32_t port : {0u, 7u})
    {
        CRs232Stream stream;
        try
        {
            stream.OpenPort(port, ofReadWrite, nullptr);
            ADD_FAILURE() << "port " << port << " opened";
        }
        catch (const CStreamException& e)
        {
            EXPECT_EQ(e.GetCode(), errFileNotFound);
        }
        EXPECT_FALSE(stream.IsOpen());
    }
}

TEST_F(SerialPortTest, ReopenFindsThePortAgainAndReappliesTheSettings)
{
    CRs232Stream stream;
    SRs232Settings s = Record(19200, 8, rpNone, rsTwo);
    ASSERT_TRUE(stream.OpenPort(kPort, ofReadWrite, &s));
    // Reopen on a stream that is still open is refused with errNotSupported.
    EXPECT_FALSE(stream.Reopen());
    EXPECT_EQ(stream.GetError(), errNotSupported);

    stream.Close();
    termios t = Line();
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(m_Pty.HeldSlaveFd(), TCSANOW, &t), 0); // someone else changed the line meanwhile
    // Reopen puts back 19200 over the 9600 set meanwhile, so the stored record is applied again
    // rather than the line's state kept.
    ASSERT_TRUE(stream.Reopen());
    t = Line();
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(stream.Write("one", 3), 3u);
    EXPECT_EQ(InstrumentReceives(3), "one");

    // The port came back under another device node.
    stream.Close();
    // A new pty, with the port 3 link moved to it: Reopen resolves the link afresh and applies the
    // baud rate and two stop bits there.
    wzsim::CPty replugged;
    replugged.HoldSlave();
    wzsim::LinkPort(m_Ports.Path(), kPort, replugged.SlavePath());
    ASSERT_TRUE(stream.Reopen());
    EXPECT_EQ(stream.GetName(), L"\\\\.\\COM3");
    t = LineOf(replugged);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(stream.Write("two", 3), 3u);
    EXPECT_EQ(InstrumentReceives(3, &replugged), "two");
}

TEST(SerialStreamTest, ByteRateFollowsTheStoredRecord)
{
    struct SCase
    {
        SRs232Settings record;
        uint32_t rate;
    };
    const SCase cases[] = {
        {Record(9600, 8, rpNone, rsOne), 960},       {Record(9600, 8, rpEven, rsOne), 872},
        {Record(9600, 8, rpNone, rsTwo), 872},       {Record(115200, 7, rpOdd, rsTwo), 8400},
        {Record(1200, 5, rpNone, rsOneAndHalf), 68},
    };
    for (const SCase& c : cases)
    {
        CTestRs232Stream stream;
        stream.Stored() = c.record;
        // GetByteRate is worked out from the stored record alone, without opening a port; for
        // example, 9600 baud with 8 data bits, no parity and one stop bit gives 960.
        EXPECT_EQ(stream.GetByteRate(), c.rate) << c.record.nBaudRate << " " << c.record.nParity;
    }
}

TEST(SerialStreamTest, FileOperationsAreTheBaseOnes)
{
    CRs232Stream stream;
    // On a port stream that was never opened, the file calls return 0 or do nothing, without
    // raising or storing an error.
    EXPECT_FALSE(stream.CanSeek());
    EXPECT_EQ(stream.GetLength(), 0u);
    EXPECT_EQ(stream.GetPosition(), 0u);
    EXPECT_EQ(stream.Seek(5, 0), 0u);
    EXPECT_EQ(stream.SeekTo(5), 0u);
    EXPECT_NO_THROW(stream.Truncate());
    EXPECT_EQ(stream.GetError(), errNone);
}

TEST(SerialPortsTest, PortNamesParseStrictly)
{
    struct SCase
    {
        const wchar_t* name;
        std::optional<uint32_t> port;
    };
    // Accepted: the device-namespace prefix, then COM in either case, then a number from 1 with no
    // leading zero. Refused: 0, a missing prefix, 03, trailing text, no digits, and a number
    // beyond 32 bits.
    const SCase cases[] = {
        {L"\\\\.\\COM3", 3u},
        {L"\\\\.\\com12", 12u},
        {L"\\\\.\\COM0", std::nullopt},
        {L"COM3", std::nullopt},
        {L"\\\\.\\COM03", std::nullopt},
        {L"\\\\.\\COM3x", std::nullopt},
        {L"\\\\.\\COM", std::nullopt},
        {L"\\\\.\\COM99999999999", std::nullopt},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ParsePortStreamName(c.name), c.port);
    EXPECT_EQ(PortStreamName(3), L"\\\\.\\COM3");
    // 4000000000 fits in 32 bits, so it survives the trip through the name and back.
    EXPECT_EQ(ParsePortStreamName(PortStreamName(4000000000u)), 4000000000u);
}

TEST(SerialPortsTest, PortFolderListsOnlyLinksThatLeadSomewhere)
{
    CScopedPortFolder ports;
    wzsim::CPty a, b;
    wzsim::LinkPort(ports.Path(), 12, b.SlavePath());
    wzsim::LinkPort(ports.Path(), 1, a.SlavePath());
    // Port 2 links to a path that does not exist, so it is neither listed nor resolved.
    wzsim::LinkPort(ports.Path(), 2, ports.Path() + "/gone");
    for (const char* other : {"COM0", "COM03", "COMX", "notes"})
        fs::create_symlink(a.SlavePath(), ports.Path() + "/" + other);

    // Listed in numeric order, only links with a proper COM name and a reachable target; COM0,
    // COM03, COMX and notes are skipped.
    EXPECT_EQ(ListPorts(), (std::vector<uint32_t>{1, 12}));
    // ResolvePort gives the canonical path of the link's target.
    EXPECT_EQ(ResolvePort(1), fs::canonical(a.SlavePath()).string());
    EXPECT_EQ(ResolvePort(12), fs::canonical(b.SlavePath()).string());
    EXPECT_EQ(ResolvePort(2), std::nullopt);
    EXPECT_EQ(ResolvePort(3), std::nullopt);
}

TEST(SerialPortsTest, DevicesAreNumberedUsbThenAcmThenUartsInNumericOrder)
{
    // Two private folders laid out like the device folder and the tty class folder, which
    // ListSerialDevices is given to read instead.
    wzsim::CPortFolder dev, sys; // stand-ins for /dev and /sys/class/tty
    for (const char* name : {"ttyS0", "ttyS1", "ttyS10", "ttyS3", "ttyUSB10", "ttyUSB2", "ttyACM0", "tty",
                             "ttyS2x", "ttyUSB", "ttyUSB01", "console"})
        std::ofstream(dev.Path() + "/" + name).put('\0');
    // ttyS1's type of 0 keeps it out, as the expected list shows, while ttyS0 and ttyS10 with type
    // 4 are listed.
    for (auto [name, type] : {std::pair{"ttyS0", "4"}, {"ttyS1", "0"}, {"ttyS10", "4"}})
    {
        fs::create_directory(sys.Path() + "/" + name);
        std::ofstream(sys.Path() + "/" + name + "/type") << type << "\n";
    }
    // ttyS3 has no type in sysfs and is no tty either: it has no UART.
    std::vector<std::string> expected;
    // USB devices come first in numeric order (2 before 10), then ACM, then UARTs. Names without a
    // proper number, such as ttyUSB, ttyUSB01 or ttyS2x, along with tty and console, are left out.
    for (const char* name : {"ttyUSB2", "ttyUSB10", "ttyACM0", "ttyS0", "ttyS10"})
        expected.push_back(dev.Path() + "/" + name);
    EXPECT_EQ(ListSerialDevices(dev.Path(), sys.Path()), expected);
}

} // namespace
