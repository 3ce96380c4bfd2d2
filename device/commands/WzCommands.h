// The command engine: one object per attached communication stream, speaking every protocol of the
// instruments over it.
//
// Text dialect: the host announces a command with the byte 0x10, the instrument answers with one byte
// (its value is not examined), the host sends the command text and CR, and the instrument answers with
// one line. Lines end with CR alone or with CR LF; the "EC?" negotiation tells which.
//
// Keeping step: the engine counts what the instrument still owes of exchanges that ended early (see
// device/commands/OwedParts.h) and begins no exchange before that is settled, within the exchange's own
// wait (its time-out; kWaitWithoutLimitMs for 0 or less):
// - an owed reply byte is waited for and serves as the new exchange's own: nothing more is announced
//   while one is owed, the command goes out once it has come;
// - an owed answer line is taken in and dropped to its end;
// - a part the instrument sent nothing of for a whole wait is given up on and only doubted from then (a
//   reply byte only after a wait of at least twice the longest the instrument took for one: a slower
//   instrument may still be working through announcements); a reply byte given up on fails the exchange
//   without sending anything, so the next announces anew; a part of which bytes came but not all fails
//   the exchange, and is waited for again by the next;
// - while doubted parts may still come, a byte that is followed by another before the command has gone
//   out is not the reply byte (the instrument sends nothing after it until the command): it is taken for
//   the oldest doubted part and the real reply byte waited for. The following byte is waited for as long
//   as the oldest doubted part calls for (FollowingCheckMs); an exchange whose time runs out first fails.
// Once the exchange's own reply byte has come, the instrument has answered past everything doubted.
// After a complete exchange nothing is owed and nothing of this runs. A stream failure, or an IP
// connection found closed or reset, leaves nothing owed, since a broken line brings nothing more.
//
// The engine has no lock: its owner makes sure one thread uses it at a time. Text operations report
// failures through their results; apart from SetLineMode with a query, no exception leaves them.
#pragma once

#include "device/commands/OwedParts.h"
#include "device/common/DeviceInfo.h"
#include "streamio/IoStream.h"
#include "util/Clock.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // The wait for what an earlier exchange left owed when the exchange's own time-out is 0 or less.
    static constexpr uint32_t kWaitWithoutLimitMs = 1000;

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
    // The engine's owner detaches the stream or goes: what is owed stays with the port's name, for the
    // next engine on it in this process. Nothing leaves it.
    void KeepWithPort() noexcept;
    // Something of an earlier exchange is still owed for sure.
    bool OwesAnswer() const { return m_Owed.HasSure(); }
    // Something may still come of an exchange given up on, or of the port's past.
    bool DoubtsAnswer() const { return m_Owed.HasDoubted(); }
    // Before a raw exchange of a driver (its own frames and reads): what is owed is settled as before
    // any exchange, within timeoutMs, and input discarded. False when something is still owed or the
    // job was cancelled: then nothing may be sent. Stream exceptions pass to the caller.
    bool BeginRawExchange(int timeoutMs);
    // Before a raw write that follows one of its own (a bootloader's frames, in a row): false when the job
    // was cancelled, or when an exchange owed for sure could not be settled within timeoutMs (the
    // stream's read time-out for a negative one). The input stays as it is. Stream exceptions pass.
    bool MayWriteRaw(int timeoutMs);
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
    enum class ESettled
    {
        Ready,       // nothing is owed for sure; input discarded
        ReplyInHand, // the reply byte an earlier exchange left owed has come: the command may go out
        Busy         // something is still owed: nothing may be sent
    };
    enum class EReply
    {
        Taken,
        Quiet, // no byte came at all
        Late   // bytes came, none of them the reply byte
    };
    // The exchange's wait for what is owed.
    static uint32_t OwedWaitMs(int timeoutMs)
    {
        return timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : kWaitWithoutLimitMs;
    }
    // Settles what is owed before an exchange (see the class comment); text says the exchange begins with
    // 0x10, so an owed reply byte serves it. Stream exceptions pass to the caller.
    ESettled Settle(int timeoutMs, bool text);
    // Reads the reply byte owed for sure, by deadline (none: one read with the stream's own time-out),
    // telling it from doubted parts before it (checkMs: how long a byte that follows is waited for).
    EReply ReadReplyByte(std::optional<uint64_t> deadline, uint32_t checkMs);
    // A reply byte the instrument stayed quiet about for a wait of waitMs may be given up on.
    bool MayGiveUpReplyByte(uint32_t waitMs) const;
    // A reply byte asked for at sinceMs has come now: the exchange's own, or one shown to be late.
    void NoteReplyLateness(uint64_t sinceMs, bool own);
    // How long a byte that follows a reply byte is waited for while doubted parts may come before it.
    uint32_t FollowingCheckMs(uint32_t waitMs);
    // A byte that follows at once: within ms, or, for 0, one already there.
    bool ReadFollowing(uint8_t& byte, uint32_t ms);
    // Reads part of what the instrument owes; a stream failure other than a cancel, or an IP connection
    // found ended, leaves nothing owed (the exception passes).
    uint32_t ReadOwedPart(void* buffer, uint32_t count);
    // Reads owed bytes by deadline until wanted() is false. Returns whether any byte came.
    template <class FWanted> bool TakeInUntil(uint64_t deadline, FWanted wanted);
    // Settle, 0x10 unless the reply byte is in hand, setTimeouts(), the reply byte. 1 when the command
    // may go out, 0 when setTimeouts() failed, -1 when no reply byte came or nothing could be begun.
    int AnnounceWith(int waitMs, bool pause, const std::function<bool()>& setTimeouts);
    // One answer line, byte by byte, each byte handed to line.Add: it ends after a LF (and a CR in CR
    // mode), or when delivered bytes have come and drainMs is 0. With drainMs, the line goes on being
    // read after delivered bytes until its end, a read without a byte, or drainMs more have passed;
    // none of those reads waits beyond that, whatever the stream's read time-out, which afterwards
    // is what it was. Before delivered bytes, a read without a byte ends the line only when its last
    // byte was a CR.
    // Returns the bytes read, 0 when no complete line came. Stream exceptions pass to the caller. The
    // line owed for sure is owed no more once it has been read to its line end.
    template <class TLine> size_t ReadLineInto(TLine& line, size_t delivered, uint32_t drainMs);
    // One answer line into a buffer that grows as bytes arrive, at most maxBytes bytes; the line
    // rules of ReadLine. Returns the count, 0 when no complete line came.
    size_t ReadLineGrowing(std::string& line, size_t maxBytes);
    // AnnounceWith (both time-outs set to timeoutMs), command and CR. Returns 1 when the answer line may
    // be read (it is owed until it has been); 0 when the time-outs could not be set; -1 when no reply byte
    // came, something is still owed, or the cancel signal was raised before the exchange began (then
    // nothing is sent).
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
    // What the instrument still owes or may still send; from the port's past at construction.
    COwedParts m_Owed;
    // The latest a reply byte has come after its 0x10 on this engine.
    uint32_t m_nSlowestReplyMs = 0;
    // The last exchange's reads wait a whole time-out (above 0): a read that brings nothing is quiet.
    bool m_bQuietGivesUp = false;
};

} // namespace Device
