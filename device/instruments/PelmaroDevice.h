// The driver of the "PM-2", S-record bootloader family.
#pragma once

#include "device/WzDevice.h"
#include "device/families/CommonIdentify.h"
#include "device/families/IdentityRecords.h"
#include "device/families/SRecordFamily.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Device
{

class CPelmaroDevice : public CWzDevice
{
public:
    struct SIdentity : SSignedIdentity
    {
    };

    CPelmaroDevice();
    ~CPelmaroDevice() override;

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

    // Raw calibration questions and repairs: three bytes out, one byte back.
    bool QueryCalibration(uint8_t code);
    bool OverwriteFactoryCalibration();
    bool OverwriteLastCalibration();
    bool EnterRemoteMode();
    bool LeaveRemoteMode(bool reset, bool force);

protected:
    uint8_t m_nMode = Identification::kModeApplication; // 8 the application answered, 3 the bootloader
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    bool m_bRemoteMode = false; // the instrument is in remote mode
private:
    SRecord::CSRecordLink Link();
    // The answer byte to a raw calibration command; nothing when none came or it could not be sent.
    // An answer other than success, and silence, cost a further pause; a stream failure does not.
    std::optional<uint8_t> AskCalibration(uint8_t code, uint8_t success);
    bool RepairCalibration(uint8_t code);
    // After an update: are the calibrations still valid, and repair those that are not.
    void CheckCalibration();
};

} // namespace Device
