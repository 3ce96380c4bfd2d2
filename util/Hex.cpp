/*
 * Converts a run of hexadecimal digits into bytes, most significant first; an odd count gives the
 * lone first digit a byte of its own, so the digits abc become 0x0A, 0xBC.
 */
#include "util/Hex.h"

#include <limits>

namespace
{

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

int HexToBytes(const char* text, uint32_t digits, uint8_t* out, uint32_t outSize)
{
    // In 64 bits: (digits + 1) / 2 must not wrap for a count near the 32-bit limit.
    uint64_t bytes = (static_cast<uint64_t>(digits) + 1) / 2;
    if (bytes > outSize || bytes > static_cast<uint64_t>(std::numeric_limits<int>::max())) return -1;
    // No digits give 0 before text and out are checked, so null pointers are accepted then.
    if (bytes == 0) return 0;
    if (!text || !out) return -1;

    uint32_t pos = 0;
    uint32_t next = 0;
    if (digits % 2 != 0)
    {
        int digit = HexDigit(text[pos++]);
        if (digit < 0) return -1;
        out[next++] = static_cast<uint8_t>(digit);
    }
    while (pos < digits)
    {
        int high = HexDigit(text[pos]);
        // A bad digit ends the call with -1, but bytes already converted stay written in out.
        if (high < 0) return -1;
        int low = HexDigit(text[pos + 1]);
        if (low < 0) return -1;
        out[next++] = static_cast<uint8_t>(high << 4 | low);
        pos += 2;
    }
    return static_cast<int>(bytes);
}
