// Fuzzed op words and encoded wake-ops through the command checks and the
// wake-op on a fixture word: a refused command answers -ENOSYS and names no
// command, a refused op leaves the word as it was, and an accepted one
// changes it only as its op says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/futex.h>
#include <uapi/errno.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 13)
        return 0;
    u32 op, encoded, word;
    memcpy(&op, data, 4);
    memcpy(&encoded, data + 4, 4);
    memcpy(&word, data + 8, 4);
    const bool atomic_ok = data[12] & 1;

    int cmd = -1;
    unsigned flags = ~0u;
    const int r = futex_op_decode(static_cast<int>(op), &cmd, &flags, atomic_ok);
    if (r != 0 && r != -ENOSYS)
        abort();
    if (cmd != static_cast<int>(op & ~0x180u))
        abort();
    if (!!(flags & FLAGS_SHARED) == !!(op & 0x80))
        abort();
    if (r == 0) {
        if (cmd < 0 || cmd > 12 || cmd == FUTEX_FD)
            abort();
        if ((op & 0x100) && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            abort();
        const bool pi = cmd == 6 || cmd == 7 || cmd == 8 || cmd == 11 || cmd == 12;
        if (pi && !atomic_ok)
            abort();
    }

    const u32 before = word;
    u32 after = ~before;
    bool warn = false;
    const int c = futex_wake_op_compute(encoded, before, &after, &warn);
    const u32 opfield = (encoded >> 28) & 7, cmpfield = (encoded >> 24) & 15;
    if (c != 0 && c != 1 && c != -ENOSYS)
        abort();
    if (opfield > 4 && (c != -ENOSYS || after != before))
        abort();
    if (opfield <= 4 && cmpfield > 5 && c != -ENOSYS)
        abort();
    if (opfield <= 4 && cmpfield <= 5 && c == -ENOSYS)
        abort();
    // Or, and-not and xor touch only the argument's bits.
    const u32 changed = before ^ after;
    if (opfield == 2 && (after & before) != before)
        abort();
    if (opfield == 3 && (after & ~before))
        abort();
    if ((encoded >> 31) && opfield >= 2 && opfield <= 4 && __builtin_popcount(changed) > 1)
        abort();
    const s32 oparg = static_cast<s32>(encoded << 8) >> 20;
    if (warn != ((encoded >> 31) && (oparg < 0 || oparg > 31)))
        abort();
    return 0;
}
