/*
 * Answers command 0xC8 from per-instrument SUsMcState. Text sub-commands and other short frames
 * are answered at once. A long-form header answers 0 and arms CRawPayload, whose callback stores
 * the raw payload and sends the configured status answer.
 */
#include "tools/wzsim/models/SanveroMcSim.h"

#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/RawPayload.h"

namespace wzsim
{
namespace
{

constexpr uint8_t kCmdUsMc = 0xC8;
constexpr uint8_t kLongAnswer = 239;

// Status 239 appends a zero byte, the data length in three bytes and all the data; 1 to 238
// appends that many data bytes, fewer if data is shorter; any other status goes alone.
std::string StatusAnswer(uint8_t status, std::string_view data)
{
    std::string out(1, static_cast<char>(status));
    if (status == kLongAnswer)
        out += std::string(1, '\0') + LeBytes(static_cast<uint32_t>(data.size()), 3) + std::string(data);
    else if (status > 0 && status < kLongAnswer)
        out += std::string(data.substr(0, status));
    return out;
}

bool AnswerUsMc(CInstrument& instrument, uint8_t, std::string_view data)
{
    SUsMcState& mc = UsMc(instrument);
    // An empty frame has no sub-command and is declined with false.
    if (data.empty()) return false;
    const uint8_t sub = static_cast<uint8_t>(data[0]);
    if (sub == 14 || sub == 15 || sub == 16)
    {
        mc.texts[sub] = std::string(data.substr(1));
        instrument.SendAnswer(std::string(1, '\0'));
        return true;
    }
    if (sub == 17 && data.size() == 1)
    {
        // The status is the text's length with its closing zero: "MC-2.7" gives status 7 and seven
        // bytes.
        const std::string text = mc.strText17 + std::string(1, '\0');
        instrument.SendAnswer(StatusAnswer(static_cast<uint8_t>(text.size()), text));
        return true;
    }
    // The text sub-commands are always short; of the others, four bytes that announce 64 or more are
    // the long form's header.
    if (data.size() == 4 && GetLe(data, 1, 3) >= SUsMcState::kLongFrom)
    {
        instrument.SendAnswer(std::string(1, '\0'));
        // The announced length, from bytes 1 to 3, is expected raw next.
        CRawPayload::Expect(instrument, GetLe(data, 1, 3), {},
                            [](CInstrument& inst, std::string payload)
                            {
                                SUsMcState& state = UsMc(inst);
                                state.strLongPayload = std::move(payload);
                                ++state.nLongPayloads;
                                inst.SendAnswer(StatusAnswer(state.nLongStatus, state.strLongAnswer));
                            });
        return true;
    }
    instrument.SendAnswer(std::string(1, static_cast<char>(mc.nShortStatus)));
    return true;
}

const SBinaryCommand kBinaryCommands[] = {{kCmdUsMc, &AnswerUsMc}};

} // namespace

SUsMcState& UsMc(CInstrument& instrument)
{
    return instrument.State<SUsMcState>();
}

std::span<const SBinaryCommand> SanveroMcBinaryCommands()
{
    return kBinaryCommands;
}

} // namespace wzsim
