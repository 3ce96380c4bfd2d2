// The library's application object: its start and stop, the table of instrument handles, and the
// operations behind the five exported functions.
//
// Every connect call has a request record of its own, which its job carries as the receiver of its
// reports. The first report of that job answers the request (the instrument's handle, or 0 for the
// closing report); a request whose wait ran out is abandoned, and the instruments its job still finds
// are deleted. Reports are matched to their request by the record, never by shared state, so a late
// report cannot answer a later request and no instrument is left without a handle someone knows.
#pragma once

#include "device/common/Callback.h"
#include "library/ApiLock.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Device
{

class CWzDevice;
class CConnectRequest;

class CWzLinkApp : public CCallback
{
public:
    // Starts the stream layer and the device thread and empties the handle table; false when the
    // stream layer could not start (the exports then fail).
    bool InitInstance();
    // Makes every export fail at once from its first step on; when no call holds the API lock, deletes
    // the connected instruments (closing their streams) that no job holds; stops the device thread
    // (which ends every blocking wait); then under the API lock deletes the instruments that are left
    // and stops the stream layer, unless a device thread is still running. Returns 0.
    int ExitInstance();

    // A report of a job posted with the application object itself as receiver: the instrument is
    // registered under the next handle (deleted when the library is not running).
    void OnDeviceFound(CWzDevice* device) override;
    void OnStatusText(std::wstring&) override {}
    void OnUpdateFinished(std::wstring&, int) override {}
    void OnProgress(int, int, int) override {}

    // The operations of the exported functions; none of them throws.
    static int32_t CheckCompatibility(uint16_t major, uint16_t minor);
    uint32_t ConnectDevice(uint16_t deviceType, uint16_t interfaceType, uint8_t scanPorts, uint16_t comPort,
                           const char* ipAddress, uint32_t timeoutMs);
    uint8_t DisconnectDevice(uint32_t handle);
    int32_t Read(uint32_t handle, void* buffer, uint32_t size, int32_t timeoutMs);
    int32_t SendCommand(uint32_t handle, const char* command, char* answer, uint32_t answerSize,
                        int32_t timeoutMs);

    // For tests and diagnostics.
    size_t GetDeviceCount();
    uint32_t GetLastHandle();
    int GetAbandonedConnects();
    bool IsRunning();
    // The instrument registered under handle, or null (also once the stop has begun). Only the
    // exports' thread may use it.
    CWzDevice* FindDevice(uint32_t handle);

    // Fork handlers (see WzLinkApp.cpp): the table's lock is held across fork(); a child forgets its
    // parent's instruments and counts handles from 1.
    void LockForFork();
    void UnlockAfterFork();
    void ForgetInForkedChild();

private:
    friend class CConnectRequest;
    void OnRequestReport(CConnectRequest& request, CWzDevice* device);
    // Stores the device under the next handle; call under m_TableLock.
    uint32_t RegisterLocked(CWzDevice* device);
    // Deletes the instruments of the table and the kept ones, keeping those a job holds; call under the
    // API lock.
    void DeleteConnectedDevices();
    // Waits for the request's answer; 0 when none came in time (the request is then abandoned).
    uint32_t AwaitAnswer(CConnectRequest& request, uint32_t timeoutMs);

    uint32_t m_nLastHandle = 0;
    int m_nAbandonedConnects = 0;
    std::map<uint32_t, CWzDevice*> m_DeviceMap; // owns the instruments
    // Instruments without a handle that a stop could not delete (held by an update job, or left in the
    // table by a stop that did not get the API lock); the next stop that holds the lock deletes them.
    std::vector<CWzDevice*> m_Kept;
    uint32_t m_nHandleCounter = 0;
    bool m_bRunning = false;
    // Guards the members above, held only for each access: the device thread registers instruments
    // while a connect waits under the API lock.
    std::mutex m_TableLock;
    std::condition_variable m_Answered;
};

// The one application object. Never destroyed: the device thread may report after the stop.
CWzLinkApp& LinkApp();
extern CWzLinkApp& theLinkApp;

// Serialises the exported functions that use instruments; the connect call holds it for its wait.
// Lock order: the API lock, then the handle table's lock or g_ThreadLock. Built on first use and never
// destroyed, so a call during exit still finds it.
CApiLock& ApiLock();

// The library's interface version.
inline constexpr uint16_t kInterfaceMajor = 1;
inline constexpr uint16_t kInterfaceMinor = 0;

} // namespace Device
