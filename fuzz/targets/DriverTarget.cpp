// The operations of the bootloader families (Live, S-record) that read instrument answers: the module
// queries, the 0xC9 values, the CoVe record, the identity writes with their read-back, the bootloader
// identification, the Sanvero Lab status, the ZediVez and Sanvero Lab writes and the PM-2 calibration
// check. Byte 0 picks the model; the instrument's answers come from the rest of the input.
#include "device/factory/DeviceFactory.h"
#include "device/instruments/DurovanDIDDevice.h"
#include "device/instruments/LusoranDevice.h"
#include "device/instruments/PelmaroDevice.h"
#include "device/instruments/SanveroLabDevice.h"
#include "device/instruments/TavenorDevice.h"
#include "device/instruments/TolvrikLiveDevice.h"
#include "device/instruments/UCILiveDevice.h"
#include "device/instruments/ZediVezDevice.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <memory>
#include <string>

namespace wzfuzz
{
namespace
{

// Four hours of virtual time for one input, which is 14,400,000 ms.
constexpr uint64_t kDriverBoundMs = 4 * 3600 * 1000;
// Byte 0 wraps over these eight model numbers: byte 10 gives index 2, model 8. The seeds store
// index i, so seed i replays kModels[i].
constexpr unsigned kModels[] = {6, 7, 8, 9, 13, 17, 20, 21};

// What every Live class offers.
template <class TLive> void LiveOperations(TLive& live)
{
    live.QueryStatusFlag();
    std::wstring text;
    live.ReadSeDa(text);
    live.SetObe(true);
    live.SetOtm(false);
    live.Read64BitId(text);
    live.QueryModule("RMInNa", text, 2);
    live.QueryBootloaderId(text);
    live.WriteIdentity(L"ID52-000-0001", L"1.0", L"2025-01-01");
    live.WriteModuleIdentity(L"BM40-000-0001", L"1.0");
}

// Only the DID and Tolvrik Live branches run these. triple is reused: ReadValues22 overwrites what
// ReadValues21 left, and WriteCorA sends whatever the last read stored.
template <class TLive> void CoVeOperations(TLive& live)
{
    Device::SValueSet set;
    live.ReadValueSet(set);
    Device::SCoVeRecord record;
    live.ReadCoVe(record, true);
    Device::SValueTriple triple;
    live.ReadValues21(triple);
    live.ReadValues22(triple);
    live.WriteCorA(triple);
}

// Identification runs for every model. Then the first cast that matches picks one family's
// operations, and a device that matches none gets only the short id. Each device reads its
// signature last.
void Operate(Device::CWzDevice& device)
{
    using namespace Device;
    SDeviceInfo info;
    device.Identify(info);
    std::wstring text;
    if (auto* did = dynamic_cast<CDurovanDIDDevice*>(&device))
    {
        LiveOperations(*did);
        CoVeOperations(*did);
    }
    else if (auto* tolvrik = dynamic_cast<CTolvrikLiveDevice*>(&device))
    {
        LiveOperations(*tolvrik);
        CoVeOperations(*tolvrik);
    }
    else if (auto* uci = dynamic_cast<CUCILiveDevice*>(&device))
        LiveOperations(*uci);
    else if (auto* zedivez = dynamic_cast<CZediVezDevice*>(&device))
    {
        zedivez->QueryBootloaderId(text);
        zedivez->WriteIdentity(L"ZV11-016-0042", L"1.1", L"");
    }
    else if (auto* lab = dynamic_cast<CSanveroLabDevice*>(&device))
    {
        lab->QueryBootloaderId(text);
        SLabStatus status;
        lab->ReadStatusFlags(status);
        lab->SetDeviceStrings(L"a", L"b", L"c");
    }
    else if (auto* pm2 = dynamic_cast<CPelmaroDevice*>(&device))
    {
        pm2->QueryCalibration(0xE1);
        pm2->EnterRemoteMode();
        pm2->LeaveRemoteMode(false, true);
        pm2->UpdateFinish(); // the calibration check
    }
    else
        device.GetShortId(info);
    device.GetSignature();
}

void OperateOn(unsigned model, StreamIO::CIoStream* stream)
{
    // A model that CreateDevice does not build, or a stream the driver refuses, ends the input
    // with no exchange. The stream belongs to the caller and is detached before the device is
    // destroyed.
    std::unique_ptr<Device::CWzDevice> device(Device::CreateDevice(model));
    if (!device || !device->AttachStream(stream, Device::ifSerial)) return;
    Operate(*device);
    device->DetachStream();
}

} // namespace

void RunDrivers(const uint8_t* data, size_t size)
{
    // Silenced on every run as well as during seeding, so the target is quiet however it is
    // called.
    SilenceMessages();
    CInput input(data, size);
    const unsigned model = kModels[input.Byte() % std::size(kModels)];
    // The clock is built before the stream and the device, so every wait of the run counts against
    // the bound.
    CClockBudget clock(kDriverBoundMs);
    // Every chunk after byte 0 answers one write, in order.
    CReplayStream stream(input.Chunks());
    OperateOn(model, &stream);
}

void SeedDrivers(const std::filesystem::path& folder)
{
    SilenceMessages();
    for (size_t i = 0; i < std::size(kModels); ++i)
    {
        CClockBudget clock(kDriverBoundMs);
        // Each seed gets a fresh simulator of the same model, so the recorded answers are ones the
        // driver can replay.
        wzsim::CInstrument instrument(*wzsim::FindModel(kModels[i]));
        CRecordingStream stream(instrument);
        OperateOn(kModels[i], &stream);
        WriteSeed(folder, i, std::string(1, static_cast<char>(i)) + EncodeChunks(stream.Answers()));
    }
}

} // namespace wzfuzz
