// The packed version of instruments, packages and data files.
//
// Four 16-bit parts, part 0 in the top bits, so that comparing the values as unsigned 64-bit numbers
// orders versions part by part. A version written with two numbers packs them as two 32-bit halves
// instead, and one written as a single number is that number. The value 0 means no version.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

class CVersion
{
public:
    CVersion() = default;
    explicit CVersion(uint64_t value) : m_nValue(value) {}
    // Text that does not fit any layout gives 0; it is never an error.
    explicit CVersion(std::wstring_view text);
    CVersion(const CVersion&) = default;
    CVersion& operator=(const CVersion&) = default;
    virtual ~CVersion() = default;

    uint64_t Value() const { return m_nValue; }
    bool IsEmpty() const { return m_nValue == 0; }

    // 2: the two 32-bit halves; 3 or 4: the first three or all four 16-bit parts; any other count:
    // the whole value read as a signed number.
    std::wstring ToString(int parts) const;
    // Part 0 is bits 48-63, part 3 bits 0-15; any other index gives 0.
    uint16_t GetPart(int index) const;

    friend bool operator==(const CVersion& a, const CVersion& b) { return a.m_nValue == b.m_nValue; }
    friend std::strong_ordering operator<=>(const CVersion& a, const CVersion& b)
    {
        return a.m_nValue <=> b.m_nValue;
    }

    uint64_t m_nValue = 0;
};
