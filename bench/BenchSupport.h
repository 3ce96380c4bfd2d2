// What the benchmarks share: the simulator process of the run, the rounds that compare the library with
// a plain client, the summary printed after the table, and the plain client's own I/O, written on the
// system calls alone, so that nothing of the library is in the figure it is compared with.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace Device
{
class CWzDevice;
}

namespace wzbench
{

// The Durovan 3: it speaks the text and the binary dialect, keeps files and has an Ethernet port.
constexpr unsigned kModel = 0;
// Every wait of a plain client is bounded, so a simulator that stops answering ends a run with an error
// instead of hanging it.
constexpr int kPlainWaitMs = 4000;

// ---- the options of a run, taken from the command line before Google Benchmark sees it

struct SOptions
{
    unsigned nRounds = 15;     // --rounds=N: rounds of each comparison
    double roundSeconds = 0.1; // --round_ms=N: about each side's share of a round
    // --cpus=A,B,...: wzbench, and so the library and the plain client alike, on cpu A, and the simulator
    // on the others (on A too when A is all), so that where the scheduler puts the two ends is the same
    // from run to run; empty: wherever the scheduler puts them.
    std::string strCpus;
};
SOptions& Options();
// Takes the run's own options out of argv; false (with a message) on one it cannot read.
bool TakeOptions(int& argc, char** argv);

// ---- the simulated instruments, in a process of their own (bench/simhost)

// Where one instrument of the simulator is served: a TCP address and port, or a pseudo-terminal.
struct SPlace
{
    std::string strAddress; // TCP: the address; a pseudo-terminal: the slave's path
    uint16_t nPort = 0;     // 0 for a pseudo-terminal
};

// The instruments of the run (see Simulator.cpp for their names), started with the first use and
// stopped when the program ends.
const SPlace& Instrument(const std::string& name);
// A request to the simulator (see bench/simhost/SimHost.cpp) and its answer line; empty when it failed.
std::string AskSimulator(const std::string& request);
// What the simulator answers for bytes it holds: "<bytes> <CRC-32 in hex>".
std::string Digest(const uint8_t* bytes, size_t count);
// The folder WZLINK_PORTS leads to, where the simulator links its COM ports.
const std::string& PortFolder();
// The simulator's process id, for the summary.
pid_t SimulatorPid();
// "6,7" or "6-7" as a list of cpus; false when it is not one.
bool ParseCpus(const std::string& text, std::vector<int>& cpus);
// The cpus a process may run on, as "6,7".
std::string CpusOf(pid_t pid);

// A connect through the exports to the run's Durovan 3 on COM1 or on port 3728 of the simulator's
// address; the handle, 0 when none answered.
uint32_t ConnectSerial();
uint32_t ConnectEthernet();

// A driver of the factory's model number on COM<comPort> of the run's port folder, attached (at baudRate,
// 0: the port's default) and, when identify, identified; null when the line or the instrument failed.
std::unique_ptr<Device::CWzDevice> OpenDriver(unsigned model, unsigned comPort, uint32_t baudRate,
                                              bool identify);
// A driver of the model on the simulator's TCP instrument at place, attached on Ethernet and identified;
// null when the connection or the instrument failed.
std::unique_ptr<Device::CWzDevice> OpenDriver(unsigned model, const SPlace& place);

// ---- rounds: the library against a plain client of the same bytes

// One operation of one side; false when it failed.
using FOperation = std::function<bool()>;

struct SComparison
{
    std::string strWhat;       // the summary's name for it
    FOperation library, plain; // each on its own connection, opened before the rounds
    // After the rounds: true when each side's bytes arrived unchanged (null: the operations check them).
    std::function<bool()> check;
};

// Registers a comparison named name, made anew (with connections of its own) for each pass of the run.
// Each pass takes a few of its rounds, one Google Benchmark iteration each: in each round the two sides
// take turns, one operation each, for about Options().roundSeconds a side, and the round's ratio is that
// of their times per operation. The table shows the library's time per operation of each pass; the
// summary, the median ratio over all passes and its spread.
void RegisterComparison(const std::string& name, std::function<SComparison(benchmark::State&)> make);
// Registers the passes of every comparison with Google Benchmark: the first few rounds of each, then
// the next few of each, so that every comparison's rounds are spread over the whole run.
void RegisterPasses();
// A line of the summary that a benchmark measured itself (a count, a figure of its own), under a key: a
// benchmark that Google Benchmark runs again to find its iterations leaves its last line.
void SetFigure(const std::string& key, std::string line);
// The ratios of every comparison that ran, the figures and the machine's load.
void PrintSummary();
// The load average now, as /proc/loadavg gives it ("1.02 0.88 0.75").
std::string LoadAverage();

// Each file's benchmarks.
void SetUpExchangeBenchmarks();
void SetUpTransferBenchmarks();
void SetUpUpdateBenchmarks();
void SetUpCoverBenchmarks();
void SetUpIdleBenchmarks();

// ---- the plain client: blocking descriptors, each wait bounded by kPlainWaitMs

// A TCP connection with TCP_NODELAY, as a plain host would open one; -1 on failure.
int PlainConnect(const SPlace& place);
// The terminal in raw mode at speed (the simulator drops what comes at another rate than its
// instrument's where the instrument has a rate of its own); -1 on failure.
int PlainOpenTty(const SPlace& place, speed_t speed = B38400);
// Writes every byte; false when the line failed.
bool PlainSend(int fd, const void* bytes, size_t count);
bool PlainSend(int fd, const std::string& bytes);
// Bytes from several places, written as one frame: one call while the line takes them all (writev), as
// the library sends a frame it has put together, so that neither side's frame goes out in more pieces.
struct SPart
{
    const void* bytes;
    size_t count;
};
bool PlainSendParts(int fd, std::initializer_list<SPart> parts);
// Reads exactly count bytes, in as few reads as they arrive; false when they did not all come in time.
bool PlainReceive(int fd, void* bytes, size_t count);
// Reads until the bytes read end with ending; the instrument sends nothing behind it. The bytes, or
// empty when they did not come in time.
std::string PlainReceiveUntil(int fd, const std::string& ending);

// The text dialect's pause between the announcement and the reply byte, which the library's engine takes
// in the exchange it sends "SAVE" and "@ID@" through when it identifies an instrument, on every stream
// whose name does not begin with "COM" (the serial streams are named "\\.\COM<n>", so they pause too);
// "LOAD" and the exported WZ_SendCMD go without it. The plain client takes it where the engine does.
constexpr int kTextPauseMs = 5;
// The announcement of a text command: 0x10, the pause when given, the reply byte (any), the command and
// CR; false when the line failed.
bool PlainAnnounce(int fd, const std::string& command, int pauseMs = 0);
// A text command, announced so; then the answer line up to its ending (the command repeated, a blank,
// the answer), or empty when it did not come.
std::string PlainTextCommand(int fd, const std::string& command, const std::string& ending, int pauseMs = 0);

// ---- the plain client's frames of the binary dialect

// A status byte, which must be 0; false when it was not, or did not come.
bool PlainStatusOk(int fd);
// A head, data and their check behind them (CRC-16/ARC, or CRC-32 where the instrument checks with it)
// in one write, as the library sends such a frame; then the status byte.
bool PlainSendChecked(int fd, const std::vector<uint8_t>& head, const uint8_t* data, size_t count,
                      bool crc32);
// The firmware transfer in one piece: 0xC6 0xF8 0x01, checked, the length; the data and their check;
// the status byte.
bool PlainFirmwareWhole(int fd, const uint8_t* data, uint32_t count, bool crc32);
// In chunks: 0xC9 0xF8 0x01, checked, the length and the chunk size; then each chunk with its CRC-32,
// each answered by a status byte.
bool PlainFirmwareChunked(int fd, const uint8_t* data, uint32_t count, uint32_t chunkBytes);

// A plain client's descriptor, closed with the last copy of the comparison that holds it.
struct SPlainFd
{
    explicit SPlainFd(int f) : fd(f) {}
    ~SPlainFd();
    SPlainFd(const SPlainFd&) = delete;
    SPlainFd& operator=(const SPlainFd&) = delete;
    int fd;
};

// ---- the checks: CRC-16/ARC (initial 0), CRC-32 (ISO-HDLC), little-endian numbers

uint16_t Crc16(const uint8_t* data, size_t count);
uint32_t Crc32(const uint8_t* data, size_t count);
void PutLe(uint8_t* at, uint32_t value, int bytes);

} // namespace wzbench
