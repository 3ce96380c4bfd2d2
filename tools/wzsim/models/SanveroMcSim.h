// The Sanvero MC's command 0xC8: the first data byte is a sub-command. Short payloads come in the
// ordinary frame; a long one is announced by the header [sub-command, 24-bit length] (status 0 in
// answer), then written raw, then answered by a status (0, 1 to 238 with that many bytes, 239 with a
// zero byte and a 24-bit length, or an error status). Sub-commands 14 to 16 take a text, 17 answers one.
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace wzsim
{

struct SUsMcState
{
    static constexpr uint32_t kLongFrom = 64;

    std::map<uint8_t, std::string> texts; // the last text of sub-commands 14, 15 and 16
    std::string strText17 = "MC-2.7";     // what sub-command 17 answers (a zero byte follows)
    std::string strLongPayload;           // the last long payload, its first byte included
    unsigned nLongPayloads = 0;
    // How a long payload is answered: the status byte, and for 1 to 238 or 239 the answer bytes.
    uint8_t nLongStatus = 0;
    std::string strLongAnswer;
    uint8_t nShortStatus = 0; // answered to short payloads of other sub-commands
};

SUsMcState& UsMc(CInstrument& instrument);

std::span<const SBinaryCommand> SanveroMcBinaryCommands();

} // namespace wzsim
