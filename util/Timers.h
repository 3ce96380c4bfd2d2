// A millisecond stopwatch for the transports' read and write time-outs.
//
// Readings come from the clock seam (util/Clock.h), so a test's virtual clock drives them too. A
// reading is never 0: callers take 0 for a clock that does not work and report their time-out at once.
#pragma once

#include <cstdint>

// Counter ticks per second.
constexpr uint64_t kTicksPerSecond = 1000;

// Reads the counter into out; on failure out is 0 and the result false.
bool TicksNow(uint64_t& out);
// Milliseconds from start to end; 0 when end lies before start.
uint64_t ElapsedMs(uint64_t start, uint64_t end);
