// The simulator's own copy of the wire formats, against published check values and the frames as the
// instruments send them, so that a slip here cannot hide behind the same slip in the library.
#include "tools/wzsim/dialects/WireFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace
{

using namespace wzsim::wire;
using namespace std::string_view_literals;

constexpr std::string_view kCheckText = "123456789";

TEST(SimulatorChecks, PublishedCheckValuesOfEachCrc)
{
    EXPECT_EQ(Crc8Maxim(kCheckText), 0xA1);
    EXPECT_EQ(Crc16Arc(kCheckText), 0xBB3D);
    EXPECT_EQ(Crc32(kCheckText), 0xCBF43926u);
}

TEST(SimulatorChecks, NoDataGivesZeroExceptTheInvertedCrc32)
{
    EXPECT_EQ(Crc8Maxim({}), 0);
    EXPECT_EQ(Crc16Arc({}), 0);
    EXPECT_EQ(Crc32({}), 0xFFFFFFFFu);
}

int HexByte(std::string_view digits)
{
    return std::stoi(std::string(digits), nullptr, 16);
}

// Every control frame is "S", a letter, "03", two data bytes and the S-record check over count and data:
// a typing slip in one of the texts would otherwise go out to the host as the instrument's truth.
TEST(SimulatorControlFrames, EachTextCarriesItsOwnSRecordCheck)
{
    for (const SControlFrame& frame : kControlFrames)
    {
        SCOPED_TRACE(std::string(frame.text));
        ASSERT_EQ(frame.text.size(), 10u);
        EXPECT_EQ(frame.text[0], 'S');
        EXPECT_EQ(frame.text.substr(2, 2), "03");
        for (char c : frame.text.substr(2))
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << c;
        const int sum = 3 + HexByte(frame.text.substr(4, 2)) + HexByte(frame.text.substr(6, 2));
        EXPECT_EQ(HexByte(frame.text.substr(8, 2)), 0xFF - (sum & 0xFF));
        EXPECT_EQ(FindControlFrame(frame.text), &frame);
    }
}

TEST(SimulatorControlFrames, OnlyTheExactTextIsAControlFrame)
{
    for (std::string_view line : {"SC030000fc"sv, "SC030000FD"sv, "SC030000FC\r"sv, "SC03000FC"sv, ""sv})
        EXPECT_EQ(FindControlFrame(line), nullptr) << line;
}

struct SModuleCase
{
    const char* szName;
    uint8_t nCommand;
    std::string_view payload;
    std::string_view frame;
};

class SimulatorModuleFrames : public ::testing::TestWithParam<SModuleCase>
{
};

TEST_P(SimulatorModuleFrames, BuiltByteForByte)
{
    const SModuleCase& c = GetParam();
    EXPECT_EQ(ModuleFrame(c.nCommand, c.payload), c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SimulatorModuleFrames,
    ::testing::Values(
        // The module's acknowledgement, as it stands.
        SModuleCase{"Acknowledgement", 0x00, ""sv, "\x01\x00\x00\x00\xFF\xFF\x17"sv},
        // Enter and leave carry no payload.
        SModuleCase{"Enter", kModuleEnter, ""sv, "\x01\x38\x00\x00\xC7\xFF\x17"sv},
        SModuleCase{"Leave", kModuleLeave, ""sv, "\x01\x3B\x00\x00\xC4\xFF\x17"sv},
        // Address A0 12, A1 34, A2 56 goes out as A0 A2 A1: 01+39+03+12+56+34 = 0xD9, so 0xFF27.
        SModuleCase{"Address", kModuleAddress, "\x12\x56\x34"sv,
                    "\x01\x39\x03\x00\x12\x56\x34\x27\xFF\x17"sv},
        // A sum past 16 bits keeps only its low 16 bits: 0x01 + 0x37 + 0x20 + 32 * 0xFF = 0x2038.
        SModuleCase{"DataOfAllOnes", kModuleData,
                    std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
                                     32),
                    std::string_view("\x01\x37\x20\x00"
                                     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                     "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                                     "\xC8\xDF\x17",
                                     39)}),
    [](const ::testing::TestParamInfo<SModuleCase>& info) { return std::string(info.param.szName); });

// What the module sends for every frame it takes is the frame of command 0 with no payload.
TEST(SimulatorModuleFrames, SentAcknowledgementIsTheBuiltOne)
{
    EXPECT_EQ(kModuleAck, ModuleFrame(0x00, {}));
}

} // namespace
