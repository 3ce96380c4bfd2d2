// The wzsim program itself: started with a private port folder, talked to through the library's
// serial stream and command engine, and stopped with SIGTERM.
#include "device/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace
{

// Milliseconds the command engine waits for the identification answer.
constexpr int kTimeoutMs = 4000;

using CChild = wztest::CChildProcess;

// Waits (bounded) until the program has linked the port; false when it never does or dies first.
bool WaitForLink(const std::filesystem::path& link, const CChild& child)
{
    // At most 200 polls 25 ms apart, so the wait is bounded near five seconds.
    for (int i = 0; i < 200; ++i)
    {
        if (std::filesystem::is_symlink(link)) return true;
        // A child that has exited will never link the port, so the wait stops at once instead of
        // using up every poll.
        if (!child.IsRunning()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class WzsimProgram : public testing::Test
{
protected:
    wztest::CScopedPortFolder m_Ports;
};

TEST_F(WzsimProgram, ServesTheModelOnTheLinkedPortUntilTerminated)
{
    // The program serves model 10 as COM2 inside the test's own port folder, with CR LF line ends.
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "2", "--model", "10", "--crlf"});
    const std::filesystem::path link = std::filesystem::path(m_Ports.Path()) / "COM2";
    ASSERT_TRUE(WaitForLink(link, wzsim));
    {
        StreamIO::CRs232Stream stream;
        StreamIO::SRs232Settings settings;
        // Port number 2 matches the --com 2 link made above.
        ASSERT_TRUE(stream.OpenPort(2, StreamIO::ofReadWrite, &settings)) << stream.GetError();
        Device::CWzCommands engine(&stream);
        ASSERT_TRUE(engine.SetLineMode(false, true));
        std::wstring answer;
        ASSERT_TRUE(engine.QueryIdentification(answer, kTimeoutMs));
        // Only the first 24 characters are compared; the rest of the identification line is not
        // checked.
        EXPECT_EQ(answer.substr(0, 24), L"Dedadaru;C4;DD14-013-052");
    }
    int status = wzsim.Stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // symlink_status is used so that a dangling link left behind still counts as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(WzsimProgram, RefusesABadCommandLine)
{
    // Each of these arguments must make the program exit with status 2.
    for (const char* bad : {"--model=99", "--fault", "--bogus"})
    {
        CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), bad});
        int status = wzsim.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << bad;
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
    }
    // Model 11 is accepted by the argument syntax but has no row, and must be refused the same
    // way.
    CChild unknownModel({WZSIM_PATH, "--ports", m_Ports.Path(), "--model", "11"});
    int status = unknownModel.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    // No refused run may leave a link or anything else in the port folder.
    EXPECT_TRUE(std::filesystem::is_empty(m_Ports.Path()));
}

} // namespace
