// IPv6 frame sequences through receive offload with the IPv6, UDP, TCP
// (recording core), extension-header and tunnel records: hop-by-hop,
// routing, destination-options, fragment and unknown headers in any order,
// flow labels, traffic classes, hop limits, up to two IPv6-in-IPv6 levels,
// valid or broken checksums, wrong payload lengths, split anywhere between
// the linear part and fragments, on a device with or without fragment-list
// coalescing. Every packet that comes up keeps consistent buffers; a merged
// one carries payload lengths that match its size and is cut again.
#include "fuzz_skb.h"
#include "fuzz_gro_dev.h"
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/gro.h>
#include <net/ip6_offload.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>
#include <morvu/checksum.h>
#include <morvu/err.h>

namespace {

void put16(std::vector<uint8_t> &f, size_t at, u16 v)
{
    f[at] = (u8)(v >> 8);
    f[at + 1] = (u8)v;
}

u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

int take(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    fuzz_skb_invariants(skb);
    if (skb_is_gso(skb)) {
        // A merged packet: every IPv6 level's payload length was rewritten.
        u8 h[40];
        if (skb_copy_bits(skb, 0, h, sizeof h) || get16(h + 4) != skb->len - 40)
            abort();
        // TCP's cutting is the recording core's, which leaves member heads
        // the segmentation engine does not take: only UDP is cut again.
        if (skb_sinfo(skb)->gso_type & SKB_GSO_TCPV6) {
            kfree_skb(skb);
            return NET_RX_SUCCESS;
        }
        skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        const u64 features = (skb->hash & 1 ? NETIF_F_SG : 0) | (skb->hash & 2 ? NETIF_F_HW_CSUM : 0);
        skbuff *segs = __skb_gso_segment(skb, features, false);
        if (!IS_ERR_OR_NULL(segs)) {
            for (skbuff *s = segs; s; s = s->next)
                fuzz_skb_invariants(s);
            kfree_skb_list(segs);
        }
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

ptype_handler handler = {cpu_to_be16(ETH_P_IPV6), 0, nullptr, take, nullptr, nullptr, nullptr, nullptr, {}};

napi_context napi;
net_device *dev;

void setup()
{
    if (dev)
        return;
    dev = fuzz_gro_device("g6%d", &handler, &napi);
    if (ipv6_offload_init() || udp6_offload_init())
        abort();
}

const u8 exthdr_kinds[] = {NEXTHDR_HOP, NEXTHDR_ROUTING, NEXTHDR_DEST, NEXTHDR_FRAGMENT, 59};

void ipv6_header(std::vector<uint8_t> &f, size_t at, u8 next, size_t payload, const uint8_t *c, u8 addr)
{
    f[at] = (u8)(0x60 | (c[1] & 0x80 ? 1 : 0));
    f[at + 3] = c[2] & 3; // flow label
    put16(f, at + 4, (u16)payload);
    f[at + 6] = next;
    f[at + 7] = (u8)(64 - (c[1] & 0x40 ? 1 : 0));
    f[at + 8] = 0x20;
    f[at + 23] = addr;
    f[at + 24] = 0x20;
    f[at + 39] = (u8)(addr + 1);
}

// One packet: Ethernet, 0 to 2 IPv6-in-IPv6 levels, IPv6, 0 to 3
// extension headers, UDP or TCP, the payload.
std::vector<uint8_t> frame_of(const uint8_t *c, const uint8_t *payload, size_t n)
{
    const unsigned tunnels = c[0] >> 6 == 3 ? 2 : c[0] >> 6 == 2 ? 1 : 0;
    const unsigned next_count = c[3] & 3;
    u8 kinds[3];
    size_t ext = 0;
    for (unsigned i = 0; i < next_count; i++) {
        kinds[i] = exthdr_kinds[(c[3] >> (2 + 2 * i)) % sizeof exthdr_kinds];
        ext += kinds[i] == NEXTHDR_FRAGMENT ? 8 : 8 * (1 + (c[4] >> i & 1));
    }
    const bool tcp = c[1] & 0x20;
    const size_t l4 = tcp ? 20 : 8;
    const size_t inner = 40 + ext + l4 + n;
    std::vector<uint8_t> f(ETH_HLEN + 40 * tunnels + inner);
    memcpy(f.data(), dev->dev_addr, 6);
    memset(f.data() + 6, 0x02, 6);
    f[12] = 0x86;
    f[13] = 0xDD;
    size_t at = ETH_HLEN;
    for (unsigned t = 0; t < tunnels; t++, at += 40)
        ipv6_header(f, at, NEXTHDR_IPV6, f.size() - at - 40, c, (u8)(9 + t));
    const size_t ip = at;
    const u8 proto = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    const size_t wrong = c[2] & 0x80 ? (c[2] >> 2 & 7) : 0;
    ipv6_header(f, ip, next_count ? kinds[0] : proto, inner - 40 - wrong, c, 1);
    at = ip + 40;
    for (unsigned i = 0; i < next_count; i++) {
        const u8 next = i + 1 < next_count ? kinds[i + 1] : proto;
        f[at] = next;
        if (kinds[i] == NEXTHDR_FRAGMENT) {
            put16(f, at + 2, (u16)(c[5] & 1));
            at += 8;
        } else {
            f[at + 1] = (u8)(c[4] >> i & 1);
            at += 8 * (1 + (c[4] >> i & 1));
        }
    }
    const size_t th = at;
    memcpy(&f[th + l4], payload, n);
    put16(f, th, (u16)(1000 + (c[1] & 3)));
    put16(f, th + 2, 5000);
    if (tcp)
        f[th + 12] = 0x50;
    else
        put16(f, th + 4, (u16)(l4 + n + (c[5] & 0x80 ? c[5] & 7 : 0)));
    if (!(c[2] & 0x40)) {
        const u32 sum = csum_partial(&f[th], (int)(l4 + n), 0);
        u16 v = csum_ipv6_magic(&f[ip + 8], &f[ip + 24], (u32)(l4 + n), proto, sum);
        if (!v && !tcp)
            v = 0xffff;
        put16(f, th + (tcp ? 16 : 6), c[2] & 0x20 ? (u16)(v ^ 0x100) : v);
    }
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_skb_memory();
    setup();
    // Steps of 6 control bytes and a payload length byte, then the payload.
    while (size >= 7) {
        const uint8_t *c = data;
        size_t n = data[6];
        data += 7;
        size -= 7;
        if (n > size)
            n = size;
        const uint8_t *payload = data;
        data += n;
        size -= n;
        switch (c[0] & 7) {
        case 0:
            napi_gro_flush(&napi, false);
            continue;
        case 1:
            if (c[1] & 1)
                dev->features |= NETIF_F_GRO_FRAGLIST;
            else
                dev->features &= ~NETIF_F_GRO_FRAGLIST;
            continue;
        default: {
            const std::vector<uint8_t> f = frame_of(c, payload, n);
            const size_t lin = ETH_HLEN + c[5] % (f.size() - ETH_HLEN + 1);
            skbuff *skb = fuzz_skb_from(f.data(), f.size(), 66, lin, (c[0] >> 3 & 7) * 128 + 1);
            skb->protocol = eth_type_trans(skb, dev);
            skb->hash = c[4] >> 6;
            if (c[1] & 0x10) {
                skb->ip_summed = ip_summed_unnecessary;
                skb->csum_level = (u8)(c[1] >> 2 & 3);
            }
            (void)napi_gro_receive(&napi, skb);
            continue;
        }
        }
    }
    napi_gro_flush(&napi, false);
    gro_pending_flush(&napi);
    if (napi.gro_bitmask || napi.rx_count)
        abort();
    dev->features &= ~NETIF_F_GRO_FRAGLIST;
    irq_stat.__softirq_pending = 0;
    return 0;
}
