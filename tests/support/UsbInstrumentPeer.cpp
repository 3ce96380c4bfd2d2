#include "tests/support/UsbInstrumentPeer.h"

#include <algorithm>
#include <string_view>

namespace wztest
{

namespace
{

// Calls deliver(piece, readyAfterMs) for every piece of at most pieceSize bytes of the instrument's
// answer, with a zero-length piece after a chunk of whole pieces when endWholePieces is set.
template <class TDeliver>
void SplitOutput(const wzsim::SOutput& output, size_t pieceSize, bool endWholePieces, TDeliver deliver)
{
    uint32_t at = 0;
    for (const wzsim::SChunk& chunk : output.chunks)
    {
        at += chunk.nDelayMs;
        std::string_view rest = chunk.strBytes;
        while (!rest.empty())
        {
            std::string_view piece = rest.substr(0, std::min(rest.size(), pieceSize));
            deliver(piece, at);
            rest.remove_prefix(piece.size());
        }
        if (endWholePieces && !chunk.strBytes.empty() && chunk.strBytes.size() % pieceSize == 0)
            deliver(std::string_view(), at);
    }
}

wzsim::SOutput Receive(wzsim::CInstrument& instrument, const std::vector<uint8_t>& data)
{
    return instrument.Receive(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

} // namespace

void AttachUsbInstrument(CFakeUsbDevice& device, wzsim::CInstrument& instrument, uint8_t outEndpoint,
                         uint8_t inEndpoint, uint16_t packetSize)
{
    device.SetPeer(
        [&instrument, outEndpoint, inEndpoint, packetSize](CFakeUsbDevice& self, uint8_t endpoint,
                                                           const CFakeUsbDevice::Bytes& data)
        {
            if (endpoint != outEndpoint || data.empty()) return;
            // A device ends a transfer of whole packets with a zero-length one, or the host keeps waiting.
            SplitOutput(Receive(instrument, data), packetSize, true,
                        [&](std::string_view packet, uint32_t at)
                        { self.QueuePacket(inEndpoint, packet, at); });
        });
}

void AttachProbeInstrument(CFakeProbe& probe, wzsim::CInstrument& instrument, uint32_t payloadRoom)
{
    probe.SetHostPeer(
        [&instrument, payloadRoom](CFakeProbe& self, const std::vector<uint8_t>& payload)
        {
            SplitOutput(Receive(instrument, payload), payloadRoom, false,
                        [&](std::string_view piece, uint32_t at)
                        { self.PostMessage(std::vector<uint8_t>(piece.begin(), piece.end()), at); });
        });
}

} // namespace wztest
