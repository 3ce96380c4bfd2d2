/*
 * Converts between wide text and Windows-1252 or UTF-8 bytes one character at a time, and
 * upper-cases ASCII letters. The 32-entry table covers bytes 0x80 to 0x9F. AnsiToWide looks those
 * bytes up by index and maps every other byte to the code point of the same value, while AnsiByte
 * searches the table in reverse. Conversions that can fail return nullopt for the whole text,
 * never a partial result.
 */
#include "util/Text.h"

#include <cstdint>

namespace wz
{
namespace
{

// Windows-1252 bytes 0x80 to 0x9F. The undefined bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the
// C1 control of the same value, as the Windows conversion does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Codes below 0x80 and from 0xA0 to 0xFF are their own byte. Any other code is found only by a
// linear search of the table, so a code such as U+0080, which is absent from it, has no byte.
std::optional<char> AnsiByte(uint32_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c) return static_cast<char>(0x80 + i);
    return std::nullopt;
}

} // namespace

std::optional<std::string> WideToAnsi(std::wstring_view text)
{
    std::string out;
    // One byte per character, exactly the result size on success.
    out.reserve(text.size());
    for (wchar_t wc : text)
    {
        auto b = AnsiByte(static_cast<uint32_t>(wc));
        // A single character without a byte discards everything converted so far.
        if (!b) return std::nullopt;
        out.push_back(*b);
    }
    return out;
}

std::wstring AnsiToWide(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (char ch : bytes)
    {
        // Goes through uint8_t so that bytes above 0x7F index the table instead of going negative.
        auto b = static_cast<uint8_t>(ch);
        out.push_back(b >= 0x80 && b < 0xA0 ? static_cast<wchar_t>(kCp1252High[b - 0x80])
                                            : static_cast<wchar_t>(b));
    }
    return out;
}

std::optional<std::string> WideToUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text)
    {
        auto c = static_cast<uint32_t>(wc);
        // Each wchar_t is taken as a whole code point; a value in the surrogate range fails,
        // whether paired or not.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else if (c < 0x800)
        {
            // Example: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        else if (c < 0x10000)
        {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::optional<std::wstring> Utf8ToWide(std::string_view bytes)
{
    std::wstring out;
    // Every character takes at least one byte, so the byte count bounds the result.
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size())
    {
        auto b0 = static_cast<uint8_t>(bytes[i]);
        if (b0 < 0x80)
        {
            out.push_back(b0);
            ++i;
            continue;
        }
        int len;
        uint32_t c, min;
        // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2-, 3- and 4-byte sequences; a stray
        // continuation byte (10xxxxxx), or a byte of 0xF8 and above, is malformed.
        if ((b0 & 0xE0) == 0xC0)
        {
            len = 2;
            c = b0 & 0x1F;
            min = 0x80;
        }
        else if ((b0 & 0xF0) == 0xE0)
        {
            len = 3;
            c = b0 & 0x0F;
            min = 0x800;
        }
        else if ((b0 & 0xF8) == 0xF0)
        {
            len = 4;
            c = b0 & 0x07;
            min = 0x10000;
        }
        else
            return std::nullopt;
        // A sequence truncated by the end of the input fails before any continuation byte is read.
        if (i + static_cast<size_t>(len) > bytes.size()) return std::nullopt;
        for (int k = 1; k < len; ++k)
        {
            auto b = static_cast<uint8_t>(bytes[i + static_cast<size_t>(k)]);
            // Each continuation byte must have the form 10xxxxxx and adds six bits.
            if ((b & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (b & 0x3F);
        }
        // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80 for a two-byte form.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(static_cast<wchar_t>(c));
        i += static_cast<size_t>(len);
    }
    return out;
}

std::wstring AsciiUpper(std::wstring_view text)
{
    std::wstring out(text);
    // Only a to z change; all other letters are left as they are.
    for (wchar_t& c : out)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return out;
}

std::string AsciiUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace wz
