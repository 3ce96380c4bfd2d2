// The binary dialect and the firmware transfer against the simulated instrument.
#include "device/commands/StreamData.h"
#include "device/update/UpdateErrors.h"
#include "tests/device/EngineOnSimulator.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/MemoryStream.h"
#include "tools/wzsim/dialects/BinaryDialect.h"
#include "util/Crc.h"

#include <climits>
#include <cstring>

namespace
{

using Device::CWzCommands;
using wzsim::SBinaryAnswer;
using wztest::AsString;
using wztest::CMemoryStream;
using wztest::CProgressRecorder;
using wztest::FirmwareData;

// An arbitrary command byte whose answer each test programs through Program.
constexpr uint8_t kTestCommand = 0x30;

class BinaryDialect : public wztest::EngineOnSimulator
{
protected:
    // The binary-dialect state inside the simulated instrument: programmed answers, faults and
    // counters.
    wzsim::SBinaryState& Sim() { return wzsim::Binary(m_Instrument); }
    // Replaces the simulator's answer for kTestCommand, so each test decides what comes back.
    void Program(SBinaryAnswer answer) { Sim().answers[kTestCommand] = std::move(answer); }
    // Checks only the tail of what was written, where other frames come before the ones of
    // interest.
    bool EndsWith(std::string_view tail) const
    {
        return std::string_view(m_Stream.Written()).ends_with(tail);
    }
};

TEST_F(BinaryDialect, ShortFramesAndTheSignature)
{
    EXPECT_EQ(m_Engine.ReadSignatureWord(), 0x04000101u);
    // In every frame in this file, the low digit of the first byte equals the number of bytes
    // after the command byte: 0 here, 2 for 0xF4 frames, 6 and 9 for the transfer headers.
    EXPECT_EQ(Written(), Bytes({0xC0, 0xF1}));

    m_Stream.ClearWritten();
    EXPECT_TRUE(m_Engine.SendModeD0());
    EXPECT_EQ(Written(), Bytes({0xC2, 0xF4, 0x12, 0xD0}));
    EXPECT_EQ(Sim().nModeD0, 1u);

    // A count other than the one expected is a failure.
    Program(SBinaryAnswer::Counted("12345"));
    uint8_t data[8] = {};
    EXPECT_EQ(m_Engine.SendShortBinary(kTestCommand, 0, data, 4, 1000), -1);
    Program(SBinaryAnswer::Counted("1234"));
    EXPECT_EQ(m_Engine.SendShortBinary(kTestCommand, 0, data, 4, 1000), 4);
    EXPECT_EQ(std::memcmp(data, "1234", 4), 0);
}

TEST_F(BinaryDialect, ShortFrameArgumentsAreCheckedBeforeSending)
{
    uint8_t data[40] = {};
    // Each call holds a value refused before sending: SendShortBinary answers -1 and
    // SendBinaryCommand 254.
    EXPECT_EQ(m_Engine.SendShortBinary(kTestCommand, 31, data, 0, 100), -1);
    EXPECT_EQ(m_Engine.SendShortBinary(kTestCommand, 0, data, 240, 100), -1);
    EXPECT_EQ(m_Engine.SendShortBinary(kTestCommand, 0, data, 1, -1), -1);
    EXPECT_EQ(m_Engine.SendBinaryCommand(kTestCommand, 48, data, 40, 100), 254);
    EXPECT_EQ(m_Engine.SendBinaryCommand(kTestCommand, 0, data, 40, -1), 254);
    EXPECT_TRUE(Written().empty());
}

TEST_F(BinaryDialect, AnswerBytesMustFollowEachOtherClosely)
{
    wzsim::SFaults faults;
    // The 40 ms and 60 ms gaps fall on either side of the per-byte limit; either way the read
    // timeout ends at 4000 ms again.
    faults.nByteGapMs = 40;
    m_Instrument.SetFaults(faults);
    EXPECT_EQ(m_Engine.ReadSignatureWord(), 0x04000101u);
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000); // lowered to 50 ms for the bytes, then set back

    faults.nByteGapMs = 60;
    m_Instrument.SetFaults(faults);
    EXPECT_EQ(m_Engine.ReadSignatureWord(), CWzCommands::kNoSignature);
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000);
}

// One programmed answer and what SendBinaryCommand must make of it: its return value and what the
// buffer must start with.
struct SCommandCase
{
    const char* name;
    SBinaryAnswer answer;
    bool bWrongCheck;
    int nCapacity;
    int nResult;
    const char* szData; // what the buffer must start with
};

class BinaryCommands : public BinaryDialect, public testing::WithParamInterface<SCommandCase>
{
};

TEST_P(BinaryCommands, Answer)
{
    const SCommandCase& c = GetParam();
    Program(c.answer);
    // bWrongCheck makes the simulator send a check that does not match the data.
    Sim().faults.bWrongCheck = c.bWrongCheck;
    // 0xEE shows any write past the capacity; byte 0 is 0x11 because the argument byte is taken
    // from the same buffer that receives the answer.
    std::vector<uint8_t> buffer(64, 0xEE);
    buffer[0] = 0x11;
    EXPECT_EQ(m_Engine.SendBinaryCommand(kTestCommand, 1, buffer.data(), c.nCapacity, 1000), c.nResult);
    EXPECT_EQ(Written(), Bytes({0xC1, kTestCommand, 0x11}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), std::strlen(c.szData)), c.szData);
    // Nothing of the answer is left on the line, and nothing was written past the capacity.
    EXPECT_EQ(m_Stream.Pending(), 0u);
    EXPECT_EQ(buffer[static_cast<size_t>(c.nCapacity)], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    BinaryDialect, BinaryCommands,
    testing::Values(
        SCommandCase{"Done", SBinaryAnswer::Status(0), false, 8, 0, ""},
        SCommandCase{"InstrumentError", SBinaryAnswer::Status(0xF5), false, 8, 0xF5, ""},
        SCommandCase{"Counted", SBinaryAnswer::Counted("abcdef"), false, 8, 6, "abcdef"},
        SCommandCase{"CountedLargerThanTheBuffer", SBinaryAnswer::Counted("0123456789"), false, 4, 10,
                     "0123"},
        SCommandCase{"Crc16", SBinaryAnswer::Extended("xyz", 2), false, 8, 3, "xyz"},
        SCommandCase{"Crc16Wrong", SBinaryAnswer::Extended("xyz", 2), true, 8, 250, ""},
        SCommandCase{"Crc8", SBinaryAnswer::Extended("xyz", 1), false, 8, 3, "xyz"},
        SCommandCase{"Crc8Wrong", SBinaryAnswer::Extended("xyz", 1), true, 8, 250, ""},
        SCommandCase{"Crc32", SBinaryAnswer::Extended("xyz", 4), false, 8, 3, "xyz"},
        SCommandCase{"Crc32Wrong", SBinaryAnswer::Extended("xyz", 4), true, 8, 250, ""},
        SCommandCase{"NoCheckKind3", SBinaryAnswer::Extended("xyz", 3), false, 8, 3, "xyz"},
        SCommandCase{"NoCheckKind0", SBinaryAnswer::Extended("xyz", 0), false, 3, 3, "xyz"},
        // The data do not fit: what fits comes back unverified.
        SCommandCase{"DataLargerThanTheBuffer", SBinaryAnswer::Extended("abcdef", 2), true, 4, 4, "abcd"},
        // The data fit but their check does not: the check is still verified, never returned.
        SCommandCase{"CheckBeyondTheBuffer", SBinaryAnswer::Extended("abcd", 4), false, 4, 4, "abcd"},
        SCommandCase{"CheckBeyondTheBufferWrong", SBinaryAnswer::Extended("abcd", 4), true, 4, 250, ""},
        SCommandCase{"CheckPartlyBeyondTheBuffer", SBinaryAnswer::Extended("abcd", 2), true, 5, 250, ""}),
    [](const testing::TestParamInfo<SCommandCase>& info) { return std::string(info.param.name); });

TEST_F(BinaryDialect, UnansweredCommandsFail)
{
    wzsim::SFaults faults;
    faults.bSilent = true;
    m_Instrument.SetFaults(faults);
    uint8_t data[8] = {};
    // Silence gives 252 for a command, ecCommunication with a count of 0 for a long read, and
    // kNoSignature for the signature.
    EXPECT_EQ(m_Engine.SendBinaryCommand(kTestCommand, 0, data, 8, 1000), 252);
    unsigned received = 99;
    EXPECT_EQ(m_Engine.ReadBinaryData(kTestCommand, data, 0, &received, 8, 1000, -1, nullptr),
              Device::ecCommunication);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(m_Engine.ReadSignatureWord(), CWzCommands::kNoSignature);
}

TEST_F(BinaryDialect, LongAnswersReportProgressAndKeepTheirCheckBytes)
{
    const std::string text(3000, 'q');
    Program(SBinaryAnswer::Extended(text, 2));
    std::vector<uint8_t> buffer(4000);
    unsigned received = 0;
    CProgressRecorder progress;
    // The check bytes are kept after the data, so received is 3000 + 2 = 3002, within the capacity
    // of 4000.
    ASSERT_EQ(m_Engine.ReadBinaryData(kTestCommand, buffer.data(), 0, &received, 4000, 1000, -1, &progress),
              Device::ecOk);
    EXPECT_EQ(received, 3002u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3000), text);
    const uint16_t crc = Crc16(text.data(), text.size(), 0);
    // The CRC-16 over the data, started at 0, is stored low byte first.
    EXPECT_EQ(buffer[3000] | buffer[3001] << 8, crc);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.back(), (CProgressRecorder::SReport{100, 1, 0}));

    Sim().faults.bWrongCheck = true;
    // A wrong check on a long read gives ecChecksum.
    EXPECT_EQ(m_Engine.ReadBinaryData(kTestCommand, buffer.data(), 0, &received, 4000, 1000, -1, nullptr),
              Device::ecChecksum);
}

TEST_F(BinaryDialect, LongAnswerResults)
{
    uint8_t buffer[16] = {};
    unsigned received = 0;
    Program(SBinaryAnswer::Extended("0123456789", 2));
    // Ten data bytes and two CRC bytes need 12; a capacity of 11 gives ecBufferTooSmall, received
    // reports the 12, and the answer is still read off the line.
    EXPECT_EQ(m_Engine.ReadBinaryData(kTestCommand, buffer, 0, &received, 11, 1000, -1, nullptr),
              Device::ecBufferTooSmall);
    EXPECT_EQ(received, 12u);
    EXPECT_EQ(m_Stream.Pending(), 0u);

    Program(SBinaryAnswer::Counted("abcde"));
    // A counted answer gives ecOk and its count, with no check bytes.
    EXPECT_EQ(m_Engine.ReadBinaryData(kTestCommand, buffer, 0, &received, 16, 1000, -1, nullptr),
              Device::ecOk);
    EXPECT_EQ(received, 5u);

    Program(SBinaryAnswer::Status(0xF3));
    // A status-only answer to a long read is ecCommunication, with the status byte left in
    // buffer[0].
    EXPECT_EQ(m_Engine.ReadBinaryData(kTestCommand, buffer, 0, &received, 16, 1000, -1, nullptr),
              Device::ecCommunication);
    EXPECT_EQ(buffer[0], 0xF3);

    // A refused call reports no bytes, whatever the count held from an earlier read.
    for (int n : {0, 48})
    {
        received = 99;
        EXPECT_EQ(m_Engine.ReadBinaryData(kTestCommand, n == 0 ? nullptr : buffer, n, &received, 16, 1000, -1,
                                          nullptr),
                  Device::ecNotReady);
        EXPECT_EQ(received, 0u) << n;
    }
}

TEST_F(BinaryDialect, ModeTimer)
{
    struct
    {
        bool on;
        unsigned ms;
        std::string frame;
    } cases[] = {
        {true, 1, Bytes({0xC2, 0xF4, 0x10, 1})},     {true, 1000, Bytes({0xC2, 0xF4, 0x10, 1})},
        {true, 1001, Bytes({0xC2, 0xF4, 0x10, 2})},  {true, 255000, Bytes({0xC2, 0xF4, 0x10, 0})},
        {false, 5000, Bytes({0xC2, 0xF4, 0x11, 0})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.ms);
        m_Stream.ClearWritten();
        EXPECT_TRUE(m_Engine.SetModeTimer(c.on, c.ms));
        EXPECT_EQ(Written(), c.frame);
    }
    // After the final off frame the simulator holds no timer value.
    EXPECT_FALSE(Sim().modeTimerS.has_value());
}

TEST_F(BinaryDialect, SwitchingModeWaitsTheSwitchTimeAndChecks)
{
    CProgressRecorder progress;
    bool switched = false;
    // Measured as a difference, because the fixture may already have slept on the virtual clock.
    const uint64_t slept = m_Clock->SleptMs();
    ASSERT_TRUE(m_Engine.SwitchOperationMode(13, &switched, &progress, 200));
    EXPECT_TRUE(switched);
    EXPECT_EQ(Sim().nMode, 13);
    EXPECT_GE(m_Clock->SleptMs() - slept, 3000u); // twice the 1500 ms switch time
    EXPECT_EQ(progress.reports, (std::vector<CProgressRecorder::SReport>{{0, 1, 1600}}));
    EXPECT_TRUE(EndsWith(Bytes({0xC2, 0xF4, 0x02, 13, 0xC2, 0xF4, 0x01, 13})));

    // Already there: no switch.
    m_Stream.ClearWritten();
    // Already in 13, no switch is made, switched turns false and only two frames are written.
    ASSERT_TRUE(m_Engine.SwitchOperationMode(13, &switched, nullptr, 100));
    EXPECT_FALSE(switched);
    EXPECT_EQ(Written(), Bytes({0xC2, 0xF4, 0x00, 13, 0xC2, 0xF4, 0x01, 13}));
}

TEST_F(BinaryDialect, SwitchingModeVariants)
{
    bool switched = true;
    // A re-enumerating instrument already in the mode: the stream is closed and reopened.
    ASSERT_TRUE(m_Engine.SwitchOperationMode(0x1C, &switched, nullptr, 100));
    EXPECT_FALSE(switched);
    EXPECT_TRUE(m_Stream.IsOpen());

    // 0x21: switch, then neither wait nor check.
    m_Stream.ClearWritten();
    ASSERT_TRUE(m_Engine.SwitchOperationMode(0x21, &switched, nullptr, 100));
    EXPECT_TRUE(switched);
    EXPECT_TRUE(EndsWith(Bytes({0xC2, 0xF4, 0x03, 1, 0xC2, 0xF4, 0x02, 1})));

    // 0x14 re-enumerates and comes back in normal operation, which is what is checked.
    Sim().switchTarget[4] = 12;
    m_Stream.ClearWritten();
    ASSERT_TRUE(m_Engine.SwitchOperationMode(0x14, &switched, nullptr, 100));
    EXPECT_TRUE(EndsWith(Bytes({0xC2, 0xF4, 0x01, 12})));
    EXPECT_TRUE(m_Stream.IsOpen());

    // A mode the instrument does not offer, and a switch time of 0.
    Sim().nKnownModes = 0xFFFF & ~(1 << 5);
    EXPECT_FALSE(m_Engine.SwitchOperationMode(5, &switched, nullptr, 100));
    EXPECT_FALSE(switched);
    // A switch time of 0 from the instrument makes the call fail.
    Sim().switchMs[6] = 0;
    EXPECT_FALSE(m_Engine.SwitchOperationMode(6, &switched, nullptr, 100));
    // A switch that does not arrive where it should.
    Sim().switchTarget[7] = 3;
    EXPECT_FALSE(m_Engine.SwitchOperationMode(7, &switched, nullptr, 100));
    EXPECT_TRUE(switched);
}

TEST_F(BinaryDialect, Resynchronisation)
{
    ASSERT_TRUE(m_Engine.Resync());
    // Resync writes the 10-byte kResyncFrame and leaves the timeouts at 2500 ms read and 500 ms
    // write.
    EXPECT_EQ(Written(), std::string(reinterpret_cast<const char*>(CWzCommands::kResyncFrame), 10));
    EXPECT_EQ(m_Stream.ReadTimeout(), 2500);
    EXPECT_EQ(m_Stream.WriteTimeout(), 500);

    Sim().faults.bDeafToResync = true;
    EXPECT_FALSE(m_Engine.Resync());
    EXPECT_EQ(Sim().nResyncs, 4u); // one above, three attempts here
}

TEST_F(BinaryDialect, ParameterBlock)
{
    std::array<uint8_t, 128> block;
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(255 - i);
    // The second argument is the checksum kind; the 128 data bytes travel with 3 bytes before and
    // 2 after.
    ASSERT_TRUE(m_Engine.WriteBlock128(block.data(), 1));
    EXPECT_EQ(Sim().paramBlock, block);
    EXPECT_EQ(Written().size(), 3u + 128 + 2);

    // A withheld status costs a resynchronisation and a second try.
    Sim().paramBlock.reset();
    // The simulator expects kind 2, which this call uses, so only the withheld status causes the
    // retry.
    Sim().nChecksumType = 2;
    Sim().faults.nWithholdStatus = 1;
    ASSERT_TRUE(m_Engine.WriteBlock128(block.data(), 2));
    EXPECT_EQ(Sim().nResyncs, 1u);
    EXPECT_EQ(Sim().paramBlock, block);

    // A check of the wrong kind is refused three times.
    Sim().paramBlock.reset();
    // This call uses kind 1 while the simulator expects 2, so all three tries are refused and
    // nothing is stored.
    EXPECT_FALSE(m_Engine.WriteBlock128(block.data(), 1));
    EXPECT_FALSE(Sim().paramBlock.has_value());
    EXPECT_FALSE(m_Engine.WriteBlock128(nullptr, 1));
}

TEST_F(BinaryDialect, WholeTransfer)
{
    const std::vector<uint8_t> data = FirmwareData(5000);
    std::vector<uint8_t> file = data;
    file.resize(6000, 0x77); // more follows in the source
    CMemoryStream source(file);
    // Chunk size 0 sends all 5000 bytes at once; only 5000 of the 6000 source bytes are read.
    ASSERT_EQ(m_Engine.WriteDataBlocks(&source, 5000, 1, 0, nullptr), 5000u);
    EXPECT_EQ(Sim().strFirmware, AsString(data));
    EXPECT_EQ(source.GetPosition(), 5000u);
    // The transfer buffer is released after the call.
    EXPECT_FALSE(m_Engine.HasTransferBuffer());
    // 0x88, 0x13, 0, 0 is 5000, low byte first.
    EXPECT_EQ(Written().substr(0, 8), Bytes({0xC6, 0xF8, 0x01, 1, 0x88, 0x13, 0, 0}));

    // Two refused tries, each followed by a resynchronisation; the data are read from the source once.
    Sim().faults.nWrongStatus = 2;
    CMemoryStream again(data);
    ASSERT_EQ(m_Engine.WriteDataBlocks(&again, 5000, 1, 0, nullptr), 5000u);
    EXPECT_EQ(Sim().nResyncs, 2u);
    EXPECT_EQ(again.GetPosition(), 5000u);
}

TEST_F(BinaryDialect, WholeTransferFailures)
{
    const std::vector<uint8_t> data = FirmwareData(300);
    // Three refused statuses use up every try: 0 is returned, nothing counts as transferred and
    // the buffer is released.
    Sim().faults.nWrongStatus = 3;
    CMemoryStream source(data);
    EXPECT_EQ(m_Engine.WriteDataBlocks(&source, 300, 1, 0, nullptr), 0u);
    EXPECT_EQ(Sim().nTransfers, 0u);
    EXPECT_FALSE(m_Engine.HasTransferBuffer());

    // A length the source cannot hold is refused before anything is allocated or sent.
    m_Stream.ClearWritten();
    CMemoryStream small(data);
    // Both 0xFFFFFFF0 and 301 exceed the 300 bytes the source holds.
    EXPECT_EQ(m_Engine.WriteDataBlocks(&small, 0xFFFFFFF0u, 1, 0, nullptr), 0u);
    EXPECT_EQ(m_Engine.WriteDataBlocks(&small, 301, 1, 0, nullptr), 0u);
    EXPECT_TRUE(Written().empty());
    // A zero length and a null source also return 0 without writing.
    EXPECT_EQ(m_Engine.WriteDataBlocks(&small, 0, 1, 0, nullptr), 0u);
    EXPECT_EQ(m_Engine.WriteDataBlocks(nullptr, 10, 1, 0, nullptr), 0u);
    EXPECT_TRUE(Written().empty());

    // A source that cannot seek tells nothing of its length: it is read in bounded pieces, so the
    // caller's length is never allocated at once.
    CMemoryStream stream(data);
    stream.SetSeekable(false);
    // 64 MiB is asked of a 300-byte source; the read fails before anything is sent.
    EXPECT_EQ(m_Engine.WriteDataBlocks(&stream, 64u << 20, 1, 0, nullptr), 0u);
    EXPECT_LE(stream.LargestRead(), Device::kStreamDataPiece);
    EXPECT_TRUE(Written().empty());
    CMemoryStream holding(data);
    holding.SetSeekable(false);
    // The same kind of source succeeds when the length matches what it holds.
    EXPECT_EQ(m_Engine.WriteDataBlocks(&holding, 300, 1, 0, nullptr), 300u);
}

TEST_F(BinaryDialect, ChunkedTransferWithOneResend)
{
    const std::vector<uint8_t> data = FirmwareData(70000);
    CMemoryStream source(data);
    Sim().faults.nResendChunk = 1;
    CProgressRecorder progress;
    // 70000 bytes in chunks of 0x8000 make three chunks: 32768, 32768 and 4464.
    ASSERT_EQ(m_Engine.WriteDataBlocks(&source, 70000, 1, 0x8000, &progress), 70000u);
    EXPECT_EQ(Sim().strFirmware, AsString(data));
    EXPECT_EQ(Sim().nChunks, 3u);
    EXPECT_EQ(Sim().nResends, 1u);
    EXPECT_EQ(Sim().nResyncs, 0u);
    // Header, three chunks with their CRC-16, and the second chunk once more.
    EXPECT_EQ(Written().size(), 11u + 70000 + 3 * 2 + 32768 + 2);
    // 70000 appears as 0x70, 0x11, 0x01, 0 and the chunk size 0x8000 as 0x00, 0x80, 0, both low
    // byte first.
    EXPECT_EQ(Written().substr(0, 11), Bytes({0xC9, 0xF8, 0x01, 1, 0x70, 0x11, 0x01, 0, 0x00, 0x80, 0}));
    // Progress is truncated: 32768 of 70000 is 46 percent, 65536 is 93.
    EXPECT_EQ(progress.reports,
              (std::vector<CProgressRecorder::SReport>{{0, 1, 0}, {46, 1, 0}, {93, 1, 0}, {100, 1, 0}}));
    EXPECT_FALSE(m_Engine.HasTransferBuffer());
}

TEST_F(BinaryDialect, ChunkedTransferResynchronisesAfterAWithheldStatus)
{
    const std::vector<uint8_t> data = FirmwareData(10000);
    CMemoryStream source(data);
    Sim().faults.nWithholdChunk = 2;
    Sim().nChecksumType = 3; // a chunk carries both checks
    // Kind 3 with 4096-byte chunks; the withheld status of chunk 2 must cost at least one
    // resynchronisation, yet the transfer completes.
    ASSERT_EQ(m_Engine.WriteDataBlocks(&source, 10000, 3, 4096, nullptr), 10000u);
    EXPECT_GE(Sim().nResyncs, 1u);
    EXPECT_EQ(Sim().nTransfers, 1u);
    EXPECT_EQ(Sim().strFirmware, AsString(data)); // the second try read the source again from its start
    EXPECT_EQ(source.GetPosition(), 10000u);
}

TEST_F(BinaryDialect, ChunkedTransferGivesUpAfterThreeTries)
{
    const std::vector<uint8_t> data = FirmwareData(10000);
    CMemoryStream source(data);
    Sim().faults.nWrongStatus = 3;
    EXPECT_EQ(m_Engine.WriteDataBlocks(&source, 10000, 1, 4096, nullptr), 0u);
    EXPECT_EQ(Sim().nTransfers, 0u);
    EXPECT_FALSE(m_Engine.HasTransferBuffer());
    EXPECT_EQ(Sim().nResyncs, 3u + 2u); // one after each refused chunk, one before tries 2 and 3
}

TEST_F(BinaryDialect, ChunkedTransferStopsOnAbort)
{
    const std::vector<uint8_t> data = FirmwareData(10000);
    CMemoryStream source(data);
    // Static because only a lambda without captures converts to the plain function pointer
    // m_pfnAbort holds; reset for each run.
    static int calls;
    calls = 0;
    // The first query answers false and later ones true, so one chunk is sent before the transfer
    // stops.
    m_Engine.m_pfnAbort = [](void*) { return ++calls > 1; };
    EXPECT_EQ(m_Engine.WriteDataBlocks(&source, 10000, 1, 4096, nullptr), 0u);
    EXPECT_EQ(Sim().nChunks, 1u);
    EXPECT_FALSE(m_Engine.HasTransferBuffer());
    EXPECT_EQ(m_Engine.WriteDataBlocks(&source, 10000, 1, 0x1000000, nullptr), 0u); // not three bytes
}

TEST_F(BinaryDialect, Programming)
{
    // Nothing has been transferred yet, so programming is refused.
    EXPECT_FALSE(m_Engine.ProgramBlock(nullptr, 2, false)); // nothing transferred yet
    CMemoryStream source(FirmwareData(100));
    ASSERT_EQ(m_Engine.WriteDataBlocks(&source, 100, 1, 0, nullptr), 100u);

    CProgressRecorder progress;
    // Timeouts set beforehand show which ones ProgramBlock replaces.
    m_Stream.SetTimeouts(1234, 4321);
    ASSERT_TRUE(m_Engine.ProgramBlock(&progress, 2, false));
    EXPECT_EQ(Sim().nPrograms, 1u);
    EXPECT_EQ(m_Stream.ReadTimeout(), 10000); // 3000 ms raised to the minimum
    EXPECT_EQ(m_Stream.WriteTimeout(), 4000);
    // One progress report carries the programming time of 3000 ms.
    EXPECT_EQ(progress.reports, (std::vector<CProgressRecorder::SReport>{{0, 2, 3000}}));

    // With the last argument true, a second programming time of 25000 ms from the instrument
    // becomes the read timeout.
    Sim().secondProgramMs = 25000;
    ASSERT_TRUE(m_Engine.ProgramBlock(nullptr, 2, true));
    EXPECT_EQ(m_Stream.ReadTimeout(), 25000);
    Sim().secondProgramMs.reset(); // refused: the first time applies
    // The ordinary time of 12000 ms is above the 10000 ms minimum, so it applies as it is.
    Sim().nProgramMs = 12000;
    ASSERT_TRUE(m_Engine.ProgramBlock(nullptr, 2, true));
    EXPECT_EQ(m_Stream.ReadTimeout(), 12000);
}

TEST_F(BinaryDialect, TransferTimeouts)
{
    // The expected values match bytes × factor / 16 + 200 ms, at least 4000 and at most INT_MAX:
    // 0x500000 × 2 / 16 + 200 = 655560, 100 × 2 / 16 + 200 = 212 becomes 4000, and 536871111 shows
    // 0xFFFFFFFF × 2 is not cut to 32 bits.
    struct
    {
        unsigned bytes, factor;
        int ms;
    } cases[] = {
        {100, 2, 4000},
        {0x500000, 2, 655560},
        {0xFFFFFFFF, 0xFFFFFFFF, INT_MAX},
        {0xFFFFFFFF, 2, 536871111},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(m_Engine.SetTransferTimeouts(c.bytes, c.factor));
        EXPECT_EQ(m_Stream.ReadTimeout(), c.ms);
        EXPECT_EQ(m_Stream.WriteTimeout(), c.ms);
    }
}

} // namespace
