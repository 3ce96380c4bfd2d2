#include "device/jobs/DeviceThread.h"

#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/jobs/DeviceHold.h"
#include "device/texts/MessageReport.h"
#include "device/texts/StringTable.h"
#include "streamio/IoStream.h"
#include "util/Clock.h"
#include "util/ForkChild.h"
#include "util/NeverDestroyed.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Device
{
namespace
{

// What the thread and its stopper share. Held by both through a shared_ptr, so a thread that is
// detached at stop keeps its events alive until it returns.
struct SThreadState
{
    std::mutex lock;
    std::condition_variable changed;
    bool bQuit = false;
    bool bJob = false;
    bool bIdle = true;
    // Set once the thread function has returned or is about to; read under g_ThreadLock when posting.
    std::atomic<bool> bEnded{false};
    int nExitCode = 0;
};

struct SDeviceThread
{
    std::shared_ptr<SThreadState> pState;
    std::thread thread;
};

constexpr int kExitQuit = 0;
constexpr int kExitUnhandled = -1;

// Guards g_pDeviceThread; taken by callers that start, post to or stop the thread, never by the thread.
constinit std::mutex g_HandleLock;
constinit SDeviceThread* g_pDeviceThread = nullptr;
// Set from the first step of a stop until the next start: no job is queued and no thread is started,
// so nothing posted while the library goes away outlives it.
constinit std::atomic<bool> g_bStopped{false};

// Threads a stop had to leave running (a job that ignored the cancel signal), until they are seen to
// have ended; guarded by g_HandleLock. What they may still use must outlive them.
std::vector<std::shared_ptr<SThreadState>>& DetachedThreads()
{
    return wz::NeverDestroyed<std::vector<std::shared_ptr<SThreadState>>>();
}

// Forgets the detached threads that have ended; true when none is left. Call under g_HandleLock.
bool NoDetachedThreadLeftLocked()
{
    std::vector<std::shared_ptr<SThreadState>>& detached = DetachedThreads();
    std::erase_if(detached, [](const std::shared_ptr<SThreadState>& state) { return state->bEnded.load(); });
    return detached.empty();
}

std::list<SJobEntry>& TheJobList()
{
    return wz::NeverDestroyed<std::list<SJobEntry>>();
}

// Reports the end of a job that did not (or not fully) run. Never throws.
void SendClosingReport(SJobEntry& job)
{
    if (job.pCallback == nullptr || job.bClosed) return;
    job.bClosed = true;
    try
    {
        if (job.nKind == jkUpdate || job.nKind == jkUpdateWithOption)
        {
            std::wstring message = GetString(idsAborted);
            job.pCallback->OnUpdateFinished(message, 9);
        }
        else
        {
            job.pCallback->OnDeviceFound(nullptr);
        }
    }
    catch (...)
    {
    }
}

// Settles jobs that will never run. The instruments of dropped update jobs are put back into their
// normal mode when restore is set; this talks to them, so it runs outside every lock.
void SettleJobs(std::list<SJobEntry>& jobs, bool restore)
{
    for (SJobEntry& job : jobs)
    {
        if (restore && job.pDevice != nullptr)
        {
            try
            {
                job.pDevice->RestoreNormalMode();
            }
            catch (...)
            {
            }
        }
        delete job.pPackageStream;
        job.pPackageStream = nullptr;
        // Released before the report, so a receiver may use the instrument as soon as it hears.
        job.pDeviceHold.reset();
        SendClosingReport(job);
    }
    jobs.clear();
}

// Takes every queued job out of the list; the caller settles them after releasing the lock.
std::list<SJobEntry> TakeQueuedJobs()
{
    std::lock_guard guard(g_ThreadLock);
    std::list<SJobEntry> taken;
    taken.splice(taken.end(), TheJobList());
    return taken;
}

void RunJob(SJobEntry& job)
{
    const wz::CCancelScope cancel(job.pCancel.get());
    switch (job.nKind)
    {
    case jkConnect:
        RunConnectJob(job);
        break;
    case jkUpdate:
    case jkUpdateWithOption:
        RunUpdateJob(job);
        break;
    case jkReconnect:
        RunReconnectJob(job);
        break;
    default:
        SendClosingReport(job);
        break;
    }
}

bool QuitRequested(SThreadState& state)
{
    std::lock_guard guard(state.lock);
    return state.bQuit;
}

// The next job to run, or false when the queue is empty, quit was asked for or an abort dropped the
// queue (the dropped jobs are then in dropped).
bool TakeNextJob(SThreadState& state, SJobEntry& job, std::list<SJobEntry>& dropped)
{
    if (QuitRequested(state)) return false;
    std::lock_guard guard(g_ThreadLock);
    std::list<SJobEntry>& list = TheJobList();
    if (g_bAbortRequested)
    {
        dropped.splice(dropped.end(), list);
        return false;
    }
    if (list.empty()) return false;
    job = std::move(list.front());
    list.pop_front();
    return true;
}

// Waits for a job or the quit request; true for a job.
bool WaitForWork(SThreadState& state)
{
    std::unique_lock lock(state.lock);
    state.bIdle = true;
    state.changed.wait(lock, [&] { return state.bQuit || state.bJob; });
    state.bIdle = false;
    if (state.bQuit) return false;
    // Reset before the queue is read, so a job queued meanwhile is taken in this pass.
    state.bJob = false;
    return true;
}

// Runs jobs until quit; current is the job in progress, for the catch-all.
int RunJobLoop(SThreadState& state, SJobEntry& current)
{
    for (;;)
    {
        // A thread detached at stop must not clear the flag for its successor.
        if (QuitRequested(state)) return kExitQuit;
        SetAbortRequested(false);
        if (!WaitForWork(state)) return kExitQuit;
        std::list<SJobEntry> dropped;
        while (TakeNextJob(state, current, dropped))
        {
            RunJob(current);
            current = SJobEntry();
        }
        SettleJobs(dropped, true);
    }
}

void MarkEnded(SThreadState& state, int code)
{
    {
        std::lock_guard guard(g_ThreadLock);
        state.bEnded = true;
    }
    std::lock_guard guard(state.lock);
    state.nExitCode = code;
    state.changed.notify_all();
}

int DeviceThreadProc(std::shared_ptr<SThreadState> state)
{
    int code = kExitQuit;
    SJobEntry current;
    try
    {
        code = RunJobLoop(*state, current);
    }
    catch (...)
    {
        code = kExitUnhandled;
        try
        {
            ReportMessage(mkFatalError, L"Unhandled exception in Device Thread.", nullptr, __FILE__,
                          __LINE__);
        }
        catch (...)
        {
        }
    }
    // No job runs on this thread any more: mark it ended first, so nothing new is queued for it, then
    // settle what is still queued, so no waiter waits for a job that never runs. After a quit the
    // stop settles the queue itself, and the queue may already belong to a successor thread.
    // The failed job's own closing report waits until then too, so that its poster, once answered,
    // finds the thread ended and a new post starts a fresh one.
    bool quit = QuitRequested(*state);
    MarkEnded(*state, code);
    SendClosingReport(current);
    if (!quit)
    {
        std::list<SJobEntry> left = TakeQueuedJobs();
        SettleJobs(left, false);
    }
    return code;
}

// The running thread's state, starting a thread when none exists or the last one has ended. Null when
// no thread can be created. Call under g_HandleLock.
std::shared_ptr<SThreadState> EnsureThreadLocked()
{
    if (g_bStopped) return nullptr;
    if (g_pDeviceThread != nullptr && !g_pDeviceThread->pState->bEnded) return g_pDeviceThread->pState;
    if (g_pDeviceThread != nullptr)
    {
        // Ended by its catch-all: it has returned or is about to, so the join is short.
        if (g_pDeviceThread->thread.joinable()) g_pDeviceThread->thread.join();
        delete g_pDeviceThread;
        g_pDeviceThread = nullptr;
    }
    try
    {
        auto thread = std::make_unique<SDeviceThread>();
        thread->pState = std::make_shared<SThreadState>();
        thread->thread = std::thread(DeviceThreadProc, thread->pState);
        g_pDeviceThread = thread.release();
        return g_pDeviceThread->pState;
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

// Waits until the thread has ended or the stop's time is up; the time is measured on the clock seam.
bool WaitForThreadEnd(SThreadState& state, uint32_t ms)
{
    uint64_t deadline = wz::NowMs() + ms;
    std::unique_lock lock(state.lock);
    while (!state.bEnded)
    {
        if (wz::NowMs() >= deadline) return false;
        state.changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

void SignalJob(SThreadState& state)
{
    std::lock_guard guard(state.lock);
    state.bJob = true;
    state.changed.notify_all();
}

} // namespace

std::list<SJobEntry>& g_JobList = TheJobList();

bool StartDeviceThread()
{
    std::list<SJobEntry> left = TakeQueuedJobs();
    SettleJobs(left, false);
    wz::ClearCancel();
    std::lock_guard guard(g_HandleLock);
    g_bStopped = false;
    return EnsureThreadLocked() != nullptr;
}

bool StopDeviceThread()
{
    SDeviceThread* thread = nullptr;
    {
        std::lock_guard guard(g_HandleLock);
        // Before the queue is taken below: a post either sees the flag or queues before the take.
        g_bStopped = true;
        thread = g_pDeviceThread;
        g_pDeviceThread = nullptr;
    }
    bool ended = true;
    if (thread != nullptr)
    {
        {
            std::lock_guard guard(thread->pState->lock);
            thread->pState->bQuit = true;
            thread->pState->changed.notify_all();
        }
        // The running job, the engine's long operations and every blocking wait end on these.
        SetAbortRequested(true);
        wz::RaiseCancel();
        ended = WaitForThreadEnd(*thread->pState, kStopWaitMs);
        if (ended)
        {
            thread->thread.join();
        }
        else
        {
            thread->thread.detach(); // it keeps its state alive through its own reference
            std::lock_guard guard(g_HandleLock);
            DetachedThreads().push_back(thread->pState);
        }
        delete thread;
    }
    std::list<SJobEntry> left = TakeQueuedJobs();
    SettleJobs(left, false);
    std::lock_guard guard(g_HandleLock);
    return NoDetachedThreadLeftLocked() && ended;
}

namespace
{

// Appends the job to the queue of a running thread, starting one when needed. False when no thread can
// be had; job is then unchanged.
bool QueueJob(SJobEntry& job)
{
    // A thread that ends between the check and the append would strand the job: the append happens
    // under g_ThreadLock, which the ending thread takes to mark itself ended, so one retry suffices.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        std::shared_ptr<SThreadState> state;
        {
            std::lock_guard guard(g_HandleLock);
            state = EnsureThreadLocked();
        }
        if (state == nullptr) return false;
        {
            std::lock_guard guard(g_ThreadLock);
            if (g_bStopped) return false;
            if (state->bEnded) continue;
            TheJobList().push_back(std::move(job));
        }
        SignalJob(*state);
        return true;
    }
    return false;
}

} // namespace

bool PostConnectJob(CCallback* receiver, const SConnectParams& request, std::shared_ptr<void> receiverOwner,
                    std::shared_ptr<wz::CCancelToken> cancel)
{
    if (receiver == nullptr) return false;
    SJobEntry job;
    job.nKind = request.nReconnectMs < 1 ? jkConnect : jkReconnect;
    job.pCallback = receiver;
    job.Params = request;
    job.pReceiverOwner = std::move(receiverOwner);
    job.pCancel = std::move(cancel);
    return QueueJob(job);
}

bool PostUpdateJob(CCallback* receiver, CWzDevice* device, StreamIO::CIoStream* packageStream,
                   CContents* selection, bool setUpdateOption, std::shared_ptr<void> receiverOwner)
{
    if (receiver == nullptr || device == nullptr || packageStream == nullptr) return false;
    SJobEntry job;
    job.pDeviceHold = HoldDevice(device);
    if (job.pDeviceHold == nullptr) return false;
    job.nKind = setUpdateOption ? jkUpdateWithOption : jkUpdate;
    job.pCallback = receiver;
    job.pDevice = device;
    job.pPackageStream = packageStream;
    job.pSelection = selection;
    job.pReceiverOwner = std::move(receiverOwner);
    // Refused: the job is destroyed with its hold, and the stream stays the caller's.
    return QueueJob(job);
}

void LockDeviceThreadForFork()
{
    g_HandleLock.lock();
    g_ThreadLock.lock();
}

void UnlockDeviceThreadAfterFork()
{
    g_ThreadLock.unlock();
    g_HandleLock.unlock();
}

void ForgetDeviceThreadInForkedChild()
{
    wz::RenewInForkedChild(g_HandleLock);
    wz::RenewInForkedChild(g_ThreadLock);
    // The parent's thread does not exist here, and the jobs queued for it belong to callers in the
    // parent: both are kept as they are, never run, settled or destroyed, so nothing reaches the parent.
    // The child's first post starts a thread of its own.
    struct SInherited
    {
        std::vector<SDeviceThread*> threads;
        std::vector<std::shared_ptr<SThreadState>> detached;
        std::list<SJobEntry> jobs;
    };
    SInherited& inherited = wz::NeverDestroyed<SInherited>();
    if (g_pDeviceThread != nullptr) inherited.threads.push_back(g_pDeviceThread);
    g_pDeviceThread = nullptr;
    inherited.detached.swap(DetachedThreads());
    inherited.jobs.splice(inherited.jobs.end(), TheJobList());
    g_bAbortRequested = false;
}

bool IsDeviceThreadRunning()
{
    std::lock_guard guard(g_HandleLock);
    return g_pDeviceThread != nullptr && !g_pDeviceThread->pState->bEnded;
}

} // namespace Device
