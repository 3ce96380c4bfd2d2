/*
 * Enter and Leave share one lock to keep a map of calls in progress and the time of the last
 * progress, notifying the thread in Run. That thread sleeps while the map is empty, then until the
 * last progress plus the largest bound of the waiting calls. Any Leave moves the progress time
 * forward, so the deadline restarts whenever any call ends.
 */
#include "tests/library/campaign/Watchdog.h"

#include "tests/library/campaign/SimProcess.h"
#include "tests/library/campaign/WireRecord.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace wzcampaign
{

CWatchdog::CWatchdog(std::function<std::string()> report) : m_Report(std::move(report))
{
    m_nProgressNs = NowNs();
    m_Thread = std::thread([this] { Run(); });
}

CWatchdog::~CWatchdog()
{
    {
        std::lock_guard lock(m_Lock);
        m_bStop = true;
    }
    m_Changed.notify_all();
    m_Thread.join();
}

uint64_t CWatchdog::Enter(std::string what, int64_t boundMs)
{
    std::lock_guard lock(m_Lock);
    const int64_t now = NowNs();
    // After an idle stretch, progress restarts at this call's entry, so the idle time does not
    // count against it.
    if (m_Calls.empty()) m_nProgressNs = now;
    const uint64_t call = m_nNext++;
    // Bounds are kept in nanoseconds: 2000 ms becomes 2,000,000,000.
    m_Calls[call] = {std::move(what), boundMs * 1000000, now};
    m_Changed.notify_all();
    return call;
}

void CWatchdog::Leave(uint64_t call)
{
    std::lock_guard lock(m_Lock);
    m_Calls.erase(call);
    m_nProgressNs = NowNs();
    m_Changed.notify_all();
}

void CWatchdog::Run()
{
    std::unique_lock lock(m_Lock);
    while (!m_bStop)
    {
        if (m_Calls.empty())
        {
            m_Changed.wait(lock);
            continue;
        }
        int64_t bound = 0;
        // With calls bounded at 2000 and 500 ms waiting and the last Leave at time t, the deadline
        // is t + 2000 ms.
        for (const auto& [id, call] : m_Calls)
            bound = std::max(bound, call.nBoundNs);
        const int64_t deadline = m_nProgressNs + bound;
        const int64_t now = NowNs();
        if (now < deadline)
        {
            // An Enter, a Leave, stop or a spurious wakeup returns early, and continue works out
            // the deadline again.
            m_Changed.wait_for(lock, std::chrono::nanoseconds(deadline - now));
            continue;
        }
        std::string text = "\nCAMPAIGN STUCK: no call into the library ended for " +
                           std::to_string((now - m_nProgressNs) / 1000000) + " ms; the calls waiting:\n";
        for (const auto& [id, call] : m_Calls)
            text += "  " + call.strWhat + " (bound " + std::to_string(call.nBoundNs / 1000000) +
                    " ms, since " + std::to_string(static_cast<int64_t>(SinceStartMs(call.nSinceNs))) +
                    " ms)\n";
        // The report callback runs without this lock held.
        lock.unlock();
        text += m_Report();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        // _exit skips destructors, so the simulators are killed here and stderr is flushed above.
        StopEverySimulator();
        _exit(3);
    }
}

} // namespace wzcampaign
