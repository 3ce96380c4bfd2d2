/*
 * Helpers shared by the fuzz targets. CInput splits fuzz bytes into single bytes and
 * length-prefixed chunks, and EncodeChunks writes chunks in that same form for seeds.
 * CReplayStream answers each write with the next stored chunk, while CRecordingStream gets its
 * answers from a simulated instrument and keeps them. CClockBudget replaces the clock with virtual
 * time and aborts once that time passes a bound.
 */
#include "fuzz/FuzzSupport.h"

#include "device/texts/MessageReport.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/transports/ScriptedPeer.h"
#include "util/Clock.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace wzfuzz
{

uint8_t CInput::Byte()
{
    // Exhausted input reads as zero bytes, so a target never fails for lack of data.
    if (m_nAt >= m_Data.size()) return 0;
    return static_cast<uint8_t>(m_Data[m_nAt++]);
}

bool CInput::Chunk(std::string& chunk)
{
    if (m_nAt >= m_Data.size()) return false;
    // The length is two bytes, little-endian, and a lone last byte gives only the low half. substr
    // clips to what remains, so the bytes 05 00 'a' 'b' give the chunk "ab".
    size_t length = static_cast<uint8_t>(m_Data[m_nAt++]);
    if (m_nAt < m_Data.size()) length |= size_t(static_cast<uint8_t>(m_Data[m_nAt++])) << 8;
    chunk.assign(m_Data.substr(m_nAt, length));
    m_nAt += chunk.size();
    return true;
}

std::vector<std::string> CInput::Chunks()
{
    std::vector<std::string> chunks;
    std::string chunk;
    while (Chunk(chunk))
        chunks.push_back(chunk);
    return chunks;
}

std::string EncodeChunks(const std::vector<std::string>& chunks)
{
    std::string out;
    for (const std::string& chunk : chunks)
    {
        // Lengths above 65535 are cut to fit the two length bytes; "hello", for example, becomes
        // 05 00 followed by its five bytes.
        const size_t length = std::min<size_t>(chunk.size(), 0xFFFF);
        out.push_back(static_cast<char>(length & 0xFF));
        out.push_back(static_cast<char>(length >> 8));
        out.append(chunk, 0, length);
    }
    return out;
}

CReplayStream::CReplayStream(std::vector<std::string> answers, const wchar_t* name)
    : wztest::CScriptedStream(name), m_Answers(std::move(answers))
{
    SetPeer(
        [this](wztest::CScriptedStream& stream, const uint8_t*, size_t)
        {
            // What was written is ignored; once the answers run out, further writes get nothing.
            if (m_nNext < m_Answers.size()) stream.Push(m_Answers[m_nNext++]);
        });
}

CRecordingStream::CRecordingStream(wzsim::CInstrument& instrument, const wchar_t* name)
    : wztest::CScriptedStream(name)
{
    SetPeer(
        [this, &instrument](wztest::CScriptedStream& stream, const uint8_t* data, size_t count)
        {
            const wzsim::SOutput output =
                instrument.Receive(std::string_view(reinterpret_cast<const char*>(data), count));
            // Each write's output is kept as one answer, in the form CReplayStream takes.
            m_Answers.push_back(output.Bytes());
            wzsim::DeliverOutput(stream, output);
        });
}

// Installs itself as the clock and keeps the previous clock for the destructor to put back.
CClockBudget::CClockBudget(uint64_t boundMs) : m_nBound(boundMs), m_pPrevious(wz::SetClock(this)) {}

CClockBudget::~CClockBudget()
{
    wz::SetClock(m_pPrevious);
}

uint64_t CClockBudget::NowMs()
{
    // A loop that only watches the clock never ends here; libFuzzer's own time-out reports it.
    return m_nNow;
}

bool CClockBudget::SleepMs(uint32_t ms)
{
    // Virtual time moves only through sleeps; Check aborts once more than the bound has passed.
    m_nNow += ms;
    Check();
    // False tells the sleeper to stop because cancellation was raised.
    return !wz::IsCancelRaised();
}

void CClockBudget::Check()
{
    const uint64_t spent = m_nNow - m_nStart;
    if (spent <= m_nBound) return;
    std::fprintf(stderr, "fuzz: the input spent %llu ms of virtual time, more than its bound of %llu ms\n",
                 static_cast<unsigned long long>(spent), static_cast<unsigned long long>(m_nBound));
    std::abort();
}

void SilenceMessages()
{
    // Every message is dropped and answered with 0.
    Device::SetMessageSink([](const std::wstring&, const std::wstring&, unsigned) { return 0; });
}

void WriteSeed(const std::filesystem::path& folder, size_t index, std::string_view bytes)
{
    std::filesystem::create_directories(folder);
    // Files are named seed-0, seed-1 and so on, by index.
    std::ofstream out(folder / ("seed-" + std::to_string(index)), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace wzfuzz
