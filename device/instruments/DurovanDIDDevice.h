// The driver of the "Durovan Live Impact Device", Live family: an instrument with a Bluetooth module. Its
// operations are the family's (device/families/LiveFamily.h), driven by this class's values.
#pragma once

#include "device/WzDevice.h"
#include "device/families/CommonIdentify.h"
#include "device/families/IdentityRecords.h"
#include "device/families/LiveFamily.h"
#include "util/Version.h"

#include <array>
#include <cstdint>
#include <string>

namespace Device
{

class CDurovanDIDDevice : public CWzDevice
{
public:
    struct SIdentity : SModuleIdentity
    {
    };

    CDurovanDIDDevice();
    ~CDurovanDIDDevice() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    std::wstring GetInfoQuery() override;
    bool IsLoginFlagExempt() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool GetShortId(SDeviceInfo& info) override;
    uint32_t GetSignature() override;
    bool GetFeatureFlag() override;
    int UpdateInit(const CPackageHeader& header) override;
    int UpdateEnterMode(const CPackageHeader& header, const SUpdateBlock& block) override;
    int UpdateTransfer(const SUpdateBlock& block) override;
    int UpdateWrite(const SUpdateBlock& block) override;
    int UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock& block) override;
    int UpdateFinish() override;

    // Operations of the class, after those of the base.
    virtual void GetIdentity(SIdentity& out);
    virtual bool QueryStatusFlag();
    virtual bool ReadValueSet(SValueSet& out);
    virtual bool ReadCoVe(SCoVeRecord& out, bool refresh);
    virtual bool ReadValues21(SValueTriple& out);
    virtual bool ReadValues22(SValueTriple& out);
    virtual bool WriteCorA(const SValueTriple& in);
    virtual bool WriteIdentity(const std::wstring& serial, const std::wstring& hwRev,
                               const std::wstring& seDa);
    virtual bool ReadSeDa(std::wstring& out);
    virtual bool SetObe(bool on);
    virtual bool SetOtm(bool on);
    virtual bool ExitModuleBootloader(bool textOnly, int waitMs);
    virtual bool WriteModuleIdentity(const std::wstring& serial, const std::wstring& hwRev);
    virtual bool Read64BitId(std::wstring& out);
    virtual std::wstring SendRawText(const char* text, int length);
    virtual int SendRawBytes(const uint8_t* data, int length, uint8_t* answer);
    virtual bool QueryBootloaderId(std::wstring& text);
    virtual bool QueryModule(const char* command, std::wstring& value, int attempts);

protected:
    uint8_t m_nMode = Identification::kModeApplication; // 8 the application answered, 3 a bootloader
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    bool m_bModuleInfoValid = false; // all four module fields were read by the latest identification
    bool m_bOtmOn = false;
    CVersion m_CoVeVersion; // 0: not read yet
    std::array<uint8_t, 16> m_CoVeData{};

private:
    Live::CLiveLink Link();
};

} // namespace Device
