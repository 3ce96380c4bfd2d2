// The Durovan 3 on the simulator: the remote login behind its firmware gate, the logout, and the
// probe-parameter block with its register framing, its value checks and its readiness wait.
#include "device/instruments/Durovan3SeDevice.h"
#include "tests/device/DriverOnSimulator.h"
#include "tools/wzsim/models/Durovan3Sim.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using Device::CDurovan3SeDevice;
using Device::SProbeParameters;
using Device::SRemoteLoginInfo;
using wztest::CDriverOnSimulator;
using wztest::CRawAnswerModel;

namespace
{

// Casts without a check, so this is only valid for a line whose driver is a CDurovan3SeDevice;
// every line in this file uses model 0.
CDurovan3SeDevice& DurovanOf(CDriverOnSimulator& line)
{
    return static_cast<CDurovan3SeDevice&>(line.Device());
}

// Searches everything written on the line since it was built; this file never clears it. A match
// can therefore come from any earlier command, and a miss means the text was never sent.
bool Sent(CDriverOnSimulator& line, const char* text)
{
    return line.Stream().Written().find(text) != std::string::npos;
}

// nCode 0x1234 is set so a later test can show that logging out keeps it.
SRemoteLoginInfo Login()
{
    SRemoteLoginInfo login;
    login.strUser = L"inspector";
    login.strPassword = L"s3cret";
    login.nCode = 0x1234;
    return login;
}

// Firmware older than 0.2.13, the first version the next test logs in with, gets success without
// any RLGI command. Level 0x17 is written both into the caller's login and into the stored login.
TEST(Durovan3SeDeviceTest, FirmwareBeforeTheLoginVersionCountsAsLoggedInWithoutAsking)
{
    for (const char* version : {"0.2.12", "0.2. 9"})
    {
        SCOPED_TRACE(version);
        CRawAnswerModel model("Durovan 3", version, "DU30-003-0417");
        CDriverOnSimulator line(0, model.Model());
        SRemoteLoginInfo login = Login();
        EXPECT_TRUE(DurovanOf(line).RemoteLogin(login));
        EXPECT_FALSE(Sent(line, "RLGI"));
        EXPECT_EQ(login.nFlags, 0x17);
        EXPECT_EQ(DurovanOf(line).GetLoginInfo().nFlags, 0x17);
        EXPECT_EQ(DurovanOf(line).GetLoginInfo().strUser, L"inspector");
    }
}

// RLGI is always sent here. A level of 5, 7 or 2 succeeds, while level 1 fails, yet the simulator
// is logged in and the login is stored in every case. For example, level 5 is stored as 0x15 and
// level 1 as 0x11.
TEST(Durovan3SeDeviceTest, LaterFirmwareLogsInAndTheAnsweredLevelDecides)
{
    struct SCase
    {
        const char* szVersion;
        uint16_t nLevel;
        bool bResult;
    };
    const SCase cases[] = {{"0.2.13", 5, true}, {"0.3.0", 7, true}, {"0.2.13", 1, false}, {"1.0.0", 2, true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.szVersion << " level " << c.nLevel);
        CRawAnswerModel model("Durovan 3", c.szVersion, "DU30-003-0417");
        CDriverOnSimulator line(0, model.Model());
        wzsim::SLoginState state;
        state.nFlags = c.nLevel;
        line.Instrument().SetLogin(state);
        SRemoteLoginInfo login = Login();
        EXPECT_EQ(DurovanOf(line).RemoteLogin(login), c.bResult);
        EXPECT_TRUE(Sent(line, "RLGI"));
        // The login is kept either way, with the flag bit of a model that is not exempt.
        EXPECT_EQ(DurovanOf(line).GetLoginInfo().nFlags, c.nLevel | 0x10);
        EXPECT_TRUE(line.Instrument().Login().bLoggedIn);
    }
}

// A wrong password leaves the stored user empty. After a good login, logout sends RLGO and clears
// user, password and flags, but nCode 0x1234 stays. Without a stream, logout reports failure yet
// still resets the flags.
TEST(Durovan3SeDeviceTest, RefusedLoginKeepsTheStoredOneAndLogoutForgetsIt)
{
    CDriverOnSimulator line(0);
    wzsim::SLoginState state;
    state.strPassword = "other";
    line.Instrument().SetLogin(state);
    SRemoteLoginInfo login = Login();
    EXPECT_FALSE(DurovanOf(line).RemoteLogin(login));
    EXPECT_TRUE(DurovanOf(line).GetLoginInfo().strUser.empty());

    state.strPassword.clear();
    state.nFlags = 5;
    line.Instrument().SetLogin(state);
    ASSERT_TRUE(DurovanOf(line).RemoteLogin(login));
    EXPECT_TRUE(DurovanOf(line).RemoteLogout());
    EXPECT_TRUE(Sent(line, "RLGO"));
    EXPECT_FALSE(line.Instrument().Login().bLoggedIn);
    EXPECT_TRUE(DurovanOf(line).GetLoginInfo().strUser.empty());
    EXPECT_TRUE(DurovanOf(line).GetLoginInfo().strPassword.empty());
    EXPECT_EQ(DurovanOf(line).GetLoginInfo().nFlags, 0);
    EXPECT_EQ(DurovanOf(line).GetLoginInfo().nCode, 0x1234u);

    // Without a stream the stored login is still forgotten.
    ASSERT_TRUE(DurovanOf(line).RemoteLogin(login));
    delete line.Device().DetachStream();
    EXPECT_FALSE(DurovanOf(line).RemoteLogout());
    EXPECT_EQ(DurovanOf(line).GetLoginInfo().nFlags, 0);
}

// Assembles the first 10 little-endian words from the simulator's 20-byte block. For example,
// bytes 0x10 and 0x02 give 0x0210 = 528.
std::vector<uint16_t> Words(const wzsim::SProbeState& probe)
{
    std::vector<uint16_t> words;
    for (size_t i = 0; i < 10; ++i)
        words.push_back(static_cast<uint16_t>(probe.block[2 * i] | probe.block[2 * i + 1] << 8));
    return words;
}

// Each pair is a register and whether it was set (true) or cleared (false). Registers 0xF4, 0xF0
// and 0x09 are set in that order and cleared in reverse.
const std::vector<std::pair<uint8_t, bool>> kWholeFraming = {{0xF4, true},  {0xF0, true},  {0x09, true},
                                                             {0x09, false}, {0xF0, false}, {0xF4, false}};

// Several values are the word times 16: 613 gives 9808, 2500 gives 40000, 1250 gives 20000, and
// 31250 gives 500000. The floats are scaled down: 22000 / 100 = 220, 10000 / 1000 = 10, 6500 /
// 100000 = 0.065. The empty register set shows nothing was left set.
TEST(Durovan3SeDeviceTest, ReadProbeParametersTurnsTheWordsIntoValues)
{
    CDriverOnSimulator line(0);
    const wzsim::SProbeState& probe = wzsim::Probe(line.Instrument());
    SProbeParameters p;
    ASSERT_TRUE(DurovanOf(line).ReadProbeParameters(p));
    // The simulator's words 22000, 10000, 12000, 613, 2500, 1000, 1250, 800, 31250, 6500, by hand:
    EXPECT_FLOAT_EQ(p.value0, 220.0f);
    EXPECT_FLOAT_EQ(p.value1, 10.0f);
    EXPECT_FLOAT_EQ(p.value2, 12.0f);
    EXPECT_EQ(p.value3, 9808u);
    EXPECT_EQ(p.value4, 26666u); // 40000 * 16000 / 24000
    EXPECT_EQ(p.value5, 40000u);
    EXPECT_EQ(p.value6, 20000u);
    EXPECT_EQ(p.value7, 35555u); // 20000 * 12800 / 7200
    EXPECT_EQ(p.value8, 500000u);
    EXPECT_FLOAT_EQ(p.value9, 0.065f);
    EXPECT_EQ(probe.history, kWholeFraming);
    EXPECT_TRUE(probe.registers.empty());
}

// Words 4 and 5 (bytes 8 to 11) are both 0x0210 = 528. Equal words make value4 read as 2 instead
// of going through the ratio.
TEST(Durovan3SeDeviceTest, EqualResistanceWordsReadAsTwo)
{
    CDriverOnSimulator line(0);
    wzsim::SProbeState& probe = wzsim::Probe(line.Instrument());
    probe.block[8] = probe.block[10] = 0x10;
    probe.block[9] = probe.block[11] = 0x02;
    SProbeParameters p;
    ASSERT_TRUE(DurovanOf(line).ReadProbeParameters(p));
    EXPECT_EQ(p.value4, 2u);
}

// A set of values that passes every check, which the tests below spoil one field at a time.
SProbeParameters WritableValues()
{
    SProbeParameters p;
    p.value0 = 215.25f;
    p.value1 = 9.5f;
    p.value2 = 11.25f;
    p.value3 = 0;
    p.value4 = 48000;
    p.value5 = 32000;
    p.value6 = 16000;
    p.value7 = 48000;
    p.value8 = 100000;
    p.value9 = 0.0725f;
    return p;
}

TEST(Durovan3SeDeviceTest, WriteProbeParametersWritesAndCommitsTheWords)
{
    CDriverOnSimulator line(0);
    const wzsim::SProbeState& probe = wzsim::Probe(line.Instrument());
    ASSERT_TRUE(DurovanOf(line).WriteProbeParameters(WritableValues()));
    // By hand: 21525.5, 9500.5, 11250.5, 0.5, (32000+8)/16, (19200+8)/16, (16000+8)/16, (12000+8)/16,
    // (100000+8)/16, 7250.5, each cut to its whole part.
    const std::vector<uint16_t> expected = {21525, 9500, 11250, 0, 2000, 1200, 1000, 750, 6250, 7250};
    EXPECT_EQ(Words(probe), expected);
    EXPECT_EQ(probe.nCommits, 1u);
    EXPECT_EQ(probe.history, kWholeFraming);
}

// Each case spoils one field, and the empty written stream proves the check fails before any
// command goes out.
TEST(Durovan3SeDeviceTest, ValuesThatGiveNoAcceptableWordAreRefusedBeforeAnythingIsSent)
{
    struct SCase
    {
        const char* szWhat;
        void (*pfnSpoil)(SProbeParameters&);
    };
    const SCase cases[] = {
        {"value0 below its range", [](SProbeParameters& p) { p.value0 = 209.99f; }},
        // 86550 would be 21014 (210.14) in 16 bits, inside the range: it must not pass.
        {"value0 beyond a word", [](SProbeParameters& p) { p.value0 = 865.5f; }},
        {"negative value", [](SProbeParameters& p) { p.value1 = -9.5f; }},
        {"value9 below its range", [](SProbeParameters& p) { p.value9 = 0.09f; }},
        {"value9 not a number", [](SProbeParameters& p) { p.value9 = std::nanf(""); }},
        {"value2 too close to value1", [](SProbeParameters& p) { p.value2 = 10.0f; }},
        {"resistance below 9800", [](SProbeParameters& p) { p.value6 = 9000; }},
        {"resistance beyond a word", [](SProbeParameters& p) { p.value8 = 2000000; }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        CDriverOnSimulator line(0);
        SProbeParameters p = WritableValues();
        c.pfnSpoil(p);
        EXPECT_FALSE(DurovanOf(line).WriteProbeParameters(p));
        EXPECT_TRUE(line.Stream().Written().empty());
    }
}

// With both values of a pair at zero, words 4 to 7 come out as 0 instead of being computed from
// the formula.
TEST(Durovan3SeDeviceTest, ZeroResistancePairsGiveTheWordZero)
{
    CDriverOnSimulator line(0);
    SProbeParameters p = WritableValues();
    p.value4 = p.value5 = 0;
    p.value6 = p.value7 = 0;
    ASSERT_TRUE(DurovanOf(line).WriteProbeParameters(p));
    const std::vector<uint16_t> words = Words(wzsim::Probe(line.Instrument()));
    EXPECT_EQ(words[4], 0);
    EXPECT_EQ(words[5], 0);
    EXPECT_EQ(words[6], 0);
    EXPECT_EQ(words[7], 0);
}

// For both read and write, the driver polls 6 times over at least 3000 ms of virtual time. It then
// clears 0xF0 and 0xF4, never touches 0x09, and leaves no register set.
TEST(Durovan3SeDeviceTest, AProbeThatNeverGetsReadyIsLeftOutOfItsParameterMode)
{
    for (bool write : {false, true})
    {
        SCOPED_TRACE(write ? "write" : "read");
        CDriverOnSimulator line(0);
        wzsim::SProbeState& probe = wzsim::Probe(line.Instrument());
        probe.bNeverReady = true;
        const uint64_t start = line.Clock().NowMs();
        SProbeParameters p;
        EXPECT_FALSE(write ? DurovanOf(line).WriteProbeParameters(WritableValues())
                           : DurovanOf(line).ReadProbeParameters(p));
        EXPECT_EQ(probe.nPolls, 6u);
        EXPECT_GE(line.Clock().NowMs() - start, 3000u);
        const std::vector<std::pair<uint8_t, bool>> framing = {
            {0xF4, true}, {0xF0, true}, {0xF0, false}, {0xF4, false}};
        EXPECT_EQ(probe.history, framing);
        EXPECT_TRUE(probe.registers.empty());
    }
}

// When 0x09 is refused, the two registers set before it are cleared in reverse order. When the
// first register 0xF4 is refused, the history stays empty, so nothing is cleared that was never
// set.
TEST(Durovan3SeDeviceTest, ARefusedRegisterClearsOnlyWhatWasSet)
{
    CDriverOnSimulator line(0);
    wzsim::SProbeState& probe = wzsim::Probe(line.Instrument());
    probe.refused = {0x09};
    SProbeParameters p;
    EXPECT_FALSE(DurovanOf(line).ReadProbeParameters(p));
    const std::vector<std::pair<uint8_t, bool>> framing = {
        {0xF4, true}, {0xF0, true}, {0xF0, false}, {0xF4, false}};
    EXPECT_EQ(probe.history, framing);

    probe.history.clear();
    probe.refused = {0xF4};
    EXPECT_FALSE(DurovanOf(line).ReadProbeParameters(p));
    EXPECT_TRUE(probe.history.empty());
}

} // namespace
