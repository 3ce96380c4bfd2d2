// fuzz_seeds FOLDER: writes every target's seeds into FOLDER/<target>/.
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"

#include <cstdio>

// Seeds are written into a subfolder named after each target, so a run with FOLDER "seeds" fills
// "seeds/<target name>/" for every entry of AllTargets.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    // Silenced once for the whole run, before any target replays its simulator exchanges.
    wzfuzz::SilenceMessages();
    size_t count = 0;
    const wzfuzz::STarget* targets = wzfuzz::AllTargets(count);
    for (size_t i = 0; i < count; ++i)
        targets[i].pfnSeed(std::filesystem::path(argv[1]) / targets[i].szName);
    return 0;
}
