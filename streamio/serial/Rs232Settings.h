// The serial-port settings record that every instrument driver holds and the serial stream applies.
// It is copied whole between a driver and the stream; the stream never keeps a pointer to a driver's record.
#pragma once

#include <cstdint>

namespace StreamIO
{

// A record is accepted only with this marker.
inline constexpr uint32_t kRs232SettingsMarker = 0xA500;

enum NRs232Parity : uint32_t
{
    rpNone = 0,
    rpEven = 1,
    rpOdd = 2,
    rpMark = 3,
    rpSpace = 4,
};

enum NRs232StopBits : uint32_t
{
    rsOne = 0,
    rsOneAndHalf = 1,
    rsTwo = 2,
};

// Bits of nFlow.
enum NRs232Flow : uint8_t
{
    rfXonXoff = 0x01, // software flow control in both directions
    rfDsrDtr = 0x02,  // DSR/DTR handshake
    rfCtsRts = 0x04,  // CTS/RTS handshake
    rfRtsOff = 0x08,  // RTS held off, whatever rfCtsRts asks
};

struct SRs232Settings
{
    uint32_t nMarker = kRs232SettingsMarker;
    uint32_t nBaudRate = 9600;
    uint8_t nDataBits = 8;
    uint32_t nParity = rpNone;
    uint32_t nStopBits = rsOne;
    uint8_t nFlow = 0;
    uint16_t nRxQueue = 1024;   // receive queue size asked of the driver, bytes
    uint16_t nTxQueue = 256;    // transmit queue size, bytes
    int32_t nReadTimeout = 500; // ms for a whole Read, -1 = no limit
    int32_t nWriteTimeout = 10; // ms added to 50 ms per written byte, -1 = no limit

    bool operator==(const SRs232Settings&) const = default;
};

// The record with every field 0, as a failed read of the port's settings leaves it.
inline SRs232Settings ZeroRs232Settings()
{
    SRs232Settings s;
    s.nMarker = 0;
    s.nBaudRate = 0;
    s.nDataBits = 0;
    s.nParity = 0;
    s.nStopBits = 0;
    s.nFlow = 0;
    s.nRxQueue = 0;
    s.nTxQueue = 0;
    s.nReadTimeout = 0;
    s.nWriteTimeout = 0;
    return s;
}

} // namespace StreamIO
