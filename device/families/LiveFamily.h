// The Live family's operations, told once for its three classes: identification with the Bluetooth
// module's fields, the module and raw exchanges, the model-specific commands and the update steps.
// Each class hands its members to a CLiveLink together with the values that set it apart (STraits)
// and forwards its operations to it.
#pragma once

#include "device/DriverParts.h"
#include "device/common/DeviceInfo.h"
#include "device/families/IdentityRecords.h"
#include "device/update/UpdatePackage.h"
#include "util/Version.h"

#include <array>
#include <cstdint>
#include <string>

namespace Device
{

// Three values; on the wire each is a 16-bit word, high byte first.
struct SValueTriple
{
    int32_t nValues[3] = {};
};

struct SCoVeRecord
{
    CVersion version;
    std::array<uint8_t, 16> data{};
};

// The values of the 0xC9 sub-commands 0x11 to 0x14, in that order, and the CoVe record.
struct SValueSet
{
    uint16_t nValues[4] = {};
    SCoVeRecord coVe;
};

namespace Live
{

enum class EModuleEntry
{
    // "BBS"; else 0xC9 [0x01] and "BBS" again; else "OBTRST", "BMR" and "BBS"; then "ORST".
    ResetAndRetry,
    // "BBS"; else "BBS" once more after 3000 ms.
    RetryOnce,
};

struct STraits
{
    const char* szExitText;    // leaves the module bootloader
    EModuleEntry eModuleEntry; // how the module bootloader is entered
    bool bResetAfterModule;    // 0xC9 [0x01] and 2000 ms after the module bootloader was left
    bool bVerifyRecords;       // "SV030000FC" after the S-records
};

// The CoVe cache of a class: null for a class without one.
struct SCoVeCache
{
    CVersion* pVersion = nullptr;
    std::array<uint8_t, 16>* pData = nullptr;
};

class CLiveLink
{
public:
    CLiveLink(const SDriverParts& parts, const STraits& traits, uint8_t& mode, SModuleIdentity& identity,
              bool& moduleInfoValid, bool& otmOn, SCoVeCache coVe = {})
        : m_Parts(parts), m_Traits(traits), m_nMode(mode), m_Identity(identity),
          m_bModuleInfoValid(moduleInfoValid), m_bOtmOn(otmOn), m_CoVe(coVe)
    {
    }

    // ---- Identification and the module ----
    bool Identify(SDeviceInfo& info);
    bool QueryBootloaderId(std::wstring& text);
    // Leaves the module's bootloader; false when a cancel ended it before its last step.
    bool ExitModuleBootloader(bool textOnly, int waitMs);
    bool QueryModule(const char* command, std::wstring& value, int attempts);
    std::wstring SendRawText(const char* text, int length);
    int SendRawBytes(const uint8_t* data, int length, uint8_t* answer);
    bool GetShortId(SDeviceInfo& info);
    uint32_t GetSignature();
    std::wstring GetInfoQuery() const;

    // ---- Model-specific commands ----
    bool WriteIdentity(const std::wstring& serial, const std::wstring& hwRev, const std::wstring& seDa);
    bool WriteModuleIdentity(const std::wstring& serial, const std::wstring& hwRev);
    bool ReadSeDa(std::wstring& out);
    bool SetObe(bool on);
    bool SetOtm(bool on);
    bool QueryStatusFlag();
    bool ReadValueSet(SValueSet& out);
    bool ReadCoVe(SCoVeRecord& out, bool refresh);
    // Sub-command 0x21 or 0x22.
    bool ReadValues(uint8_t subCommand, SValueTriple& out);
    bool WriteCorA(const SValueTriple& in);
    bool Read64BitId(std::wstring& out);

    // ---- Update steps ----
    int UpdateInit(const CPackageHeader& header);
    int UpdateEnterMode();
    int UpdateTransfer(const SUpdateBlock& block);
    int UpdateLeaveMode(const CPackageHeader& header);
    int UpdateFinish();

private:
    // Leaves the module bootloader, waits, purges and asks "@ID@" once more.
    bool AskAgainAfterLeaving(bool textOnly, std::wstring& answer);
    bool QueryModuleFields();
    // A text query of the family (64-byte answer, 4000 ms); the answer's full length, the answer in text.
    int Query(const char* command, std::string& answer);
    bool QueryOk(const char* command);
    // A command followed by a caller's text.
    bool QueryOkWith(const char* command, const std::string& text);
    // 0xC9 with one sub-command; the number of answer bytes (or a refusal status).
    int QueryC9(uint8_t subCommand, uint8_t* answer, int timeoutMs = 3000);
    bool ResetToBootloader(); // 0xC9 [0x01], accepted
    int SendExitText();
    bool EnterModuleBootloader();
    int InitModule();
    int InitInstrument(const CPackageHeader& header);

    SDriverParts m_Parts;
    const STraits& m_Traits;
    uint8_t& m_nMode;
    SModuleIdentity& m_Identity;
    bool& m_bModuleInfoValid;
    bool& m_bOtmOn;
    SCoVeCache m_CoVe;
};

// The package updates the Bluetooth module: one of its content entries is of that kind.
bool IsModulePackage(const CPackageHeader& header);

} // namespace Live
} // namespace Device
