// The driver of the "Tavenor", S-record bootloader family.
#pragma once

#include "device/WzDevice.h"
#include "device/families/CommonIdentify.h"
#include "device/families/IdentityRecords.h"
#include "device/families/SRecordFamily.h"

#include <cstdint>
#include <string>

namespace Device
{

// Drives one instrument of the S-record family. Each override hands its work to a link built from
// the fields below.
class CTavenorDevice : public CWzDevice
{
public:
    struct SIdentity : SSignedIdentity
    {
    };

    CTavenorDevice();
    ~CTavenorDevice() override;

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
    virtual bool QueryBootloaderId(std::wstring& text);

    // Stops live output, pausing 2000 ms when wait is true. Identify calls it with wait and the
    // destructor without.
    bool StopLive(bool wait);

protected:
    uint8_t m_nMode = Identification::kModeApplication; // 8 the application answered, 3 the bootloader
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    // Starts false; Identify stops live output only while this is true.
    bool m_bLiveOutput = false; // the instrument sends live output
private:
    // Built anew on each call from m_nMode and m_Identity's signature.
    SRecord::CSRecordLink Link();
};

} // namespace Device
