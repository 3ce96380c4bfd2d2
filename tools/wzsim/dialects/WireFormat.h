// The instruments' own side of the wire formats the simulator speaks: the binary dialect's
// resynchronisation frame and checks, the bootloader's control frames, the Bluetooth module's frames.
//
// Written from the formats themselves and kept apart from the library on purpose: a simulator that
// borrowed the library's frames or CRCs would agree with any misreading of them, and the tests would pass
// on both sides. Only generic helpers that know no format (the little-endian packing) are shared here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wzsim::wire
{

// ---- Binary dialect ----

// Count byte 0xC8 (eight data bytes), command 0xF6, then the eight bytes the instruments recognise.
inline constexpr std::array<uint8_t, 10> kResyncFrame = {0xC8, 0xF6, 0x5A, 0xA5, 0x69,
                                                         0x96, 0x3C, 0xC3, 0x1E, 0xE1};
inline constexpr uint8_t kResyncAnswer = 0xF0;

// The checks of extended blocks and firmware data, bit by bit and least significant bit first:
// CRC-8/MAXIM (polynomial 0x31, initial 0), CRC-16/ARC (0x8005, initial 0) and CRC-32/ISO-HDLC
// (0x04C11DB7, initial and final XOR 0xFFFFFFFF; no data gives 0xFFFFFFFF).
uint8_t Crc8Maxim(std::string_view data);
uint16_t Crc16Arc(std::string_view data);
uint32_t Crc32(std::string_view data);

// ---- Instrument bootloader ----

enum class EControl
{
    Probe,
    SelectTarget1,
    LeaveTarget1,
    SelectTarget2,
    LeaveTarget2,
    Identify,
    Erase,
    Verify,
    Exit,
};

// One control frame as it stands on the line (followed by kLineEnd) and its one-character answer; the
// identification frame is answered with a text instead (answer 0).
struct SControlFrame
{
    EControl eKind;
    std::string_view text;
    char answer;
};

inline constexpr std::string_view kLineEnd = "\r\n";
inline constexpr std::array<SControlFrame, 9> kControlFrames = {{
    {EControl::Probe, "SC030000FC", 'B'},
    {EControl::SelectTarget1, "SC030102F9", 'G'},
    {EControl::LeaveTarget1, "SC030100FB", 'G'},
    {EControl::SelectTarget2, "SC030202F8", 'G'},
    {EControl::LeaveTarget2, "SC030200FA", 'G'},
    {EControl::Identify, "SI030000FC", '\0'},
    {EControl::Erase, "SE030000FC", 'E'},
    {EControl::Verify, "SV030000FC", 'V'},
    {EControl::Exit, "SX030000FC", 'X'},
}};
// The answer to every sound S-record, and to anything the bootloader does not take.
inline constexpr char kRecordAck = 'P';
inline constexpr char kRefused = 'N';

// The control frame a line is (without its line end); null for any other line.
const SControlFrame* FindControlFrame(std::string_view line);

// ---- Bluetooth-module bootloader ----
//
// SOH, command, payload length (2 bytes), payload, checksum (2 bytes: the two's complement of the sum of
// every byte before it, SOH included), ETB; multi-byte values little-endian.

inline constexpr uint8_t kModuleSoh = 0x01;
inline constexpr uint8_t kModuleEtb = 0x17;
inline constexpr uint8_t kModuleData = 0x37;
inline constexpr uint8_t kModuleEnter = 0x38;
inline constexpr uint8_t kModuleAddress = 0x39;
inline constexpr uint8_t kModuleLeave = 0x3B;
// The module's refusal: a frame of its own, which is not the acknowledgement.
inline constexpr uint8_t kModuleNak = 0x15;
inline constexpr size_t kModuleHeaderSize = 4;
inline constexpr size_t kModuleFrameOverhead = kModuleHeaderSize + 3;
inline constexpr size_t kModuleDataPayload = 32;
inline constexpr size_t kModuleAddressPayload = 3;
// The module's answer to every frame it takes.
inline constexpr std::string_view kModuleAck{"\x01\x00\x00\x00\xFF\xFF\x17", 7};

uint16_t ModuleChecksum(std::string_view bytes);
// The whole frame of a command; the payload is at most 0xFFFF bytes.
std::string ModuleFrame(uint8_t command, std::string_view payload);

} // namespace wzsim::wire
