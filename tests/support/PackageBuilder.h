// Builds update packages byte by byte for tests: head, content entries, trailer, block table and block
// data, with the block header in front of S-record and module-image text. Defaults give a valid
// package; the offsets and mutators make broken ones.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace wztest
{

class CMemoryStream;

struct SPackageEntry
{
    uint8_t nFlags = 0;
    uint8_t nExtra = 0;
    uint16_t nKind = 1;
    std::array<uint16_t, 3> version{1, 0, 0};
    std::array<char, 3> code{'A', 'B', 'C'};
    uint8_t nSize = 0;
    uint16_t nFirstBlock = 0;
    uint16_t nBlockCount = 1;
};

struct SPackageBlock
{
    std::vector<uint8_t> data; // everything after the table record, block header included
    uint8_t nEntryMode = 0;
    uint8_t nExitMode = 0;
    uint8_t nType = 0x01;
    uint8_t nBank = 0;
};

class CPackageBuilder
{
public:
    // Head.
    CPackageBuilder& Format(uint16_t v)
    {
        m_nFormat = v;
        return *this;
    }
    CPackageBuilder& AddEntry(const SPackageEntry& entry)
    {
        m_Entries.push_back(entry);
        return *this;
    }
    // Trailer.
    CPackageBuilder& PackageVersion(uint16_t p0, uint16_t p1, uint16_t p2)
    {
        m_Version = {p0, p1, p2};
        return *this;
    }
    CPackageBuilder& TargetSignature(uint32_t s)
    {
        m_nSignature = s;
        return *this;
    }
    CPackageBuilder& TrailerCode(uint8_t c)
    {
        m_nTrailerCode = c;
        return *this;
    }
    CPackageBuilder& TrailerValue(uint64_t v)
    {
        m_nTrailerValue = v;
        return *this;
    }
    CPackageBuilder& HwRevisions(uint16_t lowest, uint16_t highest)
    {
        m_HwRev = {lowest, highest};
        return *this;
    }
    CPackageBuilder& ParamBlock(const std::array<uint8_t, 128>& block)
    {
        m_ParamBlock = block;
        return *this;
    }
    // Blocks. A plain block carries firmware bytes as they are.
    CPackageBuilder& AddBlock(const SPackageBlock& block)
    {
        m_Blocks.push_back(block);
        return *this;
    }
    CPackageBuilder& AddPlainBlock(std::vector<uint8_t> data, uint8_t entryMode = 0, uint8_t exitMode = 0x40);
    // An S-record (format 4) or module-image (format 5) block: a block header of headerLength bytes with
    // the payload length filled in, then the text.
    CPackageBuilder& AddTextBlock(uint8_t format, std::string_view text, uint16_t headerLength = 16,
                                  uint8_t kind = 1, uint8_t bank = 0);
    // Fills every reserved and uninterpreted field with this byte instead of 0: a reader must not care.
    CPackageBuilder& FillReserved(uint8_t value)
    {
        m_nReserved = value;
        return *this;
    }

    std::vector<uint8_t> Build() const;
    std::unique_ptr<CMemoryStream> BuildStream() const;
    void WriteFile(const std::filesystem::path& path) const;

    // Offsets into Build()'s bytes.
    size_t EntryOffset(size_t i) const { return 16 + 18 * i; }
    size_t TrailerOffset() const { return EntryOffset(m_Entries.size()); }
    size_t BlockTableOffset() const { return TrailerOffset() + 161; }
    size_t BlockRecordOffset(size_t i) const { return BlockTableOffset() + 16 * i; }
    size_t BlockDataOffset(size_t i) const;
    size_t Size() const { return BlockDataOffset(m_Blocks.size()); }

    static std::vector<uint8_t> BlockHeader(uint16_t headerLength, uint32_t payloadLength,
                                            uint8_t reserved = 0);

private:
    uint16_t m_nFormat = 2;
    std::vector<SPackageEntry> m_Entries;
    std::array<uint16_t, 3> m_Version{1, 0, 0};
    uint32_t m_nSignature = 0x12345678;
    uint8_t m_nTrailerCode = 0;
    uint64_t m_nTrailerValue = 0;
    std::array<uint16_t, 2> m_HwRev{0, 0};
    std::array<uint8_t, 128> m_ParamBlock{};
    std::vector<SPackageBlock> m_Blocks;
    uint8_t m_nReserved = 0;
};

// Mutators of built bytes.
void PatchBytes(std::vector<uint8_t>& bytes, size_t offset, std::initializer_list<uint8_t> values);
void PatchLe16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value);
void PatchLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
std::vector<uint8_t> Truncated(const std::vector<uint8_t>& bytes, size_t length);

} // namespace wztest
