// Firmware for the bootloader tests: S-record text and Bluetooth-module images built from data, the
// memory a bootloader should hold after taking them, and the update job's order of steps.
#pragma once

#include "device/Callback.h"
#include "device/UpdateErrors.h"
#include "device/UpdatePackage.h"
#include "device/WzDevice.h"
#include "streamio/IoStream.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/PackageBuilder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wztest
{

// Firmware split into records, and what a bootloader that took all of it holds by address.
struct SFirmware
{
    std::string strText;
    std::map<uint32_t, std::string> memory;
};

// S1 records of 16 bytes each (the last shorter), from address 0x1000 on, with an S0 head and S9 end.
inline SFirmware SRecordFirmware(const std::string& data)
{
    SFirmware firmware;
    firmware.strText = SRecord('0', 0, 2, AsBytes("HDR"));
    for (size_t at = 0; at < data.size(); at += 16)
    {
        const auto address = static_cast<uint32_t>(0x1000 + at);
        firmware.memory[address] = data.substr(at, 16);
        firmware.strText += SRecord('1', address, 2, AsBytes(firmware.memory[address]));
    }
    firmware.strText += SRecord('9', 0, 2, {});
    return firmware;
}

// A module image of records of 64 bytes (the data padded with 0xFF to a multiple of 32), from address
// 0x010000 on.
inline SFirmware ModuleFirmware(std::string data)
{
    SFirmware firmware;
    data.resize((data.size() + 31) / 32 * 32, '\xFF');
    std::vector<std::string> records;
    for (size_t at = 0; at < data.size(); at += 64)
    {
        const auto address = static_cast<uint32_t>(0x010000 + at);
        firmware.memory[address] = data.substr(at, 64);
        records.push_back(ModuleRecordText(static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                                           static_cast<uint8_t>(address), AsBytes(firmware.memory[address])));
    }
    firmware.strText = ModuleImage(records);
    return firmware;
}

// Receives what the steps report.
class CRecordingCallback : public Device::CCallback
{
public:
    void OnDeviceFound(Device::CWzDevice*) override {}
    void OnStatusText(std::wstring& text) override { texts.push_back(text); }
    void OnUpdateFinished(std::wstring&, int) override {}
    void OnProgress(int percent, int kind, int) override { progress.emplace_back(percent, kind); }

    std::vector<std::wstring> texts;
    std::vector<std::pair<int, int>> progress;
};

// The steps of an update in the update job's order, over a package; a stream exception ends it with
// ecCommunication, as the job does.
inline int RunUpdateSteps(Device::CWzDevice& device, const std::vector<uint8_t>& package,
                          Device::CCallback* callback = nullptr)
{
    // An abort left pending by another test would end the steps at once.
    Device::SetAbortRequested(false);
    CMemoryStream stream(package);
    Device::CPackageHeader header;
    std::vector<Device::SUpdateBlock> blocks;
    if (Device::ReadUpdatePackage(&stream, header, blocks) != Device::ecOk) return Device::ecFileRead;
    if (!device.AttachPackageStream(&stream)) return Device::ecNotReady;
    if (callback != nullptr) device.SetCallback(callback);
    int result = Device::ecOk;
    try
    {
        result = device.UpdateCheck(header);
        if (result == Device::ecOk) result = device.UpdateInit(header);
        for (size_t i = 0; i < blocks.size() && result == Device::ecOk; ++i)
        {
            result = device.UpdateEnterMode(header, blocks[i]);
            if (result == Device::ecOk) result = device.UpdateTransfer(blocks[i]);
            if (result == Device::ecOk) result = device.UpdateWrite(blocks[i]);
            if (result == Device::ecOk) result = device.UpdateLeaveMode(header, blocks[i]);
        }
        if (result == Device::ecOk) result = device.UpdateFinish();
    }
    catch (const StreamIO::CStreamException&)
    {
        result = Device::ecCommunication;
    }
    device.DetachPackageStream();
    if (callback != nullptr) device.DetachCallback();
    return result;
}

} // namespace wztest
