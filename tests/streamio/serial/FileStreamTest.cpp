/*
 * Tests CFileStream against real files in a temporary folder owned by the fixture. It covers how
 * each creation flag treats a present or missing file, and the refusal of directories,
 * device-namespace names, FIFOs and terminals. It also covers reading, writing, seeking and
 * truncating, positions past 2 GiB, faults from missing access, port-only calls, Reopen and a
 * second Close. Most checks pair the CStreamException code caught by CodeOf with the code GetError
 * stores afterwards, so both the raising and the stored side of each failure are pinned down.
 */
#include "streamio/serial/FileStream.h"
#include "tools/wzsim/transports/Pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace StreamIO;
namespace fs = std::filesystem;

namespace
{

// A private folder of temporary files (the port folder helper makes and removes one).
class FileStreamTest : public ::testing::Test
{
protected:
    // Full path of a name inside the fixture folder, in the wide form the stream API takes.
    std::wstring PathOf(const char* name) const { return (fs::path(m_Folder.Path()) / name).wstring(); }
    // Writes content to the named file, replacing anything there, and returns its path. The
    // temporary ofstream closes at the end of the statement, so the file is complete before a
    // stream opens it.
    std::wstring Existing(const char* name, const std::string& content)
    {
        std::ofstream(fs::path(m_Folder.Path()) / name, std::ios::binary) << content;
        return PathOf(name);
    }
    std::string Content(const char* name) const
    {
        std::ifstream in(fs::path(m_Folder.Path()) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Returns the code of a CStreamException the action raised, or 0 when it returned normally;
    // other exception types pass through.
    static int CodeOf(const std::function<void()>& action)
    {
        try
        {
            action();
        }
        catch (const CStreamException& e)
        {
            return e.GetCode();
        }
        return 0;
    }

    wzsim::CPortFolder m_Folder;
};

TEST_F(FileStreamTest, CreationModes)
{
    struct SCase
    {
        const char* what;
        bool exists;
        uint32_t creation;
        int code;            // raised by Open, 0 for none
        const char* content; // of the file after the open, when it opened
    };
    // content is null where the open fails, so the file is not checked; "old" marks a file left as
    // it was, and "" one that was created or emptied.
    const SCase cases[] = {
        {"open existing, missing", false, ofOpenExisting, errFileNotFound, nullptr},
        {"open existing", true, ofOpenExisting, 0, "old"},
        {"open always, missing", false, ofOpenAlways, 0, ""},
        {"open always", true, ofOpenAlways, 0, "old"},
        {"create new", false, ofCreateNew, 0, ""},
        {"create new, exists", true, ofCreateNew, errFileExists, nullptr},
        {"create always, missing", false, ofCreateAlways, 0, ""},
        {"create always", true, ofCreateAlways, 0, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Each case starts from a known state: the file is removed (the error is ignored when it
        // is already absent) and recreated with "old" when the case asks for it.
        fs::remove(PathOf("f"), ec);
        if (c.exists) Existing("f", "old");
        CFileStream stream;
        // The inner EXPECT_TRUE runs only when Open returns; when Open raises, the lambda leaves
        // early and CodeOf reports the code.
        EXPECT_EQ(
            CodeOf([&] { EXPECT_TRUE(stream.Open(PathOf("f"), ofReadWrite | ofShareRead | c.creation)); }),
            c.code);
        EXPECT_EQ(stream.GetError(), c.code);
        EXPECT_EQ(stream.IsOpen(), c.code == 0);
        EXPECT_EQ(stream.GetName(), PathOf("f")); // stored before the open is tried
        if (c.content)
        {
            EXPECT_EQ(Content("f"), c.content);
        }
    }
}

TEST_F(FileStreamTest, OpenRefusesWhatIsNoFile)
{
    CFileStream stream;
    fs::create_directory(PathOf("dir"));
    // A directory opened for reading raises errAccessDenied rather than opening.
    EXPECT_EQ(CodeOf([&] { stream.Open(PathOf("dir"), ofRead); }), errAccessDenied);
    // The device namespace never names a file: nothing is created in the working folder.
    EXPECT_EQ(CodeOf([&] { stream.Open(L"\\\\.\\PIPE0", ofReadWrite | ofCreateAlways); }), errFileNotFound);
    EXPECT_FALSE(fs::exists("\\\\.\\PIPE0"));
    EXPECT_FALSE(stream.IsOpen());

    ASSERT_TRUE(stream.Open(Existing("f", "x"), ofRead));
    // A second Open on a stream that is already open returns false with errNotSupported and leaves
    // the first file open.
    EXPECT_FALSE(stream.Open(PathOf("f"), ofRead));
    EXPECT_EQ(stream.GetError(), errNotSupported);
    EXPECT_TRUE(stream.IsOpen());
}

TEST_F(FileStreamTest, FifoAndTtyPathsAreRefusedWithoutWaiting)
{
    // A FIFO with no other end would block a plain open for reading or writing, so every case here
    // must fail with some code at once instead.
    ASSERT_EQ(mkfifo(fs::path(PathOf("fifo")).c_str(), 0600), 0);
    wzsim::CPty pty;
    struct SCase
    {
        const char* what;
        std::wstring path;
        uint32_t flags;
    };
    const SCase cases[] = {
        {"fifo for reading", PathOf("fifo"), ofRead},
        {"fifo for writing", PathOf("fifo"), ofWrite},
        {"fifo both ways", PathOf("fifo"), ofReadWrite | ofOpenAlways},
        {"tty by its path", fs::path(pty.SlavePath()).wstring(), ofReadWrite},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        CFileStream stream;
        // The open runs on another thread, so a hang shows as a failed wait instead of stalling
        // the test run.
        auto open =
            std::async(std::launch::async, [&] { return CodeOf([&] { stream.Open(c.path, c.flags); }); });
        if (open.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the open waits for a peer";
            // A peer lets a waiting open go on, so the test can end.
            int peer = ::open(fs::path(c.path).c_str(), O_RDWR | O_NONBLOCK);
            // The task holds references to this iteration's stream and case, so it must finish
            // before the loop moves on.
            open.wait();
            if (peer >= 0) ::close(peer);
            continue;
        }
        EXPECT_NE(open.get(), 0);
        EXPECT_FALSE(stream.IsOpen());
    }
}

TEST_F(FileStreamTest, ReadWriteSeekAndTruncate)
{
    CFileStream stream;
    ASSERT_TRUE(stream.Open(PathOf("f"), ofReadWrite | ofCreateNew));
    EXPECT_TRUE(stream.CanSeek());
    EXPECT_EQ(stream.Write("hello world", 11), 11u);
    EXPECT_EQ(stream.GetLength(), 11u);
    EXPECT_EQ(stream.GetPosition(), 11u);

    struct SSeek
    {
        int32_t distance;
        int origin;
        uint32_t position;
    };
    // Starting at 11 after the write: 6 from origin 2 gives 6, -2 from origin 1 gives 4, +3 gives
    // 7, -5 from origin 3 gives 6, 0 from origin 3 gives 11, and 0 from origin 2 gives 0. So
    // origin 2 counts from the start, 1 from the position and 3 from the end.
    const SSeek seeks[] = {{6, 2, 6}, {-2, 1, 4}, {3, 1, 7}, {-5, 3, 6}, {0, 3, 11}, {0, 2, 0}};
    for (const SSeek& s : seeks)
    {
        EXPECT_EQ(stream.Seek(s.distance, s.origin), s.position) << s.distance << " from " << s.origin;
        EXPECT_EQ(stream.GetPosition(), s.position);
    }
    ASSERT_EQ(stream.SeekTo(6), 6u);
    // Origins 0, 4 and -1 each raise errSeek, store it, and leave the position at 6.
    for (int origin : {0, 4, -1})
    {
        EXPECT_EQ(CodeOf([&] { stream.Seek(1, origin); }), errSeek);
        EXPECT_EQ(stream.GetError(), errSeek);
        EXPECT_EQ(stream.GetPosition(), 6u);
    }

    char buf[16] = {};
    // Sixteen bytes asked from position 6 of 11 return the 5 that are left, with errNone.
    EXPECT_EQ(stream.Read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(stream.GetError(), errNone);
    // At the end, a read of 1 byte returns 0 with errHandleEof, while a read of 0 bytes returns 0
    // with errNone.
    EXPECT_EQ(stream.Read(buf, 1), 0u);
    EXPECT_EQ(stream.GetError(), errHandleEof);
    EXPECT_EQ(stream.Read(buf, 0), 0u);
    EXPECT_EQ(stream.GetError(), errNone);

    stream.SeekTo(5);
    // Truncate cuts the file at the current position, 5, so after the close it holds "hello".
    stream.Truncate();
    EXPECT_EQ(stream.GetLength(), 5u);
    stream.Flush();
    stream.CloseOrThrow();
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(Content("f"), "hello");
}

TEST_F(FileStreamTest, PositionsAndLengthsReachFourGigabytes)
{
    // Beyond 2 GiB the 32-bit positions are no longer signed numbers; the file stays sparse.
    constexpr uint32_t kFar = 3000000000u;
    CFileStream stream;
    ASSERT_TRUE(stream.Open(PathOf("big"), ofReadWrite | ofCreateNew));
    // Seeking past the end and writing 2 bytes gives a length of kFar + 2 = 3000000002 when the
    // file is opened again.
    ASSERT_EQ(stream.SeekTo(kFar), kFar);
    EXPECT_EQ(stream.Write("xy", 2), 2u);
    stream.CloseOrThrow();

    ASSERT_TRUE(stream.Open(PathOf("big"), ofReadWrite | ofOpenExisting));
    EXPECT_EQ(stream.GetLength(), kFar + 2);
    // -2 from the end lands on kFar. After both bytes are read, -1 from the position lands on kFar
    // + 1, where Truncate then cuts off one byte.
    EXPECT_EQ(stream.Seek(-2, 3), kFar);
    EXPECT_EQ(stream.GetPosition(), kFar);
    char buf[4] = {};
    EXPECT_EQ(stream.Read(buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "xy");
    EXPECT_EQ(stream.Seek(-1, 1), kFar + 1);
    stream.Truncate();
    EXPECT_EQ(stream.GetLength(), kFar + 1);
}

TEST_F(FileStreamTest, AccessFaults)
{
    Existing("f", "data");
    struct SCase
    {
        const char* what;
        uint32_t access;
        std::function<void(CFileStream&)> action;
        int code;
    };
    char buf[4];
    const SCase cases[] = {
        {"write without write access", ofRead, [](CFileStream& s) { s.Write("x", 1); }, errWriteFault},
        {"truncate without write access", ofRead, [](CFileStream& s) { s.Truncate(); }, errWriteFault},
        {"read without read access", ofWrite, [&](CFileStream& s) { s.Read(buf, 1); }, errReadFault},
        {"read of nothing without read access", ofWrite, [&](CFileStream& s) { s.Read(buf, 0); },
         errReadFault},
    };
    for (const SCase& c : cases)
    {
        CFileStream stream;
        ASSERT_TRUE(stream.Open(PathOf("f"), c.access));
        EXPECT_EQ(CodeOf([&] { c.action(stream); }), c.code) << c.what;
        EXPECT_EQ(stream.GetError(), c.code) << c.what;
    }
    // The refused write and truncate left the file as it was written.
    EXPECT_EQ(Content("f"), "data");
}

TEST_F(FileStreamTest, PortCallsOnAFileReportNotSupported)
{
    CFileStream stream;
    ASSERT_TRUE(stream.Open(Existing("f", "x"), ofReadWrite));
    int r = 7, w = 7;
    // Each call returns false without raising and stores errNotSupported; r still holding 7 shows
    // GetTimeouts wrote nothing.
    for (const std::function<bool()>& call :
         std::initializer_list<std::function<bool()>>{[&] { return stream.GetTimeouts(r, w); },
                                                      [&] { return stream.SetTimeouts(100, 100); },
                                                      [&] { return stream.AbortTransfers(); }})
    {
        bool result = true;
        EXPECT_EQ(CodeOf([&] { result = call(); }), 0);
        EXPECT_FALSE(result);
        EXPECT_EQ(stream.GetError(), errNotSupported);
    }
    EXPECT_EQ(r, 7);

    // Without a descriptor at all the call fails with a code that raises.
    stream.Close();
    EXPECT_EQ(CodeOf([&] { stream.GetTimeouts(r, w); }), errInvalidHandle);
}

TEST_F(FileStreamTest, ReopenUsesTheStoredNameAndFlags)
{
    CFileStream never;
    // A stream that was never opened has no stored name, so Reopen returns false without setting
    // an error.
    EXPECT_FALSE(never.Reopen());
    EXPECT_EQ(never.GetError(), errNone);

    CFileStream stream;
    ASSERT_TRUE(stream.Open(Existing("f", "old"), ofReadWrite | ofCreateAlways));
    stream.Write("new", 3);
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(stream.GetName(), PathOf("f"));
    // Close keeps the name and flags; Reopen applies ofCreateAlways again, so the 3 bytes written
    // before are gone.
    ASSERT_TRUE(stream.Reopen());
    EXPECT_EQ(stream.GetOpenFlags(), ofReadWrite | ofCreateAlways);
    EXPECT_EQ(stream.GetLength(), 0u); // created again, as the flags ask
}

TEST_F(FileStreamTest, ClosingTwiceStoresInvalidHandle)
{
    // The first Close succeeds with errNone; the second finds no descriptor left to close.
    CFileStream stream;
    ASSERT_TRUE(stream.Open(Existing("f", "x"), ofRead));
    stream.Close();
    EXPECT_EQ(stream.GetError(), errNone);
    stream.Close(); // discards the exception
    EXPECT_EQ(stream.GetError(), errInvalidHandle);
}

} // namespace
