/*
 * Serves the text dialect. CTextDialect starts a CTextExchange when an exchange opens with the
 * start byte. The exchange acknowledges that byte, gathers the command line up to CR and hands it
 * to Answer. Answer looks the command up in the model's exact table, then the model's prefix
 * entries, then the common table, then the file table. The handler's answer is framed in the line
 * mode that was in force when the command arrived, and SendAnswerLine applies the line-end fault
 * before sending it. A handler that sent its own data returns the AnsweredRaw marker, and no line
 * follows. The quoted-text and hex helpers at the end parse the arguments of RLGI.
 */
#include "tools/wzsim/dialects/TextDialect.h"

#include "tools/wzsim/dialects/FileStore.h"

#include <algorithm>
#include <charconv>

namespace wzsim
{
namespace
{

// Opens every exchange of this dialect; met inside a command line, it means the host has abandoned
// that line and begun again.
constexpr char kStartByte = 0x10;
// Longer command lines are not kept whole; they are answered "?".
constexpr size_t kMaxCommandLength = 1024;
// The answer to an unknown, refused or overlong command, and to an identification with no field
// values.
constexpr const char* kUnknown = "?";

// Reports the mode in force under the same names that switch it: "EC1" for CR LF, "EC0" for CR.
std::string AnswerLineMode(CInstrument& instrument, std::string_view)
{
    return instrument.IsCrLf() ? "EC1" : "EC0";
}

// Both switches answer "OK" in the old mode, because AnswerCommand reads the mode before it calls
// them.
std::string SwitchToCrLf(CInstrument& instrument, std::string_view)
{
    instrument.SetCrLf(true);
    return "OK";
}

std::string SwitchToCr(CInstrument& instrument, std::string_view)
{
    instrument.SetCrLf(false);
    return "OK";
}

// Joins the values of the model's identity fields with ";" in their order; a model without any is
// answered "?".
std::string AnswerIdentification(CInstrument& instrument, std::string_view)
{
    std::string answer;
    for (const SField& field : instrument.Model().identity)
        answer += (answer.empty() ? "" : ";") + std::string(field.szValue);
    return answer.empty() ? kUnknown : answer;
}

// A model with no identity at all is answered "?" before any field is looked up; otherwise three
// named fields are joined by ";".
std::string AnswerShortId(CInstrument& instrument, std::string_view)
{
    const SModel& model = instrument.Model();
    if (model.identity.empty()) return kUnknown;
    return std::string(model.Field("device_name")) + ";" + std::string(model.Field("app_version")) + ";" +
           std::string(model.Field("serial_number"));
}

// Battery voltage in mV, charge in per cent, temperature, charging current, battery state, charger
// state and the mains line state.
std::string AnswerPower(CInstrument& instrument, std::string_view)
{
    // Only the voltage and the mains flag vary. With 3900 mV on mains the answer is
    // "3900;78;31;420;BATTERY_OK;CHARGING;AC_LINE_ONLINE"; off mains the current is 0 and the
    // states are IDLE and AC_LINE_OFFLINE.
    SPowerState power = instrument.Power();
    return std::to_string(power.nBatteryMv) + ";78;31;" + (power.bMains ? "420" : "0") + ";BATTERY_OK;" +
           (power.bMains ? "CHARGING" : "IDLE") + ";" + (power.bMains ? "AC_LINE_ONLINE" : "AC_LINE_OFFLINE");
}

std::string AnswerLogin(CInstrument& instrument, std::string_view arguments)
{
    std::optional<SLoginRequest> request = ParseLoginRequest(arguments);
    SLoginState login = instrument.Login();
    // Refused with "?" when the arguments do not parse, when a code comes but the state does not
    // accept codes, or when a password is set and the given one differs; an empty stored password
    // takes any password.
    if (!request || (request->code && !login.bAcceptCode) ||
        (!login.strPassword.empty() && request->strPassword != login.strPassword))
        return kUnknown;
    // The state is read as a copy, changed and written back whole through SetLogin.
    login.bLoggedIn = true;
    login.strUser = request->strUser;
    instrument.SetLogin(login);
    // Echoes the user as given, then the login flags in decimal.
    return request->strUser + ";" + std::to_string(login.nFlags);
}

std::string AnswerLogout(CInstrument& instrument, std::string_view)
{
    SLoginState login = instrument.Login();
    // Only the logged-in flag is cleared; the user name stays in the state.
    login.bLoggedIn = false;
    instrument.SetLogin(login);
    return "OK";
}

const STextCommand kCommonCommands[] = {
    {"EC?", &AnswerLineMode}, {"EC1", &SwitchToCrLf}, {"EC0", &SwitchToCr},   {"@ID@", &AnswerIdentification},
    {"ID", &AnswerShortId},   {"GPOW", &AnswerPower}, {"RLGI", &AnswerLogin}, {"RLGO", &AnswerLogout},
};

const STextCommand* FindCommand(std::span<const STextCommand> table, std::string_view name)
{
    auto it =
        std::find_if(table.begin(), table.end(), [&](const STextCommand& c) { return name == c.szName; });
    return it == table.end() ? nullptr : &*it;
}

// A command whose name is a prefix followed by its argument ("WDSeNu<serial>"): the longest prefix wins.
const STextCommand* FindPrefixCommand(std::span<const STextCommand> table, std::string_view line,
                                      std::string_view& arguments)
{
    const STextCommand* found = nullptr;
    size_t foundLength = 0;
    for (const STextCommand& command : table)
    {
        const std::string_view name = command.szName;
        if (name.empty() || name.back() != '*') continue;
        const std::string_view prefix = name.substr(0, name.size() - 1);
        // The >= lets a later entry of equal length replace an earlier one. For "WDSeNu*" and the
        // line "WDSeNu123", the prefix is six bytes and the arguments become "123", cut from the
        // whole line rather than after a blank.
        if (line.substr(0, prefix.size()) == prefix && prefix.size() >= foundLength)
        {
            found = &command;
            foundLength = prefix.size();
        }
    }
    if (found != nullptr) arguments = line.substr(foundLength);
    return found;
}

std::string Answer(CInstrument& instrument, std::string_view line)
{
    // The name is everything before the first blank and the arguments everything after it; with no
    // blank, the whole line is the name and the arguments are empty.
    size_t blank = line.find(' ');
    std::string_view name = line.substr(0, blank);
    std::string_view arguments =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    const STextCommand* command = FindCommand(instrument.Model().ownCommands, name);
    // Prefix entries are tried only once no exact name matched, and they are matched against the
    // whole line.
    if (!command) command = FindPrefixCommand(instrument.Model().ownCommands, line, arguments);
    if (!command) command = FindCommand(kCommonCommands, name);
    if (!command) command = FindCommand(FileTextCommands(), name);
    return command ? command->pfnHandler(instrument, arguments) : kUnknown;
}

class CTextExchange final : public IExchange
{
public:
    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        size_t i = 0;
        // The first byte of the first non-empty input is taken as the start byte without being
        // checked, since Begin has already seen it; the reply byte goes out at once, before the
        // command is known.
        if (!m_bStarted && i < input.size())
        {
            m_bStarted = true;
            ++i; // the start byte
            instrument.SendReplyByte();
        }
        for (; i < input.size(); ++i)
        {
            const char c = input[i];
            if (c == kStartByte)
            {
                // The host gave up on this exchange and starts a new one.
                m_bFinished = true;
                // Returning i leaves this start byte unconsumed, and no answer is sent for the
                // abandoned line.
                return i;
            }
            if (c == '\r')
            {
                m_bFinished = true;
                AnswerCommand(instrument);
                // Only the bytes up to the CR are consumed; anything after it is not this
                // exchange's.
                return i + 1;
            }
            if (c == '\n') continue; // a host that ends its lines with CR LF
            // Past 1024 bytes the rest is dropped, but the line is still read up to its CR, and
            // the flag turns the answer into "?".
            if (m_strCommand.size() < kMaxCommandLength)
                m_strCommand += c;
            else
                m_bOverlong = true;
        }
        // Input ran out before a CR: all of it was consumed, and the exchange stays open for more.
        return i;
    }

    bool IsFinished() const override { return m_bFinished; }

private:
    void AnswerCommand(CInstrument& instrument)
    {
        // The echo repeats the command's name only: the host takes the answer from after the first blank.
        std::string_view name = std::string_view(m_strCommand).substr(0, m_strCommand.find(' '));
        // An overlong line is never noted as set-up, even when its first bytes name a set-up
        // command.
        if (!m_bOverlong && IsSetUpCommand(name)) instrument.NoteSetUpCommand(name == kIdentificationCommand);
        // The answer goes out in the mode the command arrived in, also when the command changes it.
        const bool crlf = instrument.IsCrLf();
        std::string answer = m_bOverlong ? kUnknown : Answer(instrument, m_strCommand);
        // The raw marker means the handler already sent its bytes, so no line is added.
        if (IsAnsweredRaw(answer)) return;
        SendAnswerLine(instrument, name, answer, crlf);
    }

    bool m_bStarted = false;
    bool m_bFinished = false;
    bool m_bOverlong = false;
    std::string m_strCommand;
};

class CTextDialect final : public IDialect
{
public:
    const char* Name() const override { return "text"; }
    std::unique_ptr<IExchange> Begin(CInstrument&, uint8_t first) override
    {
        // Null for any other first byte.
        if (first != kStartByte) return nullptr;
        return std::make_unique<CTextExchange>();
    }
};

// Reads a quoted text from the front of text, with backslash escapes; advances text past it.
std::optional<std::string> TakeQuoted(std::string_view& text)
{
    // Unquoted input, or a text with no closing quote, gives nullopt and leaves text where it was.
    if (text.empty() || text.front() != '"') return std::nullopt;
    std::string value;
    for (size_t i = 1; i < text.size(); ++i)
    {
        // A backslash takes the next character literally, quote or backslash alike; a backslash as
        // the very last byte is kept as itself, and the closing quote is then missing.
        if (text[i] == '\\' && i + 1 < text.size())
            value += text[++i];
        else if (text[i] == '"')
        {
            text.remove_prefix(i + 1);
            return value;
        }
        else
            value += text[i];
    }
    return std::nullopt;
}

void SkipBlanks(std::string_view& text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
}

bool TakeSeparator(std::string_view& text)
{
    // Leading blanks are skipped even when no ';' follows them.
    SkipBlanks(text);
    if (text.empty() || text.front() != ';') return false;
    text.remove_prefix(1);
    SkipBlanks(text);
    return true;
}

std::optional<uint32_t> TakeHexCode(std::string_view text)
{
    uint32_t code = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code, 16);
    // The whole text must be hex digits, with no prefix or sign and at most eight of them. "1A2B"
    // gives 0x1A2B, while a nine-digit text is refused even when leading zeros would let its value
    // fit.
    if (text.empty() || text.size() > 8 || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return code;
}

} // namespace

std::unique_ptr<IDialect> MakeTextDialect()
{
    return std::make_unique<CTextDialect>();
}

std::span<const STextCommand> CommonTextCommands()
{
    return kCommonCommands;
}

bool IsSetUpCommand(std::string_view name)
{
    constexpr std::string_view kSetUp[] = {"EC?",    "EC0",    "EC1",    kIdentificationCommand,
                                           "RMInNa", "RMSeNu", "RMFWVe", "RMHWVe"};
    return std::find(std::begin(kSetUp), std::end(kSetUp), name) != std::end(kSetUp);
}

std::string AnsweredRaw()
{
    // The length is passed so that the NUL bytes stay in the string; built from the literal alone,
    // it would stop at the first NUL and be empty.
    return std::string("\0raw\0", 5);
}

bool IsAnsweredRaw(std::string_view answer)
{
    return answer == std::string_view("\0raw\0", 5);
}

std::string FormatAnswerLine(std::string_view command, std::string_view answer, bool crlf)
{
    // CR mode sends the answer alone; CR LF mode echoes the command name first, so "EC?" in CR LF
    // mode is answered "EC? EC1\r\n".
    if (!crlf) return std::string(answer) + "\r";
    return std::string(command) + " " + std::string(answer) + "\r\n";
}

void SendAnswerLine(CInstrument& instrument, std::string_view command, std::string_view answer, bool crlf)
{
    std::string line = FormatAnswerLine(command, answer, crlf);
    switch (instrument.ExchangeFaults().eLineEnd)
    {
    case ELineEnd::Kept:
        break;
    case ELineEnd::Missing:
        // Every trailing CR and LF is removed, so the line has no end at all.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        break;
    case ELineEnd::CrOnly:
        // Only the LF of a CR LF line is removed; a CR-mode line already ends with CR alone.
        if (line.ends_with("\r\n")) line.pop_back();
        break;
    }
    instrument.SendAnswer(line);
}

std::optional<SLoginRequest> ParseLoginRequest(std::string_view arguments)
{
    // For "admin"; "pa\"ss"; 1F the user is admin, the password is pa"ss and the code is 0x1F;
    // without the third part the code stays empty.
    SLoginRequest request;
    std::string_view rest = arguments;
    SkipBlanks(rest);
    std::optional<std::string> user = TakeQuoted(rest);
    if (!user || !TakeSeparator(rest)) return std::nullopt;
    std::optional<std::string> password = TakeQuoted(rest);
    if (!password) return std::nullopt;
    request.strUser = std::move(*user);
    request.strPassword = std::move(*password);
    SkipBlanks(rest);
    // Nothing after the password means a request without a code.
    if (rest.empty()) return request;
    if (!TakeSeparator(rest)) return std::nullopt;
    // Trailing blanks are cut so that TakeHexCode sees the digits alone; anything else after the
    // code makes the parse fail.
    while (!rest.empty() && rest.back() == ' ')
        rest.remove_suffix(1);
    request.code = TakeHexCode(rest);
    if (!request.code) return std::nullopt;
    return request;
}

} // namespace wzsim
