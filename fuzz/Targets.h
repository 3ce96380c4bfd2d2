// The fuzz targets: each runs one input through a parser of outside input and makes its seeds from the
// formats themselves (the package builder, the simulator's answers). The libFuzzer programs call the
// Run functions; the normal suite runs every seed and every stored reproducer through them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace wzfuzz
{

struct STarget
{
    const char* szName;
    void (*pfnRun)(const uint8_t* data, size_t size);
    // Writes the target's seeds into folder.
    void (*pfnSeed)(const std::filesystem::path& folder);
};

// Update packages: head, entries, trailer, block table, validation, block headers.
void RunPackage(const uint8_t* data, size_t size);
void SeedPackage(const std::filesystem::path& folder);

// The command engine's answer handling: text lines, identification, logins, power, files, SS blocks,
// binary frames, extended blocks, firmware transfer and mode answers. Byte 0 selects the operation.
void RunEngine(const uint8_t* data, size_t size);
void SeedEngine(const std::filesystem::path& folder);

// Every driver's identification ("@ID@", the line-ending query and what follows). Byte 0 selects the model.
void RunIdentify(const uint8_t* data, size_t size);
void SeedIdentify(const std::filesystem::path& folder);

// The bootloader uploads: the image text (S-records or a module image) and the acknowledgements.
void RunBoot(const uint8_t* data, size_t size);
void SeedBoot(const std::filesystem::path& folder);

// Small parsers: hexadecimal text, the scanners, versions, text conversions, stream names, HID report
// descriptors, USB id lists, the settings read from the environment, the kernel's description of a
// hidraw device. Byte 0 selects the parser.
void RunText(const uint8_t* data, size_t size);
void SeedText(const std::filesystem::path& folder);

// The cover meter's data file, its two download answers and the monitor's hexadecimal answer. Byte 0
// selects the parser.
void RunCover(const uint8_t* data, size_t size);
void SeedCover(const std::filesystem::path& folder);

// The bootloader families' own operations (module chain, 0xC9 values, identity writes, status, PM-2
// calibration). Byte 0 selects the model.
void RunDrivers(const uint8_t* data, size_t size);
void SeedDrivers(const std::filesystem::path& folder);

// The other drivers' own operations (probe parameters, logins, power, raw frames, 0xD0, 0xC8 answers,
// serial packing) against answers from the input. Byte 0 selects the operation.
void RunOperations(const uint8_t* data, size_t size);
void SeedOperations(const std::filesystem::path& folder);

// The USB streams' transfer loop on the fake bus; the steps come from the input.
void RunUsb(const uint8_t* data, size_t size);
void SeedUsb(const std::filesystem::path& folder);

// The HID probe streams' report handling on a fake probe; the steps come from the input.
void RunHid(const uint8_t* data, size_t size);
void SeedHid(const std::filesystem::path& folder);

// Every target, for the seed maker and the normal suite.
const STarget* AllTargets(size_t& count);

} // namespace wzfuzz
