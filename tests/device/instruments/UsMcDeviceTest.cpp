// The Sanvero MC on the simulator: the cached short identification and signature, command 0xC8 in its
// short and long forms, the answer reader, the text sub-commands and the update steps' own rules.
#include "device/instruments/UsMcDevice.h"
#include "device/commands/WzCommands.h"
#include "device/update/UpdatePackage.h"
#include "tests/device/DriverOnSimulator.h"
#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/models/SanveroMcSim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Device::CUsMcDevice;
using Device::SDeviceInfo;
using wztest::CDriverOnSimulator;

namespace
{

// Downcasts without a check, so it relies on each test's line carrying a CUsMcDevice driver.
CUsMcDevice& McOf(CDriverOnSimulator& line)
{
    return static_cast<CUsMcDevice&>(line.Device());
}

// Wraps n raw bytes, zeros included, in a std::string so buffers compare directly with the written
// stream and the simulator's strings.
std::string Bytes(const uint8_t* data, size_t n)
{
    return std::string(reinterpret_cast<const char*>(data), n);
}

TEST(UsMcDeviceTest, ShortIdAndSignatureComeFromTheCacheWithoutTraffic)
{
    CDriverOnSimulator line(18);
    SDeviceInfo info;
    // Before Identify the cache is empty, so the short id fails.
    EXPECT_FALSE(McOf(line).GetShortId(info));
    // Never identified: no signature, so no package (not even one for signature 0) passes the check.
    EXPECT_EQ(McOf(line).GetSignature(), Device::CWzCommands::kNoSignature);

    ASSERT_TRUE(McOf(line).Identify(info));
    // Dropping what Identify wrote lets the final check show that the cached reads below send
    // nothing.
    line.Stream().ClearWritten();
    SDeviceInfo shortId;
    EXPECT_TRUE(McOf(line).GetShortId(shortId));
    EXPECT_EQ(shortId.strDeviceName, L"Sanvero MC");
    EXPECT_EQ(shortId.strAppVersion, L"2.7.0");
    EXPECT_EQ(shortId.strSerialNumber, L"MC31-023-0205");
    EXPECT_EQ(McOf(line).GetSignature(), 0x17000301u);
    EXPECT_TRUE(line.Stream().Written().empty());
}

TEST(UsMcDeviceTest, PayloadsThatNoFrameCarriesFailWithoutBeingSent)
{
    CDriverOnSimulator line(18);
    std::vector<uint8_t> data(64, 0x20);
    // Starts at 99 so each check shows that a failing call resets the count to 0.
    unsigned received = 99;
    for (unsigned n : {48u, 63u})
        for (bool answer : {true, false})
        {
            SCOPED_TRACE(testing::Message() << n << " bytes, answer " << answer);
            // Payloads of 48 and 63 bytes fail whether or not an answer is wanted.
            EXPECT_FALSE(McOf(line).SendUsMcCommand(data.data(), n, &received, answer, 64, 500));
            EXPECT_EQ(received, 0u);
        }
    std::vector<uint8_t> huge(8);
    // A length of 1 << 24 is refused as well, even though only an 8-byte buffer stands behind it.
    EXPECT_FALSE(McOf(line).SendUsMcCommand(huge.data(), 1u << 24, &received, false, 8, 500));
    // None of the calls above put a byte on the line.
    EXPECT_TRUE(line.Stream().Written().empty());
}

TEST(UsMcDeviceTest, ShortFormWithoutAnswerFlagCountsAnExchangeThatWentOut)
{
    CDriverOnSimulator line(18);
    // Every short-form exchange now answers with status 0xF2.
    wzsim::UsMc(line.Instrument()).nShortStatus = 0xF2;
    uint8_t data[64] = {0x05, 1, 2};
    unsigned received = 0;
    // With the answer flag set, the error status fails the call and is left in data[0].
    EXPECT_FALSE(McOf(line).SendUsMcCommand(data, 3, &received, true, 64, 500));
    EXPECT_EQ(data[0], 0xF2);
    // Restores the byte that the previous call overwrote, so the second call sends the same
    // payload.
    data[0] = 0x05;
    // Without the answer flag the exchange counts once it went out, so the same status still gives
    // success.
    EXPECT_TRUE(McOf(line).SendUsMcCommand(data, 3, &received, false, 64, 500));
}

TEST(UsMcDeviceTest, LongFormSendsItsHeaderThenThePayloadRaw)
{
    CDriverOnSimulator line(18);
    wzsim::SUsMcState& mc = wzsim::UsMc(line.Instrument());
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0x30 + i);
    const std::string payload = Bytes(data.data(), data.size());
    unsigned received = 0;
    EXPECT_TRUE(McOf(line).SendUsMcCommand(data.data(), 64, &received, true, 64, 500));
    // Six header bytes come first, then the 64 payload bytes unchanged.
    EXPECT_EQ(line.Stream().Written(), std::string("\xC4\xC8\x30\x40\x00\x00", 6) + payload);
    EXPECT_EQ(mc.strLongPayload, payload);
    EXPECT_EQ(data[0], 0); // the status 0 answer

    // A counted answer larger than the buffer: what fits is read and counted.
    mc.nLongStatus = 5;
    // Five answer bytes meet a limit of 3, so only "ABC" is copied and received becomes 3.
    mc.strLongAnswer = "ABCDE";
    std::vector<uint8_t> big(100, 0x11);
    EXPECT_TRUE(McOf(line).SendUsMcCommand(big.data(), 100, &received, true, 3, 500));
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(Bytes(big.data(), 3), "ABC");

    // A long answer: a zero byte and a 24-bit length.
    mc.nLongStatus = 239;
    // 300 bytes arrive under a limit of 400, so all of them are kept, although the command itself
    // sent only 80.
    mc.strLongAnswer = std::string(300, 'x');
    std::vector<uint8_t> longer(400, 0);
    EXPECT_TRUE(McOf(line).SendUsMcCommand(longer.data(), 80, &received, true, 400, 500));
    EXPECT_EQ(received, 300u);
    EXPECT_EQ(Bytes(longer.data(), 300), mc.strLongAnswer);

    // An error status is left in the first byte.
    mc.nLongStatus = 0xF5;
    // Status 0xF5 fails the call, and the status byte stays in longer[0].
    EXPECT_FALSE(McOf(line).SendUsMcCommand(longer.data(), 80, &received, true, 400, 500));
    EXPECT_EQ(longer[0], 0xF5);
}

TEST(UsMcDeviceTest, AnAnswerThatStopsShortOfItsCountFails)
{
    CDriverOnSimulator line(18);
    std::vector<uint8_t> data(80, 0);
    unsigned received = 0;
    // A count of 8 with only two bytes behind it.
    line.Stream().Push(std::string("\x08", 1));
    line.Stream().Push("ab");
    EXPECT_FALSE(McOf(line).ReadUsMcAnswer(data.data(), &received, 80));
}

TEST(UsMcDeviceTest, TextSubCommandsCarryAtMostTwentyCharacters)
{
    CDriverOnSimulator line(18);
    wzsim::SUsMcState& mc = wzsim::UsMc(line.Instrument());
    EXPECT_TRUE(McOf(line).WriteText14(L"ABC"));
    // The characters follow the three prefix bytes directly with no terminator, giving six bytes
    // for "ABC".
    EXPECT_EQ(line.Stream().Written(), std::string("\xC4\xC8\x0E"
                                                   "ABC",
                                                   6));
    EXPECT_EQ(mc.texts[14], "ABC");
    // Of 25 characters sent in, only the first 20 are stored.
    EXPECT_TRUE(McOf(line).WriteText15(L"0123456789abcdefghijKLMNO"));
    EXPECT_EQ(mc.texts[15], "0123456789abcdefghij");
    // Each é (U+00E9) goes out as the single byte 0xE9, not as UTF-8.
    EXPECT_TRUE(McOf(line).WriteText16(L"\u00e9t\u00e9"));
    EXPECT_EQ(mc.texts[16], "\xE9t\xE9");

    // A zero byte ends the text early, so "12" is read and "34" is ignored.
    mc.strText17 = std::string("12\0"
                               "34",
                               5);
    EXPECT_EQ(McOf(line).ReadText17(), L"12");
    // 30 characters on the device are cut to 20 when read.
    mc.strText17 = std::string(30, 'z');
    EXPECT_EQ(McOf(line).ReadText17(), std::wstring(20, L'z'));
    // With the simulator's fault set, the read yields an empty string.
    line.Instrument().SetFaults({true});
    EXPECT_EQ(McOf(line).ReadText17(), L"");
}

TEST(UsMcDeviceTest, UpdateStepsSendNoParameterBlockAndCloseAfterExitMode61)
{
    CDriverOnSimulator line(18);
    Device::CPackageHeader package;
    Device::SUpdateBlock block;
    block.nEntryMode = 0x0D;
    block.nExitMode = 0x41;
    EXPECT_EQ(McOf(line).UpdateEnterMode(package, block), Device::ecOk);
    EXPECT_EQ(McOf(line).UpdateLeaveMode(package, block), Device::ecOk);
    // Neither step sent a parameter block to the instrument.
    EXPECT_FALSE(wzsim::Binary(line.Instrument()).paramBlock);
    // Exit mode 0x41 leaves the stream open.
    EXPECT_TRUE(line.Stream().IsOpen());
    block.nExitMode = 0x61;
    EXPECT_EQ(McOf(line).UpdateLeaveMode(package, block), Device::ecOk);
    // Exit mode 0x61 closed the stream as the step ended.
    EXPECT_FALSE(line.Stream().IsOpen());

    SDeviceInfo info;
    int wait = 5;
    // Reconnecting for an operating-system update succeeds here and leaves the wait value at its
    // starting 5.
    EXPECT_TRUE(McOf(line).ReconnectAfterUpdate(info, Device::ckOperatingSystem, &wait));
    EXPECT_EQ(wait, 5);
}

} // namespace
