// The binary dialect of the command engine and the firmware transfer built on it.
//
// A frame is a count byte 0xC0 + n, a command byte and n data bytes; the instrument answers with a
// status byte and, where the status says so, answer bytes or an extended block that carries its own
// length and check. The firmware commands send their payload raw behind a frame that counts only its
// fixed parameter bytes.
#include "device/commands/WzCommands.h"

#include "device/commands/StreamData.h"
#include "device/common/Callback.h"
#include "device/common/LittleEndian.h"
#include "device/update/UpdateErrors.h"
#include "util/Clock.h"
#include "util/Crc.h"
#include "util/Text.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

namespace Device
{

using StreamIO::CIoStream;
using StreamIO::CStreamException;

namespace
{

// The count byte carries only the number of data bytes, so with at most kMaxCommandData data bytes
// it reaches at most 0xC0 + 47 = 0xEF; a frame with two data bytes starts 0xC2.
constexpr uint8_t kFrameBase = 0xC0;
constexpr int kMaxShortData = 30;
constexpr int kMaxCommandData = 47;
// The short answer's count comes in the status byte, so SendShortBinary also refuses a count at or
// above kFirstErrorStatus.
constexpr int kMaxShortAnswer = 239;

// Status bytes.
constexpr int kStatusDone = 0;
// Any non-zero status below kFirstErrorStatus other than this one is the count of plain answer
// bytes that follow, with no check.
constexpr int kStatusExtended = 239;

// Engine commands.
constexpr uint8_t kCmdSignature = 0xF1;
// Every mode request sends a sub-command byte and a mode byte as its two data bytes.
constexpr uint8_t kCmdMode = 0xF4;
constexpr uint8_t kCmdFirmware = 0xF8;
// The known and is-active queries answer one byte, where 1 means yes; the switch-time query
// answers three bytes, a little-endian time in milliseconds.
constexpr uint8_t kModeKnown = 0x00;
constexpr uint8_t kModeIsActive = 0x01;
constexpr uint8_t kModeSwitch = 0x02;
constexpr uint8_t kModeSwitchTime = 0x03;
// Timer on and timer off also send a second byte, the seconds, which is 0 for off.
constexpr uint8_t kModeTimerOn = 0x10;
constexpr uint8_t kModeTimerOff = 0x11;
// The two time queries answer three little-endian bytes of milliseconds; data and program are
// followed by raw payload or a long wait for a status.
constexpr uint8_t kFirmwareParamBlock = 0x00;
constexpr uint8_t kFirmwareData = 0x01;
constexpr uint8_t kFirmwareProgram = 0x02;
constexpr uint8_t kFirmwareSecondTime = 0x03;
constexpr uint8_t kFirmwareFirstTime = 0x04;

// Resync counts the instrument as back in step once this byte turns up among the first
// kResyncAnswerBytes bytes it reads.
constexpr uint8_t kResyncAnswer = 0xF0;
// A status of 1 asks for a resend only when the next byte is the mark; a 1 without it counts as no
// answer.
constexpr uint8_t kResendRequest = 1;
constexpr uint8_t kResendMark = '$';

constexpr int kCommandTimeoutMs = 4000;
constexpr int kModeD0TimeoutMs = 20000;
// Answer bytes after the first must follow each other closely.
constexpr int kInterByteTimeoutMs = 50;
// Per-byte read time-out during Resync; three bytes that do not come can cost up to 7.5 s per
// attempt.
constexpr int kResyncReadMs = 2500;
constexpr int kResyncWriteMs = 500;
constexpr uint32_t kResyncPauseMs = 50;
constexpr int kResyncAttempts = 3;
constexpr int kResyncAnswerBytes = 3;
// Tries per firmware transfer; every try after the first starts with a Resync, and a failed Resync
// skips that try.
constexpr int kTransferTries = 3;
constexpr uint32_t kReenumerateCloseDelayMs = 100;
// Lower bounds for the program step: its read time-out and the time it reports to progress.
constexpr int kMinProgramReadMs = 10000;
constexpr int kMinProgramProgressMs = 2000;
constexpr uint32_t kMaxChunkSize = 0xFFFFFF; // the chunk size travels in three bytes
constexpr size_t kMaxCheckBytes = 6;         // a chunk may carry a CRC-16 and a CRC-32
// IP streams get a time estimate of length / 250 ms, e.g. 100000 bytes give 400 ms, only above
// 10000 bytes.
constexpr uint32_t kIpProgressThreshold = 10000;
constexpr uint32_t kIpBytesPerMs = 250;
// Used when the stream reports a byte rate of 0.
constexpr uint32_t kDefaultByteRate = 16000;
constexpr int64_t kMinTransferTimeoutMs = 4000;
constexpr int64_t kTransferTimeoutSlackMs = 200;

// Size of the check that follows an extended block of the given kind.
uint32_t CheckSize(uint8_t kind)
{
    // Kinds 1, 2 and 4 stand for CRC-8, CRC-16 and CRC-32, sized in bytes; any other kind carries
    // no check bytes.
    switch (kind)
    {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 4;
    default:
        return 0;
    }
}

// Whether the check bytes after the data match the data.
bool CheckMatches(uint8_t kind, const uint8_t* data, uint32_t length, const uint8_t* check)
{
    // An unknown kind has no check and so always matches; CRC-32 is compared after inverting the
    // result of a run started at 0xFFFFFFFF.
    switch (kind)
    {
    case 1:
        return Crc8(data, length, 0, nullptr) == check[0];
    case 2:
        return Crc16(data, length, 0, nullptr) == GetLe16(check);
    case 4:
        return static_cast<uint32_t>(~Crc32(data, length, 0xFFFFFFFFu, nullptr)) == GetLe32(check);
    default:
        return true;
    }
}

// The check of the firmware transfer, little-endian, written to out (room for kMaxCheckBytes); returns
// its size. The whole form and the parameter block use one check (CRC-16 wins); a chunk carries every
// check its type asks for.
size_t PutCheck(uint8_t* out, const uint8_t* data, uint32_t length, int checksumType, bool both)
{
    // Examples: both bits with both false give 2 bytes (CRC-16 only); with both true, 6 bytes,
    // CRC-16 first and CRC-32 at offset 2; only the CRC-32 bit gives 4 bytes at offset 0; a type
    // of 0 gives none.
    size_t size = 0;
    const bool crc16 = (checksumType & CWzCommands::kChecksumCrc16) != 0;
    if (crc16)
    {
        PutLe16(out, Crc16(data, length, 0, nullptr));
        size += 2;
    }
    if ((checksumType & CWzCommands::kChecksumCrc32) && (both || !crc16))
    {
        PutLe32(out + size, ~Crc32(data, length, 0xFFFFFFFFu, nullptr));
        size += 4;
    }
    return size;
}

// Goes through a stack buffer of kMaxCheckBytes because PutCheck may write up to six bytes.
void AppendCheck(std::vector<uint8_t>& out, const uint8_t* data, uint32_t length, int checksumType, bool both)
{
    uint8_t bytes[kMaxCheckBytes];
    const size_t size = PutCheck(bytes, data, length, checksumType, both);
    out.insert(out.end(), bytes, bytes + size);
}

// The count byte counts the data only, not the command byte: n = 2 gives 0xC2, command, d0, d1; n
// = 0 gives just two bytes.
std::vector<uint8_t> Frame(int command, int n, const uint8_t* data)
{
    std::vector<uint8_t> frame;
    frame.reserve(static_cast<size_t>(n) + 2);
    frame.push_back(static_cast<uint8_t>(kFrameBase + n));
    frame.push_back(static_cast<uint8_t>(command));
    if (n > 0) frame.insert(frame.end(), data, data + n);
    return frame;
}

bool WriteFrame(CIoStream& stream, const std::vector<uint8_t>& frame)
{
    return WriteAll(stream, frame.data(), frame.size());
}

// Reads and drops up to count bytes one at a time; a byte that does not come ends the dropping, so an
// instrument that announced more than it sends costs one time-out, not one per byte.
void DropBytes(CIoStream& stream, uint64_t count)
{
    uint8_t byte;
    for (uint64_t i = 0; i < count; ++i)
        if (stream.Read(&byte, 1) != 1) return;
}

// False when the read delivers no byte within the stream's read time-out.
bool ReadStatus(CIoStream& stream, uint8_t& status)
{
    return stream.Read(&status, 1) == 1;
}

bool IsIpStream(const CIoStream& stream)
{
    // rfind at position 0 only tests whether the upper-cased name starts with "IP:".
    return wz::AsciiUpper(stream.GetName()).rfind(L"IP:", 0) == 0;
}

bool WantsProgress(const CCallback* progress)
{
    return progress != nullptr && progress->m_bOperationProgress;
}

int Percent(uint64_t part, uint64_t whole)
{
    // A whole of 0 gives 0; e.g. 3 of 8 gives 37, rounded down.
    return whole == 0 ? 0 : static_cast<int>(part * 100 / whole);
}

int ClampMs(int64_t ms)
{
    // Negative times become 0, times beyond an int become INT_MAX.
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

} // namespace

// Returns -1 for a refused argument, a failed write, a wrong or error status, or a stream
// exception; 0 when no answer is expected, without reading a status at all; otherwise the number
// of answer bytes read into data, which is also the send buffer, so the answer overwrites the sent
// bytes and may be shorter than expected when bytes stop coming.
int CWzCommands::SendShortBinary(int command, int n, uint8_t* data, int expected, int timeoutMs)
{
    if (n < 0 || n > kMaxShortData || expected < 0 || expected > kMaxShortAnswer || timeoutMs < 0 ||
        (data == nullptr && (n > 0 || expected > 0)) || m_pStream == nullptr)
        return -1;
    // Records that the inter-byte time-out was set, so the caller's time-out is put back, also
    // after an exception.
    bool lowered = false;
    try
    {
        if (!BeginRawExchange(timeoutMs) || !WriteFrame(*m_pStream, Frame(command, n, data))) return -1;
        if (expected == 0) return 0;
        m_pStream->SetTimeouts(timeoutMs, timeoutMs);
        uint8_t count = 0;
        // The status byte doubles as the answer count and must equal expected exactly; otherwise
        // nothing more is read.
        if (!ReadStatus(*m_pStream, count) || count >= CWzCommands::kFirstErrorStatus || count != expected)
            return -1;
        int got = 0;
        while (got < count && m_pStream->Read(data + got, 1) == 1)
        {
            ++got;
            // After the first byte only 50 ms are allowed per byte: with 4000 ms, the first byte
            // may take 4000 ms, a gap after it ends the read within 50 ms. A time-out of 50 ms or
            // less is kept as it is.
            if (got == 1 && timeoutMs > kInterByteTimeoutMs)
            {
                lowered = true;
                m_pStream->SetTimeouts(kInterByteTimeoutMs, kInterByteTimeoutMs);
            }
        }
        if (lowered) m_pStream->SetTimeouts(timeoutMs, timeoutMs);
        return got;
    }
    catch (const CStreamException&)
    {
        // A second exception while restoring is swallowed so the call still returns -1.
        if (lowered)
        {
            try
            {
                m_pStream->SetTimeouts(timeoutMs, timeoutMs);
            }
            catch (const CStreamException&)
            {
            }
        }
        return -1;
    }
}

// Returns status 0 or an error status as the instrument sent it, the count of plain answer bytes,
// the length of an extended block, or kStatusNoAnswer, kStatusBadArguments or
// kStatusChecksumMismatch.
int CWzCommands::SendBinaryCommand(int command, int n, uint8_t* data, int capacity, int timeoutMs)
{
    if (n < 0 || n > kMaxCommandData || timeoutMs < 0 || m_pStream == nullptr)
        return CWzCommands::kStatusBadArguments;
    // A negative capacity counts as no room.
    capacity = std::max(capacity, 0);
    if (data == nullptr && (n > 0 || capacity > 0)) return CWzCommands::kStatusBadArguments;
    try
    {
        if (!m_pStream->SetTimeouts(timeoutMs, timeoutMs)) return CWzCommands::kStatusNoAnswer;
        if (!BeginRawExchange(timeoutMs) || !WriteFrame(*m_pStream, Frame(command, n, data)))
            return CWzCommands::kStatusNoAnswer;
        uint8_t status = 0;
        if (!ReadStatus(*m_pStream, status)) return CWzCommands::kStatusNoAnswer;
        if (status == kStatusDone || status >= CWzCommands::kFirstErrorStatus) return status;

        if (status != kStatusExtended)
        {
            const int count = status;
            // A plain answer larger than the buffer: with count 10 and capacity 4, four bytes are
            // stored, six dropped and 10 returned, so the caller sees it did not fit.
            if (capacity >= count)
                return ReadExactly(*m_pStream, data, count) ? count : CWzCommands::kStatusNoAnswer;
            if (!ReadExactly(*m_pStream, data, capacity)) return CWzCommands::kStatusNoAnswer;
            DropBytes(*m_pStream, count - capacity);
            return count;
        }

        // Extended head: a check kind byte, then the data length in three little-endian bytes.
        uint8_t head[4];
        if (!ReadExactly(*m_pStream, head, sizeof head)) return CWzCommands::kStatusNoAnswer;
        const uint32_t length = GetLe24(head + 1);
        const uint32_t checkSize = CheckSize(head[0]);
        // Here capacity is returned, not length: with length 100, kind 2 and capacity 40, forty
        // bytes are stored, 62 dropped (60 data, 2 check) and 40 returned.
        if (static_cast<uint32_t>(capacity) < length)
        {
            // The data do not fit: the caller gets what fits, unverified, and the rest is dropped.
            if (!ReadExactly(*m_pStream, data, capacity)) return CWzCommands::kStatusNoAnswer;
            DropBytes(*m_pStream, uint64_t(length) + checkSize - capacity);
            return capacity;
        }
        // The data fit: their check is read apart from them, so it never comes back as data.
        uint8_t check[4] = {};
        if (!ReadExactly(*m_pStream, data, length) || !ReadExactly(*m_pStream, check, checkSize))
            return CWzCommands::kStatusNoAnswer;
        return CheckMatches(head[0], data, length, check) ? static_cast<int>(length)
                                                          : CWzCommands::kStatusChecksumMismatch;
    }
    catch (const CStreamException&)
    {
        return CWzCommands::kStatusNoAnswer;
    }
}

// Returns an ec code; received gets the bytes read, or on ecBufferTooSmall the total needed.
// Unlike SendBinaryCommand, the check of an extended block is read into data right behind the
// data, so capacity must hold both.
int CWzCommands::ReadBinaryData(int command, uint8_t* data, int n, unsigned* received, int capacity,
                                int timeoutMs, int deadlineMs, CCallback* progress)
{
    unsigned ignored = 0;
    // Lets the code below write the count without testing for a null pointer each time.
    unsigned& got = received != nullptr ? *received : ignored;
    got = 0; // also for a refused call: the caller must not take a count of an earlier read for this one
    if (n < 0 || n > kMaxCommandData || timeoutMs < 0 || data == nullptr || m_pStream == nullptr)
        return ecNotReady;
    capacity = std::max(capacity, 0);
    try
    {
        if (!BeginRawExchange(timeoutMs) || !m_pStream->SetTimeouts(timeoutMs, timeoutMs))
            return ecCommunication;
        if (!WriteFrame(*m_pStream, Frame(command, n, data))) return ecCommunication;
        uint8_t status = 0;
        if (!ReadStatus(*m_pStream, status)) return ecCommunication;
        if (status == kStatusDone) return ecOk;
        if (status >= CWzCommands::kFirstErrorStatus)
        {
            // The error status is handed back in the first byte when there is room for it.
            if (capacity > 0) data[0] = status;
            return ecCommunication;
        }

        uint8_t kind = 0;
        uint32_t length = status;
        if (status == kStatusExtended)
        {
            uint8_t head[4];
            if (!ReadExactly(*m_pStream, head, sizeof head)) return ecCommunication;
            kind = head[0];
            length = GetLe24(head + 1);
        }
        // A plain answer has no check; an extended block of kind 4 and length 100 needs a total of
        // 104 bytes.
        const uint32_t checkSize = status == kStatusExtended ? CheckSize(kind) : 0;
        const uint32_t total = length + checkSize;
        if (static_cast<uint32_t>(capacity) < total)
        {
            // A shortfall here keeps the partial count in got; a full read is replaced by the
            // total, so the caller learns how much room it needs.
            got = m_pStream->Read(data, capacity);
            if (got < static_cast<unsigned>(capacity)) return ecCommunication;
            DropBytes(*m_pStream, total - capacity);
            got = total;
            return ecBufferTooSmall;
        }
        if (status != kStatusExtended)
        {
            got = m_pStream->Read(data, total);
            return got == total ? ecOk : ecCommunication;
        }

        // A long block: read what is still missing until all came, the line goes quiet, or (with a
        // deadline) too little time is left for another read.
        const bool deadlineMode = deadlineMs >= 0 && int64_t(deadlineMs) >= 2 * int64_t(timeoutMs);
        const uint64_t start = wz::NowMs();
        while (got < total)
        {
            const uint32_t arrived = m_pStream->Read(data + got, total - got);
            got += arrived;
            // Reported after every read, a read that brought nothing included.
            if (WantsProgress(progress) && total > 0) progress->OnProgress(Percent(got, total), 1, 0);
            if (arrived == 0) break;
            if (deadlineMode && int64_t(deadlineMs) - int64_t(wz::NowMs() - start) <= timeoutMs) break;
        }
        if (got < total) return ecCommunication;
        // The check bytes sit right behind the data in the same buffer.
        return CheckMatches(kind, data, length, data + length) ? ecOk : ecChecksum;
    }
    catch (const CStreamException&)
    {
        return ecCommunication;
    }
}

uint32_t CWzCommands::ReadSignatureWord()
{
    uint8_t answer[4] = {};
    // The answer is four little-endian bytes; any other count gives kNoSignature.
    if (SendShortBinary(kCmdSignature, 0, answer, 4, kCommandTimeoutMs) != 4) return kNoSignature;
    return GetLe32(answer);
}

bool CWzCommands::SetModeTimer(bool on, unsigned ms)
{
    // Whole seconds, a started second counting in full; the byte wraps at 255.
    const uint8_t seconds = static_cast<uint8_t>(((uint64_t(ms) + 999) / 1000) % 255);
    uint8_t data[2] = {on ? kModeTimerOn : kModeTimerOff, on ? seconds : uint8_t(0)};
    // Succeeds when the instrument answers with a count of one byte.
    return SendShortBinary(kCmdMode, 2, data, 1, kCommandTimeoutMs) == 1;
}

bool CWzCommands::SendModeD0()
{
    uint8_t data[2] = {0x12, 0xD0};
    // No answer is read, so success only means the frame was written within the long time-out.
    return SendShortBinary(kCmdMode, 2, data, 0, kModeD0TimeoutMs) == 0;
}

bool CWzCommands::AskMode(uint8_t subCommand, uint8_t mode, uint8_t* answer, int expected)
{
    // SendShortBinary sends from and answers into the same buffer, so it holds the largest short
    // answer; the caller's answer must hold expected bytes.
    uint8_t data[kMaxShortAnswer] = {subCommand, mode};
    const int got = SendShortBinary(kCmdMode, 2, data, expected, kCommandTimeoutMs);
    if (got != expected) return false;
    std::copy(data, data + expected, answer);
    return true;
}

// Callers check m_pStream for null first; an exception from closing or reopening gives false.
bool CWzCommands::ReopenStream()
{
    try
    {
        m_pStream->Close();
        return m_pStream->Reopen();
    }
    catch (const CStreamException&)
    {
        return false;
    }
}

// The low nibble is the mode number; bit 0x10 means the stream is closed and reopened around the
// switch. The mode must be known; an active mode returns at once, reopened if needed. Otherwise,
// for a mode other than 0, its switch time is asked, the switch is sent, the time waited (scaled
// by factorPercent) and the mode checked again.
bool CWzCommands::SwitchOperationMode(uint8_t mode, bool* switched, CCallback* progress, int factorPercent)
{
    bool ignored = false;
    bool& didSwitch = switched != nullptr ? *switched : ignored;
    didSwitch = false;
    if (m_pStream == nullptr) return false;
    const uint8_t m = mode & 0x0F;
    const bool reenumerates = (mode & 0x10) != 0;

    uint8_t answer[3] = {};
    if (!AskMode(kModeKnown, m, answer, 1) || answer[0] != 1) return false;
    if (!AskMode(kModeIsActive, m, answer, 1)) return false;
    // Already active: nothing is switched, but a reenumerating mode still reopens the stream.
    if (answer[0] == 1) return !reenumerates || ReopenStream();

    uint32_t switchMs = 0;
    // Mode 0 needs no switch time and is not checked afterwards; a reported time of 0 refuses the
    // switch.
    if (m != 0)
    {
        if (!AskMode(kModeSwitchTime, m, answer, 3)) return false;
        switchMs = GetLe24(answer);
        if (switchMs == 0) return false;
    }
    uint8_t data[2] = {kModeSwitch, m};
    if (SendShortBinary(kCmdMode, 2, data, 0, kCommandTimeoutMs) != 0) return false;
    // Set as soon as the switch is sent, so a caller learns the instrument may have changed mode
    // even when a later step fails.
    didSwitch = true;
    // Mode 0, and mode 1 with bit 0x20 set whatever bit 0x10 says, return here without waiting or
    // checking.
    if (m == 0 || (mode & 0x2F) == 0x21) return true;

    // Announces the wait plus 100 ms, only for waits over 100 ms.
    if (WantsProgress(progress) && switchMs > 100)
        progress->OnProgress(0, 1, static_cast<int>(switchMs + 100));
    try
    {
        if (reenumerates)
        {
            // A failed sleep ends the switch with false, before the stream is closed.
            if (!wz::SleepMs(kReenumerateCloseDelayMs)) return false;
            m_pStream->Close();
        }
        // E.g. a switch time of 3000 ms and factorPercent 150 give a 4500 ms wait; zero or a
        // negative factor means 100 %.
        const int64_t factor = factorPercent > 0 ? factorPercent : 100;
        if (!wz::SleepMs(static_cast<uint32_t>(std::min<int64_t>(factor * switchMs / 100, UINT32_MAX))))
            return false;
        if (reenumerates && !m_pStream->Reopen()) return false;
    }
    catch (const CStreamException&)
    {
        return false;
    }
    // Mode 0x14 comes back in normal operation.
    const uint8_t expectedMode = (mode & 0x1F) == 0x14 ? 12 : m;
    // Other modes are checked under their low-nibble number.
    return AskMode(kModeIsActive, expectedMode, answer, 1) && answer[0] == 1;
}

bool CWzCommands::Resync()
{
    if (m_pStream == nullptr) return false;
    try
    {
        // The stream is left at these time-outs; the callers here set their own before their next
        // read.
        m_pStream->SetTimeouts(kResyncReadMs, kResyncWriteMs);
        // Each attempt writes kResyncFrame, pauses 50 ms and reads up to three bytes, returning
        // true at the first kResyncAnswer.
        for (int attempt = 0; attempt < kResyncAttempts; ++attempt)
        {
            if (!WriteAll(*m_pStream, kResyncFrame, sizeof kResyncFrame)) return false;
            wz::SleepMs(kResyncPauseMs);
            uint8_t byte = 0;
            for (int i = 0; i < kResyncAnswerBytes && m_pStream->Read(&byte, 1) == 1; ++i)
                if (byte == kResyncAnswer) return true;
        }
        return false;
    }
    catch (const CStreamException&)
    {
        return false;
    }
}

// The count byte 0xC1 counts only the sub-command; the kParamBlockSize bytes and one check (CRC-16
// when both are asked) follow raw. Input is purged before each write so stale bytes are not read
// as the status.
bool CWzCommands::WriteBlock128(const uint8_t* block, int checksumType)
{
    if (block == nullptr || m_pStream == nullptr) return false;
    std::vector<uint8_t> frame = {kFrameBase + 1, kCmdFirmware, kFirmwareParamBlock};
    frame.insert(frame.end(), block, block + kParamBlockSize);
    AppendCheck(frame, block, kParamBlockSize, checksumType, false);
    try
    {
        for (int attempt = 0; attempt < kTransferTries; ++attempt)
        {
            if (attempt > 0 && !Resync()) continue;
            m_pStream->PurgeInput();
            if (!WriteFrame(*m_pStream, frame)) continue;
            m_pStream->SetTimeouts(kCommandTimeoutMs, kCommandTimeoutMs);
            uint8_t status = 0;
            if (ReadStatus(*m_pStream, status) && status == kStatusDone) return true;
        }
    }
    catch (const CStreamException&)
    {
    }
    return false;
}

// chunkSize 0 sends the payload in one piece; otherwise in chunks of at most 0xFFFFFF bytes.
// Returns length on success, 0 otherwise.
unsigned CWzCommands::WriteDataBlocks(CIoStream* source, unsigned length, int checksumType, int chunkSize,
                                      CCallback* progress)
{
    if (source == nullptr || !source->IsOpen() || length == 0 || m_pStream == nullptr || chunkSize < 0 ||
        static_cast<uint32_t>(chunkSize) > kMaxChunkSize)
        return 0;
    unsigned result = 0;
    try
    {
        result = chunkSize == 0 ? WriteWhole(*source, length, checksumType, progress)
                                : WriteChunked(*source, length, checksumType,
                                               static_cast<uint32_t>(chunkSize), progress);
    }
    catch (const CStreamException&)
    {
        result = 0;
    }
    // Released after every call, also after an exception, so WriteChunked, which allocates only
    // when the buffer is null, gets one sized for the next call's chunk size.
    m_pTransferBuffer.reset();
    ReleaseTransferData();
    return result;
}

// The count byte 0xC6 covers sub-command, check flag and four length bytes; with the two frame
// bytes that is kHead. E.g. 1000 bytes with CRC-16 make one write of 8 + 1000 + 2 = 1010 bytes.
unsigned CWzCommands::WriteWhole(CIoStream& source, uint32_t length, int checksumType, CCallback* progress)
{
    // The length comes from a package or a caller: it is allocated only as far as the source delivers.
    // Head, data and check go out in one write, from one buffer that has room for the head in front.
    constexpr size_t kHead = 8;
    std::vector<uint8_t>& frame = m_TransferData;
    if (!ReadStreamData(source, length, frame, kHead)) return 0;
    const uint8_t head[4] = {kFrameBase + 6, kCmdFirmware, kFirmwareData, uint8_t(checksumType != 0 ? 1 : 0)};
    // The head overwrites the room reserved in front; the check covers the payload only.
    std::copy(head, head + 4, frame.begin());
    PutLe32(frame.data() + 4, length);
    AppendCheck(frame, frame.data() + kHead, length, checksumType, false);
    // One write's count is 32 bits (halved, the test reads the same in 32-bit builds, where it cannot fail).
    if (frame.size() / 2 > UINT32_MAX / 2) return 0;

    for (int attempt = 0; attempt < kTransferTries; ++attempt)
    {
        if (attempt > 0 && !Resync()) continue;
        m_pStream->PurgeInput();
        // The time-out follows from the length, see SetTransferTimeouts.
        if (!SetTransferTimeouts(length, 2)) return 0;
        if (WantsProgress(progress) && length > kIpProgressThreshold && IsIpStream(*m_pStream))
            progress->OnProgress(0, 1, static_cast<int>(length / kIpBytesPerMs));
        if (!WriteFrame(*m_pStream, frame)) continue;
        uint8_t status = 0;
        // Any status other than done leads to the next try.
        if (ReadStatus(*m_pStream, status) && status == kStatusDone) return length;
    }
    return 0;
}

// The head counts nine bytes: sub-command, check flag, four bytes of total length and three of
// chunk size. The source's start is kept so a retry can seek back; a source that cannot seek gets
// one try only.
unsigned CWzCommands::WriteChunked(CIoStream& source, uint32_t length, int checksumType, uint32_t chunkSize,
                                   CCallback* progress)
{
    const uint32_t dataStart = source.GetPosition();
    uint8_t head[11] = {kFrameBase + 9, kCmdFirmware, kFirmwareData, uint8_t(checksumType != 0 ? 1 : 0)};
    PutLe32(head + 4, length);
    PutLe24(head + 8, chunkSize);

    for (int attempt = 0; attempt < kTransferTries; ++attempt)
    {
        if (attempt > 0)
        {
            if (!Resync()) continue;
            // The chunks are read again from the source.
            if (!source.CanSeek() || source.SeekTo(dataStart) != dataStart) return 0;
        }
        m_pStream->PurgeInput();
        // The time-out is sized for one chunk, since each chunk waits for its own status.
        if (!SetTransferTimeouts(chunkSize, 2)) return 0;
        if (m_pTransferBuffer == nullptr)
        {
            // Room for a chunk plus both checks behind it, as SendChunks writes them there.
            m_pTransferBuffer.reset(new (std::nothrow) uint8_t[chunkSize + kMaxCheckBytes]);
            if (m_pTransferBuffer == nullptr) return 0;
        }
        if (!WriteAll(*m_pStream, head, sizeof head)) continue;
        const EChunkResult sent = SendChunks(source, length, checksumType, chunkSize, progress);
        // Stop ends the transfer; Retry starts the next try with the head again.
        if (sent == EChunkResult::Stop) return 0;
        if (sent == EChunkResult::Done)
        {
            if (WantsProgress(progress)) progress->OnProgress(100, 1, 0);
            return length;
        }
    }
    return 0;
}

// Progress is reported only when the percentage rises: 1000 bytes in chunks of 300 report 0, 30,
// 60 and 90; WriteChunked reports 100.
CWzCommands::EChunkResult CWzCommands::SendChunks(CIoStream& source, uint32_t length, int checksumType,
                                                  uint32_t chunkSize, CCallback* progress)
{
    uint8_t* chunk = m_pTransferBuffer.get();
    int reported = -1;
    uint32_t remaining = length;
    while (remaining > 0)
    {
        // An abort returns Stop at the next chunk boundary.
        if (AbortRequested()) return EChunkResult::Stop;
        const int percent = Percent(length - remaining, length);
        if (WantsProgress(progress) && percent > reported)
        {
            progress->OnProgress(percent, 1, 0);
            reported = percent;
        }
        const uint32_t size = std::min(remaining, chunkSize);
        // A short source ends the transfer with Stop, not Retry.
        if (!ReadExactly(source, chunk, size)) return EChunkResult::Stop;
        // A chunk and its checks go out in one write.
        const uint32_t sizeWithCheck =
            size + static_cast<uint32_t>(PutCheck(chunk + size, chunk, size, checksumType, true));
        if (!WriteAll(*m_pStream, chunk, sizeWithCheck)) return EChunkResult::Retry;

        uint8_t status = 0;
        bool answered = ReadStatus(*m_pStream, status);
        if (answered && status == kResendRequest)
        {
            uint8_t mark = 0;
            if (ReadStatus(*m_pStream, mark) && mark == kResendMark)
            {
                // The instrument asks for this one chunk again; a second failure ends the try.
                if (!WriteAll(*m_pStream, chunk, sizeWithCheck) || !ReadStatus(*m_pStream, status) ||
                    status != kStatusDone)
                    return EChunkResult::Retry;
            }
            else
                answered = false;
        }
        if (!answered || status != kStatusDone)
        {
            // A failed Resync gets one more call before the try is given up; the next try starts
            // with its own Resync.
            if (!Resync()) Resync();
            return EChunkResult::Retry;
        }
        remaining -= size;
    }
    return EChunkResult::Done;
}

// Asks the first time and, if wanted, the second time; an unanswered second query keeps the first.
// E.g. 3000 and 25000 ms give a 25000 ms read time-out and a 3000 ms progress estimate; 3000 alone
// gives 10000 ms.
bool CWzCommands::ProgramBlock(CCallback* progress, int progressKind, bool askSecondTime)
{
    if (m_pStream == nullptr) return false;
    // The buffer sends the sub-command and then takes the three answer bytes.
    uint8_t answer[3] = {kFirmwareFirstTime};
    if (SendShortBinary(kCmdFirmware, 1, answer, 3, kCommandTimeoutMs) != 3) return false;
    const uint32_t firstMs = GetLe24(answer);
    uint32_t programMs = firstMs;
    if (askSecondTime)
    {
        answer[0] = kFirmwareSecondTime;
        if (SendShortBinary(kCmdFirmware, 1, answer, 3, kCommandTimeoutMs) == 3) programMs = GetLe24(answer);
    }

    // Purged so no stale byte is read as the program status.
    m_pStream->PurgeInput();
    const uint8_t frame[3] = {kFrameBase + 1, kCmdFirmware, kFirmwareProgram};
    if (!WriteAll(*m_pStream, frame, sizeof frame)) return false;
    int readMs = 0, writeMs = kCommandTimeoutMs; // a stream that cannot tell keeps the usual write time-out
    if (!m_pStream->GetTimeouts(readMs, writeMs)) writeMs = kCommandTimeoutMs;
    // The read time-out is never below 10 s.
    m_pStream->SetTimeouts(std::max<int>(ClampMs(programMs), kMinProgramReadMs), writeMs);
    if (WantsProgress(progress))
        progress->OnProgress(0, progressKind, std::max<int>(ClampMs(firstMs), kMinProgramProgressMs));
    uint8_t status = 0;
    return ReadStatus(*m_pStream, status) && status == kStatusDone;
}

bool CWzCommands::SetTransferTimeouts(unsigned bytes, unsigned factor)
{
    // ms = bytes × factor × 1000 / rate + 200, at least 4000: 64000 bytes, factor 2, rate 16000
    // give 8200 ms; 1000 bytes give 325, raised to 4000.
    if (m_pStream == nullptr) return false;
    uint32_t rate = m_pStream->GetByteRate();
    if (rate == 0) rate = kDefaultByteRate;
    // bytes x factor always fits 64 bits; only the factor 1000 can overflow, and then the time-out is
    // far beyond what an int holds anyway.
    const uint64_t units = uint64_t(bytes) * factor;
    const int64_t ms = units > UINT64_MAX / 1000
                           ? INT_MAX
                           : std::max<int64_t>(int64_t(std::min<uint64_t>(units * 1000 / rate, INT_MAX)) +
                                                   kTransferTimeoutSlackMs,
                                               kMinTransferTimeoutMs);
    // Read and write get the same time-out.
    return m_pStream->SetTimeouts(ClampMs(ms), ClampMs(ms));
}

} // namespace Device
