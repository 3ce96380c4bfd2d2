// Firmware images as the bootloaders take them, built from their formats for tests, seeds and the
// simulator's checks: Motorola S-records and the Bluetooth module's record image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wztest
{

// Upper-case hexadecimal digits of the bytes.
std::string Hex(const std::vector<uint8_t>& bytes);
// count bytes seed, seed + 7, seed + 14, ...
std::vector<uint8_t> Pattern(size_t count, uint8_t seed);
std::vector<uint8_t> AsBytes(const std::string& text);
std::string AsString(const std::vector<uint8_t>& bytes);
// count bytes for the binary engine's firmware transfers; unlike Pattern they do not repeat every 256
// bytes, so a chunk sent twice or out of its place shows.
std::vector<uint8_t> FirmwareData(size_t count);

// One S-record with CR LF: type, the address in addressSize bytes, data, and the check that makes the
// sum 0xFF.
std::string SRecord(char type, uint32_t address, size_t addressSize, const std::vector<uint8_t>& data);

// The module image's first line.
inline const std::string kModuleFirstLine = "BTMODULE0100\r\n";
// The record text of a module image (without ":" and line end): A0 A1 A2, the big-endian count, data
// and two trailing digits.
std::string ModuleRecordText(uint8_t a0, uint8_t a1, uint8_t a2, const std::vector<uint8_t>& data,
                             const std::string& trailer = "5A");
// The first line, then each record as ":" text CR LF.
std::string ModuleImage(const std::vector<std::string>& records);

} // namespace wztest
