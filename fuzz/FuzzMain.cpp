// One libFuzzer program: WZ_FUZZ_RUN names the target's Run function.
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wzfuzz::SilenceMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wzfuzz::WZ_FUZZ_RUN(data, size);
    return 0;
}
