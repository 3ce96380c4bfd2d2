/*
 * Simulates the instrument's file store behind the text commands DELF, MOVF, SAVE, LOAD, REQF,
 * DIRS and SS, with files kept by path in the instrument's SFileStore state. SAVE and REQF answer
 * "OK" and then hand the raw bytes that follow to a CLengthAndBytes exchange, which collects a
 * 32-bit little-endian length and that many bytes before calling SaveData or RequestPath. LOAD,
 * REQF and the save path consult store.faults, which can refuse a request or send a wrong length
 * or short data.
 */
#include "tools/wzsim/dialects/FileStore.h"

#include "tools/wzsim/dialects/LittleEndian.h"
#include "tools/wzsim/dialects/TextDialect.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace wzsim
{
namespace
{

constexpr const char* kOk = "OK";
constexpr const char* kUnknown = "?";

// The host doubles every backslash of a path.
std::string UndoubleBackslashes(std::string_view path)
{
    // Each pair of backslashes becomes one and a lone backslash stays, so three backslashes in a
    // row come out as two.
    std::string out;
    for (size_t i = 0; i < path.size(); ++i)
    {
        out += path[i];
        if (path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '\\') ++i;
    }
    return out;
}

// A quoted path from the front of text; text is advanced past its closing quote.
std::optional<std::string> TakeQuotedPath(std::string_view& text)
{
    // Leading spaces are dropped from text even when no path follows; the path ends at the next
    // quote, since no quote can be escaped inside it.
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (text.empty() || text.front() != '"') return std::nullopt;
    const size_t end = text.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string path = UndoubleBackslashes(text.substr(1, end - 1));
    text.remove_prefix(end + 1);
    return path;
}

// The file's data as LOAD and REQF send them: length, then the bytes, as the faults allow.
std::string FileAnswer(const SFileStore& store, const std::string& data)
{
    // A fault length at or above 0 replaces the true size, and the body is cut to it. For example,
    // with 10 bytes and nAnnounceLength 4, the answer is 04 00 00 00 and the first 4 bytes, or 3
    // bytes with bShortData. A larger announced length leaves the body whole and shorter than
    // announced.
    const uint32_t announced = store.faults.nAnnounceLength >= 0
                                   ? static_cast<uint32_t>(store.faults.nAnnounceLength)
                                   : uint32_t(data.size());
    std::string body = data.substr(0, std::min<size_t>(data.size(), announced));
    if (store.faults.bShortData && !body.empty()) body.pop_back();
    return LeBytes(announced, 4) + body;
}

// Raw data behind "SAVE" and "REQF": a 32-bit length, then that many bytes, which go to done.
class CLengthAndBytes final : public IExchange
{
public:
    using Done = std::function<void(CInstrument& instrument, std::string bytes)>;

    explicit CLengthAndBytes(Done done) : m_Done(std::move(done)) {}

    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        size_t i = 0;
        while (i < input.size() && !m_bFinished)
        {
            // The length a byte at a time, then the data up to their end in one piece.
            const size_t want = m_strBytes.size() < 4 ? 1 : 4 + size_t{m_nLength} - m_strBytes.size();
            const size_t take = std::min(want, input.size() - i);
            m_strBytes.append(input.substr(i, take));
            i += take;
            if (m_strBytes.size() == 4) m_nLength = GetLe(m_strBytes, 0, 4);
            if (m_strBytes.size() >= 4 && m_strBytes.size() - 4 == m_nLength)
            {
                m_bFinished = true;
                m_Done(instrument, m_strBytes.substr(4));
            }
        }
        // Input past the end of the data is not consumed and is left for whatever reads next.
        return i;
    }
    bool IsFinished() const override { return m_bFinished; }

private:
    Done m_Done;
    std::string m_strBytes;
    uint32_t m_nLength = 0;
    bool m_bFinished = false;
};

// The file's bytes; the answer is "Y" or, refused, "N", each with CR.
void SaveData(CInstrument& instrument, const std::string& path, std::string bytes)
{
    SFileStore& store = Files(instrument);
    // The data has already been read in full, so a refusal only drops it.
    if (store.faults.bRefuse) return instrument.SendAnswer("N\r");
    store.files[path] = std::move(bytes);
    instrument.SendAnswer("Y\r");
}

// The UTF-8 path; the answer is "Y" and the file, or "N".
void RequestPath(CInstrument& instrument, std::string path)
{
    SFileStore& store = Files(instrument);
    auto it = store.files.find(UndoubleBackslashes(path));
    // Unlike SaveData, neither answer ends with CR.
    if (store.faults.bRefuse || it == store.files.end()) return instrument.SendAnswer("N");
    instrument.SendAnswer("Y" + FileAnswer(store, it->second));
}

std::string DeleteFile(CInstrument& instrument, std::string_view arguments)
{
    std::optional<std::string> path = TakeQuotedPath(arguments);
    SFileStore& store = Files(instrument);
    // The answer is "OK" only when a file with exactly this path existed; text after the path is
    // ignored.
    return path && store.files.erase(*path) == 1 ? kOk : kUnknown;
}

std::string MoveFile(CInstrument& instrument, std::string_view arguments)
{
    std::optional<std::string> from = TakeQuotedPath(arguments);
    // The arguments must be "from";"to" with nothing after; spaces before the second quote are
    // allowed. A file already at the destination is overwritten.
    if (!from || arguments.empty() || arguments.front() != ';') return kUnknown;
    arguments.remove_prefix(1);
    std::optional<std::string> to = TakeQuotedPath(arguments);
    SFileStore& store = Files(instrument);
    auto it = store.files.find(from ? *from : std::string());
    if (!to || !arguments.empty() || it == store.files.end()) return kUnknown;
    std::string data = std::move(it->second);
    store.files.erase(it);
    store.files[*to] = std::move(data);
    return kOk;
}

std::string SaveFile(CInstrument& instrument, std::string_view arguments)
{
    std::optional<std::string> path = TakeQuotedPath(arguments);
    if (!path) return kUnknown;
    // "OK" goes out before the data arrives; the lambda keeps its own copy of the path for the
    // later exchange.
    instrument.Continue(std::make_unique<CLengthAndBytes>([path = *path](CInstrument& inst, std::string bytes)
                                                          { SaveData(inst, path, std::move(bytes)); }));
    return kOk;
}

std::string LoadFile(CInstrument& instrument, std::string_view arguments)
{
    // Quoted in 8-bit characters, or unquoted in UTF-8.
    std::string_view rest = arguments;
    std::optional<std::string> path = TakeQuotedPath(rest);
    // Without a quoted path, the whole argument text, undoubled, is the path. A missing file gives
    // four zero bytes, and no fault applies to that answer.
    if (!path) path = UndoubleBackslashes(arguments);
    SFileStore& store = Files(instrument);
    auto it = store.files.find(*path);
    instrument.SendAnswer(it == store.files.end() ? LeBytes(0, 4) : FileAnswer(store, it->second));
    return AnsweredRaw();
}

std::string RequestFile(CInstrument& instrument, std::string_view)
{
    // REQF carries its path not as text but as length-prefixed bytes after the command.
    instrument.Continue(std::make_unique<CLengthAndBytes>(&RequestPath));
    return kOk;
}

std::string ListDirectory(CInstrument& instrument, std::string_view arguments)
{
    SFileStore& store = Files(instrument);
    // The selector is read as hexadecimal and only recorded; the listing does not depend on it.
    // For example, one file "a" of 3 bytes gives "00000004;a,3;".
    store.nLastSelector = static_cast<uint16_t>(std::strtoul(std::string(arguments).c_str(), nullptr, 16));
    const std::string listing = DirectoryListing(store);
    char length[16];
    std::snprintf(length, sizeof length, "%08X;", static_cast<unsigned>(listing.size()));
    return length + listing;
}

std::string RequestSsBlock(CInstrument& instrument, std::string_view)
{
    const SFileStore& store = Files(instrument);
    // The block starts with "SSx" and two zero bytes when bSsPrefixed is set, otherwise just two
    // zero bytes.
    std::string answer = store.bSsPrefixed ? std::string("SSx\0\0", 5) : std::string(2, '\0');
    instrument.SendAnswer(answer + LeBytes(static_cast<uint32_t>(store.strSsData.size()), 4) +
                          store.strSsData);
    return AnsweredRaw();
}

const STextCommand kFileCommands[] = {
    {"DELF", &DeleteFile},  {"MOVF", &MoveFile},      {"SAVE", &SaveFile},     {"LOAD", &LoadFile},
    {"REQF", &RequestFile}, {"DIRS", &ListDirectory}, {"SS", &RequestSsBlock},
};

} // namespace

SFileStore& Files(CInstrument& instrument)
{
    return instrument.State<SFileStore>();
}

std::span<const STextCommand> FileTextCommands()
{
    return kFileCommands;
}

std::string DirectoryListing(const SFileStore& store)
{
    std::string listing;
    // Each file is written as path, comma, size in decimal and semicolon, in the order the store
    // yields them.
    for (const auto& [path, data] : store.files)
        listing += path + "," + std::to_string(data.size()) + ";";
    return listing;
}

} // namespace wzsim
