// The library boundary from outside: the real libWzLinkX64.so, loaded by a host program in another
// process (tests/library/host/TestHost.cpp), against simulated instruments on pseudo-terminals.
#include "device/factory/DeviceFactory.h"
#include "tests/support/ChildProcess.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/Pty.h"
#include "tools/wzsim/transports/PtyServer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

// One host process; each Call sends a line and returns the host's answer line.
class CHost
{
public:
    explicit CHost(const std::string& ports)
    {
        int toHost[2];
        int fromHost[2];
        if (pipe2(toHost, O_CLOEXEC) != 0 || pipe2(fromHost, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
        std::vector<std::string> env = {"WZLINK_PORTS=" + ports};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("WZLINK_PORTS=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (wztest::SpawnProgram(m_nPid, {WZLINK_TESTHOST_PATH}, &actions, envp.data()) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(toHost[0]);
        close(fromHost[1]);
        m_pIn = fdopen(toHost[1], "w");
        m_pOut = fdopen(fromHost[0], "r");
    }
    ~CHost() { Exit(); }

    std::string Call(const std::string& line)
    {
        std::fprintf(m_pIn, "%s\n", line.c_str());
        std::fflush(m_pIn);
        return ReadLine();
    }
    // A further answer line of the last call.
    std::string ReadLine()
    {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, m_pOut) == nullptr) return "<no answer>";
        std::string answer(buffer);
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }
    // Ends the host without disconnecting anything; its exit status.
    int Exit()
    {
        if (m_nPid <= 0) return -1;
        std::fprintf(m_pIn, "exit\n");
        std::fclose(m_pIn);
        int status = 0;
        waitpid(m_nPid, &status, 0);
        std::fclose(m_pOut);
        m_nPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_nPid = -1;
    FILE* m_pIn = nullptr;
    FILE* m_pOut = nullptr;
};

class LibraryBoundaryTest : public ::testing::Test
{
protected:
    void AddInstrument(unsigned port, unsigned model = 0)
    {
        m_Instruments.push_back(std::make_unique<wzsim::CInstrument>(*wzsim::FindModel(model)));
        m_Servers.push_back(std::make_unique<wzsim::CPtyServer>(*m_Instruments.back()));
        m_Servers.back()->LinkAs(m_Folder.Path(), port);
    }

    wzsim::CPortFolder m_Folder;
    std::vector<std::unique_ptr<wzsim::CInstrument>> m_Instruments;
    std::vector<std::unique_ptr<wzsim::CPtyServer>> m_Servers;
};

// Holds a pseudo-terminal's output off, as an instrument that has sent XOFF does (nothing the host writes
// goes out), and lets it go again at the latest after a bound, so that a write that would wait for it
// without end returns and its wait can be measured.
class CHeldOffLine
{
public:
    CHeldOffLine(int slaveFd, std::chrono::milliseconds bound)
        : m_nFd(slaveFd), m_bHeld(tcflow(slaveFd, TCOOFF) == 0),
          m_Thread([this, bound] { ReleaseAfter(bound); })
    {
    }
    ~CHeldOffLine()
    {
        {
            std::lock_guard guard(m_Lock);
            m_bDone = true;
        }
        m_Done.notify_all();
        m_Thread.join();
    }
    bool IsHeld() const { return m_bHeld; }

private:
    void ReleaseAfter(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_Lock);
        m_Done.wait_for(lock, bound, [this] { return m_bDone; });
        tcflow(m_nFd, TCOON);
    }

    const int m_nFd;
    const bool m_bHeld;
    std::mutex m_Lock;
    std::condition_variable m_Done;
    bool m_bDone = false;
    std::thread m_Thread;
};

// The drivers that may tell the instrument something as they go, and what each says when the library
// leaves it connected after a command: the Lusoran stops its live output; the Tavenor and the PM-2 say
// their closing words only in modes that no export enters.
struct SClosingCase
{
    unsigned nModel;
    const char* szClosing;
};
constexpr SClosingCase kClosingCases[] = {{8, "C0C0i"}, {7, ""}, {9, ""}};

// How the host lets the instrument go: WZ_DisconnectDevice, or returning from main (the library's stop).
enum class EEnding
{
    Disconnect,
    Exit
};
constexpr EEnding kEndings[] = {EEnding::Disconnect, EEnding::Exit};

// Connects the model on COM<port> and sends it a command whose time-out, the largest there is, leaves its
// stream's writes without a limit.
void ConnectAndSendWithoutLimit(CHost& host, const SClosingCase& c, unsigned port)
{
    ASSERT_EQ(host.Call("connect " + std::to_string(c.nModel) + " 1 0 " + std::to_string(port) + " - 10000"),
              "connect 1");
    const std::string id = host.Call("send 1 2147483647 128 @ID@");
    ASSERT_EQ(id.rfind("send ", 0), 0u);
    ASSERT_NE(id.rfind("send -1", 0), 0u) << id;
    ASSERT_NE(id.rfind("send 0 ", 0), 0u) << id;
}

std::string CaseName(const SClosingCase& c, EEnding ending)
{
    return "model " + std::to_string(c.nModel) + (ending == EEnding::Exit ? ", exit" : ", disconnect");
}

void End(CHost& host, EEnding ending)
{
    if (ending == EEnding::Disconnect)
        EXPECT_EQ(host.Call("disconnect 1"), "disconnect 1");
    else
        EXPECT_EQ(host.Exit(), 0);
}

TEST(LibrarySymbolsTest, ExactlyTheFiveFunctionsAreVisible)
{
    std::string command = std::string("nm -D --defined-only ") + WZLINK_LIBRARY_PATH;
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr)
    {
        std::string text(line);
        size_t last = text.find_last_of(' ');
        std::string name = text.substr(last + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        names.insert(name.substr(0, name.find('@')));
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(names, (std::set<std::string>{"WZ_CheckCompatibility", "WZ_ConnectDevice",
                                            "WZ_DisconnectDevice", "WZ_Read", "WZ_SendCMD"}));
}

TEST(LibraryLoadTest, LoadsCallsAndUnloadsWithDlopen)
{
    void* library = dlopen(WZLINK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name :
         {"WZ_CheckCompatibility", "WZ_ConnectDevice", "WZ_DisconnectDevice", "WZ_Read", "WZ_SendCMD"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    using Check = int32_t (*)(uint16_t, uint16_t);
    using Disconnect = uint8_t (*)(uint32_t);
    auto check = reinterpret_cast<Check>(dlsym(library, "WZ_CheckCompatibility"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(library, "WZ_DisconnectDevice"));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check(1, 0), 0);
    EXPECT_EQ(check(1, 1), 2);
    EXPECT_EQ(check(2, 0), 3);
    EXPECT_EQ(disconnect(1), 0);
    EXPECT_EQ(dlclose(library), 0);
}

TEST_F(LibraryBoundaryTest, HandlesCountUpAndCallsFollowTheirResultTables)
{
    AddInstrument(1);
    AddInstrument(2);
    CHost host(m_Folder.Path());
    EXPECT_EQ(host.Call("check 1 0"), "check 0");
    EXPECT_EQ(host.Call("connect 0 1 0 1 - 10000"), "connect 1");
    EXPECT_EQ(host.Call("connect 0 1 0 2 - 10000"), "connect 2");
    EXPECT_EQ(host.Call("disconnect 1"), "disconnect 1");
    EXPECT_EQ(host.Call("disconnect 1"), "disconnect 0");
    EXPECT_EQ(host.Call("connect 0 1 0 1 - 10000"), "connect 3");

    std::string id = host.Call("send 3 2000 128 @ID@");
    EXPECT_EQ(id.rfind("send ", 0), 0u);
    EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
    EXPECT_EQ(host.Call("send 3 2000 1 @ID@"), "send 0 ");
    EXPECT_EQ(host.Call("sendnull 3 2000 64"), "send 0 ");
    EXPECT_EQ(host.Call("send 9 2000 64 @ID@").rfind("send -1 ", 0), 0u); // unknown: buffer untouched
    EXPECT_EQ(host.Call("read 3 16 0"), "read 0 ");
    EXPECT_EQ(host.Call("read 9 16 10"), "read 0 ");
    EXPECT_EQ(host.Call("read 3 0 10"), "read 0 ");
}

TEST_F(LibraryBoundaryTest, RejectedConnectsReturnZeroAtOnce)
{
    AddInstrument(1);
    CHost host(m_Folder.Path());
    // Each would wait without limit if it queued a job.
    const std::string past = std::to_string(Device::kModelCount); // the first number past the factory's table
    const std::vector<std::string> lines = {"connect " + past + " 1 0 1 - 4294967295",
                                            "connect 11 1 0 1 - 4294967295",
                                            "connect 19 1 0 1 - 4294967295",
                                            "connect 10 1 0 1 - 4294967295",
                                            "connect 0 0 0 1 - 4294967295",
                                            "connect 0 4 0 0 - 4294967295",
                                            "connect 0 4 0 0 \"\" 4294967295"};
    for (const std::string& line : lines)
        EXPECT_EQ(host.Call(line), "connect 0") << line;
    EXPECT_EQ(host.Call("connect 0 1 0 1 - 10000"), "connect 1");
}

TEST_F(LibraryBoundaryTest, ScanFindsTheInstrumentOnItsPort)
{
    AddInstrument(4);
    CHost host(m_Folder.Path());
    EXPECT_EQ(host.Call("connect 0 1 1 0 - 20000"), "connect 1");
    std::string id = host.Call("send 1 2000 128 @ID@");
    EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
}

TEST_F(LibraryBoundaryTest, TimedOutConnectNeverHandsItsLateInstrumentToTheNextConnect)
{
    AddInstrument(3);
    // The scan has almost never identified the instrument within 1 ms. A caller that a busy machine leaves
    // unscheduled for longer than the whole scan is answered, and rightly; such a run shows nothing of a
    // late instrument, so its host goes (closing the port) and a fresh one tries again.
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; ++run)
    {
        CHost host(m_Folder.Path());
        const std::string first = host.Call("connect 0 1 1 0 - 1");
        if (first == "connect 1") continue;
        ASSERT_EQ(first, "connect 0");
        EXPECT_EQ(host.Call("connect 0 1 0 3 - 20000"), "connect 1");
        EXPECT_EQ(host.Call("disconnect 2"), "disconnect 0"); // the late instrument got no handle
        std::string id = host.Call("send 1 2000 128 @ID@");
        EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
        return;
    }
    FAIL() << "no connect with a 1 ms time-out ran out of time in " << kRuns << " runs";
}

// A program ends right after a command that ran out of time: the answer the instrument still sends is
// taken in before the port closes, so the next program's connect does not meet it.
TEST_F(LibraryBoundaryTest, AnAnswerStillOwedAtTheEndIsNotLeftForTheNextProgram)
{
    AddInstrument(1);
    {
        CHost first(m_Folder.Path());
        ASSERT_EQ(first.Call("connect 0 1 0 1 - 10000"), "connect 1");
        wzsim::SFaults slow;
        slow.nDelayMs = 400;
        m_Instruments[0]->SetFaults(slow);
        EXPECT_EQ(first.Call("send 1 100 256 ID"), "send -1 ");
        EXPECT_EQ(first.Exit(), 0);
    }
    m_Instruments[0]->SetFaults(wzsim::SFaults());
    CHost second(m_Folder.Path());
    EXPECT_EQ(second.Call("connect 0 1 0 1 - 10000"), "connect 1");
    std::string id = second.Call("send 1 2000 128 @ID@");
    EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
}

TEST_F(LibraryBoundaryTest, UnloadingClosesConnectedInstruments)
{
    AddInstrument(1);
    {
        CHost first(m_Folder.Path());
        EXPECT_EQ(first.Call("connect 0 1 0 1 - 10000"), "connect 1");
        EXPECT_EQ(first.Exit(), 0); // without disconnecting
    }
    // The port was closed at unload: another program can have it.
    CHost second(m_Folder.Path());
    EXPECT_EQ(second.Call("connect 0 1 0 1 - 10000"), "connect 1");
}

// A line that has stopped taking output (the instrument holds the host off) after a command that left the
// writes without a limit: the closing bytes have a short limit of their own, so the disconnect and the
// program's end return in their bound; the line is let go after 10 s, which they must not have waited for.
TEST_F(LibraryBoundaryTest, DisconnectAndExitReturnInTimeOnALineThatTakesNoOutput)
{
    constexpr auto kHeldFor = std::chrono::seconds(10);
    unsigned port = 0;
    for (const SClosingCase& c : kClosingCases)
        for (EEnding ending : kEndings)
        {
            SCOPED_TRACE(CaseName(c, ending));
            AddInstrument(++port, c.nModel);
            CHost host(m_Folder.Path());
            ASSERT_NO_FATAL_FAILURE(ConnectAndSendWithoutLimit(host, c, port));
            const auto start = std::chrono::steady_clock::now();
            {
                CHeldOffLine held(m_Servers.back()->HeldSlaveFd(), kHeldFor);
                ASSERT_TRUE(held.IsHeld());
                End(host, ending);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - start, kHeldFor);
        }
}

// On a line that takes its output, what a driver says as it goes reaches the instrument, before the next
// program's connect (whose answer shows that everything written before it has arrived).
TEST_F(LibraryBoundaryTest, DisconnectAndExitLetTheClosingBytesOutOnALineThatDrains)
{
    unsigned port = 0;
    for (const SClosingCase& c : kClosingCases)
        for (EEnding ending : kEndings)
        {
            SCOPED_TRACE(CaseName(c, ending));
            AddInstrument(++port, c.nModel);
            wzsim::CInstrument& instrument = *m_Instruments.back();
            {
                CHost host(m_Folder.Path());
                ASSERT_NO_FATAL_FAILURE(ConnectAndSendWithoutLimit(host, c, port));
                instrument.ClearReceived();
                End(host, ending);
            }
            CHost next(m_Folder.Path());
            EXPECT_EQ(next.Call("connect " + std::to_string(c.nModel) + " 1 0 " + std::to_string(port) +
                                " - 10000"),
                      "connect 1");
            const std::string received = instrument.Received();
            EXPECT_EQ(received.substr(0, std::strlen(c.szClosing) + 1), c.szClosing + std::string("\x10"))
                << received;
        }
}

TEST_F(LibraryBoundaryTest, ForkedChildHasALibraryOfItsOwnAndLeavesItsParentsAlone)
{
    if (!wztest::ProgramEmulator().empty())
        GTEST_SKIP()
            << "not run under " << wztest::ProgramEmulator().front()
            << ": the emulator itself aborts in the forked child of a threaded program (an assertion in its "
               "own RCU code); the fork is tested where programs run natively";
    AddInstrument(1);
    AddInstrument(2);
    CHost host(m_Folder.Path());
    ASSERT_EQ(host.Call("connect 0 1 0 1 - 10000"), "connect 1");
    // The parent's instrument is not the child's; the child's first connect runs on a thread of its
    // own and counts handles from 1; then the child exits normally.
    std::string unknown =
        host.Call("fork send 1 2000 64 @ID@ ; connect 0 1 0 2 - 10000 ; send 1 2000 64 @ID@");
    EXPECT_EQ(unknown.rfind("child send -1 ", 0), 0u) << unknown;
    EXPECT_EQ(host.ReadLine(), "child connect 1");
    std::string id = host.ReadLine();
    EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
    EXPECT_EQ(host.ReadLine(), "fork exit 0");

    // Nothing the child did, its exit included, reached the parent's connection or its next connect.
    id = host.Call("send 1 2000 64 @ID@");
    EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
    EXPECT_EQ(host.Call("connect 0 1 0 2 - 10000"), "connect 2");
    id = host.Call("send 2 2000 64 @ID@");
    EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
}

TEST_F(LibraryBoundaryTest, ExitWhileThreadsAreInsideSendCommandEndsNormally)
{
    // Each round returns from main while four threads are in the middle of exchanges. An instrument
    // still answers the command the ended host sent last, and that answer may arrive after the next
    // host's purge; each round therefore has an instrument of its own.
    for (unsigned round = 0; round < 3; ++round)
    {
        AddInstrument(round + 1);
        CHost host(m_Folder.Path());
        ASSERT_EQ(host.Call("connect 0 1 0 " + std::to_string(round + 1) + " - 10000"), "connect 1");
        ASSERT_EQ(host.Call("sendthreads 4 1"), "sendthreads 4");
        EXPECT_EQ(host.Exit(), 0) << "round " << round;
    }
}

} // namespace
