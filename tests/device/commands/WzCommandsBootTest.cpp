/*
 * Tests the engine's bootloader commands against a simulated instrument: raw control frames and
 * their acknowledgement characters, S-record text uploads, and module-image uploads sent as binary
 * data and address frames. The BootUpload fixture connects the engine to the simulator for one
 * model. It lets a test inject answer faults counted by frame or record index, and it exposes what
 * the simulated bootloader counted and stored. SRecordUpload and ModuleFaults add fixed inputs and
 * the offsets derived from them. Each test checks the returned byte count, the exact bytes on the
 * line, progress reports and bootloader memory, using frames rebuilt here byte by byte.
 */
#include "device/commands/BootFrames.h"
#include "device/commands/StreamData.h"
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"

#include "tests/device/EngineOnSimulator.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/MemoryStream.h"
#include "tools/wzsim/dialects/BootDialect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Device::CWzCommands;
using StreamIO::CStreamException;
using wzsim::SBootFaults;
using wztest::AsBytes;
using wztest::CMemoryStream;
using wztest::CProgressRecorder;
using wztest::Hex;
using wztest::kModuleFirstLine;
using wztest::ModuleImage;
using wztest::ModuleRecordText;
using wztest::Pattern;
using wztest::SRecord;
using Kind = wzsim::SBootFaults::EKind;

namespace
{

// Tolvrik Live: text dialect and both bootloaders.
constexpr unsigned kBootModel = 20;

// A module frame as the module expects it, built here independently of the engine's builder.
std::string ModuleFrame(uint8_t command, const std::vector<uint8_t>& payload)
{
    // Layout: start byte 0x01, command, payload length in two bytes low first, payload, two
    // checksum bytes, end byte 0x17. A 32-byte data frame is therefore 4 + 32 + 3 = 39 bytes and a
    // three-byte address frame is 10, the sizes the tests slice the written text by.
    std::vector<uint8_t> frame{0x01, command, static_cast<uint8_t>(payload.size()),
                               static_cast<uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (uint8_t b : frame)
        sum += b;
    // The checksum is the 16-bit two's complement of the sum of every byte before it. For 01 39 03
    // 00 12 56 34 the sum is 0xD9, so the check is 0xFF27, stored low byte first as 27 FF, as the
    // address-frame check below expects.
    const unsigned check = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
    frame.push_back(static_cast<uint8_t>(check & 0xFF));
    frame.push_back(static_cast<uint8_t>(check >> 8));
    frame.push_back(0x17);
    return std::string(frame.begin(), frame.end());
}

// The frames of one module record: data frames of 32 bytes, then the address frame (A0, A2, A1).
std::string ModuleRecordFrames(uint8_t a0, uint8_t a1, uint8_t a2, const std::vector<uint8_t>& data)
{
    std::string frames;
    // Each pass takes 32 bytes starting at at; the tests pass 0, 32 or 64 bytes, so empty data
    // yields no data frame and only the address frame follows.
    for (size_t at = 0; at < data.size(); at += 32)
        frames += ModuleFrame(0x37, std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                                         data.begin() + static_cast<long>(at + 32)));
    // The payload order is A0, A2, A1, yet the simulator files the data under A0A1A2, as the
    // memory checks at 0x123456 and 0x040506 show.
    return frames + ModuleFrame(0x39, {a0, a2, a1});
}

// The engine talks to a simulated instrument of the boot model; helpers inject bootloader faults
// and feed uploads from memory streams.
class BootUpload : public wztest::EngineOnSimulator
{
protected:
    BootUpload() : EngineOnSimulator(kBootModel) {}

    wzsim::SBootState& Boot() { return wzsim::Bootloader(m_Instrument); }
    // The fault covers count answers starting at the frame or record with index from, counted from
    // zero; the default UINT_MAX keeps it for the rest of the test, as in the "silent from there
    // on" case.
    void Fault(Kind kind, unsigned from, unsigned count = UINT_MAX)
    {
        wzsim::SetBootFaults(m_Instrument, {kind, from, count});
    }

    // The whole text length is passed, so the result is the number of source bytes the engine
    // counts as sent.
    unsigned UploadSRecords(const std::string& text, Device::CCallback* progress = nullptr)
    {
        CMemoryStream source(AsBytes(text));
        return m_Engine.UploadSRecords(&source, static_cast<unsigned>(text.size()), progress);
    }
    unsigned UploadModule(const std::string& image, Device::CCallback* progress = nullptr)
    {
        CMemoryStream source(AsBytes(image));
        return m_Engine.UploadModuleImage(&source, static_cast<unsigned>(image.size()), progress);
    }

    // Abort after the callback was asked this many times.
    void AbortAfterAsks(int asks)
    {
        s_nAsksLeft = asks;
        // The abort hook is a plain function pointer, so the lambda cannot capture and uses the
        // static counter instead. With asks of 2 the first two calls see 2 and 1 and return false;
        // the third sees 0 and aborts.
        m_Engine.m_pfnAbort = [](void*) { return s_nAsksLeft-- <= 0; };
    }

    static inline int s_nAsksLeft = 0;
};

// ---- Control frames ----

struct SFrameCase
{
    const Device::SFrame* pFrame;
    const char* szText;
    // The acknowledgement character the frame must draw; 0 means none is read.
    char cAnswer;
};

TEST_F(BootUpload, ControlFramesHaveTheirExactBytesAndAnswers)
{
    using namespace Device;
    // Each text is the frame as sent, minus its CRLF. Erase and exit appear once each, which the
    // bootloader counts checked after the loop rely on.
    const SFrameCase cases[] = {
        {&kSFrameProbe, "SC030000FC", kAckProbe},         {&kSFrameSelectTarget1, "SC030102F9", kAckTarget},
        {&kSFrameLeaveTarget1, "SC030100FB", kAckTarget}, {&kSFrameSelectTarget2, "SC030202F8", kAckTarget},
        {&kSFrameLeaveTarget2, "SC030200FA", kAckTarget}, {&kSFrameErase, "SE030000FC", kAckErase},
        {&kSFrameVerify, "SV030000FC", kAckVerify},       {&kSFrameExit, "SX030000FC", kAckExit},
    };
    for (const SFrameCase& c : cases)
    {
        SCOPED_TRACE(c.szText);
        // Cleared per case so Written() holds only this frame.
        m_Stream.ClearWritten();
        EXPECT_EQ(std::string(c.pFrame->begin(), c.pFrame->end()), std::string(c.szText) + "\r\n");
        EXPECT_TRUE(m_Engine.SendRawExpectAck(c.pFrame->data(), kSFrameSize, c.cAnswer));
        EXPECT_EQ(Written(), std::string(c.szText) + "\r\n");
        // Nothing pending shows the answer character was consumed and no other byte followed it.
        EXPECT_EQ(m_Stream.Pending(), 0u);
    }
    EXPECT_EQ(Boot().nErases, 1u);
    EXPECT_EQ(Boot().nExits, 1u);
}

TEST_F(BootUpload, AnswerZeroReadsNothingSoTheCallerReadsTheIdentification)
{
    using namespace Device;
    ASSERT_TRUE(m_Engine.SendRawExpectAck(kSFrameSelectTarget1.data(), kSFrameSize, kAckTarget));
    // Expecting 0 reads no answer, so the identification reply stays queued for the read below.
    EXPECT_TRUE(m_Engine.SendRawExpectAck(kSFrameIdentify.data(), kSFrameSize, 0));
    EXPECT_EQ(Written(), "SC030102F9\r\nSI030000FC\r\n");
    char text[66] = {};
    // got is the number of bytes actually returned, at most the 66 the buffer holds.
    const uint32_t got = m_Stream.Read(text, sizeof text);
    EXPECT_EQ(std::string(text, got), "Tolvrik Live;1.0;TL10-026-0319;1A000100;1.2.8");
}

TEST_F(BootUpload, ControlFrameFailures)
{
    using namespace Device;
    // The wrong character, or none at all, fails; so does expecting another answer than the frame's.
    Fault(Kind::WrongAck, 0, 1);
    EXPECT_FALSE(m_Engine.SendRawExpectAck(kSFrameErase.data(), kSFrameSize, kAckErase));
    Fault(Kind::NoAck, 0, 1);
    EXPECT_FALSE(m_Engine.SendRawExpectAck(kSFrameErase.data(), kSFrameSize, kAckErase));
    // The call fails here because it waits for the exit character while the frame is an erase.
    EXPECT_FALSE(m_Engine.SendRawExpectAck(kSFrameErase.data(), kSFrameSize, kAckExit));

    // Refused before anything is written: no frame, and a negative length.
    m_Stream.ClearWritten();
    // A null frame and a negative length are both refused before any write, which is why Written()
    // stays empty.
    EXPECT_FALSE(m_Engine.SendRawExpectAck(nullptr, kSFrameSize, kAckErase));
    EXPECT_FALSE(m_Engine.SendRawExpectAck(kSFrameErase.data(), -1, kAckErase));
    EXPECT_EQ(Written(), "");
}

TEST_F(BootUpload, ControlFramesLetStreamExceptionsThrough)
{
    // After the hang-up, the stream exception leaves SendRawExpectAck instead of becoming a false
    // result.
    m_Stream.HangUp();
    EXPECT_THROW(
        m_Engine.SendRawExpectAck(Device::kSFrameProbe.data(), Device::kSFrameSize, Device::kAckProbe),
        CStreamException);
}

// ---- S-records ----

class SRecordUpload : public BootUpload
{
protected:
    // An S0 header, an S1 record of 16 bytes at 0x1000, an S2 record of 32 bytes at 0x012000 and
    // an S9 end record, the text sent in this order.
    const std::vector<std::string> m_Records = {
        SRecord('0', 0, 2, AsBytes("fw")),
        SRecord('1', 0x1000, 2, Pattern(16, 1)),
        SRecord('2', 0x012000, 3, Pattern(32, 2)),
        SRecord('9', 0x1000, 2, {}),
    };
    std::string Text() const
    {
        std::string text;
        for (const std::string& r : m_Records)
            text += r;
        return text;
    }
    // The offset at which record i begins.
    size_t Offset(size_t i) const
    {
        // Sums the sizes of the records before i, so Offset(2) is where the S2 record starts and
        // Offset(4) is the whole text length.
        size_t offset = 0;
        for (size_t k = 0; k < i; ++k)
            offset += m_Records[k].size();
        return offset;
    }
};

TEST_F(SRecordUpload, EveryRecordAcknowledgedSendsTheWholeTextWithProgress)
{
    CProgressRecorder progress;
    const std::string text = Text();
    EXPECT_EQ(UploadSRecords(text, &progress), text.size());
    EXPECT_EQ(Written(), text);
    // The header and end records count too, giving four.
    EXPECT_EQ(Boot().nRecords, 4u);
    EXPECT_EQ(Boot().memory.at(0x1000),
              std::string(reinterpret_cast<const char*>(Pattern(16, 1).data()), 16));
    EXPECT_EQ(Boot().memory.at(0x012000).size(), 32u);

    ASSERT_EQ(progress.reports.size(), 4u);
    for (size_t i = 0; i < progress.reports.size(); ++i)
    {
        EXPECT_EQ(progress.reports[i].nKind, 2);
        // After record i the percentage is the offset where the next record begins, times 100,
        // over the text length, with integer division; after the last record that is Offset(4) *
        // 100 / size, exactly 100.
        EXPECT_EQ(progress.reports[i].nPercent, static_cast<int>(Offset(i + 1) * 100 / text.size()));
    }
    EXPECT_EQ(progress.reports.back().nPercent, 100);

    // Built with false, the recorder collects no reports, yet the upload still returns the full
    // length.
    CProgressRecorder quiet(false);
    EXPECT_EQ(UploadSRecords(text, &quiet), text.size());
    EXPECT_TRUE(quiet.reports.empty());
}

TEST_F(SRecordUpload, StopsAtTheFirstRecordNotAcknowledged)
{
    struct SCase
    {
        const char* szName;
        Kind eKind;
        unsigned nCount;
    };
    const SCase cases[] = {
        {"wrong acknowledgement", Kind::WrongAck, 1},
        {"no acknowledgement", Kind::NoAck, 1},
        {"silent from there on", Kind::NoAck, UINT_MAX},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        m_Stream.ClearWritten();
        Fault(c.eKind, 2, c.nCount);
        // Record 2 is not acknowledged: the count ends before it, and nothing after it is sent.
        EXPECT_EQ(UploadSRecords(Text()), Offset(2));
        // Record 2 was written before its answer failed, so the line holds text up to Offset(3)
        // while the count stops at Offset(2).
        EXPECT_EQ(Written(), Text().substr(0, Offset(3)));
    }
}

TEST_F(SRecordUpload, ARecordWithABadChecksumIsRefusedByTheBootloader)
{
    std::string bad = m_Records[1];
    // Toggling one character between '0' and '1' near the record's end always changes it, so the
    // bootloader rejects the record's checksum.
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    const std::string text = m_Records[0] + bad + m_Records[2];
    // Only the first record counts; the third is never sent after the refusal.
    EXPECT_EQ(UploadSRecords(text), m_Records[0].size());
    EXPECT_EQ(Boot().nRejected, 1u);
}

TEST_F(SRecordUpload, UnusableSourcesSendNothing)
{
    const std::string text = Text();
    CMemoryStream source(AsBytes(text));
    // A null source, a zero length, a length one past the source's end and a closed stream all
    // return 0 with nothing written.
    EXPECT_EQ(m_Engine.UploadSRecords(nullptr, 10, nullptr), 0u);
    EXPECT_EQ(m_Engine.UploadSRecords(&source, 0, nullptr), 0u);
    // More than the source holds.
    EXPECT_EQ(m_Engine.UploadSRecords(&source, static_cast<unsigned>(text.size() + 1), nullptr), 0u);
    CMemoryStream closed(AsBytes(text));
    closed.Close();
    EXPECT_EQ(m_Engine.UploadSRecords(&closed, static_cast<unsigned>(text.size()), nullptr), 0u);
    EXPECT_EQ(Written(), "");
}

TEST_F(BootUpload, SourcesThatCannotSeekAreReadAsFarAsTheyHoldData)
{
    // A length far beyond what the source holds: the text is read in bounded pieces, so the caller's
    // length is never allocated (nor read) at once, and nothing is sent.
    const std::string records = SRecord('1', 0x1000, 2, Pattern(16, 1)) + SRecord('9', 0x1000, 2, {});
    const std::string image = ModuleImage({ModuleRecordText(0x12, 0x34, 0x56, Pattern(32, 3))});
    // 64 << 20 is 67108864 bytes, far beyond either text.
    constexpr unsigned kClaimed = 64u << 20;
    for (bool module : {false, true})
    {
        SCOPED_TRACE(module ? "module image" : "S-records");
        const std::string& text = module ? image : records;
        CMemoryStream source(AsBytes(text));
        source.SetSeekable(false);
        EXPECT_EQ(module ? m_Engine.UploadModuleImage(&source, kClaimed, nullptr)
                         : m_Engine.UploadSRecords(&source, kClaimed, nullptr),
                  0u);
        // No single read exceeds kStreamDataPiece, whatever length the caller claims.
        EXPECT_LE(source.LargestRead(), Device::kStreamDataPiece);
        EXPECT_EQ(Written(), "");

        // What the source does hold uploads as from a file.
        CMemoryStream whole(AsBytes(text));
        whole.SetSeekable(false);
        const unsigned length = static_cast<unsigned>(text.size());
        EXPECT_EQ(module ? m_Engine.UploadModuleImage(&whole, length, nullptr)
                         : m_Engine.UploadSRecords(&whole, length, nullptr),
                  length);
        // Cleared so the next pass starts its Written() check from an empty line.
        m_Stream.ClearWritten();
    }
}

TEST_F(SRecordUpload, ALoneTrailingCharacterEndsTheUploadShortOfTheLength)
{
    // A final "S" is a record of one character: not sent, so the count stays short.
    const std::string text = Text() + "S";
    EXPECT_EQ(UploadSRecords(text), text.size() - 1);
    EXPECT_EQ(Written(), Text());
}

TEST_F(SRecordUpload, AbortStopsBetweenRecords)
{
    // Two asks pass and the third aborts, so two records go out and the count is Offset(2).
    AbortAfterAsks(2);
    EXPECT_EQ(UploadSRecords(Text()), Offset(2));
    EXPECT_EQ(Written(), Text().substr(0, Offset(2)));
}

TEST_F(SRecordUpload, StreamExceptionsReachTheCaller)
{
    // The line drops as the third record begins.
    wzsim::SFaults faults;
    faults.nHangUpAfter = 2;
    m_Instrument.SetFaults(faults);
    EXPECT_THROW(UploadSRecords(Text()), CStreamException);

    // A package stream that fails while the text is read.
    CMemoryStream source(AsBytes(Text()));
    // The package stream fails at byte 10, during the read of the text, and the exception is not
    // swallowed.
    source.FailAtOffset(10);
    EXPECT_THROW(m_Engine.UploadSRecords(&source, static_cast<unsigned>(Text().size()), nullptr),
                 CStreamException);
}

// A line that takes at most a few bytes in each write.
class CShortWriteStream : public wztest::CScriptedStream
{
public:
    using CScriptedStream::CScriptedStream;
    // No limit by default; the test lowers it.
    uint32_t m_nLimit = UINT32_MAX;
    uint32_t Write(const void* buffer, uint32_t count) override
    {
        // Hands on at most m_nLimit bytes, so the write reports fewer bytes than asked.
        return CScriptedStream::Write(buffer, std::min(count, m_nLimit));
    }
};

TEST(BootUploadShortWrites, AShortWriteFailsEveryOperation)
{
    wztest::CScopedVirtualClock clock;
    wzsim::CInstrument instrument(*wzsim::FindModel(kBootModel));
    CShortWriteStream stream;
    // Cast to the base so the instrument attaches to the scripted stream.
    wzsim::AttachInstrument(static_cast<wztest::CScriptedStream&>(stream), instrument);
    CWzCommands engine(&stream);
    // 11 bytes is one short of a 12-byte control frame, ten characters plus CRLF, so this write
    // comes up short and the call fails.
    stream.m_nLimit = 11;
    EXPECT_FALSE(engine.SendRawExpectAck(Device::kSFrameProbe.data(), Device::kSFrameSize, 0));

    const std::string text = SRecord('1', 0, 2, Pattern(4, 0));
    CMemoryStream records(AsBytes(text));
    // The S-record text is longer than 11 bytes too, so no byte counts as sent.
    EXPECT_EQ(engine.UploadSRecords(&records, static_cast<unsigned>(text.size()), nullptr), 0u);

    // The module record is tried six times, each ending at the first data frame.
    const std::string image = ModuleImage({ModuleRecordText(0, 0, 0, Pattern(32, 0))});
    CMemoryStream module(AsBytes(image));
    stream.ClearWritten();
    // Each try writes 11 bytes of a 39-byte data frame, and six tries leave 66 bytes. The count,
    // 15 + 10, stops at the first record's data, as when the module never answers: the first line
    // with CRLF and colon, then the 10-character record header.
    EXPECT_EQ(engine.UploadModuleImage(&module, static_cast<unsigned>(image.size()), nullptr), 15u + 10u);
    EXPECT_EQ(stream.Written().size(), 6u * 11u);
}

// ---- Module image ----

TEST_F(BootUpload, ModuleImageGoesAsDataAndAddressFrames)
{
    const std::vector<uint8_t> data64 = Pattern(64, 3), data32 = Pattern(32, 9);
    const std::string image = ModuleImage({
        ModuleRecordText(0x12, 0x34, 0x56, data64),
        ModuleRecordText(0x12, 0x34, 0x96, {}),
        ModuleRecordText(0x00, 0x01, 0x00, data32),
    });
    CProgressRecorder progress;
    // The whole image counts as sent.
    EXPECT_EQ(UploadModule(image, &progress), image.size());

    // Two data frames and one address frame, only an address frame, one data frame and the address.
    EXPECT_EQ(Written(), ModuleRecordFrames(0x12, 0x34, 0x56, data64) +
                             ModuleRecordFrames(0x12, 0x34, 0x96, {}) +
                             ModuleRecordFrames(0x00, 0x01, 0x00, data32));
    // The first record's address frame follows its two 39-byte data frames; its checksum is traced
    // at ModuleFrame.
    EXPECT_EQ(Written().substr(2 * 39, 10),
              Bytes({0x01, 0x39, 0x03, 0x00, 0x12, 0x56, 0x34, 0x27, 0xFF, 0x17}));
    EXPECT_EQ(Boot().moduleMemory.at(0x123456), std::string(data64.begin(), data64.end()));
    EXPECT_EQ(Boot().moduleMemory.at(0x000100), std::string(data32.begin(), data32.end()));
    // Three frames for the first record, one for the address-only record and two for the last make
    // six.
    EXPECT_EQ(Boot().nModuleFrames, 6u);

    ASSERT_EQ(progress.reports.size(), 3u);
    // One report per record, all of kind 2, the last at 100 percent.
    EXPECT_EQ(progress.reports.back(), (CProgressRecorder::SReport{100, 2, 0}));
    for (const auto& report : progress.reports)
        EXPECT_EQ(report.nKind, 2);
}

TEST_F(BootUpload, ProgressNeverPassesAHundred)
{
    // The last record's next offset lies one past the image: 30 * 100 / 29 would read 103.
    const std::string image = ModuleImage({ModuleRecordText(0, 0, 0, {})});
    // The size is pinned so the 30 * 100 / 29 arithmetic in the comment holds.
    ASSERT_EQ(image.size(), 29u);
    CProgressRecorder progress;
    EXPECT_EQ(UploadModule(image, &progress), image.size());
    ASSERT_EQ(progress.reports.size(), 1u);
    // The percentage is capped at 100 instead of reading 103.
    EXPECT_EQ(progress.reports[0].nPercent, 100);
}

TEST_F(BootUpload, MalformedModuleImagesAreRefusedBeforeAnythingIsSent)
{
    const std::string good = ModuleRecordText(0x12, 0x34, 0x56, Pattern(32, 1));
    struct SCase
    {
        const char* szName;
        std::string strImage;
    };
    // The first line must be 12 characters ending in 00 and followed by a colon; each record must
    // be hexadecimal, exactly as long as its count, and close with CRLF, with nothing after the
    // last one. Counts of 16, 31 and 63 are refused, while 0, 32 and 64 upload elsewhere in this
    // file.
    const SCase cases[] = {
        {"first line of 11", "BTMODULE100\r\n:" + good + "\r\n"},
        {"first line of 13", "BTMODULE01000\r\n:" + good + "\r\n"},
        {"first line not ending in 00", "BTMODULE0101\r\n:" + good + "\r\n"},
        {"first line without its colon", kModuleFirstLine + good + "\r\n"},
        {"header not hexadecimal", ModuleImage({"12345G0020" + good.substr(10)})},
        {"record shorter than its count", ModuleImage({good.substr(0, good.size() - 2)})},
        {"record longer than its count", ModuleImage({good + "00"})},
        {"count of 16", ModuleImage({ModuleRecordText(0, 0, 0, Pattern(16, 0))})},
        // The two digits after the data are no firmware: they never complete a last frame.
        {"count of 63", ModuleImage({ModuleRecordText(0, 0x20, 0, Pattern(63, 5), "C3")})},
        {"count of 31 after a good record", ModuleImage({good, ModuleRecordText(0, 0, 0, Pattern(31, 2))})},
        {"data not hexadecimal", ModuleImage({good.substr(0, 20) + "zz" + good.substr(22)})},
        {"a later record malformed", ModuleImage({good, good.substr(0, good.size() - 1)})},
        {"no line end after the last record", ModuleImage({good}).substr(0, ModuleImage({good}).size() - 2)},
        {"a one-character record before the end", ModuleImage({good, "X", good})},
        {"text after the last line end", ModuleImage({good}) + "\r\n"},
        {"header only", kModuleFirstLine + ":"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        // The whole image is checked before sending, so even a malformed later record leaves the
        // line empty.
        EXPECT_EQ(UploadModule(c.strImage), 0u);
        EXPECT_EQ(Written(), "");
    }
    CMemoryStream source(AsBytes(ModuleImage({good})));
    EXPECT_EQ(m_Engine.UploadModuleImage(nullptr, 100, nullptr), 0u);
    EXPECT_EQ(m_Engine.UploadModuleImage(&source, 0, nullptr), 0u);
    // 1000 is more than the image holds.
    EXPECT_EQ(m_Engine.UploadModuleImage(&source, 1000, nullptr), 0u);
    EXPECT_EQ(Written(), "");
}

class ModuleFaults : public BootUpload
{
protected:
    // Two 64-byte records give frames data, data, address each, so frames 0 to 2 belong to the
    // first record and 3 to 5 to the second.
    const std::vector<uint8_t> m_Data = Pattern(64, 4);
    const std::string m_Image =
        ModuleImage({ModuleRecordText(1, 2, 3, m_Data), ModuleRecordText(4, 5, 6, m_Data)});
    const std::string m_First = ModuleRecordFrames(1, 2, 3, m_Data);
    const std::string m_Second = ModuleRecordFrames(4, 5, 6, m_Data);
    // Where the second record's text begins.
    const size_t m_nSecondStart = kModuleFirstLine.size() + 1 + ModuleRecordText(1, 2, 3, m_Data).size() + 3;
};

TEST_F(ModuleFaults, AFailedFrameRetriesTheRecordFromItsFirstDataFrame)
{
    struct SCase
    {
        const char* szName;
        Kind eKind;
    };
    for (const SCase& c :
         {SCase{"no acknowledgement", Kind::NoAck}, SCase{"wrong acknowledgement", Kind::WrongAck},
          SCase{"bad checksum", Kind::BadChecksum}})
    {
        SCOPED_TRACE(c.szName);
        m_Stream.ClearWritten();
        // Cleared so the memory check sees only what this case stored.
        Boot().moduleMemory.clear();
        // The second record's second data frame fails once: the record goes again from its start.
        Fault(c.eKind, 4, 1);
        EXPECT_EQ(UploadModule(m_Image), m_Image.size());
        // The two data frames of the second record written before the failure; the retry then
        // resends all of m_Second.
        const std::string partial = m_Second.substr(0, 2 * 39);
        EXPECT_EQ(Written(), m_First + partial + m_Second);
        EXPECT_EQ(Boot().moduleMemory.at(0x040506), std::string(m_Data.begin(), m_Data.end()));
    }
}

TEST_F(ModuleFaults, AModuleThatNeverAcknowledgesGetsSixTriesOfTheRecord)
{
    Fault(Kind::NoAck, 0);
    // The count stops where the first record's data begins: the first line, its colon and the
    // 10-character record header.
    EXPECT_EQ(UploadModule(m_Image), kModuleFirstLine.size() + 1 + 10);
    std::string sixTries;
    for (int i = 0; i < 6; ++i)
        sixTries += m_First.substr(0, 39);
    EXPECT_EQ(Written(), sixTries);
}

TEST_F(ModuleFaults, SilenceMidUploadStopsAtTheRecordItHits)
{
    // The first record's three answers come; from then on the module says nothing.
    Fault(Kind::NoAck, 3);
    // The second record ends the same way: its text start plus its 10-character header.
    EXPECT_EQ(UploadModule(m_Image), m_nSecondStart + 10);
    std::string expected = m_First;
    for (int i = 0; i < 6; ++i)
        expected += m_Second.substr(0, 39);
    EXPECT_EQ(Written(), expected);
}

TEST_F(ModuleFaults, LeftoverAnswerBytesAreDiscardedBeforeARetry)
{
    // The first acknowledgement comes with two stray bytes: the next frame's answer is misread, and the
    // retry must not read the rest of it as its own.
    bool first = true;
    m_Stream.SetPeer(
        [&](wztest::CScriptedStream& s, const uint8_t* data, size_t count)
        {
            wzsim::SOutput out =
                m_Instrument.Receive(std::string_view(reinterpret_cast<const char*>(data), count));
            if (first && !out.chunks.empty())
            {
                // Two extra 0x17 bytes, the frame end byte, trail the first answer.
                out.chunks.front().strBytes += "\x17\x17";
                first = false;
            }
            wzsim::DeliverOutput(s, out);
        });
    EXPECT_EQ(UploadModule(m_Image), m_Image.size());
    // The second data frame's answer is misread, so the first record is retried from its first
    // frame; the whole image still counts as sent.
    EXPECT_EQ(Written(), m_First.substr(0, 2 * 39) + m_First + m_Second);
}

TEST_F(ModuleFaults, AbortStopsBeforeTheNextRecord)
{
    AbortAfterAsks(1);
    // The first record and its CRLF count as sent; the count ends just before the second record's
    // colon.
    EXPECT_EQ(UploadModule(m_Image), m_nSecondStart - 1);
    EXPECT_EQ(Written(), m_First);
}

TEST_F(ModuleFaults, StreamExceptionsReachTheCaller)
{
    wzsim::SFaults faults;
    faults.nHangUpAfter = 4;
    m_Instrument.SetFaults(faults);
    EXPECT_THROW(UploadModule(m_Image), CStreamException);

    CMemoryStream source(AsBytes(m_Image));
    // Failing at offset 1 breaks the first read of the image, before anything is sent.
    source.FailAtOffset(1);
    EXPECT_THROW(m_Engine.UploadModuleImage(&source, static_cast<unsigned>(m_Image.size()), nullptr),
                 CStreamException);
}

// ---- The simulated module's own frames ----

TEST_F(BootUpload, SimulatedModuleAnswersEnterLeaveAndRefusesBrokenFrames)
{
    using namespace Device;
    m_Stream.Write(kModuleFrameEnter.data(), kModuleFrameEnter.size());
    std::string answer(64, '\0');
    answer.resize(m_Stream.Read(answer.data(), 64));
    // The enter frame draws a 15-byte answer.
    EXPECT_EQ(answer.size(), 15u);
    m_Stream.Write(kModuleFrameLeave.data(), kModuleFrameLeave.size());
    answer.assign(64, '\0');
    answer.resize(m_Stream.Read(answer.data(), 64));
    EXPECT_EQ(answer, std::string(kModuleAck.begin(), kModuleAck.end()));

    std::string broken = ModuleFrame(0x39, {1, 2, 3});
    // Index 7 is the checksum's low byte, after four header and three payload bytes, so the
    // simulated module receives a frame whose checksum fails and answers with a NAK.
    broken[7] ^= 1;
    m_Stream.Write(broken.data(), static_cast<uint32_t>(broken.size()));
    answer.assign(64, '\0');
    answer.resize(m_Stream.Read(answer.data(), 64));
    EXPECT_EQ(answer, wzsim::ModuleNak());
}

TEST_F(BootUpload, AStraySDoesNotSwallowATextCommand)
{
    // A lone "S" goes out first; the ID command after it must still get its answer.
    m_Stream.Write("S", 1);
    EXPECT_TRUE(m_Engine.SendTextCommand("ID", 1000));
    EXPECT_STREQ(m_Engine.GetAnswer(), "Tolvrik Live;1.2.8;TL10-026-0319");
}

} // namespace
