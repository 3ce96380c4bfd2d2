/*
 * Drives the Dedadaru over USB or Ethernet through the shared identification and OS-family
 * helpers, caching a ten-field identity in m_Identity that the info text, serial number, version
 * list and update checks read. UpdateCheck adds a battery test from the power query to the
 * hardware-revision and OS-version checks it shares with CheckPackage. The update steps share
 * m_bDropStreamAtFinish: UpdateCheck clears it, UpdateLeaveMode sets it for exit modes that lose
 * the connection, and UpdateFinish then deletes engine and stream. ReconnectAfterUpdate decides by
 * content kind whether to wait, or to identify and log in again.
 */
#include "device/instruments/DedadaruDevice.h"

#include "device/common/Callback.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/families/OsFamily.h"
#include "device/update/UpdateErrors.h"
#include "util/Clock.h"
#include "util/Scan.h"

#include <exception>

namespace Device
{

namespace
{

// The instrument may echo the command in front of its answer.
void RemoveEchoedCommand(std::wstring& text)
{
    // Only a leading "@ID@" is removed, before the answer is split into fields.
    if (text.starts_with(L"@ID@")) text.erase(0, 4);
}

// The order follows the identification answer; the info text lists the same fields in an order of
// its own.
constexpr Identification::SFieldSlot<SFullIdentity> kFields[] = {
    {&SFullIdentity::strDeviceName, true},        {&SFullIdentity::strHwRev, true},
    {&SFullIdentity::strSerialNumber, true},      {&SFullIdentity::strSignature, true},
    {&SFullIdentity::strAppVersion, true},        {&SFullIdentity::strOsVersion, true},
    {&SFullIdentity::strBootloaderVersion, true}, {&SFullIdentity::strMultimediaVersion, true},
    {&SFullIdentity::strLocalization, true},      {&SFullIdentity::strTimezoneId, false},
};
// Repeated passes mark every empty field even in a run, e.g. "A;;;B" becomes "A;-;-;B", so all ten
// fields keep their positions.
constexpr Identification::SIdentifyPolicy<SFullIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::Repeated,
    .pfnAdjustText = &RemoveEchoedCommand,
    .pSignatureValue = &SFullIdentity::nSignatureValue,
};

constexpr std::wstring SFullIdentity::*kInfoValues[] = {
    &SFullIdentity::strDeviceName,        &SFullIdentity::strSerialNumber,
    &SFullIdentity::strAppVersion,        &SFullIdentity::strHwRev,
    &SFullIdentity::strOsVersion,         &SFullIdentity::strBootloaderVersion,
    &SFullIdentity::strMultimediaVersion, &SFullIdentity::strLocalization,
    &SFullIdentity::strTimezoneId,        &SFullIdentity::strSignature,
};
constexpr Identification::SInfoLayout<SFullIdentity> kInfo{idsInfoFull, kInfoValues};

constexpr Identification::SVersionEntry<SFullIdentity> kVersionEntries[] = {
    {Identification::kFlagInstalled, 0x02, ckOperatingSystem, &SFullIdentity::strOsVersion},
    {Identification::kFlagInstalled, 0x01, ckApplication, &SFullIdentity::strAppVersion},
    // An instrument without multimedia content reports "-".
    {Identification::kFlagInstalled, 0x00, ckMultimedia, &SFullIdentity::strMultimediaVersion, true},
};
constexpr Identification::SVersionLayout<SFullIdentity> kVersions{&SFullIdentity::strOsVersion,
                                                                  kVersionEntries};

constexpr OsFamily::SHwRevRule kHwRevRule{L'Z', 0x1FFF};
// UpdateCheck refuses the update below this voltage when the instrument is not on mains power.
constexpr uint32_t kMinBatteryMv = 3700;
constexpr uint32_t kSmallPackageBlocks = 10;
constexpr int kTransferChunkBytes = 8192;
// ReconnectAfterUpdate waits this long before its one second identification attempt.
constexpr uint32_t kReidentifyDelayMs = 10000;
constexpr int kOsRestartWaitMs = 70000;

// An exit mode after which the instrument is gone from this connection: mode 0, or the modes whose
// switch is not waited for.
bool DropsConnection(uint8_t exitMode)
{
    // E.g. 0x20 has a zero low nibble and 0x21 or 0x61 match the second mask, so all three drop
    // the connection; 0x23 matches neither and keeps it.
    return (exitMode & 0x0F) == 0 || (exitMode & 0x2F) == 0x21;
}

// The "GPOW" answer's fields in answer order; GetPowerInfo fills them one by one in this order.
std::wstring SPowerInfo::*const kPowerFields[] = {
    &SPowerInfo::battery_voltage, &SPowerInfo::field2, &SPowerInfo::field3,           &SPowerInfo::field4,
    &SPowerInfo::field5,          &SPowerInfo::field6, &SPowerInfo::power_line_state,
};

} // namespace

CDedadaruDevice::CDedadaruDevice() : CWzDevice(10, L"Dedadaru", ifUsb | ifEthernet, 13)
{
    // Unlike the drivers that keep the base serial settings, this one replaces them with its own
    // values.
    Identification::ApplyPortValues(m_Settings, {19200, 0, 500, 10});
}

CDedadaruDevice::~CDedadaruDevice() = default;

CWzDevice* CDedadaruDevice::CreateInstance()
{
    return NewDevice<CDedadaruDevice>();
}

bool CDedadaruDevice::RemoteLogin(SRemoteLoginInfo& login)
{
    try
    {
        CWzCommands* engine = ReadyCommands();
        // Exceptions from the exchange turn into a failed login.
        return engine != nullptr && OsFamily::Login(*engine, login, m_LoginInfo, IsLoginFlagExempt());
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CDedadaruDevice::RemoteLogout()
{
    return OsFamily::Logout(ReadyCommands(), m_LoginInfo);
}

bool CDedadaruDevice::Identify(SDeviceInfo& info)
{
    // The instrument is asked which line end it sends and told to use CR, a second time when the first
    // exchange fails; neither result decides.
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [](CWzCommands& engine, std::wstring& answer)
                                        {
                                            if (!engine.SetLineMode(false, true))
                                                engine.SetLineMode(false, true);
                                            return Identification::QueryIdentification(engine, answer);
                                        });
}

const std::wstring& CDedadaruDevice::GetInfoText()
{
    return Identification::FillInfoText(kInfo, m_Identity, m_strInfoText);
}

const std::wstring& CDedadaruDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CDedadaruDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, kVersions, m_Identity, list);
}

bool CDedadaruDevice::GetFeatureFlag()
{
    return true;
}

bool CDedadaruDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
    return true;
}

void CDedadaruDevice::AssignIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CDedadaruDevice::GetPowerInfo(SPowerInfo& out)
{
    try
    {
        CWzCommands* engine = ReadyCommands();
        std::wstring answer;
        if (engine == nullptr || !engine->QueryPower(answer)) return false;
        const std::wstring text =
            Identification::MarkEmptyFields(answer, Identification::EEmptyFieldPasses::Repeated);
        CFieldSplitter fields(text);
        bool complete = true;
        for (size_t i = 0; i < std::size(kPowerFields); ++i)
        {
            std::wstring& target = out.*kPowerFields[i];
            const std::optional<std::wstring_view> field = fields.Next();
            // A missing field before the last ends the read with false at once, and the fields
            // after it keep what out held; a missing last field is cleared and also gives false.
            // True needs all seven, and text past the seventh is ignored.
            if (!field)
            {
                target.clear();
                if (i + 1 < std::size(kPowerFields)) return false;
                complete = false;
                continue;
            }
            target.assign(*field);
        }
        return complete;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

int CDedadaruDevice::CheckInstrument(const CPackageHeader& package)
{
    if (ReadyCommands() == nullptr) return ecNotReady;
    const int base = CWzDevice::UpdateCheck(package);
    if (base != ecOk) return base;
    return OsFamily::CheckIdentifiedRevision(
        [this]
        {
            // The check gets a way to identify again; the SDeviceInfo output goes to a scratch
            // record, so no caller's record changes.
            SDeviceInfo scratch;
            return Identify(scratch);
        },
        m_Identity.strHwRev, m_Identity.strOsVersion, package, kHwRevRule);
}

int CDedadaruDevice::UpdateCheck(const CPackageHeader& package)
{
    // A drop left behind by an update that failed after marking it must not end this one.
    m_bDropStreamAtFinish = false;
    const int checked = CheckInstrument(package);
    if (checked != ecOk) return checked;
    const int os =
        OsFamily::CheckOsVersion(OsFamily::ReadOsVersion(m_Identity.strOsVersion), package.m_Version);
    if (os != ecOk) return os;

    SPowerInfo power;
    // A failed power query, mains power or a voltage that does not read as a number lets the
    // update go on; e.g. "3650" gives ecBatteryLow, "3900" gives ecOk.
    if (!GetPowerInfo(power) || power.power_line_state == L"AC_LINE_ONLINE") return ecOk;
    int millivolts = 0;
    if (wz::Scan(power.battery_voltage, L"%d", millivolts) != 1) return ecOk;
    return static_cast<uint32_t>(millivolts) < kMinBatteryMv ? ecBatteryLow : ecOk;
}

int CDedadaruDevice::CheckPackage(const CContents& installed, const CPackageHeader& package)
{
    const int checked = CheckInstrument(package);
    if (checked != ecOk) return checked;
    // A package version of 0 skips the OS version comparison.
    if (package.m_Version.Value() == 0) return ecOk;
    const int os = installed.FindEntry(ckOperatingSystem, 0);
    // The comparison uses the OS entry of the installed list, not the cached identity; with no
    // such entry the check fails with ecNotReady.
    if (os < 0) return ecNotReady;
    return OsFamily::CheckOsVersion(installed.m_Entries[static_cast<size_t>(os)].version, package.m_Version);
}

bool CDedadaruDevice::ReconnectAfterUpdate(SDeviceInfo& info, int contentKind, int* waitMs)
{
    int ignored = 0;
    // A null waitMs is redirected to a local, so the writes below need no tests.
    int& wait = waitMs != nullptr ? *waitMs : ignored;
    wait = 0;
    if (contentKind == ckOperatingSystem)
    {
        // An OS update restarts the instrument: the caller is told to wait 70 s, and no reconnect
        // is tried here.
        wait = kOsRestartWaitMs;
        return false;
    }
    // Any content kind other than OS and application keeps the connection and succeeds without
    // contact.
    if (contentKind != ckApplication) return true;
    try
    {
        if (ReadyCommands() == nullptr) return false;
        if (!Identify(info))
        {
            // One retry only, after 10 s; a second failure ends with false.
            wz::SleepMs(kReidentifyDelayMs);
            if (!Identify(info)) return false;
        }
        // Logs in again with the login info stored from the last successful login.
        return RemoteLogin(m_LoginInfo);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

int CDedadaruDevice::UpdateEnterMode(const CPackageHeader& package, const SUpdateBlock& block)
{
    if (IsAbortRequested()) return ecAborted;
    if (m_pCommands == nullptr || m_pStream == nullptr) return ecNotReady;
    // A short package lets the device operations report their own progress.
    if (m_pCallback != nullptr && package.m_nBlockCount < kSmallPackageBlocks)
        m_pCallback->m_bOperationProgress = true;
    // Whatever a former step left on the line must not be read as the switch's answer.
    m_pStream->AbortTransfers();
    m_pStream->PurgeInput();
    return CWzDevice::UpdateEnterMode(package, block);
}

int CDedadaruDevice::UpdateTransfer(const SUpdateBlock& block)
{
    if (m_pCommands == nullptr || !HasOpenPackageStream()) return ecNotReady;
    ReportStatus(idsTransferDatablock, true);
    // The block's nLength bytes go out in 8192-byte chunks with the driver's checksum type, and
    // progress goes to the callback.
    const unsigned sent = m_pCommands->WriteDataBlocks(m_pPackageStream, block.nLength, GetChecksumType(),
                                                       kTransferChunkBytes, m_pCallback);
    if (sent == block.nLength) return ecOk;
    return IsAbortRequested() ? ecAborted : ecTransfer;
}

int CDedadaruDevice::UpdateWrite(const SUpdateBlock& block)
{
    return OsFamily::ProgramBlock(m_pCommands, m_pCallback, block, m_strProgressSuffix);
}

int CDedadaruDevice::UpdateLeaveMode(const CPackageHeader& package, const SUpdateBlock& block)
{
    if (IsAbortRequested()) return ecAborted;
    if (m_pCommands == nullptr) return ecNotReady;
    // The flag is only set here; UpdateCheck and UpdateFinish are where it is cleared.
    if (DropsConnection(block.nExitMode)) m_bDropStreamAtFinish = true;
    return CWzDevice::UpdateLeaveMode(package, block);
}

int CDedadaruDevice::UpdateFinish()
{
    if (IsAbortRequested()) return ecAborted;
    // Status and full progress are reported only when there is a callback; the drop below happens
    // either way.
    if (m_pCallback != nullptr)
    {
        ReportStatus(idsUpdateFinished);
        ReportProgress(100, 1, 0);
    }
    if (m_bDropStreamAtFinish)
    {
        // The instrument restarts under a new connection; the interface stays recorded, so a new
        // stream is attached only after DetachStream.
        delete m_pCommands;
        m_pCommands = nullptr;
        delete m_pStream;
        m_pStream = nullptr;
        m_bDropStreamAtFinish = false;
    }
    return ecOk;
}

} // namespace Device
