// The driver of the "Tolvrik Live", Live family: an instrument with a Bluetooth module.
#pragma once

#include "device/WzDevice.h"
#include "device/instruments/CommonIdentify.h"
#include "device/instruments/IdentityRecords.h"
#include "util/Version.h"

#include <array>
#include <cstdint>
#include <string>

namespace Device
{

class CTolvrikLiveDevice : public CWzDevice
{
public:
    struct SIdentity : SModuleIdentity
    {
    };

    CTolvrikLiveDevice();
    ~CTolvrikLiveDevice() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    bool IsLoginFlagExempt() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool GetFeatureFlag() override;
    int UpdateWrite(const SUpdateBlock& block) override;

    // Operations of the class, after those of the base.
    virtual void GetIdentity(SIdentity& out);
    virtual bool ExitModuleBootloader(bool textOnly, int waitMs);
    virtual bool QueryBootloaderId(std::wstring& text);
    virtual bool QueryModule(const char* command, std::wstring& value, int attempts);

protected:
    uint8_t m_nMode = Identification::kModeApplication; // 8 the application answered, 3 the bootloader
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    bool m_bModuleInfoValid = false; // all four module fields were read by the latest identification
    bool m_bOtmOn = false;
    CVersion m_CoVeVersion;
    std::array<uint8_t, 16> m_CoVeData{};
};

} // namespace Device
