// IPv4/UDP packets marked for segmentation, as a socket with UDP_SEGMENT or
// a forwarding path hands them to the device layer: the segment size, the
// segmentation type bits, the checksum state and the header lengths come
// from the input, the bytes split between the linear part and page
// fragments,
// and the device's features decide between software cuts and the device.
// Whatever segmentation returns must be a list of consistent packets whose
// payloads, in order, are the original payload, each no longer than the
// segment size, with UDP lengths that match.
#include "fuzz_skb.h"
#include <net/ethernet.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <morvu/netdevice.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <net/dev_path.h>

namespace {

void put16(std::vector<uint8_t> &f, size_t at, u16 v)
{
    f[at] = (u8)(v >> 8);
    f[at + 1] = (u8)v;
}

u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

net_device *dev;

void setup()
{
    if (dev)
        return;
    dev = alloc_netdev_mqs(0, "us%d", NET_NAME_ENUM, ether_setup, 1, 1);
    if (!dev || ipv4_offload_init())
        abort();
}

// The payload of one segment, copied out of linear part and fragments.
std::vector<uint8_t> payload_of(skbuff *s, size_t off)
{
    std::vector<uint8_t> out(s->len > off ? s->len - off : 0);
    if (!out.empty() && skb_copy_bits(s, (int)off, out.data(), (int)out.size()))
        abort();
    return out;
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
    // Ethernet, IPv4 (options when asked), UDP, the payload.
    const size_t ihl = c[0] & 1 ? 24 : 20;
    std::vector<uint8_t> f(ETH_HLEN + ihl + 8 + n);
    memset(f.data(), 0x02, 12);
    f[12] = 0x08;
    const size_t ip = ETH_HLEN, uh = ip + ihl;
    f[ip] = (u8)(0x40 | ihl / 4);
    put16(f, ip + 2, (u16)(ihl + 8 + n + (c[0] & 2 ? c[7] & 3 : 0)));
    put16(f, ip + 4, get16(c + 5));
    put16(f, ip + 6, c[0] & 4 ? 0x4000 : 0);
    f[ip + 8] = 64;
    f[ip + 9] = IPPROTO_UDP;
    const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    memcpy(&f[ip + 12], src, 4);
    memcpy(&f[ip + 16], dst, 4);
    put16(f, ip + 10, csum_fold(csum_partial(&f[ip], (int)ihl, 0)));
    put16(f, uh, 1000);
    put16(f, uh + 2, 2000);
    put16(f, uh + 4, (u16)(8 + n + (c[0] & 8 ? 1 : 0)));
    memcpy(&f[uh + 8], data, n);

    const size_t lin = ETH_HLEN + ihl + 8 + c[1] % (n + 1);
    // Linear part and page fragments only: fragment-list shapes are the
    // coalescing path's, which fuzz_udp_gro cuts again.
    size_t frag = (c[2] & 7) * 256 + 1;
    if (frag * 17 < f.size() - lin)
        frag = (f.size() - lin + 16) / 17;
    skbuff *skb = fuzz_skb_from(f.data(), f.size(), 66, lin, frag);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb_set_transport_header(skb, (int)(ETH_HLEN + ihl));
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_reset_mac_len(skb);
    // Zero is no segmentation at all: a packet the device layer would not cut.
    const u16 gso_size = (u16)(1 + get16(c + 3) % 2047);
    skb_sinfo(skb)->gso_size = gso_size;
    skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4 | (c[0] & 0x10 ? SKB_GSO_DODGY : 0) |
                               (c[0] & 0x20 ? SKB_GSO_FRAGLIST : 0) | (c[0] & 0x40 ? SKB_GSO_PARTIAL : 0);
    skb_sinfo(skb)->gso_segs = 0;
    if (c[0] & 0x80) {
        // Checksum left to finish: the pseudo-header sum in place.
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(skb_headroom(skb) + ETH_HLEN + ihl);
        skb->csum_offset = (u16)(c[7] & 4 ? 3 : 6);
        const u16 ph = (u16)~csum_tcpudp_magic(src, dst, (u32)(8 + n), IPPROTO_UDP, 0);
        u8 at[2] = {(u8)(ph >> 8), (u8)ph};
        (void)skb_store_bits(skb, (int)(ETH_HLEN + ihl + 6), at, 2);
    }
    fuzz_skb_invariants(skb);
    const u64 features = (c[2] & 0x10 ? NETIF_F_SG : 0) | (c[2] & 0x20 ? NETIF_F_HW_CSUM : 0) |
                         (c[2] & 0x40 ? (u64)SKB_GSO_UDP_L4 << NETIF_F_GSO_SHIFT : 0) |
                         (c[2] & 0x80 ? (u64)SKB_GSO_FRAGLIST << NETIF_F_GSO_SHIFT : 0);
    // A fragment-list packet is cut where its members begin, which this
    // builder does not make datagrams of: only the invariants hold there.
    const bool flist = c[0] & 0x20;
    skbuff *segs = __skb_gso_segment(skb, features, c[1] & 0x80);
    if (!IS_ERR_OR_NULL(segs)) {
        // Each segment: a UDP length that matches, at most one segment's
        // payload, the payload bytes in order, all of them.
        size_t done = 0;
        for (skbuff *s = segs; s; s = s->next) {
            fuzz_skb_invariants(s);
            if (flist)
                continue;
            const size_t hdr = (size_t)(skb_transport_offset(s) + 8);
            u8 h[8];
            if (s->len < hdr || skb_copy_bits(s, skb_transport_offset(s), h, 8))
                abort();
            if (get16(h + 4) != s->len - skb_transport_offset(s))
                abort();
            const std::vector<uint8_t> p = payload_of(s, hdr);
            if (!skb_is_gso(s) && gso_size && p.size() > gso_size)
                abort();
            if (done + p.size() > n || memcmp(p.data(), data + done, p.size()))
                abort();
            done += p.size();
        }
        if (!flist && done != n)
            abort();
        kfree_skb_list(segs);
    }
    kfree_skb(skb);
    return 0;
}
