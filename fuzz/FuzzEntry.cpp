// libFuzzer's entry point for the target named by VELOCARTA_FUZZ_FUNCTION.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return VELOCARTA_FUZZ_FUNCTION(data, size);
}
