#include "fuzz/Targets.h"

namespace wzfuzz
{

const STarget* AllTargets(size_t& count)
{
    static const STarget targets[] = {
        {"package", RunPackage, SeedPackage}, {"engine", RunEngine, SeedEngine},
        {"identify", RunIdentify, SeedIdentify}, {"boot", RunBoot, SeedBoot},
<<<<<<< HEAD
        {"text", RunText, SeedText},             {"cover", RunCover, SeedCover},
=======
        {"text", RunText, SeedText},     {"drivers", RunDrivers, SeedDrivers},
>>>>>>> 597181f (Bootloader families keep the base update steps and the shared block skip; fuzz target for their answers; README and architecture notes)
    };
    count = sizeof targets / sizeof targets[0];
    return targets;
}

} // namespace wzfuzz
