// A driver with the base update steps, attached to a simulated instrument of the binary dialect on an
// in-memory stream under a virtual clock, and a receiver that records what an update reports, in order.
#pragma once

#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/update/UpdatePackage.h"
#include "tests/support/ScriptedStream.h"
#include "tests/support/VirtualClock.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/transports/ScriptedPeer.h"
#include "util/Format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wztest
{

// Every report as one line: "status <text>", "progress <percent> <kind> <ms>", "finished <code> <text>",
// "found" or "found null".
class CUpdateRecorder : public Device::CCallback
{
public:
    void OnDeviceFound(Device::CWzDevice* device) override
    {
        Add(device != nullptr ? L"found" : L"found null");
        found.push_back(device);
    }
    void OnStatusText(std::wstring& text) override { Add(L"status " + text); }
    void OnUpdateFinished(std::wstring& message, int code) override
    {
        ++finishedCount;
        lastCode = code;
        Add(wz::Format(L"finished %d ", code) + message);
    }
    void OnProgress(int percent, int kind, int expectedMs) override
    {
        Add(wz::Format(L"progress %d %d %d", percent, kind, expectedMs));
    }

    // The events that begin with prefix, in order.
    std::vector<std::wstring> Only(const std::wstring& prefix) const
    {
        std::vector<std::wstring> out;
        for (const std::wstring& e : events)
            if (e.starts_with(prefix)) out.push_back(e);
        return out;
    }

    // Called with every event as it is recorded, on the thread that reports it.
    std::function<void(const std::wstring&)> onEvent;
    std::vector<std::wstring> events;
    std::vector<Device::CWzDevice*> found;
    int finishedCount = 0;
    int lastCode = -1;

private:
    void Add(const std::wstring& event)
    {
        events.push_back(event);
        if (onEvent) onEvent(event);
    }
};

// A driver that keeps every update step of the base class. Identify answers through a test function.
class CBaseUpdateDevice : public Device::CWzDevice
{
public:
    CBaseUpdateDevice() : CWzDevice(1, L"Base update", Device::ifSerial, 4) {}

    CWzDevice* CreateInstance() override { return new CBaseUpdateDevice; }
    bool Identify(Device::SDeviceInfo& info) override
    {
        ++identifyCalls;
        return identify ? identify(info) : false;
    }
    const std::wstring& GetInfoText() override { return m_strText; }
    const std::wstring& GetSerialNumber() override { return m_strText; }
    bool GetVersionList(Device::CContents&) override { return false; }
    int GetChecksumType() override { return checksumType; }
    int GetTransferChunkSize() override { return chunkSize; }
    int UpdateWrite(const Device::SUpdateBlock& block) override
    {
        if (throwInWrite) throw StreamIO::CStreamException(109, L"COM3");
        return CWzDevice::UpdateWrite(block);
    }
    bool RestoreNormalMode() override
    {
        ++restoreCalls;
        return CWzDevice::RestoreNormalMode();
    }

    bool ParamBlockSent() const { return m_bParamBlockSent; }
    Device::CCallback* Callback() const { return m_pCallback; }
    StreamIO::CIoStream* PackageStream() const { return m_pPackageStream; }

    std::function<bool(Device::SDeviceInfo&)> identify;
    int identifyCalls = 0;
    int restoreCalls = 0;
    bool throwInWrite = false; // a line that breaks while a block is programmed
    int checksumType = 2;
    int chunkSize = 0x8000;

private:
    std::wstring m_strText;
};

// The driver on a simulated binary-dialect instrument (model 1) that expects CRC-32 checks.
class UpdateOnSimulator : public testing::Test
{
protected:
    UpdateOnSimulator() : m_Instrument(*wzsim::FindModel(1), CrMode())
    {
        Device::SetAbortRequested(false); // whatever an earlier test left
        wzsim::AttachInstrument(m_Stream, m_Instrument);
        Sim().nChecksumType = 2;
        EXPECT_TRUE(m_Device.AttachStream(&m_Stream, Device::ifSerial));
    }

    // The device owns what it has attached; the stream is the fixture's.
    ~UpdateOnSimulator() override { m_Device.DetachStream(); }

    static wzsim::SInstrumentOptions CrMode()
    {
        wzsim::SInstrumentOptions options;
        options.crlf = false;
        return options;
    }

    wzsim::SBinaryState& Sim() { return wzsim::Binary(m_Instrument); }
    uint32_t Signature() { return m_Device.GetSignature(); }

    CScopedVirtualClock m_Clock;
    wzsim::CInstrument m_Instrument;
    CScriptedStream m_Stream{L"COM3"};
    CBaseUpdateDevice m_Device;
};

} // namespace wztest
