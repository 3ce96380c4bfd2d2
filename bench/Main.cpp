// The benchmark program: every file's benchmarks, the table, then the summary of ratios and counts.
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <csignal>

int main(int argc, char** argv)
{
    // A plain client writes to a socket with write(): a simulator that hangs up must end a run, not the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    wzbench::SetUpExchangeBenchmarks();
    wzbench::SetUpTransferBenchmarks();
    wzbench::SetUpIdleBenchmarks();
    wzbench::CSummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
