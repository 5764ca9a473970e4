// Qdisc requests of arbitrary bytes (types 36 to 38) and qdisc dumps, on
// the fuzz devices with their default qdiscs: every answer is 0 or an
// error, dumps hold whole messages only, the roots stay referenced and no
// name-space reference is left.
#include "fuzz_tc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_tc::start();
    fuzz_tc::run(data, size, TC_MSG_NEW_QDISC, 3, qdisc_dump_all);
    fuzz_tc::reset();
    return 0;
}
