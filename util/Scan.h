// Strict scanners for the number texts the library reads: versions, signatures, measured values.
//
// They replace the C runtime's scanf family: no locale dependence, and a number that does not fit its
// target is a failure rather than undefined behaviour or a silently wrapped value.
#pragma once

#include <cstdint>
#include <string_view>

namespace wz
{

// Up to four signed 64-bit decimal numbers separated by '.', as "%I64d.%I64d.%I64d.%I64d" reads them:
// white space may precede each number, a sign is allowed, and what follows a number that is not '.'
// ends the scan. A negative number is kept as its two's complement. A number outside the signed 64-bit
// range still counts as converted (its digits are consumed, its value saturates) and sets bOutOfRange.
struct SVersionNumbers
{
    int nCount = 0;
    uint64_t parts[4] = {};
    bool bOutOfRange = false;
};
SVersionNumbers ScanVersionNumbers(std::wstring_view text);

} // namespace wz
