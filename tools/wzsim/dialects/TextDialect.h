// The text dialect: the host sends 0x10, the instrument acknowledges with one byte, the host sends a
// command line ended by CR and the instrument answers with one line, "<answer>\r" in CR mode and
// "<command name> <answer>\r\n" in CR LF mode. Commands are looked up in the model's own table first, then
// in the common one; an unknown command is answered "?".
#pragma once

#include "tools/wzsim/Instrument.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wzsim
{

std::unique_ptr<IDialect> MakeTextDialect();

// The commands every instrument of the text dialect understands.
std::span<const STextCommand> CommonTextCommands();

// The commands a host sets an instrument up with before it uses it: the line-mode negotiation ("EC?",
// "EC0", "EC1"), the identification ("@ID@") and the Live instruments' module reads after it ("RMInNa",
// "RMSeNu", "RMFWVe", "RMHWVe"). Faults that spare the set-up leave their answers alone.
bool IsSetUpCommand(std::string_view name);
inline constexpr std::string_view kIdentificationCommand = "@ID@";

// What a handler returns when it has sent its answer itself (raw data, no answer line follows).
std::string AnsweredRaw();
bool IsAnsweredRaw(std::string_view answer);

// The line that carries an answer in the given line mode.
std::string FormatAnswerLine(std::string_view command, std::string_view answer, bool crlf);
// Sends that line, its line end as the faults in force leave it.
void SendAnswerLine(CInstrument& instrument, std::string_view command, std::string_view answer, bool crlf);

// A remote login as the host sends it: "user"; "password"[; CODE], quotes escaped with a backslash.
struct SLoginRequest
{
    std::string strUser;
    std::string strPassword;
    std::optional<uint32_t> code;
};
std::optional<SLoginRequest> ParseLoginRequest(std::string_view arguments);

} // namespace wzsim
