// The deadline of a bounded wait on a descriptor, on the steady clock (poll waits in real time, whatever
// clock the library runs on).
//
// What is left is rounded up to whole milliseconds: a wait of 1 ms with 0.4 ms gone still sleeps, so
// every wait lasts its time-out, and its last millisecond is never a busy loop of zero-length polls.
#pragma once

#include <chrono>
#include <cstdint>

namespace wz
{

class CDeadline
{
public:
    // ms milliseconds from now; a negative ms means no limit.
    explicit CDeadline(int64_t ms);

    // Milliseconds left, rounded up: 0 once the deadline has passed, at most INT_MAX; -1 without a limit.
    int RemainingMs() const;
    bool IsUnlimited() const { return m_bUnlimited; }

private:
    bool m_bUnlimited;
    std::chrono::steady_clock::time_point m_End;
};

} // namespace wz
