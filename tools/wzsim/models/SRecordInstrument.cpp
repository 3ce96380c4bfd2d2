/*
 * Simulates the bootloader-family instruments on per-instrument SSRecordState. Model-specific
 * binary handlers record what they receive and answer single status bytes, and "@ID@" defers to
 * the common handler unless the bootloader runs. A calibration dialect claims frames that start
 * with 0xC4 and hands them to the binary dialect when the second byte is not 0xC1. Bootloader
 * state is a flag plus a snapshot of Bootloader(instrument).nExits, so leaving the bootloader
 * needs no call into this file.
 */
#include "tools/wzsim/models/SRecordInstrument.h"

#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/dialects/TextDialect.h"

#include <string_view>

namespace wzsim
{
namespace
{

constexpr char kStatusOk = 0;
constexpr char kStatusRefused = static_cast<char>(0xF3);
constexpr char kUnknown = static_cast<char>(0xFE);
constexpr uint8_t kCalibrationFrame = 0xC4;
constexpr uint8_t kCalibrationCommand = 0xC1;

// Built with a count so that status 0 becomes a one-byte string rather than an empty one.
std::string Status(char status)
{
    return std::string(1, status);
}

// A configured refusal answers its status and changes nothing; otherwise the entry is counted and
// the current exit count is snapshot for SRecordInBootloader to compare against.
std::string EnterBootloader(CInstrument& instrument)
{
    SSRecordState& state = SRecord(instrument);
    if (state.refuseEnter) return Status(static_cast<char>(*state.refuseEnter));
    ++state.nEnters;
    state.bInBootloader = true;
    state.nExitsAtEnter = Bootloader(instrument).nExits;
    return Status(kStatusOk);
}

// While the bootloader runs the answer is AnsweredRaw(); otherwise the common "@ID@" handler
// answers, and "?" comes only if the common list has none.
std::string AnswerId(CInstrument& instrument, std::string_view arguments)
{
    if (SRecordInBootloader(instrument)) return AnsweredRaw();
    for (const STextCommand& command : CommonTextCommands())
        if (std::string_view(command.szName) == "@ID@") return command.pfnHandler(instrument, arguments);
    return "?";
}

const STextCommand kTextCommands[] = {{"@ID@", &AnswerId}};

std::optional<std::string> ZediVezCE(CInstrument& instrument, std::string_view data)
{
    // No data enters the bootloader; other data must start with 0x10 and contain ';', and is
    // stored without that first byte, so 0x10 "A1;2" records "A1;2".
    if (data.empty()) return EnterBootloader(instrument);
    if (data.front() != 0x10 || data.find(';') == std::string_view::npos) return Status(kUnknown);
    SRecord(instrument).identityWrites.emplace_back(data.substr(1));
    return Status(kStatusOk);
}

std::optional<std::string> SanveroLab01(CInstrument& instrument, std::string_view data)
{
    if (!data.empty()) return Status(kUnknown);
    return EnterBootloader(instrument);
}

std::optional<std::string> SanveroLab0B(CInstrument& instrument, std::string_view data)
{
    SSRecordState& state = SRecord(instrument);
    // The frame index is taken and the counter advanced before any check, so refused and malformed
    // frames count too; an unset refuseStringFrame never matches.
    const unsigned frame = state.nStringFrames++;
    if (state.refuseStringFrame == frame) return Status(kStatusRefused);
    if (data.size() == 1 && data[0] == 0)
    {
        state.deviceStrings.clear();
        return Status(kStatusOk);
    }
    // A text frame is sub-command, text, closing zero; both ends are dropped, so 0x01 'a' 'b' 0x00
    // stores "ab" under 0x01.
    if (data.size() < 2 || data.back() != 0) return Status(kUnknown);
    state.deviceStrings[static_cast<uint8_t>(data[0])] = std::string(data.substr(1, data.size() - 2));
    return Status(kStatusOk);
}

std::optional<std::string> SanveroLab07(CInstrument& instrument, std::string_view data)
{
    SSRecordState& state = SRecord(instrument);
    if (data.size() != 1) return Status(kUnknown);
    if (static_cast<uint8_t>(data[0]) == 0xFF) return CountedAnswer(state.status);
    if (data[0] == 0x04)
    {
        ++state.nSubcommand4;
        return std::string("\x01\x00", 2);
    }
    return Status(kUnknown);
}

std::optional<std::string> TargetOneD2(CInstrument& instrument, std::string_view data)
{
    if (data.size() != 1) return Status(kUnknown);
    if (data[0] == 0x01) return EnterBootloader(instrument);
    return Status(kUnknown);
}

// The PM-2's 0xD2 also takes 0x04, remote mode.
std::optional<std::string> Pm2D2(CInstrument& instrument, std::string_view data)
{
    // Anything but exactly [0x04] falls through to the shared 0xD2 handling, so [0x01] still
    // enters the bootloader.
    if (data.size() != 1 || data[0] != 0x04) return TargetOneD2(instrument, data);
    SRecord(instrument).bRemoteMode = true;
    return Status(kStatusOk);
}

const SBinaryCommand kZediVez[] = {{0xCE, &AnswerWith<&ZediVezCE>}};
const SBinaryCommand kSanveroLab[] = {{0x01, &AnswerWith<&SanveroLab01>},
                                      {0x0B, &AnswerWith<&SanveroLab0B>},
                                      {0x07, &AnswerWith<&SanveroLab07>}};
const SBinaryCommand kTargetOne[] = {{0xD2, &AnswerWith<&TargetOneD2>}};
const SBinaryCommand kPm2[] = {{0xD2, &AnswerWith<&Pm2D2>}};

// The answer to one calibration code; nothing when it goes unanswered.
std::optional<char> AnswerCalibration(CInstrument& instrument, uint8_t code)
{
    SSRecordState& state = SRecord(instrument);
    state.calibrationCodes.push_back(code);
    if (code == 0xD1 || code == 0xD2)
    {
        if (state.bOverwriteSilent) return std::nullopt;
        // operator[] starts an unseen code at zero failures; with two set, 0xD1 answers 'n', 'n',
        // then 'g' from then on.
        unsigned& failures = state.overwriteFailures[code];
        if (failures > 0)
        {
            --failures;
            return 'n';
        }
        return 'g';
    }
    auto it = state.calibration.find(code);
    // A configured code may map to nothing, which goes unanswered; codes missing from the map get
    // '?'.
    return it == state.calibration.end() ? std::optional<char>('?') : it->second;
}

// 0xC4 opens a binary frame of four data bytes too; only 0xC4 0xC1 is the calibration command, and
// anything else goes on as a binary frame.
class CCalibrationExchange final : public IExchange
{
public:
    // Collects bytes until the second one shows which exchange this is: anything but 0xC1 makes it
    // a binary frame, and all later input goes to that binary exchange. The return value is how
    // many input bytes were taken.
    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        size_t i = 0;
        while (i < input.size() && !m_bFinished)
        {
            if (m_pBinary) return i + m_pBinary->Feed(instrument, input.substr(i));
            m_strBytes += input[i++];
            if (m_strBytes.size() == 2 && static_cast<uint8_t>(m_strBytes[1]) != kCalibrationCommand)
            {
                m_pBinary = MakeBinaryDialect()->Begin(instrument, kCalibrationFrame);
                const size_t taken = m_pBinary->Feed(instrument, m_strBytes);
                // Replayed bytes the binary exchange did not take are given back: two held, one
                // taken, i 2, so 1 is returned.
                if (taken < m_strBytes.size()) return i - (m_strBytes.size() - taken);
            }
            else if (m_strBytes.size() == 3)
            {
                // The third byte is the code; the exchange ends here whether or not an answer is
                // sent.
                m_bFinished = true;
                if (std::optional<char> answer =
                        AnswerCalibration(instrument, static_cast<uint8_t>(m_strBytes[2])))
                    instrument.SendAnswer(std::string(1, *answer));
            }
        }
        return i;
    }
    bool IsFinished() const override { return m_bFinished || (m_pBinary && m_pBinary->IsFinished()); }

private:
    std::string m_strBytes;
    std::unique_ptr<IExchange> m_pBinary;
    bool m_bFinished = false;
};

class CCalibrationDialect final : public IDialect
{
public:
    const char* Name() const override { return "calibration"; }
    std::unique_ptr<IExchange> Begin(CInstrument&, uint8_t first) override
    {
        // Only frames that start with 0xC4 get an exchange; any other first byte is declined with
        // nullptr.
        if (first != kCalibrationFrame) return nullptr;
        return std::make_unique<CCalibrationExchange>();
    }
};

} // namespace

SSRecordState& SRecord(CInstrument& instrument)
{
    return instrument.State<SSRecordState>();
}

bool SRecordInBootloader(CInstrument& instrument)
{
    const SSRecordState& state = SRecord(instrument);
    // Any change of the exit count since entering ends the bootloader without bInBootloader being
    // cleared.
    return state.bInBootloader && Bootloader(instrument).nExits == state.nExitsAtEnter;
}

void StartInBootloader(CInstrument& instrument)
{
    SSRecordState& state = SRecord(instrument);
    state.bInBootloader = true;
    state.nExitsAtEnter = Bootloader(instrument).nExits;
}

std::span<const STextCommand> SRecordTextCommands()
{
    return kTextCommands;
}

std::span<const SBinaryCommand> ZediVezBinaryCommands()
{
    return kZediVez;
}

std::span<const SBinaryCommand> SanveroLabBinaryCommands()
{
    return kSanveroLab;
}

std::span<const SBinaryCommand> TargetOneBinaryCommands()
{
    return kTargetOne;
}

std::span<const SBinaryCommand> Pm2BinaryCommands()
{
    return kPm2;
}

std::unique_ptr<IDialect> MakeCalibrationDialect()
{
    return std::make_unique<CCalibrationDialect>();
}

} // namespace wzsim
