/* Socket-filter programs that use maps through their helpers, built for
 * the BPF target; /test/bpf_map_progs loads and runs them. The maps are
 * undefined symbols: the loader puts each map's descriptor in their loads. */
typedef unsigned int u32;
typedef unsigned long long u64;

struct map;
extern struct map counts; /* hash of 4-byte keys and 8-byte values */
extern struct map fifo;   /* queue of 4-byte values */
extern struct map events; /* ring buffer */

static void *(*map_lookup)(struct map *, const void *) = (void *)1;
static long (*map_update)(struct map *, const void *, const void *, u64) = (void *)2;
static long (*map_delete)(struct map *, const void *) = (void *)3;
static long (*map_push)(struct map *, const void *, u64) = (void *)87;
static long (*map_pop)(struct map *, void *) = (void *)88;
static long (*map_peek)(struct map *, void *) = (void *)89;
static long (*rb_output)(struct map *, void *, u64, u64) = (void *)130;
static void *(*rb_reserve)(struct map *, u64, u64) = (void *)131;
static void (*rb_submit)(void *, u64) = (void *)132;
static void (*rb_discard)(void *, u64) = (void *)133;
static u64 (*rb_query)(struct map *, u64) = (void *)134;

/* 100 when the key was absent (and is now 1), else its count after one more. */
__attribute__((section("socket/count"), used)) int maps_count(void *ctx)
{
    u32 key = 7;
    u64 *v = map_lookup(&counts, &key);
    if (v) {
        *v += 1;
        return (int)*v;
    }
    u64 one = 1;
    if (map_update(&counts, &key, &one, 1))
        return -1;
    return 100;
}

__attribute__((section("socket/delete"), used)) int maps_delete(void *ctx)
{
    u32 key = 7;
    return (int)map_delete(&counts, &key);
}

/* Pushes 5 and 9, peeks and pops the first: 16 * peeked + popped. */
__attribute__((section("socket/queue"), used)) int maps_queue(void *ctx)
{
    u32 v = 5, out = 0;
    if (map_push(&fifo, &v, 0))
        return -1;
    v = 9;
    if (map_push(&fifo, &v, 0))
        return -2;
    if (map_peek(&fifo, &out))
        return -3;
    u32 first = out;
    if (map_pop(&fifo, &out))
        return -4;
    return (int)(first * 16 + out);
}

/* A submitted record, a discarded one and an output: the bytes now
 * waiting for the consumer. */
__attribute__((section("socket/ring"), used)) int maps_ring(void *ctx)
{
    u32 *p = rb_reserve(&events, 8, 0);
    if (!p)
        return -1;
    p[0] = 0xabcd;
    p[1] = 2;
    rb_submit(p, 1);
    u32 *q = rb_reserve(&events, 4, 0);
    if (q)
        rb_discard(q, 1);
    u64 x = 0x1122;
    if (rb_output(&events, &x, 8, 1))
        return -2;
    return (int)rb_query(&events, 0);
}
