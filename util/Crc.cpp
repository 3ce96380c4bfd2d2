/*
 * Builds the CRC-8, CRC-16 and CRC-32 look-up tables at compile time and runs one shared byte loop
 * for all three; each public function only chooses between the caller's table and the built-in one
 * before handing over to that loop.
 */
#include "util/Crc.h"

#include <array>

namespace
{

// The table of a reflected CRC: entry i is the register after shifting the byte i through it.
template <typename T> constexpr std::array<T, 256> ReflectedTable(T reversedPolynomial)
{
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
    {
        T crc = static_cast<T>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<T>((crc & 1) ? (crc >> 1) ^ reversedPolynomial : crc >> 1);
        table[i] = crc;
    }
    return table;
}

// The polynomials 0x31, 0x8005 and 0x04C11DB7 with their bits reversed.
constexpr auto kCrc8Table = ReflectedTable<uint8_t>(0x8C);
constexpr auto kCrc16Table = ReflectedTable<uint16_t>(0xA001);
constexpr auto kCrc32Table = ReflectedTable<uint32_t>(0xEDB88320u);

// Spot checks of the generated tables: a change to the generator or to a polynomial stops the
// build.
static_assert(kCrc8Table[1] == 0x5E && kCrc8Table[255] == 0x35);
static_assert(kCrc16Table[1] == 0xC0C1 && kCrc16Table[255] == 0x4040);
static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[255] == 0x2D02EF8Du);

template <typename T> T RunCrc(const void* data, size_t length, T initial, const T* table)
{
    if (!data || length == 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    T crc = initial;
    for (size_t i = 0; i < length; ++i)
    {
        // An 8-bit register is used whole as the index, so nothing is left to shift down; wider
        // registers keep their upper bits shifted down, e.g. crc 0x1234 with byte 0x56 looks up
        // entry 0x62 and XORs it with 0x12.
        if constexpr (sizeof(T) == 1)
            crc = table[crc ^ bytes[i]];
        else
            crc = static_cast<T>(table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    }
    return crc;
}

} // namespace

uint8_t Crc8(const void* data, size_t length, uint8_t initial, const uint8_t* table)
{
    return RunCrc<uint8_t>(data, length, initial, table ? table : kCrc8Table.data());
}

uint16_t Crc16(const void* data, size_t length, uint16_t initial, const uint16_t* table)
{
    return RunCrc<uint16_t>(data, length, initial, table ? table : kCrc16Table.data());
}

uint32_t Crc32(const void* data, size_t length, uint32_t initial, const uint32_t* table)
{
    return RunCrc<uint32_t>(data, length, initial, table ? table : kCrc32Table.data());
}
