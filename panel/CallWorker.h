// The one thread on which the panel's library calls wait, so the window's thread never does. A call
// runs there and returns its completion, which the worker hands to the poster it was made with; the
// poster brings it to the window's thread. One call at a time, none queued.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace Panel
{

class CCallWorker
{
public:
    // Runs on the window's thread once the call has returned.
    using FCompletion = std::function<void()>;
    // Runs on the worker's thread and must touch nothing the window owns: what it needs it carries.
    using FCall = std::function<FCompletion()>;
    // Called on the worker's thread, never after Abandon has returned: hands the completion to the
    // window's thread.
    using FPost = std::function<void(FCompletion)>;

    explicit CCallWorker(FPost post);
    // Abandons; the thread is joined when no call runs, else it is left to end after its call (the
    // library's stop at process exit ends a call that would wait longer).
    ~CCallWorker();
    CCallWorker(const CCallWorker&) = delete;
    CCallWorker& operator=(const CCallWorker&) = delete;

    // False, and nothing happens, while an earlier call's completion is still to come or after Abandon.
    bool Start(FCall call);
    // A call has been started and its completion has not run yet. Window's thread only.
    bool Busy() const { return m_bBusy; }
    // No completion is posted any more, nor run if one was posted already; no call starts.
    void Abandon();
    // Waits up to timeoutMs until no call is inside the library; true when none is. For a test that
    // abandoned a call and must let it end before the fake it runs on goes.
    bool WaitUntilIdle(int timeoutMs);

private:
    struct SShared;
    static void Serve(const std::shared_ptr<SShared>& shared);

    std::shared_ptr<SShared> m_pShared;
    std::thread m_Thread;
    bool m_bBusy = false;
};

} // namespace Panel
