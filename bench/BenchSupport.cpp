/*
 * Collects summary entries (ratios, CPU times, free lines) in lists made on first use, and after
 * Google Benchmark's runs CSummaryReporter matches them by benchmark function name against the
 * times it recorded and prints them. It also keeps one process-wide pair of simulated instruments
 * of model kModel, one on a pseudo-terminal linked into the folder that WZLINK_PORTS names and one
 * on TCP, and connects the library to them. The plain client opens, writes and reads descriptors
 * with system calls alone, each wait bounded by poll and kPlainWaitMs. PrintSummary only shows
 * ratios whose two benchmarks both ran.
 */
#include "bench/BenchSupport.h"

#include "wzlink.h"

#include "tests/support/Loopback.h"
#include "tools/wzsim/Models.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace wzbench
{
namespace
{

// One summary line comparing two benchmarks by function name; topLessSeconds is taken off top's
// real time before dividing.
struct SRatio
{
    std::string what, top, bottom, target;
    ERatio kind;
    double topLessSeconds;
};

struct SCpuTime
{
    std::string what, benchmark, target;
};

// Function-local statics exist from the first call, so entries can be added from any file before
// or after main starts.
std::vector<SCpuTime>& CpuTimes()
{
    static std::vector<SCpuTime> times;
    return times;
}

std::vector<SRatio>& Ratios()
{
    static std::vector<SRatio> ratios;
    return ratios;
}

std::vector<std::string>& Figures()
{
    static std::vector<std::string> figures;
    return figures;
}

// Retries a poll interrupted by a signal; true only when the descriptor is ready within
// kPlainWaitMs, false on time-out or error.
bool WaitFor(int fd, short events)
{
    for (;;)
    {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, kPlainWaitMs);
        if (r < 0 && errno == EINTR) continue;
        return r == 1;
    }
}

} // namespace

const std::string& PortFolder()
{
    static const wzsim::CPortFolder folder;
    // Overwrites WZLINK_PORTS once, on the first call, so the library finds the folder that the
    // pseudo-terminal is linked into.
    static const bool set = setenv("WZLINK_PORTS", folder.Path().c_str(), 1) == 0;
    (void)set;
    return folder.Path();
}

SLinePair::SLinePair(unsigned comPort, uint16_t tcpPort, const wzsim::SInstrumentOptions& options)
    : ptyInstrument(*wzsim::FindModel(kModel), options), tcpInstrument(*wzsim::FindModel(kModel), options),
      pty(ptyInstrument), tcp(tcpInstrument, wztest::ProcessLoopbackAddress(), tcpPort)
{
    // Links the pseudo-terminal instrument as COM<comPort> in the port folder, which also sets
    // WZLINK_PORTS.
    pty.LinkAs(PortFolder(), comPort);
}

SLinePair& ExportLines()
{
    // Made on the first call only: COM1 and the simulator's instrument port, kept until the
    // program ends.
    static SLinePair lines(1, wzsim::kInstrumentPort);
    return lines;
}

uint32_t ConnectSerial()
{
    ExportLines(); // the simulated instruments, also when a serial benchmark runs alone
    return WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, 5000);
}

uint32_t ConnectEthernet()
{
    return WZ_ConnectDevice(kModel, WZ_INTERFACE_ETHERNET, 0, 0, ExportLines().tcp.Address().c_str(), 5000);
}

void AddRatio(std::string what, std::string top, std::string bottom, std::string target, ERatio kind,
              double topLessSeconds)
{
    Ratios().push_back(
        {std::move(what), std::move(top), std::move(bottom), std::move(target), kind, topLessSeconds});
}

void AddCpuTime(std::string what, std::string benchmark, std::string target)
{
    CpuTimes().push_back({std::move(what), std::move(benchmark), std::move(target)});
}

void AddFigure(std::string line)
{
    Figures().push_back(std::move(line));
}

void CSummaryReporter::ReportRuns(const std::vector<Run>& runs)
{
    // With repetitions, the median (reported after the single runs) stands for the benchmark.
    for (const Run& run : runs)
        if (!run.error_occurred && run.iterations > 0 &&
            (run.run_type == Run::RT_Iteration || run.aggregate_name == "median"))
        {
            const std::string name = run.run_name.function_name;
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Keyed by function name, so a later run of the same name (the median after
            // repetitions) replaces the single runs. The time is in the run's unit; for example
            // 250 microseconds divided by a multiplier of 1e6 gives 0.00025 s.
            m_Times[name] = {run.GetAdjustedRealTime() / unit, run.GetAdjustedCPUTime() / unit};
        }
    ConsoleReporter::ReportRuns(runs);
}

void CSummaryReporter::PrintSummary() const
{
    std::printf(
        "\nratios of one run (time: library : plain, lower is better; throughput: the library's bytes per\n"
        "second as a share of the plain client's, higher is better)\n");
    for (const SRatio& ratio : Ratios())
    {
        const auto top = m_Times.find(ratio.top), bottom = m_Times.find(ratio.bottom);
        if (top == m_Times.end() || bottom == m_Times.end()) continue;
        // Example: top 0.003 s less 0.001 s gives t = 0.002; with bottom 0.001, a time ratio
        // prints 2.00 and a throughput ratio 50 %.
        const double t = top->second.realSeconds - ratio.topLessSeconds, b = bottom->second.realSeconds;
        // A subtraction that leaves nothing, or a zero time, would give a meaningless or infinite
        // ratio, so the line is skipped.
        if (t <= 0 || b <= 0) continue;
        if (ratio.kind == ERatio::Time)
            std::printf("  %-56s %8.2f     (%s)\n", ratio.what.c_str(), t / b, ratio.target.c_str());
        else
            std::printf("  %-56s %7.0f %%    (%s)\n", ratio.what.c_str(), 100.0 * b / t,
                        ratio.target.c_str());
    }
    for (const SCpuTime& time : CpuTimes())
    {
        const auto run = m_Times.find(time.benchmark);
        if (run != m_Times.end())
            std::printf("  %-56s %6.1f us   (%s)\n", time.what.c_str(), run->second.cpuSeconds * 1e6,
                        time.target.c_str());
    }
    for (const std::string& line : Figures())
        std::printf("  %s\n", line.c_str());
}

int PlainConnect(const std::string& address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const int one = 1;
    // Disables Nagle's delay so a small frame leaves at once, as the library's would.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

int PlainOpenTty(const std::string& path)
{
    // O_NOCTTY keeps the terminal from becoming the process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode: no echo, line editing or CR translation, so bytes pass unchanged.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Moves every byte with io (read or write), waiting for the descriptor before each call.
template <class TByte, class FIo> bool MoveAll(int fd, short events, TByte* at, size_t count, FIo io)
{
    while (count > 0)
    {
        if (!WaitFor(fd, events)) return false;
        const ssize_t n = io(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        // A read or write of 0 bytes (peer closed) ends the move as a failure, like an error.
        if (n <= 0) return false;
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool PlainSend(int fd, const void* bytes, size_t count)
{
    return MoveAll(fd, POLLOUT, static_cast<const char*>(bytes), count, ::write);
}

bool PlainReceive(int fd, void* bytes, size_t count)
{
    return MoveAll(fd, POLLIN, static_cast<char*>(bytes), count, ::read);
}

bool PlainSkipLine(int fd)
{
    // Only where the instrument sends nothing behind the line: a block read may take more than the line.
    char block[512];
    for (;;)
    {
        if (!WaitFor(fd, POLLIN)) return false;
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // True as soon as any CR arrives in a block read.
        if (std::string_view(block, static_cast<size_t>(n)).find('\r') != std::string_view::npos) return true;
    }
}

} // namespace wzbench
