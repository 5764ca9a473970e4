// The IPv6 offload paths in guest instructions: a UDP datagram merged into
// a held packet of its flow on a fragment-list coalescing device, and a
// 64,000-byte UDP send cut into 64 datagrams of 1,000 bytes. Each figure
// comes with the checks that the path did what it was timed for.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/page_alloc.h>
#include <morvu/skbuff.h>
#include <morvu/netdevice.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/gro.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

// Both addresses lie in 2001:db8::/32, the documentation prefix, and are the fixed endpoints for
// both cases.
constexpr in6_addr SRC6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr in6_addr DST6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

// payload_len counts the UDP header and the data but not the 40-byte IPv6 header. It must fit 16
// bits: the larger caller passes 8 + 64,000 = 64,008, below the limit of 65,535.
void fill_ip6(ipv6hdr *ip6, unsigned payload_len)
{
    memset(ip6, 0, sizeof *ip6);
    // The high four bits hold version 6; the traffic class bits stay zero.
    ip6->version_tclass = 0x60;
    ip6->payload_len = cpu_to_be16((u16)payload_len);
    ip6->nexthdr = IPPROTO_UDP;
    ip6->hop_limit = 64;
    ip6->saddr = SRC6;
    ip6->daddr = DST6;
}

// One received frame of the flow: link header, IPv6, UDP, 1,000 bytes, the
// checksum already verified by the device.
skbuff *gro_frame(net_device *dev, u8 seed)
{
    // The frame is 14 + 40 + 8 + 1,000 = 1,062 bytes. The extra 64 bytes in the allocation become
    // headroom.
    constexpr unsigned data = 1000, len = ETH_HLEN + 40 + 8 + data;
    skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *h = static_cast<u8 *>(skb_put(skb, len));
    // The destination is the device's own address, so eth_type_trans does not class the frame as
    // meant for another host.
    memcpy(h, dev->dev_addr, 6);
    memset(h + 6, 0x02, 6);
    h[12] = ETH_P_IPV6 >> 8;
    h[13] = ETH_P_IPV6 & 0xff;
    fill_ip6(reinterpret_cast<ipv6hdr *>(h + ETH_HLEN), 8 + data);
    auto *uh = reinterpret_cast<udphdr *>(h + ETH_HLEN + 40);
    // Addresses and ports are the same in each frame, which makes them one flow; only the payload
    // byte, taken from seed, differs.
    uh->source = cpu_to_be16(7600);
    uh->dest = cpu_to_be16(7601);
    uh->len = cpu_to_be16(8 + data);
    uh->check = cpu_to_be16(0x1234);
    memset(uh + 1, seed, data);
    // This has to follow the writing of the link header: it reads the type from there and moves
    // the data pointer on to the IPv6 header, where GRO expects it.
    skb->protocol = eth_type_trans(skb, dev);
    skb->ip_summed = ip_summed_unnecessary;
    // An equal hash puts the frames in one GRO bucket. The case below reads the held count from
    // the bucket for 11, so the two values must change together.
    skb->hash = 11;
    return skb;
}

// The case hands its frames to GRO directly, so polling has no work to report.
int no_poll(napi_context *, int) { return 0; }

} // namespace

KTEST(ip6_offload_bench, merge_of_a_udp_datagram_into_its_held_packet)
{
    net_device *a = nullptr, *b = nullptr;
    KT_ASSERT(ktnet_pair(&a, &b));
    b->features |= NETIF_F_GRO | NETIF_F_GRO_FRAGLIST;
    static napi_context n;
    n = {};
    netif_napi_add(b, &n, no_poll, NAPI_POLL_WEIGHT);
    constexpr unsigned merges = 8, batches = 5;
    skbuff *frames[merges + 1];
    unsigned long best = ~0ul;
    bool all_merged = true;
    // Each batch builds its nine frames first, since a GFP_KERNEL allocation may sleep and must
    // not happen once bottom halves are off.
    for (unsigned k = 0; k < batches; k++) {
        for (unsigned i = 0; i <= merges; i++) {
            frames[i] = gro_frame(b, (u8)i);
            KT_ASSERT(frames[i]);
        }
        // GRO state belongs to the NAPI context and is worked on with bottom halves disabled, up
        // to and including the flush.
        local_bh_disable();
        (void)napi_gro_receive(&n, frames[0]);
        // Frame 0 finds no packet of its flow and becomes the held one, so it stays out of the
        // sum. Frames 1 to 8 are the timed merges.
        unsigned long sum = 0;
        for (unsigned i = 1; i <= merges; i++) {
            const unsigned long t = ktest::tb();
            const gro_result r = napi_gro_receive(&n, frames[i]);
            sum += ktest::tb() - t;
            all_merged = all_merged && r == GRO_MERGED;
        }
        // Read before the flush empties the bucket. A count of one shows that the later frames
        // joined the held packet and were not held beside it.
        const unsigned held = n.gro_hash[11 % GRO_HASH_BUCKETS].count;
        // Passing false flushes packets of any age. A packet left behind would take in the next
        // batch's frame 0, which is meant to start a new one.
        napi_gro_flush(&n, false);
        gro_pending_flush(&n);
        local_bh_enable();
        KT_EXPECT_EQ(held, 1u);
        if (sum < best)
            best = sum;
    }
    KT_EXPECT(all_merged);
    // The NAPI context is removed while its device b is still registered.
    __netif_napi_del(&n);
    ktnet_unregister(a);
    ktnet_unregister(b);
    printk("bench: ip6_offload ipv6_gro_receive plus udp6_gro_receive per merged datagram %lu instructions\n",
           ktest::per_op(best, merges));
}

KTEST(ip6_offload_bench, udp_segmentation_of_64_datagrams_of_1000_bytes)
{
    constexpr unsigned hdrs = ETH_HLEN + 40 + 8, mss = 1000, segs = 64, payload = segs * mss;
    // Rounds up: with 4 KiB pages, 64,000 bytes need 16 pages, 15 full ones and a last one holding
    // 64,000 - 61,440 = 2,560 bytes.
    constexpr unsigned pages = (payload + PAGE_SIZE - 1) / PAGE_SIZE;
    // The linear part holds only the 62 bytes of headers; the payload is attached as page
    // fragments.
    skbuff *skb = alloc_skb(hdrs + 64, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 64);
    u8 *h = static_cast<u8 *>(skb_put(skb, hdrs));
    memset(h, 0, hdrs);
    h[12] = ETH_P_IPV6 >> 8;
    h[13] = ETH_P_IPV6 & 0xff;
    auto *ip6 = reinterpret_cast<ipv6hdr *>(h + ETH_HLEN);
    fill_ip6(ip6, 8 + payload);
    for (unsigned i = 0; i < pages; i++) {
        struct page *p = alloc_page(GFP_KERNEL);
        KT_ASSERT(p);
        memset(page_address(p), (int)i, PAGE_SIZE);
        skb_add_rx_frag(skb, (int)i, p, 0, i + 1 < pages ? (int)PAGE_SIZE : (int)(payload - (pages - 1) * PAGE_SIZE),
                        PAGE_SIZE);
    }
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb_reset_mac_header(skb);
    // The offsets count from the data pointer, which still stands at the link header: 14 for IPv6
    // and 54 for UDP.
    skb_set_network_header(skb, ETH_HLEN);
    skb_set_transport_header(skb, ETH_HLEN + 40);
    auto *uh = reinterpret_cast<udphdr *>(skb_transport_header(skb));
    uh->source = cpu_to_be16(7600);
    uh->dest = cpu_to_be16(7601);
    uh->len = cpu_to_be16((u16)(8 + payload));
    // csum_ipv6_magic returns the complemented sum, so inverting it leaves the plain pseudo-header
    // sum that a partial checksum starts from.
    uh->check = cpu_to_be16((u16)~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 8 + payload, IPPROTO_UDP, 0));
    skb->ip_summed = ip_summed_partial;
    // csum_start counts from the buffer's head, not from the data, so the headroom is included.
    // Offset 6 is the check field within the UDP header.
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 6;
    skb_sinfo(skb)->gso_size = mss;
    skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    skb_sinfo(skb)->gso_segs = segs;

    // Cutting a clone leaves the original packet intact for the timed rounds. The clone is freed
    // whether or not the cut succeeds, and an error pointer becomes null for the caller's single
    // test.
    auto cut = [&]() -> skbuff * {
        skbuff *c = skb_clone(skb, GFP_KERNEL);
        if (!c)
            return nullptr;
        skbuff *out = __skb_gso_segment(c, NETIF_F_SG | NETIF_F_HW_CSUM, true);
        kfree_skb(c);
        return IS_ERR(out) ? nullptr : out;
    };
    skbuff *out = cut();
    KT_ASSERT(out);
    unsigned count = 0, bytes = 0;
    bool ok = true;
    for (skbuff *s = out; s; s = s->next, count++) {
        const ipv6hdr *si = reinterpret_cast<const ipv6hdr *>(skb_network_header(s));
        const udphdr *su = reinterpret_cast<const udphdr *>(skb_transport_header(s));
        // Both length fields must read 1,008 and the whole segment 1,062 bytes, so a packet whose
        // headers were copied without new lengths fails here.
        ok = ok && be16_to_cpu(su->len) == 8 + mss && be16_to_cpu(si->payload_len) == 8 + mss &&
             s->len == hdrs + mss;
        // Taking off the 8-byte UDP header leaves the data, which must add up to 64 x 1,000 =
        // 64,000.
        bytes += be16_to_cpu(su->len) - 8;
    }
    kfree_skb_list(out);
    KT_EXPECT_EQ(count, segs);
    KT_EXPECT_EQ(bytes, payload);
    KT_EXPECT(ok);
    // The cut alone: the clone and the freeing of the 64 datagrams lie
    // outside the timed span.
    unsigned long best = ~0ul;
    for (int k = 0; k < 5; k++) {
        skbuff *c = skb_clone(skb, GFP_KERNEL);
        KT_ASSERT(c);
        const unsigned long t = ktest::tb();
        skbuff *o = __skb_gso_segment(c, NETIF_F_SG | NETIF_F_HW_CSUM, true);
        const unsigned long d = ktest::tb() - t;
        kfree_skb(c);
        KT_ASSERT(!IS_ERR(o));
        kfree_skb_list(o);
        if (d < best)
            best = d;
    }
    // One cut is one operation here. The per-datagram figure is an integer division by 64, so its
    // fraction is dropped.
    const unsigned long each = ktest::per_op(best, 1);
    printk("bench: ip6_offload udp6_gso_segment of 64 x 1000 bytes %lu instructions, %lu per datagram\n", each,
           each / segs);
    kfree_skb(skb);
}
