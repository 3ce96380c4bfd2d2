// The randomized campaign through the exports of the real shared library: several threads, each with
// its own simulated instrument (a wzsim process) behind a relay that records the line, draw histories of
// time-outs (0 included), late reply bytes, slow and paused instruments, reads, disconnects, connects
// abandoned and not, and restarts. No WZ_SendCMD success may return another exchange's answer, a piece
// of one or a reply byte; after each history step a call with a time-out longer than the instrument's
// delay gets its own answer.
//
// WZ_CAMPAIGN_SEED replays a run (its seed is printed at the start and with every failure),
// WZ_CAMPAIGN_SECONDS sets its length (default 40), WZ_CAMPAIGN_INSTRUMENTS the instruments, as
// MODEL:serial or MODEL:ethernet separated by commas; WZ_CAMPAIGN_WIRE=1 prints every record and log
// at the end.
#include "wzlink.h"

#include "tests/library/campaign/HistoryDriver.h"
#include "tests/library/campaign/Watchdog.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace wzcampaign;

constexpr int kDefaultSeconds = 40;
constexpr const char* kDefaultInstruments = "0:serial,0:ethernet,10:ethernet,3:serial,8:serial,17:serial";

uint64_t Seed()
{
    if (const char* text = std::getenv("WZ_CAMPAIGN_SEED"); text && *text)
        return std::strtoull(text, nullptr, 10);
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32 | device()) % 1000000000000ULL;
}

int Seconds()
{
    if (const char* text = std::getenv("WZ_CAMPAIGN_SECONDS"); text && *text) return std::atoi(text);
    return kDefaultSeconds;
}

std::vector<SInstrumentPlan> Instruments()
{
    const char* text = std::getenv("WZ_CAMPAIGN_INSTRUMENTS");
    std::stringstream list(text && *text ? text : kDefaultInstruments);
    std::vector<SInstrumentPlan> plans;
    std::string item;
    while (std::getline(list, item, ','))
    {
        const size_t colon = item.find(':');
        SInstrumentPlan plan;
        plan.nModel = static_cast<unsigned>(std::stoul(item.substr(0, colon)));
        plan.bTcp = colon != std::string::npos && item.substr(colon + 1) == "ethernet";
        plan.nIndex = static_cast<unsigned>(plans.size());
        plans.push_back(plan);
    }
    return plans;
}

TEST(Campaign, EverySuccessIsItsOwnExchangesAnswerAndALongTimeOutGetsOne)
{
    const uint64_t seed = Seed();
    const int seconds = Seconds();
    const std::vector<SInstrumentPlan> plans = Instruments();
    std::cout << "campaign seed " << seed << " (WZ_CAMPAIGN_SEED=" << seed << " replays it), " << seconds
              << " s, " << plans.size() << " instruments" << std::endl;
    ASSERT_EQ(WZ_CheckCompatibility(WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR), 0);
    wztest::CScopedPortFolder ports;

    std::vector<std::unique_ptr<CHistoryDriver>> drivers;
    CWatchdog watchdog(
        [&]
        {
            std::string report = "campaign seed " + std::to_string(seed) + "\n";
            for (const auto& driver : drivers)
                report += driver->Report(30);
            return report;
        });
    std::mt19937_64 seeds(seed);
    for (const SInstrumentPlan& plan : plans)
        drivers.push_back(std::make_unique<CHistoryDriver>(plan, seeds(), watchdog, ports.Path()));

    const int64_t until = NowNs() + static_cast<int64_t>(seconds) * 1000000000LL;
    std::vector<std::thread> threads;
    for (const auto& driver : drivers)
        threads.emplace_back([&driver, until] { driver->Run(until); });
    for (std::thread& thread : threads)
        thread.join();

    size_t checked = 0;
    size_t wrong = 0;
    size_t failures = 0;
    for (const auto& driver : drivers)
    {
        std::cout << driver->Name() << ": " << driver->Steps() << " steps, " << driver->Checked()
                  << " successes checked, " << driver->WrongAnswers().size() << " wrong answers, "
                  << driver->Failures().size() << " other failures; " << driver->WireNotes() << std::endl;
        if (const char* wire = std::getenv("WZ_CAMPAIGN_WIRE"); wire && *wire == '1')
            std::cout << driver->Wire();
        checked += driver->Checked();
        wrong += driver->WrongAnswers().size();
        failures += driver->Failures().size();
    }
    std::cout << "campaign seed " << seed << ": " << checked << " successes checked, " << wrong
              << " wrong answers, " << failures << " other failures" << std::endl;
    EXPECT_EQ(wrong, 0u) << "campaign seed " << seed;
    EXPECT_EQ(failures, 0u) << "campaign seed " << seed;
    EXPECT_GT(checked, plans.size()) << "the campaign checked almost nothing";
    drivers.clear();
}

} // namespace
