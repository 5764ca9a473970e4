/* XDP programs built for the BPF target; /test/bpf_xdp attaches them to
 * "lo" in generic mode. Each counts what it saw in an array map, so the
 * test reads back what happened to every frame. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

struct xdp_md {
    u32 data, data_end, data_meta, ingress_ifindex, rx_queue_index;
};

struct map;
extern struct map xdp_counts; /* array of 8-byte counters */
extern struct map xdp_devs;   /* device map: slot 0 holds "lo" */

static void *(*map_lookup)(struct map *, const void *) = (void *)1;
static long (*redirect_map)(struct map *, u32, u64) = (void *)51;

enum { XDP_ABORTED, XDP_DROP, XDP_PASS, XDP_TX, XDP_REDIRECT };
/* Counter slots. */
enum { SEEN, DROPPED, REDIRECTED, RETURNED };
/* Ports the programs act on. */
enum { DROP_PORT = 7001, REDIRECT_PORT = 7002 };

static inline __attribute__((always_inline)) void count(u32 key)
{
    u64 *v = map_lookup(&xdp_counts, &key);
    if (v)
        *v += 1;
}

/* The UDP destination port of an IPv4 frame without options, or 0. */
static inline __attribute__((always_inline)) u32 udp_dport(const u8 *p, const u8 *end)
{
    if (p + 14 + 20 + 8 > end)
        return 0;
    if (p[12] != 0x08 || p[13] != 0x00 || p[14] != 0x45 || p[23] != 17)
        return 0;
    return (u32)p[36] << 8 | p[37];
}

__attribute__((section("xdp"), used)) int xdp_drop_port(struct xdp_md *ctx)
{
    const u8 *p = (const u8 *)(long)ctx->data, *end = (const u8 *)(long)ctx->data_end;
    const u32 port = udp_dport(p, end);
    if (!port)
        return XDP_PASS;
    count(SEEN);
    if (port != DROP_PORT)
        return XDP_PASS;
    count(DROPPED);
    return XDP_DROP;
}

__attribute__((section("xdp"), used)) int xdp_pass_all(struct xdp_md *ctx)
{
    const u8 *p = (const u8 *)(long)ctx->data, *end = (const u8 *)(long)ctx->data_end;
    if (udp_dport(p, end))
        count(SEEN);
    return XDP_PASS;
}

/* Sends a frame for the port back out through the device map once: the
 * last source-address byte marks it, so its second arrival passes. */
__attribute__((section("xdp"), used)) int xdp_redirect_once(struct xdp_md *ctx)
{
    u8 *p = (u8 *)(long)ctx->data;
    const u8 *end = (const u8 *)(long)ctx->data_end;
    const u32 port = udp_dport(p, end);
    if (!port)
        return XDP_PASS;
    count(SEEN);
    if (port != REDIRECT_PORT)
        return XDP_PASS;
    if (p[11] == 0xaa) {
        count(RETURNED);
        return XDP_PASS;
    }
    p[11] = 0xaa;
    count(REDIRECTED);
    return (int)redirect_map(&xdp_devs, 0, 0);
}
