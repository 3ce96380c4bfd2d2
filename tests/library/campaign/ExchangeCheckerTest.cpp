// The campaign's checker on records written out by hand: it passes a call that returned its own
// exchange's answer (whole, cut to the answer size, or in the echoed CR LF form) and fails one that
// returned another exchange's answer, one shifted by a reply byte, or an answer whose own line had not
// yet come.
#include "tests/library/campaign/ExchangeChecker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace wzcampaign;

constexpr int64_t kMs = 1000000;
const std::string kId = "Durovan 3;1.4.2.0;DU30-003-0417";
const std::string kPower = "3950;78;31;0;BATTERY_OK;IDLE;AC_LINE_OFFLINE";

// A record written one chunk at a time, each a millisecond after the one before.
class CRecordWriter
{
public:
    int64_t Host(const std::string& bytes, unsigned channel = 1) { return Append(bytes, true, channel); }
    int64_t Instrument(const std::string& bytes, unsigned channel = 1)
    {
        return Append(bytes, false, channel);
    }
    int64_t Now() { return m_nNow += kMs; }
    const std::vector<SWireByte>& Bytes() const { return m_Bytes; }

private:
    int64_t Append(const std::string& bytes, bool fromHost, unsigned channel)
    {
        const int64_t time = Now();
        for (char c : bytes)
            m_Bytes.push_back({time, channel, fromHost, static_cast<uint8_t>(c)});
        return time;
    }
    int64_t m_nNow = 1000 * kMs;
    std::vector<SWireByte> m_Bytes;
};

SCall Call(const std::string& command, int64_t start, int64_t end, int32_t result, const std::string& answer,
           uint32_t size = 256, const std::string& expected = "")
{
    SCall call;
    call.strCommand = command;
    call.nStartNs = start;
    call.nEndNs = end;
    call.nResult = result;
    call.strAnswer = answer;
    call.nAnswerSize = size;
    call.strExpected = expected;
    return call;
}

TEST(ExchangeChecker, PassesTheAnswerOfTheCallsOwnExchange)
{
    CRecordWriter wire;
    const int64_t start = wire.Now();
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("ID\r");
    wire.Instrument(kId + "\r");
    const int64_t end = wire.Now();
    const SReading reading = ReadRecord(wire.Bytes());
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines[0].strText, "ID");
    EXPECT_EQ(reading.replies.size(), 1u);
    EXPECT_TRUE(reading.strays.empty());

    const SVerdict own =
        JudgeCall(reading, Call("ID", start, end, static_cast<int32_t>(kId.size()), kId, 256, kId));
    EXPECT_TRUE(own.bChecked);
    EXPECT_TRUE(own.bOwn) << own.strWhy;
    // Cut to the answer size, the full length returned.
    const SVerdict cut =
        JudgeCall(reading, Call("ID", start, end, static_cast<int32_t>(kId.size()), "Duro", 5));
    EXPECT_TRUE(cut.bOwn) << cut.strWhy;
    // The length of the copy instead of the answer's, or a copy cut short of the size, is wrong.
    EXPECT_FALSE(JudgeCall(reading, Call("ID", start, end, 4, "Duro", 5)).bOwn);
    EXPECT_FALSE(JudgeCall(reading, Call("ID", start, end, static_cast<int32_t>(kId.size()), "Du", 5)).bOwn);
    // A failure is allowed and not checked.
    EXPECT_FALSE(JudgeCall(reading, Call("ID", start, end, -1, "")).bChecked);
}

TEST(ExchangeChecker, TakesTheAnswerAfterTheEchoInCrLfMode)
{
    CRecordWriter wire;
    const int64_t start = wire.Now();
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("RLGI \"u7\";\"p\"\r");
    wire.Instrument("RLGI u7;3\r\n");
    const SReading reading = ReadRecord(wire.Bytes());
    const SVerdict own =
        JudgeCall(reading, Call("RLGI \"u7\";\"p\"", start, wire.Now(), 4, "u7;3", 256, "u7;3"));
    EXPECT_TRUE(own.bOwn) << own.strWhy;
    // A host in CR mode takes the line to its CR, its echo included; that is the line's answer too.
    EXPECT_TRUE(JudgeCall(reading, Call("RLGI \"u7\";\"p\"", start, wire.Now(), 9, "RLGI u7;3")).bOwn);
    // But not the echo alone, nor the line with the LF.
    EXPECT_FALSE(JudgeCall(reading, Call("RLGI \"u7\";\"p\"", start, wire.Now(), 4, "RLGI")).bOwn);
    EXPECT_FALSE(JudgeCall(reading, Call("RLGI \"u7\";\"p\"", start, wire.Now(), 5, "u7;3\n")).bOwn);
}

// The late answer: ID timed out, its line came during the next call, which returned it as GPOW's.
TEST(ExchangeChecker, FailsALateAnswerOfTheExchangeBefore)
{
    CRecordWriter wire;
    const int64_t first = wire.Now();
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("ID\r");
    const int64_t firstEnd = wire.Now(); // returned -1
    const int64_t second = wire.Now();
    wire.Host("\x10");
    wire.Instrument(kId + "\r"); // ID's late line, taken as GPOW's reply byte and answer
    wire.Host("GPOW\r");
    const int64_t secondEnd = wire.Now();
    wire.Instrument("\x06");
    wire.Instrument(kPower + "\r");
    const SReading reading = ReadRecord(wire.Bytes());
    ASSERT_EQ(reading.lines.size(), 2u);
    EXPECT_EQ(reading.lines[0].strLine, kId + "\r");
    EXPECT_EQ(reading.lines[1].strLine, kPower + "\r");

    EXPECT_FALSE(JudgeCall(reading, Call("ID", first, firstEnd, -1, "")).bChecked);
    // Its first byte taken for the reply byte, the rest as the answer.
    const SVerdict shifted = JudgeCall(
        reading, Call("GPOW", second, secondEnd, static_cast<int32_t>(kId.size() - 1), kId.substr(1)));
    EXPECT_FALSE(shifted.bOwn);
    EXPECT_NE(shifted.strWhy.find("had not come"), std::string::npos) << shifted.strWhy;
    EXPECT_NE(shifted.strWhy.find("a piece of the answer in the line answering \"ID\""), std::string::npos)
        << shifted.strWhy;
    // Returned after its own line had come, the other line's answer is still wrong.
    const SVerdict later =
        JudgeCall(reading, Call("GPOW", second, wire.Now(), static_cast<int32_t>(kId.size()), kId));
    EXPECT_FALSE(later.bOwn);
    EXPECT_NE(later.strWhy.find("its own answer is \"" + kPower), std::string::npos) << later.strWhy;
    // And its own answer then passes.
    EXPECT_TRUE(
        JudgeCall(reading, Call("GPOW", second, wire.Now(), static_cast<int32_t>(kPower.size()), kPower))
            .bOwn);
}

// A late reply byte: the first exchange's byte came while the second waited, the second took it as its
// own, and its own reply byte then led its answer.
TEST(ExchangeChecker, FailsAnAnswerLedByAnotherExchangesReplyByte)
{
    CRecordWriter wire;
    wire.Host("\x10"); // the first exchange gave up waiting for this one's reply byte
    const int64_t start = wire.Now();
    wire.Host("\x10");
    wire.Instrument("\x06"); // the first exchange's late reply byte
    wire.Host("GPOW\r");
    wire.Instrument("\x06");
    wire.Instrument(kPower + "\r");
    const int64_t end = wire.Now();
    const SReading reading = ReadRecord(wire.Bytes());
    ASSERT_EQ(reading.replies.size(), 2u);
    EXPECT_GE(reading.replies[1].nTimeNs, 0);
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines[0].strLine, kPower + "\r");

    const std::string led = "\x06" + kPower;
    const SVerdict verdict =
        JudgeCall(reading, Call("GPOW", start, end, static_cast<int32_t>(led.size()), led));
    EXPECT_FALSE(verdict.bOwn);
    EXPECT_NE(verdict.strWhy.find("1 reply byte(s)"), std::string::npos) << verdict.strWhy;
    EXPECT_TRUE(
        JudgeCall(reading, Call("GPOW", start, end, static_cast<int32_t>(kPower.size()), kPower)).bOwn);
}

TEST(ExchangeChecker, FailsASuccessWhoseCommandNeverWentOut)
{
    CRecordWriter wire;
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("GPOW\r");
    wire.Instrument(kPower + "\r");
    const int64_t start = wire.Now();
    const int64_t end = wire.Now();
    const SReading reading = ReadRecord(wire.Bytes());
    EXPECT_FALSE(
        JudgeCall(reading, Call("GPOW", start, end, static_cast<int32_t>(kPower.size()), kPower)).bOwn);
}

// A command line abandoned by the next 0x10 is owed no line, so the line after belongs to the next one;
// on another channel (a new connection) nothing is owed from the first.
TEST(ExchangeChecker, OwesNoLineForAnAbandonedCommandLineNorAcrossChannels)
{
    CRecordWriter wire;
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("ID"); // no CR: given up
    wire.Host("\x10", 2);
    wire.Instrument("\x06", 2);
    const int64_t start = wire.Now();
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("GPOW\r");
    wire.Instrument(kPower + "\r");
    const SReading reading = ReadRecord(wire.Bytes());
    ASSERT_EQ(reading.lines.size(), 1u);
    EXPECT_EQ(reading.lines[0].strText, "GPOW");
    EXPECT_EQ(reading.lines[0].strLine, kPower + "\r");
    EXPECT_TRUE(reading.strays.empty());
    EXPECT_TRUE(
        JudgeCall(reading, Call("GPOW", start, wire.Now(), static_cast<int32_t>(kPower.size()), kPower))
            .bOwn);
}

// The expected answer of the command is the second check: a line the record gives a command that is
// not its answer shows that the record was misread.
TEST(ExchangeChecker, FailsAnOwnLineThatIsNotTheCommandsAnswer)
{
    CRecordWriter wire;
    const int64_t start = wire.Now();
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("RLGI \"u9\";\"p\"\r");
    wire.Instrument("u8;3\r");
    const SReading reading = ReadRecord(wire.Bytes());
    EXPECT_FALSE(
        JudgeCall(reading, Call("RLGI \"u9\";\"p\"", start, wire.Now(), 4, "u8;3", 256, "u9;3")).bOwn);
}

// An answer line without end, returned as far as it came once it ran past the answer size.
TEST(ExchangeChecker, PassesALineWithoutEndAsFarAsItCame)
{
    CRecordWriter wire;
    const int64_t start = wire.Now();
    wire.Host("\x10");
    wire.Instrument("\x06");
    wire.Host("ID\r");
    wire.Instrument(kId.substr(0, 25));
    const int64_t end = wire.Now();
    wire.Instrument(kId.substr(25) + "\r");
    const SReading reading = ReadRecord(wire.Bytes());
    EXPECT_TRUE(JudgeCall(reading, Call("ID", start, end, 25, "Dur", 4)).bOwn);
    EXPECT_FALSE(JudgeCall(reading, Call("ID", start, end, 25, "Dur", 256)).bOwn);
}

// Another protocol's bytes between the exchanges (a Lusoran's commands): their answer, as many bytes as
// the instrument says, is owed in its place, before the reply byte of the exchange sent after them.
TEST(ExchangeChecker, OwesAnotherProtocolsAnswerInItsPlace)
{
    CRecordWriter wire;
    wire.Host("SC030102F9\r\n");
    const int64_t start = wire.Now();
    wire.Host("\x10");
    wire.Instrument("G\x06");
    wire.Host("GPOW\r");
    wire.Instrument(kPower + "\r");
    const ForeignAnswer oneByte = [](unsigned, const std::string& run) -> size_t
    { return run == "SC030102F9\r\n"; };
    const SReading reading = ReadRecord(wire.Bytes(), oneByte);
    ASSERT_EQ(reading.foreign.size(), 1u);
    EXPECT_EQ(reading.foreign[0].strAnswer, "G");
    EXPECT_EQ(reading.replies[0].nByte, 0x06);
    EXPECT_TRUE(reading.strays.empty());
    EXPECT_TRUE(
        JudgeCall(reading, Call("GPOW", start, wire.Now(), static_cast<int32_t>(kPower.size()), kPower))
            .bOwn);
    // Without knowing that answer, the G is taken for the reply byte and the 0x06 for a stray.
    const SReading blind = ReadRecord(wire.Bytes());
    EXPECT_EQ(blind.replies[0].nByte, 'G');
    ASSERT_EQ(blind.strays.size(), 1u);
    EXPECT_EQ(blind.strays[0].nByte, 0x06);
}

} // namespace
