/*
 * Sends every report through one replaceable sink. Show uses the kind to choose the caption, the
 * style and whether the log-file request is appended. It copies the installed sink under the
 * slot's lock and calls it after the lock is released, or calls WriteMessageToStderr when the slot
 * is empty. SetMessageSink swaps the slot's content. The stderr default flattens the report into
 * one UTF-8 line and writes it only when stderr can take it at once.
 */
#include "device/texts/MessageReport.h"

#include "device/texts/StringTable.h"
#include "util/Text.h"

#include <climits>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace Device
{
namespace
{

// The installed sink and the mutex that guards it; an empty sink stands for the stderr default.
struct SSinkSlot
{
    std::mutex lock;
    MessageSink sink;
};

SSinkSlot& TheSinkSlot()
{
    // Never destroyed: a report may come from a thread that outlives static destruction.
    static SSinkSlot* slot = new SSinkSlot;
    return *slot;
}

struct SKindLook
{
    unsigned nCaption;
    unsigned nStyle;
    bool bAppendix;
};

// Maps a kind to its caption's string number, its box style and whether the log-file request is
// appended. mkFatalError gets OK only with the request; an unknown kind gets OK only without it.
SKindLook LookOfKind(int kind)
{
    switch (kind)
    {
    case mkInformation:
        return {idsCaptionInformation, kStyleInformation, false};
    case mkWarning:
        return {idsCaptionWarning, kStyleWarning, false};
    case mkError:
        return {idsCaptionError, kStyleError, true};
    case mkFatalError:
        return {idsCaptionFatalError, kStyleErrorOkOnly, true};
    default:
        return {idsCaptionError, kStyleErrorOkOnly, false};
    }
}

int Show(int kind, const wchar_t* text)
{
    try
    {
        const SKindLook look = LookOfKind(kind);
        std::wstring message = text != nullptr ? text : L"";
        if (look.bAppendix) message += GetString(idsReportAppendix);
        // The sink is copied under the lock and called after the lock is released. A sink that
        // installs another sink or reports again therefore does not block on the slot's
        // non-recursive mutex.
        MessageSink sink;
        {
            SSinkSlot& slot = TheSinkSlot();
            std::lock_guard guard(slot.lock);
            sink = slot.sink;
        }
        const std::wstring caption = GetString(look.nCaption);
        return sink ? sink(caption, message, look.nStyle)
                    : WriteMessageToStderr(caption, message, look.nStyle);
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory while building the text drops the report, and it counts as no
        // button pressed.
        return 0;
    }
}

// The report as one line: line breaks and other controls become single blanks, and characters that
// UTF-8 cannot carry become U+FFFD.
std::string OneLine(const std::wstring& caption, const std::wstring& message)
{
    std::wstring text = L"WzLink " + caption + L": ";
    bool blank = false;
    for (wchar_t c : message)
    {
        const auto code = static_cast<uint32_t>(c);
        // Controls and DEL become blanks, and a run of them collapses into one, so "a\r\nb"
        // becomes "a b".
        if (code < 0x20 || code == 0x7F)
        {
            if (!blank) text.push_back(L' ');
            blank = true;
            continue;
        }
        blank = false;
        text.push_back((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ? L'\uFFFD' : c);
    }
    // Should the conversion still fail after the replacements, a fixed line is written instead.
    std::string line = wz::WideToUtf8(text).value_or("WzLink: unprintable report");
    // One write of at most PIPE_BUF bytes reaches a pipe whole.
    if (line.size() > PIPE_BUF - 1) line.resize(PIPE_BUF - 1);
    // The cut leaves room for this newline, so the finished line is never longer than PIPE_BUF
    // bytes.
    line.push_back('\n');
    return line;
}

} // namespace

// The swap leaves the old sink in the parameter, which is returned. A Show already running keeps
// the copy it took.
MessageSink SetMessageSink(MessageSink sink)
{
    SSinkSlot& slot = TheSinkSlot();
    std::lock_guard guard(slot.lock);
    std::swap(slot.sink, sink);
    return sink;
}

int WriteMessageToStderr(const std::wstring& caption, const std::wstring& message, unsigned)
{
    try
    {
        const std::string line = OneLine(caption, message);
        // A full pipe or a closed descriptor drops the line rather than stalling the reporter.
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        // A timeout of 0 makes poll only test stderr, never wait. The write's result is ignored,
        // so a short write is not retried.
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) [[maybe_unused]]
            ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    }
    catch (const std::bad_alloc&)
    {
    }
    return 0;
}

int ReportMessage(int kind, const wchar_t* text, const void*, const char*, int)
{
    return Show(kind, text);
}

int ReportMessage(int kind, int stringId, const void*, const char*, int)
{
    // A negative number, or one the table lacks, passes null, which Show turns into an empty text
    // (plus the appendix for errors).
    return Show(kind, stringId >= 0 ? FindString(static_cast<unsigned>(stringId)) : nullptr);
}

} // namespace Device
