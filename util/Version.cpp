/*
 * Parses version texts into the packed 64-bit value and formats that value back as text. The text
 * is first normalised, with spaces dropped and commas read as dots. ScanVersionNumbers then splits
 * it into up to four signed numbers, and PackVersion chooses the layout from how many were read,
 * giving 0 for anything that does not fit that layout.
 */
#include "util/Version.h"

#include "util/Format.h"
#include "util/Scan.h"

#include <algorithm>

namespace
{

// A one-number text longer than this many characters gives 0.
constexpr size_t kMaxSingleNumberLength = 19;

std::wstring CleanVersionText(std::wstring_view text)
{
    std::wstring clean;
    for (wchar_t c : text)
    {
        // Only ' ' is removed: "1, 2, 3" becomes "1.2.3". Other white space is left to the
        // scanner, which skips it only before a number.
        if (c != L' ') clean.push_back(c == L',' ? L'.' : c);
    }
    return clean;
}

uint64_t PackVersion(const wz::SVersionNumbers& numbers, size_t cleanLength)
{
    // A number beyond the signed 64-bit range has no defined reading; it is a text that does not fit.
    if (numbers.bOutOfRange) return 0;
    const uint64_t* p = numbers.parts;
    switch (numbers.nCount)
    {
    case 1:
        // The length counts the whole clean text, trailing characters included, so "5abc" gives 5
        // while a 20-digit text gives 0.
        return cleanLength <= kMaxSingleNumberLength ? p[0] : 0;
    case 2:
        // Example: "3.7" packs to 0x0000000300000007. A negative part is above 0xFFFFFFFF as two's
        // complement, so it gives 0.
        return p[0] <= 0xFFFFFFFFu && p[1] <= 0xFFFFFFFFu ? (p[0] << 32) | p[1] : 0;
    case 3:
    case 4:
        // With three numbers parts[3] is still 0 from its initializer, so "1.2.3" packs to
        // 0x0001000200030000.
        if (std::any_of(p, p + 4, [](uint64_t part) { return part > 0xFFFFu; })) return 0;
        return (p[0] << 48) | (p[1] << 32) | (p[2] << 16) | p[3];
    default:
        return 0;
    }
}

} // namespace

CVersion::CVersion(std::wstring_view text)
{
    std::wstring clean = CleanVersionText(text);
    m_nValue = PackVersion(wz::ScanVersionNumbers(clean), clean.size());
}

std::wstring CVersion::ToString(int parts) const
{
    auto part = [this](int index) { return static_cast<long long>(GetPart(index)); };
    switch (parts)
    {
    case 2:
        // Reads the two 32-bit halves directly, matching the two-number layout, rather than the
        // 16-bit parts.
        return wz::Format(L"%I64d.%I64d", static_cast<long long>(m_nValue >> 32),
                          static_cast<long long>(m_nValue & 0xFFFFFFFFu));
    case 3:
        return wz::Format(L"%I64d.%I64d.%I64d", part(0), part(1), part(2));
    case 4:
        return wz::Format(L"%I64d.%I64d.%I64d.%I64d", part(0), part(1), part(2), part(3));
    default:
        return wz::Format(L"%I64d", static_cast<long long>(m_nValue));
    }
}

uint16_t CVersion::GetPart(int index) const
{
    if (index < 0 || index > 3) return 0;
    // The cast keeps the low 16 bits of the shifted value: index 1 shifts by 32 and yields bits
    // 32-47.
    return static_cast<uint16_t>(m_nValue >> (16 * (3 - index)));
}
