// A connected process with nothing to do. WZ_Read(…, 0) with nothing pending on an instrument on
// Ethernet: the CPU it costs a call (the process's CPU time; the call waits its 1 ms, which is not CPU),
// beside a plain client's 1 ms poll of its own connection to the same instrument, which is what the wait
// costs on this machine. On a serial port a time-out of 0 means no limit, so the poll is measured on
// Ethernet only; the USB and HID streams run on fake buses only here, whose CPU says nothing. Then an idle
// second with an Ethernet and a serial instrument connected through the exports: the wake-ups of every
// thread of the process but the one that waits (the library's device thread and streams, which wait on
// descriptors or events, never on a timer; the simulator is a process of its own).
#include "wzlink.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace wzbench
{
namespace
{

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The process's CPU a call, in the summary.
void AddCpuFigure(const char* what, double seconds, benchmark::IterationCount calls)
{
    if (calls == 0) return;
    char line[160];
    std::snprintf(line, sizeof line, "%-52s %8.1f us of CPU a call", what,
                  seconds * 1e6 / static_cast<double>(calls));
    SetFigure(what, line);
}

void BM_ReadNothingPendingTcp(benchmark::State& state)
{
    const uint32_t handle = ConnectEthernet();
    if (handle == 0)
    {
        state.SkipWithError("no instrument");
        return;
    }
    char buffer[256];
    const double start = ProcessCpuSeconds();
    for (auto _ : state)
        if (WZ_Read(handle, buffer, sizeof buffer, 0) != 0)
        {
            state.SkipWithError("bytes were pending");
            break;
        }
    AddCpuFigure("WZ_Read(..., 0) on Ethernet, nothing pending", ProcessCpuSeconds() - start,
                 state.iterations());
    WZ_DisconnectDevice(handle);
}

void BM_ReadNothingPendingTcpPlain(benchmark::State& state)
{
    const int fd = PlainConnect(Instrument("id-tcp"));
    if (fd < 0)
    {
        state.SkipWithError("no instrument");
        return;
    }
    const double start = ProcessCpuSeconds();
    for (auto _ : state)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1) != 0)
        {
            state.SkipWithError("bytes were pending");
            break;
        }
    }
    AddCpuFigure("a plain client's 1 ms poll, nothing pending", ProcessCpuSeconds() - start,
                 state.iterations());
    close(fd);
}

// Context switches of each thread of the process, by thread id.
std::map<long, long> ContextSwitches()
{
    std::map<long, long> switches;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream status(task.path() / "status");
        long count = 0;
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                count += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
        switches[std::strtol(task.path().filename().c_str(), nullptr, 10)] = count;
    }
    return switches;
}

void BM_IdleSecondWakeups(benchmark::State& state)
{
    const uint32_t ethernet = ConnectEthernet(), serial = ConnectSerial();
    if (ethernet == 0 || serial == 0)
    {
        state.SkipWithError("no instrument");
        WZ_DisconnectDevice(ethernet);
        WZ_DisconnectDevice(serial);
        return;
    }
    // The connects' last reports and closing steps are done well within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long self = syscall(SYS_gettid);
    long wakeups = 0;
    size_t threads = 0;
    std::string woken;
    for (auto _ : state)
    {
        const std::map<long, long> before = ContextSwitches();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::map<long, long> after = ContextSwitches();
        for (const auto& [thread, count] : after)
        {
            const auto then = before.find(thread);
            if (thread == self || then == before.end()) continue;
            ++threads;
            if (count == then->second) continue;
            wakeups += count - then->second;
            woken += " " + std::to_string(thread) + ":" + std::to_string(count - then->second);
        }
    }
    WZ_DisconnectDevice(ethernet);
    WZ_DisconnectDevice(serial);
    state.counters["wakeups"] = static_cast<double>(wakeups);
    SetFigure("idle", "idle second, an Ethernet and a serial instrument connected: " +
                          std::to_string(wakeups) + " wake-ups in " + std::to_string(threads) +
                          " other threads (target 0)" + (woken.empty() ? "" : "; thread:count" + woken));
}

BENCHMARK(BM_ReadNothingPendingTcp)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNothingPendingTcpPlain)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleSecondWakeups)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

void SetUpIdleBenchmarks() {}

} // namespace wzbench
