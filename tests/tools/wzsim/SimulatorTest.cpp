// The simulated instruments in-process, on the scripted stream: what they answer, in both line modes,
// and what each fault does to the bytes the host gets.
#include "device/commands/WzCommands.h"
#include "tests/support/ParamName.h"
#include "tests/support/ScriptedStream.h"
#include "tests/support/VirtualClock.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/dialects/TextDialect.h"
#include "tools/wzsim/transports/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace wzsim;
using wztest::CScriptedStream;

// The single reply byte as a string, so that it can be compared directly with what ReadAvailable
// returns.
const std::string kReply(1, static_cast<char>(kReplyByte));

// An instrument on a scripted stream, and a host side that speaks the text dialect byte by byte.
class CSimulatedLine
{
public:
    // FindModel is dereferenced without a check, so the model number must have a row;
    // FindModel(11) is null in the catalogue test.
    explicit CSimulatedLine(unsigned model, SInstrumentOptions options = {})
        : m_Instrument(*FindModel(model), options)
    {
        AttachInstrument(m_Stream, m_Instrument);
        // The 1000 ms read time-out is the budget that the fault cases measure against:
        // slow:600:10 and lateack:300 fit within it, and a 1500 ms delay does not.
        m_Stream.SetTimeouts(1000, 100);
    }

    // Everything that arrives within the read time-out.
    std::string ReadAvailable()
    {
        // Read returns how many bytes it got, and resizing to that count drops the unused tail, so
        // an empty string means nothing came within the time-out.
        std::string bytes(4096, '\0');
        bytes.resize(m_Stream.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
        return bytes;
    }

    void Send(std::string_view bytes) { m_Stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size())); }

    // One exchange: 0x10, then the command and CR; what came back after each part.
    std::pair<std::string, std::string> Exchange(std::string_view command)
    {
        // The reply byte is read on its own before the command is sent, so a test can tell a
        // missing reply byte from a missing answer.
        Send("\x10");
        std::string reply = ReadAvailable();
        Send(std::string(command) + "\r");
        return {reply, ReadAvailable()};
    }

    std::string Answer(std::string_view command) { return Exchange(command).second; }

    CInstrument& Instrument() { return m_Instrument; }
    CScriptedStream& Stream() { return m_Stream; }

private:
    // Declared first, so the virtual clock is installed before the instrument and stream are built
    // and is restored only after both are destroyed.
    wztest::CScopedVirtualClock m_Clock;
    CInstrument m_Instrument;
    CScriptedStream m_Stream;
};

// Only the line mode is set; every fault and the seed keep their defaults.
SInstrumentOptions LineMode(bool crlf)
{
    SInstrumentOptions options;
    options.crlf = crlf;
    return options;
}

struct SAnswerCase
{
    unsigned nModel;
    bool bCrLf;
    const char* szCommand;
    const char* szLine;
};

class SimulatorAnswers : public testing::TestWithParam<SAnswerCase>
{
};

TEST_P(SimulatorAnswers, AnswerLineInTheLineMode)
{
    const SAnswerCase& c = GetParam();
    CSimulatedLine line(c.nModel, LineMode(c.bCrLf));
    auto [reply, answer] = line.Exchange(c.szCommand);
    EXPECT_EQ(reply, kReply);
    EXPECT_EQ(answer, c.szLine);
}

// In CR LF mode the answer echoes the command and a space first, and in CR mode it does not. RLGI
// needs quoted, backslash-escaped strings and takes an optional code of eight hex digits; unquoted
// arguments or a bad code give "?". An empty command in CR LF mode yields " ?", the empty echo
// plus its space.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimulatorAnswers,
    testing::Values(SAnswerCase{0, false, "@ID@",
                                "Durovan 3;B2;DU30-003-0417;03010204;1.4.2.0;2.0.1.3;en-GB;Europe/Vienna\r"},
                    SAnswerCase{
                        0, true, "@ID@",
                        "@ID@ Durovan 3;B2;DU30-003-0417;03010204;1.4.2.0;2.0.1.3;en-GB;Europe/Vienna\r\n"},
                    SAnswerCase{5, false, "@ID@", "Calvenor 3;3.2.0;CA30-008-0099;08000300;1.0\r"},
                    SAnswerCase{0, false, "ID", "Durovan 3;1.4.2.0;DU30-003-0417\r"},
                    SAnswerCase{10, true, "ID", "ID Dedadaru;1.8.3.0;DD14-013-0521\r\n"},
                    SAnswerCase{10, false, "GPOW", "3950;78;31;0;BATTERY_OK;IDLE;AC_LINE_OFFLINE\r"},
                    SAnswerCase{0, false, "EC?", "EC0\r"}, SAnswerCase{0, true, "EC?", "EC? EC1\r\n"},
                    SAnswerCase{0, false, "RLGI \"anna\"; \"se\\\\cr\\\"et\"; 0000ABCD", "anna;3\r"},
                    SAnswerCase{0, true, "RLGI \"anna\"; \"secret\"", "RLGI anna;3\r\n"},
                    SAnswerCase{0, false, "RLGI \"\"; \"secret\"; 00000001", ";3\r"},
                    SAnswerCase{0, false, "RLGI anna; secret", "?\r"},
                    SAnswerCase{0, false, "RLGI \"anna\"; \"x\"; XYZ", "?\r"},
                    SAnswerCase{0, false, "RLGO", "OK\r"}, SAnswerCase{0, false, "NOPE", "?\r"},
                    SAnswerCase{0, true, "NOPE 1 2", "NOPE ?\r\n"}, SAnswerCase{0, false, "", "?\r"},
                    SAnswerCase{0, true, "", " ?\r\n"}),
    [](const testing::TestParamInfo<SAnswerCase>& info)
    {
        // The index is appended because commands such as "@ID@" repeat across rows and would
        // otherwise give clashing names.
        return "Model" + std::to_string(info.param.nModel) + (info.param.bCrLf ? "CrLf_" : "Cr_") +
               wztest::NameOf(info.param.szCommand) + "_" + std::to_string(info.index);
    });

TEST(SimulatorCatalogue, EveryTextModelIdentifiesWithItsProductCode)
{
    for (const SModel& model : Models())
    {
        // Models without the text dialect answer nothing here, as model 22 shows below.
        if (!(model.nDialects & dlText)) continue;
        SCOPED_TRACE(model.szName);
        CSimulatedLine line(model.nNumber, LineMode(false));
        std::string answer = line.Answer("@ID@");
        ASSERT_EQ(answer.back(), '\r');
        answer.pop_back();
        // ";;" would mean an empty field and '?' a refused command, so either marks an incomplete
        // catalogue row.
        EXPECT_EQ(answer.find(";;"), std::string::npos);
        EXPECT_EQ(answer.find('?'), std::string::npos);
        // The signature is eight hexadecimal digits whose first two are the product code.
        std::string_view signature = model.Field("signature");
        ASSERT_EQ(signature.size(), 8u);
        // The first two digits are read as hexadecimal; for example, a signature starting "1A"
        // must belong to product code 26.
        EXPECT_EQ(std::stoul(std::string(signature.substr(0, 2)), nullptr, 16), model.nProductCode);
        EXPECT_NE(answer.find(std::string(signature)), std::string::npos);
        EXPECT_EQ(model.Field("device_name").empty(), false);
    }
    // 11 lies inside the numbered range but has no row.
    EXPECT_EQ(FindModel(11), nullptr);
    unsigned pastTheRows = 0;
    for (const SModel& model : Models())
        if (model.nNumber >= pastTheRows) pastTheRows = model.nNumber + 1;
    EXPECT_EQ(FindModel(pastTheRows), nullptr);
}

TEST(SimulatorLineMode, SwitchAnswersInTheOldModeThenUsesTheNew)
{
    CSimulatedLine line(1, LineMode(false));
    // The switch command is answered in the old CR mode, and only after that does the instrument
    // report CR LF.
    EXPECT_EQ(line.Answer("EC1"), "OK\r");
    EXPECT_TRUE(line.Instrument().IsCrLf());
    EXPECT_EQ(line.Answer("EC?"), "EC? EC1\r\n");
    // Switching back behaves the same way: EC0 is still answered with the CR LF echo, and the next
    // answer uses CR.
    EXPECT_EQ(line.Answer("EC0"), "EC0 OK\r\n");
    EXPECT_EQ(line.Answer("EC?"), "EC0\r");
    // Received records every byte the instrument got, including each 0x10, in arrival order.
    EXPECT_EQ(line.Instrument().Received(), "\x10"
                                            "EC1\r\x10"
                                            "EC?\r\x10"
                                            "EC0\r\x10"
                                            "EC?\r");
}

TEST(SimulatorLogin, PasswordAndCodeFormAreChecked)
{
    CSimulatedLine line(0, LineMode(false));
    SLoginState login;
    // The password contains a quote, so the command must send it escaped as \" inside the quoted
    // string.
    login.strPassword = "pa\"ss";
    login.bAcceptCode = false;
    login.nFlags = 7;
    line.Instrument().SetLogin(login);
    // With bAcceptCode false, the eight-digit code form is refused even when the password is
    // right.
    EXPECT_EQ(line.Answer("RLGI \"bob\"; \"pa\\\"ss\"; 12345678"), "?\r");
    EXPECT_EQ(line.Answer("RLGI \"bob\"; \"wrong\""), "?\r");
    EXPECT_FALSE(line.Instrument().Login().bLoggedIn);
    // A successful login answers the user and the configured flags, here 7.
    EXPECT_EQ(line.Answer("RLGI \"bob\"; \"pa\\\"ss\""), "bob;7\r");
    EXPECT_TRUE(line.Instrument().Login().bLoggedIn);
    EXPECT_EQ(line.Instrument().Login().strUser, "bob");
    EXPECT_EQ(line.Answer("RLGO"), "OK\r");
    EXPECT_FALSE(line.Instrument().Login().bLoggedIn);
}

TEST(SimulatorPower, AnswerFollowsThePowerState)
{
    CSimulatedLine line(10, LineMode(false));
    line.Instrument().SetPower({3699, true});
    // Compared with model 10's default answer in the table, the first, fourth, sixth and seventh
    // fields change with the power state.
    EXPECT_EQ(line.Answer("GPOW"), "3699;78;31;420;BATTERY_OK;CHARGING;AC_LINE_ONLINE\r");
}

TEST(SimulatorDispatch, AbandonedExchangeAndStrayBytesDoNotConfuseTheNextOne)
{
    CSimulatedLine line(1, LineMode(false));
    // A host that gave up half-way through a command and starts again; a stray LF before it.
    line.Send("\n\x10");
    EXPECT_EQ(line.ReadAvailable(), kReply);
    // "@I" is never ended with CR; the next 0x10 in Answer starts a fresh exchange, so "ID" is
    // answered rather than the joined text.
    line.Send("@I");
    EXPECT_EQ(line.Answer("ID"), "Durovan Tessima;2.1.7;TE10-004-0031\r");
    // An overlong command line is refused, and the line works afterwards.
    EXPECT_EQ(line.Answer(std::string(5000, 'A')), "?\r");
    EXPECT_EQ(line.Answer("EC?"), "EC0\r");
}

TEST(SimulatorDispatch, CommandSplitAcrossWritesAndSeveralInOneWrite)
{
    CSimulatedLine line(1, LineMode(false));
    line.Send("\x10");
    line.Send("E");
    line.Send("C?");
    // The CR, the next 0x10 and a whole command arrive in one write and must be split into two
    // exchanges.
    line.Send("\r\x10"
              "ID\r");
    EXPECT_EQ(line.ReadAvailable(), kReply + "EC0\r" + kReply + "Durovan Tessima;2.1.7;TE10-004-0031\r");
}

TEST(SimulatorNolvest, WithoutTextDialectNothingIsAnswered)
{
    // Model 22 offers only the number lines dialect, so a text exchange gets neither a reply byte
    // nor an answer.
    CSimulatedLine line(22);
    EXPECT_EQ(line.Instrument().DialectNames(), std::vector<std::string>{"number lines"});
    EXPECT_EQ(line.Exchange("@ID@"), std::make_pair(std::string(), std::string()));
}

// ---- faults

struct SFaultCase
{
    const char* szFault;
    const char* szReply;  // what the host gets after 0x10
    const char* szAnswer; // and after the command
};

class SimulatorFaults : public testing::TestWithParam<SFaultCase>
{
};

TEST_P(SimulatorFaults, BytesTheHostGets)
{
    const SFaultCase& c = GetParam();
    SInstrumentOptions options = LineMode(false);
    // The fault text is parsed into the options before the instrument is built, so the fault is
    // active from the first byte.
    ASSERT_TRUE(ApplyFault(c.szFault, options.faults));
    CSimulatedLine line(1, options);
    auto [reply, answer] = line.Exchange("ID");
    EXPECT_EQ(reply, c.szReply);
    EXPECT_EQ(answer, c.szAnswer);
    // Faults change only what the host gets; the instrument still receives the exchange intact.
    EXPECT_EQ(line.Instrument().Received(), "\x10"
                                            "ID\r");
}

// Each row gives what comes back after 0x10 and after the command; the "\x06" rows match kReply.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SimulatorFaults,
    testing::Values(SFaultCase{"silent", "", ""},
                    SFaultCase{"noreply", "", "Durovan Tessima;2.1.7;TE10-004-0031\r"},
                    // Within the host's 1000 ms read time-out, with gaps between bytes.
                    SFaultCase{"slow:600:10", "\x06", "Durovan Tessima;2.1.7;TE10-004-0031\r"},
                    SFaultCase{"lateack:300", "\x06", "Durovan Tessima;2.1.7;TE10-004-0031\r"},
                    SFaultCase{"unended", "\x06", "Durovan Tessima;2.1.7;TE10-004-0031"},
                    // A CR line has no LF to leave out.
                    SFaultCase{"cronly", "\x06", "Durovan Tessima;2.1.7;TE10-004-0031\r"},
                    SFaultCase{"none", "\x06", "Durovan Tessima;2.1.7;TE10-004-0031\r"}),
    [](const testing::TestParamInfo<SFaultCase>& info) { return wztest::NameOf(info.param.szFault); });

// With the set-up spared, a host's set-up gets sound answers and the next command meets the fault in
// full; a set-up command after that keeps its answer, but not its reply byte, which goes out before the
// command has come.
TEST_P(SimulatorFaults, SpareTheSetUpAndStrikeTheCommandsAfterIt)
{
    const SFaultCase& c = GetParam();
    SInstrumentOptions options = LineMode(false);
    ASSERT_TRUE(ApplyFault(c.szFault, options.faults));
    options.faults.bSpareSetUp = true;
    CSimulatedLine line(1, options);
    // A temporary fault-free instrument supplies the expected identification line.
    const std::string identification = CSimulatedLine(1, LineMode(false)).Answer("@ID@");
    EXPECT_EQ(line.Exchange("EC?"), std::make_pair(kReply, std::string("EC0\r")));
    EXPECT_EQ(line.Exchange("@ID@"), std::make_pair(kReply, identification));
    EXPECT_EQ(line.Exchange("ID"), std::make_pair(std::string(c.szReply), std::string(c.szAnswer)));
    // After the faulted command, set-up answers stay sound, but their reply byte follows the
    // fault.
    EXPECT_EQ(line.Exchange("@ID@"), std::make_pair(std::string(c.szReply), identification));
}

TEST(SimulatorFaults, LineEndsOfACrLfInstrument)
{
    // On a CR LF instrument, unended drops both line-end characters and cronly drops only the LF.
    const std::pair<const char*, const char*> cases[] = {
        {"none", "ID Durovan Tessima;2.1.7;TE10-004-0031\r\n"},
        {"unended", "ID Durovan Tessima;2.1.7;TE10-004-0031"},
        {"cronly", "ID Durovan Tessima;2.1.7;TE10-004-0031\r"},
    };
    for (const auto& [fault, answer] : cases)
    {
        SCOPED_TRACE(fault);
        SInstrumentOptions options = LineMode(true);
        ASSERT_TRUE(ApplyFault(fault, options.faults));
        CSimulatedLine line(1, options);
        EXPECT_EQ(line.Answer("ID"), answer);
    }
}

TEST(SimulatorFaults, SlowAnswerBeyondTheTimeOutArrivesLater)
{
    SInstrumentOptions options = LineMode(false);
    // 1500 ms is longer than the 1000 ms read time-out, so the first read after the command gets
    // nothing.
    options.faults.nDelayMs = 1500;
    CSimulatedLine line(1, options);
    auto [reply, answer] = line.Exchange("ID");
    EXPECT_EQ(reply, kReply);
    EXPECT_EQ(answer, "");
    // The delayed answer is not lost; it turns up on the next read.
    EXPECT_EQ(line.ReadAvailable(), "Durovan Tessima;2.1.7;TE10-004-0031\r");
}

TEST(SimulatorFaults, GarbageReplacesTheAnswerRepeatablyBySeed)
{
    SInstrumentOptions options = LineMode(false);
    options.faults.bGarbage = true;
    options.nSeed = 42;
    // Two instruments with the same seed must produce the same garbage bytes.
    CSimulatedLine first(1, options), second(1, options);
    std::string a = first.Answer("ID"), b = second.Answer("ID");
    EXPECT_EQ(a, b);
    EXPECT_GE(a.size(), 4u);
    EXPECT_EQ(a.find("Durovan"), std::string::npos);
    // The generator moves on between answers, so a second exchange gets different bytes.
    EXPECT_NE(first.Answer("ID"), a); // the next garbage differs
}

TEST(SimulatorFaults, HangUpAfterExchangesDropsTheLine)
{
    SInstrumentOptions options = LineMode(false);
    // With hangup:1, one exchange completes, and the 0x10 that starts the next one drops the line.
    ASSERT_TRUE(ApplyFault("hangup:1", options.faults));
    CSimulatedLine line(1, options);
    EXPECT_EQ(line.Answer("EC?"), "EC0\r");
    line.Send("\x10");
    EXPECT_TRUE(line.Instrument().IsHungUp());
    // Reading from a line that has been hung up throws instead of returning empty.
    EXPECT_THROW(line.ReadAvailable(), StreamIO::CStreamException);
}

TEST(SimulatorFaults, HangUpWithTheSetUpSparedCountsTheExchangesAfterIt)
{
    SInstrumentOptions options = LineMode(true);
    ASSERT_TRUE(ApplyFault("hangup:1", options.faults));
    options.faults.bSpareSetUp = true;
    CSimulatedLine line(1, options);
    // The four set-up exchanges are not counted, so the ID exchange is the one exchange hangup:1
    // allows.
    for (const char* setUp : {"EC?", "EC0", "EC?", "@ID@"})
        EXPECT_EQ(line.Exchange(setUp).first, kReply) << setUp;
    EXPECT_EQ(line.Answer("ID"), "Durovan Tessima;2.1.7;TE10-004-0031\r");
    EXPECT_FALSE(line.Instrument().IsHungUp());
    line.Send("\x10");
    EXPECT_TRUE(line.Instrument().IsHungUp());
}

TEST(SimulatorFaults, ChangedWhileRunning)
{
    CSimulatedLine line(1, LineMode(false));
    SFaults silent;
    silent.bSilent = true;
    // SetFaults takes effect on the next exchange, and an empty SFaults clears every fault.
    line.Instrument().SetFaults(silent);
    EXPECT_EQ(line.Answer("ID"), "");
    line.Instrument().SetFaults({});
    EXPECT_EQ(line.Answer("EC?"), "EC0\r");
}

struct SFaultTextCase
{
    const char* szText;
    bool bValid;
    SFaults expected;
};

// gtest prints only the fault text in failure messages, not the raw bytes of the struct.
void PrintTo(const SFaultTextCase& c, std::ostream* os)
{
    *os << '"' << c.szText << '"';
}

class FaultText : public testing::TestWithParam<SFaultTextCase>
{
};

TEST_P(FaultText, ParsedOrRefused)
{
    const SFaultTextCase& c = GetParam();
    SFaults faults;
    // Starting with garbage set shows that a valid text adds its fault to those already present,
    // while a refused one changes nothing.
    faults.bGarbage = true; // a refused text leaves the faults as they were
    SFaults before = faults;
    EXPECT_EQ(ApplyFault(c.szText, faults), c.bValid);
    SFaults expected = c.expected;
    // "none" clears every fault, garbage included, so only its expected value stays default.
    if (std::string_view(c.szText) != "none") expected.bGarbage = true;
    EXPECT_EQ(faults, c.bValid ? expected : before);
    if (c.bValid && std::string_view(c.szText) != "none")
    {
        SFaults reparsed;
        // DescribeFaults should give space-separated fault texts that ApplyFault accepts; applying
        // each to a fresh SFaults must rebuild the same value, garbage included.
        const std::string description = DescribeFaults(faults);
        for (std::string_view rest = description; !rest.empty();)
        {
            size_t blank = rest.find(' ');
            ASSERT_TRUE(ApplyFault(rest.substr(0, blank), reparsed));
            // When no blank remains, substr takes the whole rest, which becomes the last text, and
            // the empty rest ends the loop.
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
        EXPECT_EQ(reparsed, faults);
    }
}

// Starts from default faults and applies the change, so each table row states only the fields it
// sets.
SFaults Make(auto&& change)
{
    SFaults faults;
    change(faults);
    return faults;
}

// A fault name may take colon-separated numbers: bare "hangup" means 0, and a missing, non-numeric
// or negative number is refused, as is an argument on a fault that takes none. A line fault takes
// a direction of in or out, a count and a kind of change, close or noise.
INSTANTIATE_TEST_SUITE_P(
    Texts, FaultText,
    testing::Values(
        SFaultTextCase{"silent", true, Make([](SFaults& f) { f.bSilent = true; })},
        SFaultTextCase{"noreply", true, Make([](SFaults& f) { f.bNoReplyByte = true; })},
        SFaultTextCase{"slow:200", true, Make([](SFaults& f) { f.nDelayMs = 200; })},
        SFaultTextCase{"lateack:300", true, Make([](SFaults& f) { f.nReplyDelayMs = 300; })},
        SFaultTextCase{"lateack", false, {}}, SFaultTextCase{"lateack:", false, {}},
        SFaultTextCase{"slow:200:5", true, Make([](SFaults& f) { f.nDelayMs = 200, f.nByteGapMs = 5; })},
        SFaultTextCase{"hangup", true, Make([](SFaults& f) { f.nHangUpAfter = 0; })},
        SFaultTextCase{"hangup:3", true, Make([](SFaults& f) { f.nHangUpAfter = 3; })},
        SFaultTextCase{"unended", true, Make([](SFaults& f) { f.eLineEnd = ELineEnd::Missing; })},
        SFaultTextCase{"cronly", true, Make([](SFaults& f) { f.eLineEnd = ELineEnd::CrOnly; })},
        SFaultTextCase{"unended:1", false, {}}, SFaultTextCase{"none", true, SFaults()},
        SFaultTextCase{"slow", false, {}}, SFaultTextCase{"slow:", false, {}},
        SFaultTextCase{"slow:x", false, {}}, SFaultTextCase{"slow:5:", false, {}},
        SFaultTextCase{"slow:-1", false, {}}, SFaultTextCase{"hangup:", false, {}},
        SFaultTextCase{"silent:1", false, {}}, SFaultTextCase{"loud", false, {}},
        SFaultTextCase{"", false, {}},
        SFaultTextCase{"line:in:3:change", true,
                       Make(
                           [](SFaults& f) {
                               // "in" is the direction toward the instrument, and "out" the
                               // direction toward the host.
                               f.line = {SLineFault::EDirection::ToInstrument, SLineFault::EKind::Change, 3};
                           })},
        SFaultTextCase{"line:out:0:close", true,
                       Make(
                           [](SFaults& f) {
                               f.line = {SLineFault::EDirection::ToHost, SLineFault::EKind::Close, 0};
                           })},
        SFaultTextCase{"line:out:7:noise", true,
                       Make(
                           [](SFaults& f) {
                               f.line = {SLineFault::EDirection::ToHost, SLineFault::EKind::Noise, 7};
                           })},
        SFaultTextCase{"line:up:1:close", false, {}}, SFaultTextCase{"line:in:x:close", false, {}},
        SFaultTextCase{"line:in:1:bend", false, {}}, SFaultTextCase{"line", false, {}}),
    [](const testing::TestParamInfo<SFaultTextCase>& info)
    {
        // The text itself, spelt with the characters a test name may hold.
        return wztest::NameOf(info.param.szText) + (info.param.bValid ? "" : "_Refused") + "_" +
               std::to_string(info.index);
    });

// ---- the command engine on the in-process line, as driver tests use it

TEST(SimulatorWithEngine, NegotiatesAndAnswersOnTheScriptedStream)
{
    CSimulatedLine line(0, LineMode(true));
    Device::CWzCommands engine(&line.Stream());
    // Received below shows what this negotiation sends: EC? finds the instrument in CR LF mode,
    // and EC0 switches it to CR before ID is asked.
    ASSERT_TRUE(engine.SetLineMode(false, true));
    Device::SDeviceInfo info;
    ASSERT_TRUE(engine.QueryShortId(info));
    EXPECT_EQ(info.strSerialNumber, L"DU30-003-0417");
    EXPECT_EQ(line.Instrument().Received(), "\x10"
                                            "EC?\r\x10"
                                            "EC0\r\x10"
                                            "ID\r");
}

// Under the virtual clock the 20 s time-outs and the 30 s delay pass at once.
TEST(SimulatorWithEngine, AnswerLaterThanALongTimeOutFailsTheExchange)
{
    SInstrumentOptions options = LineMode(false);
    // 30 s exceeds the engine's 20 s time-out, and the virtual clock lets both pass without real
    // waiting.
    options.faults.nDelayMs = 30'000;
    CSimulatedLine line(0, options);
    Device::CWzCommands engine(&line.Stream());
    engine.SetLineMode(false, false);
    EXPECT_FALSE(engine.SendTextCommand("ID", 20'000));
    line.Instrument().SetFaults({});
    line.ReadAvailable(); // the late answer, before the next exchange
    EXPECT_TRUE(engine.SendTextCommand("ID", 20'000));
    // The answer is given without its CR.
    EXPECT_STREQ(engine.GetAnswer(), "Durovan 3;1.4.2.0;DU30-003-0417");
}

} // namespace
