// The receiver of what jobs and long device operations report, and the device thread's abort flag.
#pragma once

#include <mutex>
#include <string>

namespace Device
{

class CWzDevice;

// Reports arrive on the device thread in the middle of a job, so a receiver must not block.
class CCallback
{
public:
    // A job found an instrument and hands the driver object over (the receiver owns it from then
    // on); null is the closing report of a connect or reconnect job.
    virtual void OnDeviceFound(CWzDevice* device) = 0;
    // A status text of a job or an update step.
    virtual void OnStatusText(std::wstring& text) = 0;
    // The end of an update: an empty message and 0 on success, else the message and the result code.
    virtual void OnUpdateFinished(std::wstring& message, int code) = 0;
    // Progress of an update block or a long device operation; expectedMs 0 when unknown.
    virtual void OnProgress(int percent, int kind, int expectedMs) = 0;

    // Set by each update job: while true, the update steps and engine operations report their own
    // progress and the job reports none per block. Keeps its value after the job.
    bool m_bOperationProgress = false;

protected:
    // Receivers are never deleted through this interface.
    CCallback() = default;
    CCallback(const CCallback&) = default;
    CCallback& operator=(const CCallback&) = default;
    ~CCallback() = default;
};

// The device-thread lock: guards the job queue and the abort flag. Taken recursively, since the
// thread and its jobs read the flag while already holding it. Constant-initialised, so it is usable
// from the first static constructor on and never destroyed before a late user.
extern constinit std::recursive_mutex g_ThreadLock;
// The abort flag; read and written only under g_ThreadLock.
extern bool g_bAbortRequested;

// The abort flag, read under g_ThreadLock.
bool IsAbortRequested();
// The same in the form of the engine's abort callback; the context is not used.
bool IsAbortRequested(void* context);
// Sets or clears the abort flag under g_ThreadLock. For the device thread, tests and hosts of the
// device layer; the exported interface offers no way to reach it.
void SetAbortRequested(bool requested);

} // namespace Device
