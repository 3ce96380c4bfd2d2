// The driver of the "ZediVez", S-record bootloader family; it keeps its signature as a number too.
#pragma once

#include "device/WzDevice.h"
#include "device/instruments/CommonIdentify.h"
#include "device/instruments/IdentityRecords.h"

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
    int UpdateWrite(const SUpdateBlock& block) override;
    int UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock& block) override;

    // Operations of the class, after those of the base.
    virtual void GetIdentity(SIdentity& out);
    virtual bool QueryBootloaderId(std::wstring& text);

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    uint8_t m_nBootTarget = 0;                          // bootloader target selected: 0 none, 2 target 2
    uint8_t m_nMode = Identification::kModeApplication; // 8 the application answered, 3 the bootloader
};

} // namespace Device
