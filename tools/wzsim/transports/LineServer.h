// Serves a simulated instrument over one byte line at a time, on a thread of its own. The instrument
// logic is CInstrument's; this class moves its bytes: input to CInstrument::Receive, and the answer out
// with its real-time delays. Transports (pseudo-terminal, TCP, UDP) differ only in how a line is had
// and how bytes move on it, which the hooks below say.
//
// Every wait of the serving thread also watches a wake event, so destruction, HangUp() and the
// transports' own requests take effect at once, also in the middle of a delayed answer or while the
// host does not read.
#pragma once

#include "tools/wzsim/Instrument.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace wzsim
{

class CLineServer
{
public:
    virtual ~CLineServer();
    CLineServer(const CLineServer&) = delete;
    CLineServer& operator=(const CLineServer&) = delete;

    CInstrument& Instrument() { return m_Instrument; }
    // Drops the line for good, as an instrument that is switched off. Returns once it is closed.
    void HangUp();
    // False once the line has been dropped (by HangUp or the hang-up fault).
    bool IsServing() const { return !m_bClosed.load(); }

protected:
    // The instrument must outlive the server.
    explicit CLineServer(CInstrument& instrument);
    // Starts the serving thread: the last step of the most derived constructor.
    void Start();
    // Ends the serving thread: the first step of the most derived destructor, since the thread calls
    // the hooks. Safe to call twice.
    void Stop();
    // Wakes the serving thread, which then calls OnWake (for requests of the transport's own).
    void Wake();

    // ---- hooks, called on the serving thread only

    // The descriptor input arrives on and output goes out on; -1 while there is no line.
    virtual int LineFd() const = 0;
    // Called while there is no line: gets one (accept, connect) or returns after a wait, which must
    // watch the wake event (WaitReady, WaitForWake).
    virtual void AwaitLine();
    // What has arrived: a count above 0, 0 when nothing is to be taken now, -1 when the line is down.
    virtual ssize_t ReadInput(char* buffer, size_t size) = 0;
    // The line reads as down (peer gone, hang-up, failure).
    virtual void OnLineDown() = 0;
    // Writes from bytes: the count written, 0 when the line takes nothing now, -1 when it failed.
    virtual ssize_t WriteOutput(std::string_view bytes) = 0;
    // Closes whatever the transport holds, for good.
    virtual void CloseLine() = 0;
    // A wake that was not for the base (a reset request): the transport checks its own requests.
    virtual void OnWake() {}

    // ---- for the hooks

    // Waits up to ms (-1: no limit) for the wake event alone; true when woken (the wake is then handled:
    // check ShouldRun()).
    bool WaitForWake(int ms);
    enum class EReady
    {
        Ready,
        TimedOut,
        Woken, // handled already: check ShouldRun()
        Failed
    };
    // Waits up to ms (-1: no limit) until fd reports one of events, or the wake event.
    EReady WaitReady(int fd, short events, int ms, short* revents = nullptr);
    // The thread goes on serving: not stopped and not closed for good.
    bool ShouldRun() const { return !m_bStop.load() && !m_bClosed.load(); }

private:
    void Serve();
    void ServeInput();
    void Deliver(const SOutput& output);
    // Waits out an answer's delay, handling wakes meanwhile; false when serving this line ended.
    bool WaitDelay(uint32_t ms);
    bool WriteAll(std::string_view bytes);
    void HandleWake();
    void CloseForGood();

    CInstrument& m_Instrument;
    int m_nWakeFd = -1;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bHangUpRequested{false};
    std::atomic<bool> m_bClosed{false};
    std::mutex m_Mutex;
    std::condition_variable m_Closed;
    std::thread m_Thread;
};

} // namespace wzsim
