/*
 * Implements the scanf-like scanners over a character cursor on a narrow or wide text. CScanner
 * walks the format: it skips text white space, matches literal characters, and for each conversion
 * parses the spec, limits the cursor to the field width, and reads a number or character. An
 * Assign function then checks the target's type and range before writing. Targets are consumed in
 * order, one per successful conversion, and the first failure stops the scan. ScanVersionNumbers
 * uses the cursor and the integer reader directly, without a format.
 */
#include "util/Scan.h"

#include "util/Text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

namespace wz
{
namespace
{

// The largest signed 64-bit magnitude; a negative number may be one larger (2^63).
constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Reading position in a text, with an optional field width that limits how far a conversion reads.
template <typename CharT> class CCursor
{
public:
    explicit CCursor(std::basic_string_view<CharT> text) : m_Text(text) {}

    // Counts the field limit as the end, so every reader stops at a width without knowing about
    // widths.
    bool AtEnd() const { return m_nPos >= m_Text.size() || m_nPos >= m_nLimit; }
    // The character at the position as a code, 0 at the end (or at the field limit).
    uint32_t Peek() const { return AtEnd() ? 0 : Code(m_Text[m_nPos]); }
    void Next() { ++m_nPos; }
    size_t Pos() const { return m_nPos; }
    // Lets readers back out to a saved position when a form turns out not to match.
    void SetPos(size_t pos) { m_nPos = pos; }

    void SkipSpace()
    {
        while (IsSpace(Peek()))
            Next();
    }

    // Limits the next conversion to width characters (0: no limit).
    void LimitField(size_t width) { m_nLimit = width == 0 ? SIZE_MAX : m_nPos + width; }
    // Must follow each limited conversion, otherwise later reads stay capped at the old limit.
    void EndField() { m_nLimit = SIZE_MAX; }

    // Space plus the C white-space controls, tab through carriage return (codes 9 to 13).
    static bool IsSpace(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

private:
    // Narrow characters go through unsigned char, so a byte such as 0xE9 gives 233 and not a
    // sign-extended value that could never match a digit or a format character.
    static uint32_t Code(CharT c)
    {
        if constexpr (sizeof(CharT) == 1)
            return static_cast<unsigned char>(c);
        else
            return static_cast<uint32_t>(c);
    }

    std::basic_string_view<CharT> m_Text;
    size_t m_nPos = 0;
    // SIZE_MAX stands for no field limit.
    size_t m_nLimit = SIZE_MAX;
};

// Maps 0-9, a-f and A-F to their values and rejects any value not below base, so with base 10 'a'
// (10) gives -1 and ends a decimal number.
int DigitValue(uint32_t c, unsigned base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = static_cast<int>(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = static_cast<int>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = static_cast<int>(c - 'A' + 10);
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// Keeps sign and magnitude apart so that one reading can be range-checked against any target type
// afterwards.
struct SInteger
{
    uint64_t nMagnitude = 0;
    bool bNegative = false;
    bool bSaturated = false; // the magnitude did not fit 64 bits

    // Example: "-9223372036854775808" has magnitude 2^63, which fits only because it is negative.
    bool FitsInt64() const { return !bSaturated && nMagnitude <= kInt64Max + (bNegative ? 1 : 0); }
    // Unsigned wrap-around gives the bit pattern of the negative value: magnitude 5, negative,
    // gives 2^64 - 5, which reads as -5 through int64_t.
    uint64_t TwosComplement() const { return bNegative ? 0 - nMagnitude : nMagnitude; }
};

// Reads an optional sign and the digits in base; every digit is consumed, the magnitude saturates.
// False, and the position is unchanged, when no digit follows.
template <typename CharT> bool ReadInteger(CCursor<CharT>& cursor, unsigned base, SInteger& out)
{
    size_t start = cursor.Pos();
    // Clears magnitude, sign and saturation so a reused SInteger carries nothing over.
    out = {};
    if (cursor.Peek() == '-' || cursor.Peek() == '+')
    {
        out.bNegative = cursor.Peek() == '-';
        cursor.Next();
    }
    int digit = DigitValue(cursor.Peek(), base);
    if (digit < 0)
    {
        // Restoring start also un-reads a lone sign, so "+x" leaves the '+' for whatever matches
        // next.
        cursor.SetPos(start);
        return false;
    }
    for (; digit >= 0; digit = DigitValue(cursor.Peek(), base))
    {
        cursor.Next();
        // Tests before multiplying whether magnitude * base + digit would pass 2^64 - 1. Once set,
        // bSaturated stays set and the magnitude stays at the maximum, while the remaining digits
        // are still consumed.
        if (out.nMagnitude > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(digit)) / base)
            out.bSaturated = true;
        out.nMagnitude = out.bSaturated ? std::numeric_limits<uint64_t>::max()
                                        : out.nMagnitude * base + static_cast<unsigned>(digit);
    }
    return true;
}

// char and wchar_t are integral but are reserved for %c, so numeric conversions refuse them.
template <typename T> constexpr bool kIsCharType = std::is_same_v<T, char> || std::is_same_v<T, wchar_t>;

// Stores the number when it fits the target's type.
bool AssignInteger(const CScanTarget& target, const SInteger& number)
{
    // Visits the stored pointer; only integral, non-character alternatives get the range checks,
    // and every other alternative returns false.
    return std::visit(
        [&number](auto* p)
        {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_integral_v<T> && !kIsCharType<T>)
            {
                // A saturated reading fits no target, whatever its sign.
                if (number.bSaturated) return false;
                if constexpr (std::is_signed_v<T>)
                {
                    // For int the limit is 2147483647, or 2147483648 for a negative number, the
                    // magnitude of INT_MIN.
                    uint64_t limit =
                        static_cast<uint64_t>(std::numeric_limits<T>::max()) + (number.bNegative ? 1 : 0);
                    if (number.nMagnitude > limit) return false;
                    *p = static_cast<T>(static_cast<int64_t>(number.TwosComplement()));
                }
                else
                {
                    // "-0" passes as 0 here; any other negative magnitude fails an unsigned
                    // target.
                    if ((number.bNegative && number.nMagnitude != 0) ||
                        number.nMagnitude > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                        return false;
                    *p = static_cast<T>(number.nMagnitude);
                }
                return true;
            }
            else
                return false;
        },
        target.Target());
}

bool AssignFloating(const CScanTarget& target, double value)
{
    return std::visit(
        [value](auto* p)
        {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (std::is_floating_point_v<T>)
            {
                // Compares against the target's largest finite value, so for float a double such
                // as 1e39 fails instead of becoming infinity.
                if (std::fabs(value) > static_cast<double>(std::numeric_limits<T>::max())) return false;
                *p = static_cast<T>(value);
                return true;
            }
            else
                return false;
        },
        target.Target());
}

// A character code of the text (a byte of a narrow text, a code point of a wide one) into char or wchar_t.
bool AssignChar(const CScanTarget& target, uint32_t code, bool narrowText)
{
    // A wide target takes the code directly from wide text, or the Windows-1252 mapping of the
    // byte from narrow text.
    if (auto* p = std::get_if<wchar_t*>(&target.Target()))
    {
        **p =
            narrowText ? AnsiToWide(std::string(1, static_cast<char>(code)))[0] : static_cast<wchar_t>(code);
        return true;
    }
    if (auto* p = std::get_if<char*>(&target.Target()))
    {
        if (narrowText)
        {
            **p = static_cast<char>(code);
            return true;
        }
        // A character from wide text going into a char must have a Windows-1252 byte; WideToAnsi
        // gives nullopt otherwise and the conversion fails.
        auto byte = WideToAnsi(std::wstring(1, static_cast<wchar_t>(code)));
        if (!byte) return false;
        **p = (*byte)[0];
        return true;
    }
    return false;
}

// Reads the digits of a decimal floating-point number: [sign] digits [. digits] [e [sign] digits], with
// at least one digit before the exponent. The text is ASCII by then; false (position unchanged) if none.
template <typename CharT> bool ReadFloating(CCursor<CharT>& cursor, double& value)
{
    size_t start = cursor.Pos();
    // Collects an ASCII copy of the accepted characters, because from_chars needs a contiguous
    // char range even when the text is wide.
    std::string number;
    auto takeDigits = [&]
    {
        size_t count = 0;
        for (; cursor.Peek() >= '0' && cursor.Peek() <= '9'; cursor.Next(), ++count)
            number.push_back(static_cast<char>(cursor.Peek()));
        return count;
    };
    if (cursor.Peek() == '-' || cursor.Peek() == '+')
    {
        // A '+' is consumed but not copied, because from_chars does not accept a leading plus
        // sign.
        if (cursor.Peek() == '-') number.push_back('-');
        cursor.Next();
    }
    size_t digits = takeDigits();
    if (cursor.Peek() == '.')
    {
        number.push_back('.');
        cursor.Next();
        // Digits on either side of the point count, so ".5" and "5." are numbers but "." alone is
        // not.
        digits += takeDigits();
    }
    if (digits == 0)
    {
        cursor.SetPos(start);
        return false;
    }
    if (cursor.Peek() == 'e' || cursor.Peek() == 'E')
    {
        // The exponent belongs to the number only when a digit follows it.
        size_t mark = cursor.Pos();
        // mark and length allow backing out of "1e" or "1e+": the cursor returns to the 'e' and
        // the copy is cut back, so "1ex" reads 1 and leaves "ex" unread.
        size_t length = number.size();
        number.push_back('e');
        cursor.Next();
        if (cursor.Peek() == '-' || cursor.Peek() == '+')
        {
            number.push_back(static_cast<char>(cursor.Peek()));
            cursor.Next();
        }
        if (takeDigits() == 0)
        {
            cursor.SetPos(mark);
            number.resize(length);
        }
    }
    // A value beyond double's range makes from_chars report an error, so the read fails; the ptr
    // test requires the whole copy to have been used.
    auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    return result.ec == std::errc() && result.ptr == number.data() + number.size();
}

struct SConversion
{
    // 0 means no field width.
    size_t nWidth = 0;
    char cConv = 0;
};

template <typename CharT> class CScanner
{
public:
    CScanner(std::basic_string_view<CharT> text, std::basic_string_view<CharT> format,
             const std::vector<CScanTarget>& targets)
        : m_Text(text), m_Format(format), m_Targets(targets)
    {
    }

    // Each pass handles one format element: white space, a conversion, "%%" or a literal
    // character. Any failure breaks out, keeping the count reached so far.
    int Run()
    {
        while (m_nFormatPos < m_Format.size())
        {
            uint32_t f = FormatAt(m_nFormatPos);
            if (CCursor<CharT>::IsSpace(f))
            {
                ++m_nFormatPos;
                // White space in the format matches any amount of text white space, including
                // none.
                m_Text.SkipSpace();
                continue;
            }
            if (f == '%' && FormatAt(m_nFormatPos + 1) != '%')
            {
                if (!ConvertNext()) break;
                continue;
            }
            if (f == '%')
            {
                ++m_nFormatPos; // "%%" matches one '%' after white space
                m_Text.SkipSpace();
            }
            // For "%%", f is '%' and MatchLiteral steps past the second '%' as it compares.
            if (!MatchLiteral(f)) break;
        }
        // Example: text "   " with format "%d" sets m_bInputEnded and assigns nothing, giving
        // kScanEnd; text "x" gives 0.
        return m_bInputEnded && m_nAssigned == 0 ? kScanEnd : static_cast<int>(m_nAssigned);
    }

private:
    static constexpr bool kNarrow = sizeof(CharT) == 1;

    // Returns 0 past the format's end, so look-aheads such as "I64" need no bounds checks, and a
    // trailing lone '%' fails in ParseConversion.
    uint32_t FormatAt(size_t pos) const
    {
        if (pos >= m_Format.size()) return 0;
        if constexpr (kNarrow)
            return static_cast<unsigned char>(m_Format[pos]);
        else
            return static_cast<uint32_t>(m_Format[pos]);
    }

    bool MatchLiteral(uint32_t f)
    {
        ++m_nFormatPos;
        // Running out of text at a literal counts as input end, which yields kScanEnd only if
        // nothing was assigned.
        if (m_Text.AtEnd())
        {
            m_bInputEnded = true;
            return false;
        }
        if (m_Text.Peek() != f) return false;
        m_Text.Next();
        return true;
    }

    // Parses "%[width][size prefix]conv" at the format position; false for an unsupported form.
    bool ParseConversion(SConversion& conv)
    {
        // Starts after the '%'. Leading zeros are width digits, so "%02d" gives width 2.
        size_t pos = m_nFormatPos + 1;
        for (; FormatAt(pos) >= '0' && FormatAt(pos) <= '9'; ++pos)
        {
            conv.nWidth = conv.nWidth * 10 + (FormatAt(pos) - '0');
            // Caps the width, which also keeps the accumulation far from overflow.
            if (conv.nWidth > 4096) return false;
        }
        uint32_t c = FormatAt(pos);
        // Prefixes are skipped and not recorded: "%I64d", "%hd" and "%d" all become 'd', and the
        // target's type decides the range.
        if (c == 'I' && ((FormatAt(pos + 1) == '6' && FormatAt(pos + 2) == '4') ||
                         (FormatAt(pos + 1) == '3' && FormatAt(pos + 2) == '2')))
            pos += 3;
        else if ((c == 'h' || c == 'l') && FormatAt(pos + 1) == c)
            pos += 2;
        else if (c == 'h' || c == 'l' || c == 'L' || c == 'I' || c == 'z' || c == 'j' || c == 't' || c == 'w')
            ++pos;
        c = FormatAt(pos);
        // A missing or non-ASCII conversion character fails before the cast to char.
        if (c == 0 || c >= 0x80) return false;
        conv.cConv = static_cast<char>(c);
        // The format position moves past the conversion only on success.
        m_nFormatPos = pos + 1;
        return true;
    }

    bool ConvertNext()
    {
        SConversion conv;
        // Targets are used in order, indexed by the count assigned so far; a conversion with no
        // target left ends the scan.
        if (!ParseConversion(conv) || m_nAssigned >= m_Targets.size()) return false;
        const CScanTarget& target = m_Targets[m_nAssigned];
        // Only %c reads white space. Other conversions skip it before the field starts, so the
        // width does not count it.
        if (conv.cConv != 'c' && conv.cConv != 'C') m_Text.SkipSpace();
        if (m_Text.AtEnd())
        {
            m_bInputEnded = true;
            return false;
        }
        // The width starts after the skipped white space: "%3u" on "  12345" reads 123.
        m_Text.LimitField(conv.nWidth);
        bool ok = ConvertField(conv, target);
        m_Text.EndField();
        // Only a conversion that wrote its target counts, so the result is the number of targets
        // written.
        if (ok) ++m_nAssigned;
        return ok;
    }

    bool ConvertField(const SConversion& conv, const CScanTarget& target)
    {
        switch (conv.cConv)
        {
        case 'd':
            return ConvertInteger(10, true, target);
        case 'u':
            return ConvertInteger(10, false, target);
        case 'x':
        case 'X':
            // The prefix is removed first so that ReadInteger sees only digits; %x and %X behave
            // the same.
            SkipHexPrefix();
            return ConvertInteger(16, false, target);
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        {
            double value = 0;
            return ReadFloating(m_Text, value) && AssignFloating(target, value);
        }
        case 'c':
        case 'C':
        {
            // %c reads a single character; only a width of 0 or 1 is accepted.
            if (conv.nWidth > 1) return false;
            // ConvertNext has already checked that the text is not at its end, so Peek gives a
            // real character here.
            uint32_t code = m_Text.Peek();
            m_Text.Next();
            return AssignChar(target, code, kNarrow);
        }
        default:
            return false;
        }
    }

    bool ConvertInteger(unsigned base, bool allowMinus, const CScanTarget& target)
    {
        // For %u and %x a leading '-' fails at once, before ReadInteger could accept it as a sign.
        if (!allowMinus && m_Text.Peek() == '-') return false;
        SInteger number;
        return ReadInteger(m_Text, base, number) && AssignInteger(target, number);
    }

    // "0x" counts as a prefix only when a digit follows it, within the field.
    void SkipHexPrefix()
    {
        // start lies before the '+', so when there is no prefix the sign is left for ReadInteger.
        size_t start = m_Text.Pos();
        if (m_Text.Peek() == '+') m_Text.Next();
        if (m_Text.Peek() == '0')
        {
            m_Text.Next();
            if (m_Text.Peek() == 'x' || m_Text.Peek() == 'X')
            {
                m_Text.Next();
                // Peek is 0 at the field limit, so "%2x" on "0x5" fails this test, resets to start
                // and reads "0" as the number.
                if (DigitValue(m_Text.Peek(), 16) >= 0) return;
            }
        }
        m_Text.SetPos(start);
    }

    CCursor<CharT> m_Text;
    std::basic_string_view<CharT> m_Format;
    // Refers to the caller's vector, so the scanner must not outlive the targets it was given.
    const std::vector<CScanTarget>& m_Targets;
    size_t m_nFormatPos = 0;
    // Both the count of successful conversions and the index of the next target.
    size_t m_nAssigned = 0;
    // Set when the text ran out at a literal or a conversion; it affects the result only when
    // nothing was assigned.
    bool m_bInputEnded = false;
};

} // namespace

int ScanArgs(std::wstring_view text, std::wstring_view format, const std::vector<CScanTarget>& targets)
{
    return CScanner<wchar_t>(text, format, targets).Run();
}

int ScanArgsA(std::string_view text, std::string_view format, const std::vector<CScanTarget>& targets)
{
    return CScanner<char>(text, format, targets).Run();
}

bool ScanHex32(std::wstring_view text, uint32_t& value)
{
    // Exactly one assignment is success; 0 and kScanEnd both fail, and value is written only after
    // the range check passes.
    return Scan(text, L"%I32x", value) == 1;
}

bool ScanHex32(std::string_view text, uint32_t& value)
{
    return ScanA(text, "%I32x", value) == 1;
}

SVersionNumbers ScanVersionNumbers(std::wstring_view text)
{
    SVersionNumbers out;
    CCursor<wchar_t> cursor(text);
    // Reads at most four numbers. A missing '.' or an unreadable number ends the loop, and nCount
    // holds the numbers read so far.
    for (int i = 0; i < 4; ++i)
    {
        if (i > 0)
        {
            // The '.' must directly follow the previous digits; white space is skipped only after
            // it, so "1 .2" gives one number.
            if (cursor.Peek() != '.') break;
            cursor.Next();
        }
        cursor.SkipSpace();
        SInteger number;
        if (!ReadInteger(cursor, 10, number)) break;
        // An out-of-range number still counts: it is pinned to INT64_MIN or INT64_MAX and flagged.
        if (!number.FitsInt64())
        {
            out.bOutOfRange = true;
            // A negative number saturates to 2^63, whose two's complement 0x8000000000000000 is
            // the bit pattern of INT64_MIN.
            number.nMagnitude = number.bNegative ? kInt64Max + 1 : kInt64Max;
        }
        out.parts[out.nCount++] = number.TwosComplement();
    }
    return out;
}

} // namespace wz
