// The firmware-update steps of the instrument base class, as the instruments with the binary firmware
// commands use them, and the two recovery operations.
//
// Each step returns an NError_code and never throws on its own; stream exceptions raised inside the
// engine's programming command pass to the update job, which ends the update as a communication failure.
#include "device/UpdateStepReports.h"
#include "device/WzDevice.h"
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"
#include "device/update/UpdatePackage.h"

#include <exception>

namespace Device
{

namespace
{

// Mode byte bits of a block.
constexpr uint8_t kModeNumberMask = 0x0F;
constexpr uint8_t kModeParamBlock = 0x01;
constexpr uint8_t kModeReenumerate = 0x10;
constexpr uint8_t kModeProgram = 0x40;
// The mode RestoreNormalMode asks for.
constexpr uint8_t kNormalMode = 12;
// The switch waits the whole announced time.
constexpr int kSwitchFactorPercent = 100;
// Progress kind of the programming command.
constexpr int kProgramProgressKind = 2;
// An operating-system update restarts the instrument for this long before it can be reached again.
constexpr int kOsRestartMs = 70000;

} // namespace

bool CWzDevice::HasOpenPackageStream() const
{
    return IsStreamOpen(m_pPackageStream);
}

void CWzDevice::ReportStatus(unsigned stringId, bool withSuffix)
{
    UpdateReports::Status(m_pCallback, stringId, withSuffix ? m_strProgressSuffix : std::wstring());
}

void CWzDevice::ReportProgress(int percent, int kind, int expectedMs)
{
    if (m_pCallback != nullptr) m_pCallback->OnProgress(percent, kind, expectedMs);
}

void CWzDevice::ReportStepDone()
{
    UpdateReports::OperationDone(m_pCallback);
}

bool CWzDevice::RestoreNormalMode()
{
    // Runs on the failure paths of an update and for dropped jobs: it must not throw.
    try
    {
        if (m_pStream == nullptr || m_pCommands == nullptr) return false;
        if (!m_pCommands->Resync()) return false;
        bool switched = false;
        return m_pCommands->SwitchOperationMode(kNormalMode, &switched, nullptr, kSwitchFactorPercent);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CWzDevice::ReconnectAfterUpdate(SDeviceInfo& info, int contentKind, int* waitMs)
{
    int ignored = 0;
    int& wait = waitMs != nullptr ? *waitMs : ignored;
    wait = 0;
    switch (contentKind)
    {
    case ckApplication:
    case ckBluetoothModule:
        try
        {
            if (!HasOpenStream() || m_pCommands == nullptr) return false;
            return Identify(info) || Identify(info);
        }
        catch (const std::exception&)
        {
            return false;
        }
    case ckOperatingSystem:
        // The caller waits this long before it reconnects.
        wait = kOsRestartMs;
        return false;
    default:
        return true;
    }
}

int CWzDevice::UpdateSkipBlock(const SUpdateBlock& block)
{
    if (m_pCommands == nullptr || !HasOpenPackageStream()) return ecNotReady;
    return SkipBlockData(m_pPackageStream, block);
}

int CWzDevice::UpdateCheck(const CPackageHeader& header)
{
    // An update begins here: the parameter block sent so far was an earlier package's, and this
    // package's must go to the instrument even where no switch into its mode happens (an instrument
    // that a failed update left in the entry mode).
    m_bParamBlockSent = false;
    if (IsAbortRequested()) return ecAborted;
    ReportStatus(idsDeviceChecks);
    const uint32_t signature = GetSignature();
    if (signature == CWzCommands::kNoSignature) return ecCommunication;
    return signature == header.m_nTargetSignature ? ecOk : ecWrongDevice;
}

int CWzDevice::UpdateInit(const CPackageHeader&)
{
    if (m_pCommands == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    ReportStatus(idsDeviceInit);
    return ecOk;
}

int CWzDevice::UpdateEnterMode(const CPackageHeader& header, const SUpdateBlock& block)
{
    if (IsAbortRequested()) return ecAborted;
    if (m_pCommands == nullptr) return ecNotReady;
    ReportStatus(idsEnterMode, true);
    bool switched = false;
    if (!m_pCommands->SwitchOperationMode(block.nEntryMode, &switched, m_pCallback, kSwitchFactorPercent))
        return ecModeChange;
    // A switch may have reset the instrument's copy of the parameter block, so it goes again then.
    if ((block.nEntryMode & kModeParamBlock) && (switched || !m_bParamBlockSent))
    {
        if (!m_pCommands->WriteBlock128(header.m_ParamBlock.data(), GetChecksumType())) return ecBlockWrite;
        m_bParamBlockSent = true;
    }
    ReportStepDone();
    return ecOk;
}

int CWzDevice::UpdateTransfer(const SUpdateBlock& block)
{
    if (m_pCommands == nullptr || !HasOpenPackageStream()) return ecNotReady;
    ReportStatus(idsTransferDatablock, true);
    const unsigned sent = m_pCommands->WriteDataBlocks(m_pPackageStream, block.nLength, GetChecksumType(),
                                                       GetTransferChunkSize(), m_pCallback);
    if (sent == block.nLength) return ecOk;
    return IsAbortRequested() ? ecAborted : ecTransfer;
}

int CWzDevice::UpdateWrite(const SUpdateBlock& block)
{
    if (m_pCommands == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    if (!(block.nExitMode & kModeProgram)) return ecOk;
    ReportStatus(idsWriteDatablock, true);
    return m_pCommands->ProgramBlock(m_pCallback, kProgramProgressKind, false) ? ecOk : ecProgram;
}

int CWzDevice::UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock& block)
{
    if (IsAbortRequested()) return ecAborted;
    if (m_pCommands == nullptr) return ecNotReady;
    ReportStatus(idsLeaveMode, true);
    const bool modeChanges = (block.nExitMode & kModeNumberMask) != (block.nEntryMode & kModeNumberMask);
    if (modeChanges || (block.nExitMode & kModeReenumerate))
    {
        bool switched = false;
        if (!m_pCommands->SwitchOperationMode(block.nExitMode, &switched, m_pCallback, kSwitchFactorPercent))
            return ecModeChange;
    }
    // Unlike entering, a switch here does not send the block a second time.
    if ((block.nExitMode & kModeParamBlock) && !m_bParamBlockSent)
    {
        if (!m_pCommands->WriteBlock128(header.m_ParamBlock.data(), GetChecksumType())) return ecBlockWrite;
        m_bParamBlockSent = true;
    }
    ReportStepDone();
    return ecOk;
}

int CWzDevice::UpdateFinish()
{
    if (IsAbortRequested()) return ecAborted;
    if (m_pCallback == nullptr) return ecOk;
    ReportStatus(idsUpdateFinished);
    m_pCallback->OnProgress(100, 1, 0);
    return ecOk;
}

} // namespace Device
