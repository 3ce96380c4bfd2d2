// The benchmarks' simulator host ends with its run however the run ends: when its standard input closes
// (the benchmark ended), or on the signal it is sent when the benchmark dies or the run is interrupted;
// then it removes its COM links and its port folder, so that even a killed run leaves nothing behind.
#include "tests/support/ChildProcess.h"
#include "tests/support/ParamName.h"
#include "tools/wzsim/transports/Pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Built where the benchmarks are (they need Google Benchmark), which tell where the host is.
#ifdef WZBENCHSIM_PATH

namespace
{

// Generous: the host answers at once, and only a hang may take this long.
constexpr int kWaitMs = 10000;

// The host with a pipe to its standard input and one from its standard output.
class CHost
{
public:
    explicit CHost(const std::string& folder)
    {
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0) return;
        if (pipe2(output, O_CLOEXEC) != 0)
        {
            close(input[0]);
            close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        if (wztest::SpawnProgram(
                m_nPid,
                {WZBENCHSIM_PATH, "127.0.0.1", folder, "serial=com:0:1:cr", "bare=pty:0", "net=tcp:0:0"},
                &actions, nullptr) != 0)
            m_nPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        m_nInput = input[1];
        m_nOutput = output[0];
    }

    ~CHost()
    {
        CloseInput();
        if (m_nPid > 0)
        {
            kill(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
        }
        if (m_nOutput >= 0) close(m_nOutput);
    }

    bool Started() const { return m_nPid > 0; }

    void CloseInput()
    {
        if (m_nInput >= 0) close(m_nInput);
        m_nInput = -1;
    }

    void Signal(int signal) const { kill(m_nPid, signal); }

    bool Send(const std::string& line) const
    {
        const std::string bytes = line + '\n';
        return write(m_nInput, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // The next line it prints; nullopt when its output ended or nothing came in time.
    std::optional<std::string> ReadLine()
    {
        for (;;)
        {
            if (const size_t end = m_strPending.find('\n'); end != std::string::npos)
            {
                std::string line = m_strPending.substr(0, end);
                m_strPending.erase(0, end + 1);
                return line;
            }
            if (!Readable()) return std::nullopt;
            char block[256];
            const ssize_t n = read(m_nOutput, block, sizeof block);
            if (n <= 0) return std::nullopt;
            m_strPending.append(block, static_cast<size_t>(n));
        }
    }

    // The line that ends its start ("ready"), past the one it prints for each of its three instruments;
    // what came instead when it did not.
    std::optional<std::string> ReadyLine()
    {
        std::optional<std::string> line;
        for (int i = 0; i < 4 && (line = ReadLine()) && *line != "ready"; ++i)
        {
        }
        return line;
    }

    // Its wait status once its output has ended (it closes with the process); -1 when it did not end.
    int WaitForEnd()
    {
        char block[256];
        while (Readable())
            if (read(m_nOutput, block, sizeof block) <= 0)
            {
                int status = 0;
                if (waitpid(m_nPid, &status, 0) != m_nPid) return -1;
                m_nPid = -1;
                return status;
            }
        return -1;
    }

private:
    bool Readable() const
    {
        pollfd p{m_nOutput, POLLIN, 0};
        return poll(&p, 1, kWaitMs) == 1;
    }

    pid_t m_nPid = -1;
    int m_nInput = -1, m_nOutput = -1;
    std::string m_strPending;
};

struct SEnd
{
    const char* name;
    int signal; // 0: its standard input closes
};

class WzbenchsimEnd : public testing::TestWithParam<SEnd>
{
};

TEST_P(WzbenchsimEnd, StopsAndRemovesItsPortFolder)
{
    wzsim::CPortFolder folder;
    const std::filesystem::path link = std::filesystem::path(folder.Path()) / "COM1";
    CHost host(folder.Path());
    ASSERT_TRUE(host.Started());
    ASSERT_EQ(host.ReadyLine(), "ready");
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    ASSERT_TRUE(host.Send("mode net 3"));
    EXPECT_EQ(host.ReadLine(), "ok");

    if (GetParam().signal == 0)
        host.CloseInput();
    else
        host.Signal(GetParam().signal);
    const int status = host.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_FALSE(std::filesystem::exists(folder.Path()));
}

// SIGTERM is also what it gets when the benchmark dies, however (its parent-death signal).
INSTANTIATE_TEST_SUITE_P(Ends, WzbenchsimEnd,
                         testing::Values(SEnd{"InputCloses", 0}, SEnd{"Terminated", SIGTERM},
                                         SEnd{"Interrupted", SIGINT}, SEnd{"HungUp", SIGHUP}),
                         [](const testing::TestParamInfo<SEnd>& info)
                         { return wztest::NameOf(info.param.name); });

TEST(Wzbenchsim, KeepsAPortFolderThatHoldsMoreThanItsLinks)
{
    wzsim::CPortFolder folder;
    const std::filesystem::path other = std::filesystem::path(folder.Path()) / "notes";
    std::filesystem::create_directory(other);
    CHost host(folder.Path());
    ASSERT_TRUE(host.Started());
    ASSERT_EQ(host.ReadyLine(), "ready");
    host.CloseInput();
    const int status = host.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(std::filesystem::path(folder.Path()) / "COM1")));
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(Wzbenchsim, LeavesAFileThatTakesItsPortAndEnds)
{
    wzsim::CPortFolder folder;
    const std::filesystem::path taken = std::filesystem::path(folder.Path()) / "COM1";
    std::ofstream(taken) << "not a port";
    CHost host(folder.Path());
    ASSERT_TRUE(host.Started());
    EXPECT_NE(host.ReadyLine(), "ready");
    const int status = host.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string text;
    std::getline(std::ifstream(taken), text);
    EXPECT_EQ(text, "not a port");
}

} // namespace

#endif
