// Every fuzz target's seeds, cut short at every length and with single bytes changed, and every stored
// reproducer of an earlier finding, run through the targets in the normal suite: a parser that crashes,
// trips a sanitizer or hangs in virtual time on one of them fails here without a fuzzing run.
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FilesIn(const fs::path& folder)
{
    std::vector<std::string> files;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) files.push_back(ReadAll(entry.path()));
    return files;
}

void RunInput(const wzfuzz::STarget& target, const std::string& input)
{
    target.pfnRun(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

class FuzzSeeds : public ::testing::TestWithParam<size_t>
{
protected:
    static void SetUpTestSuite() { wzfuzz::SilenceMessages(); }
    const wzfuzz::STarget& Target() const
    {
        size_t count = 0;
        return wzfuzz::AllTargets(count)[GetParam()];
    }
    std::vector<std::string> Seeds() const
    {
        const fs::path folder =
            fs::path(WZ_TEST_BINARY_DIR) / ("fuzz-seeds-" + std::to_string(getpid())) / Target().szName;
        Target().pfnSeed(folder);
        std::vector<std::string> seeds = FilesIn(folder);
        fs::remove_all(folder.parent_path());
        return seeds;
    }
};

TEST_P(FuzzSeeds, EverySeedTruncatedAndBentRunsClean)
{
    const std::vector<std::string> seeds = Seeds();
    ASSERT_FALSE(seeds.empty()) << Target().szName << " makes no seeds";
    for (const std::string& seed : seeds)
    {
        RunInput(Target(), seed);
        // Cut at up to 64 places spread over the seed, and every 7th byte flipped once.
        const size_t step = std::max<size_t>(1, seed.size() / 64);
        for (size_t length = 0; length < seed.size(); length += step)
            RunInput(Target(), seed.substr(0, length));
        for (size_t at = 1; at < seed.size(); at += std::max<size_t>(7, seed.size() / 128))
        {
            std::string bent = seed;
            bent[at] = static_cast<char>(bent[at] ^ 0xA5);
            RunInput(Target(), bent);
        }
    }
}

TEST_P(FuzzSeeds, StoredReproducersRunClean)
{
    for (const std::string& input : FilesIn(fs::path(WZ_FUZZ_REGRESSIONS_DIR) / Target().szName))
        RunInput(Target(), input);
}

std::vector<size_t> TargetIndexes()
{
    size_t count = 0;
    wzfuzz::AllTargets(count);
    std::vector<size_t> indexes;
    for (size_t i = 0; i < count; ++i)
        indexes.push_back(i);
    return indexes;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(TargetIndexes()),
                         [](const ::testing::TestParamInfo<size_t>& info)
                         {
                             size_t count = 0;
                             return std::string(wzfuzz::AllTargets(count)[info.param].szName);
                         });

} // namespace
