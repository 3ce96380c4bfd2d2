// Conversions between the library's wide texts and the 8-bit texts of instruments and callers.
//
// The 8-bit code page is Windows-1252. Text that goes to an instrument must convert exactly: a
// character without a byte makes the conversion fail, it is never replaced. Bytes to text always
// succeed (the five bytes that Windows-1252 leaves undefined map to the C1 controls of the same value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wz
{

// Wide text to Windows-1252; nullopt when a character has no byte.
std::optional<std::string> WideToAnsi(std::wstring_view text);
// Windows-1252 to wide text; never fails.
std::wstring AnsiToWide(std::string_view bytes);

// Wide text to UTF-8; nullopt for a surrogate or a value above U+10FFFF.
std::optional<std::string> WideToUtf8(std::wstring_view text);
// UTF-8 to wide text; nullopt for malformed input (overlong forms, surrogates, truncated sequences).
std::optional<std::wstring> Utf8ToWide(std::string_view bytes);

// ASCII-only upper-casing, as used for protocol keywords and stream-name prefixes.
std::wstring AsciiUpper(std::wstring_view text);
std::string AsciiUpper(std::string_view text);

} // namespace wz
