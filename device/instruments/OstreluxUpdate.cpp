// The cover meter's firmware update: its bootloader has two targets, both erased at the start; each
// S-record block goes to the target its bank names.
#include "device/instruments/OstreluxDevice.h"

#include "device/Callback.h"
#include "device/StringTable.h"
#include "device/UpdateErrors.h"
#include "device/UpdatePackage.h"
#include "device/WzCommands.h"
#include "util/Clock.h"

#include <exception>

namespace Device
{

namespace
{

constexpr int kCmdCover = 0xD2;
constexpr uint8_t kEnterBootloader = 0x01;
constexpr int kEnterTimeoutMs = 3000;
constexpr int kFailedStatus = 240;
constexpr int kProbes = 5;
constexpr uint32_t kProbeWaitMs = 50;
constexpr int kMinUpdateTimeoutMs = 3000;
constexpr int kEraseTimeoutMs = 15000;
constexpr uint8_t kEntryNoSwitch = 0x08;

} // namespace

int COstreluxDevice::UpdateInit(const CPackageHeader& header)
{
    if (CWzDevice::UpdateInit(header) != ecOk) return ecNotReady;
    if (m_pStream == nullptr || m_pCommands == nullptr) return ecNotReady;
    try
    {
        int readMs = 0, writeMs = 0;
        if (!m_pStream->GetTimeouts(readMs, writeMs)) return ecCommunication;
        // Compared as unsigned: "no limit" (-1) is long enough.
        if (static_cast<unsigned>(readMs) < kMinUpdateTimeoutMs || static_cast<unsigned>(writeMs) < kMinUpdateTimeoutMs)
            if (!m_pStream->SetTimeouts(kMinUpdateTimeoutMs, kMinUpdateTimeoutMs)) return ecCommunication;

        if (m_nMode != Identification::kModeBootloader)
        {
            uint8_t data[1] = {kEnterBootloader};
            if (ExchangeBinary(kCmdCover, 1, data, 1, kEnterTimeoutMs) >= kFailedStatus) return ecModeChange;
            for (int i = 0; i < kProbes; ++i)
            {
                wz::SleepMs(kProbeWaitMs);
                if (!SendFrame(kSFrameProbe, 0)) return ecModeChange;
            }
            m_nBootTarget = 0;
            m_nMode = Identification::kModeBootloader;
        }
        ReportStatus(idsEraseMemory, true);
        ReportProgress(0, 1, 0);

        int keptRead = 0, keptWrite = 0;
        if (!m_pStream->GetTimeouts(keptRead, keptWrite)) return ecCommunication;
        if (!SelectBootTarget1()) return ecModeChange;
        if (!m_pStream->SetTimeouts(kEraseTimeoutMs, kEraseTimeoutMs)) return ecCommunication;
        auto restore = [&] { return m_pStream->SetTimeouts(keptRead, keptWrite); };
        if (!SendFrame(kSFrameErase, 'E'))
        {
            restore();
            return ecCommunication;
        }
        ReportProgress(50, 1, 0);
        if (!SelectBootTarget2() || !SendFrame(kSFrameErase, 'E'))
        {
            restore();
            return ecCommunication;
        }
        if (!restore()) return ecCommunication;
        ReportProgress(100, 1, 0);
        return ecOk;
    }
    catch (const std::exception&)
    {
        return ecCommunication;
    }
}

int COstreluxDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    if (m_pCommands == nullptr || m_pStream == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    ReportStatus(idsEnterMode, true);
    if (block.nBank == m_nBootTarget || (block.nEntryMode & kEntryNoSwitch) != 0) return ecOk;
    if (block.nBank == 1)
    {
        if (!SelectBootTarget1()) return ecModeChange;
    }
    else if (block.nBank == 2)
    {
        if (!SelectBootTarget2()) return ecModeChange;
    }
    else
        return ecNotReady;
    m_nBootTarget = block.nBank;
    return ecOk;
}

int COstreluxDevice::UpdateTransfer(const SUpdateBlock& block)
{
    if (m_pCommands == nullptr || !HasOpenPackageStream()) return ecNotReady;
    try
    {
        ReportStatus(idsTransferDatablock, true);
        // A block of another format is not for this bootloader; its data are passed over, so the
        // next block's data are read from their own place.
        if (block.Format() != bfSRecords) return SkipBlockData(m_pPackageStream, block);
        SBlockHeader header;
        if (!ReadBlockHeader(m_pPackageStream, block, header)) return ecNotReady;
        const unsigned sent = m_pCommands->UploadSRecords(m_pPackageStream, header.nPayloadLength, m_pCallback);
        if (sent == header.nPayloadLength) return ecOk;
        return IsAbortRequested() ? ecAborted : ecTransfer;
    }
    catch (const std::exception&)
    {
        return ecCommunication;
    }
}

int COstreluxDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int COstreluxDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int COstreluxDevice::UpdateFinish()
{
    if (m_pCommands == nullptr || m_pStream == nullptr) return ecNotReady;
    if (m_nBootTarget != 1 && !SelectBootTarget1()) return ecCommunication;
    if (!SendFrame(kSFrameExit, 'X') || !SendFrame(kSFrameSelectTarget2, 'G') || !SendFrame(kSFrameExit, 'X'))
        return ecCommunication;
    return CWzDevice::UpdateFinish();
}

} // namespace Device
