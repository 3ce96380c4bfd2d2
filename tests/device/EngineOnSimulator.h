// The command engine on a scripted stream whose other end is a simulated instrument, under a virtual
// clock: every wait, switch time and time-out costs no real time.
#pragma once

#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "tests/support/ScriptedStream.h"
#include "tests/support/VirtualClock.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/transports/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wztest
{

class CProgressRecorder : public Device::CCallback
{
public:
    struct SReport
    {
        int nPercent, nKind, nExpectedMs;
        bool operator==(const SReport&) const = default;
    };

    explicit CProgressRecorder(bool operationProgress = true) { m_bOperationProgress = operationProgress; }
    void OnDeviceFound(Device::CWzDevice*) override {}
    void OnStatusText(std::wstring&) override {}
    void OnUpdateFinished(std::wstring&, int) override {}
    void OnProgress(int percent, int kind, int expectedMs) override
    {
        reports.push_back({percent, kind, expectedMs});
    }

    std::vector<SReport> reports;
};

class EngineOnSimulator : public testing::Test
{
protected:
    // Instruments answer in CR mode: the file commands expect it.
    static wzsim::SInstrumentOptions CrMode()
    {
        wzsim::SInstrumentOptions options;
        options.crlf = false;
        return options;
    }

    explicit EngineOnSimulator(unsigned model = 1, wzsim::SInstrumentOptions options = CrMode())
        : m_Instrument(*wzsim::FindModel(model), options)
    {
        wzsim::AttachInstrument(m_Stream, m_Instrument);
    }

    std::string Written() const { return m_Stream.Written(); }
    static std::string Bytes(std::initializer_list<uint8_t> bytes)
    {
        return std::string(bytes.begin(), bytes.end());
    }

    CScopedVirtualClock m_Clock;
    wzsim::CInstrument m_Instrument;
    CScriptedStream m_Stream{L"COM3"};
    Device::CWzCommands m_Engine{&m_Stream};
};

} // namespace wztest
