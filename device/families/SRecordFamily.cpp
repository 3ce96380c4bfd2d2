/*
 * CSRecordLink drives an S-record bootloader through fixed frames. It shares the instrument's mode
 * and, for models with tracked targets, the boot target that is currently selected. An update runs
 * UpdateInit (enter the bootloader, then erase), UpdateEnterMode (select the block's bank),
 * UpdateTransfer (send the text records) and LeaveBootloader. Target1 models select target 1 each
 * time and keep no target state. Other models track target 2 or both targets and switch between
 * them only through SelectBootTarget. The free helpers write raw text, stop live output and turn
 * wide text into single bytes.
 */
#include "device/families/SRecordFamily.h"

#include "device/WzDevice.h"
#include "device/commands/WzCommands.h"
#include "device/families/BootloaderSteps.h"
#include "device/families/CommonIdentify.h"
#include "device/update/UpdateErrors.h"
#include "util/Clock.h"
#include "util/Text.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace Device::SRecord
{

namespace
{

using Bootloader::SendFrame;
using Bootloader::STimeouts;

constexpr uint32_t kBootloaderIdAnswer = 66;
constexpr int kBootTimeoutMs = 3000;
constexpr int kEnterTimeoutMs = 3000;
constexpr int kTarget1EraseTimeoutMs = 15000;
constexpr uint8_t kEntryModeAnyBank = 0x08;

} // namespace

bool CSRecordLink::ReadBootloaderText(std::wstring& text)
{
    if (!SendFrame(m_Parts, kSFrameIdentify, 0)) return false;
    char answer[kBootloaderIdAnswer];
    // The answer is not NUL-terminated. strnlen stops at the first NUL within the bytes read, and
    // any answer of 3 bytes or fewer counts as no answer.
    const uint32_t got = m_Parts.pStream->Read(answer, sizeof answer);
    if (got <= 3) return false;
    text = wz::AnsiToWide(std::string_view(answer, strnlen(answer, got)));
    return true;
}

bool CSRecordLink::QueryBootloaderId(std::wstring& text)
{
    try
    {
        if (m_Parts.pStream == nullptr || m_Parts.pCommands == nullptr) return false;
        // On Target1 models the target is selected for every question and is never recorded.
        if (m_Traits.eTargets == ETargets::Target1)
        {
            if (m_Traits.bFlushBeforeBootId)
            {
                m_Parts.pStream->Flush();
                m_Parts.pStream->PurgeInput();
            }
            return SendFrame(m_Parts, kSFrameSelectTarget1, kAckTarget) && ReadBootloaderText(text);
        }
        // Target 2 is selected for the question when none is, and left again after the answer.
        bool selected = false;
        if (*m_pBootTarget == 0)
        {
            if (!SendFrame(m_Parts, kSFrameSelectTarget2, kAckTarget)) return false;
            *m_pBootTarget = Identification::kBootTarget2;
            selected = true;
        }
        std::wstring answer;
        if (!ReadBootloaderText(answer)) return false;
        // The caller's text is replaced only after a full answer, so a failed read leaves it
        // unchanged.
        text = answer;
        if (selected)
        {
            if (!SendFrame(m_Parts, kSFrameLeaveTarget2, kAckTarget)) return false;
            *m_pBootTarget = 0;
        }
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CSRecordLink::SelectBootTarget(uint8_t target)
{
    // Targets can be switched only in bootloader mode. Any value other than target 1 is handled as
    // target 2.
    if (m_pBootTarget == nullptr || m_nMode != Identification::kModeBootloader) return false;
    const bool first = target == Identification::kBootTarget1;
    const uint8_t other = first ? Identification::kBootTarget2 : Identification::kBootTarget1;
    // The other target is left first, so that at most one target is ever selected.
    if (*m_pBootTarget == other)
    {
        if (!SendFrame(m_Parts, first ? kSFrameLeaveTarget2 : kSFrameLeaveTarget1, kAckTarget)) return false;
        *m_pBootTarget = 0;
    }
    if (!SendFrame(m_Parts, first ? kSFrameSelectTarget1 : kSFrameSelectTarget2, kAckTarget)) return false;
    *m_pBootTarget = target;
    return true;
}

bool CSRecordLink::GetShortId(SDeviceInfo& info)
{
    if (m_Parts.pCommands == nullptr) return false;
    // Nothing is sent on a stream that is not open; the identification then fails as well.
    if (m_Parts.pReady != nullptr && m_Parts.pReady->QueryShortId(info))
    {
        m_nMode = Identification::kModeApplication;
        if (m_pBootTarget != nullptr && *m_pBootTarget == 0) *m_pBootTarget = Identification::kBootTarget2;
        return true;
    }
    return m_Parts.device.Identify(info);
}

uint32_t CSRecordLink::GetSignature()
{
    // All bits set, never 0, when unknown: a package whose target signature is 0 must not pass the
    // signature check of an instrument that could not be identified.
    if (m_Parts.pCommands == nullptr) return CWzCommands::kNoSignature;
    SDeviceInfo scratch;
    if (!m_Parts.device.Identify(scratch)) return CWzCommands::kNoSignature;
    uint32_t value = 0;
    // The signature comes from the text the identification just stored; if it cannot be read, the
    // result is kNoSignature as well.
    return Identification::ReadSignature(m_strSignature, value) ? value : CWzCommands::kNoSignature;
}

int CSRecordLink::UpdateInit(const CPackageHeader& header)
{
    // Any failure in the base's checks becomes ecNotReady.
    if (m_Parts.device.CWzDevice::UpdateInit(header) != ecOk) return ecNotReady;
    if (m_Parts.pStream == nullptr) return ecNotReady;
    StreamIO::CIoStream& stream = *m_Parts.pStream;
    if (!Bootloader::RaiseTimeouts(stream, kBootTimeoutMs)) return ecCommunication;

    if (m_nMode != Identification::kModeBootloader)
    {
        // The byte 0x01 goes out only when the traits ask for data; otherwise the length is 0.
        uint8_t data[1] = {0x01};
        const int status = m_Parts.device.ExchangeBinary(
            m_Traits.nEnterCommand, m_Traits.bEnterWithData ? 1 : 0, data, 1, kEnterTimeoutMs);
        if (status >= CWzCommands::kFirstErrorStatus) return ecModeChange;
        // Each probe follows a 50 ms pause; with nProbes at 0 the mode changes without any probe.
        for (int probe = 0; probe < m_Traits.nProbes; ++probe)
        {
            wz::SleepMs(50);
            if (!SendFrame(m_Parts, kSFrameProbe, 0)) return ecModeChange;
        }
        m_nMode = Identification::kModeBootloader;
        // A bootloader that was just entered has no target selected.
        if (m_pBootTarget != nullptr) *m_pBootTarget = 0;
    }

    m_Parts.Status(idsEraseMemory, true);
    m_Parts.Progress(0, 1);
    return m_Traits.eTargets == ETargets::Target1 ? EraseTarget1() : EraseTrackedTargets();
}

std::span<const uint8_t> CSRecordLink::TrackedTargets() const
{
    // The arrays are static so the returned span stays valid after the call.
    static constexpr uint8_t kTarget2[] = {Identification::kBootTarget2};
    static constexpr uint8_t kBoth[] = {Identification::kBootTarget1, Identification::kBootTarget2};
    if (m_Traits.eTargets == ETargets::Both) return kBoth;
    return kTarget2;
}

int CSRecordLink::EraseTrackedTargets()
{
    StreamIO::CIoStream& stream = *m_Parts.pStream;
    const std::span<const uint8_t> targets = TrackedTargets();
    STimeouts kept;
    if (!kept.Read(stream)) return ecCommunication;
    // Selection runs under the raised boot time-outs; the longer erase time-outs apply only once a
    // target is chosen.
    if (!SelectBootTarget(targets.front())) return ecModeChange;
    if (!stream.SetTimeouts(m_Traits.nEraseTimeoutMs, m_Traits.nEraseTimeoutMs)) return ecCommunication;
    const Bootloader::CTimeoutsBackOnThrow keptOnThrow(stream, kept);
    for (size_t i = 0; i < targets.size(); ++i)
    {
        // The time-outs read before are put back whatever the answer, and when the line fails.
        if ((i > 0 && !SelectBootTarget(targets[i])) || !SendFrame(m_Parts, kSFrameErase, kAckErase))
        {
            kept.Restore(stream);
            return ecCommunication;
        }
        // With both targets, progress reaches 50 after the first erase. The final 100 is reported
        // only after the time-outs are back.
        if (i + 1 < targets.size()) m_Parts.Progress(static_cast<int>(100 * (i + 1) / targets.size()), 1);
    }
    if (!kept.Restore(stream)) return ecCommunication;
    m_Parts.Progress(100, 1);
    return ecOk;
}

int CSRecordLink::EraseTarget1()
{
    StreamIO::CIoStream& stream = *m_Parts.pStream;
    if (!SendFrame(m_Parts, kSFrameSelectTarget1, kAckTarget)) return ecCommunication;
    STimeouts kept;
    if (!kept.Read(stream) || !stream.SetTimeouts(kTarget1EraseTimeoutMs, kTarget1EraseTimeoutMs))
        return ecCommunication;
    const Bootloader::CTimeoutsBackOnThrow keptOnThrow(stream, kept);
    // On failure the time-outs are restored before returning. The guard restores them only when an
    // exception leaves the function.
    if (!SendFrame(m_Parts, kSFrameErase, kAckErase))
    {
        kept.Restore(stream);
        return ecCommunication;
    }
    // The long time-outs stay for the rest of the update.
    m_Parts.Progress(100, 1);
    return ecOk;
}

int CSRecordLink::UpdateEnterMode(const SUpdateBlock& block)
{
    if (m_Parts.pCommands == nullptr || m_Parts.pStream == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    m_Parts.Status(idsEnterMode, true);
    if (m_Traits.eTargets == ETargets::Target1) return ecOk;
    // Nothing is sent when the block's bank is already selected or its entry mode has bit 0x08.
    if (block.nBank == *m_pBootTarget || (block.nEntryMode & kEntryModeAnyBank) != 0) return ecOk;
    const std::span<const uint8_t> targets = TrackedTargets();
    // A bank that this model does not track is refused. For example, a target-1 block on a
    // target-2-only model gives ecNotReady.
    if (std::find(targets.begin(), targets.end(), block.nBank) == targets.end()) return ecNotReady;
    return SelectBootTarget(block.nBank) ? ecOk : ecModeChange;
}

int CSRecordLink::UpdateTransfer(const SUpdateBlock& block)
{
    return Bootloader::TransferTextBlock(m_Parts, block, false, nullptr);
}

int CSRecordLink::LeaveBootloader()
{
    if (m_Parts.pCommands == nullptr || m_Parts.pStream == nullptr) return ecNotReady;
    if (m_Traits.eTargets != ETargets::Target1)
    {
        // The mode and the tracked target stay until the next identification.
        const std::span<const uint8_t> targets = TrackedTargets();
        // Exiting starts with the first tracked target, which is selected first when it is not
        // current.
        if (*m_pBootTarget != targets.front() && !SelectBootTarget(targets.front())) return ecCommunication;
        if (!SendFrame(m_Parts, kSFrameExit, kAckExit)) return ecCommunication;
        // The exit let go of the target before, so the next one is selected by its frame alone.
        for (uint8_t target : targets.subspan(1))
        {
            const SFrame& select =
                target == Identification::kBootTarget1 ? kSFrameSelectTarget1 : kSFrameSelectTarget2;
            if (!SendFrame(m_Parts, select, kAckTarget) || !SendFrame(m_Parts, kSFrameExit, kAckExit))
                return ecCommunication;
        }
        return ecOk;
    }
    if (!SendFrame(m_Parts, kSFrameSelectTarget1, kAckTarget) || !SendFrame(m_Parts, kSFrameExit, kAckExit))
        return ecCommunication;
    // Only Target1 models return to application mode here.
    m_nMode = Identification::kModeApplication;
    return ecOk;
}

bool WriteRawText(StreamIO::CIoStream* stream, std::string_view text)
{
    return stream != nullptr && StreamIO::WriteAll(*stream, text.data(), text.size());
}

bool StopLiveOutput(StreamIO::CIoStream* stream, bool& liveOutput, bool force, uint32_t pauseMs)
{
    // When live output is already off the call succeeds without writing, unless force is set.
    if (!force && !liveOutput) return true;
    try
    {
        if (!WriteRawText(stream, "C0C0i")) return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
    // The flag is cleared only after a successful write. A failed or throwing write leaves it set
    // and skips the pause.
    liveOutput = false;
    if (pauseMs > 0) wz::SleepMs(pauseMs);
    return true;
}

std::optional<std::string> ByteText(std::wstring_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (wchar_t c : text)
    {
        const auto code = static_cast<uint32_t>(c);
        // Characters above 0xFF, control codes below 0x20 and 0x7F reject the whole text. Empty
        // text yields an empty string, not nullopt.
        if (code > 0xFF || code < 0x20 || code == 0x7F) return std::nullopt;
        bytes.push_back(static_cast<char>(code));
    }
    return bytes;
}

} // namespace Device::SRecord
