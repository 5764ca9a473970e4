/* Cgroup packet programs built for the BPF target; /test/bpf_cg_skb links
 * them to a cgroup2 directory. They see a packet from its IP header on,
 * refuse UDP to one port per direction and count what they refused. */
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

struct map;
extern struct map cg_counts; /* array of 8-byte counters */

static void *(*map_lookup)(struct map *, const void *) = (void *)1;
static long (*skb_load_bytes)(const void *, u32, void *, u32) = (void *)26;

/* Counter slots. */
enum { EGRESS_SEEN, EGRESS_DROPPED, INGRESS_SEEN, INGRESS_DROPPED };
enum { EGRESS_PORT = 7003, INGRESS_PORT = 7004 };

static inline __attribute__((always_inline)) void count(u32 key)
{
    u64 *v = map_lookup(&cg_counts, &key);
    if (v)
        *v += 1;
}

/* The UDP destination port of an IPv4 packet without options or of an
 * IPv6 one without extension headers, or 0. */
static inline __attribute__((always_inline)) u32 udp_dport(const void *skb)
{
    unsigned char ip[44];
    if (skb_load_bytes(skb, 0, ip, 24))
        return 0;
    if (ip[0] == 0x45 && ip[9] == 17)
        return (u32)ip[22] << 8 | ip[23];
    if ((ip[0] >> 4) != 6 || ip[6] != 17 || skb_load_bytes(skb, 0, ip, sizeof ip))
        return 0;
    return (u32)ip[42] << 8 | ip[43];
}

__attribute__((section("cgroup_skb/egress"), used)) int cg_egress_drop(void *skb)
{
    const u32 port = udp_dport(skb);
    if (!port)
        return 1;
    count(EGRESS_SEEN);
    if (port != EGRESS_PORT)
        return 1;
    count(EGRESS_DROPPED);
    return 0;
}

__attribute__((section("cgroup_skb/ingress"), used)) int cg_ingress_drop(void *skb)
{
    const u32 port = udp_dport(skb);
    if (!port)
        return 1;
    count(INGRESS_SEEN);
    if (port != INGRESS_PORT)
        return 1;
    count(INGRESS_DROPPED);
    return 0;
}

/* Counts UDP packets either way and lets them all through. */
__attribute__((section("cgroup_skb"), used)) int cg_count_all(void *skb)
{
    if (udp_dport(skb))
        count(EGRESS_SEEN);
    return 1;
}
