// Fuzzed clone3 records of any size through the fetch and the checks that
// come before creation: the result is 0 or one of the documented errors,
// and an accepted request is one creation can take as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/clone.h>
#include <morvu/nsproxy.h>
#include <morvu/errno.h>

namespace {
// Room for the largest record plus a little beyond it.
unsigned char record[CLONE3_ARGS_SIZE_MAX + 64];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t usize = (size_t)(data[0] | data[1] << 8) % sizeof(record);
    memset(record, 0, sizeof(record));
    memcpy(record, data + 2, size - 2 < sizeof(record) ? size - 2 : sizeof(record));
    // Requested ids would be read through the record's 32-bit address, which
    // means nothing to the host: keep that field empty.
    memset(record + __builtin_offsetof(clone3_user_args, set_tid), 0, sizeof(u64));

    clone_request k;
    int ids[MAX_PID_NS_LEVEL];
    const int err = fetch_clone3_args(&k, record, usize, ids);
    if (err) {
        if (err != -E2BIG && err != -EINVAL && err != -EFAULT)
            abort();
        return 0;
    }
    if (usize < CLONE3_ARGS_SIZE_MIN || usize > CLONE3_ARGS_SIZE_MAX)
        abort();
    if (k.exit_signal < 0 || k.exit_signal > 64 || k.set_tid_size != 0)
        abort();
    if (!clone3_args_valid(&k))
        return 0;
    if (k.flags & ~(0xffffffffull | CLONE_CLEAR_SIGHAND | CLONE_INTO_CGROUP))
        abort();
    if (k.flags & (CLONE_DETACHED | (0xffull & ~CLONE_NEWTIME)))
        abort();
    if ((k.flags & CLONE_CLEAR_SIGHAND) && (k.flags & CLONE_SIGHAND))
        abort();
    if ((k.flags & (CLONE_THREAD | CLONE_PARENT)) && k.exit_signal)
        abort();
    // The stack top lies at or below the end of user space.
    if (k.stack > 0xc0000000ul || (k.stack && k.stack_size > k.stack))
        abort();
    return 0;
}
