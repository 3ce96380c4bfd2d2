// The command engine: one object per attached communication stream, speaking every protocol of the
// instruments over it.
//
// Text dialect: the host announces a command with the byte 0x10, the instrument answers with one byte
// (its value is not examined), the host sends the command text and CR, and the instrument answers with
// one line. Lines end with CR alone or with CR LF; the "EC?" negotiation tells which.
//
// An exchange that ends before the instrument's part of it has come (no reply byte in time, no line or
// not all of it, a cancelled job) leaves the instrument owing the rest: the reply byte, or the rest of
// the answer line; a stream failure leaves nothing owed, since a broken line brings nothing more. The engine
// keeps what is owed, and the next exchange first takes it in and drops it, for at most its own time-out and
// never more than kMaxTakeInMs (kTakeInWithoutLimitMs for a time-out of 0 or less), ending as soon as the
// owed part is complete; then it begins as any other. After a complete exchange nothing is owed and nothing
// of this runs. A reply byte not come after kMaxTakeInMs or more of waiting is not owed: that instrument is
// taken for one that is not there. An owed part that comes later still cannot be told from the next
// exchange's own answer.
//
// The engine has no lock: its owner makes sure one thread uses it at a time. Text operations report
// failures through their results; apart from SetLineMode with a query, no exception leaves them.
#pragma once

#include "device/common/DeviceInfo.h"
#include "streamio/IoStream.h"
#include "util/Clock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Device
{

class CCallback;

// The fields of an instrument's answer, separated by ';'. Separators before a field are skipped, so a
// leading ';' or a run of them yields no field: two separators in a row count as one.
class CFieldSplitter
{
public:
    explicit CFieldSplitter(std::wstring_view text) : m_Text(text) {}
    // The next field; nothing once only separators are left.
    std::optional<std::wstring_view> Next();

private:
    std::wstring_view m_Text;
    size_t m_nPos = 0;
};

class CWzCommands
{
public:
    // Asked before and during long operations; true stops them. The context is m_pAbortContext.
    using AbortCallback = bool (*)(void* context);

    // Size of the answer buffer of the text dialect, NUL included.
    static constexpr size_t kAnswerSize = 1024;
    // The longest an exchange takes in what an earlier one left owed, and what it takes for a time-out
    // of 0 or less.
    static constexpr uint32_t kMaxTakeInMs = 2000;
    static constexpr uint32_t kTakeInWithoutLimitMs = 1000;
    // How long the owner waits for what is owed before the stream closes (TakeInBeforeClosing).
    static constexpr uint32_t kCloseTakeInMs = 500;

    // The stream is not owned and must outlive the engine.
    explicit CWzCommands(StreamIO::CIoStream* stream);
    CWzCommands(const CWzCommands&) = delete;
    CWzCommands& operator=(const CWzCommands&) = delete;

    // File transfer (device/commands/WzCommandsFile.cpp). Paths are in the instrument's own notation.
    virtual bool SaveFile(const std::wstring& path, StreamIO::CIoStream* source);
    virtual bool SaveEmptyFile(const std::wstring& path);
    virtual bool MoveFile(const std::wstring& from, const std::wstring& to);
    virtual bool DeleteFile(const std::wstring& path);

    virtual ~CWzCommands();

    // ---- Text dialect (device/commands/WzCommandsText.cpp) ----

    // One exchange; the answer is kept (GetAnswer) until the next call. False when the instrument
    // does not answer, when the answer line is malformed, or when the answer holds a "?".
    bool SendTextCommand(const char* command, int timeoutMs);
    // One exchange with the answer copied to the caller (cut to answerSize - 1 characters and NUL
    // terminated). Returns the answer's full length, also when the copy was cut; 1 with the answer
    // "?" for an empty command; -1 when the instrument gave no reply byte or no line; 0 for bad
    // arguments or any other failure. The kept answer is not touched. The whole answer line is read,
    // however long: what the buffer does not take is dropped as it arrives, for at most timeoutMs (1000
    // ms when 0) after the line has run 18 characters past the buffer, so nothing of it stays unread.
    int QueryText(const char* command, char* answer, int answerSize, int timeoutMs);
    // One answer line, byte by byte, line end included, at most size - 1 bytes, NUL-terminated.
    // Returns the count, 0 when no complete line came.
    size_t ReadLine(char* buffer, size_t size);
    // Without query: sets the line mode the engine expects. With query: asks the instrument which
    // line end it uses, then switches it to the requested one when needed. With query, a stream
    // exception after the time-outs were set passes to the caller.
    bool SetLineMode(bool crlf, bool query);
    // The caller of the stream read these bytes outside any exchange: what they hold of an owed part
    // (its first byte pays an owed reply byte, a line end completes an owed line) is owed no more.
    void NoteCallerRead(const void* data, size_t count);
    // Before the stream closes (the engine's owner detaches it or goes): an owed line, or a reply byte
    // whose wait a cancel cut short, is taken in for at most kCloseTakeInMs, so that it does not reach
    // whoever opens the line next. The calling job's cancel signal does not cut it; the process-wide one
    // does. Nothing leaves it.
    void TakeInBeforeClosing() noexcept;
    // Something of an earlier exchange is still owed.
    bool OwesAnswer() const { return m_eOwed != EOwed::Nothing; }
    // "@ID@": the whole answer; its fields belong to the drivers.
    bool QueryIdentification(std::wstring& answer, int timeoutMs);
    // "ID": name, application version and serial number, separated by ";".
    bool QueryShortId(SDeviceInfo& info);
    // "GPOW": the whole answer; its fields belong to the driver that asks.
    bool QueryPower(std::wstring& answer);
    // "RLGI": on success the record holds the name and access level the instrument answered.
    bool Login(SRemoteLoginInfo& login);
    // "RLGO".
    bool Logout();
    // LOAD paths and DIRS listings in UTF-8 instead of Windows-1252.
    void SetUtf8Mode(bool utf8) { m_bUtf8 = utf8; }

    // The answer of the last SendTextCommand, in the instrument's 8-bit characters; empty before one.
    const char* GetAnswer() const { return m_szAnswer; }
    bool IsCrLfMode() const { return m_bCrLf; }
    bool IsUtf8Mode() const { return m_bUtf8; }
    StreamIO::CIoStream* GetStream() const { return m_pStream; }

    // ---- Further file transfer (device/commands/WzCommandsFile.cpp) ----
    // Paths holding a double quote or a control character are refused before anything is sent (REQF,
    // which sends its path length-prefixed, refuses only the control characters).

    // "LOAD": the instrument's file into target.
    bool LoadFile(StreamIO::CIoStream* target, const std::wstring& path);
    // "REQF": the instrument's file into target; the path travels in UTF-8.
    bool RequestFile(const std::wstring& path, StreamIO::CIoStream* target);
    // "DIRS": the listing of the given selector, its closing ";" removed.
    bool ListDirectory(uint16_t selector, std::wstring& listing);
    // "SS": one data block into buffer; *size is its capacity on entry and the data length on return.
    bool RequestSsBlock(uint8_t* buffer, unsigned* size, uint16_t* status);

    // ---- Binary dialect and firmware transfer (device/commands/WzCommandsBinary.cpp) ----
    // The resynchronisation frame: count byte, command 0xF6 and the eight fixed bytes the instruments
    // recognise.
    static constexpr uint8_t kResyncFrame[10] = {0xC8, 0xF6, 0x5A, 0xA5, 0x69, 0x96, 0x3C, 0xC3, 0x1E, 0xE1};
    // What ReadSignatureWord returns when the instrument did not answer.
    static constexpr uint32_t kNoSignature = 0xFFFFFFFF;
    // A binary-dialect status from here up is a failure: the instrument's refusals and the engine's own
    // codes below, which lie in the same range.
    static constexpr int kFirstErrorStatus = 240;
    static constexpr int kStatusChecksumMismatch = 250;
    static constexpr int kStatusNoAnswer = 252; // also: no engine, for ExchangeBinary
    static constexpr int kStatusBadArguments = 254;
    // The checksumType bits of the firmware transfer and the parameter block.
    static constexpr int kChecksumCrc16 = 0x01;
    static constexpr int kChecksumCrc32 = 0x02;
    static constexpr uint32_t kParamBlockSize = 128;

    // A short frame; the answer is a plain count of bytes. Returns the bytes read, or -1.
    int SendShortBinary(int command, int n, uint8_t* data, int expected, int timeoutMs);
    // A frame with a status answer. Returns the answer's data count, the status (0, 240 to 255), or the
    // engine's own 250 (check mismatch), 252 (no or short answer), 254 (bad arguments). data carries the
    // n outgoing bytes and receives up to capacity answer bytes.
    int SendBinaryCommand(int command, int n, uint8_t* data, int capacity, int timeoutMs);
    // The long-answer form; an NError_code. *received counts the bytes the answer held, check included.
    int ReadBinaryData(int command, uint8_t* data, int n, unsigned* received, int capacity, int timeoutMs,
                       int deadlineMs, CCallback* progress);
    // 0xF1: the instrument's 32-bit signature, or kNoSignature.
    uint32_t ReadSignatureWord();
    // 0xF4 0x10 / 0x11: the instrument's mode timer in whole seconds, or off.
    bool SetModeTimer(bool on, unsigned ms);
    // 0xF4 0x12 0xD0.
    bool SendModeD0();
    // 0xF4: switches to the operation mode in the low four bits of mode (bit 0x10: the instrument
    // re-enumerates, so the stream is closed and reopened around the switch).
    bool SwitchOperationMode(uint8_t mode, bool* switched, CCallback* progress, int factorPercent);
    // 0xF6: brings the instrument's binary parser back to the start of a frame.
    bool Resync();
    // 0xF8 0x00: the package's 128-byte parameter block. checksumType bit 0 CRC-16, bit 1 CRC-32.
    bool WriteBlock128(const uint8_t* block, int checksumType);
    // 0xF8 0x01: length firmware bytes from source, whole (chunkSize 0) or in chunks. Returns length
    // on success, 0 on failure.
    unsigned WriteDataBlocks(StreamIO::CIoStream* source, unsigned length, int checksumType, int chunkSize,
                             CCallback* progress);
    // 0xF8 0x04 / 0x03 / 0x02: programs the transferred block. Stream exceptions pass to the caller.
    bool ProgramBlock(CCallback* progress, int progressKind, bool askSecondTime);
    // Read and write time-outs sized for a transfer of bytes, factor times the byte rate's time.
    // Stream exceptions pass to the caller.
    bool SetTransferTimeouts(unsigned bytes, unsigned factor);
    // Whether a transfer buffer is held (only during WriteDataBlocks).
    bool HasTransferBuffer() const { return m_pTransferBuffer != nullptr; }

    // ---- Bootloader uploads (device/commands/WzCommandsBoot.cpp) ----
    // None of these catches stream exceptions: they reach the calling update step. The stream's
    // current time-outs apply; the abort callback is asked before each record.

    // Writes a fixed frame (device/commands/BootFrames.h) and, unless answer is 0, reads one byte that must
    // equal answer.
    bool SendRawExpectAck(const uint8_t* bytes, int length, char answer);
    // Sends length bytes of Motorola S-record text from source, record by record, each acknowledged
    // with "P". Returns the bytes sent and acknowledged: length when the whole text went; 0 when the text
    // could not be read or a record could not be written.
    unsigned UploadSRecords(StreamIO::CIoStream* source, unsigned length, CCallback* progress);
    // Sends a Bluetooth-module image of length bytes from source in data and address frames, retrying
    // each record up to six times. Returns length on success; 0 for an image that cannot be read or is
    // malformed (refused before anything is sent); otherwise the offset at which it stopped.
    unsigned UploadModuleImage(StreamIO::CIoStream* source, unsigned length, CCallback* progress);

private:
    // What the instrument still owes of the last exchange that ended early.
    enum class EOwed : uint8_t
    {
        Nothing,
        ReplyByte, // 0x10 went out and no reply came; once it replies, it waits for a command line
        Line       // the command went out: (the rest of) its answer line
    };

    // Reads the one byte the instrument answers the announcement 0x10 with; false when none came (the
    // byte is then owed, unless the wait ran kMaxTakeInMs or more without a cancel).
    bool ReadReplyByte();
    // Reads part of what the instrument owes; a stream failure other than a cancel leaves nothing owed
    // (the exception passes).
    uint32_t ReadOwedPart(void* buffer, uint32_t count);
    // The command has gone out: its answer line is owed until it has been read to its end.
    void OweLine(bool crlf)
    {
        m_eOwed = EOwed::Line;
        m_bOwedCrLf = crlf;
        m_bOwedCut = false;
    }
    // Before an exchange that begins: takes in what is owed (see the class comment) for the exchange's
    // own time-out. Stream exceptions pass to the caller.
    void TakeInOwed(int timeoutMs)
    {
        if (m_eOwed != EOwed::Nothing)
            TakeInFor(timeoutMs > 0 ? std::min<uint32_t>(timeoutMs, kMaxTakeInMs) : kTakeInWithoutLimitMs);
    }
    // Reads and drops what is owed for at most ms; afterwards nothing is owed. Stream exceptions pass.
    void TakeInFor(uint32_t ms);
    // One byte of the owed part has come.
    void TakeOwedByte(uint8_t byte);
    // TakeInOwed, then the input discarded: how every exchange begins.
    void BeginExchange(int timeoutMs)
    {
        TakeInOwed(timeoutMs);
        m_pStream->PurgeInput();
    }
    // One answer line, byte by byte, each byte handed to line.Add: it ends after a LF (and a CR in CR
    // mode), or when delivered bytes have come and drainMs is 0. With drainMs, the line goes on being
    // read after delivered bytes until its end, a read without a byte, or drainMs more have passed;
    // none of those reads waits beyond that, whatever the stream's read time-out, which afterwards
    // is what it was. Before delivered bytes, a read without a byte ends the line only when its last
    // byte was a CR.
    // Returns the bytes read, 0 when no complete line came. Stream exceptions pass to the caller. An owed
    // line is owed no more once it has been read to its line end.
    template <class TLine> size_t ReadLineInto(TLine& line, size_t delivered, uint32_t drainMs);
    // One answer line into a buffer that grows as bytes arrive, at most maxBytes bytes; the line
    // rules of ReadLine. Returns the count, 0 when no complete line came.
    size_t ReadLineGrowing(std::string& line, size_t maxBytes);
    // What was owed taken in, purge, 0x10, both time-outs, an optional short pause, reply byte, command
    // and CR. Returns 1 when the answer line may be read (it is owed until it has been); 0 when the
    // time-outs could not be set; -1 when no reply byte came or the cancel signal was raised before the
    // exchange began (then nothing is sent).
    int Announce(const char* command, int timeoutMs, bool pause);
    // SendTextCommand, and on success the kept answer as text.
    bool SendAndTakeAnswer(const char* command, int timeoutMs, std::wstring& answer);
    // Reads user name and access level from the kept answer of a login.
    bool TakeLoginAnswer(SRemoteLoginInfo& login);
    // The abort callback says stop.
    bool AbortRequested() const { return m_pfnAbort != nullptr && m_pfnAbort(m_pAbortContext); }

    // File transfer helpers.
    // Time-outs for length bytes, then the bytes from the instrument into target.
    bool ReceiveInto(StreamIO::CIoStream& target, uint32_t length);
    // Empties m_TransferData for the next transfer, and gives its memory back when it is large.
    void ReleaseTransferData();

    // Binary dialect helpers.
    enum class EChunkResult
    {
        Done,
        Retry,
        Stop
    };
    // 0xF4 [subCommand, mode] expecting exactly expected answer bytes.
    bool AskMode(uint8_t subCommand, uint8_t mode, uint8_t* answer, int expected);
    bool ReopenStream();
    // Reads the whole-form data into the transfer buffer, after checking that the source holds them.
    unsigned WriteWhole(StreamIO::CIoStream& source, uint32_t length, int checksumType, CCallback* progress);
    unsigned WriteChunked(StreamIO::CIoStream& source, uint32_t length, int checksumType, uint32_t chunkSize,
                          CCallback* progress);
    EChunkResult SendChunks(StreamIO::CIoStream& source, uint32_t length, int checksumType,
                            uint32_t chunkSize, CCallback* progress);

private:
    StreamIO::CIoStream* m_pStream;
    char m_szAnswer[kAnswerSize] = {};

public:
    // Set by the owner directly after construction; null means never abort.
    AbortCallback m_pfnAbort = nullptr;
    void* m_pAbortContext = nullptr;

private:
    // True: answer lines end with CR LF; false: with CR.
    bool m_bCrLf = true;
    // Buffer of a firmware data transfer, kept between the tries of one transfer.
    std::unique_ptr<uint8_t[]> m_pTransferBuffer;
    // The data of a file transfer or of a whole firmware transfer. Kept from one transfer to the next (up
    // to a size, see ReleaseTransferData): a fresh buffer of megabytes costs its allocation, the faults
    // of its first touch and, when freed, an unmapping that every thread of the process pays for.
    std::vector<uint8_t> m_TransferData;
    bool m_bUtf8 = false;
    EOwed m_eOwed = EOwed::Nothing;
    // The owed line ends with LF (CR LF mode), else with CR.
    bool m_bOwedCrLf = false;
    // The wait for the owed reply byte was cut short by a cancel signal, not ended by its time-out.
    bool m_bOwedCut = false;
};

} // namespace Device
