#include "tools/wzsim/dialects/WireFormat.h"

namespace wzsim::wire
{
namespace
{

// A reflected CRC of the given width: each byte goes in at the low end, and the register shifts right
// through the polynomial with its bits reversed.
template <typename T> T ReflectedCrc(std::string_view data, T reversedPolynomial, T initial, T finalXor)
{
    T crc = initial;
    for (char c : data)
    {
        crc = static_cast<T>(crc ^ static_cast<uint8_t>(c));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<T>((crc & 1) ? (crc >> 1) ^ reversedPolynomial : crc >> 1);
    }
    return static_cast<T>(crc ^ finalXor);
}

} // namespace

uint8_t Crc8Maxim(std::string_view data)
{
    // 0x31 reversed.
    return ReflectedCrc<uint8_t>(data, 0x8C, 0, 0);
}

uint16_t Crc16Arc(std::string_view data)
{
    // 0x8005 reversed.
    return ReflectedCrc<uint16_t>(data, 0xA001, 0, 0);
}

uint32_t Crc32(std::string_view data)
{
    // The instruments' routine leaves the register alone for no data, so an empty block's check is all
    // ones rather than the standard's 0.
    if (data.empty()) return 0xFFFFFFFFu;
    // 0x04C11DB7 reversed.
    return ReflectedCrc<uint32_t>(data, 0xEDB88320u, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

const SControlFrame* FindControlFrame(std::string_view line)
{
    for (const SControlFrame& frame : kControlFrames)
        if (frame.text == line) return &frame;
    return nullptr;
}

uint16_t ModuleChecksum(std::string_view bytes)
{
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    return static_cast<uint16_t>(0x10000u - (sum & 0xFFFFu));
}

std::string ModuleFrame(uint8_t command, std::string_view payload)
{
    std::string frame;
    frame += static_cast<char>(kModuleSoh);
    frame += static_cast<char>(command);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += static_cast<char>(payload.size() >> 8 & 0xFF);
    frame += payload;
    const uint16_t check = ModuleChecksum(frame);
    frame += static_cast<char>(check & 0xFF);
    frame += static_cast<char>(check >> 8);
    frame += static_cast<char>(kModuleEtb);
    return frame;
}

} // namespace wzsim::wire
