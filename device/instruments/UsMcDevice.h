// The driver of the "Sanvero MC".
#pragma once

#include "device/WzDevice.h"
#include "device/instruments/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

class CUsMcDevice : public CWzDevice
{
public:
    struct SIdentity : SBootloaderIdentity
    {
    };

    CUsMcDevice();
    ~CUsMcDevice() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool ReconnectAfterUpdate(SDeviceInfo& info, int contentKind, int* waitMs) override;

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
};

} // namespace Device
