// What every table parser shares: filling slots, the scan's log line and
// trying the parsers in order.
#include "check.h"
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Tries the table parsers in turn and collects what they find in a shared scan state. Parsers fill
// slots through part_slot_put, which also adds each partition's name to the one-page log line.
void part_log(part_scan_state *state, const char *fmt, ...)
{
    const size_t used = strlen(state->log_line);
    if (used >= PAGE_SIZE - 1)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(state->log_line + used, PAGE_SIZE - used, fmt, args);
    va_end(args);
}

void part_slot_put(part_scan_state *state, int n, u64 from, u64 size)
{
    if (n < 0 || n >= state->limit)
        return;
    state->slots[n].from = from;
    state->slots[n].size = size;
    char tmp[44];
    snprintf(tmp, sizeof(tmp), " %s%d", state->name, n);
    part_log(state, "%s", tmp);
}

int part_table_recognise(part_scan_state *state)
{
    static int (*const parsers[])(part_scan_state *) = {gpt_table_parse, msdos_table_parse};
    int err = 0, res = 0;
    for (auto parse : parsers) {
        // A parser that gave up may have left slots filled, so each one starts from an empty
        // array.
        memset(state->slots, 0, sizeof(part_slot) * (size_t)state->limit);
        res = parse(state);
        if (res > 0)
            return 1;
        // An error does not stop the loop, as a later parser may still succeed.
        if (res < 0)
            err = res;
    }
    // A read beyond the end outranks other errors.
    if (state->beyond_end)
        err = -ENOSPC;
    return err;
}

