// File transfer: text commands that carry paths, combined with raw length-prefixed data.
//
// Paths are in the instrument's notation; every backslash is doubled before sending. A path travels
// inside a quoted command line, so a double quote or a control character in it would end or split the
// command and could change what the instrument does: such paths are refused before anything is sent.
// REQF sends its path length-prefixed, where only the control characters matter.
#include "device/commands/WzCommands.h"

#include "device/commands/StreamData.h"
#include "device/common/LittleEndian.h"
#include "util/Text.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace Device
{

using StreamIO::CIoStream;
using StreamIO::CStreamException;

namespace
{

constexpr int kFileCommandTimeoutMs = 6000;
constexpr int kMoveTimeoutMs = 10000;
constexpr int kListTimeoutMs = 120000;
constexpr int kDefaultTimeoutMs = 4000;
constexpr unsigned kSsTransferBytes = 80000;

// Limits of the command texts (built in fixed buffers on the instrument side) and of the data.
constexpr size_t kMaxQuotedPathBytes = 504; // DELF, SAVE
constexpr size_t kMaxLoadQuotedPathBytes = 503;
constexpr size_t kMaxLoadUtf8PathBytes = 505;
constexpr size_t kMaxMovePathChars = 256;
constexpr size_t kMaxMovePathBytes = 629; // both paths together
constexpr size_t kMaxRequestPathBytes = 512;
constexpr uint32_t kMaxSaveBytes = 0x500000;
constexpr uint32_t kMaxLoadBytes = 0x8000000;
constexpr int kMaxListing = 1000000;

enum class EPathForm
{
    Quoted,        // inside "..." of a command line
    LengthPrefixed // sent with its byte count in front
};

bool IsSendablePath(std::wstring_view path, EPathForm form)
{
    return std::none_of(path.begin(), path.end(),
                        [form](wchar_t c) {
                            return static_cast<uint32_t>(c) < 0x20 || c == 0x7F ||
                                   (form == EPathForm::Quoted && c == L'"');
                        });
}

std::wstring DoubleBackslashes(std::wstring_view path)
{
    std::wstring out;
    out.reserve(path.size());
    for (wchar_t c : path)
    {
        out.push_back(c);
        if (c == L'\\') out.push_back(L'\\');
    }
    return out;
}

// The escaped path in the instrument's 8-bit characters (or UTF-8), or nothing when it is empty, holds
// a character it may not hold, has no 8-bit form, or is longer than maxBytes.
std::optional<std::string> EncodePath(std::wstring_view path, EPathForm form, bool utf8, size_t maxBytes)
{
    if (path.empty() || !IsSendablePath(path, form)) return std::nullopt;
    const std::wstring escaped = DoubleBackslashes(path);
    std::optional<std::string> bytes = utf8 ? wz::WideToUtf8(escaped) : wz::WideToAnsi(escaped);
    if (!bytes || bytes->empty() || bytes->size() > maxBytes) return std::nullopt;
    return bytes;
}

std::string QuotedCommand(std::string_view keyword, std::string_view path)
{
    std::string command(keyword);
    command += " \"";
    command += path;
    command += '"';
    return command;
}

bool WriteLength(CIoStream& stream, uint32_t length)
{
    uint8_t bytes[4];
    PutLe32(bytes, length);
    return WriteAll(stream, bytes, sizeof bytes);
}

bool ReadLength(CIoStream& stream, uint32_t& length)
{
    uint8_t bytes[4];
    if (!ReadExactly(stream, bytes, sizeof bytes)) return false;
    length = GetLe32(bytes);
    return true;
}

bool IsYes(uint8_t answer)
{
    return answer == 'Y' || answer == 'y';
}

// The raw answer that follows a text command's answer line. The line was taken at its CR; an instrument
// that still ends its lines with CR LF sends the LF behind it, in front of this answer. That LF belongs
// to the line, and a yes never begins with it, so one LF is passed over.
bool ReadAnswerAfterLine(CIoStream& stream, uint8_t* answer, uint32_t size)
{
    if (!ReadExactly(stream, answer, 1)) return false;
    if (answer[0] == '\n' && !ReadExactly(stream, answer, 1)) return false;
    return size == 1 || ReadExactly(stream, answer + 1, size - 1);
}

// Seeks a source back to where its data began; a source that cannot seek stays where the read left it.
void PutBack(CIoStream& source, std::optional<uint32_t> start)
{
    if (!start) return;
    try
    {
        source.SeekTo(*start);
    }
    catch (const CStreamException&)
    {
    }
}

void RestoreDefaultTimeouts(CIoStream& stream)
{
    try
    {
        stream.SetTimeouts(kDefaultTimeoutMs, kDefaultTimeoutMs);
    }
    catch (const CStreamException&)
    {
    }
}

// The leading hexadecimal number of at most eight digits, after optional white space.
std::optional<uint32_t> ParseHex8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    uint32_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && digits < 8; ++i, ++digits)
    {
        const char c = text[i];
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : -1;
        if (v < 0) break;
        value = value << 4 | static_cast<uint32_t>(v);
    }
    if (digits == 0) return std::nullopt;
    return value;
}

} // namespace

bool CWzCommands::DeleteFile(const std::wstring& path)
{
    const std::optional<std::string> bytes = EncodePath(path, EPathForm::Quoted, false, kMaxQuotedPathBytes);
    if (!bytes || m_pStream == nullptr) return false;
    SetLineMode(false, false);
    return SendTextCommand(QuotedCommand("DELF", *bytes).c_str(), kFileCommandTimeoutMs);
}

bool CWzCommands::MoveFile(const std::wstring& from, const std::wstring& to)
{
    if (from.size() > kMaxMovePathChars || to.size() > kMaxMovePathChars || m_pStream == nullptr)
        return false;
    const std::optional<std::string> fromBytes =
        EncodePath(from, EPathForm::Quoted, false, kMaxMovePathBytes);
    const std::optional<std::string> toBytes = EncodePath(to, EPathForm::Quoted, false, kMaxMovePathBytes);
    if (!fromBytes || !toBytes || fromBytes->size() + toBytes->size() > kMaxMovePathBytes) return false;
    const std::string command = QuotedCommand("MOVF", *fromBytes) + ";\"" + *toBytes + '"';
    return SendTextCommand(command.c_str(), kMoveTimeoutMs);
}

bool CWzCommands::SaveEmptyFile(const std::wstring& path)
{
    const std::optional<std::string> bytes = EncodePath(path, EPathForm::Quoted, false, kMaxQuotedPathBytes);
    if (!bytes || m_pStream == nullptr) return false;
    SetLineMode(false, false);
    if (!SendTextCommand(QuotedCommand("SAVE", *bytes).c_str(), kFileCommandTimeoutMs)) return false;
    bool result = false;
    try
    {
        m_pStream->SetTimeouts(kFileCommandTimeoutMs, kFileCommandTimeoutMs);
        uint8_t answer[2];
        result = WriteLength(*m_pStream, 0) && ReadAnswerAfterLine(*m_pStream, answer, sizeof answer) &&
                 IsYes(answer[0]);
    }
    catch (const CStreamException&)
    {
        result = false;
    }
    RestoreDefaultTimeouts(*m_pStream);
    return result;
}

bool CWzCommands::SaveFile(const std::wstring& path, CIoStream* source)
{
    if (source == nullptr || !source->IsOpen() || m_pStream == nullptr) return false;
    const std::optional<std::string> bytes = EncodePath(path, EPathForm::Quoted, false, kMaxQuotedPathBytes);
    if (!bytes) return false;
    // Everything about the file is checked, and its data read, before "SAVE" puts the instrument into
    // waiting for them. The data are read behind room for their length, which goes out in the same write.
    constexpr size_t kLengthBytes = 4;
    std::vector<uint8_t>& data = m_TransferData;
    std::optional<uint32_t> start; // where the data began, to put the source back when the save fails
    try
    {
        if (source->CanSeek()) start = source->GetPosition();
        const uint32_t size = source->GetLength();
        if (size < 1 || size > kMaxSaveBytes || !ReadStreamData(*source, size, data, kLengthBytes))
        {
            ReleaseTransferData();
            PutBack(*source, start);
            return false;
        }
    }
    catch (const CStreamException&)
    {
        ReleaseTransferData();
        PutBack(*source, start);
        return false;
    }

    SetLineMode(false, false);
    if (!SendTextCommand(QuotedCommand("SAVE", *bytes).c_str(), kFileCommandTimeoutMs))
    {
        ReleaseTransferData();
        PutBack(*source, start); // a second try sends the data again
        return false;
    }
    bool result = false;
    try
    {
        uint8_t answer[2];
        const uint32_t size = static_cast<uint32_t>(data.size() - kLengthBytes);
        PutLe32(data.data(), size);
        result = SetTransferTimeouts(size, 2) && WriteAll(*m_pStream, data.data(), data.size()) &&
                 ReadAnswerAfterLine(*m_pStream, answer, sizeof answer) && IsYes(answer[0]);
    }
    catch (const CStreamException&)
    {
        result = false;
    }
    ReleaseTransferData();
    RestoreDefaultTimeouts(*m_pStream);
    if (!result) PutBack(*source, start);
    return result;
}

bool CWzCommands::LoadFile(CIoStream* target, const std::wstring& path)
{
    if (target == nullptr || !target->IsOpen() || m_pStream == nullptr) return false;
    const std::optional<std::string> bytes = EncodePath(
        path, EPathForm::Quoted, m_bUtf8, m_bUtf8 ? kMaxLoadUtf8PathBytes : kMaxLoadQuotedPathBytes);
    if (!bytes) return false;
    const std::string command = (m_bUtf8 ? "LOAD " + *bytes : QuotedCommand("LOAD", *bytes)) + '\r';

    SetLineMode(false, false);
    try
    {
        // The stream's time-outs stay as they are.
        if (AnnounceWith(kDefaultTimeoutMs, false, [] { return true; }) != 1) return false;
        m_pStream->Write(command.data(), static_cast<uint32_t>(command.size()));
        // The file's length and bytes are no answer line: what an early end leaves has no form known here.
        m_Owed.DoubtUnknown(wz::NowMs());
        uint32_t length = 0;
        if (!ReadLength(*m_pStream, length) || length == 0 || length > kMaxLoadBytes) return false;
        return ReceiveInto(*target, length);
    }
    catch (const CStreamException&)
    {
        return false;
    }
}

bool CWzCommands::ReceiveInto(CIoStream& target, uint32_t length)
{
    if (!SetTransferTimeouts(length, 2)) return false;
    const bool received = ReadStreamData(*m_pStream, length, m_TransferData) &&
                          WriteAll(target, m_TransferData.data(), m_TransferData.size());
    ReleaseTransferData();
    return received;
}

void CWzCommands::ReleaseTransferData()
{
    // A save's most (5 MiB) and a firmware image stay; a rare large load gives its memory back.
    constexpr size_t kKeptBytes = 8u << 20;
    if (m_TransferData.capacity() > kKeptBytes)
        std::vector<uint8_t>().swap(m_TransferData);
    else
        m_TransferData.clear();
}

bool CWzCommands::RequestFile(const std::wstring& path, CIoStream* target)
{
    if (target == nullptr || !target->IsOpen() || m_pStream == nullptr) return false;
    const std::optional<std::string> bytes =
        EncodePath(path, EPathForm::LengthPrefixed, true, kMaxRequestPathBytes);
    if (!bytes) return false;

    SetLineMode(false, false);
    if (!SendTextCommand("REQF", kFileCommandTimeoutMs)) return false;
    try
    {
        // The path's length and the path go out in one write.
        std::string request(4, '\0');
        PutLe32(reinterpret_cast<uint8_t*>(request.data()), static_cast<uint32_t>(bytes->size()));
        request += *bytes;
        if (!SetTransferTimeouts(static_cast<unsigned>(bytes->size()), 2) ||
            !WriteAll(*m_pStream, request.data(), request.size()))
            return false;
        RestoreDefaultTimeouts(*m_pStream);
        uint8_t answer = 0;
        if (!ReadAnswerAfterLine(*m_pStream, &answer, 1) || !IsYes(answer)) return false;
        uint32_t length = 0;
        if (!ReadLength(*m_pStream, length) || length == 0 || length > kMaxLoadBytes) return false;
        return ReceiveInto(*target, length);
    }
    catch (const CStreamException&)
    {
        return false;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool CWzCommands::ListDirectory(uint16_t selector, std::wstring& listing)
{
    if (m_pStream == nullptr) return false;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string command = "DIRS ";
    for (int shift = 12; shift >= 0; shift -= 4)
        command.push_back(kDigits[(selector >> shift) & 0xF]);

    // Reading and restoring the time-outs let a stream exception through to the caller.
    int readMs = 0, writeMs = 0;
    const bool kept = m_pStream->GetTimeouts(readMs, writeMs);
    std::vector<char> answer;
    int n = 0;
    try
    {
        answer.resize(kMaxListing);
        n = QueryText(command.c_str(), answer.data(), kMaxListing, kListTimeoutMs);
    }
    catch (const std::bad_alloc&)
    {
        n = 0;
    }
    if (kept) m_pStream->SetTimeouts(readMs, writeMs);

    if (n < 1 || n > kMaxListing) return false;
    const std::string_view text(answer.data(), std::strlen(answer.data()));
    if (text.size() < 9 || text[8] != ';') return false;
    const std::optional<uint32_t> announced = ParseHex8(text.substr(0, 8));
    if (!announced) return false;
    std::wstring decoded;
    if (m_bUtf8)
    {
        std::optional<std::wstring> utf8 = wz::Utf8ToWide(text.substr(9));
        if (!utf8) return false;
        decoded = std::move(*utf8);
    }
    else
        decoded = wz::AnsiToWide(text.substr(9));
    // The announced length counts the listing as sent, its closing ";" included.
    if (decoded.size() != *announced) return false;
    if (!decoded.empty() && decoded.back() == L';') decoded.pop_back();
    listing = std::move(decoded);
    return true;
}

bool CWzCommands::RequestSsBlock(uint8_t* buffer, unsigned* size, uint16_t* status)
{
    if (buffer == nullptr || size == nullptr || status == nullptr || *size <= 5 || m_pStream == nullptr)
        return false;
    buffer[0] = 0;
    try
    {
        if (AnnounceWith(kDefaultTimeoutMs, false,
                         [this] { return SetTransferTimeouts(kSsTransferBytes, 2); }) != 1)
            return false;
        m_pStream->Write("SS\r", 3);
        m_Owed.DoubtUnknown(wz::NowMs());

        uint8_t word[2];
        if (!ReadExactly(*m_pStream, word, sizeof word)) return false;
        *status = GetLe16(word);
        if ((word[0] == 'S' && word[1] == 'S') || (word[0] == 's' && word[1] == 's'))
        {
            if (!ReadExactly(*m_pStream, buffer, 1) || !ReadExactly(*m_pStream, word, sizeof word))
                return false;
            *status = GetLe16(word);
            if (word[0] != 0 || word[1] != 0) return false;
        }
        else if (word[0] != 0 || word[1] != 0)
            return false;

        uint32_t length = 0;
        if (!ReadLength(*m_pStream, length) || length > *size || !ReadExactly(*m_pStream, buffer, length))
            return false;
        *size = length;
        return true;
    }
    catch (const CStreamException&)
    {
        return false;
    }
}

} // namespace Device
