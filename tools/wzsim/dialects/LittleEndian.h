// Little-endian numbers as the instruments put them on the wire: lengths, checks, addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wzsim
{

// The count low bytes of value, lowest first.
inline std::string LeBytes(uint32_t value, int count)
{
    std::string out(static_cast<size_t>(count), '\0');
    for (int i = 0; i < count; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return out;
}

// The number in count bytes of bytes from at, lowest first; the caller has checked they are there.
inline uint32_t GetLe(std::string_view bytes, size_t at, int count)
{
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

} // namespace wzsim
