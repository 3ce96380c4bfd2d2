// The Durovan 3's probe: registers set and cleared with 0xE0, the name query "PNAM?" that tells when the
// probe is ready, and the 20-byte parameter block behind 0xF3 (read, write, commit).
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wzsim
{

struct SProbeState
{
    static constexpr size_t kBlockBytes = 20;

    std::set<uint8_t> registers;                   // the registers set now
    std::vector<std::pair<uint8_t, bool>> history; // every set (true) and clear (false), in order
    std::set<uint8_t> refused;                     // registers whose set is answered with an error
    unsigned nReadyAfterPolls = 2;                 // "PNAM?" answers ready from this poll on
    bool bNeverReady = false;
    unsigned nPolls = 0;                                     // "PNAM?" since 0xF0 was set
    std::array<uint8_t, kBlockBytes> block{};                // what a block read answers
    std::optional<std::array<uint8_t, kBlockBytes>> pending; // written, not yet committed
    unsigned nCommits = 0;

    SProbeState();
};

SProbeState& Probe(CInstrument& instrument);

std::string AnswerProbeName(CInstrument& instrument, std::string_view arguments);

inline constexpr STextCommand kDurovan3Commands[] = {{"PNAM?", &AnswerProbeName}};

// 0xE0 (registers) and 0xF3 (parameter block).
std::span<const SBinaryCommand> Durovan3BinaryCommands();

} // namespace wzsim
