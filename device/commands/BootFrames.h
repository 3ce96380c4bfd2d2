// The frames of the two bootloaders: the instrument's control frames in S-record syntax, and the
// framed commands of the Bluetooth module's bootloader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Device
{

// ---- Instrument bootloader ----

// A control frame: "S", a command letter, the count "03", two data bytes and their check byte as
// hexadecimal digits, then CR LF. The frames are fixed constants; nothing builds them at run time.
inline constexpr size_t kSFrameSize = 12;
using SFrame = std::array<uint8_t, kSFrameSize>;

namespace BootFrameDetail
{

constexpr int HexValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

constexpr int HexByte(const char* text)
{
    return HexValue(text[0]) * 16 + HexValue(text[1]);
}

// Turns the ten characters into a frame; a text whose check byte is wrong does not compile.
consteval SFrame MakeSFrame(const char (&text)[11])
{
    if (text[0] != 'S' || text[2] != '0' || text[3] != '3') throw "not a control frame";
    for (int i = 4; i < 10; ++i)
        if (HexValue(text[i]) < 0) throw "not upper-case hexadecimal";
    if (HexByte(text + 8) != 0xFF - ((3 + HexByte(text + 4) + HexByte(text + 6)) & 0xFF))
        throw "wrong check byte";
    SFrame frame{};
    for (size_t i = 0; i < 10; ++i)
        frame[i] = static_cast<uint8_t>(text[i]);
    frame[10] = '\r';
    frame[11] = '\n';
    return frame;
}

} // namespace BootFrameDetail

// Probe for the bootloader after the application was asked to start it.
inline constexpr SFrame kSFrameProbe = BootFrameDetail::MakeSFrame("SC030000FC");
inline constexpr SFrame kSFrameSelectTarget1 = BootFrameDetail::MakeSFrame("SC030102F9");
inline constexpr SFrame kSFrameLeaveTarget1 = BootFrameDetail::MakeSFrame("SC030100FB");
inline constexpr SFrame kSFrameSelectTarget2 = BootFrameDetail::MakeSFrame("SC030202F8");
inline constexpr SFrame kSFrameLeaveTarget2 = BootFrameDetail::MakeSFrame("SC030200FA");
// Answered with the bootloader's identification text, which the caller reads itself.
inline constexpr SFrame kSFrameIdentify = BootFrameDetail::MakeSFrame("SI030000FC");
inline constexpr SFrame kSFrameErase = BootFrameDetail::MakeSFrame("SE030000FC");
inline constexpr SFrame kSFrameVerify = BootFrameDetail::MakeSFrame("SV030000FC");
// Leaves the bootloader and starts the firmware.
inline constexpr SFrame kSFrameExit = BootFrameDetail::MakeSFrame("SX030000FC");

// The one-character answers of the control frames, and of every S-record.
inline constexpr char kAckProbe = 'B';
inline constexpr char kAckTarget = 'G';
inline constexpr char kAckErase = 'E';
inline constexpr char kAckVerify = 'V';
inline constexpr char kAckExit = 'X';
inline constexpr char kAckRecord = 'P';

// ---- Bluetooth-module bootloader ----
//
// Frame: SOH, command, 16-bit payload length, payload, 16-bit checksum (the two's complement of the sum
// of every byte before it, SOH included), ETB; multi-byte values little-endian.

inline constexpr uint8_t kModuleSoh = 0x01;
inline constexpr uint8_t kModuleEtb = 0x17;
inline constexpr uint8_t kModuleCmdData = 0x37;
inline constexpr uint8_t kModuleCmdEnter = 0x38;
inline constexpr uint8_t kModuleCmdAddress = 0x39;
inline constexpr uint8_t kModuleCmdLeave = 0x3B;
// SOH, command and length in front of the payload.
inline constexpr size_t kModuleHeaderSize = 4;
// Header, checksum and ETB.
inline constexpr size_t kModuleFrameOverhead = kModuleHeaderSize + 3;
// Firmware goes in data frames of exactly this many bytes.
inline constexpr size_t kModuleDataPayload = 32;
inline constexpr size_t kModuleAddressPayload = 3;

constexpr uint16_t ModuleChecksum(std::span<const uint8_t> bytes)
{
    uint16_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint16_t>(sum + b);
    return static_cast<uint16_t>(0x10000 - sum);
}

// The whole frame of a command. A payload longer than 0xFFFF bytes has no frame: the result is empty.
inline std::vector<uint8_t> BuildModuleFrame(uint8_t command, std::span<const uint8_t> payload)
{
    if (payload.size() > 0xFFFF) return {};
    std::vector<uint8_t> frame;
    frame.reserve(payload.size() + kModuleFrameOverhead);
    frame.push_back(kModuleSoh);
    frame.push_back(command);
    frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.insert(frame.end(), payload.begin(), payload.end());
    const uint16_t check = ModuleChecksum(frame);
    frame.push_back(static_cast<uint8_t>(check & 0xFF));
    frame.push_back(static_cast<uint8_t>(check >> 8));
    frame.push_back(kModuleEtb);
    return frame;
}

// The module acknowledges every frame with these bytes (command 0, no payload).
inline constexpr std::array<uint8_t, 7> kModuleAck = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17};
// Frames without payload that the drivers send as they stand.
inline constexpr std::array<uint8_t, 7> kModuleFrameEnter = {0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17};
inline constexpr std::array<uint8_t, 7> kModuleFrameLeave = {0x01, 0x3B, 0x00, 0x00, 0xC4, 0xFF, 0x17};

static_assert(ModuleChecksum(std::span(kModuleAck).first(4)) == 0xFFFF);
static_assert(ModuleChecksum(std::span(kModuleFrameEnter).first(4)) == 0xFFC7);
static_assert(ModuleChecksum(std::span(kModuleFrameLeave).first(4)) == 0xFFC4);

} // namespace Device
