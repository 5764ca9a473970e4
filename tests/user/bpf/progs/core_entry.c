/* The interpreter's reference programs behind one entry: it reads a, b
 * and c from an array value, calls each global function and writes the
 * four results back. */
#include "progs.h"
#include "../../../fixtures/bpf/core_progs.c"

struct core_io {
    u64 a, b, c;
    u64 out[4];
};

struct {
    MAP_NUM(type, 2);
    MAP_NUM(max_entries, 1);
    MAP_TYPE(key, u32);
    MAP_TYPE(value, struct core_io);
} MAP(core_args);

PROG("socket") int core_entry(struct pkt_ctx *ctx)
{
    u32 key = 0;
    struct core_io *io = bpf_map_lookup_elem(&core_args, &key);
    if (!io)
        return 0;
    u64 a = io->a, b = io->b, c = io->c;
    io->out[0] = sum_loop(a);
    io->out[1] = mul_add(a, b, c);
    io->out[2] = byte_swap(a);
    io->out[3] = div_mix(a, b);
    return 1;
}
