/*
 * Tests how CVersion packs text into 64 bits: four fields become 16-bit parts from the top,
 * exactly two fields become 32-bit halves, and a single field is the whole number read as signed,
 * while text whose numbers don't fit gives 0. ToString prints the value in a chosen number of
 * parts, GetPart reads the 16-bit parts, and versions order as their unsigned packed values.
 */
#include "util/Version.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct SParseCase
{
    const wchar_t* text;
    uint64_t value;
};

void PrintTo(const SParseCase& c, std::ostream* os)
{
    *os << testing::PrintToString(std::wstring(c.text));
}

class VersionParseTest : public ::testing::TestWithParam<SParseCase>
{
};

// Only the packed value is compared, so texts that differ (dots, commas, spaces) but pack alike
// share one expectation.
TEST_P(VersionParseTest, GivesPackedValue)
{
    EXPECT_EQ(CVersion(GetParam().text).Value(), GetParam().value);
}

// Four 16-bit parts, highest first: Parts(1, 2, 3, 4) is 0x0001000200030004, the value the
// ordering test builds directly.
constexpr uint64_t Parts(uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}
// Two 32-bit halves: Halves(1, 2) is 0x0000000100000002.
constexpr uint64_t Halves(uint64_t upper, uint64_t lower)
{
    return (upper << 32) | lower;
}

// Reading stops at the first field that is not a number and keeps the fields before it ("7.x" and
// "7..8" give 7); fields past the fourth are ignored, and a lone negative field wraps, so "-1"
// sets all bits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, VersionParseTest,
    ::testing::Values(SParseCase{L"1.2.3.4", Parts(1, 2, 3, 4)}, SParseCase{L"1,2,3,4", Parts(1, 2, 3, 4)},
                      SParseCase{L" 1 . 2 . 3 . 4 ", Parts(1, 2, 3, 4)},
                      SParseCase{L"1.2.3", Parts(1, 2, 3, 0)}, SParseCase{L"65535.65535.65535.65535", ~0ull},
                      SParseCase{L"1.2.3.4.5", Parts(1, 2, 3, 4)}, SParseCase{L"1.2", Halves(1, 2)},
                      SParseCase{L"1.65536", Halves(1, 65536)}, SParseCase{L"4294967295.4294967295", ~0ull},
                      SParseCase{L"+1.+2", Halves(1, 2)}, SParseCase{L"1.\t2", Halves(1, 2)},
                      SParseCase{L"7", 7}, SParseCase{L"7.x", 7}, SParseCase{L"7..8", 7},
                      SParseCase{L"-1", ~0ull}, SParseCase{L"-2", ~0ull - 1},
                      SParseCase{L"1234567890123456789", 1234567890123456789ull},
                      SParseCase{L"9223372036854775807", 9223372036854775807ull},
                      SParseCase{L"-999999999999999999", 0 - 999999999999999999ull}));

// A field out of its range, a negative part, or text that does not start with a number gives 0;
// twenty digits give 0 even when they are the leading zeros of 1.
INSTANTIATE_TEST_SUITE_P(
    DoNotFit, VersionParseTest,
    ::testing::Values(
        SParseCase{L"", 0}, SParseCase{L"abc", 0}, SParseCase{L"   ", 0}, SParseCase{L".1", 0},
        SParseCase{L"-", 0}, SParseCase{L"1.2.65536", 0}, SParseCase{L"1.2.3.-1", 0},
        SParseCase{L"4294967296.1", 0}, SParseCase{L"1.-1", 0}, SParseCase{L"00000000000000000001", 0},
        SParseCase{L"12345678901234567890", 0}, SParseCase{L"1234567890123456789x", 0},
        // Above the signed 64-bit range: no defined reading, so no version rather than a wrapped one.
        SParseCase{L"9223372036854775808", 0}, SParseCase{L"9999999999999999999", 0},
        SParseCase{L"1.99999999999999999999999", 0}, SParseCase{L"1.2.99999999999999999999999", 0},
        SParseCase{L"1.2.3.99999999999999999999999", 0}));

struct SFormatCase
{
    const wchar_t* text;
    int parts;
    const wchar_t* expected;
};

void PrintTo(const SFormatCase& c, std::ostream* os)
{
    *os << testing::PrintToString(std::wstring(c.text)) << " with " << c.parts << " parts";
}

class VersionFormatTest : public ::testing::TestWithParam<SFormatCase>
{
};

TEST_P(VersionFormatTest, FormatsParts)
{
    EXPECT_EQ(CVersion(GetParam().text).ToString(GetParam().parts), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    PartCounts, VersionFormatTest,
    ::testing::Values(SFormatCase{L"1.2.3.4", 4, L"1.2.3.4"}, SFormatCase{L"1.2.3.4", 3, L"1.2.3"},
                      SFormatCase{L"1.2.3", 3, L"1.2.3"}, SFormatCase{L"1.2.3", 4, L"1.2.3.0"},
                      SFormatCase{L"1.2", 2, L"1.2"}, SFormatCase{L"1.2", 4, L"0.1.0.2"},
                      SFormatCase{L"1.65536", 2, L"1.65536"}, SFormatCase{L"1.2.3.4", 2, L"65538.196612"},
                      SFormatCase{L"-1", 1, L"-1"}, SFormatCase{L"-1", 0, L"-1"},
                      SFormatCase{L"-1", 5, L"-1"}, SFormatCase{L"-1", 4, L"65535.65535.65535.65535"},
                      SFormatCase{L"", 4, L"0.0.0.0"}, SFormatCase{L"42", 1, L"42"}));

// Index 0 is the top 16 bits and indexes outside 0-3 give 0; "1.2" has 1 at index 1 and 2 at index
// 3 because it packs as two halves.
TEST(Version, PartsComeFromTheTopDown)
{
    CVersion v(L"1.2.3.4");
    EXPECT_EQ(v.GetPart(0), 1);
    EXPECT_EQ(v.GetPart(1), 2);
    EXPECT_EQ(v.GetPart(2), 3);
    EXPECT_EQ(v.GetPart(3), 4);
    EXPECT_EQ(v.GetPart(4), 0);
    EXPECT_EQ(v.GetPart(-1), 0);
    EXPECT_EQ(CVersion(L"1.2").GetPart(1), 1);
    EXPECT_EQ(CVersion(L"1.2").GetPart(3), 2);
}

// An unparsable text equals the default version, which is empty, and copy assignment keeps the
// packed value.
TEST(Version, OrdersAsUnsignedValues)
{
    EXPECT_LT(CVersion(L"1.2.3.4"), CVersion(L"1.2.4.0"));
    EXPECT_LT(CVersion(L"1.9.9.9"), CVersion(L"2.0.0.0"));
    EXPECT_LT(CVersion(L"1.2.3"), CVersion(L"1.2.3.1"));
    EXPECT_GT(CVersion(L"-1"), CVersion(L"65535.0.0.0")); // all bits set is the largest, not negative
    EXPECT_EQ(CVersion(L"1,2,3,4"), CVersion(0x0001000200030004ull));
    EXPECT_EQ(CVersion(), CVersion(L"abc"));
    EXPECT_TRUE(CVersion().IsEmpty());

    CVersion copy = CVersion(L"3.1.0.7");
    CVersion other;
    other = copy;
    EXPECT_EQ(other.Value(), Parts(3, 1, 0, 7));
}

} // namespace
