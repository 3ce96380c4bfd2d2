/*
 * Tests the printf-style formatters. Format and FormatA take their arguments directly, while
 * FormatArgs and FormatArgsA take a list of CFormatArg values. The narrow ones can report through
 * a bool whether every character had a Windows-1252 byte. Wide cases run as a parameter table, and
 * numeric output is compared with snprintf in the C locale. It is checked again under a locale
 * whose decimal point is a comma, to show the result never follows the process locale.
 */
#include "util/Format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

using wz::CFormatArg;
using wz::Format;
using wz::FormatA;
using wz::FormatArgs;
using wz::FormatArgsA;

namespace
{

// One wide case: the format, its arguments in order, and the text FormatArgs must return.
struct SWideCase
{
    const wchar_t* format;
    std::vector<CFormatArg> args;
    const wchar_t* expected;
};

// googletest calls this to name a failing case, so the report shows the format as text.
void PrintTo(const SWideCase& c, std::ostream* os)
{
    *os << testing::PrintToString(std::wstring(c.format));
}

class WideFormatTest : public ::testing::TestWithParam<SWideCase>
{
};

TEST_P(WideFormatTest, ProducesExpectedText)
{
    const SWideCase& c = GetParam();
    EXPECT_EQ(FormatArgs(c.format, c.args), c.expected) << "format: " << testing::PrintToString(c.format);
}

// Some cases follow binary rounding: 1.25 is exact and rounds to the even 1.2, while 0.05 is
// stored slightly above and rounds up to 0.1. %c, %C, %s and %S each accept either character
// width. A negative * width left-justifies, so [%*d] with -4 gives [7   ], and a negative *
// precision counts as none and gives six digits.
INSTANTIATE_TEST_SUITE_P(
    Conversions, WideFormatTest,
    ::testing::Values(
        SWideCase{L"%08X", {0x3A1B2Cu}, L"003A1B2C"}, SWideCase{L"%02X", {255}, L"FF"},
        SWideCase{L"DIRS %04X", {0x1Fu}, L"DIRS 001F"}, SWideCase{L"%0.1f MB", {1.25}, L"1.2 MB"},
        SWideCase{L"%0.1f", {0.05}, L"0.1"}, SWideCase{L"%I64d.%I64d", {1LL, 65536LL}, L"1.65536"},
        SWideCase{L"%I64d", {-1LL}, L"-1"}, SWideCase{L" [%d/%d]", {3, 12}, L" [3/12]"},
        SWideCase{L"Search %s device on %s...", {L"Ostrelux", "COM3"}, L"Search Ostrelux device on COM3..."},
        SWideCase{L"CV%02d-%03d-%04d", {7, 42, 1234}, L"CV07-042-1234"},
        SWideCase{L"%3u.%3u.%3u.%3u", {192u, 168u, 1u, 20u}, L"192.168.  1. 20"},
        SWideCase{L"%c;%d;", {L'A', 5}, L"A;5;"}, SWideCase{L"%C%C%C", {'X', 'Y', 'Z'}, L"XYZ"},
        SWideCase{L"%S", {"narrow"}, L"narrow"},
        SWideCase{L"%4.2f              ;", {3.14159}, L"3.14              ;"},
        SWideCase{L"%0.*f", {3, 2.5}, L"2.500"}, SWideCase{L"100%%", {}, L"100%"},
        // Negative values under unsigned conversions show the bits of the argument's own width.
        SWideCase{L"%u", {-1}, L"4294967295"}, SWideCase{L"%X", {-2}, L"FFFFFFFE"},
        SWideCase{L"%08X", {static_cast<short>(-1)}, L"FFFFFFFF"},
        SWideCase{L"%I64X", {-1LL}, L"FFFFFFFFFFFFFFFF"},
        SWideCase{L"%I64u", {-1LL}, L"18446744073709551615"}, SWideCase{L"%d", {0xFFFFFFFFu}, L"-1"},
        SWideCase{L"%lld", {0xFFFFFFFFu}, L"-1"},
        SWideCase{L"%d", {-9223372036854775807LL - 1}, L"-9223372036854775808"},
        SWideCase{L"%zu %hd %hhx %ld %I32x", {size_t{7}, 8, 255, 9L, 0xABu}, L"7 8 ff 9 ab"},
        // Narrow text in a wide result is read as Windows-1252.
        SWideCase{L"%s", {"\x80\xe9"}, L"\u20ac\u00e9"}, SWideCase{L"%c", {'\x80'}, L"\u20ac"},
        SWideCase{L"[%-6s|%6s|%.2s]", {L"ab", L"cd", L"xyz"}, L"[ab    |    cd|xy]"},
        SWideCase{L"[%*d|%-*d]", {5, 42, 4, 7}, L"[   42|7   ]"}, SWideCase{L"[%*d]", {-4, 7}, L"[7   ]"},
        SWideCase{L"%.*f", {-1, 0.5}, L"0.500000"},
        // Malformed conversions and missing or mismatched arguments stay as they are written.
        SWideCase{L"%d and %d", {1}, L"1 and %d"}, SWideCase{L"%s", {}, L"%s"}, SWideCase{L"50%", {}, L"50%"},
        SWideCase{L"%-", {1}, L"%-"}, SWideCase{L"%q%d", {4}, L"%q4"}, SWideCase{L"%n", {1}, L"%n"},
        SWideCase{L"%p", {1}, L"%p"}, SWideCase{L"%d", {L"text"}, L"%d"},
        SWideCase{L"%d|%d", {L"text", 2}, L"%d|2"}, SWideCase{L"%s", {12}, L"%s"},
        SWideCase{L"%c", {2.5}, L"%c"}, SWideCase{L"%x", {1.5}, L"%x"}, SWideCase{L"%*d", {L"w", 3}, L"%*d"},
        SWideCase{L"%99999d", {1}, L"%99999d"}, SWideCase{L"%*d", {1000000, 1}, L"%*d"},
        SWideCase{L"%.99999f", {1.0}, L"%.99999f"}, SWideCase{L"%\u00e9", {1}, L"%\u00e9"},
        SWideCase{L"%s", {static_cast<const wchar_t*>(nullptr)}, L"(null)"},
        // An integer under a floating conversion is converted to its value.
        SWideCase{L"%.1f", {3}, L"3.0"}));

// The numeric conversions must agree with the C runtime in the C locale, for every flag combination.
TEST(FormatNumbers, AgreeWithCRuntimeInCLocale)
{
    // snprintf is the reference, so the comparison only holds while the numeric locale is the C
    // one.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    const char* flags[] = {"", "-", "+", " ", "0", "#", "-+", "+0", " 0", "#0", "-#"};
    const char* sizes[] = {"", "1", "8", "12"};
    const char* precisions[] = {"", ".0", ".1", ".3", ".10"};
    // 9007199254740993 is 2^53 + 1, which no double holds exactly, so an integer path going
    // through double would misprint it.
    const long long ints[] = {0, 1, -1, 42, -42, 65535, 2147483647LL, -2147483647LL - 1, 9007199254740993LL};
    const double doubles[] = {0.0,         -0.0, 0.5,       1.5,  2.5,    -3.25,
                              1234567.891, 1e-5, 9.9999995, 1e21, -1e300, 123.456e-10};
    const char intConvs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    const char floatConvs[] = {'f', 'F', 'e', 'E', 'g', 'G'};
    char expected[512];
    // 11 flags, 4 widths and 5 precisions make 220 specifications, each tried with 54 integer and
    // 72 floating cases.
    for (const char* flag : flags)
        for (const char* size : sizes)
            for (const char* precision : precisions)
            {
                for (char conv : intConvs)
                    for (long long v : ints)
                    {
                        // The ll length makes the long long argument match what snprintf reads;
                        // FormatA must accept the same spelling.
                        std::string ours = std::string("%") + flag + size + precision + "ll" + conv;
                        std::snprintf(expected, sizeof expected, ours.c_str(), v);
                        ASSERT_EQ(FormatA(ours, v), expected) << ours << " of " << v;
                    }
                for (char conv : floatConvs)
                    for (double v : doubles)
                    {
                        std::string ours = std::string("%") + flag + size + precision + conv;
                        std::snprintf(expected, sizeof expected, ours.c_str(), v);
                        ASSERT_EQ(FormatA(ours, v), expected) << ours << " of " << v;
                    }
            }
}

// Builds a locale whose decimal point is a comma and makes it the process's numeric locale, as a
// desktop program that calls setlocale(LC_ALL, "") in a German session would have it.
class CommaLocaleTest : public ::testing::Test
{
protected:
    // Builds the locale in a fresh temporary folder and makes LC_NUMERIC use it, or skips the test
    // when the system cannot build or load it.
    void SetUp() override
    {
        // Kept as a copy, since a later setlocale call may overwrite the text setlocale returns.
        m_Saved = std::setlocale(LC_NUMERIC, nullptr);
        char folder[] = "/tmp/wzlocaleXXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_Folder = folder;
        std::ofstream(m_Folder + "/comma.src") << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                                                  "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                                  "grouping 3;3\nEND LC_NUMERIC\n";
        std::string command = "localedef -f ANSI_X3.4-1968 -i '" + m_Folder + "/comma.src' '" + m_Folder +
                              "/xx_XX' >/dev/null 2>&1";
        // The exit code is ignored because warnings alone return 1; whether the build worked is
        // judged by setlocale below.
        [[maybe_unused]] int rc = std::system(command.c_str()); // warnings about absent categories give 1
        // glibc looks for locale data in the folders named by LOCPATH, so xx_XX is found in the
        // temporary folder.
        setenv("LOCPATH", m_Folder.c_str(), 1);
        if (!std::setlocale(LC_NUMERIC, "xx_XX")) GTEST_SKIP() << "localedef could not build a test locale";
    }
    // Restores the saved numeric locale before removing the folder the test locale was loaded
    // from.
    void TearDown() override
    {
        std::setlocale(LC_NUMERIC, m_Saved.c_str());
        unsetenv("LOCPATH");
        std::filesystem::remove_all(m_Folder);
    }

    std::string m_Saved;
    std::string m_Folder;
};

// The snprintf check confirms the comma locale is active, yet the formatters must still write a
// point. 2.25 is exact and rounds to the even 2.2, and the # flag keeps the point after 3 with no
// decimals.
TEST_F(CommaLocaleTest, NumbersKeepTheDecimalPoint)
{
    char runtime[32];
    std::snprintf(runtime, sizeof runtime, "%.1f", 2.5);
    ASSERT_STREQ(runtime, "2,5") << "the test locale is not in force";
    EXPECT_EQ(Format(L"%0.1f MB", 2.25), L"2.2 MB");
    EXPECT_EQ(FormatA("%.3e|%g|%#.0f", 1234.5, 0.25, 3.0), "1.234e+03|0.25|3.");
}

TEST(FormatNumbers, NonFiniteValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity and NaN follow the conversion's letter case and carry a sign only when negative or
    // forced by +. The 0 flag pads them with spaces rather than zeros.
    EXPECT_EQ(FormatA("%f|%E|%08.2f|%+g", inf, -inf, inf, std::numeric_limits<double>::quiet_NaN()),
              "inf|-INF|     inf|+nan");
}

TEST(FormatNarrow, ConvertsWideTextToWindows1252)
{
    bool ok = false;
    // %S in a narrow format takes wide text and writes each character's Windows-1252 byte; narrow
    // text under %s passes through byte for byte.
    EXPECT_EQ(FormatArgsA("WDSeNu%S", {CFormatArg(L"AB\u20ac\u00e9")}, &ok), "WDSeNuAB\x80\xe9");
    EXPECT_TRUE(ok);
    EXPECT_EQ(FormatA("%c%s", L'\u0153', "raw\x81"), "\x9craw\x81");
}

TEST(FormatNarrow, CharacterWithoutByteFailsInsteadOfBeingReplaced)
{
    bool ok = true;
    // A character with no Windows-1252 byte fails the whole call: the format comes back
    // unconverted and ok is cleared.
    EXPECT_EQ(FormatArgsA("WDSeNu%S;", {CFormatArg(L"A\u4e2d")}, &ok), "WDSeNu%S;");
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_EQ(FormatArgsA("[%c]", {CFormatArg(L'\u4e2d')}, &ok), "[%c]");
    EXPECT_FALSE(ok);
}

TEST(FormatNarrow, MalformedFormatsLeaveOkSet)
{
    bool ok = false;
    // A lone trailing % stays in the text but is not a failure, so ok is set to true.
    EXPECT_EQ(FormatArgsA("%d %", {CFormatArg(1)}, &ok), "1 %");
    EXPECT_TRUE(ok);
}

TEST(FormatWide, KeepsCharactersOutsideTheBasicPlane)
{
    // A character beyond U+FFFF must come through whole, both as text and as a single %c argument.
    EXPECT_EQ(Format(L"<%s|%c>", L"\U0001F600", L'\U0001F600'), L"<\U0001F600|\U0001F600>");
}

} // namespace
