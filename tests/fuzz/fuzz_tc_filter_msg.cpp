// Filter requests of arbitrary bytes (types 44 to 46) and filter dumps
// against an fq_codel root with a test classifier kind: answers are 0 or
// errors, dumps hold whole messages, and every instance and filter goes
// with the root.
#include "fuzz_tc_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_tc_filter::one(data, size, TC_MSG_NEW_FILTER, tc_dump_tfilter);
}
