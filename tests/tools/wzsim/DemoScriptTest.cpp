// The demonstration (scripts/demo, what `make demo` runs) against this build's programs, as a user runs
// it on a machine without a display: with port 3728 of 127.0.0.1 in use it serves the simulated
// Ethernet instrument on the next loopback address, and the example reaches it there.
#include "tests/support/ChildProcess.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <vector>

namespace
{

// The build folder (the tests' folder is in it) and the script of the source tree it was configured from.
const std::filesystem::path kBuild = std::filesystem::path(WZ_TEST_BINARY_DIR).parent_path();
const std::filesystem::path kDemoScript = std::filesystem::path(WZ_SOURCE_DIR) / "scripts" / "demo";

// Unsets a variable of the environment the demo inherits for the object's lifetime.
class CUnsetVariable
{
public:
    explicit CUnsetVariable(const char* name) : m_szName(name)
    {
        if (const char* value = std::getenv(name)) m_Previous = value;
        unsetenv(name);
    }
    ~CUnsetVariable()
    {
        if (m_Previous) setenv(m_szName, m_Previous->c_str(), 1);
    }
    CUnsetVariable(const CUnsetVariable&) = delete;
    CUnsetVariable& operator=(const CUnsetVariable&) = delete;

private:
    const char* m_szName;
    std::optional<std::string> m_Previous;
};

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted)
{
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// What a run of the demo printed, and its wait status.
struct SDemoRun
{
    std::vector<std::string> lines;
    std::string output; // the lines joined, for the failure messages
    int status = 0;
};

// Runs the demo script against a build folder without a display, to its end.
SDemoRun RunDemo(const std::filesystem::path& build)
{
    const CUnsetVariable display("DISPLAY"), wayland("WAYLAND_DISPLAY");
    wztest::CChildProcess demo({kDemoScript.string(), build.string()}, true);
    SDemoRun run;
    while (std::optional<std::string> line = demo.ReadLine())
        run.lines.push_back(*line);
    run.status = demo.Wait();
    for (const std::string& line : run.lines)
        run.output += line + "\n";
    return run;
}

TEST(DemoScript, ServesTheEthernetInstrumentOnTheNextLoopbackAddressWhilePort3728IsInUse)
{
    // The script runs the build's programs directly.
    if (!wztest::ProgramEmulator().empty()) GTEST_SKIP() << "the build's programs run under an emulator";
    ASSERT_TRUE(std::filesystem::exists(kDemoScript)) << kDemoScript;

    // What a user's simulator or another demo does to the first address. Held when it can be; when it
    // cannot, something else holds it, which is the same case.
    wzsim::CInstrument occupant(*wzsim::FindModel(0));
    std::unique_ptr<wzsim::CTcpServer> holder;
    try
    {
        holder = std::make_unique<wzsim::CTcpServer>(occupant, "127.0.0.1", wzsim::kInstrumentPort);
    }
    catch (const std::system_error&)
    {
    }

    const SDemoRun run = RunDemo(kBuild);
    const std::vector<std::string>& lines = run.lines;
    const std::string& output = run.output;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status << "\n"
                                                                       << output;

    EXPECT_TRUE(HasLine(lines, "demo: port 3728 of 127.0.0.1 is in use; trying the next address")) << output;
    const auto served = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("demo: simulated "); });
    ASSERT_NE(served, lines.end()) << output;
    const size_t on = served->rfind(" on 127.0.0.");
    ASSERT_NE(on, std::string::npos) << *served;
    const std::string address = served->substr(on + 4, served->size() - on - 4 - 5);
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_TRUE(served->ends_with(" on " + address + ":3728")) << *served;
    if (std::filesystem::exists(kBuild / "examples" / "wzlink_example"))
    {
        EXPECT_TRUE(
            HasLine(lines, "demo: examples/wzlink_example.c against the simulated Dedadaru at " + address))
            << output;
        EXPECT_TRUE(HasLine(lines, "WZ_ConnectDevice(model 10, interface 4) = 1")) << output;
    }
    EXPECT_EQ(lines.back(), "demo: done");
}

// A build folder whose simulator is a stand-in: on 127.0.0.1 it fails as a simulator whose port is in use
// does, and then lingers a second after its output has closed, as a process that is slow to end; on any
// other address it prints its two lines and serves until it is stopped. The text program does nothing.
class CStandInBuild
{
public:
    CStandInBuild()
    {
        char pattern[] = "/tmp/wzdemo-build-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        m_Path = pattern;
        Write("tools/wzsim/wzsim", "#!/usr/bin/env bash\n"
                                   "while [[ $# -gt 0 && $1 != --tcp ]]; do shift; done\n"
                                   "if [[ $2 == 127.0.0.1:3728 ]]; then\n"
                                   "    exec >&-\n"
                                   "    echo \"wzsim: listen on $2: Address already in use\" >&2\n"
                                   "    exec sleep 1\n"
                                   "fi\n"
                                   "echo \"COM1: Durovan 3\"\n"
                                   "echo \"$2: Dedadaru\"\n"
                                   "exec sleep 600\n");
        Write("tools/textdemo/textdemo", "#!/bin/sh\nexit 0\n");
    }
    ~CStandInBuild()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    CStandInBuild(const CStandInBuild&) = delete;
    CStandInBuild& operator=(const CStandInBuild&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }

private:
    void Write(const std::string& name, const std::string& text)
    {
        const std::filesystem::path file = m_Path / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }

    std::filesystem::path m_Path;
};

TEST(DemoScript, ASimulatorStillEndingAfterItsOutputClosedCountsAsPortInUse)
{
    // The tests' children are started through the emulator there, which runs no script.
    if (!wztest::ProgramEmulator().empty()) GTEST_SKIP() << "the tests' programs run under an emulator";
    ASSERT_TRUE(std::filesystem::exists(kDemoScript)) << kDemoScript;
    CStandInBuild build;
    const SDemoRun run = RunDemo(build.Path());
    const std::vector<std::string>& lines = run.lines;
    const std::string& output = run.output;
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status << "\n"
                                                                       << output;
    EXPECT_TRUE(HasLine(lines, "demo: port 3728 of 127.0.0.1 is in use; trying the next address")) << output;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("demo: simulated ") && l.ends_with(" on 127.0.0.2:3728");
                            }))
        << output;
    EXPECT_EQ(lines.back(), "demo: done");
}

} // namespace
