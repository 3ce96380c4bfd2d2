// A driver from the factory attached to a simulated instrument on an in-memory stream, under a virtual
// clock. The instrument is either one of the simulator's models or a model whose "@ID@" answer is a
// text given by the test.
#pragma once

#include "device/WzDevice.h"
#include "device/factory/DeviceFactory.h"
#include "tests/support/ScriptedStream.h"
#include "tests/support/VirtualClock.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/ScriptedPeer.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace wztest
{

// A simulated model that answers "@ID@" with one given text and "ID" with the given short fields.
class CRawAnswerModel
{
public:
    explicit CRawAnswerModel(std::string answer, bool crlf = false) : m_strAnswer(std::move(answer))
    {
        m_Fields.push_back({"raw", m_strAnswer.c_str()});
        m_Model = TextModel(crlf, m_Fields);
    }
    // "ID" answers name, version and serial number from these (the "@ID@" answer is then their join).
    CRawAnswerModel(std::string name, std::string version, std::string serial)
        : m_strAnswer(name + ";" + version + ";" + serial), m_strName(std::move(name)),
          m_strVersion(std::move(version)), m_strSerial(std::move(serial))
    {
        m_Fields = {{"device_name", m_strName.c_str()},
                    {"app_version", m_strVersion.c_str()},
                    {"serial_number", m_strSerial.c_str()}};
        m_Model = TextModel(false, m_Fields);
    }
    CRawAnswerModel(const CRawAnswerModel&) = delete;
    CRawAnswerModel& operator=(const CRawAnswerModel&) = delete;

    const wzsim::SModel& Model() const { return m_Model; }
    // What "@ID@" answers from now on.
    void SetAnswer(std::string answer)
    {
        m_strAnswer = std::move(answer);
        m_Fields[0].szValue = m_strAnswer.c_str();
    }

private:
    // A text-only model 99 that reports these fields.
    static wzsim::SModel TextModel(bool crlf, std::span<const wzsim::SField> fields)
    {
        return {.nNumber = 99,
                .szName = "raw",
                .nPorts = wzsim::portSerial,
                .nProductCode = 0,
                .bCrLf = crlf,
                .nDialects = wzsim::dlText,
                .identity = fields,
                .ownCommands = {}};
    }

    std::string m_strAnswer, m_strName, m_strVersion, m_strSerial;
    std::vector<wzsim::SField> m_Fields;
    wzsim::SModel m_Model{};
};

class CDriverOnSimulator
{
public:
    // deviceType: the factory's model number; model: the simulated instrument it is attached to.
    CDriverOnSimulator(unsigned deviceType, const wzsim::SModel& model,
                       const wzsim::SInstrumentOptions& options = {})
        : m_Instrument(model, options), m_pDevice(Device::CreateDevice(deviceType))
    {
        auto stream = std::make_unique<CScriptedStream>(L"SIM:");
        wzsim::AttachInstrument(*stream, m_Instrument);
        m_pStream = stream.get();
        if (m_pDevice && m_pDevice->AttachStream(m_pStream, Device::ifSerial)) stream.release();
    }
    // The simulator's own model of the same number.
    explicit CDriverOnSimulator(unsigned deviceType)
        : CDriverOnSimulator(deviceType, *wzsim::FindModel(deviceType))
    {
    }

    Device::CWzDevice& Device() { return *m_pDevice; }
    wzsim::CInstrument& Instrument() { return m_Instrument; }
    CScriptedStream& Stream() { return *m_pStream; }
    CVirtualClock& Clock() { return *m_Clock; }

private:
    CScopedVirtualClock m_Clock;
    // Declared before the device: the device deletes the stream, whose peer is the instrument.
    wzsim::CInstrument m_Instrument;
    std::unique_ptr<Device::CWzDevice> m_pDevice;
    CScriptedStream* m_pStream = nullptr;
};

} // namespace wztest
