// Bounds every call into the library, so a stuck call fails the campaign instead of hanging it. The
// library runs its calls one at a time across all threads, so a call may first wait behind the others:
// the watchdog bounds the library's progress instead, and a stretch without any call ending that is
// longer than the largest bound of the calls then waiting means one of them is stuck. Then it prints
// the calls waiting and the report it was given (the seed and the histories), kills the simulators and
// ends the program with status 3.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace wzcampaign
{

class CWatchdog
{
public:
    explicit CWatchdog(std::function<std::string()> report);
    ~CWatchdog();
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // A call begins that ends within boundMs of its turn; the number to end it with.
    uint64_t Enter(std::string what, int64_t boundMs);
    void Leave(uint64_t call);

private:
    struct SCall
    {
        std::string strWhat;
        int64_t nBoundNs = 0;
        int64_t nSinceNs = 0;
    };
    void Run();

    std::function<std::string()> m_Report;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::map<uint64_t, SCall> m_Calls;
    uint64_t m_nNext = 1;
    int64_t m_nProgressNs = 0;
    bool m_bStop = false;
    std::thread m_Thread;
};

} // namespace wzcampaign
