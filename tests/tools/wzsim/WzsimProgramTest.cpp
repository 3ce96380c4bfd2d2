// The wzsim program itself: started with a private port folder, talked to through the library's
// serial stream and command engine, and stopped with SIGTERM.
#include "device/commands/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

constexpr int kTimeoutMs = 4000;

using CChild = wztest::CChildProcess;

// Waits (bounded) until the program has linked the port; false when it never does or dies first.
bool WaitForLink(const std::filesystem::path& link, const CChild& child)
{
    for (int i = 0; i < 200; ++i)
    {
        if (std::filesystem::is_symlink(link)) return true;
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
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "2", "--model", "10", "--crlf"});
    const std::filesystem::path link = std::filesystem::path(m_Ports.Path()) / "COM2";
    ASSERT_TRUE(WaitForLink(link, wzsim));
    {
        StreamIO::CRs232Stream stream;
        StreamIO::SRs232Settings settings;
        ASSERT_TRUE(stream.OpenPort(2, StreamIO::ofReadWrite, &settings)) << stream.GetError();
        Device::CWzCommands engine(&stream);
        ASSERT_TRUE(engine.SetLineMode(false, true));
        std::wstring answer;
        ASSERT_TRUE(engine.QueryIdentification(answer, kTimeoutMs));
        EXPECT_EQ(answer.substr(0, 24), L"Dedadaru;C4;DD14-013-052");
    }
    int status = wzsim.Stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(WzsimProgram, RefusesABadCommandLine)
{
    for (const char* bad : {"--model=99", "--fault", "--bogus"})
    {
        CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), bad});
        int status = wzsim.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << bad;
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
    }
    CChild unknownModel({WZSIM_PATH, "--ports", m_Ports.Path(), "--model", "11"});
    int status = unknownModel.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_TRUE(std::filesystem::is_empty(m_Ports.Path()));
}

// Every line the program writes (standard error included) until it ends.
std::vector<std::string> AllLines(CChild& child)
{
    std::vector<std::string> lines;
    while (std::optional<std::string> line = child.ReadLine())
        lines.push_back(*line);
    return lines;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(WzsimProgram, ListsEveryModelWithTheInterfacesOfItsRealInstrument)
{
    CChild wzsim({WZSIM_PATH, "--list"});
    const std::vector<std::string> lines = AllLines(wzsim);
    EXPECT_EQ(WEXITSTATUS(wzsim.Wait()), 0);
    ASSERT_EQ(lines.size(), 1 + wzsim::Models().size());
    EXPECT_TRUE(Contains(lines[0], "interfaces")) << lines[0];
    for (size_t i = 0; i < wzsim::Models().size(); ++i)
    {
        const wzsim::SModel& model = wzsim::Models()[i];
        const std::string& line = lines[i + 1];
        EXPECT_EQ(std::stoul(line), model.nNumber) << line;
        EXPECT_TRUE(Contains(line, model.szName)) << line;
        EXPECT_TRUE(Contains(line, "  " + wzsim::PortNames(model.nPorts) + "  ")) << line;
    }
    // The rows a newcomer trips over: the probe, the one without a serial port, the talker.
    for (const char* row : {"Calvenor 3                          HID probe ",
                            "Dedadaru                            USB, Ethernet ",
                            "Nolvest                             serial                 CR     number lines"})
        EXPECT_NE(
            std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return Contains(l, row); }),
            lines.end())
            << row;
}

TEST_F(WzsimProgram, NotesEachModelServedOnALineItsRealInstrumentLacks)
{
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1", "--model", "5", "--com", "2",
                  "--model", "0", "--tcp", "0", "--model", "1", "--tcp", "0", "--model", "10"},
                 true);
    std::vector<std::string> notes;
    int instruments = 0;
    while (instruments < 4)
    {
        std::optional<std::string> line = wzsim.ReadLine();
        ASSERT_TRUE(line.has_value()) << "after " << instruments << " instrument lines";
        if (line->starts_with("wzsim: note: "))
            notes.push_back(*line);
        else
            ++instruments;
    }
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(Contains(notes[0], "model 5 \"Calvenor 3\" has no serial port (its interfaces: HID probe)"))
        << notes[0];
    EXPECT_TRUE(Contains(notes[1], "model 1 \"Durovan Tessima / Durovan Vintaro\" has no Ethernet port"))
        << notes[1];
    EXPECT_EQ(WEXITSTATUS(wzsim.Stop()), 0);
}

TEST_F(WzsimProgram, SaysWhatIsWrongWithThePortFolder)
{
    const std::string file = m_Ports.Path() + "/not-a-folder";
    std::ofstream(file) << "x";
    for (const auto& [folder, complaint] :
         {std::pair{file, file + " is not a folder"},
          std::pair{m_Ports.Path() + "/missing", m_Ports.Path() + "/missing does not exist"}})
    {
        CChild wzsim({WZSIM_PATH, "--ports", folder, "--com", "1"}, true);
        const std::vector<std::string> lines = AllLines(wzsim);
        EXPECT_EQ(WEXITSTATUS(wzsim.Wait()), 2) << folder;
        ASSERT_FALSE(lines.empty()) << folder;
        EXPECT_EQ(lines[0], "wzsim: the port folder " + complaint);
    }
}

} // namespace
