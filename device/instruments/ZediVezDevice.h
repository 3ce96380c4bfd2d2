// The driver of the "ZediVez", S-record bootloader family; it keeps its signature as a number too.
#pragma once

#include "device/WzDevice.h"
#include "device/families/CommonIdentify.h"
#include "device/families/IdentityRecords.h"
#include "device/families/SRecordFamily.h"

#include <cstdint>
#include <string>

namespace Device
{

class CZediVezDevice : public CWzDevice
{
public:
    struct SIdentity : SValueIdentity
    {
    };

    CZediVezDevice();
    ~CZediVezDevice() override;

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
    // Serial number (13 characters at most are sent) and hardware revision (2); the third text is not used.
    virtual bool WriteIdentity(std::wstring serial, std::wstring hardwareRevision, std::wstring third);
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
