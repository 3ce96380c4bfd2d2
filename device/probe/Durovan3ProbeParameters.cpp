// The Durovan 3's probe-parameter block: ten 16-bit words behind the probe's parameter mode, read and
// written with 0xF3 after the registers 0xF4, 0xF0 and 0x09 were set with 0xE0.
#include "device/instruments/Durovan3SeDevice.h"

#include "device/common/LittleEndian.h"
#include "util/Clock.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>

namespace Device
{

namespace
{

constexpr uint8_t kCmdRegister = 0xE0;
constexpr uint8_t kCmdBlock = 0xF3;
constexpr uint8_t kRegisterSub = 0x0B;
constexpr uint8_t kRegParamMode = 0xF4;
constexpr uint8_t kRegProbe = 0xF0;
constexpr uint8_t kRegBlock = 0x09;
constexpr uint8_t kBlockRead = 0x0A;
constexpr uint8_t kBlockWrite = 0x12;
constexpr uint8_t kBlockCommit = 0x1A;
constexpr uint8_t kBlockArea = 0xF0;
constexpr int kRegisterAnswer = 4;
constexpr int kBlockTimeoutMs = 4000;
constexpr int kBlockAnswerCapacity = 24;
constexpr int kReadyPolls = 6;
constexpr uint32_t kReadyPollMs = 500;
constexpr int kNameAnswerSize = 64;

constexpr uint32_t kMinResistance = 9800;
constexpr uint32_t kMaxResistance = 500000;

// A write formula's result as the word the probe stores. Single precision as the probe's own
// firmware computes it; a result that is not a number or lies outside a word is refused rather
// than cut to 16 bits, which would write another value than the one asked for.
std::optional<uint16_t> ToWord(float value)
{
    if (!std::isfinite(value) || value < 0.0f || value >= 65536.0f) return std::nullopt;
    return static_cast<uint16_t>(static_cast<uint32_t>(value));
}

std::optional<uint16_t> ScaledWord(float value, float scale)
{
    return ToWord(value * scale + 0.5f);
}

std::optional<uint16_t> ResistanceWord(float value)
{
    return ToWord((value + 8.0f) * 0.0625f);
}

// The parallel value of two resistances, written as a resistance word; a zero sum gives the word 0.
std::optional<uint16_t> ParallelWord(uint32_t a, uint32_t b)
{
    const float fa = static_cast<float>(a);
    const float fb = static_cast<float>(b);
    const float sum = fa + fb;
    if (sum == 0.0f) return uint16_t(0);
    return ResistanceWord(fa * fb / sum);
}

bool InRange(std::optional<uint16_t> word, unsigned low, unsigned high)
{
    return word && *word >= low && *word <= high;
}

bool ResistanceOk(std::optional<uint16_t> word)
{
    if (!word) return false;
    const uint32_t r = uint32_t(*word) * 16;
    return r == 0 || (r >= kMinResistance && r <= kMaxResistance);
}

// The value of a resistance pair read back from its two words.
uint32_t ParallelValue(uint16_t wa, uint16_t wb)
{
    const uint64_t a = uint64_t(wa) * 16;
    const uint64_t b = uint64_t(wb) * 16;
    return a > b ? static_cast<uint32_t>(a * b / (a - b)) : 2;
}

} // namespace

namespace ProbeBlock
{

SProbeParameters Decode(const uint8_t (&block)[kBytes])
{
    uint16_t w[10];
    for (size_t i = 0; i < 10; ++i)
        w[i] = GetLe16(block + 2 * i);
    SProbeParameters p;
    p.value0 = static_cast<float>(w[0]) / 100.0f;
    p.value1 = static_cast<float>(w[1]) / 1000.0f;
    p.value2 = static_cast<float>(w[2]) / 1000.0f;
    p.value3 = uint32_t(w[3]) * 16;
    p.value4 = ParallelValue(w[4], w[5]);
    p.value5 = uint32_t(w[4]) * 16;
    p.value6 = uint32_t(w[6]) * 16;
    p.value7 = ParallelValue(w[6], w[7]);
    p.value8 = uint32_t(w[8]) * 16;
    p.value9 = static_cast<float>(w[9]) * 0.00001f;
    return p;
}

bool Encode(const SProbeParameters& p, uint8_t (&block)[kBytes])
{
    const std::optional<uint16_t> w0 = ScaledWord(p.value0, 100.0f);
    const std::optional<uint16_t> w1 = ScaledWord(p.value1, 1000.0f);
    const std::optional<uint16_t> w2 = ScaledWord(p.value2, 1000.0f);
    const std::optional<uint16_t> w3 = ResistanceWord(static_cast<float>(p.value3));
    const std::optional<uint16_t> w4 = ResistanceWord(static_cast<float>(p.value5));
    const std::optional<uint16_t> w5 = ParallelWord(p.value4, p.value5);
    const std::optional<uint16_t> w6 = ResistanceWord(static_cast<float>(p.value6));
    const std::optional<uint16_t> w7 = ParallelWord(p.value7, p.value6);
    const std::optional<uint16_t> w8 = ResistanceWord(static_cast<float>(p.value8));
    const std::optional<uint16_t> w9 = ScaledWord(p.value9, 100000.0f);

    if (!InRange(w0, 21000, 23000) || !InRange(w1, 7000, 13000) || !InRange(w2, 8000, 15000)) return false;
    const float spread = static_cast<float>(*w2) * 0.000001f - static_cast<float>(*w1) * 0.000001f;
    if (static_cast<double>(spread) < 0.0008) return false;
    for (const std::optional<uint16_t>& r : {w3, w4, w5, w6, w7, w8})
        if (!ResistanceOk(r)) return false;
    if (!InRange(w9, 5000, 8000)) return false;

    const uint16_t words[10] = {*w0, *w1, *w2, *w3, *w4, *w5, *w6, *w7, *w8, *w9};
    for (size_t i = 0; i < 10; ++i)
        PutLe16(block + 2 * i, words[i]);
    return true;
}

} // namespace ProbeBlock

bool CDurovan3SeDevice::SetProbeRegister(uint8_t reg, bool on, bool allZero, bool firstZero)
{
    uint8_t data[kRegisterAnswer] = {kRegisterSub, reg, static_cast<uint8_t>(on ? 1 : 0), 0};
    if (ExchangeBinary(kCmdRegister, kRegisterAnswer, data, kRegisterAnswer, -1) != kRegisterAnswer)
        return false;
    if (allZero) return data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0;
    if (firstZero) return data[0] == 0;
    return true;
}

bool CDurovan3SeDevice::WaitProbeReady()
{
    for (int i = 0; i < kReadyPolls; ++i)
    {
        wz::SleepMs(kReadyPollMs);
        char answer[kNameAnswerSize] = {};
        if (SendCommand("PNAM?", answer, kNameAnswerSize, -1) > 0 && std::strstr(answer, "TA") != nullptr)
            return true;
    }
    return false;
}

template <class TExchange> bool CDurovan3SeDevice::WithProbeRegisters(bool strictF0, TExchange&& exchange)
{
    try
    {
        if (ReadyCommands() == nullptr) return false;
        if (!SetProbeRegister(kRegParamMode, true, true, false)) return false;
        const bool probeSet = strictF0 ? SetProbeRegister(kRegProbe, true, true, false)
                                       : SetProbeRegister(kRegProbe, true, false, true);
        bool ok = probeSet && WaitProbeReady();
        // The block register is set only once the probe answered; the clears below undo exactly what
        // was set, so a probe that never got ready is not left in its parameter mode either.
        const bool blockSet = ok && SetProbeRegister(kRegBlock, true, false, false);
        ok = blockSet && exchange();
        if (blockSet) SetProbeRegister(kRegBlock, false, false, false);
        if (probeSet) SetProbeRegister(kRegProbe, false, false, false);
        SetProbeRegister(kRegParamMode, false, false, false);
        return ok;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CDurovan3SeDevice::ReadProbeParameters(SProbeParameters& out)
{
    return WithProbeRegisters(
        true,
        [&]
        {
            uint8_t data[ProbeBlock::kBytes] = {kBlockRead, kBlockArea, 0x00, ProbeBlock::kBytes};
            if (ExchangeBinary(kCmdBlock, 4, data, ProbeBlock::kBytes, kBlockTimeoutMs) !=
                static_cast<int>(ProbeBlock::kBytes))
                return false;
            out = ProbeBlock::Decode(data);
            return true;
        });
}

bool CDurovan3SeDevice::WriteProbeParameters(const SProbeParameters& in)
{
    uint8_t block[ProbeBlock::kBytes];
    if (!ProbeBlock::Encode(in, block)) return false;
    return WithProbeRegisters(
        false,
        [&]
        {
            uint8_t data[kBlockAnswerCapacity] = {kBlockWrite, kBlockArea, 0x00, ProbeBlock::kBytes};
            std::memcpy(data + 4, block, sizeof block);
            if (ExchangeBinary(kCmdBlock, kBlockAnswerCapacity, data, kBlockAnswerCapacity,
                               kBlockTimeoutMs) != 1 ||
                data[0] != ProbeBlock::kBytes)
                return false;
            uint8_t commit[kBlockAnswerCapacity] = {kBlockCommit, kBlockArea};
            return ExchangeBinary(kCmdBlock, 2, commit, kBlockAnswerCapacity, kBlockTimeoutMs) == 0;
        });
}

} // namespace Device
