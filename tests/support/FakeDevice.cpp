/*
 * Provides a CWzDevice for tests, with identification and command sending that hooks shared by
 * every instance can replace, and counts instances. Identify and SendCommand copy the current hook
 * under one mutex and call it outside the lock, falling back to the engine or the base class when
 * no hook is set. CreateFakeDevice builds a device only for types the real factory knows, taking
 * the real driver's interface mask. CScopedFakeFactory installs it for a scope and then restores
 * the previous factory.
 */
#include "tests/support/FakeDevice.h"

#include "device/commands/WzCommands.h"
#include "device/factory/DeviceFactory.h"
#include "device/jobs/DeviceThread.h"
#include "tools/wzsim/Models.h"
#include "util/Text.h"

#include <memory>
#include <mutex>

namespace wztest
{
namespace
{

// g_nLive follows construction and destruction; g_nCreated only counts up until ResetCounts sets
// it to 0.
std::atomic<int> g_nLive{0};
std::atomic<int> g_nCreated{0};
// Counts destructions that happen while a hooked SendCommand is running.
std::atomic<int> g_nDeletedWhileSending{0};
std::mutex g_IdentifyLock;
FakeIdentify g_Identify;
FakeSend g_Send;

std::wstring ModelName(int deviceType)
{
    const wzsim::SModel* model = wzsim::FindModel(static_cast<unsigned>(deviceType));
    // A type with no model gets a generated name; for example, 7 becomes Fake 7.
    return model ? wz::AnsiToWide(model->Field("device_name")) : L"Fake " + std::to_wstring(deviceType);
}

} // namespace

CFakeDevice::CFakeDevice(int deviceType, int interfaceMask)
    : CWzDevice(deviceType, ModelName(deviceType), interfaceMask, 0)
{
    ++g_nLive;
    ++g_nCreated;
}

CFakeDevice::~CFakeDevice()
{
    if (m_bSending) ++g_nDeletedWhileSending;
    --g_nLive;
}

Device::CWzDevice* CFakeDevice::CreateInstance()
{
    return new CFakeDevice(m_nDeviceType, m_nInterfaceMask);
}

bool CFakeDevice::Identify(Device::SDeviceInfo& info)
{
    FakeIdentify identify;
    {
        std::lock_guard guard(g_IdentifyLock);
        identify = g_Identify;
    }
    return identify ? identify(*this, info) : IdentifyThroughEngine(info);
}

bool CFakeDevice::IdentifyThroughEngine(Device::SDeviceInfo& info)
{
    // Agree on the line end first, as the real drivers do; a stream failure here counts as no answer.
    try
    {
        // The line-end mode is set before the query, and a false from either step counts as no
        // answer.
        if (m_pCommands == nullptr || !m_pCommands->SetLineMode(false, true) ||
            !m_pCommands->QueryShortId(info))
            return false;
    }
    catch (const StreamIO::CStreamException&)
    {
        return false;
    }
    // The answer must name this model, and only then is its serial number kept.
    if (info.strDeviceName != m_strName) return false;
    m_strSerial = info.strSerialNumber;
    return true;
}

int CFakeDevice::SendCommand(const char* command, char* answer, int answerSize, int timeoutMs)
{
    FakeSend send;
    {
        std::lock_guard guard(g_IdentifyLock);
        send = g_Send;
    }
    if (!send) return CWzDevice::SendCommand(command, answer, answerSize, timeoutMs);
    // m_bSending is set only around a hooked send, not around the base class's.
    m_bSending = true;
    int result = send(*this, command, answer, answerSize, timeoutMs);
    m_bSending = false;
    return result;
}

int CFakeDevice::LiveCount()
{
    return g_nLive.load();
}
int CFakeDevice::CreatedCount()
{
    return g_nCreated.load();
}
void CFakeDevice::ResetCounts()
{
    g_nCreated = 0;
}
int CFakeDevice::DeletedWhileSending()
{
    return g_nDeletedWhileSending.load();
}

void SetFakeIdentify(FakeIdentify identify)
{
    std::lock_guard guard(g_IdentifyLock);
    g_Identify = std::move(identify);
}

void SetFakeSend(FakeSend send)
{
    std::lock_guard guard(g_IdentifyLock);
    g_Send = std::move(send);
}

Device::CWzDevice* CreateFakeDevice(unsigned deviceType)
{
    // The real factory's catalogue says which numbers name a model and the real driver which
    // interfaces it has; the fake copies neither.
    std::unique_ptr<Device::CWzDevice> real(Device::CreateDevice(deviceType));
    // Types the real factory rejects get no fake either; the real device is deleted on return.
    if (!real) return nullptr;
    return new CFakeDevice(static_cast<int>(deviceType), real->GetInterfaceMask());
}

// Keeps what SetDeviceFactory returns and hands it back to SetDeviceFactory on destruction, so
// nested scopes unwind in order.
CScopedFakeFactory::CScopedFakeFactory() : m_pPrevious(Device::SetDeviceFactory(&CreateFakeDevice)) {}
CScopedFakeFactory::~CScopedFakeFactory()
{
    Device::SetDeviceFactory(m_pPrevious);
}

} // namespace wztest
