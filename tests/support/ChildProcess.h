// A child process for tests of the programs: started with posix_spawn, its standard output readable
// line by line through a pipe, stopped with SIGTERM and reaped at the latest on destruction.
#pragma once

#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wztest
{

// The emulator this build's programs run under (the build's CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-i386
// for a 32-bit build on a kernel without 32-bit support), as its command words; empty when they run
// directly.
const std::vector<std::string>& ProgramEmulator();

// Starts one of this build's programs (arguments[0] is its path), through the emulator when there is
// one; posix_spawn's result. actions and environment may be null (no actions, this environment).
int SpawnProgram(pid_t& pid, std::vector<std::string> arguments, const posix_spawn_file_actions_t* actions,
                 char* const* environment);

class CChildProcess
{
public:
    // arguments[0] is the program's path; the child inherits the environment. With withErrors, its
    // standard error comes through the same pipe as its standard output.
    explicit CChildProcess(std::vector<std::string> arguments, bool withErrors = false);
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool IsRunning() const;
    // Its process id (for signals of a test's own, as SIGSTOP and SIGCONT); -1 once reaped.
    pid_t Pid() const { return m_nPid; }
    // The next line of its standard output (without the line end); nullopt when none came within
    // timeoutMs or the output ended.
    std::optional<std::string> ReadLine(int timeoutMs = 5000);
    // Sends SIGTERM and returns the wait status.
    int Stop();
    // The wait status of a child that ends by itself.
    int Wait();

private:
    pid_t m_nPid = -1;
    int m_nOutput = -1;
    std::string m_strPending;
};

} // namespace wztest
