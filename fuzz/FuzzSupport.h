// What the fuzz targets share: the instrument's side of an exchange replayed from the fuzz input, a
// virtual clock that fails an input whose waits outlast their bound, and the recording of seeds from
// the simulator, so every seed is a real exchange that the mutations then bend.
//
// A replayed input is a list of chunks, each a 16-bit little-endian length and that many bytes (the
// last one cut at the end of the input). The instrument answers the host's n-th write with the n-th
// chunk, so an answer arrives where a real instrument's would.
#pragma once

#include "tests/support/ScriptedStream.h"
#include "util/Clock.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wzsim
{
class CInstrument;
}

namespace wzfuzz
{

// Reads a fuzz input from the front: single bytes, then chunks.
class CInput
{
public:
    CInput(const uint8_t* data, size_t size) : m_Data(reinterpret_cast<const char*>(data), size) {}
    // The next byte, or 0 past the end.
    uint8_t Byte();
    // The next 16-bit little-endian length and that many bytes (fewer at the end); false at the end.
    bool Chunk(std::string& chunk);
    // Every chunk that is left.
    std::vector<std::string> Chunks();
    std::string_view Rest() const { return m_Data.substr(m_nAt); }

private:
    std::string_view m_Data;
    size_t m_nAt = 0;
};

// The inverse of CInput::Chunk, for seeds.
std::string EncodeChunks(const std::vector<std::string>& chunks);

// A scripted stream whose instrument answers each write of the host with the next chunk.
class CReplayStream : public wztest::CScriptedStream
{
public:
    explicit CReplayStream(std::vector<std::string> answers, const wchar_t* name = L"SCRIPT:");

private:
    std::vector<std::string> m_Answers;
    size_t m_nNext = 0;
};

// A scripted stream wired to a simulated instrument that keeps what the instrument answered to each
// write: the chunks of a seed.
class CRecordingStream : public wztest::CScriptedStream
{
public:
    explicit CRecordingStream(wzsim::CInstrument& instrument, const wchar_t* name = L"SCRIPT:");
    const std::vector<std::string>& Answers() const { return m_Answers; }

private:
    std::vector<std::string> m_Answers;
};

// One input's virtual time. Every wait of the library under test runs on it, so time-outs cost no real
// time; an input whose waits add up to more than the bound aborts the run at once (a hang in virtual
// time would otherwise spin for real until libFuzzer's own time-out).
class CClockBudget final : public wz::IClock
{
public:
    explicit CClockBudget(uint64_t boundMs);
    ~CClockBudget() override;
    CClockBudget(const CClockBudget&) = delete;
    CClockBudget& operator=(const CClockBudget&) = delete;

    uint64_t NowMs() override;
    bool SleepMs(uint32_t ms) override;

private:
    void Check();

    uint64_t m_nNow = 1'000'000;
    uint64_t m_nStart = 1'000'000;
    uint64_t m_nBound;
    wz::IClock* m_pPrevious;
};

// Quiets the library's message sink for the whole run (a fuzz run would print thousands of lines).
void SilenceMessages();

// Seeds: writes one file named after its index into folder (created if needed).
void WriteSeed(const std::filesystem::path& folder, size_t index, std::string_view bytes);

} // namespace wzfuzz
