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
    auto store = std::make_unique<CRamDisk>(L"RAM:");
    delete g_pRamDisk.exchange(store.release());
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

CRamDisk* GetRamDisk() { return g_pRamDisk.load(); }

} // namespace StreamIO
