// What the Durovan 3 and the Dedadaru share beyond identification: the remote login with its access
// level, the logout, the package checks against the hardware revision and operating-system version,
// and the programming step that reports progress by content kind.
#pragma once

#include "device/commands/WzCommands.h"
#include "device/common/DeviceInfo.h"
#include "device/update/UpdatePackage.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Device
{
class CCallback;
}

namespace Device::OsFamily
{

// The instrument's hardware revision is a letter and a number ("B2"); the letters a model may report
// and the bits of the package's limits that count.
struct SHwRevRule
{
    wchar_t cLastLetter;
    uint16_t nLimitMask;
};

// "RLGI": on success the login is stored (with flag 0x10 unless exempt) and the result tells whether
// the answered access level lets the user in: bit 0 clear, or bits 0 and 2 both set. On failure the
// stored login stays as it was.
bool Login(CWzCommands& engine, SRemoteLoginInfo& login, SRemoteLoginInfo& stored, bool exempt);
// The stored login is forgotten (its code stays); then "RLGO" when an engine is given, else false.
bool Logout(CWzCommands* engine, SRemoteLoginInfo& stored);

// 0, or ecHardwareRevision when limits are set and the revision is unreadable or outside them.
int CheckHardwareRevision(const std::wstring& hwRev, const CPackageHeader& package, const SHwRevRule& rule);
// The package checks that need the instrument's identity, after the base's: when the OS version is not
// known yet the instrument is identified first (ecCommunication when that fails); both the hardware
// revision and the OS version must then be known (else ecNotReady), and the revision must suit the
// package. hwRev and osVersion are the identity's fields, read after identify ran.
int CheckIdentifiedRevision(const std::function<bool()>& identify, const std::wstring& hwRev,
                            const std::wstring& osVersion, const CPackageHeader& package,
                            const SHwRevRule& rule);
// 0, or ecOsVersion when the package names an OS version that is newer than the installed one or of
// another major number. A package version of 0 accepts every installed version.
int CheckOsVersion(const CVersion& installed, const CVersion& package);
// The installed OS version as the identification reports it: blanks are not part of it.
CVersion ReadOsVersion(const std::wstring& text);

// The programming step: nothing to do without exit bit 0x40; the status text goes out only with a
// callback, but the block is programmed whenever the exit mode asks for it. Progress kind 3 for an
// operating-system block, else 2, with the second programming-time query.
int ProgramBlock(CWzCommands* engine, CCallback* callback, const SUpdateBlock& block,
                 const std::wstring& suffix);

} // namespace Device::OsFamily
