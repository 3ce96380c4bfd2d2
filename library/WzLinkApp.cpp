#include "library/WzLinkApp.h"

#include "device/commands/OwedParts.h"

#include "device/WzDevice.h"
#include "device/commands/WzCommands.h"
#include "device/factory/DeviceFactory.h"
#include "device/jobs/DeviceHold.h"
#include "device/jobs/DeviceThread.h"
#include "streamio/IoStream.h"
#include "streamio/StreamLayer.h"
#include "util/Clock.h"
#include "util/ForkChild.h"
#include "util/NeverDestroyed.h"
#include "util/Text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <pthread.h>
#include <vector>

namespace Device
{

CApiLock& ApiLock()
{
    return wz::NeverDestroyed<CApiLock>();
}

// One connect call's record, shared by the waiting caller and the job that carries it; guarded by
// the application object's table lock.
class CConnectRequest final : public CCallback
{
public:
    enum class EState
    {
        Waiting,   // the caller waits for the first report
        Answered,  // the first report came; nHandle holds its instrument, or 0
        Abandoned, // the caller stopped waiting first
    };

    explicit CConnectRequest(CWzLinkApp& app) : m_App(app) {}

    void OnDeviceFound(CWzDevice* device) override { m_App.OnRequestReport(*this, device); }
    void OnStatusText(std::wstring&) override {}
    void OnUpdateFinished(std::wstring&, int) override {}
    void OnProgress(int, int, int) override {}

    EState m_eState = EState::Waiting;
    uint32_t m_nHandle = 0;
    bool m_bClosed = false; // the job's closing report has come
    // The job's cancel signal, raised when the request is abandoned before that report: the job ends its
    // search at its next wait, so the next request's job starts at once.
    const std::shared_ptr<wz::CCancelToken> m_pCancel = std::make_shared<wz::CCancelToken>();

private:
    CWzLinkApp& m_App;
};

namespace
{

constexpr uint32_t kNoTimeLimit = 0xFFFFFFFFu;

// Driver destructors close their stream; an exception from there must not end a stop or an export.
void DeleteDevice(CWzDevice* device) noexcept
{
    try
    {
        delete device;
    }
    catch (...)
    {
    }
}

bool IsBlank(const std::wstring& text)
{
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c == L' ' || c == L'\t'; });
}

// The model exists and supports one of the interface bits asked for.
bool ModelSupports(uint16_t deviceType, uint16_t interfaceType)
{
    std::unique_ptr<CWzDevice> probe(MakeDevice(deviceType));
    return probe != nullptr && (probe->GetInterfaceMask() & interfaceType) != 0;
}

} // namespace

CWzLinkApp& LinkApp()
{
    return wz::NeverDestroyed<CWzLinkApp>();
}

CWzLinkApp& theLinkApp = LinkApp();

namespace
{

// A forked child gets a library of its own, idle as after the start: whatever it connects, uses and
// closes, and its stop, stay in the child. The locks of every layer are held across fork(), in the
// order the code takes them (the thread's handle lock first, since its holder may join an ending
// thread that still reports; the instruments' holds last, looked at under the table's lock), so that
// the state they guard is whole in the child. The API lock is not taken: a connect may hold it for as
// long as its time-out, and fork() must not wait for that.
void PrepareFork()
{
    LockDeviceThreadForFork();
    LinkApp().LockForFork();
    StreamIO::LockStreamLayerForFork();
    Device::COwedParts::LockForFork();
    LockHoldsForFork();
}

void ParentAfterFork()
{
    UnlockHoldsAfterFork();
    Device::COwedParts::UnlockAfterFork();
    StreamIO::UnlockStreamLayerAfterFork();
    LinkApp().UnlockAfterFork();
    UnlockDeviceThreadAfterFork();
}

void ChildAfterFork()
{
    wz::RenewCancelSignal();
    StreamIO::ForgetStreamLayerInForkedChild();
    Device::COwedParts::ForgetInForkedChild();
    ForgetDeviceThreadInForkedChild();
    ForgetHoldsInForkedChild();
    LinkApp().ForgetInForkedChild();
}

} // namespace

void CWzLinkApp::LockForFork()
{
    m_TableLock.lock();
}

void CWzLinkApp::UnlockAfterFork()
{
    m_TableLock.unlock();
}

void CWzLinkApp::ForgetInForkedChild()
{
    wz::RenewInForkedChild(m_TableLock);
    wz::RenewInForkedChild(m_Answered);
    wz::RenewInForkedChild(ApiLock());
    // The parent's instruments are its own: kept, never used or deleted here, so their streams (the
    // parent's connections) stay untouched. Handles count from 1 again.
    static std::vector<CWzDevice*>& inherited = wz::NeverDestroyed<std::vector<CWzDevice*>>();
    for (auto& [handle, device] : m_DeviceMap)
        inherited.push_back(device);
    for (CWzDevice* device : m_Kept)
        inherited.push_back(device);
    m_DeviceMap.clear();
    m_Kept.clear();
    m_nHandleCounter = 0;
    m_nLastHandle = 0;
    m_nAbandonedConnects = 0;
}

bool CWzLinkApp::InitInstance()
{
    static std::once_flag forkHandlers;
    std::call_once(forkHandlers, [] { pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork); });
    wz::ClearCancel();
    try
    {
        StreamIO::InitStreamLayer();
    }
    catch (...)
    {
        return false;
    }
    StartDeviceThread();
    std::lock_guard guard(m_TableLock);
    // Left by a stop that could not take the API lock: the call that kept it may still be inside one of
    // them, so they are not deleted here, only by the next stop that holds the lock.
    for (auto& [handle, device] : m_DeviceMap)
        m_Kept.push_back(device);
    m_DeviceMap.clear();
    m_nHandleCounter = 0;
    m_nLastHandle = 0;
    // Not reset: connects abandoned under a thread an earlier stop left running still have their
    // closing reports to come.
    m_bRunning = true;
    return true;
}

int CWzLinkApp::ExitInstance()
{
    // From here on every export fails at once, a connect that waits gives up, and instruments that
    // jobs still report are deleted.
    {
        std::lock_guard guard(m_TableLock);
        m_bRunning = false;
        m_Answered.notify_all();
    }
    // No call inside an instrument, as is usual when a program ends: the instruments go before the
    // cancel signal is raised, as at a disconnect, so that what their drivers say as they go (stop the
    // live output, leave the remote mode) goes out; a port closed under the signal discards it. The lock
    // is kept through the stop: the device thread never takes it, and no call gets past the flag above.
    std::unique_lock api(ApiLock(), std::try_to_lock);
    if (api.owns_lock()) DeleteConnectedDevices();
    // Ends every blocking wait (the cancel signal), so a call inside an instrument returns and lets
    // the API lock go; no job is queued and no thread started after this.
    const bool threadsEnded = StopDeviceThread();
    // Nobody uses an instrument while it is deleted. A call that keeps the lock beyond the bound
    // despite the cancel signal keeps its instrument and the streams: a later stop that gets the lock
    // deletes them, else the process's end releases them, which is better than deleting what a thread
    // still uses, or never returning.
    if (!api.owns_lock() && !api.try_lock_for(std::chrono::milliseconds(kStopWaitMs))) return 0;
    // What is left: the instruments the call had, those that update jobs held, and those registered
    // meanwhile.
    DeleteConnectedDevices();
    // A device thread that did not end in time may still be inside a stream of its job: the layer
    // stays up under it, and the first stop that finds every thread ended closes it.
    if (threadsEnded) StreamIO::ShutdownStreamLayer();
    return 0;
}

void CWzLinkApp::DeleteConnectedDevices()
{
    std::vector<CWzDevice*> devices;
    {
        std::lock_guard guard(m_TableLock);
        for (auto& [handle, device] : m_DeviceMap)
            devices.push_back(device);
        m_DeviceMap.clear();
        devices.insert(devices.end(), m_Kept.begin(), m_Kept.end());
        m_Kept.clear();
    }
    for (CWzDevice* device : devices)
    {
        // Held by an update job (of a thread that may not have stopped yet): it still uses the object.
        if (IsDeviceHeld(device))
        {
            std::lock_guard guard(m_TableLock);
            m_Kept.push_back(device);
        }
        else
        {
            DeleteDevice(device);
        }
    }
}

uint32_t CWzLinkApp::RegisterLocked(CWzDevice* device)
{
    uint32_t handle = ++m_nHandleCounter;
    m_DeviceMap[handle] = device;
    m_nLastHandle = handle;
    return handle;
}

void CWzLinkApp::OnDeviceFound(CWzDevice* device)
{
    if (device == nullptr) return;
    {
        std::lock_guard guard(m_TableLock);
        if (m_bRunning)
        {
            RegisterLocked(device);
            return;
        }
    }
    DeleteDevice(device);
}

void CWzLinkApp::OnRequestReport(CConnectRequest& request, CWzDevice* device)
{
    using EState = CConnectRequest::EState;
    {
        std::lock_guard guard(m_TableLock);
        if (device == nullptr)
        {
            if (request.m_bClosed) return;
            request.m_bClosed = true;
            if (request.m_eState == EState::Waiting)
            {
                request.m_eState = EState::Answered;
                m_Answered.notify_all();
            }
            else if (request.m_eState == EState::Abandoned)
            {
                --m_nAbandonedConnects;
            }
            return;
        }
        if (m_bRunning && !request.m_bClosed && request.m_eState != EState::Abandoned)
        {
            uint32_t handle = RegisterLocked(device);
            if (request.m_eState == EState::Waiting)
            {
                request.m_eState = EState::Answered;
                request.m_nHandle = handle;
                m_Answered.notify_all();
            }
            return;
        }
    }
    // Nobody learns a handle for it: delete it, outside the lock, since that closes its stream.
    DeleteDevice(device);
}

uint32_t CWzLinkApp::AwaitAnswer(CConnectRequest& request, uint32_t timeoutMs)
{
    using EState = CConnectRequest::EState;
    std::unique_lock lock(m_TableLock);
    auto answered = [&] { return request.m_eState != EState::Waiting || !m_bRunning; };
    if (timeoutMs == kNoTimeLimit)
        m_Answered.wait(lock, answered);
    else
        m_Answered.wait_for(lock, std::chrono::milliseconds(timeoutMs), answered);
    if (request.m_eState == EState::Answered) return request.m_nHandle;
    // Settled under the lock: a report racing this is either the answer above or finds the record
    // abandoned and deletes its instrument. Only a job still searching is cancelled; one whose request
    // was answered is never touched.
    request.m_eState = EState::Abandoned;
    if (!request.m_bClosed)
    {
        ++m_nAbandonedConnects;
        request.m_pCancel->Raise();
    }
    return 0;
}

int32_t CWzLinkApp::CheckCompatibility(uint16_t major, uint16_t minor)
{
    if (major != kInterfaceMajor) return 3;
    if (minor != kInterfaceMinor) return 2;
    return 0;
}

uint32_t CWzLinkApp::ConnectDevice(uint16_t deviceType, uint16_t interfaceType, uint8_t scanPorts,
                                   uint16_t comPort, const char* ipAddress, uint32_t timeoutMs)
{
    SConnectParams params;
    if (!IsRunning() || deviceType >= kModelCount || !ModelSupports(deviceType, interfaceType)) return 0;
    params.nDeviceType = deviceType;
    params.nInterface = interfaceType;
    params.bScanPorts = scanPorts != 0;
    params.nComPort = comPort;
    if (interfaceType == ifEthernet)
    {
        // An empty address would make the IP stream a server on every interface that takes whoever
        // connects first as the instrument.
        if (ipAddress == nullptr) return 0;
        params.strAddress = wz::AnsiToWide(ipAddress);
        if (IsBlank(params.strAddress)) return 0;
    }
    std::lock_guard api(ApiLock());
    auto request = std::make_shared<CConnectRequest>(*this);
    {
        std::lock_guard guard(m_TableLock);
        if (!m_bRunning) return 0;
        m_nLastHandle = 0;
    }
    if (!PostConnectJob(request.get(), params, request, request->m_pCancel)) return 0;
    return AwaitAnswer(*request, timeoutMs);
}

CWzDevice* CWzLinkApp::FindDevice(uint32_t handle)
{
    std::lock_guard guard(m_TableLock);
    auto it = m_DeviceMap.find(handle);
    // Once the stop has begun, the instruments are the stop's.
    return !m_bRunning || it == m_DeviceMap.end() ? nullptr : it->second;
}

uint8_t CWzLinkApp::DisconnectDevice(uint32_t handle)
{
    // A call that comes after the stop began must not wait for the stop's lock.
    if (!IsRunning()) return 0;
    std::lock_guard api(ApiLock());
    CWzDevice* device = nullptr;
    {
        std::lock_guard guard(m_TableLock);
        auto it = m_DeviceMap.find(handle);
        if (!m_bRunning || it == m_DeviceMap.end()) return 0;
        device = it->second;
        // An update job has it: it stays connected until the job has ended.
        if (IsDeviceHeld(device)) return 0;
        m_DeviceMap.erase(it);
    }
    DeleteDevice(device);
    return 1;
}

int32_t CWzLinkApp::SendCommand(uint32_t handle, const char* command, char* answer, uint32_t answerSize,
                                int32_t timeoutMs)
{
    if (!IsRunning()) return -1;
    std::lock_guard api(ApiLock());
    CWzDevice* device = FindDevice(handle);
    // Held for the call, so no update job takes it meanwhile; one that runs refuses the call.
    DeviceHold hold = HoldDevice(device);
    if (hold == nullptr) return -1;
    if (answer != nullptr && answerSize >= 1 && answerSize <= INT_MAX) answer[0] = '\0';
    if (answerSize > INT_MAX) return 0;
    try
    {
        return device->SendCommand(command, answer, static_cast<int>(answerSize), timeoutMs);
    }
    catch (...)
    {
        return 0;
    }
}

int32_t CWzLinkApp::Read(uint32_t handle, void* buffer, uint32_t size, int32_t timeoutMs)
{
    if (!IsRunning()) return 0;
    std::lock_guard api(ApiLock());
    CWzDevice* device = FindDevice(handle);
    DeviceHold hold = HoldDevice(device);
    if (hold == nullptr || buffer == nullptr || size == 0) return 0;
    StreamIO::CIoStream* stream = device->GetStream();
    if (stream == nullptr) return 0;
    try
    {
        if (timeoutMs >= 0)
        {
            int readMs = 0;
            int writeMs = 0;
            stream->GetTimeouts(readMs, writeMs);
            // A time-out of 0 polls: the serial port would read 0 as no limit.
            stream->SetTimeouts(timeoutMs > 0 ? timeoutMs : 1, writeMs);
        }
        // The count is returned as an int: never ask for more than an int can tell.
        uint32_t count = std::min<uint32_t>(size, INT_MAX);
        const uint32_t got = stream->Read(buffer, count);
        // What the caller took of a late answer is not waited for again by the next command.
        if (Device::CWzCommands* commands = device->GetCommands()) commands->NoteCallerRead(buffer, got);
        return static_cast<int32_t>(got);
    }
    catch (const StreamIO::CStreamException&)
    {
        return -1;
    }
    catch (...)
    {
        return -1;
    }
}

size_t CWzLinkApp::GetDeviceCount()
{
    std::lock_guard guard(m_TableLock);
    return m_DeviceMap.size();
}

uint32_t CWzLinkApp::GetLastHandle()
{
    std::lock_guard guard(m_TableLock);
    return m_nLastHandle;
}

int CWzLinkApp::GetAbandonedConnects()
{
    std::lock_guard guard(m_TableLock);
    return m_nAbandonedConnects;
}

bool CWzLinkApp::IsRunning()
{
    std::lock_guard guard(m_TableLock);
    return m_bRunning;
}

} // namespace Device
