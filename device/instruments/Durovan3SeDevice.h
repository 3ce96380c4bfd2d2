// The driver of the "Durovan 3", the one model on serial port, USB and Ethernet: an eight-field identity
// with the operating-system version, localization and time-zone id.
#pragma once

#include "device/WzDevice.h"
#include "device/instruments/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

class CDurovan3SeDevice : public CWzDevice
{
public:
    struct SIdentity : SOsIdentity
    {
    };

    CDurovan3SeDevice();
    ~CDurovan3SeDevice() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;

    // Operations of the class, after those of the base.
    virtual bool GetIdentity(SIdentity& out);

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
};

} // namespace Device
