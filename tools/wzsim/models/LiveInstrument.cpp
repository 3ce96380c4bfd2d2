/*
 * Answers the Live instruments' text commands, the 0xC9 binary sub-commands and the raw "WDCorA"
 * frame, all against the SLiveState kept in the instrument. The bootloader's probe and exit counts
 * decide whether the instrument's own bootloader runs. The two text tables share one set of
 * entries and differ only in the command that leaves the module's bootloader. The frame dialect
 * claims exchanges that start with 0x10 and wraps a text exchange: bytes go to that exchange
 * unless the line so far matches "WDCorA", whose binary values are read here instead. Every
 * finished command line is logged in SLiveState::commands.
 */
#include "tools/wzsim/models/LiveInstrument.h"

#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/dialects/TextDialect.h"

#include <string_view>

namespace wzsim
{
namespace
{

constexpr char kStartByte = 0x10;
constexpr std::string_view kCorA = "WDCorA";
constexpr size_t kCorAValues = 6;

std::string BigEndian(uint16_t value)
{
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// Joins the model's identity values with ';', using a written value wherever its key has been
// written: with identity values A, B, C and B's key written as X, the answer is "A;X;C".
std::string Identification(CInstrument& instrument)
{
    const SLiveState& state = Live(instrument);
    std::string answer;
    for (const SField& field : instrument.Model().identity)
    {
        auto written = state.fields.find(field.szKey);
        answer +=
            (answer.empty() ? "" : ";") + (written != state.fields.end() ? written->second : field.szValue);
    }
    return answer;
}

// The checks run in order of precedence: the instrument's bootloader answers nothing, then the
// module's bootloader answers "B", then each pending BLE_CON_NOK answer uses up one count.
std::string AnswerId(CInstrument& instrument, std::string_view)
{
    SLiveState& state = Live(instrument);
    if (LiveInBootloader(instrument)) return AnsweredRaw();
    if (state.bModuleBootloader) return "B";
    if (state.nConNokAnswers > 0)
    {
        --state.nConNokAnswers;
        return "BLE_CON_NOK";
    }
    return Identification(instrument);
}

// A module field, or silence for a command made silent.
std::string ModuleAnswer(CInstrument& instrument, const char* command, const std::string& value)
{
    const SLiveState& state = Live(instrument);
    // Silence is looked up by the read command's name, so silencing one module field leaves the
    // others answering.
    if (state.silent.count(command) != 0) return AnsweredRaw();
    // With CR LF the whole answer is sent here, and AnsweredRaw is returned just as for a silent
    // command; otherwise the status line and the value are joined by CR.
    if (state.bModuleCrLf)
    {
        // The module's own line ends, whatever the instrument's line mode.
        instrument.SendAnswer((state.bStatusLineFirst ? "BLE_RDY\r\n" : "") + value + "\r\n");
        return AnsweredRaw();
    }
    return state.bStatusLineFirst ? "BLE_RDY\r" + value : value;
}

// Name is a namespace-scope char array such as kInNa, because a string literal cannot be a
// template argument. Field picks the SLiveState string to answer.
template <std::string SLiveState::*Field, const char* Name>
std::string ReadModuleField(CInstrument& instrument, std::string_view)
{
    return ModuleAnswer(instrument, Name, Live(instrument).*Field);
}

constexpr char kInNa[] = "RMInNa";
constexpr char kSeNu[] = "RMSeNu";
constexpr char kFWVe[] = "RMFWVe";
constexpr char kHWVe[] = "RMHWVe";

// The writers below store their text before this check, so a silenced write still changes the
// state and only its "ok" is lost.
std::string Silenced(CInstrument& instrument, const char* command, std::string answer)
{
    return Live(instrument).silent.count(command) != 0 ? AnsweredRaw() : answer;
}

std::string WriteSerial(CInstrument& instrument, std::string_view text)
{
    // Identification looks up the key "serial_number", so the new serial shows in "@ID@" when the
    // model's identity has a field with that key.
    Live(instrument).fields["serial_number"] = std::string(text);
    return Silenced(instrument, "WDSeNu", "ok");
}

std::string WriteHwRev(CInstrument& instrument, std::string_view text)
{
    Live(instrument).fields["hw_rev"] = std::string(text);
    return Silenced(instrument, "WDHWVe", "ok");
}

std::string WriteSeDa(CInstrument& instrument, std::string_view text)
{
    Live(instrument).strSeDa = std::string(text);
    return Silenced(instrument, "WDSeDa", "ok");
}

std::string WriteModuleSerial(CInstrument& instrument, std::string_view text)
{
    Live(instrument).strModuleSerial = std::string(text);
    return Silenced(instrument, "WMSeNu", "ok");
}

std::string WriteModuleHwRev(CInstrument& instrument, std::string_view text)
{
    Live(instrument).strModuleHwRev = std::string(text);
    return Silenced(instrument, "WMHWVe", "ok");
}

std::string ReadSeDa(CInstrument& instrument, std::string_view)
{
    return Silenced(instrument, "RDSeDa", Live(instrument).strSeDa);
}

std::string ReadCoVe(CInstrument& instrument, std::string_view)
{
    return Silenced(instrument, "RDCoVe", Live(instrument).strCoVe);
}

// Both OBE commands answer the same configured text, change nothing and ignore silent.
std::string Obe(CInstrument& instrument, std::string_view)
{
    return Live(instrument).strObeAnswer;
}

std::string OtmOn(CInstrument& instrument, std::string_view)
{
    // Unlike the writes, a silenced OTM command leaves bOtmOn as it was.
    if (Live(instrument).silent.count("OTM_ON") != 0) return AnsweredRaw();
    Live(instrument).bOtmOn = true;
    return "ok";
}

std::string OtmOff(CInstrument& instrument, std::string_view)
{
    if (Live(instrument).silent.count("OTM_OFF") != 0) return AnsweredRaw();
    Live(instrument).bOtmOn = false;
    return "ok";
}

std::string StartModuleBootloader(CInstrument& instrument, std::string_view)
{
    SLiveState& state = Live(instrument);
    // Each refusal uses up one count: with nBbsRefusals at 2, the first two "BBS" answer "BLE_RDY"
    // and the third enters the module's bootloader with "ok".
    if (state.nBbsRefusals > 0)
    {
        --state.nBbsRefusals;
        return "BLE_RDY";
    }
    state.bModuleBootloader = true;
    return "ok";
}

std::string LeaveModuleBootloader(CInstrument& instrument, std::string_view)
{
    Live(instrument).bModuleBootloader = false;
    return "ok";
}

std::string Ok(CInstrument&, std::string_view)
{
    return "ok";
}

#define WZSIM_LIVE_COMMON                                                                                    \
    {"@ID@", &AnswerId}, {"RMInNa", &ReadModuleField<&SLiveState::strModuleName, kInNa>},                    \
        {"RMSeNu", &ReadModuleField<&SLiveState::strModuleSerial, kSeNu>},                                   \
        {"RMFWVe", &ReadModuleField<&SLiveState::strModuleAppVersion, kFWVe>},                               \
        {"RMHWVe", &ReadModuleField<&SLiveState::strModuleHwRev, kHWVe>}, {"WDSeNu*", &WriteSerial},         \
        {"WDHWVe*", &WriteHwRev}, {"WDSeDa*", &WriteSeDa}, {"WMSeNu*", &WriteModuleSerial},                  \
        {"WMHWVe*", &WriteModuleHwRev}, {"RDSeDa", &ReadSeDa}, {"RDCoVe", &ReadCoVe}, {"OBE_ON", &Obe},      \
        {"OBE_OFF", &Obe}, {"OTM_ON", &OtmOn}, {"OTM_OFF", &OtmOff}, {"BBS", &StartModuleBootloader},        \
        {"BMR", &Ok}, {"OBTRST", &Ok},                                                                       \
    {                                                                                                        \
        "ORST", &Ok                                                                                          \
    }

const STextCommand kShortExitCommands[] = {WZSIM_LIVE_COMMON, {"BBE", &LeaveModuleBootloader}};
const STextCommand kLongExitCommands[] = {WZSIM_LIVE_COMMON, {"BBoEx", &LeaveModuleBootloader}};

#undef WZSIM_LIVE_COMMON

std::optional<std::string> AnswerC9(CInstrument& instrument, std::string_view data)
{
    SLiveState& state = Live(instrument);
    if (data.size() != 1) return std::string(1, static_cast<char>(0xFE));
    const auto sub = static_cast<uint8_t>(data[0]);
    auto withheld = state.c9Withheld.find(sub);
    // A withheld answer sends nothing and uses up one count for that sub-command only. The
    // sub-command is not carried out, so a withheld 0x01 does not reset.
    if (withheld != state.c9Withheld.end() && withheld->second > 0)
    {
        --withheld->second;
        return std::nullopt;
    }
    switch (sub)
    {
    case 0x01:
    {
        // The reset records the bootloader's probe and exit counts for LiveInBootloader to compare
        // against, and it ends a power-on start in the bootloader.
        const SBootState& boot = Bootloader(instrument);
        ++state.nResets;
        state.bResetSeen = true;
        state.nProbesAtReset = boot.nProbes;
        state.nExitsAtReset = boot.nExits;
        state.bStartInBootloader = false;
        return std::string(1, '\0');
    }
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
        // The sub-command picks the value: 0x13 gives values[2], 0x0333, sent as 03 33.
        return CountedAnswer(BigEndian(state.values[sub - 0x11]));
    case 0x21:
    case 0x22:
    {
        const auto& values = sub == 0x21 ? state.values21 : state.values22;
        // Six bytes, each value high byte first: values21 gives 12 34 00 01 FF FF.
        return CountedAnswer(BigEndian(values[0]) + BigEndian(values[1]) + BigEndian(values[2]));
    }
    case 0x23:
        return CountedAnswer(std::string(state.coVeData.begin(), state.coVeData.end()));
    case 0x34:
        return CountedAnswer(BigEndian(state.nStatusFlag));
    case 0x41:
        return CountedAnswer(std::string(state.id64.begin(), state.id64.end()));
    default:
        return std::string(1, static_cast<char>(0xFE));
    }
}

const SBinaryCommand kBinaryCommands[] = {{0xC9, &AnswerWith<&AnswerC9>}};

// Sits in front of the text dialect: a text exchange goes on as usual unless its command is the raw
// value frame, whose binary values the text dialect could not take.
class CLiveFrameExchange final : public IExchange
{
public:
    explicit CLiveFrameExchange(CInstrument& instrument)
        : m_pText(MakeTextDialect()->Begin(instrument, kStartByte))
    {
    }

    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        size_t i = 0;
        if (!m_bStarted && !input.empty())
        {
            m_bStarted = true;
            // The reply byte goes out at once: a host of the text dialect waits for it.
            m_pText->Feed(instrument, input.substr(0, 1));
            i = 1;
        }
        while (i < input.size() && !m_bFinished)
        {
            const char c = input[i];
            // In value mode six bytes are taken raw, even CR or 0x10, and the byte after them ends
            // the exchange. The frame is taken only if that byte is CR; otherwise the exchange
            // ends with no answer line and no values stored.
            if (m_bCorA)
            {
                ++i;
                if (m_strValues.size() < kCorAValues)
                {
                    m_strValues += c;
                    continue;
                }
                m_bFinished = true;
                if (c == '\r') TakeCorA(instrument);
                return i;
            }
            // Once the line has left the "WDCorA" prefix, every further byte goes to the text
            // exchange, which decides how many it takes.
            if (m_bPassing) return i + Forward(instrument, input.substr(i));
            m_strLine += c;
            ++i;
            // The line is held back while it is still a prefix of "WDCorA"; "WDS", for example,
            // stops matching at its third byte, and all three held bytes are then forwarded
            // together.
            if (m_strLine == kCorA)
                m_bCorA = true;
            else if (kCorA.substr(0, m_strLine.size()) != m_strLine)
            {
                m_bPassing = true;
                const std::string held = m_strLine;
                // A byte the text exchange leaves (a new 0x10) opens the next exchange.
                const size_t taken = Forward(instrument, held);
                // Bytes of the held line that the text exchange did not take are handed back to
                // the caller by subtracting them from i.
                return i - (held.size() - taken);
            }
        }
        return i;
    }
    bool IsFinished() const override { return m_bFinished; }

private:
    // Hands bytes to the text exchange, noting the command line; returns how many it took.
    size_t Forward(CInstrument& instrument, std::string_view bytes)
    {
        const size_t taken = m_pText->Feed(instrument, bytes);
        m_strCommand.append(bytes.substr(0, taken));
        if (m_pText->IsFinished())
        {
            m_bFinished = true;
            // The logged line is the command up to its CR. The start byte is not part of it,
            // because it was fed outside Forward.
            std::string line = m_strCommand.substr(0, m_strCommand.find('\r'));
            Live(instrument).commands.push_back(std::move(line));
        }
        return taken;
    }

    void TakeCorA(CInstrument& instrument)
    {
        SLiveState& state = Live(instrument);
        // Pairs of value bytes form the words high byte first: 01 2C 00 0A FF FF gives 0x012C,
        // 0x000A and 0xFFFF.
        for (size_t k = 0; k < 3; ++k)
            state.corA[k] = static_cast<uint16_t>(static_cast<uint8_t>(m_strValues[2 * k]) << 8 |
                                                  static_cast<uint8_t>(m_strValues[2 * k + 1]));
        ++state.nCorAFrames;
        state.commands.emplace_back(kCorA);
        // The answer goes out here because the text exchange never saw this line. The frame is
        // logged under its six letters, like a text command.
        SendAnswerLine(instrument, kCorA, "ok", instrument.IsCrLf());
    }

    std::unique_ptr<IExchange> m_pText;
    bool m_bStarted = false;
    bool m_bFinished = false;
    bool m_bPassing = false;
    bool m_bCorA = false;
    std::string m_strLine;
    std::string m_strCommand;
    std::string m_strValues;
};

class CLiveFrameDialect final : public IDialect
{
public:
    const char* Name() const override { return "live frames"; }
    std::unique_ptr<IExchange> Begin(CInstrument& instrument, uint8_t first) override
    {
        // Only a first byte of 0x10 is claimed; any other first byte gets a null exchange.
        if (first != kStartByte) return nullptr;
        return std::make_unique<CLiveFrameExchange>(instrument);
    }
};

} // namespace

SLiveState& Live(CInstrument& instrument)
{
    return instrument.State<SLiveState>();
}

bool LiveInBootloader(CInstrument& instrument)
{
    const SLiveState& state = Live(instrument);
    const SBootState& boot = Bootloader(instrument);
    // After a power-on start in the bootloader, it stays there until the boot dialect counts its
    // first exit. Otherwise it runs only after a 0xC9 reset: with a reset at 3 probes and 1 exit,
    // a fourth probe opens it and a second exit closes it.
    if (state.bStartInBootloader) return boot.nExits == 0;
    return state.bResetSeen && boot.nProbes > state.nProbesAtReset && boot.nExits == state.nExitsAtReset;
}

std::span<const STextCommand> LiveTextCommands(bool shortExit)
{
    if (shortExit) return kShortExitCommands;
    return kLongExitCommands;
}

std::span<const SBinaryCommand> LiveBinaryCommands()
{
    return kBinaryCommands;
}

std::unique_ptr<IDialect> MakeLiveFrameDialect()
{
    return std::make_unique<CLiveFrameDialect>();
}

} // namespace wzsim
