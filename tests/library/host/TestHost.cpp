// A host program of the shared library for the tests of its boundary: it links libWzLinkX64.so like
// any customer program and runs one exported call per line read from stdin, printing one result line
// per call, so a test in another process drives the library step by step.
//
//   check MAJOR MINOR                                 -> check RESULT
//   connect TYPE INTERFACE SCAN PORT ADDRESS|- |"" TIMEOUT -> connect HANDLE
//   send HANDLE TIMEOUT SIZE COMMAND...               -> send RESULT ANSWER
//   sendnull HANDLE TIMEOUT SIZE                      -> send RESULT ANSWER   (null command)
//   read HANDLE SIZE TIMEOUT                          -> read RESULT HEX-BYTES
//   disconnect HANDLE                                 -> disconnect RESULT
//   fork LINE ; LINE ; ...                            -> one "child RESULT" line per LINE, run by a
//                                                        forked child that then exits normally, then
//                                                        fork exit STATUS | fork signal N | fork hung
//   sendthreads COUNT HANDLE                          -> sendthreads COUNT, once COUNT threads that send
//                                                        "@ID@" to HANDLE without end have each had an answer
//   exit                                              -> returns from main without disconnecting
#include "wzlink.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Set in a forked child before it runs anything.
volatile int g_bForkedChild = 0;

} // namespace

// LeakSanitizer (in the sanitizer builds) keeps the parent's threads in its list after fork() but
// cannot stop or scan them, since the child has none of them: what only the stacks of those threads
// pointed to at the fork (say, the connect job that had just handed its instrument over) reads as
// leaked in the child. The child's own leak check is therefore off; the parent's stays.
extern "C" int __lsan_is_turned_off()
{
    return g_bForkedChild;
}

namespace
{

unsigned long Number(std::istringstream& in)
{
    std::string word;
    in >> word;
    return std::strtoul(word.c_str(), nullptr, 0);
}

long Signed(std::istringstream& in)
{
    std::string word;
    in >> word;
    return std::strtol(word.c_str(), nullptr, 0);
}

std::string Rest(std::istringstream& in)
{
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    return rest;
}

std::string Hex(const std::vector<char>& bytes, int count)
{
    std::string text;
    char digits[4];
    for (int i = 0; i < count; ++i)
    {
        std::snprintf(digits, sizeof digits, "%02X",
                      static_cast<unsigned char>(bytes[static_cast<size_t>(i)]));
        text += digits;
    }
    return text;
}

std::string Fork(const std::string& script);

std::string RunLine(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "check")
    {
        auto major = static_cast<uint16_t>(Number(in));
        auto minor = static_cast<uint16_t>(Number(in));
        return "check " + std::to_string(WZ_CheckCompatibility(major, minor));
    }
    if (verb == "connect")
    {
        auto type = static_cast<uint16_t>(Number(in));
        auto interfaceType = static_cast<uint16_t>(Number(in));
        auto scan = static_cast<uint8_t>(Number(in));
        auto port = static_cast<uint16_t>(Number(in));
        std::string address;
        in >> address;
        auto timeout = static_cast<uint32_t>(Number(in));
        const char* ip = address == "-" ? nullptr : address == "\"\"" ? "" : address.c_str();
        return "connect " + std::to_string(WZ_ConnectDevice(type, interfaceType, scan, port, ip, timeout));
    }
    if (verb == "send" || verb == "sendnull")
    {
        auto handle = static_cast<uint32_t>(Number(in));
        auto timeout = static_cast<int32_t>(Signed(in));
        auto size = static_cast<uint32_t>(Number(in));
        std::string command = Rest(in);
        std::vector<char> answer(size + 1, 'x');
        int32_t result =
            WZ_SendCMD(handle, verb == "send" ? command.c_str() : nullptr, answer.data(), size, timeout);
        answer[size] = '\0';
        return "send " + std::to_string(result) + " " + (size > 0 ? answer.data() : "");
    }
    if (verb == "read")
    {
        auto handle = static_cast<uint32_t>(Number(in));
        auto size = static_cast<uint32_t>(Number(in));
        auto timeout = static_cast<int32_t>(Signed(in));
        std::vector<char> buffer(size + 1);
        int32_t result = WZ_Read(handle, buffer.data(), size, timeout);
        return "read " + std::to_string(result) + " " + Hex(buffer, result > 0 ? result : 0);
    }
    if (verb == "disconnect")
    {
        auto handle = static_cast<uint32_t>(Number(in));
        return "disconnect " + std::to_string(WZ_DisconnectDevice(handle));
    }
    if (verb == "fork") return Fork(Rest(in));
    if (verb == "sendthreads")
    {
        auto count = static_cast<int>(Number(in));
        auto handle = static_cast<uint32_t>(Number(in));
        static std::atomic<int> answered{0};
        for (int i = 0; i < count; ++i)
            std::thread(
                [handle]
                {
                    bool counted = false;
                    char answer[128];
                    for (;;)
                        if (WZ_SendCMD(handle, "@ID@", answer, sizeof answer, 0) > 0 && !counted)
                        {
                            counted = true;
                            ++answered;
                            answered.notify_all();
                        }
                })
                .detach();
        for (int seen = answered.load(); seen < count; seen = answered.load())
            answered.wait(seen);
        return "sendthreads " + std::to_string(count);
    }
    return "unknown " + verb;
}

// The child runs the lines and ends with exit(), so the library's stop runs in it as in any process
// that ends normally. A child that has not ended within 15 s (its lines take a fraction of that) is
// reported as hung.
std::string Fork(const std::string& script)
{
    std::cout << std::flush;
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0)
    {
        g_bForkedChild = 1;
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line, ';'))
        {
            line.erase(0, line.find_first_not_of(' '));
            line.erase(line.find_last_not_of(' ') + 1);
            std::cout << "child " << RunLine(line) << std::endl;
        }
        std::exit(0);
    }
    std::string result = "fork hung";
    // Through syscall(): Debian 12's first <sys/pidfd.h> declares pidfd_open without C linkage, so a
    // C++ call of it does not link there.
    int child = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{child, POLLIN, 0};
    // The child's lines come first: the caller reads them while this waits.
    if (child >= 0 && poll(&ended, 1, 15000) > 0) result.clear();
    int status = 0;
    waitpid(pid, &status, 0);
    if (child >= 0) close(child);
    if (!result.empty()) return result;
    if (WIFEXITED(status)) return "fork exit " + std::to_string(WEXITSTATUS(status));
    return "fork signal " + std::to_string(WTERMSIG(status));
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        if (line == "exit") break;
        std::cout << RunLine(line) << std::endl;
    }
    return 0;
}
