// The wzsim program itself: started with a private port folder, talked to through the library's
// serial stream and command engine, and stopped with SIGTERM.
#include "device/commands/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ParamName.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/Pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

// Shared by the served test and Answers as the QueryIdentification limit, in milliseconds.
constexpr int kTimeoutMs = 4000;

using CChild = wztest::CChildProcess;

// Waits (bounded) until the program has linked the port; false when it never does or dies first.
bool WaitForLink(const std::filesystem::path& link, const CChild& child)
{
    // 200 tries with a 25 ms sleep after each bounds the wait at about five seconds of sleeping.
    for (int i = 0; i < 200; ++i)
    {
        // The link is checked before liveness, so a program that links the port and then exits at
        // once still counts as linked.
        if (std::filesystem::is_symlink(link)) return true;
        if (!child.IsRunning()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Each test gets its own port folder from m_Ports, passed to the program with --ports, so the COM
// links it makes land there.
class WzsimProgram : public testing::Test
{
protected:
    wztest::CScopedPortFolder m_Ports;
};

TEST_F(WzsimProgram, ServesTheModelOnTheLinkedPortUntilTerminated)
{
    // One instrument, model 10 on COM2 with CRLF line endings, so the program should link COM2 in
    // the test's folder.
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "2", "--model", "10", "--crlf"});
    const std::filesystem::path link = std::filesystem::path(m_Ports.Path()) / "COM2";
    ASSERT_TRUE(WaitForLink(link, wzsim));
    {
        // The block ends the stream and engine before Stop(), so the program is stopped with no
        // client on its port.
        StreamIO::CRs232Stream stream;
        StreamIO::SRs232Settings settings;
        // Port number 2 is the one given with --com above.
        ASSERT_TRUE(stream.OpenPort(2, StreamIO::ofReadWrite, &settings)) << stream.GetError();
        Device::CWzCommands engine(&stream);
        ASSERT_TRUE(engine.SetLineMode(false, true));
        std::wstring answer;
        ASSERT_TRUE(engine.QueryIdentification(answer, kTimeoutMs));
        // Only the first 24 characters are compared, so whatever the identification carries after
        // them does not matter.
        EXPECT_EQ(answer.substr(0, 24), L"Dedadaru;C4;DD14-013-052");
    }
    // Stop() returns the wait status; a clean end is exit code 0 with COM2's link gone.
    int status = wzsim.Stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // symlink_status does not follow the link, so a link left dangling would still count as
    // existing and fail this check.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(WzsimProgram, RefusesABadCommandLine)
{
    // Each of these exits by itself, so Wait() is enough; every one must end with code 2.
    for (const char* bad : {"--model=99", "--fault", "--bogus"})
    {
        CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), bad});
        int status = wzsim.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << bad;
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
    }
    // A well-formed option naming a model number that has no model is refused the same way.
    CChild unknownModel({WZSIM_PATH, "--ports", m_Ports.Path(), "--model", "11"});
    int status = unknownModel.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    // No refused run may leave a link behind in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(m_Ports.Path()));
}

// Every line the program writes (standard error included) until it ends.
std::vector<std::string> AllLines(CChild& child)
{
    // ReadLine yields no value once the child's output ends, which stops the loop.
    std::vector<std::string> lines;
    while (std::optional<std::string> line = child.ReadLine())
        lines.push_back(*line);
    return lines;
}

// Every mistake in the command line exits with 2 and one line that says what is wrong and where the
// right thing is told.
TEST_F(WzsimProgram, ABadCommandLineGetsOneLineThatPointsToWhereTheRightOneIsTold)
{
    const std::string help = " (see wzsim --help)";
    // Each pair holds the extra arguments and the single line expected for them; the model-number
    // mistakes point to --list, not --help.
    for (const auto& [bad, complaint] : {
             std::pair<std::vector<std::string>, std::string>{{"--bogus"}, "unknown option --bogus" + help},
             {{"--model=99"}, "unknown option --model=99" + help},
             {{"--fault"}, "--fault needs a value" + help},
             {{"--fault", "loud"}, "unknown fault: loud" + help},
             {{"--model", "11"}, "no model has the number 11 (see wzsim --list)"},
             {{"--model", "99"}, "no model has the number 99 (see wzsim --list)"},
             {{"--com", "0"}, "--com needs a port number of 1 or more" + help},
             {{"--crlf", "--cr"},
              "--crlf and --cr contradict each other: give one line mode per instrument" + help},
             {{"--cr", "--crlf"},
              "--crlf and --cr contradict each other: give one line mode per instrument" + help},
             {{"--model", "1", "--model", "2"},
              "one instrument cannot be model 1 and 2 (each --com or --tcp starts another)" + help},
             {{"--tcp", "nowhere:0"},
              "--tcp needs an IPv4 address such as 127.0.0.2, not \"nowhere\"" + help},
             {{"--tcp", ":3728"}, "--tcp needs an IPv4 address such as 127.0.0.2, not \"\"" + help},
             // An address of the documentation range, which no machine of the tests has.
             {{"--tcp", "192.0.2.1:0"},
              "--tcp 192.0.2.1:0: 192.0.2.1 is no address of this machine (all of 127/8 is)"},
         })
    {
        // The arguments are appended after --ports, so the folder itself is never the mistake.
        std::vector<std::string> arguments{WZSIM_PATH, "--ports", m_Ports.Path()};
        arguments.insert(arguments.end(), bad.begin(), bad.end());
        CChild wzsim(arguments, true);
        const std::vector<std::string> lines = AllLines(wzsim);
        // Stop(): a run that takes the mistake and serves would never end by itself.
        const int status = wzsim.Stop();
        // bad[0] names the case in the failure message; the status is printed to tell a signal
        // from a wrong exit code.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad[0] << ": wait status " << status;
        // The whole output must equal exactly one line, so a second line or a missing prefix
        // fails.
        EXPECT_EQ(lines, std::vector<std::string>{"wzsim: " + complaint}) << bad[0];
    }
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(WzsimProgram, ListsEveryModelWithTheInterfacesOfItsRealInstrument)
{
    // --list needs no port folder; it prints and exits.
    CChild wzsim({WZSIM_PATH, "--list"});
    const std::vector<std::string> lines = AllLines(wzsim);
    EXPECT_EQ(WEXITSTATUS(wzsim.Wait()), 0);
    // One header line, then one line per model in the order of Models().
    ASSERT_EQ(lines.size(), 1 + wzsim::Models().size());
    EXPECT_TRUE(Contains(lines[0], "interfaces")) << lines[0];
    for (size_t i = 0; i < wzsim::Models().size(); ++i)
    {
        const wzsim::SModel& model = wzsim::Models()[i];
        const std::string& line = lines[i + 1];
        // stoul skips leading blanks and stops at the first non-digit, so the line must begin with
        // the model's number; it throws if there is none.
        EXPECT_EQ(std::stoul(line), model.nNumber) << line;
        EXPECT_TRUE(Contains(line, model.szName)) << line;
        // The two spaces on each side tie the port names to their own column rather than to text
        // inside a name.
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
    // Four instruments: model 5 on COM1, model 0 on COM2, model 1 and model 10 on free TCP ports;
    // each --com or --tcp starts the one the next --model belongs to.
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1", "--model", "5", "--com", "2",
                  "--model", "0", "--tcp", "0", "--model", "1", "--tcp", "0", "--model", "10"},
                 true);
    std::vector<std::string> notes;
    int instruments = 0;
    // Notes may come between instrument lines, so reading goes on until four non-note lines have
    // arrived.
    while (instruments < 4)
    {
        std::optional<std::string> line = wzsim.ReadLine();
        ASSERT_TRUE(line.has_value()) << "after " << instruments << " instrument lines";
        if (line->starts_with("wzsim: note: "))
        {
            // The other notes: the TCP ports that are not 3728.
            if (Contains(*line, " has no ")) notes.push_back(*line);
        }
        else
            ++instruments;
    }
    // Exactly two lines mention a missing interface, model 5's before model 1's; the serial COM2
    // and Ethernet model-10 instruments draw none.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_TRUE(Contains(notes[0], "model 5 \"Calvenor 3\" has no serial port (its interfaces: HID probe)"))
        << notes[0];
    EXPECT_TRUE(Contains(notes[1], "model 1 \"Durovan Tessima / Durovan Vintaro\" has no Ethernet port"))
        << notes[1];
    EXPECT_EQ(WEXITSTATUS(wzsim.Stop()), 0);
}

TEST_F(WzsimProgram, SaysWhatIsWrongWithThePortFolder)
{
    // A regular file inside the fixture's folder, given below as the port folder.
    const std::string file = m_Ports.Path() + "/not-a-folder";
    std::ofstream(file) << "x";
    for (const auto& [folder, complaint] :
         {std::pair{file, file + " is not a folder"},
          std::pair{m_Ports.Path() + "/missing", m_Ports.Path() + "/missing does not exist"}})
    {
        // --com 1 makes the run need the folder, so its fault shows.
        CChild wzsim({WZSIM_PATH, "--ports", folder, "--com", "1"}, true);
        const std::vector<std::string> lines = AllLines(wzsim);
        EXPECT_EQ(WEXITSTATUS(wzsim.Wait()), 2) << folder;
        // Only the first line is checked; more may follow it.
        ASSERT_FALSE(lines.empty()) << folder;
        EXPECT_EQ(lines[0], "wzsim: the port folder " + complaint);
    }
}

// What stands at COM1 of a port folder that is not wzsim's to take.
struct STakenPort
{
    // The key Occupy understands: file, folder, fifo, live link, link to a device or dangling
    // link.
    const char* what;
    // The expected complaint; {target} and {remove} are filled in by the test.
    const char* complaint;
};

// A pseudo-terminal that this test holds open, as a simulator that serves it does.
const wzsim::CPty& LiveLine()
{
    // A function-local static is made on first use and kept open for the rest of the test program,
    // so its slave stays a live pseudo-terminal across tests.
    static const wzsim::CPty pty;
    return pty;
}

// Puts `what` at link; what a correct run must leave there, to compare afterwards.
std::string Occupy(const std::string& what, const std::filesystem::path& link)
{
    // The folder gives the dangling link a target beside the link that nothing creates.
    const std::filesystem::path folder = link.parent_path();
    if (what == "file")
        std::ofstream(link) << "the user's own";
    else if (what == "folder")
        std::filesystem::create_directory(link);
    else if (what == "fifo")
        mkfifo(link.c_str(), 0600);
    else if (what == "live link")
        std::filesystem::create_symlink(LiveLine().SlavePath(), link);
    else if (what == "link to a device")
        std::filesystem::create_symlink("/dev/null", link);
    else if (what == "dangling link")
        std::filesystem::create_symlink(folder / "unplugged", link);
    // For a link the result is its target, which Standing also returns; for a file, folder or fifo
    // it is the key itself, which Standing reports while the thing is untouched.
    return std::filesystem::is_symlink(link) ? std::filesystem::read_symlink(link).string() : what;
}

// What stands at link now, in Occupy's terms.
std::string Standing(const std::filesystem::path& link)
{
    // symlink_status does not follow links, so a link to /dev/null reads as a link, not as a
    // device.
    const std::filesystem::file_status status = std::filesystem::symlink_status(link);
    if (std::filesystem::is_symlink(status)) return std::filesystem::read_symlink(link).string();
    if (std::filesystem::is_regular_file(status))
    {
        std::ifstream in(link);
        std::string text;
        std::getline(in, text);
        // Only the first line is read; anything other than Occupy's text means the file was
        // rewritten.
        return text == "the user's own" ? "file" : "changed file";
    }
    if (std::filesystem::is_directory(status))
        return std::filesystem::is_empty(link) ? "folder" : "full folder";
    if (std::filesystem::is_fifo(status)) return "fifo";
    // Absence and any other kind of file both read as "nothing".
    return "nothing";
}

// The slave a "COM<n> -> SLAVE: model ..." line names.
std::string SlaveOf(const std::string& line)
{
    // For "/tmp/p/COM1 -> /dev/pts/7: model 1 ...", arrow points at " -> " and colon at the first
    // ':' after it, giving "/dev/pts/7"; with no arrow, find from npos also gives npos and the
    // result is "".
    const size_t arrow = line.find(" -> ");
    const size_t colon = line.find(':', arrow);
    return arrow == std::string::npos || colon == std::string::npos
               ? ""
               : line.substr(arrow + 4, colon - arrow - 4);
}

// Whether the instrument on COM<port> of the port folder answers its identification.
bool Answers(unsigned port)
{
    StreamIO::CRs232Stream stream;
    StreamIO::SRs232Settings settings;
    // Opening fails when nothing serves COM<port> in the folder, which counts as no answer.
    if (!stream.OpenPort(port, StreamIO::ofReadWrite, &settings)) return false;
    Device::CWzCommands engine(&stream);
    std::wstring answer;
    // The query is tried only if setting the line mode worked.
    return engine.SetLineMode(false, true) && engine.QueryIdentification(answer, kTimeoutMs);
}

// Repeating an option with the same value is no contradiction.
TEST_F(WzsimProgram, TakesAnOptionRepeatedWithTheSameValue)
{
    // --model 1 and --cr each appear twice with the same value; the run must serve instead of
    // exiting with 2.
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1", "--model", "1", "--model", "1", "--cr",
                  "--cr"});
    // The first line printed is the instrument's line.
    const std::optional<std::string> line = wzsim.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(Contains(*line, "model 1 \"Durovan Tessima")) << *line;
    EXPECT_EQ(WEXITSTATUS(wzsim.Stop()), 0);
}

TEST_F(WzsimProgram, HelpSaysWhatTheFaultsDoAndHowToSpareTheSetUp)
{
    CChild wzsim({WZSIM_PATH, "--help"});
    std::string help;
    for (const std::string& line : AllLines(wzsim))
        help += line + "\n";
    EXPECT_EQ(WEXITSTATUS(wzsim.Wait()), 0);
    // The help is joined with newlines, so each fragment must stand within one line to be found.
    for (const char* told :
         {"silent        answers nothing, not even the reply byte",
          "noreply       leaves out that reply byte, answers the rest", "a connect's own exchanges count",
          "--spare-setup", "WZ_ConnectDevice succeeds", "hangup:N counts the exchanges after @ID@",
          "2 for a mistake in the command line"})
        EXPECT_TRUE(Contains(help, told)) << told;
}

// A connect's own exchanges get sound answers with the set-up spared; the line says so.
TEST_F(WzsimProgram, SparesTheSetUpWhenAsked)
{
    // The unended fault with the set-up spared; Answers below must still get an identification.
    CChild wzsim(
        {WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1", "--cr", "--fault", "unended", "--spare-setup"});
    const std::optional<std::string> line = wzsim.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(Contains(*line, "faults unended (sparing the set-up)")) << *line;
    EXPECT_TRUE(Answers(1));
    EXPECT_EQ(WEXITSTATUS(wzsim.Stop()), 0);
}

TEST_F(WzsimProgram, ReplacesTheLinkThatAKilledRunLeft)
{
    // A killed run's link leads to a slave that went with its master: here one with a number beyond any the
    // kernel hands out (at most 2^20), so no other test's pseudo-terminal can bring it back meanwhile.
    const std::filesystem::path link = std::filesystem::path(m_Ports.Path()) / "COM1";
    // A link into the slaves' folder, beside LiveLine's slave, named with a number no
    // pseudo-terminal gets.
    std::filesystem::create_symlink(std::filesystem::path(LiveLine().SlavePath()).parent_path() / "99999999",
                                    link);
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1"});
    const std::optional<std::string> line = wzsim.ReadLine();
    ASSERT_TRUE(line.has_value());
    // The stale link was replaced by one to the slave the program printed.
    EXPECT_EQ(std::filesystem::read_symlink(link), SlaveOf(*line)) << *line;
    EXPECT_TRUE(Answers(1));
    EXPECT_EQ(WEXITSTATUS(wzsim.Stop()), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(WzsimProgram, ASecondRunOnAServedPortIsRefusedAndTheFirstServesOn)
{
    const std::filesystem::path link = std::filesystem::path(m_Ports.Path()) / "COM1";
    // The first run serves COM1; its first line names the slave its link leads to.
    CChild first({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1"});
    const std::optional<std::string> served = first.ReadLine();
    ASSERT_TRUE(served.has_value());
    const std::string slave = SlaveOf(*served);

    CChild second({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1"}, true);
    const std::vector<std::string> lines = AllLines(second);
    // Stop(): a second run that serves after all would never end by itself.
    const int status = second.Stop();
    // A taken port ends with code 1, not the 2 kept for command-line mistakes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    // On failure the last line read is shown to say what the run did instead.
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(lines[0],
              "wzsim: " + link.string() + " is taken: it leads to " + slave +
                  ", a pseudo-terminal that is open (is another simulator serving it?); left as it is. "
                  "Stop that program, or choose another --ports folder or --com number.");

    // The refused run left the first run's link untouched, and that instrument still answers.
    EXPECT_EQ(std::filesystem::read_symlink(link), slave);
    EXPECT_TRUE(Answers(1));
    EXPECT_EQ(WEXITSTATUS(first.Stop()), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(WzsimProgram, AtItsEndKeepsWhatReplacedItsLink)
{
    const std::filesystem::path link = std::filesystem::path(m_Ports.Path()) / "COM1";
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "1"});
    ASSERT_TRUE(wzsim.ReadLine().has_value());
    // The program's link is replaced by a user's file while it runs; at its end the file must
    // still be there, unchanged.
    std::filesystem::remove(link);
    const std::string before = Occupy("file", link);
    EXPECT_EQ(WEXITSTATUS(wzsim.Stop()), 0);
    EXPECT_EQ(Standing(link), before);
}

class WzsimTakenPort : public WzsimProgram, public testing::WithParamInterface<STakenPort>
{
};

TEST_P(WzsimTakenPort, LeavesItAsItIsAndSaysWhy)
{
    const std::filesystem::path link = std::filesystem::path(m_Ports.Path()) / "COM1";
    // before is what Standing must still report once the refused run is over.
    const std::string before = Occupy(GetParam().what, link);
    // COM2 is free and linked first: it must not stay behind either.
    CChild wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "2", "--com", "1"}, true);
    const std::vector<std::string> lines = AllLines(wzsim);
    // Stop(): a run that serves after all would never end by itself.
    const int status = wzsim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
    std::string complaint = GetParam().complaint;
    // 8 is the length of "{target}" and of "{remove}".
    if (const size_t at = complaint.find("{target}"); at != std::string::npos)
        complaint.replace(at, 8, before);
    if (const size_t at = complaint.find("{remove}"); at != std::string::npos)
        complaint.replace(at, 8, "Remove it, or choose another --ports folder or --com number.");
    EXPECT_EQ(lines[0], "wzsim: " + link.string() + " is taken: " + complaint);
    EXPECT_EQ(Standing(link), before);
    // The COM2 link made before the refusal must be removed as the run gives up.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link.parent_path() / "COM2")));
}

// Each case's test name is derived from its what key by NameOf.
INSTANTIATE_TEST_SUITE_P(
    Ports, WzsimTakenPort,
    testing::Values(STakenPort{"file", "a file, not a link (left as it is). {remove}"},
                    STakenPort{"folder", "a folder (left as it is). {remove}"},
                    STakenPort{"fifo", "not a link (left as it is). {remove}"},
                    STakenPort{"live link",
                               "it leads to {target}, a pseudo-terminal that is open (is another simulator "
                               "serving it?); left as it is. Stop that program, or choose another --ports "
                               "folder or --com number."},
                    STakenPort{"link to a device",
                               "it leads to /dev/null, not to a pseudo-terminal (left as it is). {remove}"},
                    STakenPort{"dangling link",
                               "it leads to {target}, not to a pseudo-terminal (left as it is). {remove}"}),
    [](const testing::TestParamInfo<STakenPort>& info) { return wztest::NameOf(info.param.what); });

} // namespace
