// The cover meter's data-set download and the reading of its two answer forms.
#include "device/covermeter/OstreluxDownload.h"

#include "device/commands/WzCommands.h"
#include "device/common/LittleEndian.h"
#include "device/instruments/OstreluxDevice.h"
#include "util/Scan.h"
#include "util/Text.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

namespace Device
{

namespace Cover
{
namespace
{

constexpr uint64_t kListVersion = uint64_t{1} << 32; // 1.0 in the two-number form
constexpr uint8_t kRecordFormMarker = 1;
constexpr std::wstring_view kSetTitle = L"Ostrevanda+ Data File Version";
constexpr std::wstring_view kSetEnd = L"<eof>";

uint16_t Le16(const uint8_t* p)
{
    // Little-endian: {0x06, 0x01} gives 0x0106 = 262.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::wstring FieldText(const uint8_t* field, size_t size)
{
    const char* text = reinterpret_cast<const char*>(field);
    // The field's text up to its first zero byte, or all size bytes when there is none.
    return wz::AnsiToWide(std::string_view(text, strnlen(text, size)));
}

} // namespace

bool ReadRecordAnswer(std::span<const uint8_t> answer, TDataSetList& list, const RecordParser& parse)
{
    if (answer.size() < kRecordHeadSize || answer[0] != kRecordFormMarker) return false;
    // The version is set as soon as the marker matches, even when the size check below then fails.
    list.version = CVersion(kListVersion);
    if (Le16(&answer[3]) != kRecordSize) return false;
    const size_t count = Le16(&answer[1]);
    // Only whole records are read. With 3 announced and 600 bytes after the head, whole is 2 (524
    // bytes), and the third counts as not received, so parse never sees a partial record.
    const size_t whole = (answer.size() - kRecordHeadSize) / kRecordSize;
    bool allRead = true;
    for (size_t i = 0; i < count; ++i)
    {
        if (i >= whole)
        {
            allRead = false;
            continue;
        }
        TDataSet set;
        if (parse(set, answer.data() + kRecordHeadSize + i * kRecordSize))
            list.dataSets.push_back(set);
        else
            allRead = false;
    }
    return allRead;
}

bool ReadTextAnswer(std::span<const uint8_t> answer, TDataSetList& list, const TextParser& parse)
{
    const std::wstring text =
        wz::AnsiToWide(std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
    wchar_t marker = 0, separator = 0;
    int count = 0;
    // All three must be filled: "1;12;" gives marker '1', count 12 and separator ';'. A count
    // outside 1 to 500 is refused before anything is parsed.
    if (wz::Scan(text, L"%c;%d%c", marker, count, separator) != 3 || marker != L'1' || separator != L';' ||
        count < 1 || count > kMaxTextSets)
        return false;
    list.version = CVersion(kListVersion);
    bool allRead = true;
    size_t pos = 0;
    for (int i = 0; i < count; ++i)
    {
        // Each title is searched from where the previous set ended. A missing title or end returns
        // false at once, keeping the sets already appended.
        const size_t title = text.find(kSetTitle, pos);
        if (title == std::wstring::npos) return false;
        const size_t end = text.find(kSetEnd, title);
        if (end == std::wstring::npos) return false;
        // The section runs from the title up to, but not including, the end marker.
        std::wstring section = text.substr(title, end - title);
        TDataSet set;
        if (parse(set, section))
            list.dataSets.push_back(set);
        else
            allRead = false;
        pos = end;
    }
    return allRead;
}

bool ParseLegacyRecord(TDataSet& set, const uint8_t* record)
{
    if (record == nullptr) return false;
    // Byte 0 becomes the upper 32 bits and byte 1 the lower: {2, 5} gives version 2 and 5 in the
    // two-number form.
    set.version = CVersion(uint64_t{record[0]} << 32 | record[1]);
    TDataSetHeader& h = set.header;
    h.identity.strDeviceName = FieldText(record + 2, 16);
    h.identity.strSerialNumber = FieldText(record + 18, 16);
    h.identity.strAppVersion = FieldText(record + 34, 9);
    h.identity.strHwRev = FieldText(record + 43, 5);
    h.identity.strSignature = FieldText(record + 48, 9);
    h.nUnitSystem = record[57];
    // 'A' and 'M' map to the two storage modes; any other byte leaves kNotSet.
    h.nStorageMode = record[58] == 'A' ? kStorageAuto : record[58] == 'M' ? kStorageManual : kNotSet;
    h.nDefaultBarDiameter = record[59];
    h.nNeighborCorrection = record[60];
    h.nObjectNumber = Le16(record + 61);
    const uint8_t count = record[63];
    // The two value arrays start at 64 and 163. With at most 99 measurements, the last byte read
    // is 163 + 98 = 261, the record's last byte. Measurements are numbered from 1.
    if (count > kMaxMeasurements) return false;
    set.measurements.clear();
    for (uint8_t i = 0; i < count; ++i)
        set.measurements.push_back({static_cast<uint8_t>(i + 1), record[64 + i], record[163 + i]});
    return true;
}

} // namespace Cover

namespace
{

constexpr uint8_t kRecordDownload = 0x12;
constexpr uint8_t kTextDownload = 0x10;
constexpr size_t kRecordBufferSize = 144100;
constexpr size_t kTextBufferSize = 5000000;
// Per-read time-outs and overall deadlines: 1.5 s and 80 s for records, 35 s and 40 minutes for
// text.
constexpr int kRecordReadMs = 1500, kRecordDeadlineMs = 80000;
constexpr int kTextReadMs = 35000, kTextDeadlineMs = 2400000;
constexpr uint8_t kNothingStored = 0xF3;
constexpr int kNormalRate = 19200;

} // namespace

bool COstreluxDevice::ParseLegacyRecord(TDataSet& set, const uint8_t* record)
{
    return Cover::ParseLegacyRecord(set, record);
}

// Switches to the transfer rate, reads the whole answer to a one-byte download command, then
// switches back to 19200 and restores the stream's time-outs before parsing, so the line is back
// at its normal rate whatever the answer holds.
bool COstreluxDevice::DownloadDataSets(TDataSetList& list, int transferBaudRate, bool recordForm)
{
    if (ReadyCommands() == nullptr) return false;
    try
    {
        int keptRead = 0, keptWrite = 0;
        const bool kept = m_pStream->GetTimeouts(keptRead, keptWrite);
        // Cleared before reading, so on failure the list holds only the sets parsed so far.
        list.dataSets.clear();
        // Not zeroed: only what the instrument sends is read back, and zeroing megabytes that a download
        // mostly leaves untouched would cost more than many a download takes.
        const size_t capacity = recordForm ? kRecordBufferSize : kTextBufferSize;
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
        // The first byte is the one-byte request; the answer overwrites it.
        buffer[0] = recordForm ? kRecordDownload : kTextDownload;

        // The result is not checked: if the switch is refused, the download runs at the current
        // rate.
        SetBaudRate(transferBaudRate);
        unsigned received = 0;
        const int result = ReadBinaryData(kCommand, buffer.get(), 1, &received, static_cast<int>(capacity),
                                          recordForm ? kRecordReadMs : kTextReadMs,
                                          recordForm ? kRecordDeadlineMs : kTextDeadlineMs);
        // The switch back sets time-outs of its own (its rate query, the port's settings), so the kept
        // ones go back only after it.
        SetBaudRate(kNormalRate);
        if (kept) m_pStream->SetTimeouts(keptRead, keptWrite);

        if (result != 0)
        {
            // Status 243 is the instrument's "nothing stored"; a transfer that broke off after some data
            // may have left the same value in the first byte and is a failure.
            return received == 0 && buffer[0] == kNothingStored;
        }
        // received is capped at capacity, so the span never reaches past the buffer.
        const std::span<const uint8_t> answer(buffer.get(), std::min<size_t>(received, capacity));
        if (recordForm)
            return Cover::ReadRecordAnswer(answer, list,
                                           [this](TDataSet& set, const uint8_t* record)
                                           { return ParseLegacyRecord(set, record); });
        return Cover::ReadTextAnswer(
            answer, list, [this](TDataSet& set, std::wstring& text) { return ParseDataSet(set, text); });
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Device
