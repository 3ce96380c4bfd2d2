/*
 * Parses firmware update packages from a stream: the head, content entries and trailer go into a
 * CPackageHeader, then the block table into SUpdateBlock records, then a validation pass checks
 * the block data. ReadUpdatePackage runs these three steps in that order, each one starting where
 * the previous step left the stream. The header's m_bHeadRead and m_bEntriesRead flags make
 * AddContentEntry and ReadPackageTrailer refuse calls made out of order. ReadBlockHeader and
 * SkipBlockData are used later, block by block, to read or step over each block's data. The
 * reading functions turn stream exceptions into failures, but those two per-block functions let
 * them pass.
 */
#include "device/update/UpdatePackage.h"

#include "device/common/LittleEndian.h"
#include "streamio/IoStream.h"
#include "util/Format.h"
#include "util/Text.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace Device
{
namespace
{

using StreamIO::CIoStream;
using StreamIO::CStreamException;

// Every package head must start with these four bytes.
constexpr uint8_t kMagic[4] = {'@', 'W', 'z', '@'};

// Entry flags.
constexpr uint8_t kFlagCodeText = 0x02;
constexpr uint8_t kFlagSizeBytes = 0x10;
constexpr uint8_t kFlagSizeKilobytes = 0x20;
constexpr uint8_t kFlagSizeMegabytes = 0x40;

// Content kinds 0 to 12 are accepted; 13 and above refuse the entry.
constexpr int kKindLimit = 13;

// Packs four 16-bit parts into one 64-bit value with part0 highest: MakeVersion(0, 1, 0, 7) gives
// 0x0000000100000007.
CVersion MakeVersion(uint16_t part0, uint16_t part1, uint16_t part2, uint16_t part3 = 0)
{
    return CVersion((uint64_t(part0) << 48) | (uint64_t(part1) << 32) | (uint64_t(part2) << 16) | part3);
}

// The size byte is scaled by the unit flag, tested in this order: 3 with the kilobyte flag gives
// "12 kB", 25 with the megabyte flag gives "2.5 MB" and 5 with the bytes flag gives "80 B". A size
// of 0 skips both larger units, so kilobyte and bytes flags with size 0 give "0 B"; no unit flag
// gives an empty text.
std::wstring SizeText(uint8_t flags, uint8_t size)
{
    if ((flags & kFlagSizeKilobytes) && size != 0) return wz::Format(L"%d kB", size * 4);
    if ((flags & kFlagSizeMegabytes) && size != 0) return wz::Format(L"%0.1f MB", size / 10.0);
    if (flags & kFlagSizeBytes) return wz::Format(L"%d B", size * 16);
    return {};
}

std::wstring CodeText(uint8_t flags, const uint8_t* code)
{
    // Without the code-text flag the three bytes are ignored and the text is empty.
    if (!(flags & kFlagCodeText)) return {};
    // The three characters are 8-bit text; a NUL ends the text as it would in a C string.
    std::string bytes(reinterpret_cast<const char*>(code), 3);
    // For example, the bytes 'A', 'B', 0 give "AB".
    bytes.resize(bytes.find('\0') == std::string::npos ? 3 : bytes.find('\0'));
    return wz::AnsiToWide(bytes);
}

bool IsRefusedTrailerCode(uint8_t code)
{
    // Trailer byte 16 is accepted only as 0, 1, 2 or 4.
    return code == 3 || code >= 5;
}

// Bytes from the current position to the end; false when the stream cannot tell.
bool BytesLeft(CIoStream& stream, uint64_t& left)
{
    // An unseekable stream has no known length; each caller decides what that means.
    if (!stream.CanSeek()) return false;
    const uint32_t length = stream.GetLength();
    const uint32_t position = stream.GetPosition();
    if (position > length) return false;
    left = length - position;
    return true;
}

bool ReadHeadEntriesAndTrailer(CPackageHeader& header, CIoStream& package)
{
    uint8_t head[CPackageHeader::kHeadSize];
    // A short head read returns before the flags are reset, so the header keeps its earlier state.
    if (!ReadExactly(package, head, sizeof head)) return false;

    // The reset comes before the checks, so a refused head leaves no flags or entries from an
    // earlier package.
    header.m_bHeadRead = false;
    header.m_bEntriesRead = false;
    header.m_bTrailerRead = false;
    header.m_Contents.m_Entries.clear();

    // The 32-bit field at offset 4 and the 16-bit field at offset 8 must both be 1; the 16-bit
    // value at offset 10 becomes the last part of the content-list version.
    if (!std::equal(std::begin(kMagic), std::end(kMagic), head) || GetLe32(head + 4) != 1 ||
        GetLe16(head + 8) != 1)
        return false;
    header.m_Contents.m_Version = MakeVersion(0, 1, 0, GetLe16(head + 10));

    const uint32_t entryCount = GetLe32(head + 12);
    // The count must be 1 to 2000, checked before any entry is read.
    if (entryCount < 1 || entryCount > CPackageHeader::kMaxEntries) return false;
    header.m_nEntryCount = entryCount;
    // This must be set before the loop, because AddContentEntry refuses entries until it is.
    header.m_bHeadRead = true;

    for (uint32_t i = 0; i < entryCount; ++i)
    {
        std::array<uint8_t, CPackageHeader::kEntrySize> entry;
        if (!ReadExactly(package, entry.data(), entry.size()) || !header.AddContentEntry(entry)) return false;
    }

    std::array<uint8_t, CPackageHeader::kTrailerSize> trailer;
    if (!ReadExactly(package, trailer.data(), trailer.size())) return false;
    // ReadPackageTrailer itself checks that every entry arrived.
    return header.ReadPackageTrailer(trailer);
}

} // namespace

CContents::CContents() : m_Version(MakeVersion(0, 1, 0)) {}

int CContents::FindEntry(int kind, int start) const
{
    // A negative start searches from the first entry.
    if (start < 0) start = 0;
    for (size_t i = static_cast<size_t>(start); i < m_Entries.size(); ++i)
        if (m_Entries[i].nKind == kind) return static_cast<int>(i);
    return -1;
}

bool CPackageHeader::AddContentEntry(std::span<const uint8_t, kEntrySize> entry)
{
    // Refuses an entry before the head was read, and any entry beyond the count given by the head.
    if (!m_bHeadRead || m_Contents.m_Entries.size() >= m_nEntryCount) return false;
    const uint8_t* p = entry.data();
    // Entry layout: flags at 0, extra at 1, kind at 2-3, three version parts at 4-9, code text at
    // 10-12, size byte at 13, first block at 14-15, block count at 16-17.
    const uint16_t kind = GetLe16(p + 2);
    const uint16_t blockCount = GetLe16(p + 16);
    if (kind >= kKindLimit || blockCount == 0) return false;

    SContentEntry e;
    e.nFlags = p[0];
    e.nExtra = p[1];
    e.nKind = kind;
    e.version = MakeVersion(GetLe16(p + 4), GetLe16(p + 6), GetLe16(p + 8));
    e.strCode = CodeText(e.nFlags, p + 10);
    e.strSize = SizeText(e.nFlags, p[13]);
    e.nFirstBlock = GetLe16(p + 14);
    e.nBlockCount = blockCount;
    m_Contents.m_Entries.push_back(std::move(e));
    // The last expected entry unlocks ReadPackageTrailer.
    if (m_Contents.m_Entries.size() == m_nEntryCount) m_bEntriesRead = true;
    return true;
}

bool CPackageHeader::ReadPackageTrailer(std::span<const uint8_t, kTrailerSize> trailer)
{
    // The trailer is accepted only after the head and all entries.
    if (!m_bHeadRead || !m_bEntriesRead) return false;
    const uint8_t* p = trailer.data();
    // Trailer layout: block count at 0-3, version parts at 4-9, target signature at 12-15, a byte
    // at 16, a 64-bit value at 17-24, hardware revision range at 25-28, parameter block at 33-160
    // (33 + 128 = 161, the trailer size).
    const uint32_t blockCount = GetLe32(p);
    if (blockCount == 0 || IsRefusedTrailerCode(p[16])) return false;

    m_nBlockCount = blockCount;
    m_Version = MakeVersion(GetLe16(p + 4), GetLe16(p + 6), GetLe16(p + 8));
    m_nTargetSignature = GetLe32(p + 12);
    m_nTrailerByte = p[16];
    m_nTrailerValue = GetLe64(p + 17);
    m_nHwRevMin = GetLe16(p + 25);
    m_nHwRevMax = GetLe16(p + 27);
    std::copy(p + 33, p + 33 + kParamBlockSize, m_ParamBlock.begin());
    m_bTrailerRead = true;
    return true;
}

SUpdateBlock SUpdateBlock::Parse(std::span<const uint8_t, kSize> record)
{
    SUpdateBlock block;
    // Record layout: data length at 4-7, entry mode at 10, exit mode at 11, type at 12, bank at
    // 13; the other bytes are not read.
    block.nLength = GetLe32(record.data() + 4);
    block.nEntryMode = record[10];
    block.nExitMode = record[11];
    block.nType = record[12];
    block.nBank = record[13];
    return block;
}

SBlockHeader SBlockHeader::Parse(std::span<const uint8_t, kFixedSize> bytes)
{
    SBlockHeader header;
    // The header length sits at 4-5 and the payload length at 12-15.
    header.nHeaderLength = GetLe16(bytes.data() + 4);
    header.nPayloadLength = GetLe32(bytes.data() + 12);
    return header;
}

bool SBlockHeader::HeaderLengthFits(uint32_t headerLength, uint32_t blockLength)
{
    // For example, a header length of 32 in a block of 100 bytes fits; 8, 600 or 120 would not.
    return headerLength >= kMinLength && headerLength <= kMaxLength && headerLength <= blockLength;
}

// For example, a block length of 100 and a header length of 32 require a payload length of exactly
// 68.
bool SBlockHeader::IsValidFor(const SUpdateBlock& block) const
{
    // The length check comes first: only then can block.nLength - h not wrap around.
    return HeaderLengthFits(nHeaderLength, block.nLength) && nPayloadLength == block.nLength - nHeaderLength;
}

bool ReadPackageHeader(CPackageHeader& header, CIoStream* package)
{
    if (package == nullptr) return false;
    try
    {
        // A stream exception anywhere in the head, entries or trailer counts as an unreadable
        // package.
        return ReadHeadEntriesAndTrailer(header, *package);
    }
    catch (const CStreamException&)
    {
        return false;
    }
}

bool ReadBlockTable(const CPackageHeader& header, CIoStream* package, std::vector<SUpdateBlock>& blocks)
{
    blocks.clear();
    // A count of zero is refused, so a valid table holds at least one record.
    if (package == nullptr || header.m_nBlockCount == 0) return false;
    try
    {
        uint64_t left = 0;
        const bool knowsLength = BytesLeft(*package, left);
        // For example, 1000 blocks need 16000 bytes; with fewer bytes left the table is refused
        // before reserve allocates anything.
        if (knowsLength && uint64_t(header.m_nBlockCount) * SUpdateBlock::kSize > left) return false;
        // Without a known length the table grows only with records actually read.
        if (knowsLength) blocks.reserve(header.m_nBlockCount);
        for (uint32_t i = 0; i < header.m_nBlockCount; ++i)
        {
            std::array<uint8_t, SUpdateBlock::kSize> record;
            if (!ReadExactly(*package, record.data(), record.size()))
            {
                // A short read leaves no partial table behind.
                blocks.clear();
                return false;
            }
            blocks.push_back(SUpdateBlock::Parse(record));
        }
        return true;
    }
    catch (const CStreamException&)
    {
    }
    catch (const std::bad_alloc&)
    {
    }
    // Reached only through a caught exception; the table is emptied just as on a short read.
    blocks.clear();
    return false;
}

bool ValidatePackage(CIoStream* package, const std::vector<SUpdateBlock>& blocks)
{
    if (package == nullptr || blocks.empty()) return false;
    try
    {
        uint64_t left = 0;
        // Unlike ReadBlockTable, an unknown length is a failure here.
        if (!BytesLeft(*package, left)) return false;
        uint64_t total = 0;
        // The sum is kept in 64 bits, so many large lengths cannot wrap before the comparison.
        for (const SUpdateBlock& block : blocks)
            total += block.nLength;
        if (total > left) return false;

        // The block data start here; a block's header, when it has one, lies at this offset plus
        // the lengths of all earlier blocks.
        const uint32_t dataStart = package->GetPosition();
        uint32_t offset = dataStart;
        bool valid = true;
        for (const SUpdateBlock& block : blocks)
        {
            if (block.HasBlockHeader())
            {
                std::array<uint8_t, SBlockHeader::kFixedSize> bytes;
                // Only the fixed part of the header is read and only its length is checked here;
                // ReadBlockHeader checks the payload length when the block is sent.
                if (package->SeekTo(offset) != offset || !ReadExactly(*package, bytes.data(), bytes.size()) ||
                    !SBlockHeader::HeaderLengthFits(SBlockHeader::Parse(bytes).nHeaderLength, block.nLength))
                {
                    valid = false;
                    break;
                }
            }
            offset += block.nLength; // total fits below the 32-bit file length
        }
        // The position is restored even after a failed block, and a failed restore fails the whole
        // package.
        return package->SeekTo(dataStart) == dataStart && valid;
    }
    catch (const CStreamException&)
    {
        return false;
    }
}

NError_code ReadUpdatePackage(CIoStream* package, CPackageHeader& header, std::vector<SUpdateBlock>& blocks)
{
    // Each step runs only after the previous one succeeded, and any failure gives the same
    // ecFileRead.
    const bool ok = ReadPackageHeader(header, package) && ReadBlockTable(header, package, blocks) &&
                    ValidatePackage(package, blocks);
    return ok ? ecOk : ecFileRead;
}

bool ReadBlockHeader(CIoStream* package, const SUpdateBlock& block, SBlockHeader& header)
{
    if (package == nullptr) return false;
    std::array<uint8_t, SBlockHeader::kFixedSize> bytes;
    if (!ReadExactly(*package, bytes.data(), bytes.size())) return false;
    header = SBlockHeader::Parse(bytes);
    // This is checked before the rest is read, so restLength below lies between 0 and 496 and fits
    // the rest buffer.
    if (!header.IsValidFor(block)) return false;
    uint8_t rest[SBlockHeader::kMaxLength - SBlockHeader::kFixedSize];
    // For example, a header length of 16 leaves nothing more to read; 48 reads 32 further bytes,
    // which are discarded.
    const uint32_t restLength = header.nHeaderLength - SBlockHeader::kFixedSize;
    return restLength == 0 || ReadExactly(*package, rest, restLength);
}

NError_code SkipBlockData(CIoStream* package, const SUpdateBlock& block)
{
    // A closed or unseekable stream gives ecNotReady before the position is touched.
    if (package == nullptr || !package->IsOpen() || !package->CanSeek()) return ecNotReady;
    const uint64_t length = package->GetLength();
    // The sum is taken in 64 bits, so the position plus a large block length cannot wrap.
    const uint64_t target = uint64_t(package->GetPosition()) + block.nLength;
    if (target > length) return ecNotReady;
    // Narrowed only after the target is known not to exceed the stream length.
    const auto position = static_cast<uint32_t>(target);
    return package->SeekTo(position) == position ? ecOk : ecNotReady;
}

} // namespace Device
