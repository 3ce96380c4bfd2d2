// The Live family's instruments (models 17, 20, 21): the text commands of the instrument and of its
// Bluetooth module, the sub-commands of binary command 0xC9, and the raw value frame "WDCorA".
//
// Text commands: "@ID@" answers the identification (with the serial number and hardware revision last
// written), "BLE_CON_NOK" while the module has no connection (SLiveState::nConNokAnswers), a single "B"
// while the module sits in its bootloader, and nothing while the instrument sits in its own bootloader.
// "RMInNa", "RMSeNu", "RMFWVe", "RMHWVe" answer the module's fields; "WDSeNu", "WDHWVe", "WDSeDa",
// "WMSeNu", "WMHWVe" followed by their text write a field and answer "ok"; "RDSeDa", "RDCoVe" read;
// "OBE_ON"/"OBE_OFF" answer SLiveState::strObeAnswer, "OTM_ON"/"OTM_OFF" "ok". "BBS" starts the module's
// bootloader ("ok"), the model's exit text ("BBE" or "BBoEx") leaves it; "BMR", "OBTRST" and "ORST"
// answer "ok".
//
// 0xC9 with one data byte: 0x01 resets the instrument (its bootloader then stays when probed with
// "SC030000FC" before another command), 0x11 to 0x14 one 16-bit value, 0x21 and 0x22 three, 0x23 the 16
// CoVe bytes, 0x34 the status flag word, 0x41 the 8-byte identifier; values high byte first.
//
// "WDCorA": 0x10, the six letters, three 16-bit values high byte first, CR; answered by the reply byte
// and "ok" with its CR (4 bytes).
#pragma once

#include "tools/wzsim/Instrument.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wzsim
{

struct SLiveState
{
    std::map<std::string, std::string> fields; // identification fields written since power-on, by key
    std::string strModuleName = "BT-Mod 4";
    std::string strModuleSerial = "BM40-100-0001";
    std::string strModuleAppVersion = "2.0.1";
    std::string strModuleHwRev = "1.1";
    std::string strSeDa = "2025-06-01";
    std::string strCoVe = "1.4.2";
    std::array<uint8_t, 16> coVeData{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                     0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    std::array<uint16_t, 4> values{0x0111, 0x0222, 0x0333, 0x0444}; // sub-commands 0x11 to 0x14
    std::array<uint16_t, 3> values21{0x1234, 0x0001, 0xFFFF};
    std::array<uint16_t, 3> values22{0x0A0B, 0x0C0D, 0x0E0F};
    uint16_t nStatusFlag = 0x4000;
    std::array<uint8_t, 8> id64{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71};
    std::string strObeAnswer = "ok";
    bool bOtmOn = false;
    std::array<uint16_t, 3> corA{};
    unsigned nCorAFrames = 0;

    // Commands that get no answer line at all (the reply byte still comes).
    std::set<std::string> silent;
    // Answers of 0xC9 sub-commands that are left out, by sub-command: how many times.
    std::map<uint8_t, unsigned> c9Withheld;
    // Module queries answered by a status line first (the value follows on the next line).
    bool bStatusLineFirst = false;
    // The module ends its lines (status line and value) with CR LF instead of the instrument's line end.
    bool bModuleCrLf = false;
    unsigned nConNokAnswers = 0; // "@ID@" answers that report the lost module connection
    unsigned nBbsRefusals = 0;   // "BBS" answers that are not "ok"
    bool bModuleBootloader = false;
    // The instrument's own bootloader: the reset that opened it and the probe and exit counts then.
    bool bResetSeen = false;
    unsigned nProbesAtReset = 0, nExitsAtReset = 0;
    bool bStartInBootloader = false; // the instrument sits in its bootloader from power-on
    unsigned nResets = 0;
    std::vector<std::string> commands; // every text command line, in order
};

SLiveState& Live(CInstrument& instrument);
// The instrument's own bootloader runs (so "@ID@" goes unanswered).
bool LiveInBootloader(CInstrument& instrument);

std::span<const STextCommand> LiveTextCommands(bool shortExit);
std::span<const SBinaryCommand> LiveBinaryCommands();

std::unique_ptr<IDialect> MakeLiveFrameDialect();

} // namespace wzsim
