/*
 * Lists every fuzz target in one static table, each with its name, the function that runs an input
 * and the function that writes its seeds. The table outlives the call, so the returned pointer
 * stays valid.
 */
#include "fuzz/Targets.h"

namespace wzfuzz
{

const STarget* AllTargets(size_t& count)
{
    static const STarget targets[] = {
        {"package", RunPackage, SeedPackage},
        {"engine", RunEngine, SeedEngine},
        {"identify", RunIdentify, SeedIdentify},
        {"boot", RunBoot, SeedBoot},
        {"text", RunText, SeedText},
        {"cover", RunCover, SeedCover},
        {"drivers", RunDrivers, SeedDrivers},
        {"operations", RunOperations, SeedOperations},
        {"usb", RunUsb, SeedUsb},
        {"hid", RunHid, SeedHid},
    };
    count = sizeof targets / sizeof targets[0];
    return targets;
}

} // namespace wzfuzz
