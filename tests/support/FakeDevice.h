// A small instrument driver for tests of the device thread and the library object. It identifies
// through the real command engine ("ID") and accepts the instrument when the simulator's model of the
// same number answers with its name; a test can replace the identification with its own behaviour
// (fail, throw, block). The factory below builds it for every model number the real factory knows.
#pragma once

#include "device/WzDevice.h"
#include "device/jobs/DeviceThread.h"

#include <atomic>
#include <functional>
#include <string>

namespace wztest
{

class CFakeDevice : public Device::CWzDevice
{
public:
    explicit CFakeDevice(int deviceType,
                         int interfaceMask = Device::ifSerial | Device::ifUsb | Device::ifEthernet);
    ~CFakeDevice() override;

    Device::CWzDevice* CreateInstance() override;
    bool Identify(Device::SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override { return m_strInfo; }
    const std::wstring& GetSerialNumber() override { return m_strSerial; }
    bool GetVersionList(Device::CContents&) override { return false; }
    int SendCommand(const char* command, char* answer, int answerSize, int timeoutMs) override;

    // Identification through the engine's "ID" query, as described above.
    bool IdentifyThroughEngine(Device::SDeviceInfo& info);

    // Driver objects alive now, and built since the last reset.
    static int LiveCount();
    static int CreatedCount();
    static void ResetCounts();
    // Driver objects deleted while a replaced SendCommand (SetFakeSend) ran on them.
    static int DeletedWhileSending();

private:
    std::wstring m_strInfo;
    std::wstring m_strSerial;
    std::atomic<bool> m_bSending{false};
};

// Replaces the identification of every fake driver (empty: identify through the engine). The
// behaviour runs on the device thread.
using FakeIdentify = std::function<bool(CFakeDevice& device, Device::SDeviceInfo& info)>;
void SetFakeIdentify(FakeIdentify identify);

// Replaces SendCommand of every fake driver (empty: the base class's exchange through the engine).
using FakeSend =
    std::function<int(CFakeDevice& device, const char* command, char* answer, int answerSize, int timeoutMs)>;
void SetFakeSend(FakeSend send);

// A factory for Device::SetDeviceFactory: a CFakeDevice for each number the real factory makes a driver
// of, with that driver's interfaces; null for the others.
Device::CWzDevice* CreateFakeDevice(unsigned deviceType);

// Installs the fake factory for a scope and restores the previous one.
class CScopedFakeFactory
{
public:
    CScopedFakeFactory();
    ~CScopedFakeFactory();
    CScopedFakeFactory(const CScopedFakeFactory&) = delete;
    CScopedFakeFactory& operator=(const CScopedFakeFactory&) = delete;

private:
    Device::DeviceFactory m_pPrevious;
};

} // namespace wztest
