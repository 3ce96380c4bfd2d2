#include "tools/wzsim/dialects/BootDialect.h"

#include "tools/wzsim/dialects/LittleEndian.h"
#include "tools/wzsim/dialects/WireFormat.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace wzsim
{
namespace
{

constexpr char kLineStart = 'S';
constexpr char kNak = wire::kRefused;
constexpr char kTextStart = 0x10;
// The longest S-record is 4 + 2 * 255 characters; a line far longer is not one.
constexpr size_t kMaxLine = 600;
// Longer module payloads are not taken in.
constexpr size_t kMaxModulePayload = 1024;
// What the module says when its bootloader starts: 8 payload bytes, 15 bytes in all.
constexpr std::string_view kModuleHello = "BTBL0102";
// What AnswerControl gives for a frame the bootloader takes without answering.
const std::string kNoAnswer("\0none", 5);

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Hexadecimal pairs into bytes; nothing for an odd count or a bad digit.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view digits)
{
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
    {
        const int high = HexValue(digits[i]);
        const int low = HexValue(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string AsText(std::span<const uint8_t> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The fault for the answer about to be given, counting it.
SBootFaults::EKind TakeFault(SBootState& state)
{
    const uint64_t index = state.nAnswers++;
    const SBootFaults& faults = state.faults;
    const bool hit = index >= faults.nFrom && index - faults.nFrom < faults.nCount;
    return hit ? faults.eKind : SBootFaults::EKind::None;
}

// ---- Instrument bootloader ----

// Count, address, data and checksum of an S-record after its type digit; the address size by type.
std::optional<size_t> AddressSize(char type)
{
    switch (type)
    {
    case '0':
    case '1':
    case '5':
    case '9':
        return 2;
    case '2':
    case '6':
    case '8':
        return 3;
    case '3':
    case '7':
        return 4;
    default:
        return std::nullopt;
    }
}

// The bytes after "S<type>" when their count and checksum are right.
std::optional<std::vector<uint8_t>> CheckedRecordBytes(std::string_view line)
{
    std::optional<std::vector<uint8_t>> bytes = DecodeHex(line.substr(2));
    if (!bytes || bytes->size() < 2 || (*bytes)[0] != bytes->size() - 1) return std::nullopt;
    unsigned sum = 0;
    for (uint8_t b : *bytes)
        sum += b;
    // Count, address, data and the check itself add up to 0xFF.
    if ((sum & 0xFF) != 0xFF) return std::nullopt;
    return bytes;
}

std::string Identification(const SModel& model)
{
    std::string text;
    for (const SField& field : model.identity)
        text += (text.empty() ? "" : ";") + std::string(field.szValue);
    return text;
}

// The answer of a control frame; empty when the frame is not one the bootloader knows.
std::string AnswerControl(CInstrument& instrument, SBootState& state, std::string_view line)
{
    const wire::SControlFrame* frame = wire::FindControlFrame(line);
    if (!frame) return {};
    const std::string ack(1, frame->answer);
    switch (frame->eKind)
    {
    case wire::EControl::Probe:
        ++state.nProbes;
        // A bootloader that does not announce itself takes the probe without an answer.
        if ((instrument.Model().nDialects & dlProbeAnswer) == 0) return kNoAnswer;
        return ack;
    case wire::EControl::SelectTarget1:
        state.nTarget = 1;
        return ack;
    case wire::EControl::SelectTarget2:
        state.nTarget = 2;
        return ack;
    case wire::EControl::LeaveTarget1:
    case wire::EControl::LeaveTarget2:
        state.nTarget = 0;
        return ack;
    case wire::EControl::Identify:
        ++state.nIdentifies;
        return Identification(instrument.Model());
    case wire::EControl::Erase:
        ++state.nErases;
        state.memory.clear();
        return ack;
    case wire::EControl::Verify:
        ++state.nVerifies;
        return ack;
    case wire::EControl::Exit:
        ++state.nExits;
        state.nTarget = 0;
        return ack;
    }
    return {};
}

bool IsProbe(std::string_view line)
{
    const wire::SControlFrame* frame = wire::FindControlFrame(line);
    return frame && frame->eKind == wire::EControl::Probe;
}

// Programs the record and says whether it was sound.
bool TakeRecord(SBootState& state, std::string_view line, bool program)
{
    std::optional<size_t> addressSize = AddressSize(line[1]);
    std::optional<std::vector<uint8_t>> bytes = CheckedRecordBytes(line);
    if (!addressSize || !bytes || bytes->size() < 2 + *addressSize) return false;
    if (program && line[1] >= '1' && line[1] <= '3')
    {
        uint32_t address = 0;
        for (size_t i = 0; i < *addressSize; ++i)
            address = address << 8 | (*bytes)[1 + i];
        state.memory[address] =
            AsText(std::span(*bytes).subspan(1 + *addressSize, bytes->size() - 2 - *addressSize));
    }
    return true;
}

void AnswerLine(CInstrument& instrument, std::string_view line)
{
    SBootState& state = Bootloader(instrument);
    const bool record = line.size() >= 2 && line[1] >= '0' && line[1] <= '9';
    const SBootFaults::EKind fault = TakeFault(state);
    if (fault == SBootFaults::EKind::NoAck) return;
    if (fault != SBootFaults::EKind::None)
    {
        instrument.SendAnswer(std::string(1, kNak));
        return;
    }
    std::string answer;
    if (record)
    {
        const bool sound = line.size() <= kMaxLine && TakeRecord(state, line, true);
        ++(sound ? state.nRecords : state.nRejected);
        answer = sound ? std::string(1, wire::kRecordAck) : std::string(1, kNak);
    }
    else if (state.bQuietProbes && IsProbe(line))
    {
        ++state.nProbes;
        return;
    }
    else
    {
        answer = line.size() <= kMaxLine ? AnswerControl(instrument, state, line) : std::string();
        if (answer == kNoAnswer) return;
        if (answer.empty()) answer = std::string(1, kNak);
    }
    instrument.SendAnswer(answer);
}

class CLineExchange final : public IExchange
{
public:
    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        for (size_t i = 0; i < input.size(); ++i)
        {
            if (input[i] == kTextStart)
            {
                // A text command: the "S" was noise, not a bootloader line.
                m_bFinished = true;
                return i;
            }
            if (input[i] == '\r' || input[i] == '\n')
            {
                m_bFinished = true;
                AnswerLine(instrument, m_strLine);
                return i + 1;
            }
            // An overlong line is not kept whole; one byte past the limit marks it.
            if (m_strLine.size() <= kMaxLine) m_strLine += input[i];
        }
        return input.size();
    }
    bool IsFinished() const override { return m_bFinished; }

private:
    std::string m_strLine;
    bool m_bFinished = false;
};

// ---- Module bootloader ----

std::string Acknowledgement(SBootFaults::EKind fault)
{
    if (fault == SBootFaults::EKind::WrongAck) return ModuleNak();
    std::string ack(wire::kModuleAck);
    if (fault == SBootFaults::EKind::BadChecksum) ack[4] = static_cast<char>(0xFE);
    return ack;
}

// The answer to a sound frame; empty for a command the module does not know or a payload that does
// not suit it.
std::string AnswerModuleCommand(SBootState& state, uint8_t command, std::string_view payload)
{
    switch (command)
    {
    case wire::kModuleData:
        if (payload.size() != wire::kModuleDataPayload) return {};
        state.strModulePending += payload;
        return std::string(wire::kModuleAck);
    case wire::kModuleAddress:
    {
        if (payload.size() != wire::kModuleAddressPayload) return {};
        // On the wire A0, A2, A1; the address reads A0 A1 A2.
        const uint32_t address = static_cast<uint8_t>(payload[0]) << 16 |
                                 static_cast<uint8_t>(payload[2]) << 8 | static_cast<uint8_t>(payload[1]);
        state.moduleMemory[address] = std::move(state.strModulePending);
        state.strModulePending.clear();
        return std::string(wire::kModuleAck);
    }
    case wire::kModuleEnter:
        return wire::ModuleFrame(wire::kModuleEnter, kModuleHello);
    case wire::kModuleLeave:
        state.strModulePending.clear();
        return std::string(wire::kModuleAck);
    default:
        return {};
    }
}

void AnswerModuleFrame(CInstrument& instrument, std::string_view frame, bool sound)
{
    SBootState& state = Bootloader(instrument);
    const SBootFaults::EKind fault = TakeFault(state);
    std::string answer;
    if (sound && fault == SBootFaults::EKind::None)
        answer = AnswerModuleCommand(
            state, static_cast<uint8_t>(frame[1]),
            frame.substr(wire::kModuleHeaderSize, frame.size() - wire::kModuleFrameOverhead));
    if (answer.empty())
    {
        // Not taken: the host starts the record again from its first data frame.
        state.strModulePending.clear();
        ++state.nModuleRejected;
        if (fault == SBootFaults::EKind::NoAck) return;
        instrument.SendAnswer(fault == SBootFaults::EKind::None ? ModuleNak() : Acknowledgement(fault));
        return;
    }
    ++state.nModuleFrames;
    instrument.SendAnswer(answer);
}

class CModuleExchange final : public IExchange
{
public:
    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        size_t i = 0;
        while (i < input.size() && !m_bFinished)
        {
            m_strFrame += input[i++];
            if (m_strFrame.size() == wire::kModuleHeaderSize)
            {
                const size_t length = GetLe(m_strFrame, 2, 2);
                if (length > kMaxModulePayload)
                {
                    // No frame of this module: refuse it at once and let the rest of the bytes drop.
                    Finish(instrument, false);
                    break;
                }
                m_nNeed = length + wire::kModuleFrameOverhead;
            }
            if (m_strFrame.size() == m_nNeed) Finish(instrument, IsSound());
        }
        return i;
    }
    bool IsFinished() const override { return m_bFinished; }

private:
    bool IsSound() const
    {
        const size_t checkAt = m_strFrame.size() - 3;
        return static_cast<uint8_t>(m_strFrame.back()) == wire::kModuleEtb &&
               GetLe(m_strFrame, checkAt, 2) ==
                   wire::ModuleChecksum(std::string_view(m_strFrame).substr(0, checkAt));
    }

    void Finish(CInstrument& instrument, bool sound)
    {
        m_bFinished = true;
        AnswerModuleFrame(instrument, m_strFrame, sound);
    }

    std::string m_strFrame;
    size_t m_nNeed = SIZE_MAX;
    bool m_bFinished = false;
};

class CBootDialect final : public IDialect
{
public:
    const char* Name() const override { return "bootloader"; }
    std::unique_ptr<IExchange> Begin(CInstrument&, uint8_t first) override
    {
        if (first == kLineStart) return std::make_unique<CLineExchange>();
        if (first == wire::kModuleSoh) return std::make_unique<CModuleExchange>();
        return nullptr;
    }
};

} // namespace

SBootState& Bootloader(CInstrument& instrument)
{
    return instrument.State<SBootState>();
}

void SetBootFaults(CInstrument& instrument, const SBootFaults& faults)
{
    SBootState& state = Bootloader(instrument);
    state.faults = faults;
    state.nAnswers = 0;
}

std::string ModuleNak()
{
    return wire::ModuleFrame(wire::kModuleNak, {});
}

std::unique_ptr<IDialect> MakeBootDialect()
{
    return std::make_unique<CBootDialect>();
}

} // namespace wzsim
