// MLD on the machine over the crossed ktnet pair: the near end joins
// groups, the far end watches the reports arrive and plays the querier.
// A join goes out as two MLDv2 change-to-exclude reports to ff02::16
// with hop limit 1 and the Router Alert header, a leave as change to
// include; a general query is answered with the current state; the
// interface listens to all nodes and its addresses' solicited-node groups.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/hardirq.h>
#include <net/addrconf.h>
#include <net/dev_path.h>
#include <net/af_packet.h>
#include <net/ethernet.h>
#include <net/ipv6.h>
#include <net/ipv6_mcast.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/rtnetlink.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr in6_addr addr6(u16 a, u16 b, u16 last)
{
    in6_addr x{};
    x.s6_addr[0] = (u8)(a >> 8);
    x.s6_addr[1] = (u8)a;
    x.s6_addr[2] = (u8)(b >> 8);
    x.s6_addr[3] = (u8)b;
    x.s6_addr[14] = (u8)(last >> 8);
    x.s6_addr[15] = (u8)last;
    return x;
}
constexpr in6_addr NEAR = addr6(0x2001, 0xdb8, 1);
constexpr in6_addr GROUP = addr6(0xff0e, 0, 0x1234);
constexpr in6_addr PEER_LL = addr6(0xfe80, 0, 2);
constexpr in6_addr ALL_NODES = addr6(0xff02, 0, 1);

// What reached the far end: MLDv2 reports and the records naming GROUP.
struct far_seen {
    ptype_handler ip6;
    int reports;
    int group_records[7];
    u8 last[256];
    int last_len;
    u8 eth_dst[6];
};
far_seen far;

int far_ip6_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    u8 b[256];
    const int n = skb->len < sizeof(b) ? (int)skb->len : (int)sizeof(b);
    if (n >= 56 && skb_copy_bits(skb, 0, b, n) == 0 && b[6] == 0 && b[40] == 58 && b[48] == ICMPV6_MLD2_REPORT) {
        far.reports++;
        memcpy(far.last, b, (size_t)n);
        far.last_len = n;
        memcpy(far.eth_dst, skb_mac_header(skb), 6);
        const int nrec = b[54] << 8 | b[55];
        int off = 56;
        for (int i = 0; i < nrec && off + 20 <= n; i++) {
            const int ns = b[off + 2] << 8 | b[off + 3];
            if (!memcmp(b + off + 4, &GROUP, 16) && b[off] >= 1 && b[off] <= 6)
                far.group_records[b[off]]++;
            off += 20 + 16 * ns;
        }
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

template <typename Done> bool wait_for(Done done, int rounds = 300)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < rounds && !done(); i++)
        msleep(10);
    return done();
}

struct pair {
    net_device *near = nullptr, *far_dev = nullptr;
    bool up()
    {
        if (!ktnet_pair(&near, &far_dev))
            return false;
        near->header_ops = &eth_header_ops;
        far_dev->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = dev_open(near, nullptr);
        if (!err)
            err = dev_open(far_dev, nullptr);
        if (!err)
            err = inet6_addr_add(near, &NEAR, 64, IFA_F_NODAD);
        rtnl_unlock();
        // Detection and the reports that follow it are over before a
        // case starts watching.
        msleep(3500);
        far = {};
        far.ip6.type = cpu_to_be16(ETH_P_IPV6);
        far.ip6.dev = far_dev;
        far.ip6.func = far_ip6_rx;
        dev_add_pack(&far.ip6);
        return !err;
    }
    void down()
    {
        dev_remove_pack(&far.ip6);
        if (near)
            ktnet_unregister(near);
        if (far_dev)
            ktnet_unregister(far_dev);
    }
    // A query from the far end's link-local address to all nodes, with
    // the hop-by-hop Router Alert header.
    void query(const u8 *msg, int len)
    {
        skbuff *skb = alloc_skb(256 + (unsigned)len, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        u8 *p = static_cast<u8 *>(skb_put(skb, 48 + (unsigned)len));
        memset(p, 0, 40);
        p[0] = 0x60;
        p[4] = (u8)((8 + len) >> 8);
        p[5] = (u8)(8 + len);
        p[6] = 0;
        p[7] = 1;
        memcpy(p + 8, &PEER_LL, 16);
        memcpy(p + 24, &ALL_NODES, 16);
        memcpy(p + 40, MLD_HOPOPT, 8);
        memcpy(p + 48, msg, (size_t)len);
        p[50] = p[51] = 0;
        const u16 sum = csum_ipv6_magic(&PEER_LL, &ALL_NODES, (u32)len, 58, csum_partial(p + 48, len, 0));
        memcpy(p + 50, &sum, 2);
        skb_reset_network_header(skb);
        skb->dev = far_dev;
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        u8 dmac[6];
        (void)ndisc_mc_map(&ALL_NODES, dmac, far_dev, 0);
        if (dev_hard_header(skb, far_dev, ETH_P_IPV6, dmac, skb->len) < 0) {
            kfree_skb(skb);
            return;
        }
        (void)dev_queue_xmit(skb);
    }
};

} // namespace

KTEST(mld, a_join_sends_two_change_to_exclude_reports_and_a_leave_change_to_include)
{
    pair p;
    KT_ASSERT(p.up());
    rtnl_lock();
    const int err = ipv6_dev_mc_inc(p.near, &GROUP);
    rtnl_unlock();
    KT_EXPECT_EQ(err, 0);
    KT_EXPECT(ipv6_chk_mcast_addr(p.near, &GROUP));
    KT_EXPECT(wait_for([] { return far.group_records[MLD2_CHANGE_TO_EXCLUDE] >= 2; }));
    msleep(1500);
    KT_EXPECT_EQ(far.group_records[MLD2_CHANGE_TO_EXCLUDE], 2);
    // To all MLDv2 routers, hop limit 1, from the link-local address,
    // with Router Alert, and a checksum that verifies.
    static constexpr u8 mac16[6] = {0x33, 0x33, 0, 0, 0, 0x16};
    KT_EXPECT_EQ(memcmp(far.eth_dst, mac16, 6), 0);
    const u8 *b = far.last;
    KT_EXPECT_EQ(b[7], 1);
    KT_EXPECT_EQ(b[8], 0xfe);
    KT_EXPECT_EQ(b[9], 0x80);
    KT_EXPECT_EQ(b[24], 0xff);
    KT_EXPECT_EQ(b[25], 0x02);
    KT_EXPECT_EQ(b[39], 0x16);
    KT_EXPECT_EQ(memcmp(b + 40, MLD_HOPOPT, 8), 0);
    const ipv6hdr *h = reinterpret_cast<const ipv6hdr *>(b);
    KT_EXPECT_EQ(csum_ipv6_magic(&h->saddr, &h->daddr, (u32)(far.last_len - 48), 58,
                                 csum_partial(b + 48, far.last_len - 48, 0)),
                 0);
    rtnl_lock();
    KT_EXPECT_EQ(ipv6_dev_mc_dec(p.near, &GROUP), 0);
    rtnl_unlock();
    KT_EXPECT(!ipv6_chk_mcast_addr(p.near, &GROUP));
    KT_EXPECT(wait_for([] { return far.group_records[MLD2_CHANGE_TO_INCLUDE] >= 2; }));
    p.down();
}

// The far end goes between the two change reports of a join: the near
// end's retransmission still leaves on time, into a wire with no end.
KTEST(mld, a_report_timer_outliving_the_peer_sends_into_nothing)
{
    pair p;
    KT_ASSERT(p.up());
    rtnl_lock();
    const int err = ipv6_dev_mc_inc(p.near, &GROUP);
    rtnl_unlock();
    KT_EXPECT_EQ(err, 0);
    KT_EXPECT(wait_for([] { return far.group_records[MLD2_CHANGE_TO_EXCLUDE] >= 1; }));
    dev_remove_pack(&far.ip6);
    ktnet_unregister(p.far_dev);
    ktnet_priv *np = ktnet_of(p.near);
    KT_EXPECT(np->peer == nullptr);
    const int sent = np->xmits;
    KT_EXPECT(wait_for([np, sent] { return np->xmits > sent; }));
    rtnl_lock();
    KT_EXPECT_EQ(ipv6_dev_mc_dec(p.near, &GROUP), 0);
    rtnl_unlock();
    ktnet_unregister(p.near);
}

// The namespace's control socket carries every report: without it a join
// reaches no router, with it back the leave goes out.
KTEST(mld, reports_leave_through_the_namespace_control_socket)
{
    ipv6_net_state *st = ipv6_net(&init_net);
    KT_ASSERT(st->mld_sk && st->mc_autojoin_sk && st->mld_sk != st->mc_autojoin_sk);
    sock *const both[] = {st->mld_sk, st->mc_autojoin_sk};
    for (sock *sk : both) {
        KT_EXPECT_EQ(sk->sk_family, 10);
        KT_EXPECT_EQ(sk->sk_type, 3);
        KT_EXPECT_EQ(sk->sk_protocol, 58);
        // Control sockets only send: receive never finds them.
        KT_EXPECT(hlist_unhashed(&sk->sk_node));
    }
    KT_EXPECT_EQ(inet6_sk(st->mld_sk)->hop_limit, 1);
    KT_EXPECT_EQ(inet6_sk(st->mc_autojoin_sk)->hop_limit, -1);

    pair p;
    KT_ASSERT(p.up());
    sock *ctl = st->mld_sk;
    st->mld_sk = nullptr;
    rtnl_lock();
    KT_EXPECT_EQ(ipv6_dev_mc_inc(p.near, &GROUP), 0);
    rtnl_unlock();
    msleep(1500);
    KT_EXPECT_EQ(far.reports, 0);
    st->mld_sk = ctl;
    rtnl_lock();
    KT_EXPECT_EQ(ipv6_dev_mc_dec(p.near, &GROUP), 0);
    rtnl_unlock();
    KT_EXPECT(wait_for([] { return far.group_records[MLD2_CHANGE_TO_INCLUDE] >= 1; }));
    KT_EXPECT_EQ(far.last[7], 1);
    p.down();
}

KTEST(mld, a_general_query_is_answered_with_the_current_state)
{
    pair p;
    KT_ASSERT(p.up());
    rtnl_lock();
    KT_EXPECT_EQ(ipv6_dev_mc_inc(p.near, &GROUP), 0);
    rtnl_unlock();
    KT_EXPECT(wait_for([] { return far.group_records[MLD2_CHANGE_TO_EXCLUDE] >= 2; }));
    msleep(1500);
    // Version 2, maximum response 1000 ms, QRV 2, QQIC 125, no sources.
    u8 q[28] = {};
    q[0] = ICMPV6_MGM_QUERY;
    q[4] = 0x03;
    q[5] = 0xe8;
    q[24] = 2;
    q[25] = 125;
    p.query(q, sizeof(q));
    KT_EXPECT(wait_for([] { return far.group_records[MLD2_MODE_IS_EXCLUDE] >= 1; }, 150));
    KT_EXPECT_EQ(far.group_records[MLD2_MODE_IS_EXCLUDE], 1);
    rtnl_lock();
    KT_EXPECT_EQ(ipv6_dev_mc_dec(p.near, &GROUP), 0);
    rtnl_unlock();
    p.down();
}

KTEST(mld, the_interface_listens_to_all_nodes_and_its_solicited_node_groups)
{
    pair p;
    KT_ASSERT(p.up());
    in6_addr sol;
    addrconf_addr_solict_mult(&NEAR, &sol);
    KT_EXPECT(ipv6_chk_mcast_addr(p.near, &ALL_NODES));
    KT_EXPECT(ipv6_chk_mcast_addr(p.near, &sol));
    KT_EXPECT(!ipv6_chk_mcast_addr(p.near, &GROUP));
    // The solicited-node group goes with its address.
    rtnl_lock();
    KT_EXPECT_EQ(inet6_addr_del(p.near, &NEAR, 64), 0);
    rtnl_unlock();
    KT_EXPECT(!ipv6_chk_mcast_addr(p.near, &sol));
    KT_EXPECT(ipv6_chk_mcast_addr(p.near, &ALL_NODES));
    p.down();
}

KTEST(mld, bench_listening_check_of_a_source_filtered_group)
{
    pair p;
    KT_ASSERT(p.up());
    dev_remove_pack(&far.ip6);
    inet6_dev *idev = __in6_dev_get(p.near);
    KT_ASSERT(idev != nullptr);
    rtnl_lock();
    for (u16 i = 1; i <= 8; i++) {
        const in6_addr g = addr6(0xff0e, 0, 0x100 + i);
        KT_EXPECT_EQ(ipv6_dev_mc_inc(p.near, &g), 0);
    }
    const in6_addr srcs[4] = {addr6(0x2001, 0xdb8, 0x21), addr6(0x2001, 0xdb8, 0x22), addr6(0x2001, 0xdb8, 0x23),
                              addr6(0x2001, 0xdb8, 0x24)};
    KT_EXPECT_EQ(ipv6_dev_mc_inc(p.near, &GROUP), 0);
    KT_EXPECT_EQ(mld_src_add(idev, &GROUP, MLD_MODE_EXCLUDE, 4, srcs, 1), 0);
    rtnl_unlock();
    const in6_addr from = addr6(0x2001, 0xdb8, 0x99);
    constexpr unsigned rounds = 32, batches = 5;
    int hits = 0;
    const unsigned long cost = ktest::smallest_per_op(batches, rounds, [&] {
        rcu_read_lock();
        hits += ipv6_mc_listening(p.near, &GROUP, &from);
        rcu_read_unlock();
    });
    KT_EXPECT_EQ(hits, (int)(rounds * batches));
    KT_EXPECT(!ipv6_mc_listening(p.near, &GROUP, &srcs[2]));
    printk("bench: mld ipv6_mc_listening 9 groups 4 sources %lu instructions\n", cost);
    rtnl_lock();
    (void)mld_src_del(idev, &GROUP, MLD_MODE_EXCLUDE, 4, srcs, 1);
    (void)ipv6_dev_mc_dec(p.near, &GROUP);
    for (u16 i = 1; i <= 8; i++) {
        const in6_addr g = addr6(0xff0e, 0, 0x100 + i);
        (void)ipv6_dev_mc_dec(p.near, &g);
    }
    rtnl_unlock();
    dev_add_pack(&far.ip6);
    p.down();
}
