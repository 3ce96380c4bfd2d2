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
#include <sched.h>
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
    double pauseSeconds;

    // The rounds' ratios, sorted, with less taken off each of the library's times.
    std::vector<double> Ratios(double less) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < library.size(); ++i)
            ratios.push_back((library[i] - less) / plain[i]);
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

// Runs op count times; the seconds they took, or a negative figure when one failed.
double Time(const FOperation& op, unsigned count)
{
    const Clock::time_point start = Clock::now();
    for (unsigned i = 0; i < count; ++i)
        if (!op()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How many operations fill a side's share of a round, from the quickest of a few untimed ones (which
// also warm the connection and the allocator).
unsigned Calibrate(const FOperation& op)
{
    double quickest = 1e9;
    for (int i = 0; i < 3; ++i)
    {
        const double t = Time(op, 1);
        if (t < 0) return 0;
        quickest = std::min(quickest, t);
    }
    return static_cast<unsigned>(std::clamp(Options().roundSeconds / std::max(quickest, 1e-9), 1.0, 1e6));
}

bool SetCpus(const std::string& list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const char* at = list.c_str();
    while (*at != '\0')
    {
        char* end = nullptr;
        const long first = std::strtol(at, &end, 10);
        long last = first;
        if (end == at || first < 0 || first >= CPU_SETSIZE) return false;
        if (*end == '-') last = std::strtol(at = end + 1, &end, 10);
        if (end == at || last < first || last >= CPU_SETSIZE) return false;
        for (long cpu = first; cpu <= last; ++cpu)
            CPU_SET(static_cast<int>(cpu), &set);
        at = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return false;
    }
    // Every thread started later, and the simulator process, inherit it.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The cpus this process may run on (the simulator inherited them), as "6,7".
std::string Cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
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
            if (!SetCpus(cpus))
            {
                std::fprintf(stderr, "wzbench: cannot run on the cpus %s\n", cpus);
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
    const unsigned libraryCount = Calibrate(comparison.library);
    const unsigned plainCount = libraryCount > 0 ? Calibrate(comparison.plain) : 0;
    if (libraryCount == 0 || plainCount == 0)
    {
        state.SkipWithError("an operation failed before the rounds");
        return;
    }
    SResult result{comparison.strWhat, {}, {}, comparison.pauseSeconds};
    bool libraryFirst = true;
    for (auto _ : state)
    {
        double library = 0, plain = 0;
        if (libraryFirst)
        {
            library = Time(comparison.library, libraryCount);
            plain = Time(comparison.plain, plainCount);
        }
        else
        {
            plain = Time(comparison.plain, plainCount);
            library = Time(comparison.library, libraryCount);
        }
        libraryFirst = !libraryFirst;
        if (library < 0 || plain < 0)
        {
            state.SkipWithError(library < 0 ? "the library's operation failed" : "the plain client's failed");
            return;
        }
        library /= libraryCount;
        plain /= plainCount;
        state.SetIterationTime(library);
        result.library.push_back(library);
        result.plain.push_back(plain);
    }
    if (comparison.check && !comparison.check())
    {
        state.SkipWithError("the bytes did not arrive unchanged");
        return;
    }
    state.counters["plain_us"] = Median(result.plain) * 1e6;
    state.counters["ratio"] = Median(result.Ratios(0));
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
    auto row = [](const std::string& what, const SResult& result, double less)
    {
        const std::vector<double> r = result.Ratios(less);
        std::printf("  %-52s %8.0f us %8.0f us %6.2f %7.2f - %5.2f %6.2f - %4.2f\n", what.c_str(),
                    (Median(result.library) - less) * 1e6, Median(result.plain) * 1e6, Median(r), r.front(),
                    r.back(), Quartile(r, 1), Quartile(r, 3));
    };
    for (const SResult& result : Results())
    {
        row(result.strWhat, result, 0);
        if (result.pauseSeconds > 0) row(result.strWhat + ", less its pause", result, result.pauseSeconds);
    }
    for (const auto& figure : Figures())
        std::printf("  %s\n", figure.second.c_str());
    std::printf("\nload average %s (of %ld cpus); this process and the simulator (pid %d) on cpus %s\n",
                LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN), static_cast<int>(SimulatorPid()),
                Cpus().c_str());
}

} // namespace wzbench
