/*
 * Tests Scan and ScanA, scanf-style readers that write into targets passed by reference. They
 * return how many targets were assigned, or kScanEnd when input ends before the first conversion.
 * Each target's own type sets the range a number must fit, and a value outside it stops the scan
 * instead of wrapping. Single-number cases run as parameter tables, and ScanHex32 and
 * ScanVersionNumbers get checks of their own.
 */
#include "util/Scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using wz::kScanEnd;
using wz::Scan;
using wz::ScanA;

namespace
{

// One text, the result Scan must give for it, and the value it must store.
template <typename T> struct SOneCase
{
    const wchar_t* text;
    int result;
    T value; // expected when result is 1; otherwise the target must keep its start value
};

template <typename T> void PrintTo(const SOneCase<T>& c, std::ostream* os)
{
    *os << testing::PrintToString(std::wstring(c.text));
}

// The target starts at a value no case expects, so a failed scan that still wrote to it is caught.
template <typename T> void ExpectOne(const wchar_t* format, const SOneCase<T>& c, T start)
{
    T value = start;
    EXPECT_EQ(Scan(c.text, format, value), c.result);
    EXPECT_EQ(value, c.result == 1 ? c.value : start);
}

using SHexCase = SOneCase<uint32_t>;
class ScanHex32Test : public ::testing::TestWithParam<SHexCase>
{
};

TEST_P(ScanHex32Test, ReadsOne32BitNumber)
{
    const SHexCase& c = GetParam();
    ExpectOne(L"%I32x", c, 0xDEADu);
    uint32_t value = 0xDEAD;
    // ScanHex32 reports the same success as a bool, for wide and narrow strings alike.
    EXPECT_EQ(wz::ScanHex32(std::wstring(c.text), value), c.result == 1);
    // Each wide character is narrowed by truncation, which keeps these ASCII texts intact.
    std::string narrow(c.text, c.text + std::wcslen(c.text));
    EXPECT_EQ(wz::ScanHex32(narrow, value), c.result == 1);
}

// The 0x prefix is optional and leading zeros do not count against the 32 bits. Reading stops at
// the first non-hex character, so 12G4 gives 0x12 and 0x alone gives 0.
INSTANTIATE_TEST_SUITE_P(
    Signatures, ScanHex32Test,
    ::testing::Values(SHexCase{L"03A1B2C3", 1, 0x03A1B2C3u}, SHexCase{L"0x03A1B2C3", 1, 0x03A1B2C3u},
                      SHexCase{L"0X03a1b2c3", 1, 0x03A1B2C3u}, SHexCase{L"  \t17000001\r\n", 1, 0x17000001u},
                      SHexCase{L"FFFFFFFF", 1, 0xFFFFFFFFu}, SHexCase{L"00000000FFFFFFFF", 1, 0xFFFFFFFFu},
                      SHexCase{L"+1f", 1, 0x1Fu}, SHexCase{L"8 trailing", 1, 8u}, SHexCase{L"12G4", 1, 0x12u},
                      SHexCase{L"0", 1, 0u}, SHexCase{L"0x", 1, 0u}, SHexCase{L"0xg", 1, 0u},
                      // Wider than 32 bits or negative: scanf would wrap these silently.
                      SHexCase{L"100000000", 0, 0}, SHexCase{L"0x1FFFFFFFFFFFFFFFF", 0, 0},
                      SHexCase{L"-1", 0, 0}, SHexCase{L"G1", 0, 0}, SHexCase{L"x1", 0, 0},
                      SHexCase{L"", kScanEnd, 0}, SHexCase{L"   ", kScanEnd, 0}));

using SIntCase = SOneCase<int>;
class ScanIntTest : public ::testing::TestWithParam<SIntCase>
{
};

TEST_P(ScanIntTest, ReadsDecimal)
{
    ExpectOne(L"%d", GetParam(), -77);
}

// Out-of-range decimals fail rather than clamp, and a sign must be followed at once by a digit.
INSTANTIATE_TEST_SUITE_P(
    Decimal, ScanIntTest,
    ::testing::Values(SIntCase{L"3650", 1, 3650}, SIntCase{L" -42x", 1, -42}, SIntCase{L"+7", 1, 7},
                      SIntCase{L"2147483647", 1, 2147483647}, SIntCase{L"-2147483648", 1, -2147483647 - 1},
                      SIntCase{L"000012", 1, 12}, SIntCase{L"2147483648", 0, 0},
                      SIntCase{L"-2147483649", 0, 0}, SIntCase{L"99999999999999999999999", 0, 0},
                      SIntCase{L"-", 0, 0}, SIntCase{L"+ 1", 0, 0}, SIntCase{L"abc", 0, 0},
                      SIntCase{L"\u0661", 0, 0}, // an Arabic-Indic digit is not a decimal digit here
                      SIntCase{L"", kScanEnd, 0}, SIntCase{L" \r\n", kScanEnd, 0}));

using SUnsignedCase = SOneCase<unsigned>;
class ScanUnsignedTest : public ::testing::TestWithParam<SUnsignedCase>
{
};

TEST_P(ScanUnsignedTest, ReadsDecimal)
{
    ExpectOne(L"%u", GetParam(), 77u);
}

// Unsigned targets accept a + but no minus, not even on zero.
INSTANTIATE_TEST_SUITE_P(Decimal, ScanUnsignedTest,
                         ::testing::Values(SUnsignedCase{L"4294967295", 1, 4294967295u},
                                           SUnsignedCase{L"+5", 1, 5u}, SUnsignedCase{L"4294967296", 0, 0},
                                           SUnsignedCase{L"-1", 0, 0}, SUnsignedCase{L"-0", 0, 0},
                                           SUnsignedCase{L"x", 0, 0}, SUnsignedCase{L"", kScanEnd, 0}));

using SDoubleCase = SOneCase<double>;
class ScanDoubleTest : public ::testing::TestWithParam<SDoubleCase>
{
};

TEST_P(ScanDoubleTest, ReadsDecimalFloatingPoint)
{
    ExpectOne(L"%lf", GetParam(), -99.0);
}

// Only a point is a decimal separator, so 3,5 gives 3, and an exponent without digits is left
// unread, so 7e gives 7. inf, nan and overflow to infinity are rejected.
INSTANTIATE_TEST_SUITE_P(Lines, ScanDoubleTest,
                         ::testing::Values(SDoubleCase{L"12.5", 1, 12.5}, SDoubleCase{L"  -1.0", 1, -1.0},
                                           SDoubleCase{L"99999", 1, 99999.0}, SDoubleCase{L"+.5", 1, 0.5},
                                           SDoubleCase{L"5.", 1, 5.0}, SDoubleCase{L"1e3", 1, 1000.0},
                                           SDoubleCase{L"2.5E-1mm", 1, 0.25}, SDoubleCase{L"7e", 1, 7.0},
                                           SDoubleCase{L"7e+", 1, 7.0}, SDoubleCase{L"3,5", 1, 3.0},
                                           SDoubleCase{L"0.1 0.2", 1, 0.1}, SDoubleCase{L"abc", 0, 0},
                                           SDoubleCase{L".", 0, 0}, SDoubleCase{L"-", 0, 0},
                                           SDoubleCase{L"inf", 0, 0}, SDoubleCase{L"nan", 0, 0},
                                           SDoubleCase{L"1e999", 0, 0}, SDoubleCase{L"", kScanEnd, 0},
                                           SDoubleCase{L" \t ", kScanEnd, 0}));

// A value that fits a double but not a float fails and leaves the float as it was.
TEST(Scan, FloatTargetMustHoldTheValue)
{
    float f = 1;
    EXPECT_EQ(Scan(L"2.5", L"%f", f), 1);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(Scan(L"1e300", L"%f", f), 0);
    EXPECT_EQ(f, 2.5f);
}

TEST(Scan, SerialNumberWithWidths)
{
    int a = -1, b = -1, c = -1;
    EXPECT_EQ(Scan(L"CV07-042-1234", L"CV%02d-%03d-%04d", a, b, c), 3);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 42);
    EXPECT_EQ(c, 1234);
    // %02d takes 12, then the literal - meets 3, and the scan stops with one target set.
    EXPECT_EQ(Scan(L"CV123-4", L"CV%02d-%03d-%04d", a, b, c), 1) << "the width ends the first number at 12";
    EXPECT_EQ(a, 12);
    EXPECT_EQ(Scan(L"XV07", L"CV%02d-%03d-%04d", a, b, c), 0);
    // The input ends before any conversion, so the end marker comes back instead of 0; once one
    // target is set, as with CV07-, the count is returned.
    EXPECT_EQ(Scan(L"CV", L"CV%02d-%03d-%04d", a, b, c), kScanEnd);
    EXPECT_EQ(Scan(L"CV07-", L"CV%02d-%03d-%04d", a, b, c), 1);
}

TEST(Scan, DottedQuadWithWidths)
{
    unsigned q[4] = {};
    EXPECT_EQ(Scan(L"192.168.1.20", L"%3u.%3u.%3u.%3u", q[0], q[1], q[2], q[3]), 4);
    EXPECT_EQ(q[3], 20u);
    // A width of 3 takes 192 from 1921, leaving 1 against the literal point.
    EXPECT_EQ(Scan(L"1921.168.1.20", L"%3u.%3u.%3u.%3u", q[0], q[1], q[2], q[3]), 1);
    EXPECT_EQ(Scan(L"1.2.3", L"%3u.%3u.%3u.%3u", q[0], q[1], q[2], q[3]), 3);
    // %u refuses a minus sign, so nothing is assigned.
    EXPECT_EQ(Scan(L"-1.2.3.4", L"%3u.%3u.%3u.%3u", q[0], q[1], q[2], q[3]), 0);
}

TEST(Scan, CharacterThenNumber)
{
    wchar_t letter = 0;
    int number = 0;
    EXPECT_EQ(Scan(L"B12", L"%c%d", letter, number), 2);
    EXPECT_EQ(letter, L'B');
    EXPECT_EQ(number, 12);
    EXPECT_EQ(Scan(L" 5", L"%c%d", letter, number), 2) << "%c takes white space as a character";
    EXPECT_EQ(letter, L' ');
    // %c takes the first B and %d then fails on the second.
    EXPECT_EQ(Scan(L"BB", L"%c%d", letter, number), 1);

    char head = 0;
    EXPECT_EQ(ScanA("1;250;rest", "%c;%d;", head, number), 2);
    EXPECT_EQ(head, '1');
    EXPECT_EQ(number, 250);
    EXPECT_EQ(Scan(L"\u20ac", L"%c", head), 1) << "the euro sign has a Windows-1252 byte";
    EXPECT_EQ(head, '\x80');
    // A wide character with no Windows-1252 byte cannot go into a char target. A narrow byte read
    // into a wchar_t is converted the other way.
    EXPECT_EQ(Scan(L"\u4e2d", L"%c", head), 0);
    EXPECT_EQ(ScanA("\x80", "%c", letter), 1);
    EXPECT_EQ(letter, L'\u20ac');
}

TEST(Scan, WhiteSpaceInTheFormatMatchesAnyAmount)
{
    int d = 0, m = 0, y = 0, h = 0, min = 0, s = 0;
    EXPECT_EQ(Scan(L"5.11.2024  9:07:30", L"%d.%d.%d  %d:%d:%d", d, m, y, h, min, s), 6);
    EXPECT_EQ(Scan(L"5.11.2024 9:07:30", L"%d.%d.%d  %d:%d:%d", d, m, y, h, min, s), 6);
    // The year takes 20249, the format's spaces match none, and %d then fails on the colon.
    EXPECT_EQ(Scan(L"5.11.20249:07:30", L"%d.%d.%d  %d:%d:%d", d, m, y, h, min, s), 3);
    EXPECT_EQ(y, 20249) << "no white space: the year takes the hour's digits";
}

TEST(Scan, LiteralsAndPercent)
{
    int n = 0;
    // The space before %% skips the blanks, and %% then matches one percent sign.
    EXPECT_EQ(Scan(L"50 %  x", L"%d %%", n), 1);
    EXPECT_EQ(Scan(L"QEL3:", L"QEL%d:", n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(Scan(L"qel3:", L"QEL%d:", n), 0) << "literals match exactly";
}

// Each problem with the format or a target ends the scan with the count so far; every call after
// the reset returns 0 and leaves n at 5.
TEST(Scan, FormatOrTargetProblemsEndTheScan)
{
    int n = 5;
    double x = 0;
    EXPECT_EQ(Scan(L"1 2", L"%d %d", n), 1) << "a missing target";
    n = 5;
    EXPECT_EQ(Scan(L"1", L"%lf", n), 0) << "a number kind the target cannot take";
    EXPECT_EQ(Scan(L"1", L"%d", x), 0);
    EXPECT_EQ(Scan(L"abc", L"%s", n), 0) << "an unsupported conversion";
    EXPECT_EQ(Scan(L"1", L"%n", n), 0);
    EXPECT_EQ(Scan(L"1", L"%", n), 0);
    EXPECT_EQ(Scan(L"1", L"%99999d", n), 0);
    EXPECT_EQ(Scan(L"12", L"%2c", n), 0);
    EXPECT_EQ(n, 5);
}

TEST(Scan, TargetTypeDecidesTheRange)
{
    short s = 0;
    long long ll = 0;
    unsigned long long ull = 0;
    // The limits are those of short, long long and unsigned long long, so the same digits may fit
    // one target and not another.
    EXPECT_EQ(Scan(L"-32768", L"%hd", s), 1);
    EXPECT_EQ(s, -32768);
    EXPECT_EQ(Scan(L"32768", L"%hd", s), 0);
    EXPECT_EQ(Scan(L"-9223372036854775808", L"%I64d", ll), 1);
    EXPECT_EQ(ll, std::numeric_limits<long long>::min());
    EXPECT_EQ(Scan(L"18446744073709551615", L"%I64u", ull), 1);
    EXPECT_EQ(ull, std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(Scan(L"18446744073709551616", L"%I64u", ull), 0);
    EXPECT_EQ(Scan(L"12", L"%I64d", s), 1) << "the prefix is ignored, the short target decides";
}

// ScanVersionNumbers reads point-separated numbers and skips blanks after a point. A negative part
// is kept as its 64-bit two's complement, and a letter ends the list. A number beyond the signed
// 64-bit range still counts but sets bOutOfRange.
TEST(ScanVersionNumbers, CountsAndFlagsNumbersOutsideTheSignedRange)
{
    auto v = wz::ScanVersionNumbers(L"1.\t-2.3x.4");
    EXPECT_EQ(v.nCount, 3);
    EXPECT_EQ(v.parts[1], 0 - 2ull);
    EXPECT_FALSE(v.bOutOfRange);

    v = wz::ScanVersionNumbers(L"1.9223372036854775808.3");
    EXPECT_EQ(v.nCount, 3) << "the digits of an out-of-range number are consumed";
    EXPECT_TRUE(v.bOutOfRange);
    EXPECT_EQ(wz::ScanVersionNumbers(L"-9223372036854775808").bOutOfRange, false);
    EXPECT_EQ(wz::ScanVersionNumbers(L"-9223372036854775809").bOutOfRange, true);
    EXPECT_EQ(wz::ScanVersionNumbers(L"").nCount, 0);
}

} // namespace
