/*
 * Simulates the binary family's raw frames and the Tessima's 0xD0 exchange over per-instrument
 * state held in SRawFrameState. A raw frame is answered only for a command given a length in that
 * state: the payload is collected, stored under its command, and answered with that command's
 * status byte. Two command tables expose these handlers, one for the family and one that also
 * answers 0xD0.
 */
#include "tools/wzsim/models/BinaryFamilySim.h"

#include "tools/wzsim/dialects/RawPayload.h"

namespace wzsim
{
namespace
{

constexpr uint8_t kCmdD0 = 0xD0;

// Only a frame with one data byte can open a raw payload: 0xC1 is the frame byte of both.
bool AnswerRawFrame(CInstrument& instrument, uint8_t command, std::string_view data)
{
    // A command with no entry in lengths is declined (false), so other handling can take the
    // frame.
    SRawFrameState& raw = RawFrames(instrument);
    if (data.size() != 1) return false;
    auto length = raw.lengths.find(command);
    if (length == raw.lengths.end()) return false;
    // The single data byte already read is passed as the start of the payload; the rest, up to the
    // stored length, is collected before the callback runs.
    CRawPayload::Expect(instrument, length->second, std::string(data),
                        [command](CInstrument& inst, std::string payload)
                        {
                            SRawFrameState& state = RawFrames(inst);
                            // Only the last payload of each command is kept; a repeat overwrites
                            // it.
                            state.received[command] = std::move(payload);
                            auto status = state.status.find(command);
                            const uint8_t answer = status == state.status.end() ? 0 : status->second;
                            inst.SendAnswer(std::string(1, static_cast<char>(answer)));
                        });
    return true;
}

// The payload '0' alone asks for the 129 bytes; any other payload is an ordinary command.
bool AnswerD0(CInstrument& instrument, uint8_t, std::string_view data)
{
    if (data != "0") return false;
    const SRawFrameState& raw = RawFrames(instrument);
    // With bD0Short set, the answer is cut to 128 bytes.
    instrument.SendAnswer(raw.bD0Short ? raw.strD0Answer.substr(0, SRawFrameState::kD0Bytes - 1)
                                       : raw.strD0Answer);
    return true;
}

const SBinaryCommand kFamilyCommands[] = {{kEveryCommand, &AnswerRawFrame}};
// The 0xD0 entry comes before the every-command entry.
const SBinaryCommand kTessimaCommands[] = {{kCmdD0, &AnswerD0}, {kEveryCommand, &AnswerRawFrame}};

} // namespace

SRawFrameState::SRawFrameState()
{
    // Byte i is (7i + 3) mod 256: for example byte 0 is 3, byte 1 is 10 and byte 40 is 283 & 0xFF
    // = 27.
    for (size_t i = 0; i < kD0Bytes; ++i)
        strD0Answer += static_cast<char>((i * 7 + 3) & 0xFF);
}

SRawFrameState& RawFrames(CInstrument& instrument)
{
    return instrument.State<SRawFrameState>();
}

std::span<const SBinaryCommand> BinaryFamilyCommands()
{
    return kFamilyCommands;
}

std::span<const SBinaryCommand> TessimaBinaryCommands()
{
    return kTessimaCommands;
}

} // namespace wzsim
