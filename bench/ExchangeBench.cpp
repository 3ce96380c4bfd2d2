// One text command ("@ID@" and its answer) through the library's exported functions, against the same
// simulated instrument as a plain loop that moves the same bytes itself: over TCP on 127.0.0.1 and over
// a pseudo-terminal, with the connects of both links. The ratios library : plain loop are printed after
// the runs; figures of one run on one machine, never a pass or fail.
#include "wzlink.h"

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/PtyServer.h"
#include "tools/wzsim/TcpServer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr unsigned kModel = 0; // Durovan 3: serial and Ethernet
constexpr int kPollMs = 2000;

// The instruments of the run: one on a pseudo-terminal linked as COM1, one on TCP port 3728 of a
// loopback address of this process's own.
struct SBench
{
    SBench()
        : address("127.0." + std::to_string((getpid() >> 8) & 0xFF) + "." + std::to_string(getpid() & 0xFF)),
          ports(std::filesystem::temp_directory_path() / ("wzbench-ports-" + std::to_string(getpid()))),
          ptyInstrument(*wzsim::FindModel(kModel)), tcpInstrument(*wzsim::FindModel(kModel)),
          pty(ptyInstrument), tcp(tcpInstrument, address, wzsim::kInstrumentPort)
    {
        std::filesystem::create_directories(ports);
        pty.LinkAs(ports.string(), 1);
        setenv("WZLINK_PORTS", ports.c_str(), 1);
    }
    ~SBench() { std::filesystem::remove_all(ports); }

    std::string address;
    std::filesystem::path ports;
    wzsim::CInstrument ptyInstrument, tcpInstrument;
    wzsim::CPtyServer pty;
    wzsim::CTcpServer tcp;
};

SBench& Bench()
{
    static SBench bench;
    return bench;
}

uint32_t ConnectSerial() { return WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, 5000); }
uint32_t ConnectTcp() { return WZ_ConnectDevice(kModel, WZ_INTERFACE_ETHERNET, 0, 0, Bench().address.c_str(), 5000); }

// The plain loop: 0x10, the reply byte, the command and CR, the answer line up to its CR.
bool PlainExchange(int fd, bool socket)
{
    auto put = [&](const char* bytes, size_t n) {
        return (socket ? send(fd, bytes, n, MSG_NOSIGNAL) : write(fd, bytes, n)) == static_cast<ssize_t>(n);
    };
    auto get = [&](char& c) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, kPollMs) == 1 && read(fd, &c, 1) == 1;
    };
    char c = 0;
    if (!put("\x10", 1) || !get(c) || !put("@ID@\r", 5))
        return false;
    char block[512];
    for (;;)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) != 1)
            return false;
        const ssize_t n = read(fd, block, sizeof block);
        if (n <= 0)
            return false;
        if (std::string_view(block, static_cast<size_t>(n)).find('\r') != std::string_view::npos)
            return true;
    }
}

int PlainTcp()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wzsim::kInstrumentPort);
    inet_pton(AF_INET, Bench().address.c_str(), &a.sin_addr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

int PlainPty()
{
    const int fd = open(Bench().pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

void LibraryExchange(benchmark::State& state, uint32_t (*connect)())
{
    const uint32_t handle = connect();
    if (handle == 0)
    {
        state.SkipWithError("no instrument");
        return;
    }
    char answer[256];
    for (auto _ : state)
        if (WZ_SendCMD(handle, "@ID@", answer, sizeof answer, 2000) <= 0)
            state.SkipWithError("no answer");
    WZ_DisconnectDevice(handle);
}

void PlainLoopExchange(benchmark::State& state, int (*open)(), bool socket)
{
    const int fd = open();
    if (fd < 0)
    {
        state.SkipWithError("no instrument");
        return;
    }
    for (auto _ : state)
        if (!PlainExchange(fd, socket))
            state.SkipWithError("no answer");
    close(fd);
}

void BM_IdTcpLibrary(benchmark::State& state) { LibraryExchange(state, ConnectTcp); }
void BM_IdTcpPlain(benchmark::State& state) { PlainLoopExchange(state, PlainTcp, true); }
void BM_IdPtyLibrary(benchmark::State& state) { LibraryExchange(state, ConnectSerial); }
void BM_IdPtyPlain(benchmark::State& state) { PlainLoopExchange(state, PlainPty, false); }

void Connects(benchmark::State& state, uint32_t (*connect)())
{
    for (auto _ : state)
    {
        const uint32_t handle = connect();
        if (handle == 0)
            state.SkipWithError("no instrument");
        WZ_DisconnectDevice(handle);
    }
}
void BM_ConnectTcp(benchmark::State& state) { Connects(state, ConnectTcp); }
void BM_ConnectSerial(benchmark::State& state) { Connects(state, ConnectSerial); }

BENCHMARK(BM_IdTcpLibrary)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdTcpPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdPtyLibrary)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdPtyPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectSerial)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each run's real time per iteration, so the ratios can be printed after the table.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred && run.iterations > 0)
            {
                const std::string name = run.benchmark_name();
                m_Times[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const
    {
        std::printf("\nratios (library : plain loop of the same bytes, or Ethernet : serial connect)\n");
        Ratio("@ID@ over TCP", "BM_IdTcpLibrary", "BM_IdTcpPlain", "target 1.5");
        Ratio("@ID@ over a pseudo-terminal", "BM_IdPtyLibrary", "BM_IdPtyPlain", "target 1.3");
        Ratio("connect, Ethernet : serial", "BM_ConnectTcp", "BM_ConnectSerial", "target 1.5");
    }

private:
    void Ratio(const char* what, const std::string& top, const std::string& bottom, const char* target) const
    {
        const auto t = m_Times.find(top), b = m_Times.find(bottom);
        if (t == m_Times.end() || b == m_Times.end() || b->second <= 0)
            return;
        std::printf("  %-30s %8.2f   (%s)\n", what, t->second / b->second, target);
    }
    std::map<std::string, double> m_Times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Bench();
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
