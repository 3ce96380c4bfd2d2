// The driver of the "Dedadaru", reached over USB or Ethernet: a ten-field identity with the operating-
// system, bootloader and multimedia versions, localization and time-zone id.
#pragma once

#include "device/WzDevice.h"
#include "device/instruments/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

class CDedadaruDevice : public CWzDevice
{
public:
    struct SIdentity : SFullIdentity
    {
    };

    CDedadaruDevice();
    ~CDedadaruDevice() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool GetFeatureFlag() override;

    // Operations of the class, after those of the base.
    virtual bool GetIdentity(SIdentity& out);

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    bool m_bDropStreamAtFinish = false; // the end of the update drops stream and engine
};

} // namespace Device
