/*
 * Serialises the builder's settings into one little-endian byte vector in a fixed order, and gives
 * helpers that overwrite or cut the result. Build writes a 16-byte head, 18 bytes per entry, a
 * 161-byte trailer, 16 bytes per block record and then each block's data back to back. The offset
 * getters assume exactly these sizes, so a change to any field written here must also change them.
 * BuildStream and WriteFile both go through Build. The patch helpers write into built bytes at
 * offsets those getters give.
 */
#include "tests/support/PackageBuilder.h"

#include "tests/support/MemoryStream.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace wztest
{
namespace
{

// Appends to a borrowed vector, so the vector must outlive the writer.
class CWriter
{
public:
    explicit CWriter(std::vector<uint8_t>& out) : m_Out(out) {}
    void U8(uint8_t v) { m_Out.push_back(v); }
    void U16(uint16_t v) { Put(v, 2); }
    void U32(uint32_t v) { Put(v, 4); }
    void U64(uint64_t v) { Put(v, 8); }
    void Fill(uint8_t v, size_t n) { m_Out.insert(m_Out.end(), n, v); }
    void Bytes(const uint8_t* p, size_t n) { m_Out.insert(m_Out.end(), p, p + n); }

private:
    // Emits the lowest byte first: Put(0x1234, 2) appends 0x34 and then 0x12.
    void Put(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            m_Out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& m_Out;
};

} // namespace

CPackageBuilder& CPackageBuilder::AddPlainBlock(std::vector<uint8_t> data, uint8_t entryMode,
                                                uint8_t exitMode)
{
    SPackageBlock block;
    block.data = std::move(data);
    block.nEntryMode = entryMode;
    block.nExitMode = exitMode;
    block.nType = 0x01;
    return AddBlock(block);
}

CPackageBuilder& CPackageBuilder::AddTextBlock(uint8_t format, std::string_view text, uint16_t headerLength,
                                               uint8_t kind, uint8_t bank)
{
    SPackageBlock block;
    // m_nReserved is read now, so FillReserved must come before AddTextBlock for the header's fill
    // to use that byte.
    block.data = BlockHeader(headerLength, static_cast<uint32_t>(text.size()), m_nReserved);
    block.data.insert(block.data.end(), text.begin(), text.end());
    // The format goes in the high nibble and kind's low four bits in the low one. Format 4 with
    // kind 1 gives 0x41, and bits of kind above the fourth are dropped.
    block.nType = static_cast<uint8_t>((format << 4) | (kind & 0x0F));
    block.nBank = bank;
    return AddBlock(block);
}

std::vector<uint8_t> CPackageBuilder::BlockHeader(uint16_t headerLength, uint32_t payloadLength,
                                                  uint8_t reserved)
{
    std::vector<uint8_t> out;
    CWriter w(out);
    w.Fill(reserved, 4);
    w.U16(headerLength);
    w.Fill(reserved, 6);
    w.U32(payloadLength);
    // The fixed fields already take 16 bytes. A longer headerLength is padded up to its size, so
    // 24 adds 8 bytes. A shorter one still yields 16 bytes while the field states the smaller
    // value.
    if (headerLength > 16) w.Fill(reserved, headerLength - 16u);
    return out;
}

size_t CPackageBuilder::BlockDataOffset(size_t i) const
{
    // Block data starts right after the whole table, at the record offset one past the last block.
    // An i beyond the block count stops the sum at every block, giving Size().
    size_t offset = BlockRecordOffset(m_Blocks.size());
    for (size_t k = 0; k < i && k < m_Blocks.size(); ++k)
        offset += m_Blocks[k].data.size();
    return offset;
}

std::vector<uint8_t> CPackageBuilder::Build() const
{
    std::vector<uint8_t> out;
    CWriter w(out);
    const uint8_t magic[4] = {'@', 'W', 'z', '@'};
    w.Bytes(magic, 4);
    w.U32(1);
    w.U16(1);
    w.U16(m_nFormat);
    // Counts are cut to 32 bits, as the reader's fields allow.
    w.U32(static_cast<uint32_t>(m_Entries.size()));

    for (const SPackageEntry& e : m_Entries)
    {
        w.U8(e.nFlags);
        w.U8(e.nExtra);
        w.U16(e.nKind);
        for (uint16_t part : e.version)
            w.U16(part);
        for (char c : e.code)
            w.U8(static_cast<uint8_t>(c));
        w.U8(e.nSize);
        w.U16(e.nFirstBlock);
        w.U16(e.nBlockCount);
    }

    w.U32(static_cast<uint32_t>(m_Blocks.size()));
    for (uint16_t part : m_Version)
        w.U16(part);
    w.Fill(m_nReserved, 2);
    w.U32(m_nSignature);
    w.U8(m_nTrailerCode);
    w.U64(m_nTrailerValue);
    w.U16(m_HwRev[0]);
    w.U16(m_HwRev[1]);
    w.Fill(m_nReserved, 4);
    // The parameter block is always its full 128 bytes, which is part of the 161-byte trailer.
    w.Bytes(m_ParamBlock.data(), m_ParamBlock.size());

    // Every record comes before any data, which is the layout BlockDataOffset assumes.
    for (const SPackageBlock& b : m_Blocks)
    {
        w.Fill(m_nReserved, 4);
        w.U32(static_cast<uint32_t>(b.data.size()));
        w.Fill(m_nReserved, 2);
        w.U8(b.nEntryMode);
        w.U8(b.nExitMode);
        w.U8(b.nType);
        w.U8(b.nBank);
        w.Fill(m_nReserved, 2);
    }
    for (const SPackageBlock& b : m_Blocks)
        w.Bytes(b.data.data(), b.data.size());
    return out;
}

std::unique_ptr<CMemoryStream> CPackageBuilder::BuildStream() const
{
    return std::make_unique<CMemoryStream>(Build());
}

void CPackageBuilder::WriteFile(const std::filesystem::path& path) const
{
    const std::vector<uint8_t> bytes = Build();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check after the write also catches a file that could not be opened.
    if (!file) throw std::runtime_error("cannot write package file");
}

void PatchBytes(std::vector<uint8_t>& bytes, size_t offset, std::initializer_list<uint8_t> values)
{
    // An empty patch exactly at the end passes; any byte past the end throws and leaves the vector
    // unchanged.
    if (offset + values.size() > bytes.size()) throw std::out_of_range("patch beyond the package");
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

void PatchLe16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value)
{
    PatchBytes(bytes, offset, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
}

void PatchLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    PatchBytes(bytes, offset,
               {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

std::vector<uint8_t> Truncated(const std::vector<uint8_t>& bytes, size_t length)
{
    // A length beyond the vector is clamped, so the result is a full copy.
    return std::vector<uint8_t>(bytes.begin(),
                                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(length, bytes.size())));
}

} // namespace wztest
