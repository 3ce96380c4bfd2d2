// Little-endian fields of the instrument wire and the update package, read and written byte by byte so
// that nothing depends on the host's byte order or on a struct layout.
#pragma once

#include <cstdint>

namespace Device
{

inline uint16_t GetLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLe24(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
inline uint32_t GetLe32(const uint8_t* p)
{
    return GetLe24(p) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLe64(const uint8_t* p)
{
    return uint64_t(GetLe32(p)) | (uint64_t(GetLe32(p + 4)) << 32);
}

inline void PutLe16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe24(uint8_t* p, uint32_t v)
{
    PutLe16(p, v);
    p[2] = static_cast<uint8_t>(v >> 16);
}
inline void PutLe32(uint8_t* p, uint32_t v)
{
    PutLe24(p, v);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace Device
