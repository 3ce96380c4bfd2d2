// The library's one message box: a report with a caption and a style, handed to a replaceable sink.
#pragma once

#include <functional>
#include <string>

namespace Device
{

// Kinds of report; any other value is treated as an error with one OK button.
enum NMessageKind : int
{
    mkInformation = 0,
    mkWarning = 1,
    mkError = 2,
    mkFatalError = 3,
};

// Box styles: the buttons in the low nibble (0 OK, 1 OK and Cancel), the icon in the next one
// (0x10 error, 0x30 warning, 0x40 information).
inline constexpr unsigned kStyleInformation = 0x41;
inline constexpr unsigned kStyleWarning = 0x31;
inline constexpr unsigned kStyleError = 0x11;
inline constexpr unsigned kStyleErrorOkOnly = 0x10;

// Shows a report and returns the button pressed, 0 when none. Called on the reporting thread; it
// must not block, since the device thread reports from inside its catch-all.
using MessageSink =
    std::function<int(const std::wstring& caption, const std::wstring& message, unsigned style)>;

// Installs a sink; an empty one restores the default, which writes one line to stderr, never blocks
// and returns 0. Returns the sink that was installed before (empty for the default).
MessageSink SetMessageSink(MessageSink sink);

// The default sink.
int WriteMessageToStderr(const std::wstring& caption, const std::wstring& message, unsigned style);

// Reports text (null: no text) with the caption and style of the kind; errors and fatal errors get
// the request to send the log file appended. The last three arguments are not read; callers pass
// their source location.
int ReportMessage(int kind, const wchar_t* text, const void* reserved = nullptr, const char* file = nullptr,
                  int line = 0);
// The same with the text of the given string-table number.
int ReportMessage(int kind, int stringId, const void* reserved = nullptr, const char* file = nullptr,
                  int line = 0);

} // namespace Device
