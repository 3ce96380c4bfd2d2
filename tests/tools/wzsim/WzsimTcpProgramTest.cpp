// The wzsim program serving several instruments at once, on a pseudo-terminal and on TCP ports, as a
// person would start it: each instrument's line is read from its output and used as printed.
#include "device/commands/WzCommands.h"
#include "streamio/ip/IpStream.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace
{

constexpr int kTimeoutMs = 4000;

// The stream name a "tcp ..." line of the program gives in quotes.
std::wstring QuotedStreamName(const std::string& line)
{
    const size_t open = line.find('"');
    const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close == std::string::npos) return {};
    const std::string name = line.substr(open + 1, close - open - 1);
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
        ASSERT_TRUE(tcp.Open(QuotedStreamName(lines[1]), StreamIO::ofReadWrite));
        EXPECT_EQ(IdentifyOver(tcp), L"Dedadaru");
    }
    {
        // The reset fault breaks the first answer; the stream connects again and the next one comes.
        StreamIO::CIpStream tcp;
        ASSERT_TRUE(tcp.Open(QuotedStreamName(lines[2]), StreamIO::ofReadWrite));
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
         })
    {
        bad.insert(bad.begin(), WZSIM_PATH);
        wztest::CChildProcess wzsim(bad);
        const int status = wzsim.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << bad[1];
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad[1] << " " << bad[2];
    }
    // An address that is not IPv4 fails when the program starts serving.
    wztest::CChildProcess notAnAddress({WZSIM_PATH, "--tcp", "nowhere:0"});
    const int status = notAnAddress.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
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
}

} // namespace
