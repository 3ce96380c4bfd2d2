// The driver of the "Sanvero MC": short identification and signature from its cache, the binary
// command 0xC8 with its sub-commands (a long form for payloads of 64 bytes and more), and update steps
// that send no parameter block.
#pragma once

#include "device/WzDevice.h"
#include "device/families/IdentityRecords.h"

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
    bool GetShortId(SDeviceInfo& info) override;
    uint32_t GetSignature() override;
    bool ReconnectAfterUpdate(SDeviceInfo& info, int contentKind, int* waitMs) override;
    int UpdateEnterMode(const CPackageHeader& package, const SUpdateBlock& block) override;
    int UpdateLeaveMode(const CPackageHeader& package, const SUpdateBlock& block) override;

    // Operations of the class, after those of the base.
    // Command 0xC8: data holds the n payload bytes (the first is the sub-command) and receives the
    // answer; *received counts its bytes. With expectAnswer false, an exchange that went out counts as
    // done whatever the instrument answered.
    virtual bool SendUsMcCommand(uint8_t* data, unsigned n, unsigned* received, bool expectAnswer,
                                 int capacity, int timeoutMs);
    // The answer to a long-form command, with the stream's current time-outs.
    virtual bool ReadUsMcAnswer(uint8_t* data, unsigned* received, int capacity);
    virtual bool WriteText14(const std::wstring& text);
    virtual bool WriteText16(const std::wstring& text);
    virtual std::wstring ReadText17();
    virtual bool WriteText15(const std::wstring& text);

    // A text sub-command: the sub-command byte and at most 20 characters of the text, 8 bits each.
    bool SendSubCommandString(uint8_t subCommand, const std::wstring& text);

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
};

} // namespace Device
