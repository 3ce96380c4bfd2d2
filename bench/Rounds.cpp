// The rounds of a comparison and the summary of their ratios. A ratio is taken within a round, where the
// two sides ran one after the other against the same simulator process, so that a change of the
// machine's load or of where the scheduler puts the processes falls on both sides of it alike; the
// median over the rounds stands for the comparison, and the spread of the rounds' ratios shows how far
// one figure can be trusted.
#include "bench/BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <unistd.h>

namespace wzbench
{
namespace
{

using Clock = std::chrono::steady_clock;

struct SResult
{
    std::string strWhat;
    std::vector<double> library, plain; // seconds per operation, one of each a round

    // The rounds' ratios, sorted.
    std::vector<double> Ratios() const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < library.size(); ++i)
            ratios.push_back(library[i] / plain[i]);
        std::sort(ratios.begin(), ratios.end());
        return ratios;
    }
};

std::vector<SResult>& Results()
{
    static std::vector<SResult> results;
    return results;
}

std::vector<std::pair<std::string, std::string>>& Figures()
{
    static std::vector<std::pair<std::string, std::string>> figures;
    return figures;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The quartile q (1 or 3) of sorted values, between neighbours as the median is.
double Quartile(const std::vector<double>& sorted, int q)
{
    const double at = (static_cast<double>(sorted.size()) - 1) * q / 4;
    const size_t low = static_cast<size_t>(at);
    const size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

// The seconds one run of op took, or a negative figure when it failed.
double Time(const FOperation& op)
{
    const Clock::time_point start = Clock::now();
    if (!op()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many pairs of operations fill a round, from the quickest of a few untimed ones of each side (which
// also warm the connections and the allocator); 0 when one failed.
unsigned Calibrate(const SComparison& comparison)
{
    // The slower side sets the count, so that neither side's share of a round runs far past it.
    double slower = 0;
    for (const FOperation* op : {&comparison.library, &comparison.plain})
    {
        double quickest = 1e9;
        for (int i = 0; i < 3; ++i)
        {
            const double t = Time(*op);
            if (t < 0) return 0;
            quickest = std::min(quickest, t);
        }
        slower = std::max(slower, quickest);
    }
    return static_cast<unsigned>(std::clamp(Options().roundSeconds / std::max(slower, 1e-9), 1.0, 1e6));
}

} // namespace

SOptions& Options()
{
    static SOptions options;
    return options;
}

bool TakeOptions(int& argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        auto value = [&](std::string_view option) -> const char*
        { return arg.starts_with(option) ? argv[i] + option.size() : nullptr; };
        if (const char* rounds = value("--rounds="))
            Options().nRounds = static_cast<unsigned>(std::max(1L, std::strtol(rounds, nullptr, 10)));
        else if (const char* ms = value("--round_ms="))
            Options().roundSeconds = std::max(0.0, std::strtod(ms, nullptr)) / 1000;
        else if (const char* cpus = value("--cpus="))
        {
            Options().strCpus = cpus;
            std::vector<int> list;
            if (!ParseCpus(cpus, list))
            {
                std::fprintf(stderr, "wzbench: --cpus needs a list of cpus such as 6,7 or 6-7\n");
                return false;
            }
        }
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

void RunRounds(benchmark::State& state, const SComparison& comparison)
{
    const unsigned pairs = Calibrate(comparison);
    if (pairs == 0)
    {
        state.SkipWithError("an operation failed before the rounds");
        return;
    }
    SResult result{comparison.strWhat, {}, {}};
    for (auto _ : state)
    {
        // The sides take turns operation by operation, and which goes first turns too, so that whatever
        // the machine does meanwhile falls on both alike.
        double library = 0, plain = 0;
        for (unsigned i = 0; i < pairs; ++i)
        {
            const bool libraryFirst = (i + result.library.size()) % 2 == 0;
            const double first = Time(libraryFirst ? comparison.library : comparison.plain);
            const double second = first < 0 ? -1 : Time(libraryFirst ? comparison.plain : comparison.library);
            if (first < 0 || second < 0)
            {
                state.SkipWithError("an operation failed");
                return;
            }
            library += libraryFirst ? first : second;
            plain += libraryFirst ? second : first;
        }
        state.SetIterationTime(library / pairs);
        result.library.push_back(library / pairs);
        result.plain.push_back(plain / pairs);
    }
    if (comparison.check && !comparison.check())
    {
        state.SkipWithError("the bytes did not arrive unchanged");
        return;
    }
    state.counters["plain_us"] = Median(result.plain) * 1e6;
    state.counters["ratio"] = Median(result.Ratios());
    Results().push_back(std::move(result));
}

void RegisterComparison(const std::string& name, std::function<SComparison(benchmark::State&)> make)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [make](benchmark::State& state)
                                 {
                                     const SComparison comparison = make(state);
                                     if (comparison.library && comparison.plain) RunRounds(state, comparison);
                                 })
        ->Iterations(Options().nRounds)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void SetFigure(const std::string& key, std::string line)
{
    for (auto& [k, l] : Figures())
        if (k == key)
        {
            l = std::move(line);
            return;
        }
    Figures().emplace_back(key, std::move(line));
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void PrintSummary()
{
    std::printf("\nlibrary : plain client, time per operation, each ratio taken within a round; the median "
                "of %u rounds\nof about %.0f ms a side, the rounds' lowest and highest, and their middle half "
                "(lower is better)\n",
                Options().nRounds, Options().roundSeconds * 1000);
    std::printf("  %-52s %10s %10s %6s %15s %13s\n", "", "library", "plain", "ratio", "min - max", "IQR");
    for (const SResult& result : Results())
    {
        const std::vector<double> r = result.Ratios();
        std::printf("  %-52s %8.0f us %8.0f us %6.2f %7.2f - %5.2f %6.2f - %4.2f\n", result.strWhat.c_str(),
                    Median(result.library) * 1e6, Median(result.plain) * 1e6, Median(r), r.front(), r.back(),
                    Quartile(r, 1), Quartile(r, 3));
    }
    for (const auto& figure : Figures())
        std::printf("  %s\n", figure.second.c_str());
    std::printf("\nload average %s (of %ld cpus); wzbench on cpus %s, the simulator (pid %d) on cpus %s\n",
                LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN), CpusOf(getpid()).c_str(),
                static_cast<int>(SimulatorPid()), CpusOf(SimulatorPid()).c_str());
}

} // namespace wzbench
