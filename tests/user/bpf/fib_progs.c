/* XDP programs built for the BPF target around the forwarding lookup:
 * /test/bpf_fib runs the first on a record it leaves in an array map (a
 * test run) and reads the record and the result back; the second, attached
 * in generic mode, forwards 2001:db8:7::/64 by the lookup itself (link
 * addresses, hop limit less one, out by redirect) and leaves everything
 * else, and every frame the lookup turns down, to the stack. Results are
 * counted in an array map. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

struct xdp_md {
    u32 data, data_end, data_meta, ingress_ifindex, rx_queue_index;
};

/* The lookup's 64-byte record. */
struct fib_rec {
    u8 family, l4_protocol;
    u16 sport, dport, tot_len;
    u32 ifindex;
    u32 flowinfo;
    u32 src[4];
    u32 dst[4];
    u16 vlan_proto, vlan_tci;
    u8 smac[6], dmac[6];
};

struct map;
extern struct map fib_recs;   /* array: slot 0 holds the record to look up */
extern struct map fib_args;   /* array of 8-byte values: 0 the result, 1 the flags */
extern struct map fib_counts; /* array of 8-byte counters: results 0-8, 9 errors */

static void *(*map_lookup)(struct map *, const void *) = (void *)1;
static long (*redirect)(u32, u64) = (void *)23;
static long (*fib_lookup)(void *, void *, int, u32) = (void *)69;

enum { XDP_ABORTED, XDP_DROP, XDP_PASS, XDP_TX, XDP_REDIRECT };
enum { RESULT_ERROR = 9 };

__attribute__((section("xdp"), used)) int xdp_fib_lookup(struct xdp_md *ctx)
{
    u32 rec_key = 0, res_key = 0, flags_key = 1;
    struct fib_rec *r = map_lookup(&fib_recs, &rec_key);
    u64 *res = map_lookup(&fib_args, &res_key);
    u64 *flags = map_lookup(&fib_args, &flags_key);
    if (!r || !res || !flags)
        return XDP_ABORTED;
    *res = (u64)fib_lookup(ctx, r, sizeof(*r), (u32)*flags);
    return XDP_PASS;
}

static inline __attribute__((always_inline)) void count(u32 key)
{
    u64 *v = map_lookup(&fib_counts, &key);
    if (v)
        *v += 1;
}

__attribute__((section("xdp"), used)) int xdp_fib_forward(struct xdp_md *ctx)
{
    u8 *p = (u8 *)(long)ctx->data;
    const u8 *end = (const u8 *)(long)ctx->data_end;
    if (p + 14 + 40 > end || p[12] != 0x86 || p[13] != 0xdd)
        return XDP_PASS;
    u8 *ip = p + 14;
    /* 2001:db8:7::/64 only, and only while a hop is left. */
    if (ip[24] != 0x20 || ip[25] != 0x01 || ip[26] != 0x0d || ip[27] != 0xb8 || ip[28] || ip[29] != 7 || ip[30] ||
        ip[31] || ip[7] <= 1)
        return XDP_PASS;
    struct fib_rec r;
    __builtin_memset(&r, 0, sizeof(r));
    r.family = 10;
    r.l4_protocol = ip[6];
    r.tot_len = (u16)(40 + ((u32)ip[4] << 8 | ip[5]));
    r.ifindex = ctx->ingress_ifindex;
    __builtin_memcpy(r.src, ip + 8, 16);
    __builtin_memcpy(r.dst, ip + 24, 16);
    const long ret = fib_lookup(ctx, &r, sizeof(r), 0);
    count(ret >= 0 && ret <= 8 ? (u32)ret : RESULT_ERROR);
    if (ret != 0)
        return XDP_PASS;
    __builtin_memcpy(p, r.dmac, 6);
    __builtin_memcpy(p + 6, r.smac, 6);
    ip[7] -= 1;
    return (int)redirect(r.ifindex, 0);
}
