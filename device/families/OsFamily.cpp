/*
 * Free functions holding the operating-system family's shared steps. The only state they touch is
 * the login record the caller passes in. Login and Logout keep that stored record in step with the
 * engine's session. The check functions turn the instrument's hardware-revision text and OS
 * version into a pass or an error code against the package's limits. ProgramBlock runs the
 * programming command only for blocks that ask for it.
 */
#include "device/families/OsFamily.h"

#include "device/UpdateStepReports.h"
#include "device/common/Callback.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"
#include "util/Scan.h"

#include <algorithm>
#include <cwctype>

namespace Device::OsFamily
{

namespace
{

constexpr uint8_t kExitProgram = 0x40;
constexpr int kProgressApplication = 2;
constexpr int kProgressOperatingSystem = 3;
constexpr int kMaxRevisionNumber = 255;

} // namespace

bool Login(CWzCommands& engine, SRemoteLoginInfo& login, SRemoteLoginInfo& stored, bool exempt)
{
    if (!engine.Login(login)) return false;
    if (!exempt) login.nFlags = static_cast<uint16_t>(login.nFlags | SRemoteLoginInfo::kLoginFlag);
    // The caller may pass one object as both login and stored; the guard skips copying it onto
    // itself.
    if (&stored != &login) stored = login;
    // For example, flags 0x04 or 0x05 let the user in, while 0x01 or 0x03 do not.
    return (login.nFlags & 0x01) == 0 || (login.nFlags & 0x05) == 0x05;
}

bool Logout(CWzCommands* engine, SRemoteLoginInfo& stored)
{
    // The stored login is cleared before any engine call, so it is forgotten even when no engine
    // is given or the logout fails.
    stored.nFlags = 0;
    stored.strUser.clear();
    stored.strPassword.clear();
    return engine != nullptr && engine->Logout();
}

int CheckIdentifiedRevision(const std::function<bool()>& identify, const std::wstring& hwRev,
                            const std::wstring& osVersion, const CPackageHeader& package,
                            const SHwRevRule& rule)
{
    // Identification runs only when the OS version is missing; a known OS version skips it even if
    // the hardware revision is empty, which then yields ecNotReady.
    if (osVersion.empty() && !identify()) return ecCommunication;
    if (hwRev.empty() || osVersion.empty()) return ecNotReady;
    return CheckHardwareRevision(hwRev, package, rule);
}

int CheckHardwareRevision(const std::wstring& hwRev, const CPackageHeader& package, const SHwRevRule& rule)
{
    // With both limits 0 the revision is not read at all. With only the maximum at 0, just the
    // lower limit applies.
    if (package.m_nHwRevMin == 0 && package.m_nHwRevMax == 0) return ecOk;
    wchar_t letter = 0;
    int number = 0;
    if (wz::Scan(hwRev, L"%c%d", letter, number) != 2) return ecHardwareRevision;
    // A negative number would wrap into the code of another letter.
    if (number < 0 || number > kMaxRevisionNumber) return ecHardwareRevision;
    if (letter < L'A' || letter > rule.cLastLetter) return ecHardwareRevision;
    // The letter selects the high byte and the number the low byte. For example "B2" becomes 1 *
    // 256 + 2 = 258, which is then compared with the limits after masking them with the model's
    // mask.
    const uint16_t code = static_cast<uint16_t>((letter - L'A') * 256 + number);
    if (code < (package.m_nHwRevMin & rule.nLimitMask)) return ecHardwareRevision;
    if (package.m_nHwRevMax != 0 && code > (package.m_nHwRevMax & rule.nLimitMask)) return ecHardwareRevision;
    return ecOk;
}

CVersion ReadOsVersion(const std::wstring& text)
{
    std::wstring compact;
    std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](wchar_t c) { return c != L' '; });
    return CVersion(compact);
}

int CheckOsVersion(const CVersion& installed, const CVersion& package)
{
    if (package.Value() == 0) return ecOk;
    // For example, a package at 2.3 passes on installed 2.5. A package at 3.0 fails on installed
    // 2.9, both as newer and as another major number.
    if (package.Value() > installed.Value() || package.GetPart(0) != installed.GetPart(0)) return ecOsVersion;
    return ecOk;
}

int ProgramBlock(CWzCommands* engine, CCallback* callback, const SUpdateBlock& block,
                 const std::wstring& suffix)
{
    if (engine == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    if ((block.nExitMode & kExitProgram) == 0) return ecOk;
    UpdateReports::Status(callback, idsWriteDatablock, suffix);
    // The progress kind comes from the block's content kind, so any non-OS block reports as an
    // application block.
    const int kind = block.Kind() == ckOperatingSystem ? kProgressOperatingSystem : kProgressApplication;
    return engine->ProgramBlock(callback, kind, true) ? ecOk : ecProgram;
}

} // namespace Device::OsFamily
