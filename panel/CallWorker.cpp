#include "panel/CallWorker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace Panel
{

// What the thread shares with its owner; the thread keeps it alive after an owner that left it running.
struct CCallWorker::SShared
{
    SShared(CCallWorker* owner, FPost postCompletion) : pOwner(owner), post(std::move(postCompletion)) {}

    // Read on the window's thread only, and only while not abandoned (the owner abandons as it goes).
    CCallWorker* const pOwner;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    FPost post;
    std::optional<FCall> pending;
    bool bRunning = false;
    bool bAbandoned = false;
};

CCallWorker::CCallWorker(FPost post) : m_pShared(std::make_shared<SShared>(this, std::move(post)))
{
    m_Thread = std::thread(&CCallWorker::Serve, m_pShared);
}

CCallWorker::~CCallWorker()
{
    Abandon();
    bool bRunning = false;
    {
        std::lock_guard lock(m_pShared->mutex);
        bRunning = m_pShared->bRunning;
    }
    // A call can wait for as long as its time-out (24 days for a read); it is not waited for. Once it
    // returns, the thread finds itself abandoned and ends, touching only the shared state it holds.
    if (bRunning)
        m_Thread.detach();
    else
        m_Thread.join();
}

bool CCallWorker::Start(FCall call)
{
    if (m_bBusy) return false;
    {
        std::lock_guard lock(m_pShared->mutex);
        if (m_pShared->bAbandoned) return false;
        m_pShared->pending = std::move(call);
    }
    m_pShared->wake.notify_one();
    m_bBusy = true;
    return true;
}

void CCallWorker::Abandon()
{
    {
        std::lock_guard lock(m_pShared->mutex);
        m_pShared->bAbandoned = true;
        m_pShared->pending.reset();
    }
    m_pShared->wake.notify_one();
}

bool CCallWorker::WaitUntilIdle(int timeoutMs)
{
    std::unique_lock lock(m_pShared->mutex);
    return m_pShared->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return !m_pShared->bRunning && !m_pShared->pending; });
}

void CCallWorker::Serve(const std::shared_ptr<SShared>& shared)
{
    std::unique_lock lock(shared->mutex);
    for (;;)
    {
        shared->wake.wait(lock, [&] { return shared->pending.has_value() || shared->bAbandoned; });
        if (!shared->pending) return;
        FCall call = std::move(*shared->pending);
        shared->pending.reset();
        shared->bRunning = true;
        lock.unlock();
        FCompletion completion = call();
        lock.lock();
        shared->bRunning = false;
        shared->idle.notify_all();
        if (shared->bAbandoned) continue;
        // Posted under the lock, so Abandon, once it has returned, has no post still under way; the
        // completion checks again when it runs, for a post that was made before.
        shared->post(
            [shared, completion = std::move(completion)]
            {
                CCallWorker* pOwner = nullptr;
                {
                    std::lock_guard guard(shared->mutex);
                    if (shared->bAbandoned) return;
                    pOwner = shared->pOwner;
                }
                pOwner->m_bBusy = false;
                completion();
            });
    }
}

} // namespace Panel
