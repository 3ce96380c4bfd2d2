#include "util/Scan.h"

#include <limits>

namespace wz
{
namespace
{

constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Reading position in a text, with an optional field width that limits how far a conversion reads.
template <typename CharT> class CCursor
{
public:
    explicit CCursor(std::basic_string_view<CharT> text) : m_Text(text) {}

    bool AtEnd() const { return m_nPos >= m_Text.size() || m_nPos >= m_nLimit; }
    // The character at the position as a code, 0 at the end (or at the field limit).
    uint32_t Peek() const { return AtEnd() ? 0 : Code(m_Text[m_nPos]); }
    void Next() { ++m_nPos; }
    size_t Pos() const { return m_nPos; }
    void SetPos(size_t pos) { m_nPos = pos; }

    void SkipSpace()
    {
        while (IsSpace(Peek()))
            Next();
    }

    // Limits the next conversion to width characters (0: no limit).
    void LimitField(size_t width) { m_nLimit = width == 0 ? SIZE_MAX : m_nPos + width; }
    void EndField() { m_nLimit = SIZE_MAX; }

    static bool IsSpace(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

private:
    static uint32_t Code(CharT c)
    {
        if constexpr (sizeof(CharT) == 1)
            return static_cast<unsigned char>(c);
        else
            return static_cast<uint32_t>(c);
    }

    std::basic_string_view<CharT> m_Text;
    size_t m_nPos = 0;
    size_t m_nLimit = SIZE_MAX;
};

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

struct SInteger
{
    uint64_t nMagnitude = 0;
    bool bNegative = false;
    bool bSaturated = false; // the magnitude did not fit 64 bits

    bool FitsInt64() const { return !bSaturated && nMagnitude <= kInt64Max + (bNegative ? 1 : 0); }
    uint64_t TwosComplement() const { return bNegative ? 0 - nMagnitude : nMagnitude; }
};

// Reads an optional sign and the digits in base; every digit is consumed, the magnitude saturates.
// False, and the position is unchanged, when no digit follows.
template <typename CharT> bool ReadInteger(CCursor<CharT>& cursor, unsigned base, SInteger& out)
{
    size_t start = cursor.Pos();
    out = {};
    if (cursor.Peek() == '-' || cursor.Peek() == '+')
    {
        out.bNegative = cursor.Peek() == '-';
        cursor.Next();
    }
    int digit = DigitValue(cursor.Peek(), base);
    if (digit < 0)
    {
        cursor.SetPos(start);
        return false;
    }
    for (; digit >= 0; digit = DigitValue(cursor.Peek(), base))
    {
        cursor.Next();
        if (out.nMagnitude > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(digit)) / base)
            out.bSaturated = true;
        out.nMagnitude = out.bSaturated ? std::numeric_limits<uint64_t>::max()
                                        : out.nMagnitude * base + static_cast<unsigned>(digit);
    }
    return true;
}

} // namespace

SVersionNumbers ScanVersionNumbers(std::wstring_view text)
{
    SVersionNumbers out;
    CCursor<wchar_t> cursor(text);
    for (int i = 0; i < 4; ++i)
    {
        if (i > 0)
        {
            if (cursor.Peek() != '.') break;
            cursor.Next();
        }
        cursor.SkipSpace();
        SInteger number;
        if (!ReadInteger(cursor, 10, number)) break;
        if (!number.FitsInt64())
        {
            out.bOutOfRange = true;
            number.nMagnitude = number.bNegative ? kInt64Max + 1 : kInt64Max;
        }
        out.parts[out.nCount++] = number.TwosComplement();
    }
    return out;
}

} // namespace wz
