// The driver of the "Nolvest", an instrument that is asked nothing: it sends number lines on its own.
// It keeps no identity, and every identity, version and update operation has a fixed result.
#pragma once

#include "device/WzDevice.h"
#include "device/families/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

class CNolvestDevice : public CWzDevice
{
public:
    struct SIdentity : SSignedIdentity
    {
    };

    CNolvestDevice();
    ~CNolvestDevice() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool GetShortId(SDeviceInfo& info) override;
    uint32_t GetSignature() override;
    int UpdateInit(const CPackageHeader& header) override;
    int UpdateEnterMode(const CPackageHeader& header, const SUpdateBlock& block) override;
    int UpdateWrite(const SUpdateBlock& block) override;
    int UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock& block) override;

    // Operations of the class, after those of the base.
    virtual void GetIdentity(SIdentity& out);

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
};

} // namespace Device
