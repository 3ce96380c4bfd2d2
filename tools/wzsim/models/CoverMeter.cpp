/*
 * Simulates the cover meter: binary frames of command 0xD2, a hexadecimal memory monitor, and a BR
 * text command that sets the UART divisor. A frame whose second byte is not 0xD2 is handed whole
 * to the binary dialect. A 0xD2 frame is answered from SCoverState, and sub-command 0x04 switches
 * the line into CMonitorExchange, which reads and writes state.memory until a byte that can only
 * start a new exchange. The divisor set by BR gives the rate the instrument expects on the next
 * command.
 */
#include "tools/wzsim/models/CoverMeter.h"

#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/BootDialect.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wzsim
{
namespace
{

// A frame's first byte is 0xC0 plus the number of data bytes after the command byte.
constexpr uint8_t kFrameBase = 0xC0;
// So first bytes from 0xC1 to 0xEF open a cover-meter frame.
constexpr uint8_t kMaxFrameData = 47;
constexpr uint8_t kCmdCover = 0xD2;
constexpr uint8_t kNothingStored = 243;
constexpr uint8_t kUnknown = 0xFE;
constexpr uint8_t kExtended = 239;
// The expected rate is this clock divided by the divisor.
constexpr unsigned kUartClock = 4000000;
// Every stored record in the record answer has this fixed size, and CoverRecordBytes fills exactly
// this many bytes.
constexpr size_t kRecordSize = 262;

std::string StatusByte(uint8_t status)
{
    return std::string(1, static_cast<char>(status));
}

uint16_t DefaultResetCode()
{
    const char* configured = std::getenv("WZLINK_COVER_RESET_CODE");
    // The environment value is used only when it has exactly four characters; otherwise the
    // built-in default is used. strtoul stops at the first character that is not hexadecimal.
    const char* text =
        configured != nullptr && std::strlen(configured) == 4 ? configured : WZ_DEFAULT_COVER_RESET_CODE;
    return static_cast<uint16_t>(std::strtoul(text, nullptr, 16));
}

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string out;
    char pair[3];
    for (size_t i = 0; i < count; ++i)
    {
        // Two uppercase hex digits per byte, so count bytes give 2·count characters.
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        out += pair;
    }
    return out;
}

int HexValue(char c)
{
    // Only uppercase hex counts as a digit, so 's', 'n' and 't' never clash with digits, and
    // lowercase 'a' to 'f' count as noise.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The monitor: five-character commands until a byte that cannot belong to one.
class CMonitorExchange final : public IExchange
{
public:
    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        size_t i = 0;
        for (; i < input.size() && !m_bFinished; ++i)
        {
            const char c = input[i];
            const bool digit = HexValue(c) >= 0;
            const bool letter = c == 's' || c == 'n' || c == 't';
            if (!digit && !letter)
            {
                // 0x10 and bytes from 0xC0 up open exchanges, so the monitor ends and returns i
                // without consuming that byte. The next exchange then sees it.
                if (static_cast<uint8_t>(c) == 0x10 || static_cast<uint8_t>(c) >= kFrameBase)
                {
                    m_bFinished = true; // this byte starts the next exchange
                    return i;
                }
                // Any other stray byte drops the half-typed command.
                m_strCommand.clear(); // noise
                continue;
            }
            // A letter is only valid as the fifth character, after four hex digits; anywhere else
            // it resets the command.
            if (letter && m_strCommand.size() != 4)
            {
                m_strCommand.clear();
                continue;
            }
            m_strCommand += c;
            if (m_strCommand.size() == 5) Run(instrument);
            // After five characters the command has run, so it is cleared for the next one.
            if (m_strCommand.size() > 4) m_strCommand.clear();
        }
        return i;
    }
    bool IsFinished() const override { return m_bFinished; }

private:
    void Run(CInstrument& instrument)
    {
        SCoverState& state = CoverMeter(instrument);
        const uint16_t value =
            static_cast<uint16_t>(std::strtoul(m_strCommand.substr(0, 4).c_str(), nullptr, 16));
        switch (m_strCommand[4])
        {
        case 's':
            state.nAddress = value;
            break;
        case 't':
            // Writing the reset code to the reset flag address counts a reset and sets the flag to
            // 1 instead of storing the value.
            if (state.nAddress == SCoverState::kResetFlagAddress && value == state.nResetCode)
            {
                ++state.nResets;
                state.nResetReadsLeft = state.nResetReads;
                state.memory[state.nAddress] = 0x01;
            }
            else
            {
                state.memory[state.nAddress] = static_cast<uint8_t>(value);
                // Any other write stores the value low byte first over two addresses. The second
                // address wraps to 0 at 0xFFFF because of the 16-bit cast.
                state.memory[static_cast<uint16_t>(state.nAddress + 1)] = static_cast<uint8_t>(value >> 8);
            }
            break;
        case 'n':
        {
            // After a reset the flag reads 1 for nResetReads reads and is cleared on the next.
            // With nResetReads 2, reads one and two show 01 and read three shows 00.
            if (state.nAddress == SCoverState::kResetFlagAddress && state.memory[state.nAddress] == 0x01)
            {
                if (state.nResetReadsLeft > 0)
                    --state.nResetReadsLeft;
                else
                    state.memory[state.nAddress] = 0;
            }
            // The count is clamped to the end of memory, so a read near the top returns fewer
            // bytes than asked.
            const size_t count = std::min<size_t>(value, state.memory.size() - state.nAddress);
            std::string answer = Hex(&state.memory[state.nAddress], count) + "\r";
            // While nShortAnswers lasts, each read answer is cut to its first character.
            if (state.nShortAnswers > 0)
            {
                --state.nShortAnswers;
                answer.resize(1);
            }
            instrument.SendAnswer(answer);
            break;
        }
        }
    }

    std::string m_strCommand;
    bool m_bFinished = false;
};

// A frame of command 0xD2, or any other binary frame handed on to the binary dialect.
class CCoverExchange final : public IExchange
{
public:
    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        // Once a frame has been handed to the binary dialect, every later byte goes straight to
        // it.
        if (m_pInner) return m_pInner->Feed(instrument, input);
        size_t i = 0;
        while (i < input.size() && !m_bFinished)
        {
            m_strFrame += input[i++];
            // The second byte decides: anything but 0xD2 starts a binary-dialect exchange from the
            // same first byte, and both buffered bytes are replayed to it.
            if (m_strFrame.size() == 2 && static_cast<uint8_t>(m_strFrame[1]) != kCmdCover)
            {
                m_pInner = MakeBinaryDialect()->Begin(instrument, static_cast<uint8_t>(m_strFrame[0]));
                m_pInner->Feed(instrument, m_strFrame);
                // The return value counts the bytes this call consumed: those already buffered
                // plus whatever the inner exchange takes from the rest.
                return i + (input.size() > i ? m_pInner->Feed(instrument, input.substr(i)) : 0);
            }
            // A frame is complete at 2 + n bytes, where n is the first byte minus 0xC0. For
            // example, 0xC3 means 3 data bytes and a 5-byte frame. Begin refuses 0xC0, so data
            // always holds at least the sub-command byte.
            if (m_strFrame.size() == 2u + (static_cast<uint8_t>(m_strFrame[0]) - kFrameBase))
            {
                m_bFinished = true;
                Answer(instrument, std::string_view(m_strFrame).substr(2));
            }
        }
        return i;
    }
    bool IsFinished() const override { return m_pInner ? m_pInner->IsFinished() : m_bFinished; }

private:
    void Answer(CInstrument& instrument, std::string_view data)
    {
        SCoverState& state = CoverMeter(instrument);
        const uint8_t sub = static_cast<uint8_t>(data[0]);
        switch (sub)
        {
        case 0x01:
            ++state.nBootEntries;
            return instrument.SendAnswer(StatusByte(0));
        case '1':
            ++state.nDigit1;
            return instrument.SendAnswer(StatusByte(0));
        case '2':
            ++state.nDigit2;
            return instrument.SendAnswer(StatusByte(0));
        case '3':
            return instrument.SendAnswer(CountedAnswer(state.strText));
        case '0':
        {
            // The bytes after '0' must hold "key;value"; without a ';' the frame is answered with
            // kUnknown and nothing is stored.
            const std::string_view pair = data.substr(1);
            const size_t split = pair.find(';');
            if (split == std::string_view::npos) return instrument.SendAnswer(StatusByte(kUnknown));
            state.pairs.emplace_back(pair.substr(0, split), pair.substr(split + 1));
            return instrument.SendAnswer(StatusByte(0));
        }
        case '4':
            // The nine bytes include the '4' itself, and the whole frame data is stored as
            // strSwitch.
            if (data.size() != 9) return instrument.SendAnswer(StatusByte(kUnknown));
            state.strSwitch = std::string(data);
            return instrument.SendAnswer(StatusByte(0));
        case 0x13:
            return instrument.SendAnswer(CountedAnswer(std::string(1, static_cast<char>(state.nStatusByte))));
        case 0x06:
            return instrument.SendAnswer(
                CountedAnswer(std::string(1, static_cast<char>(state.nCheckAnswer))));
        case 0x02:
            ++state.nRuns;
            // A run arms nRunPolls busy answers. With nRunPolls 2, the polls answer busy, busy,
            // then idle, unless bRunNeverEnds keeps them busy.
            state.nPollsLeft = state.nRunPolls;
            return instrument.SendAnswer(StatusByte(0));
        case 0x05:
        {
            const bool busy = state.bRunNeverEnds || state.nPollsLeft > 0;
            if (state.nPollsLeft > 0) --state.nPollsLeft;
            return instrument.SendAnswer(CountedAnswer(std::string(1, busy ? '\x01' : '\0')));
        }
        case 0x04:
            ++state.nMonitorEntries;
            // The rest of the line now belongs to the monitor until it meets a byte that starts
            // another exchange.
            return instrument.Continue(std::make_unique<CMonitorExchange>());
        case 0x12:
            return SendRecords(instrument, state);
        case 0x10:
            return SendTexts(instrument, state);
        default:
            return instrument.SendAnswer(StatusByte(kUnknown));
        }
    }

    static void SendBlock(CInstrument& instrument, const std::string& data)
    {
        // kExtended comes first, then the block built by ExtendedBlock.
        instrument.SendAnswer(std::string(1, static_cast<char>(kExtended)) + ExtendedBlock(2, data));
    }

    static void SendRecords(CInstrument& instrument, const SCoverState& state)
    {
        // A preset recordAnswer is sent as it is, in place of the stored records.
        if (state.recordAnswer) return instrument.SendAnswer(*state.recordAnswer);
        if (state.records.empty()) return instrument.SendAnswer(StatusByte(kNothingStored));
        std::string data =
            "\x01" + LeBytes(static_cast<uint32_t>(state.records.size()), 2) + LeBytes(kRecordSize, 2);
        for (const std::string& record : state.records)
            data += record;
        SendBlock(instrument, data);
    }

    static void SendTexts(CInstrument& instrument, const SCoverState& state)
    {
        if (state.texts.empty()) return instrument.SendAnswer(StatusByte(kNothingStored));
        // The text block is "1;", the number of texts and ';', then each text followed by "<eof>".
        std::string data = "1;" + std::to_string(state.texts.size()) + ";";
        for (const std::string& text : state.texts)
            data += text + "<eof>";
        SendBlock(instrument, data);
    }

    std::string m_strFrame;
    std::unique_ptr<IExchange> m_pInner;
    bool m_bFinished = false;
};

class CCoverMeterDialect final : public IDialect
{
public:
    const char* Name() const override { return "cover meter"; }
    std::unique_ptr<IExchange> Begin(CInstrument&, uint8_t first) override
    {
        // Takes only first bytes 0xC1 to 0xEF; any other byte is left to other dialects.
        if (first <= kFrameBase || first > kFrameBase + kMaxFrameData) return nullptr;
        return std::make_unique<CCoverExchange>();
    }
    void Attach(CInstrument& instrument) override
    {
        // The current divisor sets the expected rate from the moment the dialect is attached.
        instrument.SetExpectedRate(kUartClock / CoverMeter(instrument).nDivisor);
        // The host probes the starting bootloader blind and reads nothing after the probes.
        Bootloader(instrument).bQuietProbes = true;
    }
};

std::string BaudRate(CInstrument& instrument, std::string_view arguments)
{
    SCoverState& state = CoverMeter(instrument);
    char digits[8];
    if (arguments == "?")
    {
        // bRefuseRateQuery makes the query answer "?" as an unknown command would.
        if (state.bRefuseRateQuery) return "?";
        // The divisor is answered as three digits; for example, 26 gives "026".
        std::snprintf(digits, sizeof digits, "%03u", state.nDivisor);
        return digits;
    }
    // A setting must be exactly three decimal digits.
    if (arguments.size() != 3 ||
        !std::all_of(arguments.begin(), arguments.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "?";
    const unsigned divisor = static_cast<unsigned>(std::stoul(std::string(arguments)));
    // Zero is refused because the divisor divides the UART clock.
    if (divisor == 0) return "?";
    // bKeepRate acknowledges the setting but keeps the old divisor and rate.
    if (state.bKeepRate) return "OK";
    state.nDivisor = divisor;
    // The answer still goes out at the old rate; the UART switches for the next command.
    instrument.SetExpectedRate(kUartClock / divisor);
    return "OK";
}

constexpr STextCommand kTextCommands[] = {{"BR", &BaudRate}};

// One stored set of each form, as the instrument of the program holds them.
const char kStoredText[] = "Ostrevanda+ Data File Version       ;;;'1.0\r\n"
                           "\r\n"
                           "Instrument Data\r\n"
                           "    Name                            ;;;Ostrevanda\r\n"
                           "    Serial Number                   ;;;OS20-006-1183\r\n"
                           "    Software Version                ;;;'1.12.0\r\n"
                           "    Hardware Index                  ;;;3.0\r\n"
                           "    Signature                       ;;;'06020001\r\n"
                           "\r\n"
                           "Settings\r\n"
                           "    Regional                        ;;;Metric\r\n"
                           "    Data Storage Mode               ;;;Manual\r\n"
                           "    Raw Default Bar Diameter [mm]   ;;;'16\r\n"
                           "    Default Bar Diameter [mm]       ;;;'16\r\n"
                           "    Neighboring Bar Correction [mm] ;;;'-\r\n"
                           "\r\n"
                           "Comment\r\n"
                           "    \"North wall\"\r\n"
                           "\r\n"
                           "\r\n"
                           "\r\n"
                           "Data\r\n"
                           "    Object Number                   ;;;3\r\n"
                           "    Object Name                     ;;;\"Wall N\"\r\n"
                           "    Date                            ;;;'1.6.2025  9:30:0\r\n"
                           "    # of Measurements               ;;;2\r\n"
                           "\r\n"
                           "\r\n"
                           "Number            ;Cover [mm]        ;Diameter [mm]     ;Raw Diameter [mm] \r\n"
                           "------------------;------------------;------------------;------------------\r\n"
                           " 1                ; 35               ;16                ;16\r\n"
                           " 2                ; 41               ;16                ;17\r\n";

} // namespace

SCoverState::SCoverState() : nResetCode(DefaultResetCode())
{
    // Fills 44 bytes from kBlockAddress with 0xA0, 0xA1, and so on, so reads of that block have
    // known contents.
    for (size_t i = 0; i < 44; ++i)
        memory[kBlockAddress + i] = static_cast<uint8_t>(0xA0 + i);
    SCoverRecord record{.strName = "Ostrevanda",
                        .strSerial = "OS20-006-1183",
                        .strSoftware = "1.12.0",
                        .strHardware = "3.0",
                        .strSignature = "06020001",
                        .nDefaultBar = 16,
                        .nObjectNumber = 4,
                        .nCount = 2,
                        .covers = {{35, 16}, {41, 17}}};
    // One stored record and one stored text, so both read-outs have data until a test empties
    // them.
    records.push_back(CoverRecordBytes(record));
    texts.emplace_back(kStoredText);
}

SCoverState& CoverMeter(CInstrument& instrument)
{
    return instrument.State<SCoverState>();
}

std::string CoverRecordBytes(const SCoverRecord& r)
{
    // The record starts as 262 zero bytes, so a short text field stays padded with zeros.
    std::string bytes(kRecordSize, '\0');
    auto put = [&](size_t at, size_t size, const std::string& text)
    { bytes.replace(at, std::min(size, text.size()), text.substr(0, size)); };
    bytes[0] = static_cast<char>(r.nMajor);
    bytes[1] = static_cast<char>(r.nMinor);
    put(2, 16, r.strName);
    put(18, 16, r.strSerial);
    put(34, 9, r.strSoftware);
    put(43, 5, r.strHardware);
    put(48, 9, r.strSignature);
    bytes[57] = static_cast<char>(r.nUnit);
    bytes[58] = r.cStorage;
    bytes[59] = static_cast<char>(r.nDefaultBar);
    bytes[60] = static_cast<char>(r.nCorrection);
    // The object number takes the two bytes at offsets 61 and 62.
    bytes.replace(61, 2, LeBytes(r.nObjectNumber, 2));
    bytes[63] = static_cast<char>(r.nCount);
    // At most 99 readings fit. The first values sit at 64 to 162 and the second values at 163 to
    // 261, which ends exactly at the 262-byte record size.
    for (size_t i = 0; i < r.covers.size() && i < 99; ++i)
    {
        bytes[64 + i] = static_cast<char>(r.covers[i].first);
        bytes[163 + i] = static_cast<char>(r.covers[i].second);
    }
    return bytes;
}

std::span<const STextCommand> CoverMeterTextCommands()
{
    return kTextCommands;
}

std::unique_ptr<IDialect> MakeCoverMeterDialect()
{
    return std::make_unique<CCoverMeterDialect>();
}

} // namespace wzsim
