// The cover meter's parsers of outside input: byte 0 picks the data-file reader, the text-form or
// record-form download answer, or the monitor's hexadecimal answer; the rest is its input.
#include "device/coverdata/OstreluxDataFile.h"
#include "device/covermeter/OstreluxDownload.h"
#include "device/instruments/OstreluxDevice.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "tools/wzsim/models/CoverMeter.h"
#include "util/Text.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wzfuzz
{
namespace
{

using namespace Device::Cover;
using Parser = std::function<void(std::string_view input)>;

// A set holding more measurements than kMaxMeasurements traps, so the fuzzer reports a broken
// limit as a crash.
void CheckSet(const TDataSet& set)
{
    if (set.measurements.size() > kMaxMeasurements) __builtin_trap();
}

// Wraps ParseDataSet so that the direct data-file reader and the text-form download answer, which
// receives this function as its per-set parser, both check the limit.
bool ParseText(TDataSet& set, std::wstring& text)
{
    const bool ok = ParseDataSet(set, text);
    CheckSet(set);
    return ok;
}

// A view over the same bytes; no copy is made, so the span is valid only while the input is.
std::span<const uint8_t> Bytes(std::string_view input)
{
    return {reinterpret_cast<const uint8_t*>(input.data()), input.size()};
}

// The order is fixed because byte 0 of each input and seed indexes it: 0 data file, 1 text answer,
// 2 record answer, 3 hexadecimal answer.
const std::vector<Parser>& Parsers()
{
    static const std::vector<Parser> parsers = {
        [](std::string_view in)
        {
            std::wstring text = wz::AnsiToWide(in);
            TDataSet set;
            if (ParseText(set, text)) FormatDataSetText(set);
        },
        [](std::string_view in)
        {
            TDataSetList list;
            ReadTextAnswer(Bytes(in), list, &ParseText);
            // The text answer must never yield more sets than kMaxTextSets, whatever set count the
            // input claims.
            if (list.dataSets.size() > static_cast<size_t>(kMaxTextSets)) __builtin_trap();
        },
        [](std::string_view in)
        {
            TDataSetList list;
            ReadRecordAnswer(Bytes(in), list,
                             [](TDataSet& set, const uint8_t* record)
                             {
                                 const bool ok = ParseLegacyRecord(set, record);
                                 CheckSet(set);
                                 return ok;
                             });
        },
        [](std::string_view in)
        {
            std::string buffer(in);
            // count goes in as the text length and is read afterwards as the number of decoded
            // bytes; two hex digits make one byte, so a 21-character input may give at most 10,
            // and a negative count also traps.
            int count = static_cast<int>(buffer.size());
            Device::COstreluxDevice::DecodeHexBytes(buffer.data(), count);
            if (count < 0 || static_cast<size_t>(count) > in.size() / 2) __builtin_trap();
        },
    };
    return parsers;
}

std::vector<std::string> Samples()
{
    // The seeds come from the simulator's default stored sets, so they are texts and records that
    // the instrument side really produces.
    const wzsim::SCoverState stored; // the simulated instrument's stored sets
    const std::string text = stored.texts.at(0);
    // The record-form seed puts five fixed bytes before the first stored record.
    std::string records = std::string("\x01\x01\x00\x06\x01", 5) + stored.records.at(0);
    // Each sample starts with its selector byte, so sample i is handled by parser i.
    return {
        std::string("\0", 1) + text,
        std::string("\1", 1) + "1;2;" + text + "<eof>" + text + "<eof>\x12\x34",
        std::string("\2", 1) + records,
        std::string("\3", 1) + "a0A0B0C0D0E0F10111213\r",
    };
}

} // namespace

void RunCover(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte, and reading data[0] would go past the end.
    if (size == 0) return;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The selector wraps: byte 6 picks parser 2, the record-form download answer.
    Parsers()[data[0] % Parsers().size()](input);
}

void SeedCover(const std::filesystem::path& folder)
{
    const std::vector<std::string> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i)
        WriteSeed(folder, i, samples[i]);
}

} // namespace wzfuzz
