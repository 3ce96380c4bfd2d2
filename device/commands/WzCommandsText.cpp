// The text dialect of the command engine.
#include "device/commands/WzCommands.h"

#include "streamio/StreamErrors.h"
#include "util/Clock.h"
#include "util/Text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

namespace Device
{

using StreamIO::CIoStream;
using StreamIO::CStreamException;

namespace
{

constexpr uint8_t kAnnounce = 0x10;
constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr int kDefaultTimeoutMs = 4000;
constexpr int kPowerTimeoutMs = 2000;
// Read and write time-outs of the line-ending query.
constexpr int kLineQueryReadMs = 8000;
constexpr int kLineQueryWriteMs = 4000;
// A short pause gives the instrument time to answer the announcement. Only streams whose name begins
// with "COM" go without it; serial ports opened by number are named \\.\COM<n> and so pause too.
constexpr uint32_t kAnnouncePauseMs = 5;
// Added to twice the lateness of a doubted reply byte when the byte after it is waited for.
constexpr uint64_t kCheckMarginMs = 10;
// How long QueryText goes on dropping the rest of a long answer line when its time-out is 0 (no limit on
// a serial port, no waiting elsewhere); otherwise it takes the exchange's own time-out. Either way no read
// of the dropping waits beyond it.
constexpr uint32_t kDrainWithoutLimitMs = 1000;
// The login command is built for a 256-byte buffer; the fixed text around user and password takes 22.
constexpr size_t kMaxLoginBytes = 234;

// A read without its bytes on a connection that the instrument closed or that broke, and that was not
// had again: what the instrument sent on it never arrives (on a new connection it owes nothing). An IP
// stream reports a closed connection as end of file, a read that timed out as a time-out.
bool IsConnectionEnded(CIoStream& stream)
{
    const int error = stream.GetError();
    if (error == StreamIO::errWsaConnReset || error == StreamIO::errWsaConnAborted) return true;
    return error == StreamIO::errHandleEof && wz::AsciiUpper(stream.GetName()).rfind(L"IP:", 0) == 0;
}

bool NameBeginsWithCom(std::wstring_view name)
{
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    return name.size() >= 3 && upper(name[0]) == L'C' && upper(name[1]) == L'O' && upper(name[2]) == L'M';
}

// Where the answer begins in a line, or null when the line is malformed. An instrument that ends its
// lines with CR LF echoes the command first, separated from the answer by a blank.
const char* SkipEcho(const char* line)
{
    if (std::strchr(line, kLf) == nullptr) return line;
    const char* blank = std::strchr(line, ' ');
    if (blank == nullptr || blank[1] == '\0') return nullptr;
    return blank + 1;
}

// Splits an answer at ";". Separators in a row count as one; the reader is finished once it reaches
// the end while looking for the start of a field.
// A decimal integer at the start of the text: leading white space, an optional sign and at least one
// digit; what follows the digits is ignored. Nothing when there is no number or it does not fit.
std::optional<int> ParseDecimal(std::wstring_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i, ++digits)
    {
        value = value * 10 + (text[i] - L'0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    value = negative ? -value : value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

// Control characters would end or split the command line; quotes and backslashes in the user name
// would end its quoted field, since only the password is escaped.
bool IsSendableLoginText(std::wstring_view text, bool quotedVerbatim)
{
    return std::none_of(text.begin(), text.end(),
                        [quotedVerbatim](wchar_t c) {
                            return static_cast<uint32_t>(c) < 0x20 ||
                                   (quotedVerbatim && (c == L'"' || c == L'\\'));
                        });
}

std::wstring EscapePassword(std::wstring_view password)
{
    std::wstring out;
    out.reserve(password.size());
    for (wchar_t c : password)
    {
        if (c == L'\\' || c == L'"') out.push_back(L'\\');
        out.push_back(c);
    }
    return out;
}

void AppendHex8(std::string& out, uint32_t value)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(kDigits[(value >> shift) & 0xF]);
}

// A line kept whole, line end included, as ReadLine delivers it.
struct SWholeLine
{
    std::string& line;
    void Add(char c) { line.push_back(c); }
};

// What QueryText keeps of an answer line while it reads it: the first characters of the line and the
// first characters after its first blank (only the LF at the line's end tells whether an echo precedes
// the answer), each no more than the caller's buffer takes, and where the answer ends. The line itself
// may be far longer than what is kept. As the answer is a C string, a NUL ends it.
class CAnswerLine
{
public:
    explicit CAnswerLine(size_t keep) : m_nKeep(keep) {}

    void Add(char c)
    {
        if (m_bEnded) return;
        if (c == '\0')
        {
            m_bEnded = true;
            return;
        }
        const size_t pos = m_nLength++;
        if (c == kLf) m_bHasLf = true;
        if (c == kCr) m_nLastCr = pos;
        if (m_Head.size() < m_nKeep) m_Head.push_back(c);
        if (m_nBlank == std::string::npos)
        {
            if (c == ' ') m_nBlank = pos;
        }
        else if (m_AfterBlank.size() < m_nKeep)
            m_AfterBlank.push_back(c);
    }

    // The answer's full length, with its first characters (as many as were kept) in kept; nothing for
    // an echoed line without text after its blank. The echo rule and the cut at the last CR are those
    // of SendTextCommand's line.
    std::optional<size_t> Answer(std::string_view& kept) const
    {
        size_t start = 0;
        const std::string* text = &m_Head;
        if (m_bHasLf)
        {
            if (m_nBlank == std::string::npos || m_nBlank + 1 >= m_nLength) return std::nullopt;
            start = m_nBlank + 1;
            text = &m_AfterBlank;
        }
        const size_t end = m_nLastCr != std::string::npos && m_nLastCr >= start ? m_nLastCr : m_nLength;
        kept = std::string_view(*text).substr(0, end - start);
        return end - start;
    }

private:
    size_t m_nKeep;
    std::string m_Head;
    std::string m_AfterBlank;
    size_t m_nLength = 0;
    size_t m_nBlank = std::string::npos;
    size_t m_nLastCr = std::string::npos;
    bool m_bHasLf = false;
    bool m_bEnded = false;
};

// Bounds each read that drops the rest of a long answer line by the time the dropping has left, and puts
// the stream's own time-outs back once the line is read. A read time-out that ends within the time left
// is kept as it is; one without limit (0 on a serial port) or a longer one is not. With exact, every read
// waits for the whole time left instead (taking in what is owed, where a read without a byte ends it). A
// stream that does not report its time-outs keeps them.
class CDrainReadBound
{
public:
    explicit CDrainReadBound(CIoStream& stream, bool exact = false) : m_Stream(stream), m_bExact(exact) {}
    CDrainReadBound(const CDrainReadBound&) = delete;
    CDrainReadBound& operator=(const CDrainReadBound&) = delete;
    ~CDrainReadBound()
    {
        if (!m_bChanged) return;
        try
        {
            m_Stream.SetTimeouts(m_nReadMs, m_nWriteMs);
        }
        catch (const CStreamException&)
        {
        }
    }

    void Limit(uint64_t leftMs)
    {
        if (!m_bAsked)
        {
            m_bAsked = true;
            m_bKnown = m_Stream.GetTimeouts(m_nReadMs, m_nWriteMs);
        }
        if (!m_bKnown) return;
        const int left = static_cast<int>(std::clamp<uint64_t>(leftMs, 1, INT_MAX));
        if (m_bExact)
        {
            if (m_bChanged && left == m_nLastSetMs) return;
            m_nLastSetMs = left;
        }
        // The time left only shrinks: once a read was bounded, the stream's own time-out never fits again.
        else if (m_nReadMs >= 0 && m_nReadMs <= left)
            return;
        m_bChanged = true;
        m_Stream.SetTimeouts(left, m_nWriteMs);
    }

private:
    CIoStream& m_Stream;
    bool m_bExact;
    int m_nLastSetMs = -1;
    int m_nReadMs = -1;
    int m_nWriteMs = -1;
    bool m_bAsked = false;
    bool m_bKnown = false;
    bool m_bChanged = false;
};

} // namespace

namespace
{

// A job that was cancelled (its connect stopped waiting) begins no exchange: the instrument would answer
// after the job had closed the port. What an exchange that the cancel cut short leaves owed stays with
// the port (KeepWithPort), so the next job on the same line knows of it.
bool MayBeginExchange()
{
    return !wz::IsCancelRaised();
}

} // namespace

uint32_t CWzCommands::ReadOwedPart(void* buffer, uint32_t count)
{
    try
    {
        const uint32_t got = m_pStream->Read(buffer, count);
        if (got < count && IsConnectionEnded(*m_pStream)) m_Owed.Clear();
        return got;
    }
    catch (const CStreamException&)
    {
        // A wait that a cancel signal ends raises, and what it cut is still to come. Any other failure
        // is the line's: a port that hung up, a connection that broke (the stream connects anew, and
        // what the instrument sent on the old one never arrives). Nothing more of the exchange comes.
        if (!wz::IsCancelRaised()) m_Owed.Clear();
        throw;
    }
}

template <class FWanted> bool CWzCommands::TakeInUntil(uint64_t deadline, FWanted wanted)
{
    bool any = false;
    CDrainReadBound bound(*m_pStream, true);
    while (wanted() && !wz::IsCancelRaised())
    {
        const uint64_t now = wz::NowMs();
        if (now >= deadline) break;
        bound.Limit(deadline - now);
        uint8_t byte = 0;
        // Each read waits for the time left, so one without a byte means it has run out.
        if (ReadOwedPart(&byte, 1) != 1)
        {
            if (m_Owed.EndLineAtCr()) continue;
            break;
        }
        any = true;
        m_Owed.Take(byte);
    }
    return any;
}

bool CWzCommands::ReadFollowing(uint8_t& byte, uint32_t ms)
{
    if (ms == 0 && m_pStream->GetInputCount() == 0) return false;
    CDrainReadBound bound(*m_pStream, true);
    bound.Limit(std::max<uint32_t>(ms, 1));
    return ReadOwedPart(&byte, 1) == 1;
}

uint32_t CWzCommands::FollowingCheckMs(uint32_t waitMs)
{
    // The wait is the one the oldest doubted part that still calls for one sets; bytes of unknown form, and
    // parts checked before, are told by what is already there (a late answer written at once).
    const COwedParts::SPart* part = m_Owed.Unchecked();
    if (part == nullptr) return 0;
    const uint64_t now = wz::NowMs();
    const uint64_t lateness = now > part->nSinceMs ? now - part->nSinceMs : 0;
    uint64_t checkMs = waitMs;
    // A line given up on here may trickle, byte after byte, with gaps as long as it likes after its first:
    // its bytes are told from the reply byte only by waiting as long as the exchange waits for each byte
    // of its own line. A reply byte is told by its lateness: the instrument answers in order, each answer
    // held up no longer than the one that was late, so were this byte the late one, the next would follow
    // within its lateness (twice that, and a little, leaves room for a delay that varies). An engine that
    // went may have left its parts to an instrument that has restarted since: they are waited for by that
    // rule too, not for a whole wait each.
    if (part->eKind == COwedParts::EKind::ReplyByte || part->bKept)
        checkMs = std::min<uint64_t>(checkMs, 2 * lateness + kCheckMarginMs);
    return static_cast<uint32_t>(checkMs);
}

bool CWzCommands::MayGiveUpReplyByte(uint32_t waitMs) const
{
    // An instrument that has shown itself this slow may still be working through announcements it has
    // not answered yet: a shorter quiet wait proves nothing.
    return waitMs >= 2 * static_cast<uint64_t>(m_nSlowestReplyMs) + kCheckMarginMs;
}

void CWzCommands::NoteReplyLateness(uint64_t sinceMs, bool own)
{
    const uint64_t now = wz::NowMs();
    const auto lateness =
        static_cast<uint32_t>(std::min<uint64_t>(now > sinceMs ? now - sinceMs : 0, UINT32_MAX / 4));
    // A prompt answer of the exchange's own halves what an earlier hold-up taught, so that a pause long
    // past does not keep every reply byte owed for good.
    const uint32_t kept = own ? m_nSlowestReplyMs / 2 : m_nSlowestReplyMs;
    m_nSlowestReplyMs = std::max(kept, lateness);
}

CWzCommands::EReply CWzCommands::ReadReplyByte(std::optional<uint64_t> deadline, uint32_t checkMs)
{
    bool any = false;
    std::optional<uint8_t> following;
    CDrainReadBound bound(*m_pStream, true);
    uint64_t lastByteMs = wz::NowMs();
    const auto ended = [&]
    {
        // A doubted part that began to come and then stayed quiet for as long as the exchange waits for
        // a byte of its own does not take the bytes that come later for its rest.
        if (m_Owed.HasDoubted() && m_Owed.HeadInProgress() && !wz::IsCancelRaised() &&
            wz::NowMs() - lastByteMs >= checkMs)
            m_Owed.RestartStalledHead();
        return any ? EReply::Late : EReply::Quiet;
    };
    for (;;)
    {
        uint8_t byte = 0;
        if (following)
        {
            byte = *following;
            following.reset();
        }
        else
        {
            if (deadline)
            {
                const uint64_t now = wz::NowMs();
                if (now >= *deadline || wz::IsCancelRaised()) return ended();
                bound.Limit(*deadline - now);
            }
            if (ReadOwedPart(&byte, 1) != 1)
            {
                if (deadline && m_Owed.EndLineAtCr()) continue;
                return ended();
            }
            lastByteMs = wz::NowMs();
        }
        any = true;
        if (m_Owed.TakesAsLf(byte)) continue;
        if (!m_Owed.HasSure()) return EReply::Late; // the connection ended meanwhile
        if (m_Owed.HasDoubted() && m_Owed.HeadInProgress())
        {
            m_Owed.Take(byte);
            continue;
        }
        if (m_Owed.HasDoubted())
        {
            // Doubted parts may come before the reply byte. The instrument sends nothing after its reply
            // byte until it has the command, so a byte followed by another is not the reply byte.
            const bool headIsReply =
                !m_Owed.HeadIsUnknown() && m_Owed.Head().eKind == COwedParts::EKind::ReplyByte;
            const uint64_t headSince = m_Owed.Head().nSinceMs;
            const bool headKept = m_Owed.Head().bKept;
            uint64_t wanted = FollowingCheckMs(checkMs);
            bool cut = false;
            if (deadline)
            {
                const uint64_t now = wz::NowMs();
                const uint64_t left = *deadline > now ? *deadline - now : 0;
                cut = wanted > left;
                wanted = std::min(wanted, left);
            }
            uint8_t next = 0;
            if (ReadFollowing(next, static_cast<uint32_t>(wanted)))
            {
                m_Owed.Take(byte);
                if (headIsReply)
                {
                    NoteReplyLateness(headSince, false);
                    // A reply byte given up on as checked (a second wait for it found nothing) may be
                    // behind this one, as late: it is checked again.
                    m_Owed.UncheckDoubtedReplies();
                }
                following = next;
                continue;
            }
            // What an engine that went left is not let stop this one: the instrument may have restarted
            // since, and a part kept for long would cut every check short.
            if (cut && !headKept)
            {
                // The exchange's time ran out before the byte could be told: it is not taken for the reply
                // byte. A doubted reply byte is paid with it (were it this exchange's own, the next exchange
                // waits for its own in vain and gives it up as checked); a doubted line is not begun with
                // it but calls for no such wait again, so that a dropped command does not cut every
                // exchange after it short.
                if (headIsReply)
                    m_Owed.Take(byte);
                else
                    m_Owed.MarkHeadChecked();
                return EReply::Late;
            }
            // Answers come in order: whatever was doubted before this reply byte is not coming any more.
            m_Owed.DropDoubted();
        }
        NoteReplyLateness(m_Owed.Sure().nSinceMs, true);
        m_Owed.PaySure();
        return EReply::Taken;
    }
}

CWzCommands::ESettled CWzCommands::Settle(int timeoutMs, bool text)
{
    if (m_Owed.IsEmpty())
    {
        m_pStream->PurgeInput();
        return ESettled::Ready;
    }
    const uint32_t waitMs = OwedWaitMs(timeoutMs);
    const uint64_t deadline = wz::NowMs() + waitMs;
    // What an engine that went left is forgotten once a whole wait of this exchange has passed since it
    // was asked for: the instrument may have restarted meanwhile, and one slower than that wait cannot
    // answer this exchange within it either (its late part and then this exchange's own reply byte would
    // not both fit), so no byte of it can pass for this exchange's own.
    if (deadline > 2 * static_cast<uint64_t>(waitMs))
        m_Owed.ForgetKeptBefore(deadline - 2 * static_cast<uint64_t>(waitMs));
    if (m_Owed.IsEmpty())
    {
        m_pStream->PurgeInput();
        return ESettled::Ready;
    }
    if (m_Owed.HasSure() && m_Owed.Sure().eKind == COwedParts::EKind::ReplyByte)
    {
        const EReply reply = ReadReplyByte(deadline, waitMs);
        if (reply != EReply::Taken)
        {
            // Nothing is announced while a reply byte is owed; one the instrument stayed quiet about for a
            // whole wait is given up on, so that the next exchange announces anew.
            if (reply == EReply::Quiet && !wz::IsCancelRaised() && MayGiveUpReplyByte(waitMs))
                m_Owed.GiveUpSure(true);
            return ESettled::Busy;
        }
        if (text) return ESettled::ReplyInHand;
        // The instrument waits for a command line: an empty one ends that exchange, and its answer line
        // is taken in before anything else goes out.
        if (m_pStream->WriteByte(static_cast<uint8_t>(kCr)) != 1) return ESettled::Busy;
        m_Owed.Owe(COwedParts::EKind::Line, m_bCrLf, wz::NowMs());
    }
    if (m_Owed.HasSure())
    {
        const bool any = TakeInUntil(deadline, [this] { return m_Owed.HasSure(); });
        if (m_Owed.HasSure())
        {
            // Bytes that still come are the owed line's: the next exchange takes in the rest.
            if (any || wz::IsCancelRaised()) return ESettled::Busy;
            // A line that had begun and then stayed quiet for the whole wait trickles, if at all, with gaps
            // longer than this exchange waits for each byte of its own line: a byte of it could not pass
            // for this exchange's answer, so it calls for no wait after the reply byte.
            m_Owed.GiveUpSure(m_Owed.Sure().bBegun);
        }
    }
    // Doubted parts already there are taken before the input is discarded, so the count stays right. Only
    // bytes already there are read, however long that takes, so that no line is cut where a slow read
    // ended; a part that is still coming when the input runs dry keeps what follows (its rest).
    if (m_Owed.DoubtsKnownPart())
        TakeInUntil(wz::NowMs() + std::max<uint32_t>(waitMs, 1),
                    [this] { return m_Owed.HasDoubted() && m_pStream->GetInputCount() > 0; });
    if (!(m_Owed.HasDoubted() && m_Owed.HeadInProgress())) m_pStream->PurgeInput();
    return ESettled::Ready;
}

bool CWzCommands::BeginRawExchange(int timeoutMs)
{
    if (m_pStream == nullptr || !MayBeginExchange()) return false;
    if (Settle(timeoutMs, false) != ESettled::Ready) return false;
    // What the raw exchange leaves on its way, should it end early, has no form the engine knows.
    m_Owed.DoubtUnknown(wz::NowMs());
    return true;
}

bool CWzCommands::MayWriteRaw(int timeoutMs)
{
    if (m_pStream == nullptr || !MayBeginExchange()) return false;
    if (!m_Owed.HasSure() && !m_Owed.DoubtsKnownPart())
    {
        if (!m_Owed.HeadIsUnknown() || m_Owed.HasSure()) m_Owed.DoubtUnknown(wz::NowMs());
        return true;
    }
    if (timeoutMs < 0)
    {
        int writeMs = 0;
        if (!m_pStream->GetTimeouts(timeoutMs, writeMs)) timeoutMs = 0;
    }
    return BeginRawExchange(timeoutMs);
}

void CWzCommands::NoteCallerRead(const void* data, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < count && !m_Owed.IsEmpty(); ++i)
        m_Owed.Take(bytes[i]);
}

void CWzCommands::KeepWithPort() noexcept
{
    if (m_pStream == nullptr) return;
    try
    {
        COwedParts::KeepWithPort(m_pStream->GetName(), m_Owed);
    }
    catch (...)
    {
    }
    m_Owed.Clear();
}

template <class TLine> size_t CWzCommands::ReadLineInto(TLine& line, size_t delivered, uint32_t drainMs)
{
    size_t count = 0;
    uint8_t last = 0;
    uint64_t drainEnd = 0;
    CDrainReadBound bound(*m_pStream);
    for (;;)
    {
        if (count >= delivered)
        {
            if (drainMs == 0) break;
            const uint64_t now = wz::NowMs();
            if (count == delivered)
                drainEnd = now + drainMs;
            else if (now >= drainEnd)
                break;
            bound.Limit(drainEnd - now);
        }
        uint8_t byte = 0;
        if (ReadOwedPart(&byte, 1) != 1)
        {
            // An instrument in CR LF mode whose LF does not come still delivered its line, and owes
            // nothing more.
            const bool endedByCr = count > 0 && last == kCr;
            // A line of which nothing came in a whole wait is given up on.
            if (count == 0 && m_bQuietGivesUp && !wz::IsCancelRaised()) m_Owed.GiveUpSure(false);
            if (endedByCr)
            {
                m_Owed.PaySure();
                m_Owed.LfMayFollow();
            }
            if (count >= delivered || endedByCr) break;
            return 0;
        }
        if (count == 0) m_Owed.MarkSureBegun();
        line.Add(static_cast<char>(byte));
        ++count;
        last = byte;
        if (byte == kLf || (!m_bCrLf && byte == kCr))
        {
            m_Owed.PaySure();
            break;
        }
    }
    return count;
}

size_t CWzCommands::ReadLineGrowing(std::string& line, size_t maxBytes)
{
    line.clear();
    if (m_pStream == nullptr) return 0;
    try
    {
        SWholeLine whole{line};
        if (ReadLineInto(whole, maxBytes, 0) == 0) line.clear();
    }
    catch (const CStreamException&)
    {
        line.clear();
    }
    catch (const std::bad_alloc&)
    {
        line.clear();
    }
    return line.size();
}

size_t CWzCommands::ReadLine(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    if (size == 1) return 0;
    std::string line;
    const size_t count = ReadLineGrowing(line, size - 1);
    std::memcpy(buffer, line.data(), count);
    buffer[count] = '\0';
    return count;
}

int CWzCommands::AnnounceWith(int waitMs, bool pause, const std::function<bool()>& setTimeouts)
{
    if (!MayBeginExchange()) return -1;
    const ESettled settled = Settle(waitMs, true);
    // A job cancelled meanwhile sends nothing more (its stream's writes would send nothing either).
    if (settled == ESettled::Busy || !MayBeginExchange()) return -1;
    if (settled == ESettled::ReplyInHand) return setTimeouts() ? 1 : 0;
    if (m_pStream->WriteByte(kAnnounce) == 1) m_Owed.Owe(COwedParts::EKind::ReplyByte, false, wz::NowMs());
    if (!setTimeouts()) return 0;
    if (!m_Owed.HasSure()) return -1;
    if (pause && !NameBeginsWithCom(m_pStream->GetName())) wz::SleepMs(kAnnouncePauseMs);
    // A time-out of 0 keeps the stream's own meaning (no limit on a serial port, no waiting elsewhere).
    const std::optional<uint64_t> deadline =
        waitMs > 0 ? std::optional<uint64_t>(wz::NowMs() + static_cast<uint32_t>(waitMs)) : std::nullopt;
    const EReply reply = ReadReplyByte(deadline, OwedWaitMs(waitMs));
    // A reply byte the instrument stayed quiet about for the exchange's whole wait is given up on: the
    // next exchange announces anew.
    if (reply == EReply::Quiet && deadline && !wz::IsCancelRaised() &&
        MayGiveUpReplyByte(static_cast<uint32_t>(waitMs)))
        m_Owed.GiveUpSure(false);
    m_bQuietGivesUp = waitMs > 0;
    return reply == EReply::Taken ? 1 : -1;
}

int CWzCommands::Announce(const char* command, int timeoutMs, bool pause)
{
    const int announced = AnnounceWith(
        timeoutMs, pause, [this, timeoutMs] { return m_pStream->SetTimeouts(timeoutMs, timeoutMs); });
    if (announced <= 0) return announced;
    // The instrument waits for a command line now; a cancelled job leaves it waiting, and the next
    // exchange's 0x10 starts over.
    if (!MayBeginExchange()) return -1;
    // Command and CR go out in one write, so they travel together. A failed write shows as a missing line.
    std::string text(command, std::min<size_t>(std::strlen(command), UINT32_MAX - 1));
    text += kCr;
    // An instrument that did not get the whole line waits for the rest of it and answers nothing.
    if (m_pStream->Write(text.data(), static_cast<uint32_t>(text.size())) == text.size())
        m_Owed.Owe(COwedParts::EKind::Line, m_bCrLf, wz::NowMs());
    return 1;
}

bool CWzCommands::SendTextCommand(const char* command, int timeoutMs)
{
    m_szAnswer[0] = '\0';
    if (command == nullptr || m_pStream == nullptr) return false;
    try
    {
        if (Announce(command, timeoutMs, true) <= 0) return false;
        std::string line;
        if (ReadLineGrowing(line, kAnswerSize - 2) == 0) return false;
        if (command[0] == '\0') return true;
        const char* answer = SkipEcho(line.c_str());
        if (answer == nullptr) return false;
        size_t length = std::strcspn(answer, "\r");
        std::memcpy(m_szAnswer, answer, length);
        m_szAnswer[length] = '\0';
        return std::memchr(m_szAnswer, '?', length) == nullptr;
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

int CWzCommands::QueryText(const char* command, char* answer, int answerSize, int timeoutMs)
{
    if (answer == nullptr || answerSize <= 1) return 0;
    answer[0] = '\0';
    if (command == nullptr || m_pStream == nullptr) return 0;
    // A line that has run 18 characters past the caller's buffer counts as delivered even without its
    // line end. The rest of it is still read, within the time-out (each read bounded by what is left of
    // it), and dropped: it is part of this answer, not input for the caller's next read.
    const size_t capacity = static_cast<size_t>(answerSize);
    const size_t delivered = std::min<size_t>(capacity + 18, INT_MAX);
    const uint32_t drainMs = timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : kDrainWithoutLimitMs;
    try
    {
        if (int result = Announce(command, timeoutMs, false); result <= 0) return result;
        CAnswerLine line(capacity - 1);
        if (ReadLineInto(line, delivered, drainMs) == 0) return -1;
        if (command[0] == '\0')
        {
            std::memcpy(answer, "?", 2);
            return 1;
        }
        std::string_view kept;
        const std::optional<size_t> length = line.Answer(kept);
        if (!length) return 0;
        std::memcpy(answer, kept.data(), kept.size());
        answer[kept.size()] = '\0';
        return static_cast<int>(std::min<size_t>(*length, INT_MAX));
    }
    catch (const CStreamException&)
    {
        answer[0] = '\0';
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        answer[0] = '\0';
        return 0;
    }
}

bool CWzCommands::SetLineMode(bool crlf, bool query)
{
    if (!query)
    {
        m_bCrLf = crlf;
        return true;
    }
    if (m_pStream == nullptr) return false;
    try
    {
        if (!m_pStream->SetTimeouts(kLineQueryReadMs, kLineQueryWriteMs)) return false;
    }
    catch (const CStreamException&)
    {
        return false;
    }
    {
        // As every other exchange, what an earlier one left is settled and the input discarded first: it
        // must not pass for the reply byte and the line.
        if (AnnounceWith(kLineQueryReadMs, false,
                         [this] { return m_pStream->SetTimeouts(kLineQueryReadMs, kLineQueryWriteMs); }) != 1)
            return false;
        if (m_pStream->Write("EC?\r", 4) != 4) return false;
        // Which line end the answer has is what is asked: the line read ends at its CR.
        m_Owed.Owe(COwedParts::EKind::Line, false, wz::NowMs());

        m_bCrLf = false;

        char line[kAnswerSize];
        if (ReadLine(line, sizeof line) == 0) return false;
        // A long line ended by CR is the echo of an instrument in CR LF mode: its LF must follow.
        if (std::strlen(line) > 5 && std::strchr(line, kCr) != nullptr)
        {
            m_Owed.LfMayFollow();
            uint8_t next = 0;
            if (ReadOwedPart(&next, 1) != 1) return false;
            m_Owed.TakesAsLf(next);
            if (next != kLf) return false;
            m_bCrLf = true;
        }
    }

    if (m_bCrLf == crlf) return true;
    if (!SendTextCommand(crlf ? "EC1" : "EC0", kDefaultTimeoutMs)) return false;
    m_bCrLf = crlf;
    return true;
}

bool CWzCommands::SendAndTakeAnswer(const char* command, int timeoutMs, std::wstring& answer)
{
    if (!SendTextCommand(command, timeoutMs)) return false;
    try
    {
        answer = wz::AnsiToWide(m_szAnswer);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool CWzCommands::QueryIdentification(std::wstring& answer, int timeoutMs)
{
    return SendAndTakeAnswer("@ID@", timeoutMs, answer);
}

bool CWzCommands::QueryPower(std::wstring& answer)
{
    return SendAndTakeAnswer("GPOW", kPowerTimeoutMs, answer);
}

std::optional<std::wstring_view> CFieldSplitter::Next()
{
    while (m_nPos < m_Text.size() && m_Text[m_nPos] == L';')
        ++m_nPos;
    if (m_nPos >= m_Text.size()) return std::nullopt;
    const size_t end = std::min(m_Text.find(L';', m_nPos), m_Text.size());
    const std::wstring_view field = m_Text.substr(m_nPos, end - m_nPos);
    m_nPos = end;
    return field;
}

bool CWzCommands::QueryShortId(SDeviceInfo& info)
{
    if (!SendTextCommand("ID", kDefaultTimeoutMs)) return false;
    try
    {
        const std::wstring text = wz::AnsiToWide(m_szAnswer);
        CFieldSplitter fields(text);
        // A field that is missing is stored empty.
        std::optional<std::wstring_view> field = fields.Next();
        info.strDeviceName = field.value_or(std::wstring_view());
        if (!field) return false;
        field = fields.Next();
        info.strAppVersion = field.value_or(std::wstring_view());
        if (!field) return false;
        info.strSerialNumber = fields.Next().value_or(std::wstring_view());
        return !info.strDeviceName.empty() && !info.strAppVersion.empty() && !info.strSerialNumber.empty();
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool CWzCommands::Login(SRemoteLoginInfo& login)
{
    try
    {
        if (!IsSendableLoginText(login.strUser, true) || !IsSendableLoginText(login.strPassword, false))
            return false;
        const std::optional<std::string> user = wz::WideToAnsi(login.strUser);
        const std::optional<std::string> password = wz::WideToAnsi(EscapePassword(login.strPassword));
        if (!user || !password || user->size() + password->size() > kMaxLoginBytes) return false;

        // Instruments that do not know the code field refuse the long form.
        std::string command = "RLGI \"" + *user + "\"; \"" + *password + "\"";
        const size_t shortLength = command.size();
        command += "; ";
        AppendHex8(command, login.nCode);
        if (!SendTextCommand(command.c_str(), kDefaultTimeoutMs))
        {
            command.resize(shortLength);
            if (!SendTextCommand(command.c_str(), kDefaultTimeoutMs)) return false;
        }
        return TakeLoginAnswer(login);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool CWzCommands::TakeLoginAnswer(SRemoteLoginInfo& login)
{
    const std::wstring text = wz::AnsiToWide(m_szAnswer);
    CFieldSplitter fields(text);
    if (!text.empty() && text[0] == L';')
        login.strUser.clear();
    else
    {
        const std::optional<std::wstring_view> user = fields.Next();
        login.strUser = user.value_or(std::wstring_view());
        if (!user) return false;
    }
    const std::optional<int> level = ParseDecimal(fields.Next().value_or(std::wstring_view()));
    if (!level) return false;
    login.nFlags = static_cast<uint16_t>(*level);
    return true;
}

bool CWzCommands::Logout()
{
    return SendTextCommand("RLGO", kDefaultTimeoutMs);
}

} // namespace Device
