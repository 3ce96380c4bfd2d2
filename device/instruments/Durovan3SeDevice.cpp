/*
 * Drives the Durovan 3 over serial, USB or Ethernet through the shared identification and
 * OS-family helpers. Identify sets the line mode and fills the cached m_Identity from an
 * eight-field answer; the info text, serial number, version list, update check and GetIdentity
 * read that cache. RemoteLogin asks for the short identification first and grants a fixed level
 * without any exchange when the firmware predates remote login. UpdateCheck runs the base check,
 * then the hardware-revision and OS-version rules, and UpdateWrite hands each block to the
 * OS-family programming step.
 */
#include "device/instruments/Durovan3SeDevice.h"

#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/families/OsFamily.h"
#include "device/update/UpdateErrors.h"

#include <exception>

namespace Device
{

namespace
{

// Eight fields in answer order; the single marking pass turns "A;;B" into "A;-;B".
constexpr Identification::SFieldSlot<SOsIdentity> kFields[] = {
    {&SOsIdentity::strDeviceName, true},   {&SOsIdentity::strHwRev, true},
    {&SOsIdentity::strSerialNumber, true}, {&SOsIdentity::strSignature, true},
    {&SOsIdentity::strAppVersion, true},   {&SOsIdentity::strOsVersion, true},
    {&SOsIdentity::strLocalization, true}, {&SOsIdentity::strTimezoneId, true},
};
constexpr Identification::SIdentifyPolicy<SOsIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::One,
};

constexpr std::wstring SOsIdentity::*kInfoValues[] = {
    &SOsIdentity::strDeviceName, &SOsIdentity::strSerialNumber, &SOsIdentity::strAppVersion,
    &SOsIdentity::strHwRev,      &SOsIdentity::strOsVersion,    &SOsIdentity::strLocalization,
    &SOsIdentity::strTimezoneId, &SOsIdentity::strSignature,
};
constexpr Identification::SInfoLayout<SOsIdentity> kInfo{idsInfoOsLocalization, kInfoValues};

constexpr Identification::SVersionEntry<SOsIdentity> kVersionEntries[] = {
    {Identification::kFlagInstalled, 0x02, ckOperatingSystem, &SOsIdentity::strOsVersion},
    {Identification::kFlagInstalled, 0x01, ckApplication, &SOsIdentity::strAppVersion},
};
constexpr Identification::SVersionLayout<SOsIdentity> kVersions{&SOsIdentity::strOsVersion, kVersionEntries};

// Firmware before this version has no remote login: the user counts as logged in at level 7.
constexpr const wchar_t* kFirstLoginVersion = L"0.2.13";
constexpr uint16_t kUngatedLevel = 0x07;

constexpr OsFamily::SHwRevRule kHwRevRule{L'H', 0x7FF};

} // namespace

// The serial settings keep the base defaults.
CDurovan3SeDevice::CDurovan3SeDevice() : CWzDevice(0, L"Durovan 3", ifSerial | ifUsb | ifEthernet, 3) {}

CDurovan3SeDevice::~CDurovan3SeDevice() = default;

CWzDevice* CDurovan3SeDevice::CreateInstance()
{
    return NewDevice<CDurovan3SeDevice>();
}

bool CDurovan3SeDevice::RemoteLogin(SRemoteLoginInfo& login)
{
    try
    {
        CWzCommands* engine = ReadyCommands();
        if (engine == nullptr) return false;
        SDeviceInfo scratch;
        // A failed short identification does not grant the level; the full login exchange then
        // runs. E.g. an application version "0.2.12" is below "0.2.13" and gets level 7 with no
        // exchange, while "0.2.13" goes to Login.
        if (GetShortId(scratch) &&
            OsFamily::ReadOsVersion(scratch.strAppVersion).Value() < CVersion(kFirstLoginVersion).Value())
        {
            login.nFlags = kUngatedLevel;
            // The login flag is added only when IsLoginFlagExempt is false.
            if (!IsLoginFlagExempt())
                login.nFlags = static_cast<uint16_t>(login.nFlags | SRemoteLoginInfo::kLoginFlag);
            // The granted flags are kept in m_LoginInfo; the address test skips the copy when the
            // caller passed m_LoginInfo itself.
            if (&login != &m_LoginInfo) m_LoginInfo = login;
            return true;
        }
        // Exceptions from either the short identification or the login exchange are caught below
        // and give false.
        return OsFamily::Login(*engine, login, m_LoginInfo, IsLoginFlagExempt());
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CDurovan3SeDevice::RemoteLogout()
{
    return OsFamily::Logout(ReadyCommands(), m_LoginInfo);
}

bool CDurovan3SeDevice::Identify(SDeviceInfo& info)
{
    // The instrument is asked which line end it sends and told to use CR; its answer does not decide.
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [](CWzCommands& engine, std::wstring& answer)
                                        {
                                            // A single attempt, not repeated when it fails.
                                            engine.SetLineMode(false, true);
                                            return Identification::QueryIdentification(engine, answer);
                                        });
}

const std::wstring& CDurovan3SeDevice::GetInfoText()
{
    return Identification::FillInfoText(kInfo, m_Identity, m_strInfoText);
}

const std::wstring& CDurovan3SeDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CDurovan3SeDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, kVersions, m_Identity, list);
}

int CDurovan3SeDevice::UpdateCheck(const CPackageHeader& package)
{
    // The checks run as engine, base, hardware revision, OS version, and the first one that fails
    // decides the result.
    if (ReadyCommands() == nullptr) return ecNotReady;
    const int base = CWzDevice::UpdateCheck(package);
    if (base != ecOk) return base;
    const int hw = OsFamily::CheckIdentifiedRevision(
        [this]
        {
            // The identification output goes to a scratch record, so no caller's record changes
            // when the check identifies again.
            SDeviceInfo scratch;
            return Identify(scratch);
        },
        m_Identity.strHwRev, m_Identity.strOsVersion, package, kHwRevRule);
    if (hw != ecOk) return hw;
    // The OS version comes from the cached identity; no battery or power check follows here.
    return OsFamily::CheckOsVersion(OsFamily::ReadOsVersion(m_Identity.strOsVersion), package.m_Version);
}

int CDurovan3SeDevice::UpdateWrite(const SUpdateBlock& block)
{
    // Programming is left entirely to the OS-family step, which gets the engine, callback and
    // progress suffix.
    return OsFamily::ProgramBlock(m_pCommands, m_pCallback, block, m_strProgressSuffix);
}

bool CDurovan3SeDevice::GetIdentity(SIdentity& out)
{
    // Copies the whole cached identity and always reports success, whether or not an
    // identification has run.
    out = m_Identity;
    return true;
}

} // namespace Device
