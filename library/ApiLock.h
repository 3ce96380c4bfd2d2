// The API lock: serialises the exported functions that use instruments. A mutex of its own kind, so
// that the library's stop can bound its wait for a call that does not let go, and a forked child can
// take it over free.
#pragma once

#include "util/Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Device
{

class CApiLock
{
public:
    void lock()
    {
        std::unique_lock guard(m_Lock);
        m_Free.wait(guard, [&] { return !m_bHeld; });
        m_bHeld = true;
    }
    bool try_lock()
    {
        std::lock_guard guard(m_Lock);
        if (m_bHeld) return false;
        m_bHeld = true;
        return true;
    }
    // The wait is measured on the clock seam, as the device thread's stop measures its own.
    bool try_lock_for(std::chrono::milliseconds wait)
    {
        const uint64_t deadline = wz::NowMs() + static_cast<uint64_t>(wait.count());
        std::unique_lock guard(m_Lock);
        while (m_bHeld)
        {
            if (wz::NowMs() >= deadline) return false;
            m_Free.wait_for(guard, std::chrono::milliseconds(10));
        }
        m_bHeld = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard guard(m_Lock);
            m_bHeld = false;
        }
        m_Free.notify_one();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Free;
    bool m_bHeld = false;
};

} // namespace Device
