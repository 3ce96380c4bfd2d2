// The text dialect end to end: the command engine over the real serial stream, opened by port number
// through a private port folder, to a simulated instrument on a pseudo-terminal. The instrument
// records every byte it receives, so the tests see the exact bytes of each exchange.
#include "device/commands/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/transports/PtyServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace
{

using wztest::CScopedPortFolder;

using namespace wzsim;
using Device::CWzCommands;
using StreamIO::CRs232Stream;

// Real-time waits: short where the instrument is meant to fail, generous where it is meant to answer
// (they end as soon as it does).
constexpr int kAnswerTimeoutMs = 4000;
constexpr int kFailTimeoutMs = 150;

// The server links the pseudo-terminal into the port folder under this number and the stream opens
// the same number, so the two must agree.
constexpr unsigned kPort = 3;

// The fixture owns the whole chain. Members are destroyed in reverse order: first the engine, then
// the stream, the server, the instrument and last the port folder. So the server, built on the
// instrument, goes before it, and the engine never outlives its stream.
class TextDialectEndToEnd : public testing::Test
{
protected:
    // An instrument of the model on COM3, and the engine on the port opened by number.
    void Connect(unsigned model, bool crlf, const SFaults& faults = {})
    {
        SInstrumentOptions options;
        options.crlf = crlf;
        options.faults = faults;
        // FindModel's result is dereferenced directly, so the model number must be one it finds.
        m_pInstrument = std::make_unique<CInstrument>(*FindModel(model), options);
        m_pServer = std::make_unique<CPtyServer>(*m_pInstrument);
        // The link is made before OpenPort, which finds the pseudo-terminal only through this
        // entry in the private folder.
        m_pServer->LinkAs(m_Ports.Path(), kPort);
        StreamIO::SRs232Settings settings;
        ASSERT_TRUE(m_Stream.OpenPort(kPort, StreamIO::ofReadWrite, &settings)) << m_Stream.GetError();
        // The engine keeps the stream's address; m_Stream is a member declared before m_pEngine,
        // so it stays alive for the engine's whole life.
        m_pEngine = std::make_unique<CWzCommands>(&m_Stream);
        // As a device attaching the stream does: no question asked yet.
        m_pEngine->SetLineMode(false, false);
    }

    // Both accessors are valid only after Connect has built the objects.
    CInstrument& Instrument() { return *m_pInstrument; }
    CWzCommands& Engine() { return *m_pEngine; }

    // QueryText with a buffer of its own.
    std::pair<int, std::string> Query(const char* command, int timeoutMs = kAnswerTimeoutMs)
    {
        // The "untouched" seed shows whether QueryText wrote the buffer at all.
        char answer[256] = "untouched";
        // The result is the answer's length or a failure: 30 for the ID line, 1 for "?", -1 when
        // nothing arrives in time.
        int result = m_pEngine->QueryText(command, answer, sizeof answer, timeoutMs);
        return {result, answer};
    }

    CScopedPortFolder m_Ports;
    std::unique_ptr<CInstrument> m_pInstrument;
    std::unique_ptr<CPtyServer> m_pServer;
    CRs232Stream m_Stream;
    std::unique_ptr<CWzCommands> m_pEngine;
};

// ---- line-ending negotiation

struct SNegotiationCase
{
    bool bInstrumentCrLf;
    bool bRequestCrLf;
    const char* szBytes; // what the instrument receives
};

// Each case sets the instrument's starting mode and the mode the engine asks for.
class LineEndingNegotiation : public TextDialectEndToEnd, public testing::WithParamInterface<SNegotiationCase>
{
};

TEST_P(LineEndingNegotiation, ExactBytesAndTheModeBothSidesEndIn)
{
    const SNegotiationCase& c = GetParam();
    Connect(1, c.bInstrumentCrLf);
    // The negotiation always starts with "EC?". A set command follows only when the instrument's
    // mode differs from the one asked for. For example, a CR LF instrument asked for CR receives
    // "EC?" and then "EC0".
    ASSERT_TRUE(Engine().SetLineMode(c.bRequestCrLf, true));
    EXPECT_EQ(Instrument().Received(), c.szBytes);
    EXPECT_EQ(Engine().IsCrLfMode(), c.bRequestCrLf);
    EXPECT_EQ(Instrument().IsCrLf(), c.bRequestCrLf);
    // The line works in the agreed mode, without leftovers of the negotiation.
    Device::SDeviceInfo info;
    // A clean parse of the short ID shows that no negotiation reply was left in the stream.
    ASSERT_TRUE(Engine().QueryShortId(info));
    EXPECT_EQ(info.strDeviceName, L"Durovan Tessima");
    EXPECT_EQ(info.strAppVersion, L"2.1.7");
    EXPECT_EQ(info.strSerialNumber, L"TE10-004-0031");
}

// The four cases cover every pairing of the instrument's mode and the requested mode.
INSTANTIATE_TEST_SUITE_P(Modes, LineEndingNegotiation,
                         testing::Values(SNegotiationCase{false, false,
                                                          "\x10"
                                                          "EC?\r"},
                                         SNegotiationCase{true, false,
                                                          "\x10"
                                                          "EC?\r\x10"
                                                          "EC0\r"},
                                         SNegotiationCase{false, true,
                                                          "\x10"
                                                          "EC?\r\x10"
                                                          "EC1\r"},
                                         SNegotiationCase{true, true,
                                                          "\x10"
                                                          "EC?\r"}),
                         [](const testing::TestParamInfo<SNegotiationCase>& info)
                         {
                             // The generated names combine both flags, for example
                             // CrLfInstrument_AsksForCr.
                             return std::string(info.param.bInstrumentCrLf ? "CrLfInstrument"
                                                                           : "CrInstrument") +
                                    (info.param.bRequestCrLf ? "_AsksForCrLf" : "_AsksForCr");
                         });

// ---- commands in both line modes

class TextCommands : public TextDialectEndToEnd, public testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        // The engine is set to the instrument's mode without asking (false), so Received holds
        // only the commands of each test.
        Connect(10, GetParam());
        Engine().SetLineMode(GetParam(), false);
    }
};

TEST_P(TextCommands, IdentificationShortIdAndPower)
{
    std::wstring answer;
    ASSERT_TRUE(Engine().QueryIdentification(answer, kAnswerTimeoutMs));
    EXPECT_EQ(answer,
              L"Dedadaru;C4;DD14-013-0521;0D010400;1.8.3.0;3.1.0.7;1.2.0.0;1.0.6.0;de-AT;Europe/Vienna");
    Device::SDeviceInfo info;
    ASSERT_TRUE(Engine().QueryShortId(info));
    EXPECT_EQ(info.strDeviceName, L"Dedadaru");
    EXPECT_EQ(info.strSerialNumber, L"DD14-013-0521");
    ASSERT_TRUE(Engine().QueryPower(answer));
    EXPECT_EQ(answer, L"3950;78;31;0;BATTERY_OK;IDLE;AC_LINE_OFFLINE");
    // The same bytes are expected in both line modes: every command ends in CR alone, and each
    // exchange opens with 0x10.
    EXPECT_EQ(Instrument().Received(), "\x10"
                                       "@ID@\r\x10"
                                       "ID\r\x10"
                                       "GPOW\r");
}

TEST_P(TextCommands, LoginWithEscapedPasswordThenLogout)
{
    Device::SRemoteLoginInfo login;
    login.strUser = L"anna";
    // The quote and the backslash each go out with a backslash in front, as a\"b\\c.
    login.strPassword = L"a\"b\\c";
    // The code goes out as eight upper-case hex digits: 0000BEEF.
    login.nCode = 0xBEEF;
    ASSERT_TRUE(Engine().Login(login));
    EXPECT_EQ(login.strUser, L"anna");
    // nFlags is filled from the instrument's answer; with the default login state it is 3.
    EXPECT_EQ(login.nFlags, 3);
    EXPECT_EQ(Instrument().Received(), "\x10"
                                       "RLGI \"anna\"; \"a\\\"b\\\\c\"; 0000BEEF\r");
    EXPECT_TRUE(Instrument().Login().bLoggedIn);
    EXPECT_TRUE(Engine().Logout());
    EXPECT_FALSE(Instrument().Login().bLoggedIn);
}

TEST_P(TextCommands, LoginFallsBackToTheFormWithoutCode)
{
    SLoginState state;
    // The instrument refuses the form with a code, so the engine must try again without one.
    state.bAcceptCode = false;
    state.nFlags = 5;
    Instrument().SetLogin(state);
    Device::SRemoteLoginInfo login;
    login.strUser = L"bob";
    login.strPassword = L"pw";
    ASSERT_TRUE(Engine().Login(login));
    // The flags come from the instrument's state, not from the first, refused attempt.
    EXPECT_EQ(login.nFlags, 5);
    EXPECT_EQ(Instrument().Received(), "\x10"
                                       "RLGI \"bob\"; \"pw\"; 00000000\r\x10"
                                       "RLGI \"bob\"; \"pw\"\r");
}

TEST_P(TextCommands, UnknownCommandIsRefused)
{
    EXPECT_FALSE(Engine().SendTextCommand("NOPE", kAnswerTimeoutMs));
    EXPECT_STREQ(Engine().GetAnswer(), "?");
    // QueryText treats the refusal as an answer of length 1, whereas SendTextCommand reports it as
    // false.
    EXPECT_EQ(Query("NOPE"), std::make_pair(1, std::string("?")));
    // After a refusal the line still answers normally.
    EXPECT_EQ(Query("ID"), std::make_pair(30, std::string("Dedadaru;1.8.3.0;DD14-013-0521")));
}

INSTANTIATE_TEST_SUITE_P(LineModes, TextCommands, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "CrLf" : "Cr"; });

// ---- faults

SFaults Fault(const char* text)
{
    SFaults faults;
    // EXPECT rather than ASSERT: a fault text that fails to parse is reported, and the test goes
    // on with whatever faults were set.
    EXPECT_TRUE(ApplyFault(text, faults)) << text;
    return faults;
}

TEST_F(TextDialectEndToEnd, SilentInstrumentFailsEveryExchange)
{
    Connect(1, false, Fault("silent"));
    EXPECT_FALSE(Engine().SendTextCommand("ID", kFailTimeoutMs));
    EXPECT_EQ(Query("ID", kFailTimeoutMs).first, -1);
    // Without a reply byte the command itself is never sent.
    EXPECT_EQ(Instrument().Received(), "\x10\x10");
}

TEST_F(TextDialectEndToEnd, MissingReplyByteFailsBeforeTheCommand)
{
    Connect(1, false, Fault("noreply"));
    EXPECT_FALSE(Engine().SendTextCommand("ID", kFailTimeoutMs));
    EXPECT_EQ(Query("ID", kFailTimeoutMs).first, -1);
    EXPECT_EQ(Instrument().Received(), "\x10\x10");
}

TEST_F(TextDialectEndToEnd, SlowAnswerWithinTheTimeOutArrivesWhole)
{
    Connect(1, false, Fault("slow:100:2"));
    // A delayed answer that still fits within kAnswerTimeoutMs arrives whole, 35 characters long.
    EXPECT_EQ(Query("ID"), std::make_pair(35, std::string("Durovan Tessima;2.1.7;TE10-004-0031")));
}

TEST_F(TextDialectEndToEnd, SlowAnswerBeyondTheTimeOutFails)
{
    Connect(1, false, Fault("slow:600"));
    // The delay this fault sets outlasts kFailTimeoutMs.
    EXPECT_EQ(Query("ID", kFailTimeoutMs).first, -1);
}

TEST_F(TextDialectEndToEnd, GarbageIsNeverTakenForTheAnswer)
{
    Connect(1, false, Fault("garbage"));
    // Several tries are made. A try passes if it fails or returns any text other than the real
    // answer.
    for (int i = 0; i < 5; ++i)
    {
        const bool ok = Engine().SendTextCommand("ID", kFailTimeoutMs);
        EXPECT_FALSE(ok && std::string(Engine().GetAnswer()) == "Durovan Tessima;2.1.7;TE10-004-0031");
    }
    // Once the faults are cleared, one query must succeed, so the garbage left the line in step.
    Instrument().SetFaults({});
    Device::SDeviceInfo info;
    EXPECT_TRUE(Engine().QueryShortId(info));
}

TEST_F(TextDialectEndToEnd, HangUpFailsWithoutHanging)
{
    Connect(1, false);
    ASSERT_TRUE(Engine().SendTextCommand("ID", kAnswerTimeoutMs));
    m_pServer->HangUp();
    EXPECT_FALSE(Engine().SendTextCommand("ID", kAnswerTimeoutMs));
    // Zero or -1 are both accepted: either way, no answer came.
    EXPECT_LE(Query("ID").first, 0);
    // The line-ending query hands a stream failure to its caller; either way it must not succeed.
    bool result = true;
    // SetLineMode may throw on the broken stream instead of returning false.
    try
    {
        result = Engine().SetLineMode(false, true);
    }
    catch (const StreamIO::CStreamException&)
    {
        result = false;
    }
    EXPECT_FALSE(result);
}

TEST_F(TextDialectEndToEnd, HangUpFaultInTheMiddleOfASession)
{
    Connect(1, false, Fault("hangup:2"));
    // Under this fault the negotiation and one short-ID query succeed, then the line drops and the
    // server stops serving.
    ASSERT_TRUE(Engine().SetLineMode(false, true));
    Device::SDeviceInfo info;
    ASSERT_TRUE(Engine().QueryShortId(info));
    EXPECT_FALSE(Engine().QueryShortId(info));
    EXPECT_FALSE(m_pServer->IsServing());
}

} // namespace
