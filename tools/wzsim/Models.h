// The catalogue of simulated instrument models: one row per model, holding everything that sets one
// model's instrument apart from another's (identity, line mode at power-on, dialects, own commands).
// A model that speaks the dialects there are with the commands there are takes a row in Models.cpp (and
// its identification fields beside it), nothing else; commands of its own take a file pair under
// models/ as well, and a protocol of its own a dialect (Dialects.h). The row must agree with the
// library's factory on number, name, ports and product code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wzsim
{

class CInstrument;

// A text command of the text dialect: the name is the command text up to its first blank, the handler
// gets the rest (after that blank) and returns the answer text (without line end).
using TextHandler = std::string (*)(CInstrument& instrument, std::string_view arguments);

struct STextCommand
{
    const char* szName; // a name ending in '*' matches every command that begins with the rest
    TextHandler pfnHandler;
};

// A command of the binary dialect that a model answers itself. The handler gets the command byte and
// the data bytes after it and returns true when it took the frame: it answered (CInstrument::SendAnswer),
// stays silent on purpose, or waits for a payload behind the frame (CInstrument::Continue). False leaves
// the frame to the model's next row for that command, then to the commands a test programmed.
using BinaryHandler = bool (*)(CInstrument& instrument, uint8_t command, std::string_view data);

inline constexpr int kEveryCommand = -1;

struct SBinaryCommand
{
    int nCommand; // the command byte, or kEveryCommand: offered every frame that reaches the row
    BinaryHandler pfnHandler;
};

// The protocols a model speaks on its line. Each bit names one dialect; Dialects.cpp makes the
// simulation of those that exist.
enum NDialect : uint32_t
{
    dlText = 0x01,        // 0x10, reply byte, command line, answer line
    dlBinary = 0x02,      // count byte 0xC0 + n, command byte, data; status answer
    dlBootloader = 0x04,  // bootloader frames
    dlNumberLines = 0x08, // unsolicited number lines
    dlCoverMeter = 0x10,  // the cover meter's 0xD2 sub-commands, monitor and stored data sets
    dlLiveFrames = 0x20,  // the Live family's raw value frame inside the text dialect
    dlCalibration = 0x40, // the PM-2's raw calibration bytes
    dlProbeAnswer = 0x80, // the bootloader answers its probe "SC030000FC" with "B"
};

// The ports through which a host reaches a model's real instrument. USB comes in two kinds: an
// instrument on the bulk driver or WinUSB, and the HID probe, which carries its bytes in HID reports.
enum NPort : uint32_t
{
    portSerial = 0x01,   // a serial port (RS-232, or the instrument's own USB serial adapter)
    portUsb = 0x02,      // USB through the bulk driver or WinUSB
    portHidProbe = 0x04, // USB as an HID probe
    portEthernet = 0x08, // TCP port 3728
};

// The ports of the bits, in the order of NPort, e.g. "serial, USB, Ethernet"; "none" without any.
std::string PortNames(uint32_t ports);

// One identification field: the key is the field's name in the drivers' vocabulary (device_name,
// hw_rev, serial_number, signature, app_version, ...), the value what this instrument reports.
struct SField
{
    const char* szKey;
    const char* szValue;
};

struct SModel
{
    unsigned nNumber;     // the model number the host asks for
    const char* szName;   // display name
    uint32_t nPorts;      // NPort bits: what the real instrument has; the simulator serves any line
    uint8_t nProductCode; // the top byte of the identification signature
    bool bCrLf;           // true: answers in the echo form ended by CR LF at power-on
    uint32_t nDialects;   // NDialect bits
    // The fields of the "@ID@" answer, in the order this model sends them.
    std::span<const SField> identity;
    // Text commands of this model only; looked up before the common ones, so they can also replace one.
    std::span<const STextCommand> ownCommands;
    // Binary commands of this model only, offered a frame in row order before the commands a test
    // programmed (SBinaryState::answers); the engine's own commands (0xF1, 0xF4, 0xF6, 0xF8) come first.
    std::span<const SBinaryCommand> ownBinary = {};
    // The checks its firmware commands expect at power-on (SBinaryState::nChecksumType): bit 0 CRC-16,
    // bit 1 CRC-32.
    int nChecksumType = 2;

    // The value of an identification field; empty when the model has no such field.
    std::string_view Field(std::string_view key) const;
};

std::span<const SModel> Models();
// The row of a model number; null when no model has that number.
const SModel* FindModel(unsigned number);

} // namespace wzsim
