// Every driver's identification against an instrument whose answers come from the fuzz input. Byte 0
// picks the model; then the driver identifies itself and everything that reads the identity runs.
#include "device/WzDevice.h"
#include "device/factory/DeviceFactory.h"
#include "device/update/UpdatePackage.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <memory>
#include <string>
#include <vector>

namespace wzfuzz
{
namespace
{

constexpr uint64_t kIdentifyBoundMs = 3600 * 1000;

std::vector<unsigned> DriverModels()
{
    std::vector<unsigned> models;
    for (unsigned number = 0; number < Device::kModelCount; ++number)
        if (std::unique_ptr<Device::CWzDevice>(Device::CreateDevice(number))) models.push_back(number);
    return models;
}

const std::vector<unsigned>& Models()
{
    static const std::vector<unsigned> models = DriverModels();
    return models;
}

// Identification and every reader of the identity; the driver owns the stream while it is attached.
void IdentifyOn(unsigned model, StreamIO::CIoStream* stream)
{
    std::unique_ptr<Device::CWzDevice> device(Device::CreateDevice(model));
    if (!device || !device->AttachStream(stream, Device::ifSerial)) return;
    Device::SDeviceInfo info;
    if (device->Identify(info))
    {
        device->GetInfoText();
        device->GetInfoQuery();
        device->GetSerialNumber();
        Device::CContents versions;
        device->GetVersionList(versions);
    }
    Device::SDeviceInfo shortInfo;
    device->GetShortId(shortInfo);
    device->GetSignature();
    device->DetachStream();
}

} // namespace

void RunIdentify(const uint8_t* data, size_t size)
{
    CInput input(data, size);
    const unsigned model = Models()[input.Byte() % Models().size()];
    CClockBudget clock(kIdentifyBoundMs);
    CReplayStream stream(input.Chunks());
    IdentifyOn(model, &stream);
}

void SeedIdentify(const std::filesystem::path& folder)
{
    size_t index = 0;
    for (size_t i = 0; i < Models().size(); ++i)
    {
        const wzsim::SModel* model = wzsim::FindModel(Models()[i]);
        if (!model) continue;
        for (bool crlf : {false, true})
        {
            CClockBudget clock(kIdentifyBoundMs);
            wzsim::SInstrumentOptions options;
            options.crlf = crlf;
            wzsim::CInstrument instrument(*model, options);
            CRecordingStream stream(instrument);
            IdentifyOn(Models()[i], &stream);
            WriteSeed(folder, index++, std::string(1, static_cast<char>(i)) + EncodeChunks(stream.Answers()));
        }
    }
}

} // namespace wzfuzz
