/*
 * Builds test data and firmware image text. Hex renders bytes as upper-case digit pairs, and
 * SRecord and ModuleRecordText build their records on it, which ModuleImage then joins after the
 * module's first line. Pattern and FirmwareData give repeatable bytes to put in them, and AsBytes
 * and AsString convert between text and bytes one char per byte.
 */
#include "tests/support/FirmwareImages.h"

#include <cstdio>

namespace wztest
{

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char pair[3];
    for (uint8_t b : bytes)
    {
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

std::string SRecord(char type, uint32_t address, size_t addressSize, const std::vector<uint8_t>& data)
{
    // The count byte covers address, data and check: addressSize 2 with 3 data bytes gives 6.
    std::vector<uint8_t> bytes{static_cast<uint8_t>(addressSize + data.size() + 1)};
    // Address bytes go most significant first, so 0x1234 in 2 bytes pushes 0x12, then 0x34.
    for (size_t i = addressSize; i-- > 0;)
        bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    // The check is 0xFF minus the low byte of the sum of count, address and data: a sum of 0x1A5
    // gives 0x5A.
    bytes.push_back(static_cast<uint8_t>(0xFF - (sum & 0xFF)));
    return std::string("S") + type + Hex(bytes) + "\r\n";
}

std::vector<uint8_t> Pattern(size_t count, uint8_t seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return bytes;
}

std::vector<uint8_t> AsBytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string AsString(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> FirmwareData(size_t count)
{
    std::vector<uint8_t> bytes(count);
    // The i / 251 term shifts the sequence by one every 251 bytes, so byte 0 is 0x00 but byte 256
    // is 0x01.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

std::string ModuleRecordText(uint8_t a0, uint8_t a1, uint8_t a2, const std::vector<uint8_t>& data,
                             const std::string& trailer)
{
    // The length goes into two bytes, high byte first: 300 data bytes give 01 2C.
    const auto n = static_cast<uint16_t>(data.size());
    return Hex({a0, a1, a2, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)}) + Hex(data) +
           trailer;
}

std::string ModuleImage(const std::vector<std::string>& records)
{
    std::string image = kModuleFirstLine;
    for (const std::string& record : records)
        image += ":" + record + "\r\n";
    return image;
}

} // namespace wztest
