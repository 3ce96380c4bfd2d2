/*
 * Drives the PM-2 over a serial port: identification and firmware update go through an S-record
 * link that is built anew from the driver's fields on each call, and after an update the
 * calibrations are checked and repaired. The check sends raw one-byte questions outside remote
 * mode, so AskCalibration leaves remote mode first, and EnterRemoteMode and LeaveRemoteMode keep
 * m_bRemoteMode in step with the instrument. UpdateFinish leaves the bootloader, waits, runs the
 * check and only then hands over to the base step. If the driver believes the instrument is in
 * remote mode, the destructor leaves it with a reset.
 */
#include "device/instruments/PelmaroDevice.h"

#include "device/commands/WzCommands.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/texts/MessageReport.h"
#include "device/update/UpdateErrors.h"
#include "util/Clock.h"

#include <exception>

namespace Device
{

namespace
{

// Uses the five signed-identity fields, and the last of them must be present.
constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = Identification::kFiveFields<SSignedIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::Repeated,
    .bLastMayBeMissing = false,
    .szDashSerial = L"PE00-000-0000",
};

// Question codes succeed with 'y' and overwrite codes with 'g'. The gate question comes first and
// decides whether the two calibrations are asked at all.
constexpr uint8_t kAskGate = 0xE3;
constexpr uint8_t kAskFactory = 0xE1;
constexpr uint8_t kAskLastUsed = 0xE2;
constexpr uint8_t kOverwriteFactory = 0xD1;
constexpr uint8_t kOverwriteLastUsed = 0xD2;
constexpr uint8_t kYes = 'y';
constexpr uint8_t kDone = 'g';
// A failed overwrite is tried at most this many times, and each try is a full three-byte exchange.
constexpr int kRepairAttempts = 10;
// The check applies from this firmware on.
constexpr const wchar_t* kFirstCheckedVersion = L"1.6.0";
// A report kind that is neither of the named ones: an error box with one OK button and nothing appended.
constexpr int kPlainErrorBox = 4;

constexpr const wchar_t* kNotVerified = L"Error: Failed to verify calibration validity.\nPlease retry or "
                                        L"contact Wenzora if the problem persists.";
constexpr const wchar_t* kErrorsHead = L"Error(s):\n";
constexpr const wchar_t* kFactoryFailed = L"Failed to overwrite the factory calibration.\n";
constexpr const wchar_t* kLastUsedFailed = L"Failed to overwrite the last used calibration.\n";
constexpr const wchar_t* kRetryLine = L"Please retry or contact Wenzora if the problem persists.";

constexpr SRecord::STraits kTraits{0xD2, true, 5, SRecord::ETargets::Target1, 15000, false};

} // namespace

CPelmaroDevice::CPelmaroDevice() : CWzDevice(9, L"PM-2", ifSerial, 12)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 50});
}

CPelmaroDevice::~CPelmaroDevice()
{
    // Not forced, so the reset is sent only while m_bRemoteMode is set.
    SayBeforeClosing([this] { LeaveRemoteMode(true, false); });
}

SRecord::CSRecordLink CPelmaroDevice::Link()
{
    // Gives the link no boot-target field; it works on m_nMode and the signature that
    // identification read.
    return SRecord::CSRecordLink(DriverParts(), kTraits, m_nMode, nullptr, m_Identity.strSignature);
}

CWzDevice* CPelmaroDevice::CreateInstance()
{
    return NewDevice<CPelmaroDevice>();
}

bool CPelmaroDevice::Identify(SDeviceInfo& info)
{
    // The query sets m_nMode to tell the application from the bootloader, and the bootloader's
    // identity comes through QueryBootloaderId.
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, nullptr,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& CPelmaroDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CPelmaroDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CPelmaroDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

bool CPelmaroDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CPelmaroDevice::GetSignature()
{
    return Link().GetSignature();
}

int CPelmaroDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CPelmaroDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    return Link().UpdateEnterMode(block);
}

int CPelmaroDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CPelmaroDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CPelmaroDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int CPelmaroDevice::UpdateFinish()
{
    // If leaving the bootloader fails, the step ends with that code, and neither the check nor the
    // base step runs.
    const int left = Link().LeaveBootloader();
    if (left != ecOk) return left;
    // The instrument gets 2000 ms after leaving the bootloader before the check addresses it.
    wz::SleepMs(2000);
    // The check reports through message boxes only and never changes the step's result.
    try
    {
        CheckCalibration();
    }
    catch (const std::exception&)
    {
    }
    return CWzDevice::UpdateFinish();
}

void CPelmaroDevice::CheckCalibration()
{
    // Identify refreshes m_Identity, whose application version decides below whether the check
    // applies; the device info itself is thrown away.
    SDeviceInfo scratch;
    if (!Identify(scratch))
    {
        ReportMessage(kPlainErrorBox, kNotVerified);
        return;
    }
    // Firmware older than 1.6.0, for example 1.5.9, is left unchecked and no message is shown.
    if (CVersion(m_Identity.strAppVersion) < CVersion(kFirstCheckedVersion)) return;
    // Only an answer other than yes says a calibration is not valid; silence tells nothing, so it is
    // reported and nothing is overwritten.
    const std::optional<uint8_t> gate = AskCalibration(kAskGate, kYes);
    // If the gate answers with anything but yes, the check ends quietly: nothing further is asked
    // and nothing is overwritten.
    if (gate && *gate != kYes) return;
    // Each question is asked only when the one before it got an answer, so a silent gate skips
    // both.
    const std::optional<uint8_t> factory = gate ? AskCalibration(kAskFactory, kYes) : std::nullopt;
    const std::optional<uint8_t> lastUsed = factory ? AskCalibration(kAskLastUsed, kYes) : std::nullopt;
    if (!gate || !factory || !lastUsed)
    {
        ReportMessage(kPlainErrorBox, kNotVerified);
        return;
    }
    std::wstring failures;
    // Each calibration answered with anything but yes is overwritten, and both are tried even when
    // the first fails. Their failures are joined into one message. For example, factory answered
    // 'n' and repaired on the third try, with last-used answered 'y', gives no message.
    if (*factory != kYes && !RepairCalibration(kOverwriteFactory)) failures += kFactoryFailed;
    if (*lastUsed != kYes && !RepairCalibration(kOverwriteLastUsed)) failures += kLastUsedFailed;
    if (!failures.empty())
        ReportMessage(kPlainErrorBox, (std::wstring(kErrorsHead) + failures + kRetryLine).c_str());
}

bool CPelmaroDevice::RepairCalibration(uint8_t code)
{
    // Stops at the first 'g'. Ten answers other than 'g', or ten silences, give false, and each
    // such try also costs AskCalibration's extra 100 ms pause.
    for (int attempt = 0; attempt < kRepairAttempts; ++attempt)
        if (AskCalibration(code, kDone) == kDone) return true;
    return false;
}

std::optional<uint8_t> CPelmaroDevice::AskCalibration(uint8_t code, uint8_t success)
{
    // If leaving remote mode fails or there is no stream, the result is empty and nothing is sent.
    if (!LeaveRemoteMode(false, false) || m_pStream == nullptr) return std::nullopt;
    uint8_t answer = 0;
    uint32_t got = 0;
    try
    {
        // Purged so that a stale byte is not taken for the answer.
        m_pStream->PurgeInput();
        for (uint8_t b : {uint8_t{0xC4}, uint8_t{0xC1}, code})
            if (m_pStream->WriteByte(b) != 1) return std::nullopt;
        wz::SleepMs(100);
        // Read 100 ms after the last byte was sent; got other than 1 means no answer came.
        got = m_pStream->Read(&answer, 1);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
    // Any answer but success, silence included, gets a further pause before the next command.
    if (got != 1 || answer != success) wz::SleepMs(100);
    if (got != 1) return std::nullopt;
    return answer;
}

bool CPelmaroDevice::QueryCalibration(uint8_t code)
{
    // True only for a yes; any other byte and silence both give false.
    return AskCalibration(code, kYes) == kYes;
}

bool CPelmaroDevice::OverwriteFactoryCalibration()
{
    return AskCalibration(kOverwriteFactory, kDone) == kDone;
}

bool CPelmaroDevice::OverwriteLastCalibration()
{
    return AskCalibration(kOverwriteLastUsed, kDone) == kDone;
}

bool CPelmaroDevice::EnterRemoteMode()
{
    // Already in remote mode, so the result is true and nothing is sent.
    if (m_bRemoteMode) return true;
    try
    {
        if (m_pStream == nullptr || !m_pStream->SetTimeouts(3000, 3000)) return false;
        uint8_t data[1] = {0x04};
        // Sub-command 0x04 of 0xD2. An error status returns false and leaves m_bRemoteMode unset.
        if (ExchangeBinary(0xD2, 1, data, 1, 3000) >= CWzCommands::kFirstErrorStatus) return false;
        m_pStream->PurgeInput();
    }
    catch (const std::exception&)
    {
        return false;
    }
    // The flag is set only after the exchange succeeded, and the 200 ms pause follows.
    m_bRemoteMode = true;
    wz::SleepMs(200);
    return true;
}

bool CPelmaroDevice::LeaveRemoteMode(bool reset, bool force)
{
    // Without force, nothing is sent unless the flag says remote mode; with force, the text is
    // sent whatever the flag says.
    if (!force && !m_bRemoteMode) return true;
    try
    {
        // Entered first so the text below is sent in remote mode; when already in it, this sends
        // nothing.
        EnterRemoteMode();
        if (m_pStream == nullptr) return false;
        m_pStream->PurgeInput();
        // The reset text is followed by a 2000 ms wait. If either text fails to write, the flag
        // stays set.
        if (!SRecord::WriteRawText(m_pStream, reset ? "C0C1r" : "0000x")) return false;
        if (reset) wz::SleepMs(2000);
    }
    catch (const std::exception&)
    {
        return false;
    }
    wz::SleepMs(200);
    // Cleared only once the text was written, and after a 200 ms pause.
    m_bRemoteMode = false;
    return true;
}

void CPelmaroDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CPelmaroDevice::QueryBootloaderId(std::wstring& text)
{
    return Link().QueryBootloaderId(text);
}

} // namespace Device
