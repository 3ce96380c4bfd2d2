/*
 * Simulates the binary protocol, whose frames start with a count byte 0xC0 + n followed by a
 * command byte and n data bytes. CBinaryDialect claims a lead byte in 0xC0..0xEF and creates a
 * CBinaryExchange for that frame. Feed gathers exactly the bytes the current phase needs and
 * Complete dispatches: first the engine's commands (0xF1 signature, 0xF4 mode, 0xF6 resync, 0xF8
 * firmware), then the model's ownBinary rows, then answers a test programmed. Firmware commands
 * keep the exchange open for further phases (parameter block, whole data, chunks) carrying payload
 * and CRC bytes behind the frame. Counters, faults and results persist in the instrument's
 * SBinaryState, reached through Binary.
 */
#include "tools/wzsim/dialects/BinaryDialect.h"

#include "tools/wzsim/dialects/WireFormat.h"

#include <algorithm>
#include <cstdlib>

namespace wzsim
{
namespace
{

constexpr uint8_t kFrameBase = 0xC0;
// The largest n in the count byte, so lead bytes run from 0xC0 to 0xEF.
constexpr uint8_t kMaxFrameData = 47;
// The lead byte of an extended answer, sent before ExtendedBlock's bytes.
constexpr uint8_t kExtended = 239;
// The single byte sent for a command or sub-command nothing answers, and for malformed mode or
// firmware frames.
constexpr uint8_t kUnknownCommand = 0xFE;
constexpr uint8_t kCmdSignature = 0xF1;
constexpr uint8_t kCmdMode = 0xF4;
constexpr uint8_t kCmdResync = 0xF6;
constexpr uint8_t kCmdFirmware = 0xF8;

// The check of the firmware commands: one check for the parameter block and whole data (CRC-16 wins),
// every check the type names for a chunk.
std::string FirmwareCheck(std::string_view data, int checksumType, bool both)
{
    std::string check;
    // Bit 0 adds the 2-byte CRC-16 first.
    if (checksumType & 1) check += LeBytes(wire::Crc16Arc(data), 2);
    // CRC-32 follows only for a chunk (both) or when CRC-16 is not selected. Example: type 3 gives
    // 2 check bytes for the parameter block or whole data but 6 for a chunk; type 2 gives 4 either
    // way; type 0 gives none.
    if ((checksumType & 2) && (both || !(checksumType & 1))) check += LeBytes(wire::Crc32(data), 4);
    return check;
}

size_t FirmwareCheckSize(int checksumType, bool both)
{
    // The check's length depends only on the type and both, so computing it over no data yields
    // the size.
    return FirmwareCheck({}, checksumType, both).size();
}

uint32_t ModelSignature(const SModel& model)
{
    // Parses the signature field as hex, e.g. "03010204" becomes 0x03010204.
    return static_cast<uint32_t>(std::strtoul(std::string(model.Field("signature")).c_str(), nullptr, 16));
}

// Lives for one frame and the firmware payload behind it; once finished it takes no more bytes.
class CBinaryExchange final : public IExchange
{
public:
    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        size_t i = 0;
        while (i < input.size() && !m_bFinished)
        {
            // Up to the end of the part the exchange waits for, in one piece: a megabyte of firmware
            // data a byte at a time would make the simulator, not the host, the slow end of a transfer.
            const size_t take =
                std::min(m_nNeed > m_strBytes.size() ? m_nNeed - m_strBytes.size() : 1, input.size() - i);
            m_strBytes.append(input.substr(i, take));
            i += take;
            if (m_strBytes.size() == m_nNeed) Complete(instrument);
        }
        // Bytes after the point where the exchange finished are not consumed.
        return i;
    }
    bool IsFinished() const override { return m_bFinished; }

private:
    enum class EPhase
    {
        Frame,
        ParamBlock,
        WholeData,
        Chunk
    };

    void Expect(EPhase phase, size_t count)
    {
        m_ePhase = phase;
        m_strBytes.clear();
        m_nNeed = count;
    }

    void Complete(CInstrument& instrument)
    {
        switch (m_ePhase)
        {
        case EPhase::Frame:
            // Only the first completion at 2 bytes reads the count; lead 0xC2 raises the need to
            // 4, while 0xC0 leaves it at 2 and the frame is complete at once.
            if (m_strBytes.size() == 2 && m_nNeed == 2)
                m_nNeed = 2 + (static_cast<uint8_t>(m_strBytes[0]) - kFrameBase);
            if (m_strBytes.size() == m_nNeed) OnFrame(instrument);
            break;
        case EPhase::ParamBlock:
            OnParamBlock(instrument);
            break;
        case EPhase::WholeData:
            OnWholeData(instrument);
            break;
        case EPhase::Chunk:
            OnChunk(instrument);
            break;
        }
    }

    void Finish() { m_bFinished = true; }

    // The status after a firmware step, as the faults let it through; false when it was not success.
    bool SendFirmwareStatus(CInstrument& instrument, bool ok)
    {
        SBinaryState& state = Binary(instrument);
        // A withheld status uses up one count and sends nothing; returning false stops the caller
        // from recording the step.
        if (state.faults.nWithholdStatus > 0)
        {
            --state.faults.nWithholdStatus;
            return false;
        }
        if (state.faults.nWrongStatus > 0)
        {
            --state.faults.nWrongStatus;
            // A wrong-status fault sends the error status even though the data checked out, and
            // the step is not recorded.
            ok = false;
        }
        instrument.SendAnswer(std::string(1, static_cast<char>(ok ? 0 : SBinaryState::kErrorStatus)));
        return ok;
    }

    void OnFrame(CInstrument& instrument)
    {
        const uint8_t command = static_cast<uint8_t>(m_strBytes[1]);
        // The data bytes after the count and command bytes, shared by all answer methods.
        m_strData = m_strBytes.substr(2);
        switch (command)
        {
        case kCmdSignature:
            return AnswerSignature(instrument);
        case kCmdMode:
            return AnswerMode(instrument);
        case kCmdResync:
            return AnswerResync(instrument);
        case kCmdFirmware:
            return AnswerFirmware(instrument);
        default:
            // Finished before the model and programmed answers run, so the exchange ends with this
            // frame whatever they send.
            Finish();
            if (AnswerModelCommand(instrument, command)) return;
            return AnswerProgrammed(instrument, command);
        }
    }

    void AnswerSignature(CInstrument& instrument)
    {
        SBinaryState& state = Binary(instrument);
        instrument.SendAnswer(
            CountedAnswer(LeBytes(state.signature.value_or(ModelSignature(instrument.Model())), 4)));
        Finish();
    }

    void AnswerMode(CInstrument& instrument)
    {
        SBinaryState& state = Binary(instrument);
        Finish();
        // A mode frame must carry exactly a sub-command and one argument byte.
        if (m_strData.size() != 2)
            return instrument.SendAnswer(std::string(1, static_cast<char>(kUnknownCommand)));
        const uint8_t sub = static_cast<uint8_t>(m_strData[0]);
        const uint8_t arg = static_cast<uint8_t>(m_strData[1]);
        // Only the low nibble indexes the per-mode tables; sub-command 0x01 compares the whole
        // argument byte instead.
        const uint8_t m = arg & 0x0F;
        switch (sub)
        {
        case 0x00:
            return instrument.SendAnswer(CountedAnswer(std::string(1, (state.nKnownModes >> m) & 1 ? 1 : 0)));
        case 0x01:
            return instrument.SendAnswer(CountedAnswer(std::string(1, state.nMode == arg ? 1 : 0)));
        case 0x03:
            return instrument.SendAnswer(CountedAnswer(LeBytes(state.switchMs[m], 3)));
        case 0x02:
            // Switching answers nothing; the new mode is whatever switchTarget maps the requested
            // one to.
            state.nMode = state.switchTarget[m];
            return;
        case 0x10:
            state.modeTimerS = arg;
            return instrument.SendAnswer(CountedAnswer("\x01"));
        case 0x11:
            state.modeTimerS.reset();
            return instrument.SendAnswer(CountedAnswer("\x01"));
        case 0x12:
            if (arg == 0xD0) ++state.nModeD0;
            return;
        default:
            // An unknown sub-command gets a counted zero, not the unknown-command byte.
            return instrument.SendAnswer(CountedAnswer(std::string(1, '\0')));
        }
    }

    void AnswerResync(CInstrument& instrument)
    {
        SBinaryState& state = Binary(instrument);
        Finish();
        const auto& frame = wire::kResyncFrame;
        // The data must equal the resync frame without its count and command bytes; any other data
        // gets no answer at all.
        if (m_strData != std::string_view(reinterpret_cast<const char*>(frame.data() + 2), frame.size() - 2))
            return;
        // Counted even when the deaf-to-resync fault suppresses the answer.
        ++state.nResyncs;
        if (!state.faults.bDeafToResync)
            instrument.SendAnswer(std::string(1, static_cast<char>(wire::kResyncAnswer)));
    }

    void AnswerFirmware(CInstrument& instrument)
    {
        SBinaryState& state = Binary(instrument);
        const uint8_t sub = m_strData.empty() ? 0xFF : static_cast<uint8_t>(m_strData[0]);
        // Sub-command 0x00 announces a 128-byte parameter block followed by its check.
        if (m_strData.size() == 1 && sub == 0x00)
            return Expect(EPhase::ParamBlock, 128 + FirmwareCheckSize(state.nChecksumType, false));
        if (m_strData.size() == 6 && sub == 0x01)
        {
            m_bChecked = m_strData[1] != 0;
            // Data byte 1 is the check flag and bytes 2..5 the little-endian total length; length
            // 0 ends the exchange without any answer.
            m_nLength = GetLe(m_strData, 2, 4);
            if (m_nLength == 0) return Finish();
            return Expect(EPhase::WholeData,
                          m_nLength + (m_bChecked ? FirmwareCheckSize(state.nChecksumType, false) : 0));
        }
        // The 9-byte form adds a 3-byte chunk size and starts a chunked transfer from its first
        // chunk.
        if (m_strData.size() == 9 && sub == 0x01)
        {
            m_bChecked = m_strData[1] != 0;
            m_nLength = GetLe(m_strData, 2, 4);
            m_nChunkSize = GetLe(m_strData, 6, 3);
            if (m_nLength == 0 || m_nChunkSize == 0) return Finish();
            m_strReceived.clear();
            m_nChunk = 0;
            m_bResendAsked = false;
            return ExpectChunk(state);
        }
        Finish();
        if (m_strData.size() == 1 && sub == 0x04)
            return instrument.SendAnswer(CountedAnswer(LeBytes(state.nProgramMs, 3)));
        if (m_strData.size() == 1 && sub == 0x03)
            return instrument.SendAnswer(state.secondProgramMs
                                             ? CountedAnswer(LeBytes(*state.secondProgramMs, 3))
                                             : std::string(1, static_cast<char>(kUnknownCommand)));
        if (m_strData.size() == 1 && sub == 0x02)
        {
            // Programming succeeds only after at least one complete transfer; each success appends
            // a copy of the current firmware to programmed.
            const bool ready = state.nTransfers > 0;
            if (SendFirmwareStatus(instrument, ready) && ready)
            {
                ++state.nPrograms;
                state.programmed.push_back(state.strFirmware);
            }
            return;
        }
        instrument.SendAnswer(std::string(1, static_cast<char>(kUnknownCommand)));
    }

    void ExpectChunk(const SBinaryState& state)
    {
        // The last chunk is shorter: length 1000 with chunk size 256 expects 256, 256, 256, then
        // 232 bytes, each plus 6 check bytes under type 3 when checked.
        const uint32_t size =
            std::min<uint32_t>(m_nChunkSize, m_nLength - static_cast<uint32_t>(m_strReceived.size()));
        Expect(EPhase::Chunk, size + (m_bChecked ? FirmwareCheckSize(state.nChecksumType, true) : 0));
    }

    // Splits what came into data and check and tells whether the check holds.
    bool Verify(const SBinaryState& state, size_t dataSize, bool both, std::string& data) const
    {
        data = m_strBytes.substr(0, dataSize);
        // Unchecked parts have no check bytes, so they always pass.
        return !m_bChecked || m_strBytes.substr(dataSize) == FirmwareCheck(data, state.nChecksumType, both);
    }

    void OnParamBlock(CInstrument& instrument)
    {
        SBinaryState& state = Binary(instrument);
        Finish();
        // The parameter block always carries a check, whatever the flag of an earlier transfer.
        m_bChecked = true;
        std::string data;
        const bool ok = Verify(state, 128, false, data);
        if (SendFirmwareStatus(instrument, ok) && ok)
        {
            std::array<uint8_t, 128> block;
            std::copy(data.begin(), data.end(), block.begin());
            // The block is stored only when its status went out as success.
            state.paramBlock = block;
        }
    }

    void OnWholeData(CInstrument& instrument)
    {
        SBinaryState& state = Binary(instrument);
        Finish();
        std::string data;
        const bool ok = Verify(state, m_nLength, false, data);
        if (SendFirmwareStatus(instrument, ok) && ok)
        {
            // A whole-data transfer replaces the stored firmware and counts as one transfer.
            state.strFirmware = std::move(data);
            ++state.nTransfers;
        }
    }

    void OnChunk(CInstrument& instrument)
    {
        SBinaryState& state = Binary(instrument);
        const size_t size = std::min<size_t>(m_nChunkSize, m_nLength - m_strReceived.size());
        std::string data;
        const bool ok = Verify(state, size, true, data);
        const int chunk = static_cast<int>(m_nChunk);
        // The withhold fault comes before the resend fault and before the check: the chunk gets no
        // answer and the transfer ends.
        if (state.faults.nWithholdChunk == chunk)
        {
            state.faults.nWithholdChunk = -1;
            return Finish();
        }
        // Resend applies once per transfer and only to a chunk that checked out; the host is asked
        // for it again and it is not counted.
        if (ok && state.faults.nResendChunk == chunk && !m_bResendAsked)
        {
            state.faults.nResendChunk = -1;
            m_bResendAsked = true;
            ++state.nResends;
            instrument.SendAnswer("\x01$");
            return ExpectChunk(state);
        }
        // A failed check or withheld status ends the transfer, and the bytes gathered so far are
        // not stored.
        if (!SendFirmwareStatus(instrument, ok) || !ok) return Finish();
        ++state.nChunks;
        ++m_nChunk;
        m_strReceived += data;
        if (m_strReceived.size() < m_nLength) return ExpectChunk(state);
        // After the last chunk the assembled data becomes the firmware and counts as one transfer.
        state.strFirmware = std::move(m_strReceived);
        ++state.nTransfers;
        Finish();
    }

    // The model's own rows for the command, in order, until one takes the frame.
    bool AnswerModelCommand(CInstrument& instrument, uint8_t command)
    {
        // Rows are tried in table order; a kEveryCommand row is offered every frame, and the first
        // handler returning true ends the search.
        for (const SBinaryCommand& own : instrument.Model().ownBinary)
            if ((own.nCommand == kEveryCommand || own.nCommand == command) &&
                own.pfnHandler(instrument, command, m_strData))
                return true;
        return false;
    }

    void AnswerProgrammed(CInstrument& instrument, uint8_t command)
    {
        SBinaryState& state = Binary(instrument);
        auto it = state.answers.find(command);
        if (it == state.answers.end())
            return instrument.SendAnswer(std::string(1, static_cast<char>(kUnknownCommand)));
        const SBinaryAnswer& answer = it->second;
        switch (answer.eForm)
        {
        case SBinaryAnswer::EForm::Status:
            return instrument.SendAnswer(std::string(1, static_cast<char>(answer.nStatus)));
        case SBinaryAnswer::EForm::Counted:
            return instrument.SendAnswer(CountedAnswer(answer.strData));
        case SBinaryAnswer::EForm::Extended:
            return instrument.SendAnswer(
                std::string(1, static_cast<char>(kExtended)) +
                ExtendedBlock(answer.nCheckKind, answer.strData, state.faults.bWrongCheck));
        }
    }

    // Which part the bytes in m_strBytes belong to.
    EPhase m_ePhase = EPhase::Frame;
    std::string m_strBytes;
    // Starts at 2: the count byte and the command byte must arrive before the frame length is
    // known.
    size_t m_nNeed = 2;
    std::string m_strData;
    bool m_bChecked = false;
    // Total firmware length announced by sub-command 0x01.
    uint32_t m_nLength = 0;
    uint32_t m_nChunkSize = 0;
    // Index of the chunk expected next, matched against the chunk faults.
    uint32_t m_nChunk = 0;
    bool m_bResendAsked = false;
    // Chunk data gathered so far in a chunked transfer.
    std::string m_strReceived;
    bool m_bFinished = false;
};

class CBinaryDialect final : public IDialect
{
public:
    const char* Name() const override { return "binary"; }
    std::unique_ptr<IExchange> Begin(CInstrument&, uint8_t first) override
    {
        // Lead bytes outside 0xC0..0xEF are declined, e.g. 0xF0.
        if (first < kFrameBase || first > kFrameBase + kMaxFrameData) return nullptr;
        return std::make_unique<CBinaryExchange>();
    }
};

} // namespace

SBinaryState::SBinaryState()
{
    // Each mode switch takes 1500 ms, except switching to mode 0, which takes none.
    switchMs.fill(1500);
    switchMs[0] = 0;
    for (uint8_t m = 0; m < switchTarget.size(); ++m)
        switchTarget[m] = m;
}

SBinaryState& Binary(CInstrument& instrument)
{
    SBinaryState& state = instrument.State<SBinaryState>();
    // Zero counts as unset and takes the model's type on first access; a nonzero value set earlier
    // is kept.
    if (state.nChecksumType == 0) state.nChecksumType = instrument.Model().nChecksumType;
    return state;
}

std::string CountedAnswer(std::string_view bytes)
{
    // One length byte, then the bytes; CountedAnswer("\x01") gives 01 01.
    return std::string(1, static_cast<char>(bytes.size())) + std::string(bytes);
}

std::string ExtendedBlock(uint8_t checkKind, std::string_view data, bool wrongCheck)
{
    std::string block(1, static_cast<char>(checkKind));
    // Kind byte, then the data length as 3 little-endian bytes, then the data and its check.
    block += LeBytes(static_cast<uint32_t>(data.size()), 3);
    block += data;
    std::string check;
    switch (checkKind)
    {
    case 1:
        check = std::string(1, static_cast<char>(wire::Crc8Maxim(data)));
        break;
    case 2:
        check = LeBytes(wire::Crc16Arc(data), 2);
        break;
    case 4:
        check = LeBytes(wire::Crc32(data), 4);
        break;
    // Kinds other than 1, 2 and 4 carry no check bytes.
    default:
        break;
    }
    // The fault flips bits of the first check byte so the check fails; blocks without a check are
    // left unchanged.
    if (wrongCheck && !check.empty()) check[0] = static_cast<char>(check[0] ^ 0x5A);
    return block + check;
}

std::unique_ptr<IDialect> MakeBinaryDialect()
{
    return std::make_unique<CBinaryDialect>();
}

} // namespace wzsim
