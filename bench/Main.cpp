// The benchmark program: the simulator process, every file's benchmarks, the table, then the summary of
// ratios and figures with the machine's load.
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    // A plain client writes to a socket with write(): a simulator that hangs up must end a run, not the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    // The cpus first: the simulator process inherits them.
    if (!wzbench::TakeOptions(argc, argv)) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("load average %s; simulator in its own process, pid %d\n", wzbench::LoadAverage().c_str(),
                static_cast<int>(wzbench::SimulatorPid()));
    wzbench::SetUpExchangeBenchmarks();
    wzbench::SetUpTransferBenchmarks();
    wzbench::SetUpUpdateBenchmarks();
    wzbench::SetUpCoverBenchmarks();
    wzbench::SetUpIdleBenchmarks();
    wzbench::RegisterPasses();
    benchmark::RunSpecifiedBenchmarks();
    wzbench::PrintSummary();
    benchmark::Shutdown();
    return 0;
}
