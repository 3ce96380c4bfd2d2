/*
 * Builds number-line output from the instrument's SNumberLineState; nNext persists, so each call
 * continues the cycle where the last one stopped.
 */
#include "tools/wzsim/models/NumberLines.h"

namespace wzsim
{

SNumberLineState& NumberLines(CInstrument& instrument)
{
    return instrument.State<SNumberLineState>();
}

SOutput NumberLineOutput(CInstrument& instrument, size_t count)
{
    SOutput output;
    SNumberLineState& lines = NumberLines(instrument);
    if (instrument.GetFaults().bSilent || instrument.IsHungUp() || lines.values.empty()) return output;
    for (size_t i = 0; i < count; ++i)
    {
        // The empty check above keeps this modulo off zero; with six values, nNext 7 sends
        // values[1].
        output.chunks.push_back(
            {"\n" + lines.values[lines.nNext % lines.values.size()] + "\r", lines.nIntervalMs});
        ++lines.nNext;
    }
    return output;
}

} // namespace wzsim
