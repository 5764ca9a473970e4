// IPv6 classification and header-walk costs in guest instructions:
// __ipv6_addr_type of a global address (first rule) and of ::1 (seventh),
// and ipv6_skip_exthdr over hop-by-hop, destination options and a spent
// routing header to UDP.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <net/ipv6.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned batches = 5, rounds = 256;

} // namespace

KTEST(ipv6_bench, address_type_and_extension_header_skip)
{
    static in6_addr addrs[2] = {
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    volatile unsigned sink = 0;
    unsigned long type_cost[2];
    for (int k = 0; k < 2; k++) {
        const in6_addr *a = &addrs[k];
        type_cost[k] = ktest::smallest_per_op(batches, rounds, [&] { sink = __ipv6_addr_type(a); });
    }
    KT_EXPECT_EQ(__ipv6_addr_type(&addrs[0]), 0xe0001u);
    KT_EXPECT_EQ(__ipv6_addr_type(&addrs[1]), 0x20011u);

    // IPv6, hop-by-hop (8), destination options (16), routing (24), UDP.
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put_zero(skb, 40 + 8 + 16 + 24 + 8));
    reinterpret_cast<ipv6hdr *>(p)->version_tclass = 0x60;
    reinterpret_cast<ipv6hdr *>(p)->nexthdr = NEXTHDR_HOP;
    p[40] = NEXTHDR_DEST;
    p[48] = NEXTHDR_ROUTING;
    p[49] = 1;
    p[64] = NEXTHDR_UDP;
    p[65] = 2;
    int off = 0;
    const unsigned long skip_cost = ktest::smallest_per_op(batches, rounds, [&] {
        u8 next = NEXTHDR_HOP;
        __be16 frag;
        off = ipv6_skip_exthdr(skb, 40, &next, &frag);
    });
    KT_EXPECT_EQ(off, 88);
    kfree_skb(skb);
    (void)sink;
    printk("bench: ipv6 __ipv6_addr_type of a global address %lu instructions, of ::1 %lu, "
           "ipv6_skip_exthdr over three headers %lu\n",
           type_cost[0], type_cost[1], skip_cost);
}
