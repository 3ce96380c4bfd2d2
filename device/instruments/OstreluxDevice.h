// The driver of the cover meter "Ostrevanda": identification in its application or its bootloader,
// firmware into its two bootloader targets, the baud-rate switch, its sub-commands of binary command
// 0xD2, the monitor, and its data sets (downloaded in text or record form, written to and read from
// its data file).
//
// Sources by topic: OstreluxDevice.cpp (identification, update steps); what only the cover meter speaks
// is in device/covermeter/: OstreluxCommands.cpp (0xD2, baud rate, monitor), OstreluxDownload.cpp (data
// sets). Its data sets and data file are in device/coverdata/.
#pragma once

#include "device/WzDevice.h"
#include "device/coverdata/OstreluxDataSet.h"
#include "device/families/CommonIdentify.h"
#include "device/families/IdentityRecords.h"
#include "device/families/SRecordFamily.h"

#include <cstdint>
#include <string>

namespace Device
{

class COstreluxDevice : public CWzDevice
{
public:
    struct SIdentity : SSignedIdentity
    {
    };
    using TMeas = Cover::TMeas;
    using TDataSetHeader = Cover::TDataSetHeader;
    using TDataSet = Cover::TDataSet;
    using TDataSetList = Cover::TDataSetList;

    // 44 bytes of the instrument's memory from monitor address 0x1000.
    struct SMonitorBlock
    {
        uint8_t bytes[44] = {};
    };
    static constexpr size_t kLegacyRecordSize = 262;
    // The binary command whose sub-commands (its first data byte) the instrument's own operations are.
    static constexpr uint8_t kCommand = 0xD2;

    COstreluxDevice();
    ~COstreluxDevice() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool GetShortId(SDeviceInfo& info) override;
    uint32_t GetSignature() override;
    int UpdateInit(const CPackageHeader& header) override;
    int UpdateEnterMode(const CPackageHeader& header, const SUpdateBlock& block) override;
    int UpdateTransfer(const SUpdateBlock& block) override;
    int UpdateWrite(const SUpdateBlock& block) override;
    int UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock& block) override;
    int UpdateFinish() override;

    // Operations of the class, after those of the base.
    virtual std::wstring ReadSubcommandText();
    virtual bool SendSubcommandDigit1();
    virtual bool SendSubcommandDigit2();
    virtual bool WriteNameValue(const std::wstring& name, const std::wstring& value);
    virtual bool SetSwitchText(bool on);
    virtual uint8_t ReadSubcommandByte();
    virtual bool CheckSubcommandStatus();
    virtual bool RunSubcommandAndWait();
    virtual bool ResetViaMonitor();
    virtual bool ReadMonitorBlock(SMonitorBlock& block);
    virtual bool DownloadDataSets(TDataSetList& list, int transferBaudRate, bool recordForm);
    virtual int FormatDataSet(const TDataSet& set, wchar_t* buffer, int capacity);
    virtual bool ParseDataSet(TDataSet& set, std::wstring& text);
    virtual void GetIdentity(SIdentity& out);
    virtual bool QueryBootloaderId(std::wstring& text);
    virtual bool SelectBootTarget1();
    virtual bool SelectBootTarget2();
    virtual bool ParseLegacyRecord(TDataSet& set, const uint8_t* record);

    // Switches instrument and serial port to another rate; false (and the old rate kept) when the
    // instrument does not answer at the new one.
    bool SetBaudRate(int baudRate);

    // The monitor's hexadecimal answer turned into bytes in place; count is the characters on entry and
    // the bytes on return.
    static void DecodeHexBytes(char* buffer, int& count);

protected:
    uint8_t m_nBootTarget = 0;                          // bootloader target selected: 0 none, 1 or 2
    uint8_t m_nMode = Identification::kModeApplication; // 8 the application answered, 3 the bootloader
    SIdentity m_Identity;
    std::wstring m_strInfoText;

private:
    // The S-record family's bootloader code with the cover meter's values: two targets.
    SRecord::CSRecordLink Link();
    // One 0xD2 exchange with 3000 ms.
    int Subcommand(const uint8_t* data, int length, uint8_t* answer, int capacity);
    // Raw bytes to the stream, all of them or false.
    bool WriteRaw(const void* bytes, uint32_t count);
    bool EnterMonitor();
};

// The monitor's reset code: four upper-case hexadecimal digits, WZLINK_COVER_RESET_CODE or the
// compiled-in default.
std::string CoverResetCode();

} // namespace Device
