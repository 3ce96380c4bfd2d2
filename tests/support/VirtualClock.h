// A clock whose sleeps advance time at once, so tests of fixed waits and long time-outs run fast.
#pragma once

#include "util/Clock.h"

#include <atomic>
#include <cstdint>

namespace wztest
{

class CVirtualClock final : public wz::IClock
{
public:
    explicit CVirtualClock(uint64_t startMs = 1'000'000) : m_nNow(startMs) {}
    uint64_t NowMs() override { return m_nNow.load(); }
    bool SleepMs(uint32_t ms) override
    {
        m_nSlept += ms;
        m_nNow += ms;
        return !wz::IsCancelRaised();
    }
    void Advance(uint64_t ms) { m_nNow += ms; }
    // Total of all sleeps since construction.
    uint64_t SleptMs() const { return m_nSlept.load(); }

private:
    std::atomic<uint64_t> m_nNow;
    std::atomic<uint64_t> m_nSlept{0};
};

// Installs a virtual clock for the scope of a test and restores the previous clock afterwards.
class CScopedVirtualClock
{
public:
    explicit CScopedVirtualClock(uint64_t startMs = 1'000'000)
        : m_Clock(startMs), m_pPrevious(wz::SetClock(&m_Clock))
    {
    }
    ~CScopedVirtualClock() { wz::SetClock(m_pPrevious); }
    CVirtualClock& operator*() { return m_Clock; }
    CVirtualClock* operator->() { return &m_Clock; }

private:
    CVirtualClock m_Clock;
    wz::IClock* m_pPrevious;
};

} // namespace wztest
