// Firmware for the bootloader tests: S-record text and Bluetooth-module images built from data, the
// memory a bootloader should hold after taking them, and the update job's order of steps.
#pragma once

#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/jobs/DeviceThread.h"
#include "device/update/UpdateErrors.h"
#include "device/update/UpdatePackage.h"
#include "streamio/IoStream.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/MemoryStream.h"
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
        records.push_back(ModuleRecordText(static_cast<uint8_t>(address >> 16),
                                           static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                           AsBytes(firmware.memory[address])));
    }
    firmware.strText = ModuleImage(records);
    return firmware;
}

// Receives what the update job reports.
class CRecordingCallback : public Device::CCallback
{
public:
    void OnDeviceFound(Device::CWzDevice*) override {}
    void OnStatusText(std::wstring& text) override { texts.push_back(text); }
    void OnUpdateFinished(std::wstring&, int code) override { results.push_back(code); }
    void OnProgress(int percent, int kind, int) override { progress.emplace_back(percent, kind); }

    std::vector<std::wstring> texts;
    std::vector<std::pair<int, int>> progress;
    std::vector<int> results;
};

// Runs the update job on the test's thread: the package goes to device, its reports to receiver, the
// blocks that selection marks are left out (null: every block is sent).
inline void InstallThroughJob(Device::CWzDevice& device, const std::vector<uint8_t>& package,
                              Device::CCallback& receiver, Device::CContents* selection = nullptr)
{
    // An abort left pending by another test would end the job at once.
    Device::SetAbortRequested(false);
    Device::SJobEntry job;
    job.nKind = Device::jkUpdate;
    job.pCallback = &receiver;
    job.pDevice = &device;
    job.pPackageStream = new CMemoryStream(package); // the job deletes it
    job.pSelection = selection;
    Device::RunUpdateJob(job);
}

// Installs a package through the update job, on the test's thread; the job's one result.
inline int RunUpdate(Device::CWzDevice& device, const std::vector<uint8_t>& package,
                     CRecordingCallback* callback = nullptr, Device::CContents* selection = nullptr)
{
    CRecordingCallback own;
    CRecordingCallback& receiver = callback != nullptr ? *callback : own;
    InstallThroughJob(device, package, receiver, selection);
    return receiver.results.size() == 1 ? receiver.results.front() : -1;
}

// A selection for a package of two contents of one block each: the first is left out, the second sent.
inline Device::CContents SelectionWithoutTheFirstContent()
{
    Device::CContents selection;
    selection.m_Entries.resize(2);
    selection.m_Entries[0].nFlags = Device::SContentEntry::kLeaveOut;
    selection.m_Entries[0].nBlockCount = 1;
    selection.m_Entries[1].nFirstBlock = 1;
    selection.m_Entries[1].nBlockCount = 1;
    return selection;
}

// A package of two contents of S-record text, one block each in the given bank: other records from the
// firmware's first address on and reaching beyond its last (so a bootloader that took them would hold
// them), which SelectionWithoutTheFirstContent leaves out, then the firmware's.
inline std::vector<uint8_t> SRecordsBehindAContentLeftOut(uint32_t signature, const std::string& text,
                                                          uint8_t bank)
{
    CPackageBuilder builder;
    builder.TargetSignature(signature);
    builder.AddEntry({.nFlags = 1, .nExtra = 1, .nKind = 1});
    builder.AddEntry({.nFlags = 1, .nExtra = 1, .nKind = 1, .nFirstBlock = 1});
    builder.AddTextBlock(Device::bfSRecords, SRecordFirmware(std::string(256, 'L')).strText, 16, 1, bank);
    builder.AddTextBlock(Device::bfSRecords, text, 16, 1, bank);
    return builder.Build();
}

} // namespace wztest
