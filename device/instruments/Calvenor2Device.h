// The driver of the "Calvenor 3", reached over USB as a HID probe. Its identification has an order of
// its own, and an instrument that reports no name is given one.
#pragma once

#include "device/WzDevice.h"
#include "device/instruments/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

class CCalvenor2Device : public CWzDevice
{
public:
    struct SIdentity : SSignedIdentity
    {
    };

    CCalvenor2Device();
    ~CCalvenor2Device() override;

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
