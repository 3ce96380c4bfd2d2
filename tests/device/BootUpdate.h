// Firmware for the bootloader tests: S-record text and Bluetooth-module images built from data, the
// memory a bootloader should hold after taking them, and the update job's order of steps.
#pragma once

#include "device/Callback.h"
#include "device/UpdateErrors.h"
#include "device/UpdatePackage.h"
#include "device/WzDevice.h"
#include "streamio/IoStream.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wztest
{

inline std::string HexByte(unsigned value)
{
    static const char kDigits[] = "0123456789ABCDEF";
    return {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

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
    auto record = [&](char type, uint32_t address, const std::string& bytes)
    {
        const unsigned count = 2 + static_cast<unsigned>(bytes.size()) + 1;
        unsigned sum = count + (address >> 8) + (address & 0xFF);
        std::string line = std::string("S") + type + HexByte(count) + HexByte(address >> 8) + HexByte(address);
        for (unsigned char c : bytes)
        {
            line += HexByte(c);
            sum += c;
        }
        firmware.strText += line + HexByte(0xFF - (sum & 0xFF)) + "\r\n";
    };
    record('0', 0, "HDR");
    for (size_t at = 0; at < data.size(); at += 16)
    {
        const auto address = static_cast<uint32_t>(0x1000 + at);
        firmware.memory[address] = data.substr(at, 16);
        record('1', address, firmware.memory[address]);
    }
    record('9', 0, "");
    return firmware;
}

// A module image of records of 64 bytes (the data is padded to a multiple of 32 with 0xFF), from address
// 0x010000 on.
inline SFirmware ModuleFirmware(std::string data)
{
    SFirmware firmware;
    data.resize((data.size() + 31) / 32 * 32, '\xFF');
    firmware.strText = "BTMODIMG0100\r\n";
    for (size_t at = 0; at < data.size(); at += 64)
    {
        const std::string bytes = data.substr(at, 64);
        const auto address = static_cast<uint32_t>(0x010000 + at);
        firmware.memory[address] = bytes;
        std::string record = ":" + HexByte(address >> 16) + HexByte(address >> 8) + HexByte(address) +
                             HexByte(static_cast<unsigned>(bytes.size()) >> 8) +
                             HexByte(static_cast<unsigned>(bytes.size()));
        for (unsigned char c : bytes)
            record += HexByte(c);
        firmware.strText += record + "00\r\n";
    }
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
        // The signature check compares the instrument's signature with the package's target.
        const uint32_t signature = device.GetSignature();
        if (signature == 0xFFFFFFFF) result = Device::ecCommunication;
        else if (signature != header.m_nTargetSignature) result = Device::ecWrongDevice;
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
