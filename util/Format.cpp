/*
 * Formats printf-style conversions against a vector of typed arguments into wide or narrow text.
 * Run copies literal characters and hands each '%' to ConvertAt, which parses the specification,
 * takes any '*' arguments and then the next argument in order, and renders it. When any step
 * refuses, the whole conversion text is copied unchanged. Numbers are rendered in narrow ASCII by
 * FormatInteger and FormatFloating and widened per character, while text and character arguments
 * pass through FromWide or FromNarrow, whose failure also clears the Ok flag that FormatArgsA
 * reports.
 */
#include "util/Format.h"

#include "util/Text.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

namespace wz
{
namespace
{

// A width or precision above this is taken as a malformed conversion rather than an allocation request.
constexpr int kMaxField = 4096;

// One parsed conversion; nPrecision stays -1 when no precision was given, and bTooWide marks a
// literal width or precision over kMaxField so that the conversion is refused.
struct SSpec
{
    bool bLeft = false;
    bool bPlus = false;
    bool bSpace = false;
    bool bZero = false;
    bool bAlt = false;
    bool bWidthArg = false;
    bool bPrecisionArg = false;
    bool bTooWide = false;
    int nWidth = 0;
    int nPrecision = -1;
    char cConv = 0;
};

bool IsIntegerKind(CFormatArg::EKind kind)
{
    return kind == CFormatArg::EKind::Signed || kind == CFormatArg::EKind::Unsigned ||
           kind == CFormatArg::EKind::Char;
}

// The bits printf would see for a signed conversion: 32-bit arguments keep their 32-bit sign.
int64_t AsSigned(const CFormatArg& arg)
{
    if (arg.Kind() == CFormatArg::EKind::Signed) return arg.Signed();
    if (arg.Is64Bit()) return static_cast<int64_t>(arg.Unsigned());
    // A 32-bit unsigned value keeps only its low 32 bits as a signed int: 0xFFFFFFFF under %d
    // prints -1.
    return static_cast<int32_t>(static_cast<uint32_t>(arg.Unsigned()));
}

// The bits printf would see for an unsigned conversion: a negative int becomes a 32-bit pattern.
uint64_t AsUnsigned(const CFormatArg& arg)
{
    // A 32-bit negative int reads as its 32-bit pattern, so -1 under %u prints 4294967295 rather
    // than a 64-bit value.
    if (arg.Kind() == CFormatArg::EKind::Signed && !arg.Is64Bit())
        return static_cast<uint32_t>(static_cast<int32_t>(arg.Signed()));
    return arg.Unsigned();
}

double AsDouble(const CFormatArg& arg)
{
    switch (arg.Kind())
    {
    case CFormatArg::EKind::Double:
        return arg.Double();
    case CFormatArg::EKind::Signed:
        return static_cast<double>(arg.Signed());
    default:
        return static_cast<double>(arg.Unsigned());
    }
}

std::string Digits(uint64_t value, unsigned base, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // A do-while, so a value of 0 still gives the single digit 0; digits come out least
    // significant first and are inserted at the front.
    do
    {
        out.insert(out.begin(), digits[value % base]);
        value /= base;
    } while (value != 0);
    return out;
}

std::string SignPrefix(bool negative, const SSpec& spec)
{
    if (negative) return "-";
    if (spec.bPlus) return "+";
    if (spec.bSpace) return " ";
    return {};
}

// Pads prefix + body to the field width; zeros go between the prefix and the body.
std::string Pad(const std::string& prefix, const std::string& body, const SSpec& spec, bool zeroAllowed)
{
    size_t length = prefix.size() + body.size();
    size_t width = static_cast<size_t>(spec.nWidth);
    if (width <= length) return prefix + body;
    std::string fill(width - length, ' ');
    if (spec.bLeft) return prefix + body + fill;
    // Zeros go after the sign or 0x: prefix - and body 42 in width 6 give -00042. Callers pass
    // zeroAllowed false when a precision is given or the value is not finite, so the 0 flag then
    // pads with spaces.
    if (spec.bZero && zeroAllowed) return prefix + std::string(width - length, '0') + body;
    return fill + prefix + body;
}

std::string FormatInteger(const CFormatArg& arg, const SSpec& spec)
{
    const char conv = spec.cConv;
    bool negative = false;
    uint64_t magnitude;
    if (conv == 'd' || conv == 'i')
    {
        int64_t v = AsSigned(arg);
        negative = v < 0;
        // Negating in unsigned arithmetic keeps the most negative 64-bit value from overflowing,
        // since its magnitude fits in uint64_t.
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    }
    else
        magnitude = AsUnsigned(arg);

    unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
    // An explicit precision of 0 with a value of 0 prints no digits; a larger precision pads the
    // digits with leading zeros.
    std::string body =
        spec.nPrecision == 0 && magnitude == 0 ? std::string() : Digits(magnitude, base, conv == 'X');
    if (spec.nPrecision > 0 && body.size() < static_cast<size_t>(spec.nPrecision))
        body.insert(0, static_cast<size_t>(spec.nPrecision) - body.size(), '0');

    std::string prefix;
    // Only %d and %i carry a sign; with '#', hex takes 0x or 0X for non-zero values, and octal
    // gets one leading 0 unless the precision already put one there.
    if (conv == 'd' || conv == 'i')
        prefix = SignPrefix(negative, spec);
    else if (spec.bAlt && base == 16 && magnitude != 0)
        prefix = conv == 'X' ? "0X" : "0x";
    else if (spec.bAlt && base == 8 && (body.empty() || body[0] != '0'))
        body.insert(body.begin(), '0');
    return Pad(prefix, body, spec, spec.nPrecision < 0);
}

std::string ToChars(double value, std::chars_format format, int precision)
{
    // Enough for the 309 integer digits of the largest double, the point, the fraction and an exponent.
    std::string buffer(static_cast<size_t>(precision) + 330, '\0');
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format, precision);
    // A failed conversion yields an empty string rather than a partial buffer.
    buffer.resize(result.ec == std::errc() ? static_cast<size_t>(result.ptr - buffer.data()) : 0);
    return buffer;
}

void StripTrailingZeros(std::string& text)
{
    size_t point = text.find('.');
    if (point == std::string::npos) return;
    size_t exponent = text.find('e');
    size_t end = exponent == std::string::npos ? text.size() : exponent;
    size_t last = end;
    while (last > point + 1 && text[last - 1] == '0')
        --last;
    // A point left with no digits after it goes too: 2.000 becomes 2 and 1.500e+01 becomes
    // 1.5e+01.
    if (last == point + 1) last = point;
    text.erase(last, end - last);
}

void EnsurePoint(std::string& text)
{
    if (text.find('.') != std::string::npos) return;
    size_t exponent = text.find('e');
    // The point goes before the exponent, so '#' turns 1e+05 into 1.e+05.
    text.insert(exponent == std::string::npos ? text.size() : exponent, 1, '.');
}

// %g: the shorter of %e and %f by the C rule, on the rounded exponent.
std::string GeneralBody(double magnitude, int precision, bool alt)
{
    // A precision of 0 counts as 1 significant digit, and none given as 6.
    int p = precision < 0 ? 6 : precision == 0 ? 1 : precision;
    int exponent = 0;
    if (magnitude != 0)
    {
        // The exponent is read from the rounded %e text, so rounding that carries into a new digit
        // counts: 9.9999996 at 6 digits is 1.00000e+01, exponent 1.
        std::string sci = ToChars(magnitude, std::chars_format::scientific, p - 1);
        size_t e = sci.find('e');
        // from_chars for int rejects a leading '+', so that sign is stepped over.
        if (e != std::string::npos)
            std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    }
    // Fixed notation then shows p significant digits: 123.456 with p 6 has exponent 2 and is
    // printed with 3 decimals.
    std::string body = p > exponent && exponent >= -4
                           ? ToChars(magnitude, std::chars_format::fixed, p - 1 - exponent)
                           : ToChars(magnitude, std::chars_format::scientific, p - 1);
    if (alt)
        EnsurePoint(body);
    else
        StripTrailingZeros(body);
    return body;
}

std::string FormatFloating(double value, const SSpec& spec)
{
    const char conv = spec.cConv;
    // Setting bit 0x20 lowers an ASCII capital, so F, E and G share the lower-case paths and the
    // body is raised again afterwards, turning inf into INF.
    const char lower = static_cast<char>(conv | 0x20);
    // signbit keeps the minus of -0.0, giving -0.000000, while a NaN never gets one.
    bool negative = std::signbit(value) && !std::isnan(value);
    double magnitude = std::fabs(value);
    std::string body;
    bool finite = std::isfinite(value);
    if (!finite)
        body = std::isnan(value) ? "nan" : "inf";
    else if (lower == 'g')
        body = GeneralBody(magnitude, spec.nPrecision, spec.bAlt);
    else
    {
        int precision = spec.nPrecision < 0 ? 6 : spec.nPrecision;
        body = ToChars(magnitude, lower == 'e' ? std::chars_format::scientific : std::chars_format::fixed,
                       precision);
        if (spec.bAlt) EnsurePoint(body);
    }
    if (conv != lower) body = AsciiUpper(body);
    return Pad(SignPrefix(negative, spec), body, spec, finite);
}

bool IsSizePrefixStart(char c)
{
    return c == 'h' || c == 'l' || c == 'L' || c == 'I' || c == 'z' || c == 'j' || c == 't' || c == 'w';
}

template <typename CharT> class CFormatter
{
public:
    using StringView = std::basic_string_view<CharT>;
    using String = std::basic_string<CharT>;

    CFormatter(StringView format, const std::vector<CFormatArg>& args) : m_Format(format), m_Args(args) {}

    String Run()
    {
        size_t pos = 0;
        while (pos < m_Format.size())
        {
            CharT c = m_Format[pos];
            if (c != CharT('%'))
            {
                m_Out.push_back(c);
                ++pos;
                continue;
            }
            size_t start = pos;
            // ConvertAt has moved pos past the refused conversion, so that span is copied as it
            // stood.
            if (!ConvertAt(pos)) m_Out.append(m_Format.substr(start, pos - start));
        }
        return std::move(m_Out);
    }

    bool Ok() const { return m_bOk; }

private:
    char At(size_t pos) const
    {
        // Past the end reads as 0, and any code unit outside ASCII as 0x7f, which matches no flag,
        // digit or conversion letter, so a wide character cannot pass for one by truncation.
        if (pos >= m_Format.size()) return 0;
        auto c = static_cast<uint32_t>(m_Format[pos]);
        return c < 0x80 ? static_cast<char>(c) : '\x7f';
    }

    void ParseNumber(size_t& pos, int& value, SSpec& spec) const
    {
        value = 0;
        while (At(pos) >= '0' && At(pos) <= '9')
        {
            value = value * 10 + (At(pos) - '0');
            // Clamping keeps a long run of digits from overflowing int; bTooWide makes ConvertAt
            // refuse the conversion.
            if (value > kMaxField)
            {
                spec.bTooWide = true;
                value = kMaxField;
            }
            ++pos;
        }
    }

    void ParseFlags(size_t& pos, SSpec& spec) const
    {
        // Flags may repeat and come in any order; the first other character ends the loop.
        for (;; ++pos)
        {
            switch (At(pos))
            {
            case '-':
                spec.bLeft = true;
                break;
            case '+':
                spec.bPlus = true;
                break;
            case ' ':
                spec.bSpace = true;
                break;
            case '0':
                spec.bZero = true;
                break;
            case '#':
                spec.bAlt = true;
                break;
            default:
                return;
            }
        }
    }

    // The Windows and C size prefixes; the argument's own type decides the width.
    void SkipSizePrefix(size_t& pos) const
    {
        char c = At(pos);
        if (!IsSizePrefixStart(c)) return;
        ++pos;
        if (c == 'I')
        {
            if ((At(pos) == '6' && At(pos + 1) == '4') || (At(pos) == '3' && At(pos + 1) == '2')) pos += 2;
        }
        else if ((c == 'h' || c == 'l') && At(pos) == c)
            ++pos;
    }

    // Parses the conversion that starts at pos (a '%'). pos ends after the text that belongs to it.
    bool ParseSpec(size_t& pos, SSpec& spec) const
    {
        ++pos;
        ParseFlags(pos, spec);
        if (At(pos) == '*')
        {
            spec.bWidthArg = true;
            ++pos;
        }
        else
            ParseNumber(pos, spec.nWidth, spec);
        if (At(pos) == '.')
        {
            ++pos;
            if (At(pos) == '*')
            {
                spec.bPrecisionArg = true;
                ++pos;
            }
            else
                ParseNumber(pos, spec.nPrecision, spec);
        }
        SkipSizePrefix(pos);
        // A conversion cut off by the end of the format fails with pos at the end, so the tail is
        // copied verbatim.
        if (pos >= m_Format.size()) return false;
        spec.cConv = At(pos);
        ++pos;
        return true;
    }

    const CFormatArg* NextArg()
    {
        // Running out of arguments refuses the conversion; each call moves on, so a conversion
        // refused after taking its arguments has still used them, and later conversions take the
        // ones after.
        if (m_nNextArg >= m_Args.size()) return nullptr;
        return &m_Args[m_nNextArg++];
    }

    bool TakeStarArguments(SSpec& spec)
    {
        if (spec.bWidthArg)
        {
            const CFormatArg* arg = NextArg();
            if (!arg || !IsIntegerKind(arg->Kind())) return false;
            int64_t width = AsSigned(*arg);
            if (width < 0)
            {
                spec.bLeft = true;
                // A negative '*' width means left-justified with its magnitude; values below
                // -kMaxField are set past the limit instead of negated, so the most negative value
                // cannot overflow.
                width = width < -kMaxField ? kMaxField + 1 : -width;
            }
            if (width > kMaxField) return false;
            spec.nWidth = static_cast<int>(width);
        }
        if (spec.bPrecisionArg)
        {
            const CFormatArg* arg = NextArg();
            if (!arg || !IsIntegerKind(arg->Kind())) return false;
            int64_t precision = AsSigned(*arg);
            if (precision > kMaxField) return false;
            // A negative '*' precision counts as none given.
            spec.nPrecision = precision < 0 ? -1 : static_cast<int>(precision);
        }
        return true;
    }

    // Any other letter, such as n or p, is refused before any argument is taken.
    static bool IsKnownConversion(char c)
    {
        switch (c)
        {
        case 's':
        case 'S':
        case 'c':
        case 'C':
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            return true;
        default:
            return false;
        }
    }

    // Formats one conversion; false leaves its text to be copied unchanged.
    bool ConvertAt(size_t& pos)
    {
        SSpec spec;
        if (!ParseSpec(pos, spec)) return false;
        // %% is checked first, so flags or a width before it, as in %5%, are ignored and still
        // print one %.
        if (spec.cConv == '%')
        {
            m_Out.push_back(CharT('%'));
            return true;
        }
        if (!IsKnownConversion(spec.cConv) || spec.bTooWide || !TakeStarArguments(spec)) return false;
        const CFormatArg* arg = NextArg();
        if (!arg) return false;
        return ConvertArgument(*arg, spec);
    }

    bool ConvertArgument(const CFormatArg& arg, const SSpec& spec)
    {
        switch (spec.cConv)
        {
        case 's':
        case 'S':
            return AppendText(arg, spec);
        case 'c':
        case 'C':
            return AppendChar(arg, spec);
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            if (arg.Kind() != CFormatArg::EKind::Double && !IsIntegerKind(arg.Kind())) return false;
            AppendAscii(FormatFloating(AsDouble(arg), spec));
            return true;
        // The remaining known letters are d, i, u, x, X and o.
        default:
            if (!IsIntegerKind(arg.Kind())) return false;
            AppendAscii(FormatInteger(arg, spec));
            return true;
        }
    }

    void AppendAscii(const std::string& text)
    {
        for (char c : text)
            m_Out.push_back(static_cast<CharT>(c));
    }

    void AppendPadded(const String& text, const SSpec& spec)
    {
        size_t width = static_cast<size_t>(spec.nWidth);
        size_t fill = width > text.size() ? width - text.size() : 0;
        // Text is padded with spaces only; the 0 flag has no effect here.
        if (!spec.bLeft) m_Out.append(fill, CharT(' '));
        m_Out.append(text);
        if (spec.bLeft) m_Out.append(fill, CharT(' '));
    }

    bool AppendText(const CFormatArg& arg, const SSpec& spec)
    {
        std::optional<String> text;
        if (arg.Kind() == CFormatArg::EKind::Wide)
            text = FromWide(arg.Wide());
        else if (arg.Kind() == CFormatArg::EKind::Narrow)
            text = FromNarrow(arg.Narrow());
        else
            return false;
        // A text that cannot be converted clears m_bOk as well as leaving the conversion text in
        // place.
        if (!text)
        {
            m_bOk = false;
            return false;
        }
        // Precision truncates in code units of the output string, after conversion.
        if (spec.nPrecision >= 0 && text->size() > static_cast<size_t>(spec.nPrecision))
            text->resize(static_cast<size_t>(spec.nPrecision));
        AppendPadded(*text, spec);
        return true;
    }

    bool AppendChar(const CFormatArg& arg, const SSpec& spec)
    {
        if (!IsIntegerKind(arg.Kind())) return false;
        // The low 32 bits of any integer argument are taken as the character; only a char argument
        // goes through the narrow conversion, everything else as a wide code unit.
        auto code = static_cast<uint32_t>(arg.Unsigned());
        std::optional<String> text;
        if (arg.Kind() == CFormatArg::EKind::Char && arg.IsNarrowChar())
            text = FromNarrow(std::string(1, static_cast<char>(code)));
        else
            text = FromWide(std::wstring(1, static_cast<wchar_t>(code)));
        if (!text)
        {
            m_bOk = false;
            return false;
        }
        AppendPadded(*text, spec);
        return true;
    }

    static std::optional<String> FromWide(std::wstring_view text)
    {
        // Chosen at compile time by the output character type; when the widths match, the text is
        // copied without conversion.
        if constexpr (std::is_same_v<CharT, wchar_t>)
            return String(text);
        else
            return WideToAnsi(text);
    }

    static std::optional<String> FromNarrow(std::string_view text)
    {
        if constexpr (std::is_same_v<CharT, wchar_t>)
            return AnsiToWide(text);
        else
            return String(text);
    }

    StringView m_Format;
    const std::vector<CFormatArg>& m_Args;
    size_t m_nNextArg = 0;
    String m_Out;
    bool m_bOk = true;
};

} // namespace

std::wstring FormatArgs(std::wstring_view format, const std::vector<CFormatArg>& args)
{
    // The wide result drops the Ok flag, so a failed text conversion shows only as the unchanged
    // conversion text.
    return CFormatter<wchar_t>(format, args).Run();
}

std::string FormatArgsA(std::string_view format, const std::vector<CFormatArg>& args, bool* ok)
{
    CFormatter<char> formatter(format, args);
    std::string out = formatter.Run();
    if (ok) *ok = formatter.Ok();
    return out;
}

} // namespace wz
