#include "util/Clock.h"

#include "util/Deadline.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wz
{
namespace
{

class CSteadyClock final : public IClock
{
public:
    uint64_t NowMs() override
    {
        using namespace std::chrono;
        return static_cast<uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    bool SleepMs(uint32_t ms) override
    {
        if (ms == 0) return !IsCancelRaised();
        return PollFd(-1, 0, static_cast<int>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms)) != kPollCancelled;
    }
};

// Never destroyed: a device thread that the library's stop had to leave running may still read the
// clock while the process's static objects are destroyed at exit, and a destroyed clock is an object
// without its functions.
union USteadyClockStorage
{
    constexpr USteadyClockStorage() : clock() {}
    ~USteadyClockStorage() {}
    CSteadyClock clock;
};
constinit USteadyClockStorage g_SteadyClock;
constinit std::atomic<IClock*> g_pClock{&g_SteadyClock.clock};

int MakeCancelFd()
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) std::abort(); // no descriptors at load time: nothing sensible can run
    return fd;
}

// Made on first use; replaced in a forked child.
constinit std::atomic<int> g_nCancelFd{-1};

// The token of the work the thread runs, if any.
constinit thread_local const CCancelToken* t_pToken = nullptr;

int TokenFd()
{
    return t_pToken != nullptr ? t_pToken->Fd() : -1;
}

} // namespace

CCancelToken::CCancelToken() : m_nFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CCancelToken::~CCancelToken()
{
    if (m_nFd >= 0) close(m_nFd);
}

void CCancelToken::Raise()
{
    if (m_bRaised.exchange(true)) return;
    if (m_nFd >= 0)
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m_nFd, &one, sizeof one);
    }
    // A write that passed its gate before the flag was set has gone to the system once the gate is free;
    // one that waits for the line sees the descriptor above and ends.
    const std::lock_guard gate(m_WriteGate);
}

bool CCancelToken::IsRaised() const
{
    return m_bRaised.load();
}

CCancelScope::CCancelScope(const CCancelToken* token) : m_pPrevious(t_pToken)
{
    t_pToken = token;
}

CCancelScope::~CCancelScope()
{
    t_pToken = m_pPrevious;
}

CWriteGate::CWriteGate() : m_pToken(t_pToken)
{
    if (m_pToken != nullptr) m_pToken->m_WriteGate.lock();
}

CWriteGate::~CWriteGate()
{
    if (m_pToken != nullptr) m_pToken->m_WriteGate.unlock();
}

bool CWriteGate::IsShut() const
{
    return m_pToken != nullptr && m_pToken->IsRaised();
}

IClock& GetClock()
{
    return *g_pClock.load(std::memory_order_acquire);
}

IClock* SetClock(IClock* clock)
{
    return g_pClock.exchange(clock ? clock : &g_SteadyClock.clock, std::memory_order_acq_rel);
}

int CancelFd()
{
    int fd = g_nCancelFd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    int made = MakeCancelFd();
    if (g_nCancelFd.compare_exchange_strong(fd, made, std::memory_order_acq_rel)) return made;
    close(made); // another thread was first
    return fd;
}

void RenewCancelSignal()
{
    int old = g_nCancelFd.exchange(MakeCancelFd(), std::memory_order_acq_rel);
    if (old >= 0) close(old);
}

void RaiseCancel()
{
    uint64_t one = 1;
    // The counter only needs to be non-zero; a full counter (EAGAIN) is raised already.
    [[maybe_unused]] ssize_t n = write(CancelFd(), &one, sizeof one);
}

void ClearCancel()
{
    uint64_t value;
    while (read(CancelFd(), &value, sizeof value) > 0)
    {
    }
}

bool IsCancelRaised()
{
    if (t_pToken != nullptr && t_pToken->IsRaised()) return true;
    pollfd p{CancelFd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int PollFd(int fd, short events, int timeoutMs)
{
    return PollFdOrWake(fd, events, -1, timeoutMs);
}

int PollFdOrWake(int fd, short events, int wakeFd, int timeoutMs)
{
    const CDeadline deadline(timeoutMs < 0 ? -1 : timeoutMs);
    for (;;)
    {
        // Also covers a token without an eventfd.
        if (t_pToken != nullptr && t_pToken->IsRaised()) return kPollCancelled;
        // Unused slots hold -1, which poll skips.
        pollfd p[4] = {{CancelFd(), POLLIN, 0}, {TokenFd(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {fd, events, 0}};
        int r = poll(p, 4, deadline.RemainingMs());
        if (r < 0)
        {
            if (errno == EINTR) continue;
            return kPollFailed;
        }
        if ((p[0].revents | p[1].revents) & POLLIN) return kPollCancelled;
        if (wakeFd >= 0 && (p[2].revents & POLLIN)) return kPollWoken;
        if (r == 0) return 0;
        if (fd >= 0 && p[3].revents) return p[3].revents;
    }
}

} // namespace wz
