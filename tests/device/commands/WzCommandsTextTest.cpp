#include "device/commands/WzCommands.h"

#include "tests/support/ScriptedStream.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using Device::CWzCommands;
using Device::SDeviceInfo;
using Device::SRemoteLoginInfo;
using StreamIO::CStreamException;
using wztest::CScopedVirtualClock;
using wztest::CScriptedStream;

namespace
{

// A small instrument of the text dialect: it answers the announcement 0x10 with one byte, collects
// the command up to CR and answers it with one line. In CR LF mode it echoes the command and a blank
// before the answer, as the instruments do.
class CTextInstrument
{
public:
    bool m_bCrLf = false;
    bool m_bReplyToAnnounce = true;
    // How late the reply byte and the answer line come.
    uint32_t m_nReplyDelayMs = 0;
    uint32_t m_nAnswerDelayMs = 0;
    // Commands taken but never answered, from the next one on.
    unsigned m_nDropCommands = 0;
    // Announcements not even acknowledged, from the next one on.
    unsigned m_nIgnoredAnnounces = 0;
    // Answer text per command; a command without an entry gets "?".
    std::map<std::string, std::string> m_Answers;
    // When set, the raw bytes pushed for a command (line end included), bypassing the framing.
    std::function<std::string(const std::string&)> m_RawAnswer;
    std::vector<std::string> m_Commands;

    void Attach(CScriptedStream& stream)
    {
        stream.SetPeer([this](CScriptedStream& s, const uint8_t* data, size_t count)
                       { Receive(s, data, count); });
    }

private:
    void Receive(CScriptedStream& stream, const uint8_t* data, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const char c = static_cast<char>(data[i]);
            if (data[i] == 0x10 && !m_bAnnounced && m_nIgnoredAnnounces > 0)
            {
                --m_nIgnoredAnnounces;
                continue;
            }
            // Announced again before the command came: the host starts over.
            if (data[i] == 0x10 && (!m_bAnnounced || m_strPending.empty()))
            {
                m_bAnnounced = true;
                if (m_bReplyToAnnounce) PushInOrder(stream, "\x06", m_nReplyDelayMs);
                continue;
            }
            if (!m_bAnnounced) continue;
            if (c != '\r')
            {
                m_strPending.push_back(c);
                continue;
            }
            m_bAnnounced = false;
            m_Commands.push_back(m_strPending);
            if (m_nDropCommands > 0)
                --m_nDropCommands;
            else
                PushInOrder(stream, Answer(m_strPending), m_nAnswerDelayMs);
            m_strPending.clear();
        }
    }

    // The instrument answers in order: what it sends waits for what it sent before.
    void PushInOrder(CScriptedStream& stream, const std::string& bytes, uint32_t delayMs)
    {
        const uint64_t now = wz::NowMs();
        m_nFreeAtMs = std::max(m_nFreeAtMs, now) + delayMs;
        stream.Push(bytes, static_cast<uint32_t>(m_nFreeAtMs - now));
    }

    std::string Answer(const std::string& command)
    {
        if (m_RawAnswer) return m_RawAnswer(command);
        if (command == "EC?") return Line(command, m_bCrLf ? "1" : "0");
        const bool wasCrLf = m_bCrLf;
        if (command == "EC1" || command == "EC0") m_bCrLf = command == "EC1";
        auto it = m_Answers.find(command);
        const std::string text = it != m_Answers.end()         ? it->second
                                 : command.rfind("EC", 0) == 0 ? "OK"
                                                               : "?";
        return wasCrLf ? command + " " + text + "\r\n" : text + "\r";
    }

    std::string Line(const std::string& command, const std::string& text) const
    {
        return m_bCrLf ? command + " " + text + "\r\n" : text + "\r";
    }

    bool m_bAnnounced = false;
    uint64_t m_nFreeAtMs = 0;
    std::string m_strPending;
};

class WzCommandsTextTest : public ::testing::Test
{
protected:
    WzCommandsTextTest() { m_Instrument.Attach(m_Stream); }

    // Answers every command with the given raw bytes.
    void AnswerRaw(std::string raw)
    {
        m_Instrument.m_RawAnswer = [raw](const std::string&) { return raw; };
    }

    CScopedVirtualClock m_Clock;
    CScriptedStream m_Stream;
    CTextInstrument m_Instrument;
    CWzCommands m_Engine{&m_Stream};
};

TEST_F(WzCommandsTextTest, FreshEngineHasAnEmptyAnswerAndExpectsCrLf)
{
    EXPECT_STREQ(m_Engine.GetAnswer(), "");
    EXPECT_TRUE(m_Engine.IsCrLfMode());
    EXPECT_FALSE(m_Engine.IsUtf8Mode());
    m_Engine.SetUtf8Mode(true);
    EXPECT_TRUE(m_Engine.IsUtf8Mode());
}

TEST_F(WzCommandsTextTest, SendTextCommandAnnouncesSendsAndKeepsTheAnswer)
{
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_Answers["VER"] = "1.2.3";
    const unsigned purgesBefore = m_Stream.PurgeCount();

    ASSERT_TRUE(m_Engine.SendTextCommand("VER", 1234));

    EXPECT_EQ(m_Stream.Written(), "\x10VER\r");
    EXPECT_STREQ(m_Engine.GetAnswer(), "1.2.3");
    EXPECT_EQ(m_Stream.PurgeCount(), purgesBefore + 1);
    EXPECT_EQ(m_Stream.ReadTimeout(), 1234);
    EXPECT_EQ(m_Stream.WriteTimeout(), 1234);
}

TEST(WzCommandsPauseTest, OnlyStreamsNamedComSkipTheShortPause)
{
    struct SCase
    {
        const wchar_t* name;
        uint64_t sleptMs;
    };
    const SCase cases[] = {
        {L"SCRIPT:", 5}, {L"\\\\.\\COM3", 5}, {L"IP:127.0.0.1:3728", 5}, {L"COM3", 0}, {L"com7", 0}};
    for (const SCase& c : cases)
    {
        CScopedVirtualClock clock;
        CScriptedStream stream(c.name);
        CTextInstrument instrument;
        instrument.m_Answers["X"] = "1";
        instrument.Attach(stream);
        CWzCommands engine(&stream);
        engine.SetLineMode(false, false);
        EXPECT_TRUE(engine.SendTextCommand("X", 500));
        EXPECT_EQ(clock->SleptMs(), c.sleptMs) << "stream " << testing::PrintToString(std::wstring(c.name));

        // The pass-through exchange never pauses.
        char answer[16];
        const uint64_t before = clock->SleptMs();
        EXPECT_EQ(engine.QueryText("X", answer, sizeof answer, 500), 1);
        EXPECT_EQ(clock->SleptMs(), before);
    }
}

// How one raw answer line is taken apart by both exchanges.
TEST_F(WzCommandsTextTest, EchoRuleAndLineCuts)
{
    struct SCase
    {
        bool crlf;
        std::string raw;
        bool sendResult;
        const char* sendAnswer;
        int queryResult;
        const char* queryAnswer;
    };
    const SCase cases[] = {
        // CR LF mode: the echoed command and its blank are dropped.
        {true, "ID Name;1.0;42\r\n", true, "Name;1.0;42", 11, "Name;1.0;42"},
        // CR mode: a line without LF is the whole answer, text before a blank included.
        {false, "Name 1.0\r", true, "Name 1.0", 8, "Name 1.0"},
        // SendTextCommand cuts at the first CR, QueryText at the last.
        {true, "ID a\rb\r\n", true, "a", 3, "a\rb"},
        // A line with LF but no blank is malformed.
        {true, "ID\r\n", false, "", 0, ""},
        // A "?" fails SendTextCommand but is kept; QueryText does not look for it.
        {false, "E?1\r", false, "E?1", 3, "E?1"},
        // An instrument in CR LF mode whose LF does not come still delivers its line.
        {true, "Name;1.0;42\r", true, "Name;1.0;42", 11, "Name;1.0;42"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.raw));
        m_Engine.SetLineMode(c.crlf, false);
        AnswerRaw(c.raw);
        EXPECT_EQ(m_Engine.SendTextCommand("ID", 500), c.sendResult);
        EXPECT_STREQ(m_Engine.GetAnswer(), c.sendAnswer);

        char answer[64] = "unchanged";
        EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 500), c.queryResult);
        EXPECT_STREQ(answer, c.queryAnswer);
        EXPECT_STREQ(m_Engine.GetAnswer(), c.sendAnswer) << "QueryText must not touch the kept answer";
        EXPECT_EQ(m_Stream.Pending(), 0u);
    }
}

TEST_F(WzCommandsTextTest, AnswerWithoutLineEndIsCutAt1022Characters)
{
    m_Engine.SetLineMode(false, false);
    AnswerRaw(std::string(1500, 'A'));

    ASSERT_TRUE(m_Engine.SendTextCommand("DUMP", 500));

    EXPECT_EQ(std::string(m_Engine.GetAnswer()), std::string(1022, 'A'));
    EXPECT_EQ(m_Stream.Pending(), 1500u - 1022u);
}

// However small the caller's buffer, the whole answer line is read: the copy is cut, the full length is
// returned and nothing of the line stays in the stream. What follows the line is not touched.
TEST_F(WzCommandsTextTest, QueryTextReadsTheWholeLineAndReportsItsFullLength)
{
    const std::string text = std::string(110, 'x') + "yz";
    // A command echo longer than the 18 characters the line may run past the buffer.
    const std::string longCommand(30, 'C');
    struct SMode
    {
        bool crlf;
        std::string raw;
        std::string command;
    };
    const SMode modes[] = {{false, text + "\r", "GET"},
                           {true, "GET " + text + "\r\n", "GET"},
                           {true, longCommand + " " + text + "\r\n", longCommand}};
    for (const SMode& mode : modes)
    {
        for (int size : {2, 8, 100, 111, 112, 113, 200})
        {
            SCOPED_TRACE(testing::PrintToString(mode.raw.substr(0, 8)) + " size " + std::to_string(size));
            m_Engine.SetLineMode(mode.crlf, false);
            AnswerRaw(mode.raw + "next");
            std::vector<char> answer(static_cast<size_t>(size), '#');
            EXPECT_EQ(m_Engine.QueryText(mode.command.c_str(), answer.data(), size, 500), 112);
            EXPECT_EQ(std::string(answer.data()), text.substr(0, static_cast<size_t>(size - 1)));
            EXPECT_EQ(m_Stream.Pending(), 4u) << "only what came after the line is left";
        }
    }
}

// An instrument that sends without end (or stops without a line end) cannot hold the call: the rest
// of the line is dropped for at most the time-out once the buffer is full, and the copy is kept.
TEST_F(WzCommandsTextTest, QueryTextDropsAnEndlessLineOnlyForItsTimeout)
{
    m_Engine.SetLineMode(false, false);
    const std::string chunk(100, 'g');
    m_Instrument.m_RawAnswer = [&](const std::string&)
    {
        // 100 bytes a millisecond for 5 s, never a line end.
        for (uint32_t ms = 1; ms <= 5000; ++ms)
            m_Stream.Push(chunk, ms);
        return std::string();
    };
    char answer[8];
    const uint64_t start = m_Clock->NowMs();
    const int length = m_Engine.QueryText("DUMP", answer, sizeof answer, 300);
    const uint64_t took = m_Clock->NowMs() - start;
    EXPECT_GE(took, 300u);
    EXPECT_LE(took, 2u * 300u);
    EXPECT_GT(length, 26);
    EXPECT_STREQ(answer, "ggggggg");
    EXPECT_GT(m_Stream.Pending(), 0u);
    m_Clock->Advance(5000);
    m_Stream.PurgeInput();

    // A long line that breaks off without a line end ends at the first read that brings nothing.
    m_Instrument.m_RawAnswer = [](const std::string&) { return std::string(200, 'h'); };
    EXPECT_EQ(m_Engine.QueryText("DUMP", answer, sizeof answer, 300), 200);
    EXPECT_STREQ(answer, "hhhhhhh");
    EXPECT_EQ(m_Stream.Pending(), 0u);
}

// No read of the dropping waits beyond what is left of its time-out, whatever the stream's own read
// time-out (-1 waits without limit here, as 0 does on a serial port), and the stream keeps its own
// time-outs afterwards. The line runs past the buffer at once, then goes on with a byte now and then.
TEST_F(WzCommandsTextTest, QueryTextBoundsEachDroppingReadByTheTimeLeft)
{
    struct SCase
    {
        const char* what;
        int timeoutMs;
        uint32_t gapMs; // between the bytes after the first 30
        uint64_t tookMs;
    };
    const SCase cases[] = {
        {"no limit: 1000 ms of dropping", -1, 5000, 1000},
        {"positive: its own time-out", 300, 250, 300},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // An engine of its own: the rest of the line before stays owed to the engine that dropped it.
        CWzCommands engine{&m_Stream};
        engine.SetLineMode(false, false);
        m_Instrument.m_RawAnswer = [&](const std::string&)
        {
            m_Stream.Push(std::string(30, 'g'));
            for (uint32_t i = 1; i <= 20; ++i)
                m_Stream.Push(std::string_view("g"), i * c.gapMs);
            return std::string();
        };
        char answer[8];
        const uint64_t start = m_Clock->NowMs();
        EXPECT_GE(engine.QueryText("DUMP", answer, sizeof answer, c.timeoutMs), 30);
        EXPECT_EQ(m_Clock->NowMs() - start, c.tookMs);
        EXPECT_STREQ(answer, "ggggggg");
        EXPECT_EQ(m_Stream.ReadTimeout(), c.timeoutMs);
        EXPECT_EQ(m_Stream.WriteTimeout(), c.timeoutMs);
        m_Clock->Advance(20 * c.gapMs);
        m_Stream.PurgeInput();
    }
}

TEST_F(WzCommandsTextTest, QueryTextSizesItsLineByWhatArrivesNotByTheCallersSize)
{
    // The caller's size only bounds the line; a short answer must not cost a buffer of that size.
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_Answers["GET"] = "short";
    char answer[16];
    EXPECT_EQ(m_Engine.QueryText("GET", answer, INT_MAX, 500), 5);
    EXPECT_STREQ(answer, "short");
}

TEST_F(WzCommandsTextTest, EmptyCommandStillExchangesALine)
{
    m_Engine.SetLineMode(false, false);
    AnswerRaw("ready\r");
    EXPECT_TRUE(m_Engine.SendTextCommand("", 500));
    EXPECT_STREQ(m_Engine.GetAnswer(), "");
    EXPECT_EQ(m_Stream.Written(), "\x10\r");

    m_Stream.ClearWritten();
    char answer[8] = "";
    EXPECT_EQ(m_Engine.QueryText("", answer, sizeof answer, 500), 1);
    EXPECT_STREQ(answer, "?");
    EXPECT_EQ(m_Stream.Written(), "\x10\r");
    EXPECT_EQ(m_Stream.Pending(), 0u);
}

// Each call to a silent instrument costs its own time-out: a reply byte that did not come in the whole
// wait is given up on, so every call announces anew and waits once.
TEST_F(WzCommandsTextTest, SilentInstrumentFailsWithoutSendingTheCommand)
{
    m_Instrument.m_bReplyToAnnounce = false;
    uint64_t start = m_Clock->NowMs();
    EXPECT_FALSE(m_Engine.SendTextCommand("VER", 300));
    EXPECT_EQ(m_Stream.Written(), "\x10");
    EXPECT_EQ(m_Clock->NowMs() - start, 300u + 5u) << "the time-out and the pause after 0x10";

    for (int call = 0; call < 3; ++call)
    {
        m_Stream.ClearWritten();
        char answer[16] = "old";
        start = m_Clock->NowMs();
        EXPECT_EQ(m_Engine.QueryText("VER", answer, sizeof answer, 300), -1);
        EXPECT_STREQ(answer, "");
        EXPECT_EQ(m_Stream.Written(), "\x10");
        EXPECT_EQ(m_Clock->NowMs() - start, 300u);
    }
}

TEST_F(WzCommandsTextTest, MissingOrUnfinishedLineFails)
{
    m_Engine.SetLineMode(true, false);
    for (const char* raw : {"", "ID half an answer"})
    {
        SCOPED_TRACE(raw);
        AnswerRaw(raw);
        EXPECT_FALSE(m_Engine.SendTextCommand("ID", 300));
        char answer[16];
        EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 300), -1);
    }
}

TEST_F(WzCommandsTextTest, StreamFailuresBecomeResultsNotExceptions)
{
    m_Stream.FailSetTimeouts(true);
    EXPECT_FALSE(m_Engine.SendTextCommand("VER", 300));
    char answer[16];
    EXPECT_EQ(m_Engine.QueryText("VER", answer, sizeof answer, 300), 0);
    // The reply byte of the first is still owed: the second uses it, and sends no command either.
    EXPECT_EQ(m_Stream.Written(), "\x10") << "nothing after the announcement when time-outs fail";
    m_Stream.FailSetTimeouts(false);

    m_Stream.HangUp();
    SDeviceInfo info;
    SRemoteLoginInfo login;
    login.strUser = L"u";
    std::wstring text;
    EXPECT_NO_THROW({
        EXPECT_FALSE(m_Engine.SendTextCommand("VER", 300));
        EXPECT_EQ(m_Engine.QueryText("VER", answer, sizeof answer, 300), 0);
        EXPECT_EQ(m_Engine.ReadLine(answer, sizeof answer), 0u);
        EXPECT_FALSE(m_Engine.QueryIdentification(text, 300));
        EXPECT_FALSE(m_Engine.QueryShortId(info));
        EXPECT_FALSE(m_Engine.QueryPower(text));
        EXPECT_FALSE(m_Engine.Login(login));
        EXPECT_FALSE(m_Engine.Logout());
    });
}

TEST_F(WzCommandsTextTest, ALineBrokenOffByAStreamFailureIsAFailedExchange)
{
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_RawAnswer = [this](const std::string&)
    {
        m_Stream.HangUp();
        return std::string();
    };
    char answer[16] = "old";
    EXPECT_EQ(m_Engine.QueryText("VER", answer, sizeof answer, 300), 0);
    EXPECT_STREQ(answer, "");
    EXPECT_FALSE(m_Engine.OwesAnswer()) << "a broken line brings nothing more of the answer";
}

// An exchange that ended before the instrument's part of it had come leaves the rest owed: the next
// exchange takes it in (for its own time-out) and drops it, or uses an owed reply byte as its own, and
// gets its own answer; a part the instrument stays quiet about for a whole wait is given up on. After a
// complete exchange nothing is waited for.
TEST_F(WzCommandsTextTest, WhatAnExchangeLeftOwedNeverBecomesTheNextOnesAnswer)
{
    struct SCase
    {
        const char* what;
        int firstTimeoutMs;
        unsigned ignored; // announcements the instrument does not acknowledge
        uint32_t replyDelayMs;
        uint32_t answerDelayMs;
        unsigned dropped;  // commands the instrument takes and never answers
        int nextTimeoutMs; // the next exchange's own time-out
        int nextResult;    // what the next exchange returns (9: its own answer)
        uint64_t nextMs;   // how long it takes
        const char* wire;  // everything sent, a last exchange included
    };
    const SCase cases[] = {
        {"a complete exchange", 100, 0, 0, 0, 0, 3000, 9, 0, "\x10ID\r\x10GPOW\r\x10GPOW\r"},
        // The late line comes before the next reply byte, which is told from it by the byte that follows.
        {"a late answer line", 100, 0, 0, 300, 0, 3000, 9, 200 + 300, "\x10ID\r\x10GPOW\r\x10GPOW\r"},
        // Each announcement gets its reply byte, in order: the second tells the first for a stale one.
        {"a late reply byte", 100, 0, 300, 0, 0, 3000, 9, 200 + 300, "\x10\x10GPOW\r\x10GPOW\r"},
        {"a reply byte later than a whole first wait", 2000, 0, 2100, 0, 0, 3000, 9, 100 + 2100,
         "\x10\x10GPOW\r\x10GPOW\r"},
        {"a reply byte just later than the first wait", 1999, 0, 2000, 0, 0, 3000, 9, 1 + 2000,
         "\x10\x10GPOW\r\x10GPOW\r"},
        // Given up after a whole quiet wait; then a byte that follows the reply byte within the exchange's
        // wait would tell a late line from it, so that much is waited for once.
        {"a dropped command, own time-out 3000", 100, 0, 0, 0, 1, 3000, 9, 3000,
         "\x10ID\r\x10GPOW\r\x10GPOW\r"},
        {"a dropped command, own time-out 500", 100, 0, 0, 0, 1, 500, 9, 500, "\x10ID\r\x10GPOW\r\x10GPOW\r"},
        {"a dropped command, own time-out 0", 100, 0, 0, 0, 1, 0, 9, CWzCommands::kWaitWithoutLimitMs,
         "\x10ID\r\x10GPOW\r\x10GPOW\r"},
        // A reply byte is waited for after its like only as long as twice its lateness (and 10 ms): the
        // instrument answers in order, so were it a late one, the next would come as late after it.
        {"an unacknowledged announcement", 100, 1, 0, 0, 0, 3000, 9, 2 * 100 + 10,
         "\x10\x10GPOW\r\x10GPOW\r"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CScriptedStream stream;
        CTextInstrument instrument;
        instrument.Attach(stream);
        instrument.m_Answers = {{"ID", "Durovan 3;1.4.2.0;DU30-003-0417"}, {"GPOW", "950;78;31"}};
        instrument.m_nReplyDelayMs = c.replyDelayMs;
        instrument.m_nAnswerDelayMs = c.answerDelayMs;
        instrument.m_nDropCommands = c.dropped;
        instrument.m_nIgnoredAnnounces = c.ignored;
        CWzCommands engine{&stream};
        engine.SetLineMode(false, false);
        const bool late = c.ignored > 0 || c.replyDelayMs > 0 || c.answerDelayMs > 0 || c.dropped > 0;

        char answer[64];
        EXPECT_EQ(engine.QueryText("ID", answer, sizeof answer, c.firstTimeoutMs), late ? -1 : 31);
        EXPECT_EQ(engine.DoubtsAnswer(), late) << "given up on after a whole quiet wait";
        uint64_t start = m_Clock->NowMs();
        EXPECT_EQ(engine.QueryText("GPOW", answer, sizeof answer, c.nextTimeoutMs), c.nextResult);
        if (c.nextResult == 9)
        {
            EXPECT_STREQ(answer, "950;78;31");
        }
        EXPECT_EQ(m_Clock->NowMs() - start, c.nextMs);
        EXPECT_FALSE(engine.OwesAnswer());
        // Then nothing is owed: the next exchange waits for nothing but its own answer.
        instrument.m_nReplyDelayMs = 0;
        instrument.m_nAnswerDelayMs = 0;
        start = m_Clock->NowMs();
        EXPECT_EQ(engine.QueryText("GPOW", answer, sizeof answer, 3000), 9);
        EXPECT_STREQ(answer, "950;78;31");
        EXPECT_EQ(m_Clock->NowMs() - start, 0u);
        // Nothing more goes out than the exchanges' own bytes.
        EXPECT_EQ(stream.Written(), c.wire);
    }
}

// Each announcement gets one reply byte, in order. Exchanges that ran out of time before theirs came
// never send another 0x10 while one is owed, and a later exchange with a time-out longer than the delay
// takes in the reply byte it had given up on before it announces: no reply byte leads an answer.
TEST_F(WzCommandsTextTest, RepliesGivenUpOnNeverLeadALaterAnswer)
{
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_Answers = {{"ID", "Durovan 3;1.4.2.0;DU30-003-0417"}, {"GPOW", "950;78;31"}};
    m_Instrument.m_nReplyDelayMs = 300;
    char answer[64];
    EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 50), -1);
    EXPECT_EQ(m_Engine.QueryText("GPOW", answer, sizeof answer, 50), -1) << "given up: nothing came in 50 ms";
    EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 10), -1);
    EXPECT_EQ(m_Engine.QueryText("GPOW", answer, sizeof answer, 2000), 9);
    EXPECT_STREQ(answer, "950;78;31");
    EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 2000), 31);
    EXPECT_STREQ(answer, "Durovan 3;1.4.2.0;DU30-003-0417");
}

// A reply byte given up on by a second whole wait is not waited for after a reply byte again, unless a
// late reply byte shows that the instrument is still working through its announcements: then the next
// reply byte may be one of them. Here each comes 892 ms after the one before; calls of 400 ms give them up.
TEST_F(WzCommandsTextTest, AReplyByteGivenUpTwiceIsCheckedAgainWhileLateOnesStillCome)
{
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_Answers = {{"ID", "Durovan 3;1.4.2.0;DU30-003-0417"}};
    m_Instrument.m_nReplyDelayMs = 892;
    char answer[64];
    for (int call = 0; call < 4; ++call)
        EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 400), -1) << "call " << call;
    for (const int timeoutMs : {2675, 4000})
    {
        const int result = m_Engine.QueryText("ID", answer, sizeof answer, timeoutMs);
        if (result > 0 || timeoutMs == 4000)
        {
            EXPECT_EQ(result, 31) << timeoutMs;
            EXPECT_STREQ(answer, "Durovan 3;1.4.2.0;DU30-003-0417") << timeoutMs;
        }
    }
}

// A byte that follows the reply byte before the command went out is not the reply byte: while a part
// given up on may still come, such bytes are taken for it, and the real reply byte waited for.
TEST_F(WzCommandsTextTest, BytesBeforeTheCommandAreNotTheReplyByte)
{
    struct SCase
    {
        const char* what;
        const char* stale; // what arrives after the 0x10, before the instrument's own reply byte
    };
    const SCase cases[] = {
        {"a late line", "EC1\r"},
        {"a late reply byte and its line", "\x06OK\r"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CScriptedStream stream;
        CTextInstrument instrument;
        instrument.m_Answers = {{"GPOW", "950;78;31"}};
        CWzCommands engine{&stream};
        engine.SetLineMode(false, false);
        std::string stale = c.stale;
        bool first = true;
        stream.SetPeer(
            [&](CScriptedStream& s, const uint8_t* data, size_t count)
            {
                // The stale bytes come 10 ms after the first 0x10, the own reply byte 20 ms later.
                if (first && count > 0 && data[0] == 0x10)
                {
                    first = false;
                    s.Push(stale, 10);
                    s.Push(std::string_view("\x06"), 30);
                    return;
                }
                std::string line(reinterpret_cast<const char*>(data), count);
                if (line == "GPOW\r") s.Push(std::string_view("950;78;31\r"), 0);
            });
        char answer[64];
        EXPECT_EQ(engine.QueryText("GPOW", answer, sizeof answer, 1000), 9) << "the port's past is not known";
        EXPECT_STREQ(answer, "950;78;31");
        EXPECT_FALSE(engine.OwesAnswer());
        EXPECT_FALSE(engine.DoubtsAnswer());
    }
}

// What an engine leaves owed stays with the port's name: the next engine on it takes the late answer in
// before its first exchange, instead of meeting it as its own.
TEST_F(WzCommandsTextTest, WhatIsOwedStaysWithThePortForTheNextEngine)
{
    m_Instrument.m_Answers = {{"ID", "Durovan 3;1.4.2.0;DU30-003-0417"}, {"GPOW", "950;78;31"}};
    m_Instrument.m_nAnswerDelayMs = 300;
    m_Engine.SetLineMode(false, false);
    char answer[64];
    EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 100), -1);
    m_Engine.KeepWithPort();
    EXPECT_FALSE(m_Engine.OwesAnswer());
    CWzCommands next{&m_Stream};
    next.SetLineMode(false, false);
    EXPECT_TRUE(next.DoubtsAnswer());
    m_Instrument.m_nAnswerDelayMs = 0;
    const uint64_t start = m_Clock->NowMs();
    EXPECT_EQ(next.QueryText("GPOW", answer, sizeof answer, 3000), 9);
    EXPECT_STREQ(answer, "950;78;31");
    EXPECT_EQ(m_Clock->NowMs() - start, 200u) << "the late answer's delay";
}

// A late line that is already there when the next exchange begins is taken in whole, however slowly the
// host reads (here each read costs 1 ms, as on a loaded machine): none of it is discarded with the input,
// which would leave the line begun and its end never coming.
TEST_F(WzCommandsTextTest, ALateLineAlreadyThereIsTakenInWholeByASlowReader)
{
    class CSlowReads final : public CScriptedStream
    {
    public:
        explicit CSlowReads(CScopedVirtualClock& clock) : m_Clock(clock) {}
        uint32_t Read(void* buffer, uint32_t count) override
        {
            m_Clock->Advance(1);
            return CScriptedStream::Read(buffer, count);
        }

    private:
        CScopedVirtualClock& m_Clock;
    };
    CSlowReads stream(m_Clock);
    CTextInstrument instrument;
    instrument.Attach(stream);
    instrument.m_bCrLf = true;
    instrument.m_Answers = {{"ID", "Durovan 3;1.4.2.0;DU30-003-0417"}, {"GPOW", "950;78;31"}};
    instrument.m_nAnswerDelayMs = 300;
    CWzCommands engine{&stream};
    engine.SetLineMode(true, false);
    char answer[64];
    EXPECT_EQ(engine.QueryText("ID", answer, sizeof answer, 100), -1);
    instrument.m_nAnswerDelayMs = 0;
    wz::SleepMs(400);
    for (int call = 0; call < 2; ++call)
    {
        EXPECT_EQ(engine.QueryText("GPOW", answer, sizeof answer, 1000), 9) << "call " << call;
        EXPECT_STREQ(answer, "950;78;31");
    }
}

// A late line whose end never comes (bytes lost on the line) does not swallow every later reply byte:
// once nothing more of it has come for a whole wait, the bytes that come are told afresh. The reply
// byte it took costs a call or two, and no call answers with another's line.
TEST_F(WzCommandsTextTest, ALateLineWhoseEndNeverComesStopsTakingBytesAfterAWholeWait)
{
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_RawAnswer = [](const std::string& command)
    { return command == "ID" ? std::string("Durov") : std::string("950;78;31\r"); };
    m_Instrument.m_nAnswerDelayMs = 150;
    char answer[64];
    EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 100), -1);
    m_Instrument.m_nAnswerDelayMs = 0;
    wz::SleepMs(100);
    int result = -1;
    for (int call = 0; call < 4 && result != 9; ++call)
    {
        result = m_Engine.QueryText("GPOW", answer, sizeof answer, 1000);
        EXPECT_TRUE(result == -1 || result == 9) << "call " << call << ": " << result;
    }
    EXPECT_EQ(result, 9);
    EXPECT_STREQ(answer, "950;78;31");
    EXPECT_EQ(m_Engine.QueryText("GPOW", answer, sizeof answer, 1000), 9);
}

// What the caller of the stream read of a late answer (WZ_Read) is not waited for again; what is still
// owed after a part of it is.
TEST_F(WzCommandsTextTest, ALateAnswerTheCallerReadIsNotWaitedForAgain)
{
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_Answers = {{"ID", "Durovan 3;1.4.2.0;DU30-003-0417"}, {"GPOW", "950;78;31"}};
    m_Instrument.m_nAnswerDelayMs = 300;
    char answer[64];
    for (const uint32_t taken : {4u, 64u})
    {
        SCOPED_TRACE(taken);
        EXPECT_EQ(m_Engine.QueryText("ID", answer, sizeof answer, 100), -1);
        char read[64];
        m_Stream.SetTimeouts(1000, 100);
        const uint32_t got = m_Stream.Read(read, taken);
        ASSERT_EQ(got, std::min<uint32_t>(taken, 32));
        m_Engine.NoteCallerRead(read, got);
        EXPECT_EQ(m_Engine.DoubtsAnswer(), got < 32) << "the line end was not among the bytes";
        const uint64_t start = m_Clock->NowMs();
        EXPECT_EQ(m_Engine.QueryText("GPOW", answer, sizeof answer, 3000), 9);
        EXPECT_STREQ(answer, "950;78;31");
        EXPECT_EQ(m_Clock->NowMs() - start, 300u) << "its own answer's delay and nothing more";
    }
}

TEST_F(WzCommandsTextTest, BadArgumentsFailBeforeAnyExchange)
{
    char answer[4];
    EXPECT_EQ(m_Engine.QueryText("VER", nullptr, 10, 300), 0);
    EXPECT_EQ(m_Engine.QueryText("VER", answer, 1, 300), 0);
    EXPECT_EQ(m_Engine.QueryText("VER", answer, -5, 300), 0);
    EXPECT_EQ(m_Engine.QueryText(nullptr, answer, sizeof answer, 300), 0);
    EXPECT_FALSE(m_Engine.SendTextCommand(nullptr, 300));
    EXPECT_EQ(m_Stream.Written(), "");

    CWzCommands detached(nullptr);
    EXPECT_FALSE(detached.SendTextCommand("VER", 300));
    EXPECT_EQ(detached.QueryText("VER", answer, sizeof answer, 300), 0);
    EXPECT_EQ(detached.ReadLine(answer, sizeof answer), 0u);
    EXPECT_FALSE(detached.SetLineMode(true, true));
}

TEST_F(WzCommandsTextTest, ReadLineEndsByModeAndBySize)
{
    char buffer[8] = "x";
    EXPECT_EQ(m_Engine.ReadLine(nullptr, 8), 0u);
    EXPECT_EQ(m_Engine.ReadLine(buffer, 0), 0u);
    EXPECT_STREQ(buffer, "x");
    EXPECT_EQ(m_Engine.ReadLine(buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");

    // CR LF mode: a CR does not end the line, the LF does.
    m_Stream.Push("a\rb\r\nrest");
    EXPECT_EQ(m_Engine.ReadLine(buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "a\rb\r\n");

    // Size limit: size - 1 bytes, the rest stays.
    m_Stream.PurgeInput();
    m_Stream.Push("0123456789");
    EXPECT_EQ(m_Engine.ReadLine(buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(m_Stream.Pending(), 3u);

    // CR mode: the CR ends it.
    m_Stream.PurgeInput();
    m_Engine.SetLineMode(false, false);
    m_Stream.Push("ok\rnext");
    EXPECT_EQ(m_Engine.ReadLine(buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "ok\r");

    // Bytes that stop without a line end are no line.
    m_Stream.PurgeInput();
    m_Stream.Push("abc");
    EXPECT_EQ(m_Engine.ReadLine(buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
}

// ---- Line-ending negotiation ----

TEST_F(WzCommandsTextTest, SetLineModeWithoutQuerySendsNothing)
{
    EXPECT_TRUE(m_Engine.SetLineMode(false, false));
    EXPECT_FALSE(m_Engine.IsCrLfMode());
    EXPECT_TRUE(m_Engine.SetLineMode(true, false));
    EXPECT_TRUE(m_Engine.IsCrLfMode());
    EXPECT_EQ(m_Stream.Written(), "");
}

TEST_F(WzCommandsTextTest, SetLineModeNegotiatesOnlyWhatIsNeeded)
{
    struct SCase
    {
        bool instrumentCrLf;
        bool requestCrLf;
        const char* written;
    };
    const SCase cases[] = {
        {true, true,
         "\x10"
         "EC?\r"},
        {false, false,
         "\x10"
         "EC?\r"},
        {false, true,
         "\x10"
         "EC?\r\x10"
         "EC1\r"},
        {true, false,
         "\x10"
         "EC?\r\x10"
         "EC0\r"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "instrument CR LF " << c.instrumentCrLf << ", request " << c.requestCrLf);
        CScriptedStream stream;
        CTextInstrument instrument;
        instrument.m_bCrLf = c.instrumentCrLf;
        instrument.Attach(stream);
        CWzCommands engine(&stream);
        engine.SetLineMode(!c.requestCrLf, false);

        ASSERT_TRUE(engine.SetLineMode(c.requestCrLf, true));
        EXPECT_EQ(stream.Written(), c.written);
        EXPECT_EQ(engine.IsCrLfMode(), c.requestCrLf);
        EXPECT_EQ(instrument.m_bCrLf, c.requestCrLf);
        EXPECT_EQ(stream.Pending(), 0u);
    }
}

TEST_F(WzCommandsTextTest, SetLineModeQueryIgnoresTheLateAnswerOfAnEarlierExchange)
{
    // An exchange cut short left its answer behind; the query must read its own reply and line.
    m_Instrument.m_bCrLf = true;
    m_Stream.Push("@ID@ Dedadaru;1.2.3;4711\r\n");
    ASSERT_TRUE(m_Engine.SetLineMode(true, true));
    EXPECT_TRUE(m_Engine.IsCrLfMode());
    EXPECT_EQ(m_Stream.Written(), "\x10"
                                  "EC?\r");
    EXPECT_EQ(m_Stream.Pending(), 0u);
}

TEST_F(WzCommandsTextTest, SetLineModeQuerySetsItsTimeOuts)
{
    m_Instrument.m_bCrLf = true;
    ASSERT_TRUE(m_Engine.SetLineMode(true, true));
    EXPECT_EQ(m_Stream.ReadTimeout(), 8000);
    EXPECT_EQ(m_Stream.WriteTimeout(), 4000);
}

TEST_F(WzCommandsTextTest, SetLineModeQueryFailures)
{
    // A long line ended by CR must be followed by LF.
    AnswerRaw("EC? 1\rX");
    EXPECT_FALSE(m_Engine.SetLineMode(true, true));

    // No answer line.
    m_Stream.PurgeInput();
    AnswerRaw("");
    EXPECT_FALSE(m_Engine.SetLineMode(true, true));

    // No reply byte: the query itself is not sent.
    m_Stream.ClearWritten();
    m_Instrument.m_bReplyToAnnounce = false;
    EXPECT_FALSE(m_Engine.SetLineMode(true, true));
    EXPECT_EQ(m_Stream.Written(), "\x10");

    // Time-outs refused: nothing is sent.
    m_Stream.ClearWritten();
    m_Stream.FailSetTimeouts(true);
    EXPECT_FALSE(m_Engine.SetLineMode(true, true));
    EXPECT_EQ(m_Stream.Written(), "");
}

TEST_F(WzCommandsTextTest, SetLineModeQueryPassesStreamExceptionsToItsCaller)
{
    // The caller (identification in a connect job) counts this as a failed attempt.
    m_Stream.HangUp();
    EXPECT_THROW(m_Engine.SetLineMode(true, true), CStreamException);
}

// ---- Queries built on the exchange ----

TEST_F(WzCommandsTextTest, QueryShortIdSplitsThreeFields)
{
    struct SCase
    {
        const char* answer;
        bool result;
        const wchar_t* name;
        const wchar_t* version;
        const wchar_t* serial;
    };
    const SCase cases[] = {
        {"Tessima;2.10;00123", true, L"Tessima", L"2.10", L"00123"},
        {";;Tessima;;2.10;;;00123;", true, L"Tessima", L"2.10", L"00123"},
        {"Tessima;2.10;00123;extra", true, L"Tessima", L"2.10", L"00123"},
        {"Tessima;2.10", false, L"Tessima", L"2.10", L""},
        {"Tessima", false, L"Tessima", L"", L""},
        {";;;", false, L"", L"", L""},
    };
    m_Engine.SetLineMode(false, false);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.answer);
        m_Instrument.m_Answers["ID"] = c.answer;
        SDeviceInfo info;
        EXPECT_EQ(m_Engine.QueryShortId(info), c.result);
        EXPECT_EQ(info.strDeviceName, c.name);
        EXPECT_EQ(info.strAppVersion, c.version);
        EXPECT_EQ(info.strSerialNumber, c.serial);
    }
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000);
}

TEST_F(WzCommandsTextTest, QueryShortIdInCrLfModeDropsTheEcho)
{
    m_Instrument.m_bCrLf = true;
    m_Instrument.m_Answers["ID"] = "Calvenor 3;1.4.2;C3-0042";
    SDeviceInfo info;
    ASSERT_TRUE(m_Engine.QueryShortId(info));
    EXPECT_EQ(info.strDeviceName, L"Calvenor 3");
    EXPECT_EQ(info.strAppVersion, L"1.4.2");
    EXPECT_EQ(info.strSerialNumber, L"C3-0042");
}

TEST_F(WzCommandsTextTest, IdentificationAndPowerReturnTheAnswerAsText)
{
    m_Engine.SetLineMode(false, false);
    m_Instrument.m_Answers["@ID@"] = "Ostrelux\x80;1.0";
    m_Instrument.m_Answers["GPOW"] = "87;1";
    std::wstring text = L"before";

    ASSERT_TRUE(m_Engine.QueryIdentification(text, 3000));
    EXPECT_EQ(text, L"Ostrelux\u20AC;1.0");
    EXPECT_EQ(m_Stream.ReadTimeout(), 3000);

    ASSERT_TRUE(m_Engine.QueryPower(text));
    EXPECT_EQ(text, L"87;1");
    EXPECT_EQ(m_Stream.ReadTimeout(), 2000);

    m_Instrument.m_Answers.erase("GPOW");
    text = L"kept";
    EXPECT_FALSE(m_Engine.QueryPower(text));
    EXPECT_EQ(text, L"kept");
    EXPECT_EQ(m_Instrument.m_Commands, (std::vector<std::string>{"@ID@", "GPOW", "GPOW"}));
}

// ---- Remote login ----

class WzCommandsLoginTest : public WzCommandsTextTest
{
protected:
    WzCommandsLoginTest() { m_Engine.SetLineMode(false, false); }

    SRemoteLoginInfo MakeLogin(std::wstring user, std::wstring password, uint32_t code = 0x1234ABCD)
    {
        SRemoteLoginInfo login;
        login.strUser = std::move(user);
        login.strPassword = std::move(password);
        login.nFlags = 0x77;
        login.nCode = code;
        return login;
    }
};

TEST_F(WzCommandsLoginTest, SendsEscapedPasswordAndCodeAndTakesTheAnswer)
{
    AnswerRaw("service;5\r");
    SRemoteLoginInfo login = MakeLogin(L"admin", L"a\"b\\c", 0xAB);

    ASSERT_TRUE(m_Engine.Login(login));

    EXPECT_EQ(m_Instrument.m_Commands,
              (std::vector<std::string>{"RLGI \"admin\"; \"a\\\"b\\\\c\"; 000000AB"}));
    EXPECT_EQ(login.strUser, L"service");
    EXPECT_EQ(login.strPassword, L"a\"b\\c");
    EXPECT_EQ(login.nFlags, 5);
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000);
}

TEST_F(WzCommandsLoginTest, FallsBackToTheFormWithoutCode)
{
    m_Instrument.m_RawAnswer = [](const std::string& command)
    { return command.find("; 1234ABCD") != std::string::npos ? std::string("?\r") : std::string("op;2\r"); };
    SRemoteLoginInfo login = MakeLogin(L"op", L"pw");
    ASSERT_TRUE(m_Engine.Login(login));
    EXPECT_EQ(m_Instrument.m_Commands,
              (std::vector<std::string>{"RLGI \"op\"; \"pw\"; 1234ABCD", "RLGI \"op\"; \"pw\""}));
    EXPECT_EQ(login.nFlags, 2);
}

TEST_F(WzCommandsLoginTest, RefusedByBothFormsLeavesTheRecord)
{
    AnswerRaw("?\r");
    SRemoteLoginInfo login = MakeLogin(L"op", L"pw");
    EXPECT_FALSE(m_Engine.Login(login));
    EXPECT_EQ(m_Instrument.m_Commands.size(), 2u);
    EXPECT_EQ(login.strUser, L"op");
    EXPECT_EQ(login.nFlags, 0x77);
}

TEST_F(WzCommandsLoginTest, ParsesTheAnswer)
{
    struct SCase
    {
        const char* answer;
        bool result;
        const wchar_t* user;
        uint16_t flags;
    };
    const SCase cases[] = {
        {";3", true, L"", 3},
        {"guest;1", true, L"guest", 1},
        {"guest;;7;9", true, L"guest", 7},
        {"guest; 12", true, L"guest", 12},
        {"guest;70000", true, L"guest", static_cast<uint16_t>(70000)},
        // The user is replaced before the level is read.
        {"guest", false, L"guest", 0x77},
        {"guest;high", false, L"guest", 0x77},
        {"", false, L"", 0x77},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.answer);
        AnswerRaw(std::string(c.answer) + "\r");
        SRemoteLoginInfo login = MakeLogin(L"op", L"pw");
        EXPECT_EQ(m_Engine.Login(login), c.result);
        EXPECT_EQ(login.strUser, c.user);
        EXPECT_EQ(login.nFlags, c.flags);
    }
}

TEST_F(WzCommandsLoginTest, RefusesTextsThatWouldChangeTheCommand)
{
    struct SCase
    {
        const char* what;
        std::wstring user;
        std::wstring password;
    };
    const SCase cases[] = {
        {"quote in user", L"a\"; \"x", L"pw"},
        {"backslash in user", L"a\\", L"pw"},
        {"CR in user", L"a\rRLGO", L"pw"},
        {"LF in user", L"a\nb", L"pw"},
        {"announcement byte in user",
         L"a\x10"
         L"b",
         L"pw"},
        {"CR in password", L"op", L"p\rw"},
        {"LF in password", L"op", L"p\nw"},
        {"announcement byte in password", L"op", L"p\x10w"},
        {"NUL in password", L"op", std::wstring(L"p\0w", 3)},
        {"user without a byte in the code page", L"\u4E2D", L"pw"},
        {"password without a byte in the code page", L"op", L"\u0100"},
        {"too long together", std::wstring(200, L'u'), std::wstring(35, L'p')},
        {"too long once escaped", std::wstring(200, L'u'), std::wstring(18, L'"')},
    };
    AnswerRaw("op;1\r");
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        SRemoteLoginInfo login = MakeLogin(c.user, c.password);
        EXPECT_FALSE(m_Engine.Login(login));
        EXPECT_EQ(login.strUser, c.user);
        EXPECT_EQ(login.nFlags, 0x77);
    }
    EXPECT_EQ(m_Stream.Written(), "");
}

TEST_F(WzCommandsLoginTest, AcceptsTheLongestTextsThatFit)
{
    AnswerRaw("op;1\r");
    // 200 + 34 escaped bytes: exactly what the command has room for.
    SRemoteLoginInfo login = MakeLogin(std::wstring(200, L'u'), std::wstring(17, L'"'));
    ASSERT_TRUE(m_Engine.Login(login));
    std::string escaped;
    for (int i = 0; i < 17; ++i)
        escaped += "\\\"";
    EXPECT_EQ(m_Instrument.m_Commands.at(0),
              "RLGI \"" + std::string(200, 'u') + "\"; \"" + escaped + "\"; 1234ABCD");

    // Characters of the code page outside ASCII go out as their byte.
    m_Instrument.m_Commands.clear();
    SRemoteLoginInfo accented = MakeLogin(L"Jos\u00E9", L"\u20AC");
    ASSERT_TRUE(m_Engine.Login(accented));
    EXPECT_EQ(m_Instrument.m_Commands.at(0), "RLGI \"Jos\xE9\"; \"\x80\"; 1234ABCD");
}

TEST_F(WzCommandsLoginTest, LogoutSendsItsCommand)
{
    AnswerRaw("0\r");
    EXPECT_TRUE(m_Engine.Logout());
    EXPECT_EQ(m_Stream.Written(), "\x10RLGO\r");
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000);
}

} // namespace
