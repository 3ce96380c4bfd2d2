/*
 * Fuzzes the update-package reader and seeds its corpus. RunPackage hands the input to
 * ReadUpdatePackage as an in-memory package, and goes on only if the reader accepts it. It then
 * walks each block the way an update walks it: it reads the block's header when the block has one,
 * then seeks past the block's length, and traps if a block reaches past the package's bytes.
 * SeedPackage builds four packages with the test builder and writes each one as a numbered seed.
 */
#include "device/update/UpdatePackage.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "streamio/IoStream.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"

#include <vector>

namespace wzfuzz
{

void RunPackage(const uint8_t* data, size_t size)
{
    wztest::CMemoryStream package(std::vector<uint8_t>(data, data + size));
    Device::CPackageHeader header;
    std::vector<Device::SUpdateBlock> blocks;
    if (Device::ReadUpdatePackage(&package, header, blocks) != Device::ecOk) return;
    // Validation passed: every block must now be walkable as an update walks it.
    try
    {
        // The walk starts where the reader left the stream and adds each block's length in turn.
        uint64_t at = package.GetPosition();
        for (const Device::SUpdateBlock& block : blocks)
        {
            if (block.HasBlockHeader())
            {
                Device::SBlockHeader blockHeader;
                Device::ReadBlockHeader(&package, block, blockHeader);
            }
            // A block that ends exactly at the package's last byte passes the check; one byte
            // further traps.
            at += block.nLength;
            if (at > package.Bytes().size())
                __builtin_trap(); // validation let a block reach past the package
            package.SeekTo(static_cast<uint32_t>(at));
        }
    }
    catch (const StreamIO::CStreamException&)
    {
    }
}

void SeedPackage(const std::filesystem::path& folder)
{
    using wztest::CPackageBuilder;
    // Numbers the seeds in the order write is called, 0 to 3.
    size_t index = 0;
    auto write = [&](const CPackageBuilder& b)
    {
        const std::vector<uint8_t> bytes = b.Build();
        WriteSeed(folder, index++,
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    CPackageBuilder plain;
    plain.AddEntry({.nKind = 1, .version = {2, 5, 17}, .nFirstBlock = 0, .nBlockCount = 1})
        .TargetSignature(0x04000001)
        .HwRevisions(1, 9)
        .AddPlainBlock(std::vector<uint8_t>(300, 0x5A), 0x0D, 0x4C);
    write(plain);

    CPackageBuilder text;
    // Two entries, each pointing at a text block of its own.
    text.Format(7)
        .AddEntry({.nKind = 1, .version = {1, 2, 3}, .nFirstBlock = 0, .nBlockCount = 1})
        .AddEntry({.nKind = 12, .version = {3, 0, 1}, .nFirstBlock = 1, .nBlockCount = 1})
        .AddTextBlock(0x4, "S00600004844521B\r\nS1130000285F245F2212226A000424290008237C2A\r\nS9030000FC\r\n")
        .AddTextBlock(0x5, ":0010000000000000000000000000000000000000000000000000000000000000\r\n", 24, 12);
    write(text);

    CPackageBuilder many;
    // Entries 0 to 2 get kinds 1 to 3, and the fourth gets kind 8; entry i uses block i.
    for (uint16_t i = 0; i < 4; ++i)
        many.AddEntry({.nKind = static_cast<uint16_t>(i == 3 ? 8 : i + 1),
                       .version = {i, 1, 0},
                       .nFirstBlock = i,
                       .nBlockCount = 1});
    for (int i = 0; i < 4; ++i)
        many.AddPlainBlock(std::vector<uint8_t>(128, static_cast<uint8_t>(i)), 0x10, 0x40);
    write(many);

    // Nothing is added, so Build's package with no entries and no blocks is seeded too.
    CPackageBuilder empty;
    write(empty);
}

} // namespace wzfuzz
