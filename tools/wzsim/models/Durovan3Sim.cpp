/*
 * Simulates the Durovan 3's probe through two binary commands and one text query, all sharing the
 * SProbeState kept in the instrument. Register (0xE0) sets and clears registers. The parameter
 * block (0xF3) opens only while registers 0x09, 0xF0 and 0xF4 are all set, and a write is held in
 * pending until a separate commit copies it into the block. "PNAM?" counts its polls from the last
 * set of 0xF0 and reports the probe ready once nReadyAfterPolls of them have been made.
 */
#include "tools/wzsim/models/Durovan3Sim.h"

#include "tools/wzsim/dialects/BinaryDialect.h"

namespace wzsim
{
namespace
{

constexpr uint8_t kCmdRegister = 0xE0;
constexpr uint8_t kCmdBlock = 0xF3;
constexpr uint8_t kRegisterSub = 0x0B;
constexpr uint8_t kRegProbe = 0xF0;
constexpr uint8_t kRegParamMode = 0xF4;
constexpr uint8_t kRegBlock = 0x09;
constexpr uint8_t kBlockRead = 0x0A;
constexpr uint8_t kBlockWrite = 0x12;
constexpr uint8_t kBlockCommit = 0x1A;
constexpr uint8_t kBlockArea = 0xF0;
constexpr char kError = static_cast<char>(0xF3);

// The words of a probe as delivered: 220.00, 10.000, 12.000, resistances 9808 ... and 0.06500.
constexpr uint16_t kFactoryWords[10] = {22000, 10000, 12000, 613, 2500, 1000, 1250, 800, 31250, 6500};

// Expects exactly four data bytes: sub-command 0x0B, the register, a set (non-zero) or clear
// (zero) flag, and a fourth byte that is not read. Refusal applies only to sets, and a refused set
// leaves no history entry; clearing a register that is not set is still logged and answered.
std::optional<std::string> Register(CInstrument& instrument, std::string_view data)
{
    SProbeState& probe = Probe(instrument);
    if (data.size() != 4 || static_cast<uint8_t>(data[0]) != kRegisterSub) return std::string(1, kError);
    const uint8_t reg = static_cast<uint8_t>(data[1]);
    const bool on = data[2] != 0;
    if (on && probe.refused.count(reg)) return std::string(1, kError);
    probe.history.emplace_back(reg, on);
    if (on)
    {
        probe.registers.insert(reg);
        // Setting 0xF0 again, even while it is already set, restarts the "PNAM?" wake-up count.
        if (reg == kRegProbe) probe.nPolls = 0;
    }
    else
        probe.registers.erase(reg);
    return CountedAnswer(std::string(4, '\0'));
}

std::optional<std::string> Block(CInstrument& instrument, std::string_view data)
{
    SProbeState& probe = Probe(instrument);
    const bool open = probe.registers.count(kRegBlock) && probe.registers.count(kRegProbe) &&
                      probe.registers.count(kRegParamMode);
    if (!open || data.size() < 2 || static_cast<uint8_t>(data[1]) != kBlockArea)
        return std::string(1, kError);
    const uint8_t sub = static_cast<uint8_t>(data[0]);
    // Read and write carry 0x00 and the block size (20) after the address byte; commit carries
    // nothing more.
    const bool sized =
        data.size() >= 4 && data[2] == 0 && static_cast<uint8_t>(data[3]) == SProbeState::kBlockBytes;
    if (sub == kBlockRead && data.size() == 4 && sized)
        return CountedAnswer(
            std::string_view(reinterpret_cast<const char*>(probe.block.data()), probe.block.size()));
    // A write needs 24 bytes in all and only stages the data, so a read still answers the old
    // block until a commit; a second write replaces the staged one.
    if (sub == kBlockWrite && data.size() == 4 + SProbeState::kBlockBytes && sized)
    {
        std::array<uint8_t, SProbeState::kBlockBytes> written;
        for (size_t i = 0; i < written.size(); ++i)
            written[i] = static_cast<uint8_t>(data[4 + i]);
        probe.pending = written;
        return CountedAnswer(std::string(1, static_cast<char>(SProbeState::kBlockBytes)));
    }
    // Commit without a staged write is an error, and its success answer is a bare zero byte rather
    // than a counted answer.
    if (sub == kBlockCommit && data.size() == 2 && probe.pending)
    {
        probe.block = *probe.pending;
        probe.pending.reset();
        ++probe.nCommits;
        return std::string(1, '\0');
    }
    return std::string(1, kError);
}

const SBinaryCommand kBinaryCommands[] = {{kCmdRegister, &AnswerWith<&Register>},
                                          {kCmdBlock, &AnswerWith<&Block>}};

} // namespace

SProbeState::SProbeState()
{
    // Words go in low byte first: 22000 (0x55F0) gives block[0] = 0xF0 and block[1] = 0x55.
    for (size_t i = 0; i < 10; ++i)
    {
        block[2 * i] = static_cast<uint8_t>(kFactoryWords[i]);
        block[2 * i + 1] = static_cast<uint8_t>(kFactoryWords[i] >> 8);
    }
}

SProbeState& Probe(CInstrument& instrument)
{
    return instrument.State<SProbeState>();
}

// The probe answers its type once it is in parameter mode and has had time to wake up.
std::string AnswerProbeName(CInstrument& instrument, std::string_view)
{
    SProbeState& probe = Probe(instrument);
    const bool powered = probe.registers.count(kRegParamMode) && probe.registers.count(kRegProbe);
    if (!powered) return "NONE";
    // Polls are counted only while powered; with the default of 2, the first poll after setting
    // 0xF0 answers "WAIT" and the second "TA-32".
    ++probe.nPolls;
    return !probe.bNeverReady && probe.nPolls >= probe.nReadyAfterPolls ? "TA-32" : "WAIT";
}

std::span<const SBinaryCommand> Durovan3BinaryCommands()
{
    return kBinaryCommands;
}

} // namespace wzsim
