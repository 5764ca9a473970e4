/* Map values read and written, with and without the checks the verifier
 * asks for, and a map programs may only read. */
#include "progs.h"

/* Programs pass a key on their stack to a lookup and work through the pointer it returns, which
   the verifier treats as possibly null until tested. One array holds 64-byte values, the other a
   single number. Packet length supplies the varying input. */
struct words {
    u64 v[8];
};

struct {
    MAP_NUM(type, 2);
    MAP_NUM(max_entries, 4);
    MAP_TYPE(key, u32);
    MAP_TYPE(value, struct words);
} MAP(values);

struct {
    MAP_NUM(type, 2);
    MAP_NUM(max_entries, 1);
    /* Restricts programs, not system calls, to reading. */
    MAP_NUM(map_flags, 0x80);
    MAP_TYPE(key, u32);
    MAP_TYPE(value, u64);
} MAP(read_only);

PROG("socket") int map_checked(struct pkt_ctx *ctx)
{
    u32 key = 0;
    struct words *w = bpf_map_lookup_elem(&values, &key);
    if (!w)
        return 0;
    return w->v[0];
}

PROG("socket") int map_index(struct pkt_ctx *ctx)
{
    u32 key = 0;
    struct words *w = bpf_map_lookup_elem(&values, &key);
    if (!w)
        return 0;
    u32 i = ctx->len;
    /* Bounds i to 0..7: the last read starts at byte 56 and ends at 64, the value's size. */
    if (i < 8)
        return w->v[i];
    return 1;
}

PROG("socket") int map_unchecked(struct pkt_ctx *ctx)
{
    u32 key = 0;
    struct words *w = bpf_map_lookup_elem(&values, &key);
    return w->v[0];
}

PROG("socket") int map_half_key(struct pkt_ctx *ctx)
{
    u64 room;
    u16 *key = (u16 *)&room;
    /* Fills two of the key's four bytes. */
    key[0] = ctx->len;
    struct words *w = bpf_map_lookup_elem(&values, key);
    return w ? 1 : 0;
}

PROG("socket") int map_ro_store(struct pkt_ctx *ctx)
{
    u32 key = 0;
    u64 *v = bpf_map_lookup_elem(&read_only, &key);
    if (!v)
        return 0;
    *v = ctx->len;
    return 1;
}

PROG("socket") int map_ro_update(struct pkt_ctx *ctx)
{
    u32 key = 0;
    u64 value = ctx->len;
    /* The helper returns 0 on success, which becomes 1 here. */
    return bpf_map_update_elem(&read_only, &key, &value, 0) == 0;
}
