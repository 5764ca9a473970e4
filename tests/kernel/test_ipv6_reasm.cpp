// IPv6 reassembly on the machine, fed at its next-header 44 handler as
// IPv6 input would: a two-fragment datagram in order and reversed comes
// out whole, an overlap throws the datagram away, the directory's memory
// is back to 0 after each, and the cost of the in-order pair in guest
// instructions. Reassembly is started here when the stack has not.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

u8 pattern(unsigned int i) { return (u8)(i * 13 + 5); }

// A fragment of a UDP datagram from 2001:db8::1 to 2001:db8::2, data and
// transport header at its fragment header.
skbuff *fragment(u32 id, unsigned int offset, unsigned int len, bool more)
{
    skbuff *skb = alloc_skb(64 + 40 + 8 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
    h->version_tclass = 0x60;
    h->payload_len = cpu_to_be16((u16)(8 + len));
    h->nexthdr = NEXTHDR_FRAGMENT;
    h->hop_limit = 64;
    static constexpr u8 src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    memcpy(h->saddr.s6_addr, src, 16);
    memcpy(h->daddr.s6_addr, src, 16);
    h->daddr.s6_addr[15] = 2;
    auto *fh = static_cast<frag_hdr *>(skb_put_zero(skb, 8));
    fh->nexthdr = NEXTHDR_UDP;
    fh->frag_off = cpu_to_be16((u16)(offset | (more ? IP6_MF : 0)));
    fh->identification = cpu_to_be32(id);
    u8 *d = static_cast<u8 *>(skb_put(skb, len));
    for (unsigned int i = 0; i < len; i++)
        d[i] = pattern(offset + i);
    skb_set_transport_header(skb, 40);
    __skb_pull(skb, 40);
    memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
    IP6CB(skb)->nhoff = 6;
    skb->dev = init_net.loopback_dev;
    skb->protocol = cpu_to_be16(0x86dd);
    return skb;
}

bool whole(skbuff *skb, unsigned int len)
{
    if (skb->len != 40 + len || IP6CB(skb)->nhoff != 6 || skb_network_header(skb)[6] != NEXTHDR_UDP)
        return false;
    for (unsigned int i = 0; i < len; i++) {
        u8 b;
        if (skb_copy_bits(skb, (int)(40 + i), &b, 1) || b != pattern(i))
            return false;
    }
    return true;
}

struct started_reasm {
    bool here = false;
    bool up()
    {
        if (ip6_frag_dir(&init_net))
            return true;
        here = ip6_frag_subsys_init() == 0;
        return here;
    }
    ~started_reasm()
    {
        if (here)
            ip6_frag_subsys_exit();
    }
};

} // namespace

KTEST(ipv6_reasm, two_fragments_both_orders_and_an_overlap)
{
    started_reasm s;
    KT_ASSERT(s.up());
    fqdir *dir = ip6_frag_dir(&init_net);
    KT_ASSERT(dir);
    constexpr unsigned batches = 5;
    unsigned long best_first = ~0ul, best_second = ~0ul, best_total = ~0ul;
    int wholes = 0;
    for (unsigned b = 0; b < batches; b++) {
        for (int reverse = 0; reverse < 2; reverse++) {
            skbuff *f[2] = {fragment(0x6100 + b * 2 + reverse, 0, 1232, true),
                            fragment(0x6100 + b * 2 + reverse, 1232, 768, false)};
            KT_ASSERT(f[0] && f[1]);
            local_bh_disable();
            const unsigned long t0 = ktest::tb();
            const int r0 = ip6_reasm_rcv(f[reverse]);
            const unsigned long t1 = ktest::tb();
            const int r1 = ip6_reasm_rcv(f[1 - reverse]);
            const unsigned long t2 = ktest::tb();
            local_bh_enable();
            KT_EXPECT_EQ(r0, -EINPROGRESS);
            KT_EXPECT_EQ(r1, 1);
            if (r1 == 1) {
                if (whole(f[1 - reverse], 2000))
                    wholes++;
                kfree_skb(f[1 - reverse]);
            }
            KT_EXPECT_EQ(frag_mem_limit(dir), 0);
            if (!reverse) {
                best_first = min(best_first, t1 - t0);
                best_second = min(best_second, t2 - t1);
                best_total = min(best_total, t2 - t0);
            }
        }
    }
    KT_EXPECT_EQ(wholes, (int)(2 * batches));

    // Overlapping data: the whole datagram goes, and with it its memory.
    skbuff *a = fragment(0x6200, 0, 1232, true), *o = fragment(0x6200, 616, 1232, true);
    KT_ASSERT(a && o);
    local_bh_disable();
    KT_EXPECT_EQ(ip6_reasm_rcv(a), -EINPROGRESS);
    KT_EXPECT_EQ(ip6_reasm_rcv(o), -EINVAL);
    local_bh_enable();
    KT_EXPECT_EQ(frag_mem_limit(dir), 0);

    printk("bench: ip6_reasm two fragments in order %lu instructions (first %lu, second with the glue %lu)\n",
           ktest::per_op(best_total, 1), ktest::per_op(best_first, 1), ktest::per_op(best_second, 1));
}
