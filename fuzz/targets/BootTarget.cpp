// The bootloader uploads against a bootloader whose answers come from the fuzz input. Byte 0 picks the
// upload; the first chunk is the image text, the chunks after it are what the bootloader answers.
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "streamio/IoStream.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/MemoryStream.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <string>
#include <vector>

namespace wzfuzz
{
namespace
{

constexpr uint64_t kBootBoundMs = 6ull * 3600 * 1000;
// Tolvrik Live: the instrument bootloader and the Bluetooth module's bootloader.
constexpr unsigned kBootModel = 20;

void Upload(bool module, const std::string& image, StreamIO::CIoStream& line)
{
    Device::CWzCommands engine(&line);
    wztest::CMemoryStream source(std::vector<uint8_t>(image.begin(), image.end()));
    try
    {
        const auto length = static_cast<unsigned>(image.size());
        const unsigned sent = module ? engine.UploadModuleImage(&source, length, nullptr)
                                     : engine.UploadSRecords(&source, length, nullptr);
        if (sent > length) __builtin_trap(); // more acknowledged than the image holds
    }
    catch (const StreamIO::CStreamException&)
    {
        // The uploads hand stream failures to the update step that called them.
    }
}

std::vector<std::string> Images()
{
    using namespace wztest;
    return {
        SRecord('0', 0, 2, AsBytes("fw")) + SRecord('1', 0x1000, 2, Pattern(16, 1)) +
            SRecord('2', 0x012000, 3, Pattern(32, 2)) + SRecord('3', 0x01020304, 4, Pattern(8, 3)) +
            SRecord('9', 0x1000, 2, {}),
        ModuleImage({ModuleRecordText(0x00, 0x10, 0x00, Pattern(32, 4)),
                     ModuleRecordText(0x00, 0x10, 0x20, Pattern(64, 5))}),
    };
}

} // namespace

void RunBoot(const uint8_t* data, size_t size)
{
    CInput input(data, size);
    const bool module = input.Byte() & 1;
    std::string image;
    input.Chunk(image);
    CClockBudget clock(kBootBoundMs);
    CReplayStream line(input.Chunks());
    Upload(module, image, line);
}

void SeedBoot(const std::filesystem::path& folder)
{
    const std::vector<std::string> images = Images();
    for (size_t i = 0; i < images.size(); ++i)
    {
        const bool module = i == 1;
        CClockBudget clock(kBootBoundMs);
        wzsim::CInstrument instrument(*wzsim::FindModel(kBootModel));
        CRecordingStream line(instrument);
        Upload(module, images[i], line);
        std::vector<std::string> chunks{images[i]};
        chunks.insert(chunks.end(), line.Answers().begin(), line.Answers().end());
        WriteSeed(folder, i, std::string(1, static_cast<char>(module)) + EncodeChunks(chunks));
    }
}

} // namespace wzfuzz
