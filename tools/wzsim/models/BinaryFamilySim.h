// The binary-command family (Tessima, Morvessa, Fentaro, Kettrin): long payloads in the raw frame
// 0xC1, command, payload (no length, no check), answered by one status byte; and the Tessima's 0xD0
// exchange, whose payload '0' is answered by 129 bytes and no status.
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace wzsim
{

struct SRawFrameState
{
    static constexpr size_t kD0Bytes = 129;

    // The commands that take a raw payload, with its length: the instrument knows how long each of
    // its long commands is, since the frame does not say.
    std::map<uint8_t, size_t> lengths;
    std::map<uint8_t, uint8_t> status;       // answered after the payload; 0 unless set
    std::map<uint8_t, std::string> received; // the last payload of each command
    std::string strD0Answer;                 // the Tessima's 129 bytes
    bool bD0Short = false;                   // answer only 128 of them

    SRawFrameState();
};

SRawFrameState& RawFrames(CInstrument& instrument);

// The raw frames of the commands the state gives a length; the Tessima's also answer its 0xD0.
std::span<const SBinaryCommand> BinaryFamilyCommands();
std::span<const SBinaryCommand> TessimaBinaryCommands();

} // namespace wzsim
