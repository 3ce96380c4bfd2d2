// The drivers' own operations against an instrument whose answers come from the fuzz input: probe
// parameters and login (Durovan 3), power query and login (Dedadaru), the raw frame and the 0xD0
// exchange (Tessima), command 0xC8 with its answers and texts (Sanvero MC), the serial packing
// (Calvenor 3). Byte 0 selects the operation.
#include "device/factory/DeviceFactory.h"
#include "device/instruments/Calvenor2Device.h"
#include "device/instruments/DedadaruDevice.h"
#include "device/instruments/Durovan3SeDevice.h"
#include "device/instruments/UsMcDevice.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/models/BinaryFamilySim.h"
#include "tools/wzsim/models/SanveroMcSim.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace wzfuzz
{
namespace
{

// One hour of virtual time for any one input.
constexpr uint64_t kBoundMs = 3600 * 1000;

// nModel is passed to CreateDevice, and pfnRun casts the device to that model's class. pfnPrepare
// adjusts the simulator so that the recorded exchange reaches the code under test.
struct SOperation
{
    unsigned nModel;
    void (*pfnRun)(Device::CWzDevice& device);
    void (*pfnPrepare)(wzsim::CInstrument& instrument); // for the seeds
};

void ProbeAndLogin(Device::CWzDevice& device)
{
    // The static_cast is valid only because kOperations pairs this function with model 0.
    auto& durovan = static_cast<Device::CDurovan3SeDevice&>(device);
    Device::SProbeParameters values;
    // Parameters are written back only after a successful read, so the write sends what the
    // instrument reported.
    if (durovan.ReadProbeParameters(values)) durovan.WriteProbeParameters(values);
    Device::SRemoteLoginInfo login;
    login.strUser = L"user";
    durovan.RemoteLogin(login);
    durovan.RemoteLogout();
}

void PowerAndLogin(Device::CWzDevice& device)
{
    auto& dedadaru = static_cast<Device::CDedadaruDevice&>(device);
    Device::SPowerInfo power;
    dedadaru.GetPowerInfo(power);
    Device::SRemoteLoginInfo login;
    login.strUser = L"user";
    dedadaru.RemoteLogin(login);
}

void RawAndD0(Device::CWzDevice& device)
{
    std::vector<uint8_t> data(200, 0x30);
    // The 0x41 exchange passes 40, the same length that RawCommand gives the simulator for 0x41.
    device.ExchangeBinary(0x41, 40, data.data(), static_cast<int>(data.size()), 500);
    data[0] = '0';
    device.ExchangeBinary(0xD0, 1, data.data(), static_cast<int>(data.size()), 500);
    device.ExchangeBinary(0x42, 3, data.data(), static_cast<int>(data.size()), 500);
}

void UsMcCommands(Device::CWzDevice& device)
{
    auto& mc = static_cast<Device::CUsMcDevice&>(device);
    std::vector<uint8_t> data(300, 0x21);
    unsigned received = 0;
    // The same 0x21 buffer is sent twice, once as 100 bytes and once as 5.
    mc.SendUsMcCommand(data.data(), 100, &received, true, 64, 500);
    mc.SendUsMcCommand(data.data(), 5, &received, true, 64, 500);
    mc.ReadText17();
    mc.WriteText14(L"text");
}

void PackSerial(Device::CWzDevice& device)
{
    std::array<uint8_t, 8> packed{};
    // The packed form goes into an 8-byte buffer, and the result is not checked.
    static_cast<Device::CCalvenor2Device&>(device).PackSerialNumber(packed.data());
}

void NoPreparation(wzsim::CInstrument&) {}

void RawCommand(wzsim::CInstrument& instrument)
{
    // Without this the simulator would not answer the 0x41 raw frame with the 40-byte length that
    // RawAndD0 uses.
    wzsim::RawFrames(instrument).lengths[0x41] = 40;
}

void LongAnswer(wzsim::CInstrument& instrument)
{
    // Sets the simulator's long status and a 70-character long answer before recording, so the
    // seed carries that long answer.
    wzsim::UsMc(instrument).nLongStatus = 239;
    wzsim::UsMc(instrument).strLongAnswer = std::string(70, 'a');
}

// Byte 0 wraps over these five entries, for example 7 % 5 = 2, the raw frame and 0xD0 exchange on
// model 1. Each entry's model must create the class that its function casts to.
const SOperation kOperations[] = {
    {0, &ProbeAndLogin, &NoPreparation}, {10, &PowerAndLogin, &NoPreparation}, {1, &RawAndD0, &RawCommand},
    {18, &UsMcCommands, &LongAnswer},    {5, &PackSerial, &NoPreparation},
};

void RunOn(const SOperation& operation, StreamIO::CIoStream* stream)
{
    // A model that CreateDevice does not build, or an attach that fails, ends the input with no
    // exchange.
    std::unique_ptr<Device::CWzDevice> device(Device::CreateDevice(operation.nModel));
    if (!device || !device->AttachStream(stream, Device::ifSerial)) return;
    operation.pfnRun(*device);
    device->DetachStream();
}

} // namespace

void RunOperations(const uint8_t* data, size_t size)
{
    CInput input(data, size);
    const SOperation& operation = kOperations[input.Byte() % std::size(kOperations)];
    CClockBudget clock(kBoundMs);
    CReplayStream stream(input.Chunks());
    RunOn(operation, &stream);
}

void SeedOperations(const std::filesystem::path& folder)
{
    for (size_t i = 0; i < std::size(kOperations); ++i)
    {
        CClockBudget clock(kBoundMs);
        wzsim::SInstrumentOptions options;
        // Every seed records exchanges without CR LF line endings.
        options.crlf = false;
        wzsim::CInstrument instrument(*wzsim::FindModel(kOperations[i].nModel), options);
        // The simulator is adjusted before the recording stream is wired to it, so every exchange
        // sees the adjusted instrument.
        kOperations[i].pfnPrepare(instrument);
        CRecordingStream stream(instrument);
        RunOn(kOperations[i], &stream);
        // The seed's byte 0 is the entry index i, so RunOperations maps it back to the same entry.
        WriteSeed(folder, i, std::string(1, static_cast<char>(i)) + EncodeChunks(stream.Answers()));
    }
}

} // namespace wzfuzz
