// The driver of the "Dedadaru", reached over USB or Ethernet: a ten-field identity with the operating-
// system, bootloader and multimedia versions, localization and time-zone id; remote login, a power query
// that keeps an update from starting on a low battery, and update steps of its own.
#pragma once

#include "device/WzDevice.h"
#include "device/families/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

// The "GPOW" answer, field by field.
struct SPowerInfo
{
    std::wstring battery_voltage; // in mV
    std::wstring field2;
    std::wstring field3;
    std::wstring field4;
    std::wstring field5;
    std::wstring field6;
    std::wstring power_line_state; // "AC_LINE_ONLINE" on mains power
};

class CDedadaruDevice : public CWzDevice
{
public:
    struct SIdentity : SFullIdentity
    {
    };

    CDedadaruDevice();
    ~CDedadaruDevice() override;

    CWzDevice* CreateInstance() override;
    bool RemoteLogin(SRemoteLoginInfo& login) override;
    bool RemoteLogout() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool GetFeatureFlag() override;
    int CheckPackage(const CContents& installed, const CPackageHeader& package) override;
    bool ReconnectAfterUpdate(SDeviceInfo& info, int contentKind, int* waitMs) override;
    int UpdateCheck(const CPackageHeader& package) override;
    int UpdateEnterMode(const CPackageHeader& package, const SUpdateBlock& block) override;
    int UpdateTransfer(const SUpdateBlock& block) override;
    int UpdateWrite(const SUpdateBlock& block) override;
    int UpdateLeaveMode(const CPackageHeader& package, const SUpdateBlock& block) override;
    int UpdateFinish() override;

    // Operations of the class, after those of the base.
    virtual bool GetIdentity(SIdentity& out);
    virtual void AssignIdentity(SIdentity& out);
    virtual bool GetPowerInfo(SPowerInfo& out);

protected:
    // What UpdateCheck and CheckPackage share: the base check, then hardware revision and OS version.
    int CheckInstrument(const CPackageHeader& package);

    SIdentity m_Identity;
    std::wstring m_strInfoText;
    bool m_bDropStreamAtFinish = false; // the end of the update drops stream and engine
};

} // namespace Device
