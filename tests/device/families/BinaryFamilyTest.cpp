// The binary-command family on the simulator: which payloads go through the engine and which in the
// raw long-payload frame, the raw frame's statuses, the Tessima's 0xD0 exchange, the return to normal
// operation and the leave step's parameter-block rule.
#include "device/WzDevice.h"
#include "device/update/UpdatePackage.h"
#include "tests/device/DriverOnSimulator.h"
#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/models/BinaryFamilySim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wztest::CDriverOnSimulator;

namespace
{

constexpr uint8_t kCommand = 0x41;

std::vector<uint8_t> Payload(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    return bytes;
}

struct SFamilyMember
{
    unsigned nModel;
    int nRawFrom;
};
constexpr SFamilyMember kMembers[] = {{1, 32}, {2, 47}, {4, 47}, {14, 47}};

TEST(BinaryFamilyTest, PayloadsFromTheClassThresholdGoRawShorterOnesThroughTheEngine)
{
    for (const SFamilyMember& member : kMembers)
    {
        SCOPED_TRACE(testing::Message() << "model " << member.nModel);
        CDriverOnSimulator line(member.nModel);
        wzsim::Binary(line.Instrument()).answers[kCommand] = wzsim::SBinaryAnswer::Status(0);

        // One byte short of the threshold: an ordinary frame that counts its data.
        std::vector<uint8_t> shorter = Payload(static_cast<size_t>(member.nRawFrom - 1));
        line.Stream().ClearWritten();
        EXPECT_EQ(line.Device().ExchangeBinary(kCommand, member.nRawFrom - 1, shorter.data(), 64, 1000), 0);
        ASSERT_GE(line.Stream().Written().size(), 2u);
        EXPECT_EQ(static_cast<uint8_t>(line.Stream().Written()[0]), 0xC0 + member.nRawFrom - 1);

        // At the threshold: 0xC1, the command, the payload, nothing else.
        wzsim::RawFrames(line.Instrument()).lengths[kCommand] = static_cast<size_t>(member.nRawFrom);
        std::vector<uint8_t> raw = Payload(static_cast<size_t>(member.nRawFrom));
        line.Stream().ClearWritten();
        EXPECT_EQ(line.Device().ExchangeBinary(kCommand, member.nRawFrom, raw.data(), 64, 1000), 0);
        const std::string expected = std::string("\xC1\x41") + std::string(raw.begin(), raw.end());
        EXPECT_EQ(line.Stream().Written(), expected);
        EXPECT_EQ(wzsim::RawFrames(line.Instrument()).received[kCommand],
                  std::string(raw.begin(), raw.end()));
    }
}

TEST(BinaryFamilyTest, TheRawFrameAnswersOnlyDoneOrAnErrorStatus)
{
    struct SCase
    {
        int nStatus; // -1: the instrument stays silent
        int nResult;
    };
    const SCase cases[] = {{0, 0}, {5, 252}, {0xF3, 0xF3}, {-1, 252}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "status " << c.nStatus);
        CDriverOnSimulator line(2);
        wzsim::SRawFrameState& raw = wzsim::RawFrames(line.Instrument());
        raw.lengths[kCommand] = 60;
        if (c.nStatus >= 0) raw.status[kCommand] = static_cast<uint8_t>(c.nStatus);
        wzsim::SFaults silent;
        silent.bSilent = true;
        if (c.nStatus < 0) line.Instrument().SetFaults(silent);
        std::vector<uint8_t> payload = Payload(60);
        EXPECT_EQ(line.Device().ExchangeBinary(kCommand, 60, payload.data(), 60, 500), c.nResult);
    }
}

TEST(BinaryFamilyTest, TessimaD0ExchangeReadsItsWholeAnswerIntoABufferThatHoldsIt)
{
    CDriverOnSimulator line(1);
    const std::string& answer = wzsim::RawFrames(line.Instrument()).strD0Answer;

    std::vector<uint8_t> buffer(129, 0);
    buffer[0] = '0';
    EXPECT_EQ(line.Device().ExchangeBinary(0xD0, 1, buffer.data(), 129, 1000), 129);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), answer);

    // A buffer too small for the answer is refused before anything goes out.
    std::vector<uint8_t> small(128, 0);
    small[0] = '0';
    line.Stream().ClearWritten();
    EXPECT_EQ(line.Device().ExchangeBinary(0xD0, 1, small.data(), 128, 1000), 252);
    EXPECT_TRUE(line.Stream().Written().empty());

    // An answer one byte short is a failure.
    wzsim::RawFrames(line.Instrument()).bD0Short = true;
    buffer[0] = '0';
    EXPECT_EQ(line.Device().ExchangeBinary(0xD0, 1, buffer.data(), 129, 300), 252);
}

TEST(BinaryFamilyTest, D0WithAnotherPayloadOrOnAnotherModelIsAnOrdinaryCommand)
{
    {
        CDriverOnSimulator line(1);
        wzsim::Binary(line.Instrument()).answers[0xD0] = wzsim::SBinaryAnswer::Counted("\x07");
        uint8_t data[4] = {'1'};
        EXPECT_EQ(line.Device().ExchangeBinary(0xD0, 1, data, 4, 1000), 1);
        EXPECT_EQ(data[0], 7);
    }
    {
        CDriverOnSimulator line(2);
        wzsim::Binary(line.Instrument()).answers[0xD0] = wzsim::SBinaryAnswer::Counted("\x09");
        uint8_t data[129] = {'0'};
        EXPECT_EQ(line.Device().ExchangeBinary(0xD0, 1, data, 129, 1000), 1);
        EXPECT_EQ(data[0], 9);
    }
}

TEST(BinaryFamilyTest, ExchangeWithoutEngineOrBufferFailsWithoutSending)
{
    CDriverOnSimulator line(14);
    uint8_t data[4] = {};
    EXPECT_EQ(line.Device().ExchangeBinary(kCommand, 1, nullptr, 4, 100), 252);
    EXPECT_EQ(line.Device().ExchangeBinary(kCommand, 1, data, 0, 100), 252);
    EXPECT_TRUE(line.Stream().Written().empty());
}

TEST(BinaryFamilyTest, RestoreNormalModeResynchronisesAndAsksForModeEight)
{
    CDriverOnSimulator line(4);
    wzsim::SBinaryState& state = wzsim::Binary(line.Instrument());
    state.nMode = 3;
    EXPECT_TRUE(line.Device().RestoreNormalMode());
    EXPECT_EQ(state.nResyncs, 1u);
    EXPECT_EQ(state.nMode, 8);

    // A refused switch still counts as done; an unanswered resynchronisation does not.
    state.nKnownModes = 0;
    state.nMode = 3;
    EXPECT_TRUE(line.Device().RestoreNormalMode());
    EXPECT_EQ(state.nMode, 3);
    state.faults.bDeafToResync = true;
    EXPECT_FALSE(line.Device().RestoreNormalMode());
}

TEST(BinaryFamilyTest, LeaveModeSendsTheParameterBlockAfterEverySwitchOrWithoutOne)
{
    CDriverOnSimulator line(2);
    wzsim::SBinaryState& state = wzsim::Binary(line.Instrument());
    Device::CPackageHeader package;
    package.m_ParamBlock.fill(0x5A);

    // Equal modes with bit 0: no switch, and the block goes out every time.
    Device::SUpdateBlock same;
    same.nEntryMode = 0x0D;
    same.nExitMode = 0x0D;
    state.nMode = 13;
    EXPECT_EQ(line.Device().UpdateLeaveMode(package, same), Device::ecOk);
    ASSERT_TRUE(state.paramBlock);
    state.paramBlock.reset();
    EXPECT_EQ(line.Device().UpdateLeaveMode(package, same), Device::ecOk);
    EXPECT_TRUE(state.paramBlock);

    // Another mode that the instrument is in already: the block was sent, so not again.
    Device::SUpdateBlock other;
    other.nEntryMode = 0x0C;
    other.nExitMode = 0x0D;
    state.paramBlock.reset();
    EXPECT_EQ(line.Device().UpdateLeaveMode(package, other), Device::ecOk);
    EXPECT_FALSE(state.paramBlock);

    // A refused switch.
    state.nKnownModes = 0;
    other.nExitMode = 0x09;
    EXPECT_EQ(line.Device().UpdateLeaveMode(package, other), Device::ecModeChange);
}

} // namespace
