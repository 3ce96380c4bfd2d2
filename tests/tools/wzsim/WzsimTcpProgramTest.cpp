// The wzsim program serving several instruments at once, on a pseudo-terminal and on TCP ports, as a
// person would start it: each instrument's line is read from its output and used as printed.
#include "device/WzDevice.h"
#include "device/commands/WzCommands.h"
#include "library/WzLinkApp.h"
#include "streamio/ip/IpStream.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

constexpr int kTimeoutMs = 4000;

// The library's stream name for the address and port a "tcp ADDR:PORT..." line of the program begins with.
std::wstring StreamNameOf(const std::string& line)
{
    const size_t end = line.find_first_of(" :", line.find(':') + 1);
    if (!line.starts_with("tcp ") || end == std::string::npos) return {};
    const std::string name = "IP:" + line.substr(4, end - 4);
    return std::wstring(name.begin(), name.end());
}

std::wstring IdentifyOver(StreamIO::CIoStream& stream)
{
    Device::CWzCommands engine(&stream);
    std::wstring answer;
    if (!engine.SetLineMode(false, true) || !engine.QueryIdentification(answer, kTimeoutMs))
        return L"(no answer)";
    return answer.substr(0, answer.find(L';'));
}

class WzsimTcpProgram : public testing::Test
{
protected:
    wztest::CScopedPortFolder m_Ports;
};

TEST_F(WzsimTcpProgram, ServesSeveralInstrumentsEachOnItsLine)
{
    wztest::CChildProcess wzsim({WZSIM_PATH, "--ports", m_Ports.Path(), "--com", "2", "--model", "1", "--tcp",
                                 "0", "--model", "10", "--tcp", "127.0.0.1:0", "--fault", "reset:4",
                                 "--fault", "resend:1"});
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i)
    {
        std::optional<std::string> line = wzsim.ReadLine();
        ASSERT_TRUE(line.has_value()) << "instrument line " << i;
        lines.push_back(*line);
    }
    EXPECT_TRUE(lines[0].starts_with(m_Ports.Path() + "/COM2 -> /dev/")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("tcp 127.0.0.1:")) << lines[1];
    EXPECT_NE(lines[1].find("model 10 \"Dedadaru\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("model 0 \"Durovan 3\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("faults resend:1 reset:4"), std::string::npos) << lines[2];

    {
        StreamIO::CRs232Stream serial;
        StreamIO::SRs232Settings settings;
        ASSERT_TRUE(serial.OpenPort(2, StreamIO::ofReadWrite, &settings)) << serial.GetError();
        EXPECT_EQ(IdentifyOver(serial), L"Durovan Tessima");
    }
    {
        StreamIO::CIpStream tcp;
        ASSERT_TRUE(tcp.Open(StreamNameOf(lines[1]), StreamIO::ofReadWrite));
        EXPECT_EQ(IdentifyOver(tcp), L"Dedadaru");
    }
    {
        // The reset fault breaks the first answer; the stream connects again and the next one comes.
        StreamIO::CIpStream tcp;
        ASSERT_TRUE(tcp.Open(StreamNameOf(lines[2]), StreamIO::ofReadWrite));
        Device::CWzCommands engine(&tcp);
        engine.SetLineMode(true, false);
        std::wstring answer;
        EXPECT_FALSE(engine.QueryIdentification(answer, kTimeoutMs));
        ASSERT_TRUE(engine.QueryIdentification(answer, kTimeoutMs));
        EXPECT_TRUE(answer.starts_with(L"Durovan 3;"));
    }
    const int status = wzsim.Stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(std::filesystem::is_empty(m_Ports.Path()));
}

TEST_F(WzsimTcpProgram, RefusesBadNetworkOptions)
{
    for (std::vector<std::string> bad : {
             std::vector<std::string>{"--tcp", "70000"},
             {"--tcp", "localhost:x"},
             {"--tcp", "3728", "--tcp", "3728"},
             {"--com", "1", "--fault", "reset:3"},
             {"--tcp", "nowhere:0"},
             {"--tcp", "192.0.2.1:0"}, // no address of this machine
         })
    {
        bad.insert(bad.begin(), WZSIM_PATH);
        wztest::CChildProcess wzsim(bad);
        const int status = wzsim.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << bad[1];
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad[1] << " " << bad[2];
    }
}

TEST_F(WzsimTcpProgram, APortThatIsTakenSaysWhatToDo)
{
    wztest::CChildProcess first({WZSIM_PATH, "--tcp", "127.0.0.1:0"});
    const std::optional<std::string> served = first.ReadLine();
    ASSERT_TRUE(served.has_value());
    const std::string where = served->substr(4, served->find(": ") - 4); // "tcp 127.0.0.1:PORT: model ..."
    wztest::CChildProcess second({WZSIM_PATH, "--tcp", where}, true);
    std::vector<std::string> lines;
    while (std::optional<std::string> line = second.ReadLine())
        lines.push_back(*line);
    const int status = second.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    // "Address already in use" as the system says it, which the demo script looks for.
    EXPECT_EQ(lines, std::vector<std::string>{"wzsim: tcp " + where +
                                              " is taken: Address already in use (another program, perhaps "
                                              "another wzsim, listens there). Stop that program, or choose "
                                              "another --tcp address or port."});
    EXPECT_EQ(WEXITSTATUS(first.Stop()), 0);
}

TEST_F(WzsimTcpProgram, HelpNamesTheNetworkOptions)
{
    wztest::CChildProcess wzsim({WZSIM_PATH, "--help"});
    std::string help;
    while (std::optional<std::string> line = wzsim.ReadLine())
        help += *line + "\n";
    EXPECT_EQ(WEXITSTATUS(wzsim.Wait()), 0);
    for (const char* option :
         {"--tcp [ADDR:]PORT", "reset[:BYTES]", "resend:CHUNK", "refuse", "Models 0 and 10"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // What an Ethernet instrument's user can reach: WZ_ConnectDevice takes an address, never a stream name,
    // and connects to port 3728 of it.
    for (const char* advice : {"--tcp ADDR:3728 and pass ADDR", "127.0.0.2", "each at 3728"})
        EXPECT_NE(help.find(advice), std::string::npos) << advice;
    EXPECT_EQ(help.find("IP:"), std::string::npos) << help;
}

// The library's instance for one test.
struct SLibrary
{
    SLibrary() : bStarted(Device::theLinkApp.InitInstance()) {}
    ~SLibrary() { Device::theLinkApp.ExitInstance(); }
    SLibrary(const SLibrary&) = delete;
    SLibrary& operator=(const SLibrary&) = delete;
    bool bStarted;
};

// Starts with withErrors and an instrument on port 3728 of the process's own loopback address and one on
// any free port of 127.0.0.1.
TEST_F(WzsimTcpProgram, SaysWhatWZConnectDeviceTakesAndWhichPortItCannotReach)
{
    const std::string address = wztest::ProcessLoopbackAddress();
    wztest::CChildProcess wzsim({WZSIM_PATH, "--tcp", address + ":3728", "--model", "10", "--tcp", "0"},
                                true);
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i)
    {
        std::optional<std::string> line = wzsim.ReadLine();
        ASSERT_TRUE(line.has_value()) << "line " << i;
        lines.push_back(*line);
    }
    // The note comes as the server starts, before the instruments' lines.
    ASSERT_TRUE(lines[0].starts_with("wzsim: note: tcp 127.0.0.1:")) << lines[0];
    const size_t at = std::string("wzsim: note: tcp 127.0.0.1:").size();
    const std::string port = lines[0].substr(at, lines[0].find(' ', at) - at);
    EXPECT_EQ(lines[0],
              "wzsim: note: tcp 127.0.0.1:" + port +
                  " is not port 3728, the only one WZ_ConnectDevice connects to; the library cannot "
                  "reach it");
    EXPECT_TRUE(lines[1].starts_with("tcp " + address + ":3728 -> WZ_ConnectDevice address \"" + address +
                                     "\": model 10 \"Dedadaru\","))
        << lines[1];
    EXPECT_TRUE(lines[2].starts_with("tcp 127.0.0.1:" + port + ": model 0 \"Durovan 3\",")) << lines[2];

    // What the line says to pass is what the library connects with.
    const SLibrary library;
    ASSERT_TRUE(library.bStarted);
    const size_t open = lines[1].find('"');
    const std::string passed = lines[1].substr(open + 1, lines[1].find('"', open + 1) - open - 1);
    const uint32_t handle =
        Device::theLinkApp.ConnectDevice(10, Device::ifEthernet, 0, 0, passed.c_str(), 10000);
    EXPECT_NE(handle, 0u);
    char answer[128] = {};
    EXPECT_GT(Device::theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), 0);
    EXPECT_TRUE(std::string(answer).starts_with("Dedadaru;")) << answer;
    EXPECT_EQ(Device::theLinkApp.DisconnectDevice(handle), 1);
    EXPECT_EQ(WEXITSTATUS(wzsim.Stop()), 0);
}

} // namespace
