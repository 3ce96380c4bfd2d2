#include "util/Timers.h"

#include "util/Clock.h"

#include <limits>

namespace
{

// Keeps every reading away from 0 (the failed reading), even for a clock that starts at 0.
constexpr uint64_t kReadingOffset = 1;

} // namespace

bool TicksNow(uint64_t& out)
{
    uint64_t ms = wz::NowMs();
    if (ms > std::numeric_limits<uint64_t>::max() - kReadingOffset)
    {
        out = 0;
        return false;
    }
    out = ms + kReadingOffset;
    return true;
}

uint64_t ElapsedMs(uint64_t start, uint64_t end)
{
    if (end <= start) return 0;
    uint64_t ticks = end - start;
    // Dividing first keeps (end - start) * 1000 from overflowing for long spans.
    return ticks / kTicksPerSecond * 1000 + ticks % kTicksPerSecond * 1000 / kTicksPerSecond;
}
