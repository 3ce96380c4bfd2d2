/*
 * Checks the wz text conversions: Windows-1252 both ways for every byte and for characters that
 * have no byte, UTF-8 both ways at each encoding-length boundary with malformed input rejected as
 * std::nullopt, and ASCII-only upper-casing. Parameterised suites carry the cases, and PrintTo
 * names the UTF-8 cases in escapes only.
 */
#include "util/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wz::AnsiToWide;
using wz::Utf8ToWide;
using wz::WideToAnsi;
using wz::WideToUtf8;

namespace
{

// The published Windows-1252 table for 0x80-0x9F; the five undefined bytes are the C1 controls.
const wchar_t kHighBytes[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The character a single byte must decode to: its table entry inside 0x80-0x9F, and the code point
// equal to the byte elsewhere, so 0x41 gives L'A' and 0xE9 gives U+00E9.
wchar_t ExpectedCharOfByte(unsigned b)
{
    return b >= 0x80 && b < 0xA0 ? kHighBytes[b - 0x80] : wchar_t(b);
}

TEST(Windows1252, EveryByteMapsToItsCharacterAndBack)
{
    for (unsigned b = 0; b < 256; ++b)
    {
        std::string byte(1, static_cast<char>(b));
        std::wstring wide = AnsiToWide(byte);
        // ASSERT rather than EXPECT, because the encode check below means nothing once the decode
        // is wrong.
        ASSERT_EQ(wide, std::wstring(1, ExpectedCharOfByte(b))) << "byte " << b;
        EXPECT_EQ(WideToAnsi(wide), byte) << "byte " << b;
    }
}

TEST(Windows1252, WholeTextsRoundTrip)
{
    std::string all;
    for (unsigned b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    // All 256 bytes in one string, the NUL among them, so a conversion that stops at the embedded
    // NUL fails here.
    EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all);
    // The literal is split after "\x80" because a hex escape takes every hex digit that follows,
    // so "\x805" would be one out-of-range escape instead of 0x80 and then '5'.
    EXPECT_EQ(WideToAnsi(L"Caf\u00e9 \u20ac5 \u2013 \u0178"), "Caf\xe9 \x80"
                                                              "5 \x96 \x9f");
}

class WideToAnsiFailure : public ::testing::TestWithParam<wchar_t>
{
};

// One character without a Windows-1252 byte between mapped text must fail the whole conversion,
// not yield partial text or a substitute byte.
TEST_P(WideToAnsiFailure, CharacterWithoutByteFailsTheWholeText)
{
    std::wstring text = L"ok";
    text.push_back(GetParam());
    text += L"ok";
    EXPECT_EQ(WideToAnsi(text), std::nullopt) << "U+" << std::hex << static_cast<uint32_t>(GetParam());
}

// Each value is expected to have no byte; some sit just past a mapped character (0x0153 + 1,
// 0x20AD), and the last three are above U+FFFF or have all bits set.
INSTANTIATE_TEST_SUITE_P(Unmappable, WideToAnsiFailure,
                         ::testing::Values(wchar_t(0x0080), wchar_t(0x0098), wchar_t(0x009F), wchar_t(0x0100),
                                           wchar_t(0x0153 + 1), wchar_t(0x20AD), wchar_t(0x4E2D),
                                           wchar_t(0xFFFD), wchar_t(0xD800), wchar_t(0x1F600),
                                           wchar_t(0x110000), static_cast<wchar_t>(-1)));

struct SUtf8Case
{
    std::string bytes;
    std::wstring wide;
};

// The bytes as escapes only: the case's name in ctest, where the characters themselves (control
// characters among them) would reach the terminal.
void PrintTo(const SUtf8Case& c, std::ostream* os)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    *os << '"';
    // Printable ASCII is kept except '"' and '\\', which would clash with the quoting; every other
    // byte becomes \xHH, so 0xC3 prints as \xC3 and a quote as \x22.
    for (unsigned char b : c.bytes)
    {
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\')
            *os << static_cast<char>(b);
        else
            *os << "\\x" << kDigits[b >> 4] << kDigits[b & 0xF];
    }
    *os << '"';
}

class Utf8Valid : public ::testing::TestWithParam<SUtf8Case>
{
};

TEST_P(Utf8Valid, ConvertsBothWays)
{
    EXPECT_EQ(Utf8ToWide(GetParam().bytes), GetParam().wide);
    EXPECT_EQ(WideToUtf8(GetParam().wide), GetParam().bytes);
}

// Each pair sits at an edge of an encoding length, from the last one-byte value up to U+10FFFF, or
// just around the surrogate range; the embedded-NUL case gives explicit lengths so the NUL is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Utf8Valid,
    ::testing::Values(SUtf8Case{"", L""}, SUtf8Case{"A", L"A"},
                      SUtf8Case{std::string("a\0b", 3), std::wstring(L"a\0b", 3)}, SUtf8Case{"\x7f", L"\x7f"},
                      SUtf8Case{"\xc2\x80", L"\x80"}, SUtf8Case{"\xc3\xa9", L"\u00e9"},
                      SUtf8Case{"\xdf\xbf", L"\u07ff"}, SUtf8Case{"\xe0\xa0\x80", L"\u0800"},
                      SUtf8Case{"\xe2\x82\xac", L"\u20ac"}, SUtf8Case{"\xed\x9f\xbf", L"\ud7ff"},
                      SUtf8Case{"\xee\x80\x80", L"\ue000"}, SUtf8Case{"\xef\xbf\xbf", L"\uffff"},
                      SUtf8Case{"\xf0\x90\x80\x80", L"\U00010000"},
                      SUtf8Case{"\xf4\x8f\xbf\xbf", L"\U0010FFFF"},
                      SUtf8Case{"x\xe4\xb8\xad\xf0\x9f\x98\x80y", L"x\u4e2d\U0001F600y"}));

class Utf8Malformed : public ::testing::TestWithParam<std::string>
{
};

TEST_P(Utf8Malformed, Fails)
{
    EXPECT_EQ(Utf8ToWide(GetParam()), std::nullopt);
}

// Encodings longer than the shortest one for their value are rejected.
INSTANTIATE_TEST_SUITE_P(Overlong, Utf8Malformed,
                         ::testing::Values("\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf",
                                           "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf"));
// Sequences that encode surrogate code points are rejected, alone and two in a row.
INSTANTIATE_TEST_SUITE_P(Surrogates, Utf8Malformed,
                         ::testing::Values("\xed\xa0\x80", "\xed\xbf\xbf", "\xed\xa0\xbd\xed\xb8\x80"));
// Values above U+10FFFF, and the lead bytes 0xFE and 0xFF, which UTF-8 never uses.
INSTANTIATE_TEST_SUITE_P(BeyondUnicode, Utf8Malformed,
                         ::testing::Values("\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf7\xbf\xbf\xbf",
                                           "\xf8\x88\x80\x80\x80", "\xfc\x84\x80\x80\x80\x80", "\xfe",
                                           "\xff"));
// A sequence cut short at the end of the text, or by an ASCII byte, fails.
INSTANTIATE_TEST_SUITE_P(Truncated, Utf8Malformed,
                         ::testing::Values("\xc3", "A\xc3", "\xe2\x82", "\xf0\x90\x80", "\xf0", "\xe2\x82z"));
// A continuation byte with no lead, or a lead followed by a byte outside 0x80-0xBF, fails.
INSTANTIATE_TEST_SUITE_P(BadContinuation, Utf8Malformed,
                         ::testing::Values("\x80", "\xbf", "a\x80", "\xc3\x41", "\xe2\x28\xa1",
                                           "\xf0\x90\xc0\x80", "\xc3\xc3\xa9"));

// The reverse direction refuses code points UTF-8 cannot carry; the leading "a" shows the whole
// text fails, not just the character.
TEST(WideToUtf8, SurrogatesAndValuesAboveUnicodeFail)
{
    for (uint32_t c : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(WideToUtf8(std::wstring(L"a") + static_cast<wchar_t>(c)), std::nullopt) << std::hex << c;
}

// Only a-z change; accented letters and the ASCII neighbours of the letter ranges ('`', '@', '[',
// '{', '}') stay as they are, in wide and narrow text alike.
TEST(AsciiUpper, ChangesOnlyAsciiLetters)
{
    EXPECT_EQ(wz::AsciiUpper(std::wstring_view(L"usb:1-2 com\u00e9\u00df{z}")),
              L"USB:1-2 COM\u00e9\u00df{Z}");
    EXPECT_EQ(wz::AsciiUpper(std::string_view("ip:a\xe9`@[")), "IP:A\xe9`@[");
}

} // namespace
