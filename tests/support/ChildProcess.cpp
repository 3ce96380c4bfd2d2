/*
 * Starts test programs with posix_spawnp, prefixed by the build's emulator words when there are
 * any, and reads their standard output line by line. The constructor joins the child's standard
 * output, and standard error if asked, to a pipe whose read end the object keeps. ReadLine buffers
 * what arrives until a line end. Stop and Wait reap the child and set the pid to -1, and the
 * destructor stops a child not yet reaped.
 */
#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace wztest
{

const std::vector<std::string>& ProgramEmulator()
{
    // Built once, on first use: blanks split WZ_TEST_EMULATOR into words, and runs of blanks add
    // no empty word, so "a  b" gives a and b.
    static const std::vector<std::string> words = []
    {
        std::vector<std::string> result;
        const std::string text = WZ_TEST_EMULATOR; // words separated by blanks
        size_t start = 0;
        while (start < text.size())
        {
            size_t end = text.find(' ', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }();
    return words;
}

int SpawnProgram(pid_t& pid, std::vector<std::string> arguments, const posix_spawn_file_actions_t* actions,
                 char* const* environment)
{
    arguments.insert(arguments.begin(), ProgramEmulator().begin(), ProgramEmulator().end());
    std::vector<char*> argv;
    // argv points into this copy of arguments, which outlives the spawn call.
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The emulator is found on PATH; a program named by its path is started as it is.
    return posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environment ? environment : environ);
}

CChildProcess::CChildProcess(std::vector<std::string> arguments, bool withErrors)
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the spawned program, while dup2 in the child gives its
    // standard output a copy without that flag. If pipe2 fails, the object stays with no child and
    // no output.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (withErrors) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (SpawnProgram(m_nPid, std::move(arguments), &actions, nullptr) != 0) m_nPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that reads see end of file once the child and its copies
    // are gone.
    close(fds[1]);
    m_nOutput = fds[0];
}

CChildProcess::~CChildProcess()
{
    if (m_nPid > 0) Stop();
    if (m_nOutput >= 0) close(m_nOutput);
}

bool CChildProcess::IsRunning() const
{
    return m_nPid > 0 && waitpid(m_nPid, nullptr, WNOHANG) == 0;
}

std::optional<std::string> CChildProcess::ReadLine(int timeoutMs)
{
    using namespace std::chrono;
    // One deadline covers the whole call, so several partial reads together wait no longer than
    // timeoutMs.
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;)
    {
        const size_t end = m_strPending.find('\n');
        if (end != std::string::npos)
        {
            std::string line = m_strPending.substr(0, end);
            m_strPending.erase(0, end + 1);
            return line;
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        pollfd p{m_nOutput, POLLIN, 0};
        // A poll error or time-out gives nullopt; a partial line stays buffered for the next call.
        if (m_nOutput < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buffer[512];
        ssize_t n = read(m_nOutput, buffer, sizeof buffer);
        // A read cut short by a signal is retried; end of file or any other error gives nullopt.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        m_strPending.append(buffer, static_cast<size_t>(n));
    }
}

int CChildProcess::Stop()
{
    int status = -1;
    // SIGTERM, then a blocking wait; the status stays -1 if waitpid fails.
    kill(m_nPid, SIGTERM);
    waitpid(m_nPid, &status, 0);
    m_nPid = -1;
    return status;
}

int CChildProcess::Wait()
{
    int status = -1;
    waitpid(m_nPid, &status, 0);
    m_nPid = -1;
    return status;
}

} // namespace wztest
