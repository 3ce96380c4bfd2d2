// A child process for tests of the programs: started with posix_spawn, its standard output readable
// line by line through a pipe, stopped with SIGTERM and reaped at the latest on destruction.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wztest
{

class CChildProcess
{
public:
    // arguments[0] is the program's path; the child inherits the environment.
    explicit CChildProcess(std::vector<std::string> arguments);
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool IsRunning() const;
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
