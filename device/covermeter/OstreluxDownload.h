// The two forms in which the cover meter sends its stored data sets, read from the answer of a
// download. Both take outside input: counts and sizes are checked against the bytes received before
// anything is read.
#pragma once

#include "device/coverdata/OstreluxDataSet.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace Device::Cover
{

inline constexpr size_t kRecordSize = 262;
inline constexpr size_t kRecordHeadSize = 5;
inline constexpr int kMaxTextSets = 500;

using RecordParser = std::function<bool(TDataSet& set, const uint8_t* record)>;
using TextParser = std::function<bool(TDataSet& set, std::wstring& text)>;

// Record form: 1, record count and record size (16-bit little-endian each), then the records. Sets that
// parse are appended; false when the head is wrong or any announced record failed or was not received.
bool ReadRecordAnswer(std::span<const uint8_t> answer, TDataSetList& list, const RecordParser& parse);
// Text form: "1;<count>;", then per set a data-file section from its title up to "<eof>". Sets that
// parse are appended; false when the head is wrong or any announced set failed or was missing.
bool ReadTextAnswer(std::span<const uint8_t> answer, TDataSetList& list, const TextParser& parse);
// One 262-byte record into set; false for a measurement count above 99.
bool ParseLegacyRecord(TDataSet& set, const uint8_t* record);

} // namespace Device::Cover
