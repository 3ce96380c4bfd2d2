// Millisecond time and sleeping behind one seam, and the process-wide cancel signal.
//
// Everything in the library that measures time or sleeps goes through GetClock(), so tests can install
// a virtual clock whose sleeps advance time at once. Blocking waits on descriptors (poll) use real time
// for their deadline but also watch CancelFd(), so a stop can end every wait cooperatively, and the
// calling thread's CCancelToken, so one job can be ended without touching the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace wz
{

class IClock
{
public:
    virtual ~IClock() = default;
    // Milliseconds on a monotonic scale; only differences mean anything.
    virtual uint64_t NowMs() = 0;
    // Sleeps for ms milliseconds or until the cancel signal is raised; false when cancelled.
    virtual bool SleepMs(uint32_t ms) = 0;
};

// The clock in force: the steady clock unless a test installed another.
IClock& GetClock();
// Installs a clock (null restores the steady clock); returns the previous one. Not thread-safe
// against concurrent users of the clock: install before the threads that use it start.
IClock* SetClock(IClock* clock);

inline uint64_t NowMs()
{
    return GetClock().NowMs();
}
inline bool SleepMs(uint32_t ms)
{
    return GetClock().SleepMs(ms);
}

// The process-wide cancel signal: an eventfd that stays readable while the signal is raised.
// Waits that must end when the library stops add it to their poll set.
int CancelFd();
// For a forked child only (while it has one thread): a cancel signal of its own, cleared. The
// inherited eventfd is the parent's own object, so raising it would end the parent's waits too.
void RenewCancelSignal();
void RaiseCancel();
void ClearCancel();
// The process-wide signal, or the token installed on the calling thread.
bool IsCancelRaised();

// The cancel signal of one piece of work (a device-thread job), beside the process-wide one: while it is
// installed on a thread (CCancelScope), every wait of that thread also ends when it is raised, and
// IsCancelRaised() answers true there. Other threads never see it. Raising it again, or after the work
// has ended, does nothing more.
//
// A raise is in force against writes from its return on: a write of the work begins under a CWriteGate,
// and Raise() waits for a write that began before it to have been handed to the system (or to have
// ended at the raise, if it waited for the line), so once Raise() has returned the work writes nothing
// more to its instrument.
class CCancelToken
{
public:
    CCancelToken();
    ~CCancelToken();
    CCancelToken(const CCancelToken&) = delete;
    CCancelToken& operator=(const CCancelToken&) = delete;

    void Raise();
    bool IsRaised() const;
    // Readable once raised; -1 when no eventfd could be had, so waits are not ended early (the work then
    // only sees IsRaised()).
    int Fd() const { return m_nFd; }

private:
    friend class CWriteGate;
    int m_nFd;
    std::atomic<bool> m_bRaised{false};
    mutable std::mutex m_WriteGate;
};

// Installs a token (null: none) for the calling thread for the scope's lifetime.
class CCancelScope
{
public:
    explicit CCancelScope(const CCancelToken* token);
    ~CCancelScope();
    CCancelScope(const CCancelScope&) = delete;
    CCancelScope& operator=(const CCancelScope&) = delete;

private:
    const CCancelToken* m_pPrevious;
};

// Held by a stream for the whole of one write to an instrument, from before its first byte: while the
// calling thread's token is raised (IsShut) the write sends nothing and returns 0. The token's Raise() waits
// for a gate held meanwhile; the write's waits for the line end at the raise, so that wait is one system
// call. Without a token installed the gate holds nothing and is never shut: the process-wide signal
// does not stop writes (what a driver says as it goes at the library's stop still goes out).
class CWriteGate
{
public:
    CWriteGate();
    ~CWriteGate();
    CWriteGate(const CWriteGate&) = delete;
    CWriteGate& operator=(const CWriteGate&) = delete;

    bool IsShut() const;

private:
    const CCancelToken* m_pToken;
};

// What PollFd and PollFdOrWake return besides the revents of fd (0 on time-out).
inline constexpr int kPollCancelled = -1; // the cancel signal (or the calling thread's token) was raised
inline constexpr int kPollFailed = -2;    // poll failed, errno kept
inline constexpr int kPollWoken = -3;     // the caller's wake descriptor became readable

// Waits until fd is ready for the given poll events, the time-out runs out (-1 = no limit) or the
// cancel signal (or the calling thread's token) is raised. Returns the poll revents of fd (0 on
// time-out), kPollCancelled or kPollFailed. EINTR restarts the wait with the time left.
int PollFd(int fd, short events, int timeoutMs);
// As PollFd, and also ends when wakeFd (an eventfd of the caller's, -1 for none) is readable:
// kPollWoken.
int PollFdOrWake(int fd, short events, int wakeFd, int timeoutMs);

} // namespace wz
