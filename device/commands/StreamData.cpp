/*
 * Implements ReadStreamData, which grows the vector one piece at a time so that memory follows the
 * bytes that actually arrive.
 */
#include "device/commands/StreamData.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace Device
{

bool ReadStreamData(StreamIO::CIoStream& stream, uint32_t length, std::vector<uint8_t>& data, size_t front)
{
    data.clear();
    if (stream.CanSeek())
    {
        const uint32_t end = stream.GetLength();
        const uint32_t position = stream.GetPosition();
        // The position is compared first, so end - position cannot wrap when the position lies
        // past the end.
        if (position > end || end - position < length) return false;
    }
    if (length > SIZE_MAX - front) return false;
    try
    {
        data.resize(front);
        const size_t total = front + length;
        while (data.size() < total)
        {
            const uint32_t piece =
                static_cast<uint32_t>(std::min<size_t>(kStreamDataPiece, total - data.size()));
            const size_t at = data.size();
            data.resize(at + piece);
            const uint32_t got = stream.Read(data.data() + at, piece);
            // Trims to what came, so after a short read data holds exactly the bytes received.
            data.resize(at + std::min(got, piece));
            if (got < piece) return false;
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

} // namespace Device
