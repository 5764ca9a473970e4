// IPv6 packets marked for segmentation as the device layer hands them
// over: UDP with a segment size, the legacy UDP fragmentation, or TCP
// (recording core), behind 0 to 3 extension headers and an optional
// IPv6-in-IPv6 level, with the segmentation type bits, segment size,
// checksum state, features and linear length from the input. The result
// is an error, or segments whose payloads, in order, are the input's.
#include "fuzz_skb.h"
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/ip6_offload.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <morvu/netdevice.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include "seam_keys.h"

namespace {

void put16(std::vector<uint8_t> &f, size_t at, u16 v)
{
    f[at] = (u8)(v >> 8);
    f[at + 1] = (u8)v;
}

net_device *dev;

void setup()
{
    if (dev)
        return;
    dev = alloc_netdev_mqs(0, "s6%d", NET_NAME_ENUM, ether_setup, 1, 1);
    if (!dev || ipv6_offload_init() || udp6_offload_init())
        abort();
    dev->hw_enc_features = NETIF_F_SG | NETIF_F_HW_CSUM;
    // Fragment identifications from the seam's generator, which never waits.
    seam_key_random = true;
}

const u8 exthdr_kinds[] = {NEXTHDR_HOP, NEXTHDR_ROUTING, NEXTHDR_DEST};

void ipv6_header(std::vector<uint8_t> &f, size_t at, u8 next, size_t payload)
{
    f[at] = 0x60;
    put16(f, at + 4, (u16)payload);
    f[at + 6] = next;
    f[at + 7] = 64;
    f[at + 8] = 0x20;
    f[at + 23] = 1;
    f[at + 24] = 0x20;
    f[at + 39] = 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    fuzz_skb_memory();
    setup();
    const uint8_t *c = data;
    data += 8;
    size -= 8;
    const size_t n = size;

    const bool tunnel = c[0] & 0x80;
    const unsigned kind = c[0] & 3; // 0 UDP segments, 1 UDP fragments, 2 TCP, 3 mismatched type
    const bool tcp = kind == 2;
    const size_t l4 = tcp ? 20 : 8;
    const unsigned count = c[1] & 3;
    size_t ext = 0;
    for (unsigned i = 0; i < count; i++)
        ext += 8 * (1 + (c[2] >> i & 1));
    const size_t outer = tunnel ? 40 : 0;
    std::vector<uint8_t> f(ETH_HLEN + outer + 40 + ext + l4 + n);
    memset(f.data(), 0x02, 12);
    f[12] = 0x86;
    f[13] = 0xDD;
    if (tunnel)
        ipv6_header(f, ETH_HLEN, NEXTHDR_IPV6, f.size() - ETH_HLEN - 40);
    const size_t ip = ETH_HLEN + outer;
    const u8 proto = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    ipv6_header(f, ip, count ? exthdr_kinds[c[3] % 3] : proto, f.size() - ip - 40);
    size_t at = ip + 40;
    for (unsigned i = 0; i < count; i++) {
        f[at] = i + 1 < count ? exthdr_kinds[(c[3] >> (2 * i + 2)) % 3] : proto;
        f[at + 1] = (u8)(c[2] >> i & 1);
        at += 8 * (1 + (c[2] >> i & 1));
    }
    const size_t th = at;
    put16(f, th, 1000);
    put16(f, th + 2, 2000);
    if (tcp)
        f[th + 12] = 0x50;
    else
        put16(f, th + 4, (u16)(8 + n));
    memcpy(&f[th + l4], data, n);

    const size_t lin = th + l4 + c[4] % (n + 1);
    size_t frag = (c[5] & 7) * 256 + 1;
    if (frag * 17 < f.size() - lin)
        frag = (f.size() - lin + 16) / 17;
    skbuff *skb = fuzz_skb_from(f.data(), f.size(), c[5] & 8 ? 0 : 66, lin, frag);
    skb->dev = dev;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb_reset_mac_len(skb);
    const u16 gso_size = (u16)(8 * (1 + (c[6] | c[7] << 8) % 255));
    skb_sinfo(skb)->gso_size = gso_size;
    // The last kind names the other protocol's type: always refused.
    const u32 types[] = {SKB_GSO_UDP_L4, SKB_GSO_UDP, SKB_GSO_TCPV6, SKB_GSO_TCPV6};
    u32 type = types[kind];
    type |= (c[0] & 0x10 ? SKB_GSO_DODGY : 0) | (c[0] & 0x20 ? SKB_GSO_PARTIAL : 0);
    if (tunnel) {
        skb->encapsulation = c[0] & 0x40 ? 1 : 0;
        type |= c[0] & 0x08 ? SKB_GSO_IPXIP6 : SKB_GSO_IPXIP4;
    }
    skb_sinfo(skb)->gso_type = type;
    skb_sinfo(skb)->gso_segs = 0;
    skb->ip_summed = ip_summed_unnecessary;
    if (c[0] & 0x04) {
        // Checksum left to finish: the pseudo-header sum in place.
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(skb_headroom(skb) + th);
        skb->csum_offset = (u16)(tcp ? 16 : 6);
        const u16 ph = (u16)~csum_ipv6_magic(&f[ip + 8], &f[ip + 24], (u32)(l4 + n), proto, 0);
        u8 sum[2] = {(u8)(ph >> 8), (u8)ph};
        (void)skb_store_bits(skb, (int)(th + skb->csum_offset), sum, 2);
    }
    fuzz_skb_invariants(skb);
    const u64 features = (c[1] & 0x10 ? NETIF_F_SG : 0) | (c[1] & 0x20 ? NETIF_F_HW_CSUM : 0);
    skbuff *segs = __skb_gso_segment(skb, features, true);
    if (kind == 3 && !IS_ERR(segs))
        abort();
    if (!IS_ERR_OR_NULL(segs)) {
        // Fragments carry the UDP header and payload behind every header
        // of the packet and the fragment header; segments each carry their
        // own headers before their share.
        const bool udpfrag = kind == 1;
        std::vector<uint8_t> joined;
        for (skbuff *s = segs; s; s = s->next) {
            fuzz_skb_invariants(s);
            const size_t from = udpfrag ? th + 8 : (size_t)skb_transport_offset(s) + l4;
            if (s->len < from)
                abort();
            const size_t at_end = joined.size();
            joined.resize(at_end + s->len - from);
            if (s->len > from && skb_copy_bits(s, (int)from, joined.data() + at_end, (int)(s->len - from)))
                abort();
        }
        if (!tunnel) {
            std::vector<uint8_t> want(data, data + n);
            if (udpfrag) {
                // The whole datagram's checksum went into its header.
                want.assign(f.begin() + (long)th, f.end());
                if (joined.size() == want.size()) {
                    joined[6] = want[6];
                    joined[7] = want[7];
                }
            }
            if (joined != want)
                abort();
        }
        kfree_skb_list(segs);
    }
    kfree_skb(skb);
    return 0;
}
