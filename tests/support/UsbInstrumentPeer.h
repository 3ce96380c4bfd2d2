// Plugs a simulated instrument into a fake USB device or HID probe. On a USB device, what the host sends
// on the bulk out endpoint goes to the instrument, and its answer comes back on the bulk in endpoint in
// packets of the endpoint's size; on a probe, host messages of the mailbox go to the instrument and its
// answer comes back as probe messages of the mailbox's room. Each piece is ready after the instrument's
// delays.
#pragma once

#include "tests/support/FakeHidBackend.h"
#include "tests/support/FakeUsbBackend.h"
#include "tools/wzsim/Instrument.h"

#include <cstdint>

namespace wztest
{

// The instrument must outlive the device's use of the peer.
void AttachUsbInstrument(CFakeUsbDevice& device, wzsim::CInstrument& instrument, uint8_t outEndpoint = 0x01,
                         uint8_t inEndpoint = 0x81, uint16_t packetSize = 64);

// payloadRoom: the mailbox's feature report length less its three header bytes.
void AttachProbeInstrument(CFakeProbe& probe, wzsim::CInstrument& instrument, uint32_t payloadRoom);

} // namespace wztest
