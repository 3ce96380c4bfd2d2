// The rounds of a comparison and the summary of their ratios. A ratio is taken within a round, where the
// two sides ran one after the other against the same simulator process, so that a change of the
// machine's load or of where the scheduler puts the processes falls on both sides of it alike; the
// median over the rounds stands for the comparison, and the spread of the rounds' ratios shows how far
// one figure can be trusted.
//
// A comparison's rounds are not taken in one stretch: the run goes through every comparison a few rounds
// at a time, in passes, so that each figure samples the whole run. A shared machine changes over minutes
// (other processes' builds come and go, and with them the memory and the caches the two sides share
// unequally); a figure taken in a dozen seconds would stand for those seconds only, and its narrow band
// would miss the next run's.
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

// About this many rounds of a comparison follow each other in one pass.
constexpr unsigned kRoundsPerPass = 6;

// One comparison of the run, through all its passes.
struct SEntry
{
    std::string strName;
    std::function<SComparison(benchmark::State&)> make;
    std::string strWhat;
    unsigned nPairs = 0;                // operations of each side a round, from the first pass
    std::vector<double> library, plain; // seconds per operation, one of each a round
    std::vector<unsigned> passes;       // the pass of each round
    std::string strFailure;             // why a pass failed; the comparison takes no further rounds then

    // The ratios of the rounds of the passes [first, last), sorted.
    std::vector<double> Ratios(unsigned first = 0, unsigned last = ~0u) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < library.size(); ++i)
            if (passes[i] >= first && passes[i] < last) ratios.push_back(library[i] / plain[i]);
        std::sort(ratios.begin(), ratios.end());
        return ratios;
    }
};

// Stable addresses: the registered passes hold pointers.
std::vector<std::unique_ptr<SEntry>>& Entries()
{
    static std::vector<std::unique_ptr<SEntry>> entries;
    return entries;
}

// The lowest and highest 1-minute load average seen at the start of a pass.
double g_LowestLoad = 1e9, g_HighestLoad = 0;

void NoteLoad()
{
    const std::string load = LoadAverage();
    char* end = nullptr;
    const double one = std::strtod(load.c_str(), &end);
    if (end == load.c_str()) return;
    g_LowestLoad = std::min(g_LowestLoad, one);
    g_HighestLoad = std::max(g_HighestLoad, one);
}

std::vector<std::pair<std::string, std::string>>& Figures()
{
    static std::vector<std::pair<std::string, std::string>> figures;
    return figures;
}

unsigned PassCount()
{
    return (Options().nRounds + kRoundsPerPass - 1) / kRoundsPerPass;
}

// The rounds of pass p: the run's rounds shared out as evenly as whole rounds go.
unsigned RoundsOfPass(unsigned p)
{
    const unsigned n = Options().nRounds, passes = PassCount();
    return n * (p + 1) / passes - n * p / passes;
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

// A few untimed operations of each side, which warm the fresh connections and the allocator; false when
// one failed. The first pass also takes from the quickest of each side how many pairs of operations
// fill a round; the slower side sets the count, so that neither side's share of a round runs far past it.
// A later pass warms up with one operation of each side, unless one operation fills a round: what a
// fresh connection costs once is then a small part of a round, and the warm-up would cost a round.
bool WarmUp(const SComparison& comparison, SEntry& entry)
{
    const bool calibrate = entry.nPairs == 0;
    if (entry.nPairs == 1) return true;
    double slower = 0;
    for (const FOperation* op : {&comparison.library, &comparison.plain})
    {
        double quickest = 1e9;
        for (int i = 0; i < (calibrate ? 3 : 1); ++i)
        {
            const double t = Time(*op);
            if (t < 0) return false;
            quickest = std::min(quickest, t);
        }
        slower = std::max(slower, quickest);
    }
    if (calibrate)
        entry.nPairs =
            static_cast<unsigned>(std::clamp(Options().roundSeconds / std::max(slower, 1e-9), 1.0, 1e6));
    return true;
}

void Fail(benchmark::State& state, SEntry& entry, const std::string& why)
{
    entry.strFailure = why;
    state.SkipWithError(why.c_str());
}

// One pass of a comparison: its rounds, one Google Benchmark iteration each, on connections of its own.
void RunPass(benchmark::State& state, SEntry& entry, unsigned pass)
{
    if (!entry.strFailure.empty())
    {
        state.SkipWithError(("failed before: " + entry.strFailure).c_str());
        return;
    }
    NoteLoad();
    const SComparison comparison = entry.make(state);
    if (!comparison.library || !comparison.plain)
    {
        entry.strFailure = "no comparison to make";
        return; // make() said why
    }
    entry.strWhat = comparison.strWhat;
    if (!WarmUp(comparison, entry)) return Fail(state, entry, "an operation failed before the rounds");
    const size_t first = entry.library.size();
    for (auto _ : state)
    {
        // The sides take turns operation by operation, and which goes first turns too, so that whatever
        // the machine does meanwhile falls on both alike.
        double library = 0, plain = 0;
        for (unsigned i = 0; i < entry.nPairs; ++i)
        {
            const bool libraryFirst = (i + entry.library.size()) % 2 == 0;
            const double t1 = Time(libraryFirst ? comparison.library : comparison.plain);
            const double t2 = t1 < 0 ? -1 : Time(libraryFirst ? comparison.plain : comparison.library);
            if (t1 < 0 || t2 < 0) return Fail(state, entry, "an operation failed");
            library += libraryFirst ? t1 : t2;
            plain += libraryFirst ? t2 : t1;
        }
        state.SetIterationTime(library / entry.nPairs);
        entry.library.push_back(library / entry.nPairs);
        entry.plain.push_back(plain / entry.nPairs);
        entry.passes.push_back(pass);
    }
    if (comparison.check && !comparison.check())
        return Fail(state, entry, "the bytes did not arrive unchanged");
    state.counters["plain_us"] =
        Median({entry.plain.begin() + static_cast<long>(first), entry.plain.end()}) * 1e6;
    state.counters["ratio"] = Median(entry.Ratios(pass, pass + 1));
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

void RegisterComparison(const std::string& name, std::function<SComparison(benchmark::State&)> make)
{
    auto entry = std::make_unique<SEntry>();
    entry->strName = name;
    entry->make = std::move(make);
    Entries().push_back(std::move(entry));
}

void RegisterPasses()
{
    for (unsigned pass = 0; pass < PassCount(); ++pass)
        for (const std::unique_ptr<SEntry>& entry : Entries())
        {
            SEntry* e = entry.get();
            benchmark::RegisterBenchmark((e->strName + "/pass:" + std::to_string(pass + 1)).c_str(),
                                         [e, pass](benchmark::State& state) { RunPass(state, *e, pass); })
                ->Iterations(RoundsOfPass(pass))
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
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
    const unsigned passes = PassCount();
    std::printf("\nlibrary : plain client, time per operation, each ratio taken within a round; the median "
                "of %u rounds\nof about %.0f ms a side in %u pass(es), the rounds' lowest and highest, their "
                "middle half "
                "(IQR), and the medians\nof the run's first and second half (lower is better)\n",
                Options().nRounds, Options().roundSeconds * 1000, passes);
    std::printf("  %-52s %10s %10s %6s %15s %13s %12s\n", "", "library", "plain", "ratio", "min - max", "IQR",
                "halves");
    for (const std::unique_ptr<SEntry>& entry : Entries())
    {
        if (!entry->strFailure.empty())
        {
            std::printf("  %-52s failed: %s\n", entry->strName.c_str(), entry->strFailure.c_str());
            continue;
        }
        if (entry->library.empty()) continue; // not chosen by the filter
        const std::vector<double> r = entry->Ratios();
        const std::vector<double> first = entry->Ratios(0, passes / 2), second = entry->Ratios(passes / 2);
        char halves[32] = "-";
        if (!first.empty() && !second.empty())
            std::snprintf(halves, sizeof halves, "%.2f %.2f", Median(first), Median(second));
        std::printf("  %-52s %8.0f us %8.0f us %6.2f %7.2f - %5.2f %6.2f - %4.2f %12s\n",
                    entry->strWhat.c_str(), Median(entry->library) * 1e6, Median(entry->plain) * 1e6,
                    Median(r), r.front(), r.back(), Quartile(r, 1), Quartile(r, 3), halves);
    }
    for (const auto& figure : Figures())
        std::printf("  %s\n", figure.second.c_str());
    if (g_HighestLoad > 0)
        std::printf("\nthe 1-minute load average at the passes' starts: %.2f - %.2f", g_LowestLoad,
                    g_HighestLoad);
    std::printf("\nload average %s (of %ld cpus); wzbench on cpus %s, the simulator (pid %d) on cpus %s\n",
                LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN), CpusOf(getpid()).c_str(),
                static_cast<int>(SimulatorPid()), CpusOf(SimulatorPid()).c_str());
}

} // namespace wzbench
