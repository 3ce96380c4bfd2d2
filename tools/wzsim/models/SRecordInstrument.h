// The S-record bootloader family's instruments (models 6, 7, 8, 9, 13): the binary commands that start
// their bootloader and their own operations, and the PM-2's raw calibration bytes.
//
// Entering the bootloader: ZediVez 0xCE without data, Sanvero Lab 0x01, Tavenor, Lusoran and PM-2 0xD2
// [0x01], each answered with status 0; from then on "@ID@" goes unanswered until the bootloader is left
// with "SX030000FC" (SRecordInBootloader). ZediVez 0xCE with data writes its identity (0x10, serial
// number, ';', hardware revision). Sanvero Lab 0x0B takes its device texts (0x00 opens, 0x01, 0x03 and
// 0x02 each with a text ended by 0x00); 0x07 [0xFF] answers SSRecordState::status, 0x07 [0x04] one byte.
// PM-2 0xD2 [0x04] enters remote mode.
//
// PM-2 calibration: the three bytes 0xC4 0xC1 code are answered with one byte: 0xE1, 0xE2, 0xE3 with
// the answers set (default 'y'), 0xD1 and 0xD2 with 'g' after the set number of failures ('n').
#pragma once

#include "tools/wzsim/Instrument.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wzsim
{

struct SSRecordState
{
    bool bInBootloader = false;
    unsigned nExitsAtEnter = 0;
    unsigned nEnters = 0;
    std::optional<uint8_t> refuseEnter; // the status the enter command gets instead of 0
    // ZediVez identity writes, Sanvero Lab texts by sub-command.
    std::vector<std::string> identityWrites;
    std::map<uint8_t, std::string> deviceStrings;
    unsigned nStringFrames = 0;
    std::optional<unsigned> refuseStringFrame; // this frame (0 the opening) gets status 0xF3
    std::string status = std::string("\xFF\x00\x00\x34\x12\x00\x00", 7);
    unsigned nSubcommand4 = 0;
    bool bRemoteMode = false;
    // Calibration answers by question code; nothing: the question goes unanswered.
    std::map<uint8_t, std::optional<char>> calibration{{0xE1, 'y'}, {0xE2, 'y'}, {0xE3, 'y'}};
    std::map<uint8_t, unsigned> overwriteFailures; // by 0xD1 / 0xD2: 'n' answers before 'g'
    bool bOverwriteSilent = false;
    std::vector<uint8_t> calibrationCodes; // every code received, in order
};

SSRecordState& SRecord(CInstrument& instrument);
// The bootloader runs, so the application does not answer.
bool SRecordInBootloader(CInstrument& instrument);
// Puts the instrument into its bootloader, as if it had been started there.
void StartInBootloader(CInstrument& instrument);

// "@ID@" that goes unanswered while the bootloader runs.
std::span<const STextCommand> SRecordTextCommands();
// Each model's own binary commands (its enter-bootloader command among them); the PM-2's 0xD2 also
// switches to remote mode.
std::span<const SBinaryCommand> ZediVezBinaryCommands();
std::span<const SBinaryCommand> SanveroLabBinaryCommands();
std::span<const SBinaryCommand> TargetOneBinaryCommands();
std::span<const SBinaryCommand> Pm2BinaryCommands();

std::unique_ptr<IDialect> MakeCalibrationDialect();

} // namespace wzsim
