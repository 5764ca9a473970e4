// Chain requests of arbitrary bytes (types 100 to 102) and chain dumps
// against an fq_codel root, with templates of a test classifier kind:
// answers are 0 or errors and every chain and template goes with the root.
#include "fuzz_tc_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_tc_filter::one(data, size, TC_MSG_NEW_CHAIN, tc_dump_chain);
}
