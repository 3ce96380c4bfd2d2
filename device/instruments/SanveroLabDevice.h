// The driver of the "Sanvero Lab", S-record bootloader family; its identification may carry a sixth field.
#pragma once

#include "device/WzDevice.h"
#include "device/families/CommonIdentify.h"
#include "device/families/IdentityRecords.h"
#include "device/families/SRecordFamily.h"

#include <cstdint>
#include <string>

namespace Device
{

// The status answer of a Sanvero Lab: four flags and a value, as ReadStatusFlags reads them.
struct SLabStatus
{
    bool byte1Zero = false;
    bool byte2Zero = false;
    bool byte5Zero = false;
    uint16_t value = 0xFFFF; // answer bytes 3 and 4, little-endian; 0xFFFF until an answer was read
    bool byte6Ok = false;
};

class CSanveroLabDevice : public CWzDevice
{
public:
    struct SIdentity : SExtraIdentity
    {
    };

    CSanveroLabDevice();
    ~CSanveroLabDevice() override;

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
    virtual void GetIdentity(SIdentity& out);
    // The three device texts, sent with the sub-commands 0x01, 0x03 and 0x02.
    virtual bool SetDeviceStrings(std::wstring first, std::wstring second, std::wstring third);
    virtual bool ReadStatusFlags(SLabStatus& status);
    virtual bool SendStatusSubcommand4();
    virtual bool QueryBootloaderId(std::wstring& text);
    virtual bool SelectBootTarget2();

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    uint8_t m_nBootTarget = 0;                          // bootloader target selected: 0 none, 2 target 2
    uint8_t m_nMode = Identification::kModeApplication; // 8 the application answered, 3 the bootloader
private:
    SRecord::CSRecordLink Link();
};

} // namespace Device
