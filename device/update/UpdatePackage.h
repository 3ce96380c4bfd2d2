// Firmware update packages: the content types that also describe an instrument's installed parts, the
// parsed package head, the block table records and the header that S-record and module-image blocks
// carry in front of their text.
//
// A package is: head (16 bytes), content entries (18 bytes each), trailer (161 bytes), block table
// (16 bytes per block), block data. Everything is little-endian and parsed field by field; a length
// taken from the file is checked against what the file still holds before anything relies on it.
#pragma once

#include "device/update/UpdateErrors.h"
#include "util/Version.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace StreamIO
{
class CIoStream;
}

namespace Device
{

// Content kinds used by the version lists and packages.
enum NContentKind : int
{
    ckApplication = 1,
    ckOperatingSystem = 2,
    ckBootloader = 3,
    ckMultimedia = 8,
    ckBluetoothModule = 12,
};

// One installed or packaged firmware part.
struct SContentEntry
{
    // In a selection handed to an update, this flag marks a content to leave out.
    static constexpr uint8_t kLeaveOut = 0x80;

    uint8_t nFlags = 0;
    uint8_t nExtra = 0;
    int nKind = 0;
    CVersion version;
    std::wstring strCode;
    uint16_t nFirstBlock = 0;
    uint16_t nBlockCount = 0;
    std::wstring strSize;
};

class CContents
{
public:
    CContents();
    virtual ~CContents() = default;

    // Index of the first entry of the given kind at or after start, or -1.
    int FindEntry(int kind, int start = 0) const;

    CVersion m_Version; // the content-list format version
    std::vector<SContentEntry> m_Entries;
};

class CPackageHeader
{
public:
    static constexpr uint32_t kHeadSize = 16;
    static constexpr uint32_t kEntrySize = 18;
    static constexpr uint32_t kTrailerSize = 161;
    static constexpr uint32_t kParamBlockSize = 128;
    static constexpr uint32_t kMaxEntries = 2000;

    virtual ~CPackageHeader() = default;

    // Turns one content entry into an SContentEntry and appends it.
    bool AddContentEntry(std::span<const uint8_t, kEntrySize> entry);
    // Checks the trailer and copies its fields.
    bool ReadPackageTrailer(std::span<const uint8_t, kTrailerSize> trailer);

    // Bytes from the start of the package to the block table.
    uint64_t BlockTableOffset() const
    {
        return kHeadSize + uint64_t(m_nEntryCount) * kEntrySize + kTrailerSize;
    }

    CContents m_Contents;
    uint32_t m_nEntryCount = 0;
    uint32_t m_nBlockCount = 0;
    CVersion m_Version;
    uint32_t m_nTargetSignature = 0;
    uint8_t m_nTrailerByte = 0;
    std::array<uint8_t, kParamBlockSize> m_ParamBlock{};
    uint16_t m_nHwRevMin = 0;
    uint16_t m_nHwRevMax = 0;
    uint64_t m_nTrailerValue = 0;
    bool m_bHeadRead = false;
    bool m_bEntriesRead = false;
    bool m_bTrailerRead = false;
};

// Data formats in the high nibble of a block's type byte.
enum NBlockFormat : uint8_t
{
    bfSRecords = 0x4,
    bfModuleImage = 0x5,
};

// One record of the block table.
struct SUpdateBlock
{
    static constexpr uint32_t kSize = 16;

    uint32_t nLength = 0;   // data bytes of the block
    uint8_t nEntryMode = 0; // mode byte for entering the block
    uint8_t nExitMode = 0;  // mode byte after the block
    uint8_t nType = 0;      // low nibble content kind, high nibble data format
    uint8_t nBank = 0;      // bootloader target bank

    uint8_t Format() const { return nType >> 4; }
    uint8_t Kind() const { return nType & 0x0F; }
    // S-record and module-image blocks start with an SBlockHeader.
    bool HasBlockHeader() const { return Format() == bfSRecords || Format() == bfModuleImage; }

    static SUpdateBlock Parse(std::span<const uint8_t, kSize> record);
};

// The header in front of the text of an S-record or module-image block.
struct SBlockHeader
{
    static constexpr uint32_t kFixedSize = 16;
    static constexpr uint32_t kMinLength = 16;
    static constexpr uint32_t kMaxLength = 512;

    uint16_t nHeaderLength = 0;  // h, the header's own length
    uint32_t nPayloadLength = 0; // length of the text after the header

    static SBlockHeader Parse(std::span<const uint8_t, kFixedSize> bytes);
    // The header length lies in 16..512 and does not exceed the block.
    static bool HeaderLengthFits(uint32_t headerLength, uint32_t blockLength);
    // The header length fits and the payload length adds up with the block's data length.
    bool IsValidFor(const SUpdateBlock& block) const;
};

// Reads head, entries and trailer from the stream's current position, which must be the start of the
// package. True only when all three are valid; the stream then stands at the block table.
bool ReadPackageHeader(CPackageHeader& header, StreamIO::CIoStream* package);

// Reads header.m_nBlockCount records of the block table from the current position. Refused before
// anything is allocated when a seekable stream cannot hold that many records.
bool ReadBlockTable(const CPackageHeader& header, StreamIO::CIoStream* package,
                    std::vector<SUpdateBlock>& blocks);

// Checks, once, that the blocks' data fit in what remains of the package after the current position
// (the start of the block data) and that every S-record and module-image block starts with a header
// whose length fits the block. The stream's position is restored. A package that fails must not be
// sent to an instrument (an unseekable stream cannot be checked and fails too).
bool ValidatePackage(StreamIO::CIoStream* package, const std::vector<SUpdateBlock>& blocks);

// The whole reading of a package as an update needs it: head, block table and validation. ecOk with the
// stream at the first block's data, else ecFileRead.
NError_code ReadUpdatePackage(StreamIO::CIoStream* package, CPackageHeader& header,
                              std::vector<SUpdateBlock>& blocks);

// Reads the block header at the start of an S-record or module-image block's data, checks it against
// the block and reads the rest of the header, leaving the stream at the payload. False on a short read
// or a header that does not fit; stream exceptions pass to the caller.
bool ReadBlockHeader(StreamIO::CIoStream* package, const SUpdateBlock& block, SBlockHeader& header);

// Moves the package stream past the data of a block that is not sent (a block left out of the update,
// or one of a format the driver does not send), so the next block starts at its own data. The target is
// computed in 64 bits; a stream that cannot seek, or a block that would end beyond the package, gives
// ecNotReady and leaves the position as it was. Stream exceptions pass to the caller.
NError_code SkipBlockData(StreamIO::CIoStream* package, const SUpdateBlock& block);

} // namespace Device
