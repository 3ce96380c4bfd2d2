// The driver of the "Morvessa", binary-command family; the "Fentaro" driver derives from it.
#pragma once

#include "device/WzDevice.h"
#include "device/families/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

class CTolvrikDevice : public CWzDevice
{
public:
    struct SIdentity : SBootloaderIdentity
    {
    };

    CTolvrikDevice();
    ~CTolvrikDevice() override;

    CWzDevice* CreateInstance() override;
    bool AttachStream(StreamIO::CIoStream* stream, int interfaceType) override;
    int GetTransferChunkSize() override;
    int GetChecksumType() override;
    bool RestoreNormalMode() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    int ExchangeBinary(int command, int dataLength, uint8_t* data, int capacity, int timeoutMs) override;
    int UpdateLeaveMode(const CPackageHeader& package, const SUpdateBlock& block) override;

    // Operations of the class, after those of the base.
    virtual bool GetIdentity(SIdentity& out);

protected:
    // For a derived model: the base values only, no serial settings.
    CTolvrikDevice(int deviceType, const std::wstring& name, int interfaceMask, uint8_t productCode);

    SIdentity m_Identity;
    std::wstring m_strInfoText;
};

} // namespace Device
