// Plugs a simulated instrument into an in-memory stream as its peer: every block the host writes goes
// to the instrument, and its answer is pushed back with the instrument's delays. The stream measures
// those delays on the clock seam, so under a virtual clock a slow instrument costs no real time.
//
// Header-only and written against the stream's Push and HangUp, so the simulator library does not
// depend on the test support library that holds the stream.
#pragma once

#include "tools/wzsim/Instrument.h"

#include <cstdint>
#include <string_view>

namespace wzsim
{

template <class TStream> void DeliverOutput(TStream& stream, const SOutput& output)
{
    uint32_t at = 0;
    for (const SChunk& chunk : output.chunks)
    {
        at += chunk.nDelayMs;
        stream.Push(chunk.strBytes, at);
    }
    if (output.bHangUp) stream.HangUp();
}

// The instrument must outlive the stream's use of the peer.
template <class TStream> void AttachInstrument(TStream& stream, CInstrument& instrument)
{
    stream.SetPeer(
        [&instrument](TStream& s, const uint8_t* data, size_t count) {
            DeliverOutput(s,
                          instrument.Receive(std::string_view(reinterpret_cast<const char*>(data), count)));
        });
}

} // namespace wzsim
