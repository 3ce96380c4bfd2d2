// The file-transfer commands against the simulated instrument's file store.
#include "tests/device/EngineOnSimulator.h"
#include "tests/support/MemoryStream.h"
#include "tools/wzsim/dialects/FileStore.h"

#include <functional>

namespace
{

using wztest::CMemoryStream;

// Turns text into bytes one char per byte, so a CMemoryStream can serve it as a file's contents.
std::vector<uint8_t> Data(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}
// Turns bytes back into a string, so that EXPECT_EQ can compare a received file with its text and
// print it when they differ.
std::string Text(const std::vector<uint8_t>& data)
{
    return std::string(data.begin(), data.end());
}

// Store() reaches the simulated instrument's file store for setting up files and faults and
// checking results. Sent() only asks whether the text went out somewhere in the traffic, where an
// equality check on Written() needs the whole of it.
class FileTransfer : public wztest::EngineOnSimulator
{
protected:
    wzsim::SFileStore& Store() { return wzsim::Files(m_Instrument); }
    bool Sent(std::string_view text) const { return Written().find(text) != std::string::npos; }
};

TEST_F(FileTransfer, SaveAndLoadRoundTrip)
{
    CMemoryStream source(Data("measurement data"));
    ASSERT_TRUE(m_Engine.SaveFile(L"data\\run1.txt", &source));
    EXPECT_TRUE(Sent("SAVE \"data\\\\run1.txt\"\r")); // the backslash doubled
    EXPECT_EQ(Store().files.at("data\\run1.txt"), "measurement data");
    // After a save, the engine is expected to be in CR mode with a read time-out of 4000 ms.
    EXPECT_FALSE(m_Engine.IsCrLfMode());
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000);

    CMemoryStream target;
    m_Stream.ClearWritten();
    ASSERT_TRUE(m_Engine.LoadFile(&target, L"data\\run1.txt"));
    // After ClearWritten the load's whole traffic is the announcement byte 0x10 and the quoted
    // command, so no bytes from the save are left over.
    EXPECT_EQ(Written(), "\x10LOAD \"data\\\\run1.txt\"\r");
    EXPECT_EQ(Text(target.Bytes()), "measurement data");
}

// The engine keeps its transfer buffer from one transfer to the next: a short file after a long one must
// carry its own bytes alone, in both directions.
TEST_F(FileTransfer, EachTransferOfOneEngineCarriesItsOwnBytesOnly)
{
    // Each byte depends on both its index and its 256-byte block (i * 13 + i / 256), so the
    // pattern does not repeat every few bytes. A byte of the long transfer left in the buffer
    // would then differ from the one expected in its place.
    std::string large(300000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 13 + i / 256);
    CMemoryStream longSource(Data(large)), shortSource(Data("short"));
    ASSERT_TRUE(m_Engine.SaveFile(L"long.bin", &longSource));
    m_Stream.ClearWritten();
    ASSERT_TRUE(m_Engine.SaveFile(L"short.txt", &shortSource));
    // The length 9 is passed because the literal holds NUL bytes, which would end the string early
    // otherwise. The short save must end in its four-byte length, 5 with the low byte first,
    // followed by its five bytes.
    EXPECT_TRUE(Written().ends_with(std::string("\x05\0\0\0short", 9)));
    EXPECT_EQ(Store().files.at("long.bin"), large);
    EXPECT_EQ(Store().files.at("short.txt"), "short");

    CMemoryStream longTarget, shortTarget;
    ASSERT_TRUE(m_Engine.LoadFile(&longTarget, L"long.bin"));
    ASSERT_TRUE(m_Engine.LoadFile(&shortTarget, L"short.txt"));
    EXPECT_EQ(Text(longTarget.Bytes()), large);
    EXPECT_EQ(Text(shortTarget.Bytes()), "short");
}

TEST_F(FileTransfer, LoadInUtf8ModeSendsTheBarePath)
{
    Store().files["M\xC3\xBC"
                  "ller.dat"] = "x";
    m_Engine.SetUtf8Mode(true);
    CMemoryStream target;
    ASSERT_TRUE(m_Engine.LoadFile(&target, L"M\u00FCller.dat"));
    // In UTF-8 mode the path goes out unquoted, with the u-umlaut as its two UTF-8 bytes.
    EXPECT_EQ(Written(), "\x10LOAD M\xC3\xBCller.dat\r");
    EXPECT_EQ(Text(target.Bytes()), "x");
}

TEST_F(FileTransfer, LoadFailures)
{
    CMemoryStream target;
    EXPECT_FALSE(m_Engine.LoadFile(&target, L"missing")); // announced length 0
    Store().files["f"] = "0123456789";
    // The instrument sends fewer data bytes than it announced.
    Store().faults.bShortData = true;
    EXPECT_FALSE(m_Engine.LoadFile(&target, L"f"));
    Store().faults = {};
    // An announced length of 0x8000001 bytes is refused.
    Store().faults.nAnnounceLength = 0x8000001;
    EXPECT_FALSE(m_Engine.LoadFile(&target, L"f"));
    // None of the three failed loads may have written anything to the target.
    EXPECT_TRUE(target.Bytes().empty()); // nothing half-written
    // A closed target makes the load fail before any byte goes out.
    target.Close();
    m_Stream.ClearWritten();
    EXPECT_FALSE(m_Engine.LoadFile(&target, L"f"));
    EXPECT_TRUE(Written().empty());
}

TEST_F(FileTransfer, RequestFileSendsItsPathLengthPrefixed)
{
    Store().files["a\\\"b\".bin"] = "payload";
    CMemoryStream target;
    // A quote is harmless in a length-prefixed path.
    ASSERT_TRUE(m_Engine.RequestFile(L"a\\\"b\".bin", &target));
    EXPECT_EQ(Text(target.Bytes()), "payload");
    // On the wire the path's backslash is doubled and the quotes stay as they are, which makes 10
    // bytes.
    const std::string path = "a\\\\\"b\".bin";
    // The expected bytes are REQF and CR, then the path length as four bytes with the low byte
    // first (10, 0, 0, 0), then the path.
    EXPECT_TRUE(Sent(std::string("REQF\r") + char(path.size()) + std::string(3, '\0') + path));
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000); // sized for the 7 bytes, minimum 4000

    // The request fails for a file the store lacks, and again when the instrument refuses it.
    EXPECT_FALSE(m_Engine.RequestFile(L"missing", &target));
    Store().faults.bRefuse = true;
    EXPECT_FALSE(m_Engine.RequestFile(L"a\\\"b\".bin", &target));
}

TEST_F(FileTransfer, SaveEmptyFile)
{
    ASSERT_TRUE(m_Engine.SaveEmptyFile(L"empty.txt"));
    EXPECT_EQ(Store().files.at("empty.txt"), "");
    Store().faults.bRefuse = true;
    EXPECT_FALSE(m_Engine.SaveEmptyFile(L"other.txt"));
    // A refused empty save must leave no entry in the store.
    EXPECT_EQ(Store().files.count("other.txt"), 0u);
    EXPECT_EQ(m_Stream.ReadTimeout(), 4000);
}

TEST_F(FileTransfer, DeleteAndMove)
{
    Store().files["old"] = "1";
    ASSERT_TRUE(m_Engine.MoveFile(L"old", L"dir\\new"));
    // Both paths are quoted with their backslashes doubled and are joined by ';'.
    EXPECT_TRUE(Sent("MOVF \"old\";\"dir\\\\new\"\r"));
    EXPECT_EQ(Store().files.at("dir\\new"), "1");
    ASSERT_TRUE(m_Engine.DeleteFile(L"dir\\new"));
    EXPECT_TRUE(Store().files.empty());
    EXPECT_FALSE(m_Engine.DeleteFile(L"dir\\new")); // the instrument answers "?"
    EXPECT_FALSE(m_Engine.MoveFile(L"nothing", L"there"));
}

// Paths that must be refused before a single byte goes out.
struct SRefusedPath
{
    // The name becomes the test-name suffix through the lambda given to INSTANTIATE_TEST_SUITE_P.
    const char* name;
    std::wstring path;
};

class RefusedPaths : public FileTransfer, public testing::WithParamInterface<SRefusedPath>
{
};

// All six uses of a bad path, as source or as target, must fail, and not one byte may reach the
// stream.
TEST_P(RefusedPaths, SendNothing)
{
    const std::wstring& path = GetParam().path;
    CMemoryStream source(Data("x")), target;
    EXPECT_FALSE(m_Engine.DeleteFile(path));
    EXPECT_FALSE(m_Engine.SaveEmptyFile(path));
    EXPECT_FALSE(m_Engine.SaveFile(path, &source));
    EXPECT_FALSE(m_Engine.LoadFile(&target, path));
    EXPECT_FALSE(m_Engine.MoveFile(path, L"b"));
    EXPECT_FALSE(m_Engine.MoveFile(L"a", path));
    EXPECT_TRUE(Written().empty());
}

INSTANTIATE_TEST_SUITE_P(FileTransfer, RefusedPaths,
                         testing::Values(SRefusedPath{"Empty", L""},
                                         // MOVF "a";"b";"c" would move a to another place than asked.
                                         SRefusedPath{"Quote", L"b\";\"c"},
                                         SRefusedPath{"CarriageReturn", L"a\rDELF \"x"},
                                         SRefusedPath{"LineFeed", L"a\nb"},
                                         SRefusedPath{"Announce", L"a\x10"
                                                                  L"b"},
                                         SRefusedPath{"NoAnsiByte", L"\u4E00.txt"}),
                         [](const testing::TestParamInfo<SRefusedPath>& info)
                         { return std::string(info.param.name); });

// Request paths are length-prefixed, but a CR, an empty path and a path of 513 characters are
// still refused before sending.
TEST_F(FileTransfer, RequestPathsRefuseControlCharacters)
{
    CMemoryStream target;
    EXPECT_FALSE(m_Engine.RequestFile(L"a\rb", &target));
    EXPECT_FALSE(m_Engine.RequestFile(L"", &target));
    EXPECT_FALSE(m_Engine.RequestFile(std::wstring(513, L'p'), &target));
    EXPECT_TRUE(Written().empty());
}

// For each command three paths are tried: one character past its longest path, which sends
// nothing; the longest with its last character a backslash, which goes out as two bytes and so is
// also one over, which sends nothing; and exactly the longest, which goes out. LOAD allows one
// character less than DELF and SAVE.
TEST_F(FileTransfer, PathLimits)
{
    struct
    {
        const char* name;
        std::function<bool(const std::wstring&)> send;
        size_t longest;
    } commands[] = {
        {"DELF", [&](const std::wstring& p) { return m_Engine.DeleteFile(p); }, 504},
        {"SAVE", [&](const std::wstring& p) { return m_Engine.SaveEmptyFile(p); }, 504},
        {"LOAD",
         [&](const std::wstring& p)
         {
             CMemoryStream t;
             return m_Engine.LoadFile(&t, p);
         },
         503},
    };
    for (auto& c : commands)
    {
        SCOPED_TRACE(c.name);
        m_Stream.ClearWritten();
        c.send(std::wstring(c.longest + 1, L'p'));
        EXPECT_TRUE(Written().empty());
        // A backslash counts twice, since it goes out doubled.
        c.send(std::wstring(c.longest - 1, L'p') + L"\\");
        EXPECT_TRUE(Written().empty());
        c.send(std::wstring(c.longest, L'p'));
        EXPECT_TRUE(Sent(std::string(c.longest, 'p')));
    }
    m_Stream.ClearWritten();
    EXPECT_FALSE(m_Engine.MoveFile(L"a", std::wstring(257, L'p')));
    // Each of the 256 backslashes counts as two bytes, so 512 bytes of source plus 120 of target
    // are too many together.
    EXPECT_FALSE(m_Engine.MoveFile(std::wstring(256, L'\\'), std::wstring(120, L'p'))); // 512 + 120 bytes
    EXPECT_TRUE(Written().empty());
}

TEST_F(FileTransfer, SaveChecksEverythingBeforeSending)
{
    CMemoryStream empty;
    EXPECT_FALSE(m_Engine.SaveFile(L"a", &empty));
    // A source of 0x500001 bytes is refused.
    CMemoryStream tooLarge(std::vector<uint8_t>(0x500001, 'z'));
    EXPECT_FALSE(m_Engine.SaveFile(L"a", &tooLarge));
    CMemoryStream unreadable(Data("abc"));
    // The source fails at offset 1, which is after the read has begun, and still nothing goes out.
    // The whole source is therefore read before sending.
    unreadable.FailAtOffset(1);
    EXPECT_FALSE(m_Engine.SaveFile(L"a", &unreadable));
    CMemoryStream closed(Data("abc"));
    closed.Close();
    EXPECT_FALSE(m_Engine.SaveFile(L"a", &closed));
    EXPECT_FALSE(m_Engine.SaveFile(L"a", nullptr));
    EXPECT_TRUE(Written().empty());

    // A refused file is reported, the source is where it was, and the line is ready for the next
    // command: a second try with the same source sends the data.
    Store().faults.bRefuse = true;
    CMemoryStream source(Data("abc"));
    EXPECT_FALSE(m_Engine.SaveFile(L"a", &source));
    // The refused save puts the source back at position 0, so the retry with the same stream sends
    // all three bytes.
    EXPECT_EQ(source.GetPosition(), 0u);
    Store().faults.bRefuse = false;
    EXPECT_TRUE(m_Engine.SaveFile(L"a", &source));
    EXPECT_EQ(Store().files.at("a"), "abc");

    // The same when "SAVE" itself goes unanswered.
    CMemoryStream other(Data("xyz"));
    wzsim::SFaults silent;
    silent.bSilent = true;
    m_Instrument.SetFaults(silent);
    EXPECT_FALSE(m_Engine.SaveFile(L"b", &other));
    EXPECT_EQ(other.GetPosition(), 0u);
    m_Instrument.SetFaults({});
    EXPECT_TRUE(m_Engine.SaveFile(L"b", &other));
    EXPECT_EQ(Store().files.at("b"), "xyz");
}

TEST_F(FileTransfer, ListDirectory)
{
    Store().files["a.txt"] = "12";
    Store().files["b.txt"] = "3";
    // Time-outs set before the listing must be the stream's time-outs again afterwards.
    m_Stream.SetTimeouts(777, 888);
    std::wstring listing;
    ASSERT_TRUE(m_Engine.ListDirectory(0x00AB, listing));
    EXPECT_TRUE(Sent("DIRS 00AB\r"));
    EXPECT_EQ(Store().nLastSelector, 0x00AB);
    EXPECT_EQ(listing, L"a.txt,2;b.txt,1"); // the closing ";" removed
    EXPECT_EQ(m_Stream.ReadTimeout(), 777);
    EXPECT_EQ(m_Stream.WriteTimeout(), 888);

    Store().files.clear();
    ASSERT_TRUE(m_Engine.ListDirectory(0, listing));
    // An empty store gives an empty listing and still counts as success.
    EXPECT_EQ(listing, L"");
}

// The announced length counts the listing as it is sent, its closing ";" included.
TEST(FileTransferListing, AnnouncedLengthIncludesTheClosingSeparator)
{
    struct
    {
        const char* line;
        bool ok;
        const wchar_t* listing;
    } cases[] = {
        {"0000000B;0123456789;\r", true, L"0123456789"},
        {"0000000A;0123456789;\r", false, L""},
        {"0000000A;0123456789\r", true, L"0123456789"},
        {"0000000A:0123456789\r", false, L""},
        {"zzzzzzzz;\r", false, L""},
        {"\r", false, L""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        // Each case gets its own virtual clock and scripted stream, so no state carries over from
        // one case to the next.
        wztest::CScopedVirtualClock clock;
        wztest::CScriptedStream stream(L"COM1");
        const std::string answer = c.line;
        // The scripted peer answers a lone 0x10 with the reply byte 0x06. Any write ending in CR
        // gets the case's line.
        stream.SetPeer(
            [&](wztest::CScriptedStream& s, const uint8_t* data, size_t count)
            {
                if (count == 1 && data[0] == 0x10)
                    s.Push("\x06");
                else if (count > 0 && data[count - 1] == '\r')
                    s.Push(answer);
            });
        Device::CWzCommands engine(&stream);
        engine.SetLineMode(false, false);
        std::wstring listing;
        EXPECT_EQ(engine.ListDirectory(1, listing), c.ok);
        EXPECT_EQ(listing, c.listing);
    }
}

TEST_F(FileTransfer, SsBlock)
{
    uint8_t buffer[32] = {};
    // The size is in and out: the buffer's capacity on entry, the block's length on return.
    unsigned size = sizeof buffer;
    // Status starts at 0xFFFF, so the check shows that the request really wrote 0.
    uint16_t status = 0xFFFF;
    ASSERT_TRUE(m_Engine.RequestSsBlock(buffer, &size, &status));
    EXPECT_EQ(Written(), "\x10SS\r");
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "SS-BLOCK");
    EXPECT_EQ(status, 0);

    // The prefixed form of the block must still give the same 8 bytes.
    Store().bSsPrefixed = true;
    size = sizeof buffer;
    ASSERT_TRUE(m_Engine.RequestSsBlock(buffer, &size, &status));
    EXPECT_EQ(size, 8u);

    // A 40-byte block does not fit the 32-byte buffer, so the request fails.
    Store().strSsData = std::string(40, 'd'); // more than the buffer holds
    size = sizeof buffer;
    EXPECT_FALSE(m_Engine.RequestSsBlock(buffer, &size, &status));

    Store().strSsData.clear(); // length 0 is a block too
    size = sizeof buffer;
    ASSERT_TRUE(m_Engine.RequestSsBlock(buffer, &size, &status));
    EXPECT_EQ(size, 0u);

    m_Stream.ClearWritten();
    // A capacity of 5 is refused before the command goes out.
    size = 5;
    EXPECT_FALSE(m_Engine.RequestSsBlock(buffer, &size, &status));
    EXPECT_TRUE(Written().empty());
}

} // namespace
