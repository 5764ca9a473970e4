// Semaphore operation lists and message receive types from arbitrary bytes:
// a try either applies every change (values and adjustments in range, each
// the sum of its changes) or leaves everything as it was, both try forms
// agree on lists without duplicates, and a receive picks what a plain
// scan of the rules picks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/msg.h>
#include <morvu/sem.h>

namespace {
void check(bool ok)
{
    if (!ok)
        abort();
}

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    int16_t s16() { return (int16_t)(u8() << 8 | u8()); }
};

void semaphores(reader &r)
{
    const int nsems = 1 + r.u8() % 8;
    int vals[8], adj_start[8];
    s16 adj[8];
    for (int i = 0; i < nsems; i++) {
        vals[i] = r.s16() & 0x7fff;
        adj[i] = r.s16();
        adj_start[i] = adj[i];
    }
    const int nsops = 1 + r.u8() % 16;
    sembuf_rec ops[16];
    for (int i = 0; i < nsops; i++) {
        ops[i].sem_num = (u16)(r.u8() % nsems);
        ops[i].sem_op = r.s16();
        ops[i].sem_flg = (s16)(r.u8() & 1 ? SEM_UNDO : 0) | (s16)(r.u8() & 1 ? IPC_NOWAIT : 0);
    }
    int before[8];
    memcpy(before, vals, sizeof(vals));
    const bool dup = sem_has_duplicates(ops, nsops);
    int blocking = -1;
    const int res = sem_try_values(vals, adj, ops, nsops, dup, &blocking);
    check(res == 0 || res == 1 || res == -EAGAIN || res == -ERANGE);
    if (res == 1 || res == -EAGAIN)
        check(blocking >= 0 && blocking < nsops);
    if (res != 0) {
        check(memcmp(before, vals, sizeof(int) * (size_t)nsems) == 0);
        for (int i = 0; i < nsems; i++)
            check(adj[i] == adj_start[i]);
    } else {
        long sum[8] = {}, undo[8] = {};
        for (int i = 0; i < nsops; i++) {
            sum[ops[i].sem_num] += ops[i].sem_op;
            if (ops[i].sem_flg & SEM_UNDO)
                undo[ops[i].sem_num] += ops[i].sem_op;
        }
        for (int i = 0; i < nsems; i++) {
            check(vals[i] >= 0 && vals[i] <= SEMVMX);
            check(vals[i] == before[i] + sum[i]);
            check(adj[i] == adj_start[i] - undo[i]);
        }
    }
    if (!dup) {
        // The apply-and-roll-back form must agree where both apply.
        int again[8];
        s16 adj2[8];
        memcpy(again, before, sizeof(before));
        for (int i = 0; i < nsems; i++)
            adj2[i] = (s16)adj_start[i];
        int b2 = -1;
        check(sem_try_values(again, adj2, ops, nsops, true, &b2) == res);
        check(memcmp(again, vals, sizeof(int) * (size_t)nsems) == 0);
    }
}

void receive_types(reader &r)
{
    const int n = r.u8() % 12;
    int types[12];
    for (int i = 0; i < n; i++)
        types[i] = 1 + (r.u8() % 9);
    int type = r.s16();
    if (r.u8() == 0xff)
        type = -0x7fffffff - 1;
    const int flags = (r.u8() & 1) ? MSG_EXCEPT : 0;
    const int asked = type;
    int bound = type;
    const msg_search mode = msg_search_mode(&bound, flags);
    const int got = msg_pick(types, n, bound, mode);
    int want = -1;
    for (int i = 0; i < n; i++) {
        bool match;
        if (asked == 0)
            match = true;
        else if (asked > 0)
            match = flags ? types[i] != asked : types[i] == asked;
        else
            match = asked == -0x7fffffff - 1 || types[i] <= -asked;
        if (!match)
            continue;
        if (asked >= 0) {
            want = i;
            break;
        }
        if (want < 0 || types[i] < types[want])
            want = i;
    }
    check(got == want);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r = {data, size};
    semaphores(r);
    receive_types(r);
    return 0;
}
