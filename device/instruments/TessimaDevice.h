// The driver of the "Durovan Tessima / Durovan Vintaro", binary-command family. The instrument reports a
// seven-character model word as its name, which the driver turns into the display name of the model.
#pragma once

#include "device/WzDevice.h"
#include "device/families/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

class CTessimaDevice : public CWzDevice
{
public:
    struct SIdentity : SBootloaderIdentity
    {
    };

    CTessimaDevice();
    ~CTessimaDevice() override;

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
    SIdentity m_Identity;
    std::wstring m_strInfoText;
};

} // namespace Device
