/*
 * Checks the reader for update packages. A package is made of a head, a list of content entries, a
 * trailer, a block table and the block data. ReadUpdatePackage reads these parts in that order,
 * then checks the block lengths against the stream and leaves the stream at the first block's
 * data. CPackageBuilder writes well-formed packages and reports the offsets of their parts, and
 * the tests patch, truncate or fail the stream at those offsets. Each broken case must end as
 * ecFileRead or as a refused header, before any block could be sent.
 */
#include "device/update/UpdatePackage.h"

#include "streamio/serial/FileStream.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

using namespace Device;
using wztest::CMemoryStream;
using wztest::CPackageBuilder;
using wztest::SPackageEntry;

// Puts four 16-bit parts into one 64-bit version with p0 on top; Packed(2, 5, 17) is
// 0x0002000500110000.
uint64_t Packed(uint16_t p0, uint16_t p1, uint16_t p2, uint16_t p3 = 0)
{
    return (uint64_t(p0) << 48) | (uint64_t(p1) << 32) | (uint64_t(p2) << 16) | p3;
}

// Byte i is i*3+1 cut to 8 bits, so the block starts 1, 4, 7 and byte 85 wraps to 0.
std::array<uint8_t, 128> CountingBlock()
{
    std::array<uint8_t, 128> block{};
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 3 + 1);
    return block;
}

// An application entry, an OS entry, a plain firmware block and an S-record block.
CPackageBuilder TypicalPackage()
{
    // Format(7) comes back as the last part of the contents version, Packed(0, 1, 0, 7). Each of
    // the two entries points at one of the two blocks.
    CPackageBuilder b;
    b.Format(7)
        .AddEntry({.nFlags = 0x62,
                   .nExtra = 0x99,
                   .nKind = 1,
                   .version = {2, 5, 17},
                   .code = {'X', 'y', 'Z'},
                   .nSize = 5,
                   .nFirstBlock = 0,
                   .nBlockCount = 1})
        .AddEntry({.nFlags = 0x40,
                   .nKind = 2,
                   .version = {3, 0, 1},
                   .nSize = 25,
                   .nFirstBlock = 1,
                   .nBlockCount = 1})
        .PackageVersion(4, 3, 2)
        .TargetSignature(0xCAFE0042)
        .TrailerCode(4)
        .TrailerValue(0x0102030405060708ull)
        .HwRevisions(0x1234, 0xFFFF)
        .ParamBlock(CountingBlock())
        .AddPlainBlock({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x0D, 0x4C)
        .AddTextBlock(bfSRecords, "S00600004844521B\r\n", 24, 1, 2);
    return b;
}

// Reads the whole package from the bytes, through a memory stream that lives only for this call.
NError_code ReadAll(const std::vector<uint8_t>& bytes, CPackageHeader& header,
                    std::vector<SUpdateBlock>& blocks)
{
    CMemoryStream stream(bytes);
    return ReadUpdatePackage(&stream, header, blocks);
}

bool ReadsAsPackage(const std::vector<uint8_t>& bytes)
{
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    return ReadAll(bytes, header, blocks) == ecOk;
}

TEST(UpdatePackage, NewObjectsStartEmpty)
{
    CPackageHeader header;
    // A new header already holds the contents version Packed(0, 1, 0) but no entries, no blocks
    // and no read flags.
    EXPECT_EQ(header.m_Contents.m_Version.m_nValue, Packed(0, 1, 0));
    EXPECT_TRUE(header.m_Contents.m_Entries.empty());
    EXPECT_EQ(header.m_nBlockCount, 0u);
    EXPECT_FALSE(header.m_bHeadRead || header.m_bEntriesRead || header.m_bTrailerRead);
    SContentEntry entry;
    EXPECT_EQ(entry.nKind, 0);
    EXPECT_EQ(entry.version.m_nValue, 0u);
    EXPECT_TRUE(entry.strCode.empty() && entry.strSize.empty());
}

TEST(UpdatePackage, ReadsEveryFieldOfATypicalPackage)
{
    const CPackageBuilder builder = TypicalPackage();
    CMemoryStream stream(builder.Build());
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    ASSERT_EQ(ReadUpdatePackage(&stream, header, blocks), ecOk);

    EXPECT_TRUE(header.m_bHeadRead && header.m_bEntriesRead && header.m_bTrailerRead);
    EXPECT_EQ(header.m_Contents.m_Version.m_nValue, Packed(0, 1, 0, 7));
    EXPECT_EQ(header.m_nEntryCount, 2u);
    ASSERT_EQ(header.m_Contents.m_Entries.size(), 2u);
    const SContentEntry& app = header.m_Contents.m_Entries[0];
    EXPECT_EQ(app.nFlags, 0x62);
    EXPECT_EQ(app.nExtra, 0x99);
    EXPECT_EQ(app.nKind, ckApplication);
    EXPECT_EQ(app.version.m_nValue, Packed(2, 5, 17));
    EXPECT_EQ(app.strCode, L"XyZ");
    EXPECT_EQ(app.strSize, L"20 kB"); // 0x20 wins over 0x40
    EXPECT_EQ(app.nFirstBlock, 0);
    EXPECT_EQ(app.nBlockCount, 1);
    const SContentEntry& os = header.m_Contents.m_Entries[1];
    EXPECT_EQ(os.nKind, ckOperatingSystem);
    EXPECT_EQ(os.strCode, L"");
    EXPECT_EQ(os.strSize, L"2.5 MB");
    EXPECT_EQ(os.nFirstBlock, 1);

    // The trailer fields come back exactly as the builder set them, including the two hardware
    // revisions.
    EXPECT_EQ(header.m_nBlockCount, 2u);
    EXPECT_EQ(header.m_Version.m_nValue, Packed(4, 3, 2));
    EXPECT_EQ(header.m_nTargetSignature, 0xCAFE0042u);
    EXPECT_EQ(header.m_nTrailerByte, 4);
    EXPECT_EQ(header.m_nTrailerValue, 0x0102030405060708ull);
    EXPECT_EQ(header.m_nHwRevMin, 0x1234);
    EXPECT_EQ(header.m_nHwRevMax, 0xFFFF);
    EXPECT_EQ(header.m_ParamBlock, CountingBlock());

    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].nLength, 10u);
    EXPECT_EQ(blocks[0].nEntryMode, 0x0D);
    EXPECT_EQ(blocks[0].nExitMode, 0x4C);
    EXPECT_FALSE(blocks[0].HasBlockHeader());
    // The text block's length is its 24-byte header plus the 18 characters of the S-record line.
    EXPECT_EQ(blocks[1].nLength, 24u + 18u);
    EXPECT_EQ(blocks[1].Format(), bfSRecords);
    EXPECT_EQ(blocks[1].Kind(), 1);
    EXPECT_EQ(blocks[1].nBank, 2);

    // The validation left the stream at the first block's data.
    EXPECT_EQ(stream.GetPosition(), builder.BlockDataOffset(0));
}

TEST(UpdatePackage, ReservedFieldsDoNotMatter)
{
    // Filling every reserved byte with 0xFF must not change any parsed field or block.
    CPackageHeader plain, filled;
    std::vector<SUpdateBlock> plainBlocks, filledBlocks;
    ASSERT_EQ(ReadAll(TypicalPackage().Build(), plain, plainBlocks), ecOk);
    ASSERT_EQ(ReadAll(TypicalPackage().FillReserved(0xFF).Build(), filled, filledBlocks), ecOk);
    EXPECT_EQ(filled.m_nTargetSignature, plain.m_nTargetSignature);
    EXPECT_EQ(filled.m_nHwRevMin, plain.m_nHwRevMin);
    EXPECT_EQ(filled.m_ParamBlock, plain.m_ParamBlock);
    ASSERT_EQ(filledBlocks.size(), plainBlocks.size());
    for (size_t i = 0; i < plainBlocks.size(); ++i)
    {
        EXPECT_EQ(filledBlocks[i].nLength, plainBlocks[i].nLength);
        EXPECT_EQ(filledBlocks[i].nType, plainBlocks[i].nType);
    }
}

struct SEntryTextCase
{
    uint8_t nFlags;
    uint8_t nSize;
    const wchar_t* strSize;
    const wchar_t* strCode;
};

class EntryTexts : public testing::TestWithParam<SEntryTextCase>
{
};

TEST_P(EntryTexts, FollowTheFlags)
{
    const SEntryTextCase& c = GetParam();
    CPackageBuilder b;
    // A single entry with a single block is enough for the header to read, so only the flags and
    // the size byte vary.
    b.AddEntry({.nFlags = c.nFlags, .code = {'Q', 'R', 'S'}, .nSize = c.nSize}).AddPlainBlock({0});
    CMemoryStream stream(b.Build());
    CPackageHeader header;
    ASSERT_TRUE(ReadPackageHeader(header, &stream));
    EXPECT_EQ(header.m_Contents.m_Entries.at(0).strSize, c.strSize);
    EXPECT_EQ(header.m_Contents.m_Entries.at(0).strCode, c.strCode);
}

// In these cases a code text shows up only for flags 0x62 and 0x12, the two that have bit 0x02
// set; flags 0x20 and 0x60 give no size text, while 0x30 and 0x50 give "0 B".
INSTANTIATE_TEST_SUITE_P(
    UpdatePackage, EntryTexts,
    testing::Values(SEntryTextCase{0x62, 5, L"20 kB", L"QRS"}, SEntryTextCase{0x40, 25, L"2.5 MB", L""},
                    SEntryTextCase{0x50, 0, L"0 B", L""}, SEntryTextCase{0x20, 0, L"", L""},
                    SEntryTextCase{0x30, 0, L"0 B", L""}, SEntryTextCase{0x12, 255, L"4080 B", L"QRS"},
                    SEntryTextCase{0x60, 0, L"", L""}, SEntryTextCase{0x00, 9, L"", L""}),
    [](const testing::TestParamInfo<SEntryTextCase>& info)
    { return "Flags" + std::to_string(info.param.nFlags) + "_Size" + std::to_string(info.param.nSize); });

TEST(UpdatePackage, AcceptsTheLargestEntryList)
{
    // Entry kinds cycle through 0 to 12, so every kind is accepted; kind 13 is refused among the
    // mutations.
    CPackageBuilder b;
    for (int i = 0; i < 2000; ++i)
        b.AddEntry({.nKind = static_cast<uint16_t>(i % 13)});
    b.AddPlainBlock({1});
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    ASSERT_EQ(ReadAll(b.Build(), header, blocks), ecOk);
    EXPECT_EQ(header.m_Contents.m_Entries.size(), 2000u);
    EXPECT_EQ(header.m_Contents.m_Entries[1999].nKind, 1999 % 13);
}

// Any truncation of a good package must give ecFileRead, the length 0 included.
TEST(UpdatePackage, EveryPrefixFailsCleanly)
{
    const CPackageBuilder builder = TypicalPackage();
    const std::vector<uint8_t> bytes = builder.Build();
    for (size_t length = 0; length < bytes.size(); ++length)
    {
        SCOPED_TRACE(length);
        CMemoryStream stream(wztest::Truncated(bytes, length));
        CPackageHeader header;
        // Presetting fields shows whether a head that is too short to read wrote into the header
        // anyway.
        header.m_nEntryCount = 77; // a short head must leave the header as it was
        header.m_bHeadRead = true;
        std::vector<SUpdateBlock> blocks;
        EXPECT_EQ(ReadUpdatePackage(&stream, header, blocks), ecFileRead);
        if (length < CPackageHeader::kHeadSize)
        {
            EXPECT_EQ(header.m_nEntryCount, 77u);
            EXPECT_TRUE(header.m_bHeadRead);
        }
        // The trailer counts as read exactly when the bytes reach the start of the block table,
        // even though the package still fails further on.
        EXPECT_EQ(header.m_bTrailerRead, length >= builder.BlockTableOffset());
    }
    EXPECT_TRUE(ReadsAsPackage(bytes));
}

// Says where to overwrite bytes and what to write, and whether ReadPackageHeader should still
// accept the result.
struct SMutation
{
    const char* name;
    size_t (*offset)(const CPackageBuilder&);
    std::vector<uint8_t> bytes;
    bool bHeaderAccepted;
};

// The offsets are plain functions, so they fit the function pointer in SMutation; each one looks
// up its offset in the builder it is given.
size_t Head(const CPackageBuilder&)
{
    return 0;
}
size_t FirstEntry(const CPackageBuilder& b)
{
    return b.EntryOffset(0);
}
size_t Trailer(const CPackageBuilder& b)
{
    return b.TrailerOffset();
}
size_t FirstRecord(const CPackageBuilder& b)
{
    return b.BlockRecordOffset(0);
}
size_t SecondRecord(const CPackageBuilder& b)
{
    return b.BlockRecordOffset(1);
}
size_t TextBlockData(const CPackageBuilder& b)
{
    return b.BlockDataOffset(1);
}

class Mutations : public testing::TestWithParam<SMutation>
{
};

// Each mutation breaks the package: the head is refused, or the head reads and the package as a whole
// is refused before anything could reach an instrument.
TEST_P(Mutations, AreRefused)
{
    const SMutation& m = GetParam();
    const CPackageBuilder builder = TypicalPackage();
    std::vector<uint8_t> bytes = builder.Build();
    const size_t at = m.offset(builder);
    // at() throws if a mutation would run past the end, so a bad case fails the test instead of
    // writing out of range.
    for (size_t i = 0; i < m.bytes.size(); ++i)
        bytes.at(at + i) = m.bytes[i];

    CMemoryStream stream(bytes);
    CPackageHeader header;
    // Whether the header is accepted or not, the whole package must be refused.
    EXPECT_EQ(ReadPackageHeader(header, &stream), m.bHeaderAccepted);
    EXPECT_FALSE(ReadsAsPackage(bytes));
}

// Each byte list overwrites the typical package from the given offset. The cases whose flag is
// false break the head, the entries or the trailer, and the rest break only the block table or the
// block data.
INSTANTIATE_TEST_SUITE_P(
    UpdatePackage, Mutations,
    testing::Values(
        SMutation{"Magic", Head, {'@', 'W', 'Z', '@'}, false},
        SMutation{"HeadValueAt4", Head, {'@', 'W', 'z', '@', 2, 0, 0, 0}, false},
        SMutation{"HeadValueAt8", Head, {'@', 'W', 'z', '@', 1, 0, 0, 0, 0, 1}, false},
        SMutation{"NoEntries", Head, {'@', 'W', 'z', '@', 1, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0}, false},
        SMutation{
            "TooManyEntries", Head, {'@', 'W', 'z', '@', 1, 0, 0, 0, 1, 0, 7, 0, 0xD1, 0x07, 0, 0}, false},
        SMutation{"MoreEntriesThanTheFileHolds",
                  Head,
                  {'@', 'W', 'z', '@', 1, 0, 0, 0, 1, 0, 7, 0, 0xD0, 0x07, 0, 0},
                  false},
        SMutation{"EntryKind13", FirstEntry, {0x62, 0, 13, 0}, false},
        SMutation{"EntryWithoutBlocks",
                  FirstEntry,
                  {0x62, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                  false},
        SMutation{"NoBlocks", Trailer, {0, 0, 0, 0}, false},
        SMutation{
            "TrailerCode3", Trailer, {2, 0, 0, 0, 4, 0, 3, 0, 2, 0, 0, 0, 0x42, 0, 0xFE, 0xCA, 3}, false},
        SMutation{
            "TrailerCode5", Trailer, {2, 0, 0, 0, 4, 0, 3, 0, 2, 0, 0, 0, 0x42, 0, 0xFE, 0xCA, 5}, false},
        SMutation{
            "TrailerCode255", Trailer, {2, 0, 0, 0, 4, 0, 3, 0, 2, 0, 0, 0, 0x42, 0, 0xFE, 0xCA, 255}, false},
        // From here on the head is fine and the package validation must catch it.
        SMutation{"BlockTableLargerThanTheFile", Trailer, {0xFF, 0xFF, 0xFF, 0xFF}, true},
        SMutation{"ThreeBlocksAnnounced", Trailer, {3, 0, 0, 0}, true},
        SMutation{"BlockLongerThanTheFile", FirstRecord, {0, 0, 0, 0, 0xFF, 0x01, 0, 0}, true},
        // Two lengths whose 32-bit sum wraps to a small number.
        SMutation{"LengthsWrapIn32Bits", FirstRecord, {0, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF}, true},
        SMutation{"HeaderLength15", TextBlockData, {0, 0, 0, 0, 15, 0}, true},
        SMutation{"HeaderLength513", TextBlockData, {0, 0, 0, 0, 0x01, 0x02}, true},
        SMutation{"HeaderLongerThanTheBlock", TextBlockData, {0, 0, 0, 0, 43, 0}, true},
        // A plain block declared as S-records: its first bytes are no header.
        SMutation{
            "PlainBlockAsSRecords", FirstRecord, {0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0x0D, 0x4C, 0x41}, true},
        SMutation{"TextBlockShortened", SecondRecord, {0, 0, 0, 0, 12, 0, 0, 0}, true}),
    [](const testing::TestParamInfo<SMutation>& info) { return std::string(info.param.name); });

TEST(UpdatePackage, TrailerCodesThatAreAccepted)
{
    // Trailer codes 0, 1, 2 and 4 read; 3, 5 and 255 are among the refused mutations.
    for (uint8_t code : {0, 1, 2, 4})
    {
        SCOPED_TRACE(int(code));
        EXPECT_TRUE(ReadsAsPackage(TypicalPackage().TrailerCode(code).Build()));
    }
}

TEST(UpdatePackage, WrappingLengthsAreRefusedAlthoughTheir32BitSumFits)
{
    // 0xFFFFFFF8 + 10 + 42 wraps to 44 in 32 bits, which the file would hold.
    const CPackageBuilder builder = TypicalPackage();
    std::vector<uint8_t> bytes = builder.Build();
    wztest::PatchLe32(bytes, builder.BlockRecordOffset(0) + 4, 0xFFFFFFF8u);
    CMemoryStream stream(bytes);
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    // The header and the block table both read here; only the validation sees the wrapped sum.
    ASSERT_TRUE(ReadPackageHeader(header, &stream));
    ASSERT_TRUE(ReadBlockTable(header, &stream, blocks));
    EXPECT_FALSE(ValidatePackage(&stream, blocks));
}

TEST(UpdatePackage, ValidationRestoresThePositionAndNeedsASeekableStream)
{
    const CPackageBuilder builder = TypicalPackage();
    CMemoryStream stream(builder.Build());
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    ASSERT_TRUE(ReadPackageHeader(header, &stream));
    ASSERT_TRUE(ReadBlockTable(header, &stream, blocks));
    // Validation seeks through the blocks and then puts the stream back at the first block's data.
    ASSERT_TRUE(ValidatePackage(&stream, blocks));
    EXPECT_EQ(stream.GetPosition(), builder.BlockDataOffset(0));

    // Without seeking, validation fails even on a good package.
    stream.SetSeekable(false);
    EXPECT_FALSE(ValidatePackage(&stream, blocks));
}

TEST(UpdatePackage, UnseekableStreamReadsHeadAndTableWithoutTrustingTheCount)
{
    const CPackageBuilder builder = TypicalPackage();
    std::vector<uint8_t> bytes = builder.Build();
    // 0x7FFFFFFF records cannot fit in the bytes that are left, and the stream cannot report its
    // size.
    wztest::PatchLe32(bytes, builder.TrailerOffset(), 0x7FFFFFFF); // far more records than there are bytes
    CMemoryStream stream(bytes);
    stream.SetSeekable(false);
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    ASSERT_TRUE(ReadPackageHeader(header, &stream));
    EXPECT_FALSE(ReadBlockTable(header, &stream, blocks));
    // A failed table read leaves the block list empty.
    EXPECT_TRUE(blocks.empty());
}

TEST(UpdatePackage, StreamFailuresAreFailures)
{
    const CPackageBuilder builder = TypicalPackage();
    // The failures hit the head, the second entry, the area past the trailer, the second block
    // record and the text block's data, and each one gives ecFileRead.
    for (size_t failAt : {size_t(3), builder.EntryOffset(1) + 2, builder.TrailerOffset() + 100,
                          builder.BlockRecordOffset(1) + 1, builder.BlockDataOffset(1) + 2})
    {
        SCOPED_TRACE(failAt);
        CMemoryStream stream(builder.Build());
        stream.FailAtOffset(failAt);
        CPackageHeader header;
        std::vector<SUpdateBlock> blocks;
        EXPECT_EQ(ReadUpdatePackage(&stream, header, blocks), ecFileRead);
    }
    CPackageHeader header;
    // A null stream is refused without being read.
    EXPECT_FALSE(ReadPackageHeader(header, nullptr));
}

TEST(UpdatePackage, TrailerAndEntriesNeedTheirPredecessors)
{
    CPackageHeader header;
    std::array<uint8_t, CPackageHeader::kEntrySize> entry{};
    entry[16] = 1;
    // Before the head is read no entry is taken, and the trailer is refused before the announced
    // entries are complete.
    EXPECT_FALSE(header.AddContentEntry(entry));
    std::array<uint8_t, CPackageHeader::kTrailerSize> trailer{};
    trailer[0] = 1;
    EXPECT_FALSE(header.ReadPackageTrailer(trailer));

    header.m_bHeadRead = true;
    // A head that announces one entry lets exactly one entry in; that entry sets m_bEntriesRead
    // and makes way for the trailer.
    header.m_nEntryCount = 1;
    EXPECT_FALSE(header.ReadPackageTrailer(trailer));
    EXPECT_TRUE(header.AddContentEntry(entry));
    EXPECT_TRUE(header.m_bEntriesRead);
    EXPECT_FALSE(header.AddContentEntry(entry)); // already holds the announced number
    EXPECT_TRUE(header.ReadPackageTrailer(trailer));
}

TEST(UpdatePackage, BlockHeaderLeavesTheStreamAtThePayload)
{
    const CPackageBuilder builder = TypicalPackage();
    CMemoryStream stream(builder.Build());
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    ASSERT_EQ(ReadUpdatePackage(&stream, header, blocks), ecOk);
    stream.SeekTo(static_cast<uint32_t>(builder.BlockDataOffset(1)));
    SBlockHeader blockHeader;
    // ReadBlockHeader checks the header against the block and leaves the stream at the 18-byte
    // payload that follows it.
    ASSERT_TRUE(ReadBlockHeader(&stream, blocks[1], blockHeader));
    EXPECT_EQ(blockHeader.nHeaderLength, 24);
    EXPECT_EQ(blockHeader.nPayloadLength, 18u);
    char text[18];
    ASSERT_EQ(stream.Read(text, sizeof text), sizeof text);
    EXPECT_EQ(std::string(text, sizeof text), "S00600004844521B\r\n");
}

TEST(UpdatePackage, BlockHeaderChecks)
{
    SUpdateBlock block;
    block.nType = 0x41;
    block.nLength = 40;
    // The header length plus the payload must equal the block length of 40; {16, 24} fits while
    // {16, 23} gives 39 and is refused, and 15 and 513 are out of range whatever the sum.
    struct
    {
        uint16_t h;
        uint32_t payload;
        bool valid;
    } cases[] = {
        {16, 24, true},  {40, 0, true},           {15, 25, false},
        {16, 23, false}, {41, 0xFFFFFFFF, false}, // 40 - 41 wraps: must not pass as "equal"
        {513, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.h);
        std::vector<uint8_t> bytes = CPackageBuilder::BlockHeader(c.h, c.payload);
        // Padding to 40 bytes with 'S' means that only the header fields decide each case, never a
        // short read.
        bytes.resize(std::max<size_t>(bytes.size(), 40), 'S');
        CMemoryStream stream(bytes);
        SBlockHeader header;
        EXPECT_EQ(ReadBlockHeader(&stream, block, header), c.valid);
    }
    // A header length of 512 fits a 512-byte block but not a 511-byte one.
    EXPECT_TRUE(SBlockHeader::HeaderLengthFits(512, 512));
    EXPECT_FALSE(SBlockHeader::HeaderLengthFits(512, 511));
}

TEST(UpdatePackage, ReadsFromAFile)
{
    // The process id in the name keeps the directories of concurrent runs apart.
    const std::filesystem::path dir =
        std::filesystem::path(WZ_TEST_BINARY_DIR) / ("package-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const CPackageBuilder builder = TypicalPackage();
    builder.WriteFile(dir / "good.wzp");
    std::vector<uint8_t> broken = builder.Build();
    // Cutting the file 10 bytes into the S-record data leaves it short of its declared length, so
    // it reads as ecFileRead.
    broken.resize(builder.BlockDataOffset(1) + 10); // the S-record block is cut short
    {
        std::ofstream(dir / "cut.wzp", std::ios::binary)
            .write(reinterpret_cast<const char*>(broken.data()), static_cast<std::streamsize>(broken.size()));
    }
    for (const auto& [name, result] : {std::pair{"good.wzp", ecOk}, std::pair{"cut.wzp", ecFileRead}})
    {
        SCOPED_TRACE(name);
        StreamIO::CFileStream file;
        ASSERT_TRUE(file.Open((dir / name).wstring(), StreamIO::ofRead));
        CPackageHeader header;
        std::vector<SUpdateBlock> blocks;
        EXPECT_EQ(ReadUpdatePackage(&file, header, blocks), result);
        if (result == ecOk)
        {
            // A real file stream ends at the first block's data as well, the same as the memory
            // stream.
            EXPECT_EQ(file.GetPosition(), builder.BlockDataOffset(0));
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(UpdatePackage, FindEntrySearchesFromTheStart)
{
    CContents contents;
    // FindEntry returns the index of the first entry of the kind at or after the start index, and
    // -1 when there is none or the start lies beyond the list; with kinds {1, 2, 1, 12},
    // FindEntry(1, 1) skips index 0 and finds 2.
    for (int kind : {1, 2, 1, 12})
    {
        SContentEntry e;
        e.nKind = kind;
        contents.m_Entries.push_back(e);
    }
    EXPECT_EQ(contents.FindEntry(1), 0);
    EXPECT_EQ(contents.FindEntry(1, 1), 2);
    EXPECT_EQ(contents.FindEntry(1, 3), -1);
    EXPECT_EQ(contents.FindEntry(12, 0), 3);
    EXPECT_EQ(contents.FindEntry(3), -1);
    EXPECT_EQ(contents.FindEntry(2, 99), -1);
}

} // namespace
