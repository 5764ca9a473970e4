/* Spin locks in map values: a pair around an update, and the three ways
 * to get one wrong. */
#include "progs.h"

/* Programs look up elements of one array map, leave on null, then use the lock stored beside the
   count. They differ in how lock and unlock calls pair up, which the verifier follows along each
   path. */
struct counter {
    struct bpf_spin_lock lock;
    u32 count;
};

/* The kernel finds the lock inside a value through the map's type information. */
struct {
    MAP_NUM(type, 2);
    MAP_NUM(max_entries, 2);
    MAP_TYPE(key, u32);
    MAP_TYPE(value, struct counter);
} MAP(counters);

/* A classifier, because the verifier refuses spin locks in socket filters. */
PROG("classifier") int lock_pair(struct pkt_ctx *ctx)
{
    u32 key = 0;
    struct counter *c = bpf_map_lookup_elem(&counters, &key);
    if (!c)
        return 0;
    bpf_spin_lock(&c->lock);
    c->count++;
    bpf_spin_unlock(&c->lock);
    return 1;
}

PROG("classifier") int lock_twice(struct pkt_ctx *ctx)
{
    u32 key = 0;
    struct counter *c = bpf_map_lookup_elem(&counters, &key);
    if (!c)
        return 0;
    bpf_spin_lock(&c->lock);
    bpf_spin_lock(&c->lock);
    c->count++;
    bpf_spin_unlock(&c->lock);
    return 1;
}

PROG("classifier") int lock_other(struct pkt_ctx *ctx)
{
    u32 k0 = 0, k1 = 1;
    struct counter *a = bpf_map_lookup_elem(&counters, &k0);
    struct counter *b = bpf_map_lookup_elem(&counters, &k1);
    if (!a || !b)
        return 0;
    bpf_spin_lock(&a->lock);
    a->count++;
    /* Separate lookups give a and b separate identities, so this is not the lock held. */
    bpf_spin_unlock(&b->lock);
    return 1;
}

PROG("classifier") int lock_kept(struct pkt_ctx *ctx)
{
    u32 key = 0;
    struct counter *c = bpf_map_lookup_elem(&counters, &key);
    if (!c)
        return 0;
    bpf_spin_lock(&c->lock);
    c->count++;
    return 1;
}
