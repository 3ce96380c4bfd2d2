#include "streamio/StreamLayer.h"

#include "streamio/IoStream.h"
#include "streamio/RamDisk.h"
#include "streamio/hid/UsbHostProbeManager.h"
#include "streamio/ip/Winsock.h"

#include <atomic>
#include <memory>

namespace StreamIO
{
namespace
{

// Constant-initialised, so the layer can be started from the library's load constructor before any
// other static object of the library has been built.
constinit std::atomic<CRamDisk*> g_pRamDisk{nullptr};

} // namespace

void InitStreamLayer()
{
    Registry::Activate();
    // A stop that left a thread running kept the layer up, store included: it stays as it is.
    if (g_pRamDisk.load() != nullptr) return;
    g_pRamDisk.store(std::make_unique<CRamDisk>(L"RAM:").release());
}

void ShutdownStreamLayer()
{
    Registry::ShutdownAll();
    delete g_pRamDisk.exchange(nullptr);
    StopWinsock();
    SignalCloseEvent();
}

void LockStreamLayerForFork()
{
    Registry::LockForFork();
    GetProbeManager().LockForFork();
}

void UnlockStreamLayerAfterFork()
{
    GetProbeManager().UnlockAfterFork();
    Registry::UnlockAfterFork();
}

void ForgetStreamLayerInForkedChild()
{
    Registry::ForgetInForkedChild();
    GetProbeManager().ForgetInForkedChild();
}

CRamDisk* GetRamDisk()
{
    return g_pRamDisk.load();
}

} // namespace StreamIO
