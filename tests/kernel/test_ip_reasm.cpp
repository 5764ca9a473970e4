// IPv4 reassembly on the machine over a crossed ktnet pair: the far end
// (192.0.2.2) sends fragments to the near end's 192.0.2.1. Fragments in
// reverse order give the whole datagram once; an overlap drops it with its
// counters; a datagram that waits past ipfrag_time with its first fragment
// in answers the sender with ICMP time exceeded 11/1, one without its
// first fragment expires silently.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/inetdevice.h>
#include <net/inet_frag.h>
#include <net/ip_defrag.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <uapi/in.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_threads.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

constexpr u8 PROTO = 252;
constexpr __be32 ME = ip4(192, 0, 2, 1), PEER = ip4(192, 0, 2, 2);

struct seen_state {
    ptype_handler ip;
    int delivered, delivered_len;
    bool content_ok;
    int time_exceeded;
    u8 icmp_code;
};
seen_state seen;

u8 pattern(unsigned int i) { return (u8)(i * 7 + 3); }

int reasm_rcv(skbuff *skb)
{
    seen.delivered++;
    seen.delivered_len = (int)skb->len;
    seen.content_ok = true;
    for (unsigned int i = 0; i < skb->len; i++) {
        u8 b;
        if (skb_copy_bits(skb, (int)i, &b, 1) || b != pattern(i)) {
            seen.content_ok = false;
            break;
        }
    }
    kfree_skb(skb);
    return 0;
}
const net_protocol reasm_proto = {.handler = reasm_rcv, .err_handler = nullptr, .flags = NET_PROTO_NETNS_OK};

int far_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    u8 h[22];
    if (skb_copy_bits(skb, 0, h, sizeof(h)) == 0 && h[9] == IPPROTO_ICMP && h[20] == ICMP_TIME_EXCEEDED) {
        seen.time_exceeded++;
        seen.icmp_code = h[21];
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

template <typename Done> bool run_softirqs(Done done, int tries = 100)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < tries && !done(); i++)
        msleep(10);
    return done();
}

u64 stat(int field) { return ip_stats_read(&init_net, field); }

// Bytes [off, off + len) of datagram id's payload as one fragment coming
// from dev: the IPv4 header at the data.
skbuff *arrived(net_device *dev, u16 id, unsigned int off, unsigned int len, bool more)
{
    skbuff *skb = alloc_skb(128 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 20 + len));
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    *iph = {};
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16((u16)(20 + len));
    iph->id = cpu_to_be16(id);
    iph->frag_off = cpu_to_be16((u16)((more ? IP_MF : 0) | (off / 8)));
    iph->ttl = 64;
    iph->protocol = PROTO;
    iph->saddr = PEER;
    iph->daddr = ME;
    ip_send_check(iph);
    for (unsigned int i = 0; i < len; i++)
        p[20 + i] = pattern(off + i);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return skb;
}

struct link {
    net_device *near = nullptr, *far_end = nullptr;
    bool up()
    {
        if (!ktnet_pair(&near, &far_end))
            return false;
        near->header_ops = &eth_header_ops;
        far_end->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = dev_open(near, nullptr);
        if (!err)
            err = dev_open(far_end, nullptr);
        if (!err)
            err = add_addr(near, ME, 24);
        rtnl_unlock();
        if (!err) {
            neighbour *n = __neigh_create(&arp_tbl, &PEER, near, true);
            if (IS_ERR(n))
                return false;
            err = neigh_update(n, far_end->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
            neigh_release(n);
        }
        seen = {};
        seen.ip.type = cpu_to_be16(ETH_P_IP);
        seen.ip.dev = far_end;
        seen.ip.func = far_rx;
        dev_add_pack(&seen.ip);
        return !err && inet_add_protocol(&reasm_proto, PROTO) == 0;
    }
    void down()
    {
        inet_del_protocol(&reasm_proto, PROTO);
        dev_remove_pack(&seen.ip);
        neigh_ifdown(&arp_tbl, near);
        ktnet_unregister(near);
        ktnet_unregister(far_end);
    }
    // Bytes [off, off + len) of datagram id's payload, sent by the far end.
    void fragment(u16 id, unsigned int off, unsigned int len, bool more)
    {
        skbuff *skb = arrived(far_end, id, off, len, more);
        if (!skb)
            return;
        u8 *eth = static_cast<u8 *>(skb_push(skb, ETH_HLEN));
        skb_reset_mac_header(skb);
        memcpy(eth, near->dev_addr, 6);
        memcpy(eth + 6, far_end->dev_addr, 6);
        eth[12] = 0x08;
        eth[13] = 0x00;
        (void)dev_queue_xmit(skb);
    }
};

} // namespace

KTEST(ip_reasm, fragments_in_reverse_order_give_the_datagram_once)
{
    link l;
    KT_ASSERT(l.up());
    const u64 oks = stat(IPSTATS_MIB_REASMOKS), reqds = stat(IPSTATS_MIB_REASMREQDS);
    l.fragment(101, 2400, 1000, false);
    l.fragment(101, 1200, 1200, true);
    l.fragment(101, 0, 1200, true);
    KT_EXPECT(run_softirqs([] { return seen.delivered > 0; }));
    KT_EXPECT_EQ(seen.delivered, 1);
    KT_EXPECT_EQ(seen.delivered_len, 3400);
    KT_EXPECT(seen.content_ok);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS) - oks, 1u);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_REASMREQDS) - reqds, 3u);
    l.down();
}

KTEST(ip_reasm, an_overlap_drops_the_datagram_and_is_counted)
{
    link l;
    KT_ASSERT(l.up());
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    const u64 overlaps = stat(IPSTATS_MIB_REASM_OVERLAPS);
    l.fragment(102, 0, 800, true);
    l.fragment(102, 400, 800, true);
    l.fragment(102, 1200, 100, false);
    KT_EXPECT(run_softirqs([&] { return stat(IPSTATS_MIB_REASMFAILS) != fails; }));
    run_softirqs([] { return seen.delivered > 0; }, 10);
    KT_EXPECT_EQ(seen.delivered, 0);
    KT_EXPECT(stat(IPSTATS_MIB_REASMFAILS) - fails >= 1);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_REASM_OVERLAPS) - overlaps, 1u);
    // The last fragment came after the drop and waits in a queue of its
    // own, which would free its buffer only when ipfrag_time ran out, in
    // whatever case runs then: the rest completes it here.
    l.fragment(102, 0, 1200, true);
    KT_EXPECT(run_softirqs([] { return seen.delivered > 0; }));
    KT_EXPECT_EQ(seen.delivered_len, 1300);
    KT_EXPECT(seen.content_ok);
    KT_EXPECT_EQ(frag_mem_limit(ipv4_frag_dir(&init_net)), 0);
    l.down();
}

KTEST(ip_reasm, a_waiting_datagram_expires_with_time_exceeded_only_when_its_first_fragment_came)
{
    link l;
    KT_ASSERT(l.up());
    fqdir *dir = ipv4_frag_dir(&init_net);
    KT_ASSERT(dir);
    const int saved = dir->timeout;
    dir->timeout = HZ / 5;
    const u64 timeouts = stat(IPSTATS_MIB_REASMTIMEOUT);
    // The last fragment is missing: 11/1 back to the sender.
    l.fragment(103, 0, 800, true);
    KT_EXPECT(run_softirqs([] { return seen.time_exceeded > 0; }));
    KT_EXPECT_EQ(seen.time_exceeded, 1);
    KT_EXPECT_EQ(seen.icmp_code, ICMP_EXC_FRAGTIME);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_REASMTIMEOUT) - timeouts, 1u);
    // The first fragment is missing: it goes without a word.
    l.fragment(104, 800, 800, false);
    KT_EXPECT(run_softirqs([&] { return stat(IPSTATS_MIB_REASMTIMEOUT) - timeouts >= 2; }));
    run_softirqs([] { return seen.time_exceeded > 1; }, 10);
    KT_EXPECT_EQ(seen.time_exceeded, 1);
    KT_EXPECT_EQ(seen.delivered, 0);
    dir->timeout = saved;
    l.down();
}

// A 4000-byte datagram in three fragments (1480, 1480, 1040 bytes), in
// order with each call stamped, and in reverse order as a whole.
KTEST(ip_reasm, bench_three_fragments_in_order_and_reversed)
{
    link l;
    KT_ASSERT(l.up());
    constexpr unsigned batches = 5;
    const unsigned int off[3] = {0, 1480, 2960}, len[3] = {1480, 1480, 1040};
    unsigned long best[3] = {~0ul, ~0ul, ~0ul}, best_total = ~0ul, best_reverse = ~0ul;
    int whole = 0;
    for (unsigned b = 0; b < batches; b++) {
        for (int reverse = 0; reverse < 2; reverse++) {
            const u16 id = (u16)(0x5100 + b * 2 + reverse);
            skbuff *f[3];
            for (int i = 0; i < 3; i++)
                f[i] = arrived(l.near, id, off[i], len[i], i < 2);
            KT_ASSERT(f[0] && f[1] && f[2]);
            unsigned long t[4];
            int last = 0;
            local_bh_disable();
            t[0] = ktest::tb();
            for (int k = 0; k < 3; k++) {
                const int i = reverse ? 2 - k : k;
                last = ip_defrag(&init_net, f[i], IP_DEFRAG_USER_LOCAL);
                t[k + 1] = ktest::tb();
            }
            local_bh_enable();
            // The last call hands back the whole datagram in its buffer.
            const int i = reverse ? 0 : 2;
            if (last == 0 && f[i]->len == 20 + 4000)
                whole++;
            if (last == 0)
                kfree_skb(f[i]);
            if (reverse) {
                best_reverse = min(best_reverse, t[3] - t[0]);
            } else {
                for (int k = 0; k < 3; k++)
                    best[k] = min(best[k], t[k + 1] - t[k]);
                best_total = min(best_total, t[3] - t[0]);
            }
        }
    }
    KT_EXPECT_EQ(whole, (int)(2 * batches));
    printk("bench: ip_reasm three fragments in order %lu instructions (ip_defrag %lu, %lu, %lu with the glue), "
           "reversed %lu\n",
           ktest::per_op(best_total, 1), ktest::per_op(best[0], 1), ktest::per_op(best[1], 1),
           ktest::per_op(best[2], 1), ktest::per_op(best_reverse, 1));
    l.down();
}
