// Table-driven CRCs of the command frames and firmware blocks (reflected algorithms).
//
// The register starts at the initial value and takes one table look-up per byte; there is no final
// inversion. A null table selects the built-in one: CRC-8/MAXIM (polynomial 0x31, initial 0),
// CRC-16/ARC (0x8005, initial 0) and CRC-32 (0x04C11DB7, initial 0xFFFFFFFF, result inverted by the
// caller). Null data or a length of 0 gives 0 whatever the initial value.
#pragma once

#include <cstddef>
#include <cstdint>

// table, when given, has 256 entries.
uint8_t Crc8(const void* data, size_t length, uint8_t initial, const uint8_t* table = nullptr);
uint16_t Crc16(const void* data, size_t length, uint16_t initial, const uint16_t* table = nullptr);
uint32_t Crc32(const void* data, size_t length, uint32_t initial, const uint32_t* table = nullptr);
