/*
 * Checks Crc8, Crc16 and Crc32 against the check values of the nine digits, when run on in pieces,
 * on no data, and with a table the caller passes in.
 */
#include "util/Crc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace
{

const char kCheck[] = "123456789";
constexpr size_t kCheckLength = sizeof kCheck - 1;

TEST(Crc, BuiltInTablesReachThePublishedCheckValues)
{
    EXPECT_EQ(Crc8(kCheck, kCheckLength, 0), 0xA1);
    EXPECT_EQ(Crc16(kCheck, kCheckLength, 0), 0xBB3D);
    // Crc32 applies no final inversion itself: the caller starts from 0xFFFFFFFF and inverts the
    // result.
    EXPECT_EQ(~Crc32(kCheck, kCheckLength, 0xFFFFFFFFu), 0xCBF43926u);
}

TEST(Crc, RunsOnInPieces)
{
    uint16_t head = Crc16(kCheck, 4, 0);
    EXPECT_EQ(Crc16(kCheck + 4, kCheckLength - 4, head), 0xBB3D);
    uint32_t head32 = Crc32(kCheck, 1, 0xFFFFFFFFu);
    EXPECT_EQ(~Crc32(kCheck + 1, kCheckLength - 1, head32), 0xCBF43926u);
}

TEST(Crc, NoDataGivesZeroWhateverTheInitialValue)
{
    EXPECT_EQ(Crc8(kCheck, 0, 0xFF), 0);
    EXPECT_EQ(Crc16(kCheck, 0, 0xFFFF), 0);
    EXPECT_EQ(Crc32(nullptr, 9, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(~Crc32(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(Crc, UsesTheCallersTable)
{
    // A table that maps every index to itself turns each step into (crc ^ byte) & 0xFF ^ crc >> 8.
    std::array<uint16_t, 256> identity{};
    for (unsigned i = 0; i < 256; ++i)
        identity[i] = static_cast<uint16_t>(i);
    const uint8_t data[] = {0x12, 0x34};
    uint16_t expected = 0x1234;
    for (uint8_t b : data)
        expected = static_cast<uint16_t>(((expected ^ b) & 0xFF) ^ (expected >> 8));
    EXPECT_EQ(Crc16(data, sizeof data, 0x1234, identity.data()), expected);

    std::array<uint8_t, 256> constant{};
    constant.fill(0x5A);
    EXPECT_EQ(Crc8(data, sizeof data, 0, constant.data()), 0x5A);
}

} // namespace
