// The Nolvest's output: it is asked nothing and sends number lines (line feed, the number as ASCII
// text, carriage return) on its own, one every interval.
#pragma once

#include "tools/wzsim/Instrument.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wzsim
{

struct SNumberLineState
{
    std::vector<std::string> values = {"12.5", "13", "-1", "99999", "250.25 mm", "7.75"};
    uint32_t nIntervalMs = 100; // between two lines
    size_t nNext = 0;           // the value the next line carries (they repeat)
};

SNumberLineState& NumberLines(CInstrument& instrument);

// The next count lines the instrument sends, each nIntervalMs after the one before; nothing while the
// instrument is silent or hung up.
SOutput NumberLineOutput(CInstrument& instrument, size_t count);

// Delivers that output to an in-memory stream with its delays (see ScriptedPeer.h).
template <class TStream> void PushNumberLines(TStream& stream, CInstrument& instrument, size_t count)
{
    uint32_t at = 0;
    for (const SChunk& chunk : NumberLineOutput(instrument, count).chunks)
    {
        at += chunk.nDelayMs;
        stream.Push(chunk.strBytes, at);
    }
}

} // namespace wzsim
