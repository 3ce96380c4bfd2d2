/*
 * Tests HexToBytes, which turns a given count of hex digits into bytes in a caller's buffer. It
 * returns the byte count, or -1 on a bad digit, a null pointer or a buffer too small. An odd count
 * puts the lone first digit in its own byte, so ABC gives 0A BC.
 */
#include "util/Hex.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace
{

struct SHexCase
{
    const char* text;
    uint32_t digits;
    int result;
    std::vector<uint8_t> bytes; // what the buffer starts with afterwards
};

void PrintTo(const SHexCase& c, std::ostream* os)
{
    *os << testing::PrintToString(std::string(c.text)) << " with " << c.digits << " digits";
}

class HexToBytesTest : public ::testing::TestWithParam<SHexCase>
{
};

TEST_P(HexToBytesTest, ConvertsStrictly)
{
    const SHexCase& c = GetParam();
    // Every byte starts as 0xEE, so any write past the expected bytes shows.
    std::array<uint8_t, 8> out;
    out.fill(0xEE);
    EXPECT_EQ(HexToBytes(c.text, c.digits, out.data(), static_cast<uint32_t>(out.size())), c.result);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], i < c.bytes.size() ? c.bytes[i] : 0xEE) << "byte " << i;
}

// In 123 read with four digits, the terminator is taken as the fourth digit and fails that pair.
// White space, a sign or a 0x prefix around the digits are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexToBytesTest,
    ::testing::Values(SHexCase{"ABC", 3, 2, {0x0A, 0xBC}}, SHexCase{"00ff7F", 6, 3, {0x00, 0xFF, 0x7F}},
                      SHexCase{"a", 1, 1, {0x0A}}, SHexCase{"", 0, 0, {}},
                      SHexCase{"1234zz", 4, 2, {0x12, 0x34}}, // only the given count is read
                      SHexCase{"0123456789abcdef", 16, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
                      // A bad pair fails; the pairs before it stay written.
                      SHexCase{"12G4", 4, -1, {0x12}}, SHexCase{"123", 4, -1, {0x12}},
                      SHexCase{"12 1", 4, -1, {0x12}}, SHexCase{"12+1", 4, -1, {0x12}},
                      SHexCase{" 1", 2, -1, {}}, SHexCase{"1 ", 2, -1, {}}, SHexCase{"-1", 2, -1, {}},
                      SHexCase{"0x12", 4, -1, {}}, SHexCase{"x12", 3, -1, {}}, SHexCase{"G12", 3, -1, {}}));

TEST(HexToBytes, ShortBufferWritesNothing)
{
    std::array<uint8_t, 3> out{0xEE, 0xEE, 0xEE};
    // ABCD needs two bytes, so with room for one the call fails before writing anything; 12345
    // needs exactly three.
    EXPECT_EQ(HexToBytes("ABCD", 4, out.data(), 1), -1);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(HexToBytes("12345", 5, out.data(), 3), 3);
    EXPECT_EQ(out, (std::array<uint8_t, 3>{0x01, 0x23, 0x45}));
}

TEST(HexToBytes, HugeDigitCountDoesNotWrapTheSizeCheck)
{
    // (0xFFFFFFFF + 1) / 2 is 0 in 32-bit arithmetic, which would pass any size check.
    uint8_t out[4] = {};
    EXPECT_EQ(HexToBytes("00", 0xFFFFFFFFu, out, sizeof out), -1);
    // With a huge buffer the byte count 0x80000000 still fails, being larger than an int result
    // can hold.
    EXPECT_EQ(HexToBytes("00", 0xFFFFFFFFu, out, 0xFFFFFFFFu), -1) << "the count would not fit the result";
}

TEST(HexToBytes, NullPointersFail)
{
    uint8_t out[2] = {};
    EXPECT_EQ(HexToBytes(nullptr, 2, out, sizeof out), -1);
    EXPECT_EQ(HexToBytes("12", 2, nullptr, 2), -1);
}

} // namespace
