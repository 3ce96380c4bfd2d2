// Reading a known count of bytes from a stream into memory without trusting the count: an update
// package's, a caller's or an instrument's length is allocated only as the bytes arrive.
#pragma once

#include "streamio/IoStream.h"

#include <cstdint>
#include <vector>

namespace Device
{

// The most read from a stream at once, and so the most allocated ahead of the bytes.
inline constexpr uint32_t kStreamDataPiece = 1 << 20;

// Reads length bytes from the stream's current position into data, in pieces of kStreamDataPiece. False
// when fewer came or memory ran out (data then holds what came). A seekable stream that does not hold
// length bytes from its position fails before anything is read. Stream exceptions pass.
// With front, data begins with that many zero bytes before the bytes read: room for a head that goes
// out in the same write.
bool ReadStreamData(StreamIO::CIoStream& stream, uint32_t length, std::vector<uint8_t>& data,
                    size_t front = 0);

} // namespace Device
