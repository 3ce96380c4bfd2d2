// The device thread: one background thread that runs the library's jobs (connect, update, reconnect)
// one at a time, in the order in which they were queued, and the connect job that searches for an
// instrument over the serial ports, USB or Ethernet.
//
// Every job ends with exactly one closing report to its receiver, whatever happens: a connect or
// reconnect job with OnDeviceFound(null) after all its device reports, also when it is aborted,
// dropped from the queue, fails with an exception or is still queued when the thread ends; an update
// job with OnUpdateFinished. A receiver can therefore count on hearing the end of every job it posted.
#pragma once

#include "device/factory/DeviceFactory.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace StreamIO
{
class CIoStream;
}

namespace wz
{
class CCancelToken;
}

namespace Device
{

class CCallback;
class CContents;
class CWzDevice;

// A connection request, copied by value into its job.
struct SConnectParams
{
    int nDeviceType = static_cast<int>(kModelCount); // no model
    int nInterface = 0;                              // 1 serial port, 2 USB, 4 Ethernet
    bool bScanPorts = false;        // serial: try ports 1, 2, 3, ... instead of nComPort alone
    bool bStopAtFirst = true;       // serial scan: stop after the first port with an instrument
    int nComPort = 1;               // serial port tried when not scanning
    int nSkipPort = -1;             // serial scan: a port left out
    std::wstring strAddress;        // Ethernet: the instrument's host address
    std::wstring strExpectedSerial; // reconnect: the serial number the instrument must report
    int nReconnectMs = 0;           // below 1: a connect job; else a reconnect job waiting that long
};

enum NJobKind : int
{
    jkNone = 0,
    jkConnect = 1,
    jkUpdate = 2,
    jkUpdateWithOption = 3,
    jkReconnect = 4,
};

// One element of the job queue.
struct SJobEntry
{
    int nKind = jkNone;
    CCallback* pCallback = nullptr; // receiver of the job's reports, not owned
    SConnectParams Params;
    CWzDevice* pDevice = nullptr;                  // update jobs: the instrument, not owned
    StreamIO::CIoStream* pPackageStream = nullptr; // update jobs: owned by the job
    CContents* pSelection = nullptr;               // update jobs: not owned
    // Keeps the receiver alive for as long as the job exists, so a receiver whose poster has stopped
    // waiting still takes the job's late reports.
    std::shared_ptr<void> pReceiverOwner;
    // Update jobs: the instrument's hold (device/jobs/DeviceHold.h), from the post until the job has ended.
    std::shared_ptr<void> pDeviceHold;
    // The job's own cancel signal, or null: installed on the device thread while the job runs, so that
    // raising it ends the job's waits (and nothing else's). A connect job whose poster stopped waiting is
    // cancelled through it: it ends its search at the next wait and still sends its closing report.
    std::shared_ptr<wz::CCancelToken> pCancel;
    // The job's closing report has gone out.
    bool bClosed = false;
};

// The job queue, first in first out, guarded by g_ThreadLock. Never destroyed, so a device thread
// that outlives the library's stop can still look at it.
extern std::list<SJobEntry>& g_JobList;

// How long a stop waits for the thread, on the clock seam.
inline constexpr uint32_t kStopWaitMs = 2000;

// Starts the thread when none runs; false when it cannot be created. Ends the state a stop left.
bool StartDeviceThread();
// Ends the thread cooperatively: from its first step on nothing is queued and no thread is started
// until the next StartDeviceThread; it asks the thread to quit, raises the abort flag and the
// process-wide cancel signal (so every blocking wait ends) and waits up to kStopWaitMs; a thread that
// has not ended by then is detached, its state kept alive until it returns. Jobs still queued get
// their closing reports. True when no device thread runs any more: false when this stop had to detach
// the thread, or a thread an earlier stop detached has not ended yet. What the jobs of a thread still
// running may use (streams, instruments held by an update) must then be left alive.
bool StopDeviceThread();
// Queues a connect job (a reconnect job when nReconnectMs is 1 or more) for receiver; a thread that
// is missing or has ended is started first. cancel, when given, is the job's own cancel signal (see
// SJobEntry::pCancel). False when nothing was queued, also after a stop.
bool PostConnectJob(CCallback* receiver, const SConnectParams& request,
                    std::shared_ptr<void> receiverOwner = nullptr,
                    std::shared_ptr<wz::CCancelToken> cancel = nullptr);
// Queues an update job (kind 3 when setUpdateOption, else 2) for a host of the device layer and for
// tests; the exported interface does not reach it. The job installs the package read from
// packageStream (open and seekable; the job owns and deletes it from then on) into device, leaving out
// the contents that selection marks (null: send everything; not owned, kept alive by the caller until the
// job has ended). Device and receiver must outlive the job. The device is held (device/jobs/DeviceHold.h)
// from now until the job has ended, so the library's exports refuse it meanwhile. False, with the
// package stream still the caller's, when an argument is null, the device is held already or no thread
// can run the job.
bool PostUpdateJob(CCallback* receiver, CWzDevice* device, StreamIO::CIoStream* packageStream,
                   CContents* selection, bool setUpdateOption, std::shared_ptr<void> receiverOwner = nullptr);

// Job kind 1, on the device thread.
void RunConnectJob(SJobEntry& job);
// Job kinds 2 and 3, on the device thread: installs the package block by block through the device's
// update steps and ends with exactly one OnUpdateFinished.
void RunUpdateJob(SJobEntry& job);
// Job kind 4, on the device thread: waits nReconnectMs, then searches like a connect job for the
// instrument whose serial number is strExpectedSerial; reports it, or null when it did not come back.
void RunReconnectJob(SJobEntry& job);

// Fork handlers of the device thread (before fork, then in the parent or in the child): its locks are
// held across fork(); a child forgets its parent's thread and queued jobs and starts idle, without a
// thread, as a process that has not posted yet.
void LockDeviceThreadForFork();
void UnlockDeviceThreadAfterFork();
void ForgetDeviceThreadInForkedChild();

// Whether a device thread exists and has not ended; for tests and diagnostics.
bool IsDeviceThreadRunning();

// The factory the connect job builds driver objects with; CreateDevice unless a test installed another.
using DeviceFactory = CWzDevice* (*)(unsigned deviceType);
// Installs a factory (null restores the default) and returns the previous one. Install while no job runs.
DeviceFactory SetDeviceFactory(DeviceFactory factory);
// A new driver object of the model through the factory in force, or null.
CWzDevice* MakeDevice(unsigned deviceType);

} // namespace Device
