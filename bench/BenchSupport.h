// What the benchmarks share: the simulated instruments of the run, the summary printed after the table
// (ratios and counts of one run on one machine, never a pass or fail), and the plain client's own I/O,
// written on the system calls alone, so that nothing of the library is in the figure it is compared with.
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Pty.h"
#include "tools/wzsim/PtyServer.h"
#include "tools/wzsim/TcpServer.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wzbench
{

// The Durovan 3: it speaks the text and the binary dialect, keeps files and has an Ethernet port.
constexpr unsigned kModel = 0;
// Every wait of a plain client is bounded, so a simulator that stops answering ends a run with an error
// instead of hanging it.
constexpr int kPlainWaitMs = 4000;

// One simulated instrument on a pseudo-terminal, linked as COM<port> in the run's port folder, and one on
// TCP (ephemeral port 0, or the instruments' own 3728) on this process's own loopback address.
struct SLinePair
{
    SLinePair(unsigned comPort, uint16_t tcpPort, const wzsim::SInstrumentOptions& options = {});

    wzsim::CInstrument ptyInstrument, tcpInstrument;
    wzsim::CPtyServer pty;
    wzsim::CTcpServer tcp;
};

// The folder WZLINK_PORTS leads to for the whole run.
const std::string& PortFolder();
// The instruments the exported functions connect to: COM1, and port 3728 of the loopback address.
SLinePair& ExportLines();
// A connect through the exports to one of them; the handle, 0 when none answered.
uint32_t ConnectSerial();
uint32_t ConnectEthernet();

// Each file's benchmarks: their instruments and their lines of the summary.
void SetUpExchangeBenchmarks();
void SetUpTransferBenchmarks();
void SetUpIdleBenchmarks();

// ---- the summary after the table

enum class ERatio
{
    Time,       // top : bottom real time per iteration (lower is better)
    Throughput, // top's bytes per second as a share of bottom's (higher is better)
};
// A ratio of two benchmarks (their names without arguments) in the summary; left out when either did not
// run. topLessSeconds is taken off top's time first: a wait the library makes by design, so the summary
// can show what is left beside it.
void AddRatio(std::string what, std::string top, std::string bottom, std::string target, ERatio kind,
              double topLessSeconds = 0);
// One benchmark's CPU time per iteration, in microseconds, in the summary.
void AddCpuTime(std::string what, std::string benchmark, std::string target);
// A line of the summary that a benchmark measured itself (a count, a figure of its own).
void AddFigure(std::string line);

// The console table, then the summary.
class CSummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void PrintSummary() const;

private:
    struct STimes
    {
        double realSeconds = 0, cpuSeconds = 0;
    };
    std::map<std::string, STimes> m_Times;
};

// ---- the plain client

// A blocking TCP connection with TCP_NODELAY, as a plain host would open one; -1 on failure.
int PlainConnect(const std::string& address, uint16_t port);
// The terminal at path in raw mode; -1 on failure.
int PlainOpenTty(const std::string& path);
// Writes every byte (waiting for room at most kPlainWaitMs each time); false when the line failed.
bool PlainSend(int fd, const void* bytes, size_t count);
// Reads exactly count bytes, in as few reads as they arrive; false when they did not all come in time.
bool PlainReceive(int fd, void* bytes, size_t count);
// Reads until a CR has come; the line's bytes are not kept.
bool PlainSkipLine(int fd);

} // namespace wzbench
