// The bootloader uploads of the command engine: the instrument bootloader's control frames and
// S-record firmware, and the Bluetooth module's firmware image.
//
// Stream exceptions are not caught here: the update step that called decides what a broken line means.
#include "device/commands/BootFrames.h"
#include "device/commands/StreamData.h"
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"

#include "util/Hex.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace Device
{

using StreamIO::CIoStream;

namespace
{

// Tries of one module record before the upload gives up.
constexpr int kModuleTries = 6;
// The first line of a module image: twelve characters ending in "00", CR, LF, and the ":" of the
// first record.
constexpr size_t kModuleFirstLineSize = 12;
constexpr size_t kModuleFirstRecord = kModuleFirstLineSize + 3;
// A record's header digits: A0, A1, A2 and the big-endian byte count N.
constexpr uint32_t kModuleHeaderDigits = 10;
// Two digits after the data that the host neither sends nor checks.
constexpr uint32_t kModuleTrailerDigits = 2;
constexpr uint32_t kModuleFrameDigits = 2 * kModuleDataPayload;
constexpr size_t kModuleDataFrameSize = kModuleDataPayload + kModuleFrameOverhead;
constexpr size_t kModuleAddressFrameSize = kModuleAddressPayload + kModuleFrameOverhead;
// Between one record's text and the next: CR, LF, ":".
constexpr size_t kModuleRecordGap = 3;

bool WantsProgress(const CCallback* progress)
{
    return progress != nullptr && progress->m_bOperationProgress;
}

// Reports the share of done in total whenever the whole percentage grew. In 64 bits, so a large
// upload cannot wrap the product; never above 100.
class CUploadProgress
{
public:
    CUploadProgress(CCallback* progress, uint64_t total)
        : m_pProgress(WantsProgress(progress) ? progress : nullptr), m_nTotal(total)
    {
    }

    void Report(uint64_t done)
    {
        if (m_pProgress == nullptr || m_nTotal == 0) return;
        const int percent = static_cast<int>(std::min<uint64_t>(done * 100 / m_nTotal, 100));
        if (percent <= m_nReported) return;
        m_nReported = percent;
        m_pProgress->OnProgress(percent, 2, 0);
    }

private:
    CCallback* m_pProgress;
    uint64_t m_nTotal;
    int m_nReported = 0;
};

// The whole upload text, read from the source before anything is sent. False when the source is
// unusable, it does not hold the length, the text does not fit in memory or fewer bytes came. The
// length is the caller's: it is allocated only as far as the source delivers.
bool ReadUploadText(CIoStream* source, unsigned length, std::vector<uint8_t>& text)
{
    if (source == nullptr || !source->IsOpen() || length == 0) return false;
    return ReadStreamData(*source, length, text);
}

// ---- Module image ----

struct SModuleRecord
{
    size_t nTextStart;  // offset of the record's text in the image (after its ":")
    size_t nNextStart;  // where the next record's text begins
    size_t nFirstFrame; // index of its first data frame
    size_t nFrames;
    std::array<uint8_t, kModuleAddressFrameSize> addressFrame;
};

// An image checked and turned into frames, ready to go.
struct SModuleUpload
{
    std::vector<SModuleRecord> records;
    std::vector<uint8_t> dataFrames; // kModuleDataFrameSize bytes each
};

bool IsRecordEnd(char c)
{
    return c == '\r' || c == '\n' || c == ':';
}

bool HasModuleFirstLine(std::string_view image)
{
    if (image.size() < kModuleFirstRecord) return false;
    std::string_view line = image.substr(0, kModuleFirstLineSize);
    return line.find_first_of("\r\n") == std::string_view::npos && line.substr(10) == "00" &&
           image.substr(kModuleFirstLineSize, 3) == "\r\n:";
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t command, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> frame = BuildModuleFrame(command, payload);
    out.insert(out.end(), frame.begin(), frame.end());
}

// One record's text: header, the data frames and the address frame. False for a malformed record.
bool ParseModuleRecord(std::string_view text, SModuleRecord& record, std::vector<uint8_t>& dataFrames)
{
    std::array<uint8_t, 5> header{};
    if (text.size() < kModuleHeaderDigits ||
        HexToBytes(text.data(), kModuleHeaderDigits, header.data(), header.size()) != 5)
        return false;
    const uint32_t count = header[3] * 256u + header[4];
    if (text.size() != kModuleHeaderDigits + 2 * count + kModuleTrailerDigits) return false;

    // Data frames of 32 bytes each. The two digits after the data are neither firmware nor checked, so
    // they must never complete a last frame: a count that is not a multiple of 32 cannot be sent.
    if (count % kModuleDataPayload != 0) return false;
    record.nFirstFrame = dataFrames.size() / kModuleDataFrameSize;
    record.nFrames = 0;
    for (uint32_t k = 0; kModuleDataPayload * k < count; ++k)
    {
        const size_t first = kModuleHeaderDigits + static_cast<size_t>(kModuleFrameDigits) * k;
        std::array<uint8_t, kModuleDataPayload> payload{};
        if (first + kModuleFrameDigits > text.size() ||
            HexToBytes(text.data() + first, kModuleFrameDigits, payload.data(), payload.size()) !=
                static_cast<int>(kModuleDataPayload))
            return false;
        AppendFrame(dataFrames, kModuleCmdData, payload);
        ++record.nFrames;
    }

    // The module takes the address bytes in the order A0, A2, A1.
    const std::array<uint8_t, kModuleAddressPayload> address = {header[0], header[2], header[1]};
    std::vector<uint8_t> frame = BuildModuleFrame(kModuleCmdAddress, address);
    std::copy(frame.begin(), frame.end(), record.addressFrame.begin());
    return true;
}

// Checks the whole image before anything is sent, so a malformed image never leaves a module half
// written. Records follow the first line; each runs to the next CR, LF or ":" and the next begins three
// characters later. A record of one character or less ends the image. The image is sound only when
// that walk ends exactly after the CR LF of its last record: anything else could never upload whole.
std::optional<SModuleUpload> ParseModuleImage(std::string_view image)
{
    if (!HasModuleFirstLine(image)) return std::nullopt;
    SModuleUpload upload;
    size_t start = kModuleFirstRecord;
    while (start < image.size())
    {
        size_t end = start;
        while (end < image.size() && !IsRecordEnd(image[end]))
            ++end;
        if (end - start <= 1) break;
        SModuleRecord record{};
        record.nTextStart = start;
        record.nNextStart = end + kModuleRecordGap;
        if (!ParseModuleRecord(image.substr(start, end - start), record, upload.dataFrames))
            return std::nullopt;
        upload.records.push_back(record);
        start = record.nNextStart;
    }
    // start - 1 is what a complete walk counts as sent.
    if (start != image.size() + 1) return std::nullopt;
    return upload;
}

bool ReadModuleAck(CIoStream& stream)
{
    std::array<uint8_t, kModuleAck.size()> answer{};
    return stream.Read(answer.data(), static_cast<uint32_t>(answer.size())) == answer.size() &&
           answer == kModuleAck;
}

bool SendFrameExpectAck(CIoStream& stream, const uint8_t* frame, size_t size)
{
    return WriteAll(stream, frame, size) && ReadModuleAck(stream);
}

// One try of a record: its data frames, then its address frame, each acknowledged.
bool SendModuleRecord(CIoStream& stream, const SModuleUpload& upload, const SModuleRecord& record)
{
    for (size_t i = 0; i < record.nFrames; ++i)
    {
        const uint8_t* frame = upload.dataFrames.data() + (record.nFirstFrame + i) * kModuleDataFrameSize;
        if (!SendFrameExpectAck(stream, frame, kModuleDataFrameSize)) return false;
    }
    return SendFrameExpectAck(stream, record.addressFrame.data(), record.addressFrame.size());
}

} // namespace

bool CWzCommands::SendRawExpectAck(const uint8_t* bytes, int length, char answer)
{
    // A negative length would turn into a count of billions of bytes read from the caller's frame.
    if (bytes == nullptr || length < 0 || m_pStream == nullptr) return false;
    if (!MayWriteRaw(-1)) return false;
    if (!WriteAll(*m_pStream, bytes, static_cast<size_t>(length))) return false;
    if (answer == 0) return true;
    uint8_t reply = 0;
    return m_pStream->Read(&reply, 1) == 1 && reply == static_cast<uint8_t>(answer);
}

unsigned CWzCommands::UploadSRecords(CIoStream* source, unsigned length, CCallback* progress)
{
    if (m_pStream == nullptr) return 0;
    std::vector<uint8_t> buffer;
    if (!ReadUploadText(source, length, buffer)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), length);

    CUploadProgress report(progress, length);
    unsigned sent = 0;
    // A record runs from one "S" up to the next, so it carries its own line end; the text before the
    // second "S" is the first record, whatever it begins with.
    for (size_t start = 0; start < text.size();)
    {
        const size_t next = std::min(text.find('S', start + 1), text.size());
        if (next - start <= 1 || AbortRequested()) break;
        if (!WriteAll(*m_pStream, text.data() + start, next - start)) return 0;
        uint8_t ack = 0;
        if (m_pStream->Read(&ack, 1) != 1 || ack != static_cast<uint8_t>(kAckRecord)) break;
        sent = static_cast<unsigned>(next);
        report.Report(sent);
        start = next;
    }
    return sent;
}

unsigned CWzCommands::UploadModuleImage(CIoStream* source, unsigned length, CCallback* progress)
{
    if (m_pStream == nullptr) return 0;
    std::vector<uint8_t> buffer;
    if (!ReadUploadText(source, length, buffer)) return 0;

    std::optional<SModuleUpload> upload;
    try
    {
        upload = ParseModuleImage(std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
    if (!upload) return 0;
    std::vector<uint8_t>().swap(buffer); // the frames hold all that is sent

    CUploadProgress report(progress, length);
    for (const SModuleRecord& record : upload->records)
    {
        bool sent = false;
        for (int attempt = 0; attempt < kModuleTries && !sent; ++attempt)
        {
            // What is sent so far: everything up to the ":" of this record.
            if (AbortRequested()) return static_cast<unsigned>(record.nTextStart - 1);
            // Bytes left over from a garbled answer would be taken for the next acknowledgement.
            if (attempt > 0) m_pStream->PurgeInput();
            sent = SendModuleRecord(*m_pStream, *upload, record);
        }
        // The record's data offset: short of the length, so the caller sees the failure.
        if (!sent) return static_cast<unsigned>(record.nTextStart + kModuleHeaderDigits);
        report.Report(record.nNextStart);
    }
    return length;
}

} // namespace Device
