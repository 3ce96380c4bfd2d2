// The engine's binary and file operations end to end over the real transports: the IP stream to the
// simulator's TCP server on 127.0.0.1, and the serial stream to a pseudo-terminal through a private
// port folder. Every operation of a table runs over each transport; broken connections, the
// one-connection server mode and UDP follow.
#include "device/commands/WzCommands.h"
#include "device/update/UpdateErrors.h"
#include "streamio/ip/IpStream.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/Loopback.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/FileStore.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "tools/wzsim/transports/TcpServer.h"
#include "tools/wzsim/transports/UdpServer.h"
#include "util/Crc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using wztest::CScopedPortFolder;

using namespace wzsim;
using Device::CWzCommands;
using StreamIO::CIoStream;
using StreamIO::CIpStream;
using wztest::AsString;
using wztest::CMemoryStream;
using wztest::FirmwareData;

// Real-time waits end as soon as the instrument answers; the bounds only keep a broken line from
// hanging the test.
constexpr int kAnswerTimeoutMs = 4000;
constexpr unsigned kComPort = 5;
constexpr uint8_t kTestCommand = 0x30;
// Model 0 speaks the text and the binary dialect and has an Ethernet port.
constexpr unsigned kModel = 0;
constexpr uint32_t kSignature = 0x03010204;

enum class ETransport
{
    Tcp,
    Pty
};

SInstrumentOptions CrMode()
{
    // The file commands expect CR lines.
    SInstrumentOptions options;
    options.crlf = false;
    return options;
}

// An instrument served on one transport, the library's stream on the other end, and the engine.
class CLine
{
public:
    CLine(ETransport transport, const SNetFaults& netFaults = {},
          const SInstrumentOptions& options = CrMode())
        : m_Instrument(*FindModel(kModel), options)
    {
        // Short switch times keep the real-time mode switch brief.
        Binary(m_Instrument).switchMs.fill(20);
        if (transport == ETransport::Tcp)
            OpenTcp(netFaults);
        else
            OpenPty();
        m_pEngine = std::make_unique<CWzCommands>(m_pStream.get());
        m_pEngine->SetLineMode(false, false);
    }

    CWzCommands& Engine() { return *m_pEngine; }
    CInstrument& Instrument() { return m_Instrument; }
    CIoStream& Stream() { return *m_pStream; }
    CTcpServer& Tcp() { return *m_pTcp; }

private:
    void OpenTcp(const SNetFaults& netFaults)
    {
        m_pTcp = std::make_unique<CTcpServer>(m_Instrument, kLoopbackAddress, 0, netFaults);
        auto stream = std::make_unique<CIpStream>();
        // As the connect job opens an instrument on Ethernet.
        EXPECT_TRUE(stream->Open(m_pTcp->StreamName(), StreamIO::ofReadWrite));
        m_pStream = std::move(stream);
    }
    void OpenPty()
    {
        m_pPty = std::make_unique<CPtyServer>(m_Instrument);
        m_pPty->LinkAs(m_Ports.Path(), kComPort);
        auto stream = std::make_unique<StreamIO::CRs232Stream>();
        StreamIO::SRs232Settings settings;
        EXPECT_TRUE(stream->OpenPort(kComPort, StreamIO::ofReadWrite, &settings)) << stream->GetError();
        m_pStream = std::move(stream);
    }

    CScopedPortFolder m_Ports;
    CInstrument m_Instrument;
    std::unique_ptr<CPtyServer> m_pPty;
    std::unique_ptr<CTcpServer> m_pTcp;
    std::unique_ptr<CIoStream> m_pStream;
    std::unique_ptr<CWzCommands> m_pEngine;
};

// ---- every operation over each transport

struct SOperation
{
    const char* name;
    std::function<void(CLine& line)> run;
};

void ShortFrames(CLine& line)
{
    EXPECT_EQ(line.Engine().ReadSignatureWord(), kSignature);
    EXPECT_TRUE(line.Engine().SetModeTimer(true, 2500));
    EXPECT_EQ(Binary(line.Instrument()).modeTimerS, 3);
    EXPECT_TRUE(line.Engine().SetModeTimer(false, 0));
    EXPECT_TRUE(line.Engine().SendModeD0());
    Binary(line.Instrument()).answers[kTestCommand] = SBinaryAnswer::Counted("1234");
    uint8_t data[8] = {};
    EXPECT_EQ(line.Engine().SendShortBinary(kTestCommand, 0, data, 4, kAnswerTimeoutMs), 4);
    EXPECT_EQ(std::memcmp(data, "1234", 4), 0);
    EXPECT_EQ(Binary(line.Instrument()).nModeD0, 1u);
}

void StatusCommands(CLine& line)
{
    SBinaryState& sim = Binary(line.Instrument());
    sim.answers[kTestCommand] = SBinaryAnswer::Extended("xyz", 2);
    uint8_t data[8] = {0x11};
    EXPECT_EQ(line.Engine().SendBinaryCommand(kTestCommand, 1, data, 8, kAnswerTimeoutMs), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "xyz");
    sim.faults.bWrongCheck = true;
    EXPECT_EQ(line.Engine().SendBinaryCommand(kTestCommand, 1, data, 8, kAnswerTimeoutMs), 250);
    sim.faults.bWrongCheck = false;
    sim.answers[kTestCommand] = SBinaryAnswer::Status(0xF5);
    EXPECT_EQ(line.Engine().SendBinaryCommand(kTestCommand, 0, data, 8, kAnswerTimeoutMs), 0xF5);
}

void LongAnswer(CLine& line)
{
    const std::string text(3000, 'q');
    Binary(line.Instrument()).answers[kTestCommand] = SBinaryAnswer::Extended(text, 4);
    std::vector<uint8_t> buffer(4000);
    unsigned received = 0;
    ASSERT_EQ(line.Engine().ReadBinaryData(kTestCommand, buffer.data(), 0, &received, 4000, kAnswerTimeoutMs,
                                           -1, nullptr),
              Device::ecOk);
    EXPECT_EQ(received, 3004u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3000), text);
}

void ModeSwitch(CLine& line)
{
    bool switched = false;
    ASSERT_TRUE(line.Engine().SwitchOperationMode(13, &switched, nullptr, 100));
    EXPECT_TRUE(switched);
    EXPECT_EQ(Binary(line.Instrument()).nMode, 13);
}

void ResyncAndParameterBlock(CLine& line)
{
    ASSERT_TRUE(line.Engine().Resync());
    std::array<uint8_t, 128> block;
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(255 - i);
    ASSERT_TRUE(line.Engine().WriteBlock128(block.data(), 2));
    EXPECT_EQ(Binary(line.Instrument()).paramBlock, block);
    EXPECT_EQ(Binary(line.Instrument()).nResyncs, 1u);
}

void WholeTransferAndProgramming(CLine& line)
{
    const std::vector<uint8_t> data = FirmwareData(5000);
    CMemoryStream source(data);
    ASSERT_EQ(line.Engine().WriteDataBlocks(&source, 5000, 2, 0, nullptr), 5000u);
    EXPECT_EQ(Binary(line.Instrument()).strFirmware, AsString(data));
    ASSERT_TRUE(line.Engine().ProgramBlock(nullptr, 2, true));
    EXPECT_EQ(Binary(line.Instrument()).nPrograms, 1u);
}

void ChunkedTransferWithOneResend(CLine& line)
{
    SBinaryState& sim = Binary(line.Instrument());
    sim.faults.nResendChunk = 1;
    sim.nChecksumType = 3; // each chunk carries both checks
    const std::vector<uint8_t> data = FirmwareData(70000);
    CMemoryStream source(data);
    ASSERT_EQ(line.Engine().WriteDataBlocks(&source, 70000, 3, 0x8000, nullptr), 70000u);
    EXPECT_EQ(sim.strFirmware, AsString(data));
    EXPECT_EQ(sim.nChunks, 3u);
    EXPECT_EQ(sim.nResends, 1u);
    EXPECT_EQ(sim.nResyncs, 0u);
}

void SaveLoadAndRequest(CLine& line)
{
    const std::string contents(20000, 'm');
    CMemoryStream source(std::vector<uint8_t>(contents.begin(), contents.end()));
    ASSERT_TRUE(line.Engine().SaveFile(L"data\\run1.txt", &source));
    EXPECT_EQ(Files(line.Instrument()).files.at("data\\run1.txt"), contents);
    ASSERT_TRUE(line.Engine().SaveEmptyFile(L"empty.txt"));
    CMemoryStream loaded;
    ASSERT_TRUE(line.Engine().LoadFile(&loaded, L"data\\run1.txt"));
    EXPECT_EQ(AsString(loaded.Bytes()), contents);
    CMemoryStream requested;
    ASSERT_TRUE(line.Engine().RequestFile(L"data\\run1.txt", &requested));
    EXPECT_EQ(AsString(requested.Bytes()), contents);
}

void ListMoveAndDelete(CLine& line)
{
    SFileStore& store = Files(line.Instrument());
    store.files["a.txt"] = "12345";
    store.files["b.bin"] = "";
    std::wstring listing;
    ASSERT_TRUE(line.Engine().ListDirectory(0x12, listing));
    EXPECT_EQ(listing, L"a.txt,5;b.bin,0");
    EXPECT_EQ(store.nLastSelector, 0x12);
    ASSERT_TRUE(line.Engine().MoveFile(L"a.txt", L"dir\\c.txt"));
    ASSERT_TRUE(line.Engine().DeleteFile(L"b.bin"));
    EXPECT_EQ(DirectoryListing(store), "dir\\c.txt,5;");
    EXPECT_FALSE(line.Engine().DeleteFile(L"b.bin"));
}

void SsBlock(CLine& line)
{
    Files(line.Instrument()).strSsData = "SS-DATA-BLOCK";
    uint8_t buffer[64] = {};
    unsigned size = sizeof buffer;
    uint16_t status = 0xFFFF;
    ASSERT_TRUE(line.Engine().RequestSsBlock(buffer, &size, &status));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), "SS-DATA-BLOCK");
}

std::string Le(uint32_t value, size_t bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// What belongs together goes out in one write; the bytes on the wire stay exactly as they were.
void WireBytes(CLine& line)
{
    line.Instrument().ClearReceived();
    std::wstring answer;
    ASSERT_TRUE(line.Engine().QueryIdentification(answer, kAnswerTimeoutMs));
    EXPECT_EQ(line.Instrument().Received(), "\x10@ID@\r");

    line.Instrument().ClearReceived();
    Binary(line.Instrument()).nChecksumType = 1; // the Durovan 3 checks CRC-32 unless told otherwise
    const std::string firmware = "ABCDE";
    CMemoryStream chunks(std::vector<uint8_t>(firmware.begin(), firmware.end()));
    ASSERT_EQ(line.Engine().WriteDataBlocks(&chunks, 5, 1, 3, nullptr), 5u);
    EXPECT_EQ(line.Instrument().Received(), std::string("\xC9\xF8\x01\x01", 4) + Le(5, 4) + Le(3, 3) + "ABC" +
                                                Le(Crc16("ABC", 3, 0), 2) + "DE" + Le(Crc16("DE", 2, 0), 2));

    line.Instrument().ClearReceived();
    Binary(line.Instrument()).nChecksumType = 2;
    CMemoryStream whole(std::vector<uint8_t>(firmware.begin(), firmware.end()));
    ASSERT_EQ(line.Engine().WriteDataBlocks(&whole, 5, 2, 0, nullptr), 5u);
    EXPECT_EQ(line.Instrument().Received(), std::string("\xC6\xF8\x01\x01", 4) + Le(5, 4) + firmware +
                                                Le(~Crc32("ABCDE", 5, 0xFFFFFFFFu), 4));

    line.Instrument().ClearReceived();
    CMemoryStream file(std::vector<uint8_t>(firmware.begin(), firmware.end()));
    ASSERT_TRUE(line.Engine().SaveFile(L"f.txt", &file));
    EXPECT_EQ(line.Instrument().Received(), "\x10SAVE \"f.txt\"\r" + Le(5, 4) + firmware);
}

const SOperation kOperations[] = {
    {"WireBytes", WireBytes},
    {"ShortFrames", ShortFrames},
    {"StatusCommands", StatusCommands},
    {"LongAnswer", LongAnswer},
    {"ModeSwitch", ModeSwitch},
    {"ResyncAndParameterBlock", ResyncAndParameterBlock},
    {"WholeTransferAndProgramming", WholeTransferAndProgramming},
    {"ChunkedTransferWithOneResend", ChunkedTransferWithOneResend},
    {"SaveLoadAndRequest", SaveLoadAndRequest},
    {"ListMoveAndDelete", ListMoveAndDelete},
    {"SsBlock", SsBlock},
};

class OperationsOverTransports : public testing::TestWithParam<std::tuple<ETransport, SOperation>>
{
};

TEST_P(OperationsOverTransports, Run)
{
    CLine line(std::get<0>(GetParam()));
    std::get<1>(GetParam()).run(line);
    // The line is still in step afterwards.
    EXPECT_EQ(line.Engine().ReadSignatureWord(), kSignature);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, OperationsOverTransports,
                         testing::Combine(testing::Values(ETransport::Tcp, ETransport::Pty),
                                          testing::ValuesIn(kOperations)),
                         [](const testing::TestParamInfo<OperationsOverTransports::ParamType>& info)
                         {
                             return std::string(std::get<0>(info.param) == ETransport::Tcp ? "Tcp_"
                                                                                           : "Pty_") +
                                    std::get<1>(info.param).name;
                         });

// An instrument still in CR LF mode (never told "EC0") sends an LF behind each CR at which the file
// commands, switched to CR, take its answer line. That LF stands in front of the raw yes of SAVE and
// REQF and must not be taken for it.
TEST(FilesFromACrLfInstrument, SaveAndRequestTakeTheYesBehindTheLf)
{
    SInstrumentOptions crlf;
    crlf.crlf = true;
    CLine line(ETransport::Pty, {}, crlf);
    const std::string contents = "measurement";
    CMemoryStream source(std::vector<uint8_t>(contents.begin(), contents.end()));
    EXPECT_TRUE(line.Engine().SaveFile(L"run.txt", &source));
    EXPECT_TRUE(line.Engine().SaveEmptyFile(L"empty.txt"));
    CMemoryStream requested;
    EXPECT_TRUE(line.Engine().RequestFile(L"run.txt", &requested));
    EXPECT_EQ(AsString(requested.Bytes()), contents);
    EXPECT_EQ(Files(line.Instrument()).files.at("empty.txt"), "");
    // Nothing told the instrument to change its line ending.
    EXPECT_TRUE(line.Instrument().IsCrLf());
    EXPECT_EQ(line.Engine().ReadSignatureWord(), kSignature);
}

// ---- the text dialect over TCP

TEST(TextOverTcp, NegotiationIdentificationAndRefusal)
{
    CLine line(ETransport::Tcp);
    ASSERT_TRUE(line.Engine().SetLineMode(true, true));
    EXPECT_TRUE(line.Instrument().IsCrLf());
    std::wstring answer;
    ASSERT_TRUE(line.Engine().QueryIdentification(answer, kAnswerTimeoutMs));
    EXPECT_EQ(answer, L"Durovan 3;B2;DU30-003-0417;03010204;1.4.2.0;2.0.1.3;en-GB;Europe/Vienna");
    Device::SDeviceInfo info;
    ASSERT_TRUE(line.Engine().QueryShortId(info));
    EXPECT_EQ(info.strSerialNumber, L"DU30-003-0417");
    EXPECT_FALSE(line.Engine().SendTextCommand("NOPE", kAnswerTimeoutMs));
    EXPECT_STREQ(line.Engine().GetAnswer(), "?");
}

// ---- broken connections

TEST(ConnectionReset, MidAnswerFailsTheCommandAndTheNextOneGoesOverANewConnection)
{
    SNetFaults faults;
    faults.nResetAfterBytes = 6; // the reply byte and five bytes of the answer line
    CLine line(ETransport::Tcp, faults);
    Device::SDeviceInfo info;
    EXPECT_FALSE(line.Engine().QueryShortId(info));
    // The rest of the answer went with the old connection: the next exchange waits for none of it.
    EXPECT_FALSE(line.Engine().OwesAnswer());
    // The stream connected again by itself; the instrument serves the new connection.
    ASSERT_TRUE(line.Engine().QueryShortId(info));
    EXPECT_EQ(info.strDeviceName, L"Durovan 3");
    EXPECT_EQ(line.Tcp().Connections(), 2u);
}

TEST(ConnectionReset, AtTheStatusTheTransferRetriesOverTheNewConnection)
{
    SNetFaults faults;
    faults.nResetAfterBytes = 0; // before the first answer byte: the parameter block's status
    CLine line(ETransport::Tcp, faults);
    std::array<uint8_t, 128> block{};
    block[7] = 7;
    ASSERT_TRUE(line.Engine().WriteBlock128(block.data(), 2));
    EXPECT_EQ(Binary(line.Instrument()).paramBlock, block);
    EXPECT_EQ(Binary(line.Instrument()).nResyncs, 1u); // the second try begins with one
    EXPECT_EQ(line.Tcp().Connections(), 2u);
}

TEST(ConnectionReset, ResetNowIsSeenByTheNextReadWhichConnectsAgain)
{
    CLine line(ETransport::Tcp);
    ASSERT_EQ(line.Engine().ReadSignatureWord(), kSignature);
    line.Tcp().ResetConnection();
    // A read sees the reset whether it came before or while it waits.
    ASSERT_TRUE(line.Stream().SetTimeouts(kAnswerTimeoutMs, kAnswerTimeoutMs));
    uint8_t byte = 0;
    EXPECT_EQ(line.Stream().Read(&byte, 1), 0u);
    EXPECT_EQ(line.Stream().GetError(), StreamIO::errHandleEof);
    EXPECT_EQ(line.Engine().ReadSignatureWord(), kSignature);
    EXPECT_EQ(line.Tcp().Connections(), 2u);
}

TEST(ConnectionReset, InstrumentHangUpEndsServingAndConnectsAreRefused)
{
    CLine line(ETransport::Tcp);
    ASSERT_EQ(line.Engine().ReadSignatureWord(), kSignature);
    line.Tcp().HangUp();
    EXPECT_FALSE(line.Tcp().IsServing());
    EXPECT_EQ(line.Engine().ReadSignatureWord(), CWzCommands::kNoSignature);
    EXPECT_FALSE(wztest::ConnectLoopback(line.Tcp().Port()).IsValid());
}

// ---- the library's one-connection server, with the simulator connecting to it

TEST(ServerMode, SimulatorConnectsAndIsServedAgainAfterItsConnectionBreaks)
{
    CInstrument instrument(*FindModel(kModel), CrMode());
    // A port of its own: the server listens again on the port its name gives, so not on "0".
    const uint16_t port = wztest::CLoopbackListener().Port();
    ASSERT_NE(port, 0);
    CIpStream stream;
    ASSERT_TRUE(stream.Open(L"IP::" + std::to_wstring(port), StreamIO::ofReadWrite));
    EXPECT_FALSE(stream.IsConnected());
    CTcpClient client(instrument, port);
    CWzCommands engine(&stream);
    engine.SetLineMode(false, false);
    stream.SetTimeouts(kAnswerTimeoutMs, kAnswerTimeoutMs); // the first transfer accepts the instrument
    Device::SDeviceInfo info;
    ASSERT_TRUE(engine.QueryShortId(info));
    EXPECT_EQ(info.strDeviceName, L"Durovan 3");
    EXPECT_TRUE(stream.IsConnected());

    client.ResetConnection();
    bool recovered = false;
    for (int i = 0; i < 3 && !recovered; ++i)
        recovered = engine.QueryShortId(info) && client.Connections() == 2;
    EXPECT_TRUE(recovered);
}

// ---- UDP, with the simulator answering its first peer

TEST(Udp, TextAndBinaryToTheFirstPeerOnly)
{
    CInstrument instrument(*FindModel(kModel), CrMode());
    CUdpServer server(instrument);
    CIpStream stream;
    ASSERT_TRUE(stream.Open(server.StreamName(), StreamIO::ofReadWrite | StreamIO::ofUdp));
    CWzCommands engine(&stream);
    engine.SetLineMode(false, false);
    Device::SDeviceInfo info;
    ASSERT_TRUE(engine.QueryShortId(info));
    EXPECT_EQ(info.strSerialNumber, L"DU30-003-0417");
    EXPECT_EQ(engine.ReadSignatureWord(), kSignature);

    // Another sender is not answered, and the instrument does not take its bytes.
    const std::string before = instrument.Received();
    wztest::CLoopbackUdpPeer stranger;
    ASSERT_TRUE(stranger.SendTo(server.Port(), "\x10"));
    EXPECT_FALSE(stranger.Receive(200).has_value());
    EXPECT_EQ(instrument.Received(), before);
    EXPECT_EQ(engine.ReadSignatureWord(), kSignature);
}

} // namespace
