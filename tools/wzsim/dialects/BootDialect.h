// The bootloader dialect: the instrument bootloader's control frames and S-records, and the Bluetooth
// module bootloader's framed commands.
//
// Instrument bootloader: a line that begins with "S" and ends at CR or LF (a following LF opens no
// exchange and is dropped; a 0x10 abandons the line). Control frames "S<letter>03<4 digits><check>" are
// answered with one character: probe "SC 0000" "B" (only by a model with the bit dlProbeAnswer, and
// nothing with bQuietProbes; others take it silently); target selections "SC 0102", "SC 0100", "SC 0202",
// "SC 0200" "G"; "SI" the identification fields joined by ";" (no line end); "SE" "E" (erases what was
// programmed); "SV" "V"; "SX" "X". An S-record (S0 to S9 but S4) whose count and checksum are right is
// answered "P" and its data (S1 to S3) is programmed; anything else is answered "N".
//
// Module bootloader: a frame 01, command, 16-bit length, payload, checksum, 17 (little-endian). Data
// frames (0x37, 32 bytes) collect until an address frame (0x39, A0 A2 A1) programs them at A0 A1 A2;
// both, and the leave frame 0x3B, are acknowledged 01 00 00 00 FF FF 17. The enter frame 0x38 is answered
// with a frame of 15 bytes. A frame with a wrong checksum, length or ETB, or an unknown command, is
// answered with the NAK frame (command 0x15) and drops the collected data, as does every frame the
// faults do not let the module acknowledge, so a host's retry from the record's first data frame
// programs the record once.
#pragma once

#include "tools/wzsim/Instrument.h"

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace wzsim
{

// What goes wrong with the bootloader's answers. Every answer of the dialect (control frame, record,
// module frame) counts; the fault hits the answers nFrom, nFrom + 1, ... (nCount of them), counted from
// 0 when the faults were set with SetBootFaults.
struct SBootFaults
{
    enum class EKind
    {
        None,
        NoAck,       // nothing is answered (a run to the end is a bootloader that fell silent)
        WrongAck,    // "N", or the module's NAK frame
        BadChecksum, // the module's acknowledgement with a wrong checksum; "N" for the S-line
    };
    EKind eKind = EKind::None;
    unsigned nFrom = 0;
    unsigned nCount = UINT_MAX;
};

struct SBootState
{
    uint8_t nTarget = 0;       // selected bootloader target, 0 none
    bool bQuietProbes = false; // probes are taken but not answered (a bootloader the host probes blind)
    unsigned nErases = 0, nVerifies = 0, nExits = 0, nProbes = 0, nIdentifies = 0;
    unsigned nRecords = 0, nRejected = 0;            // S-records programmed and refused
    unsigned nModuleFrames = 0, nModuleRejected = 0; // module frames acknowledged and refused
    std::map<uint32_t, std::string> memory;          // S-record data by address
    std::map<uint32_t, std::string> moduleMemory;    // module data by address
    std::string strModulePending;                    // data frames waiting for their address
    SBootFaults faults;
    unsigned nAnswers = 0; // answers since the faults were set
};

SBootState& Bootloader(CInstrument& instrument);
// Sets the faults and starts counting answers from 0.
void SetBootFaults(CInstrument& instrument, const SBootFaults& faults);

// The module's refusal of a frame.
std::string ModuleNak();

std::unique_ptr<IDialect> MakeBootDialect();

} // namespace wzsim
