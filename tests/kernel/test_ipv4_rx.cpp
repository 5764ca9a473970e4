// IPv4 receive and forwarding on the machine over two crossed ktnet pairs:
// the near ends hold 192.0.2.1/24 and 198.51.100.1/24, the far ends play
// the hosts of those links, sending Ethernet frames and watching what
// arrives. Delivery to a fake protocol, an unserved protocol counted, TCP
// (which nothing serves here) refused with protocol unreachable unless an
// inbound policy blocks it, the reverse-path check, forwarding on and off
// through the receiving interface's own setting, and the paths' cost in
// guest instructions.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>
#include <morvu/rcupdate.h>
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/neighbour.h>
#include <net/ip_fib.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/icmp.h>
#include <net/xfrm.h>
#include <uapi/in.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"
#include "ktest_threads.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

constexpr u8 FAKE_PROTO = 253, UNSERVED_PROTO = 254;

// What reached the far ends and the fake protocol.
struct seen_state {
    ptype_handler ip1, ip2;
    int far1_ips, far2_ips;
    u8 far1_head[28]; // the last packet's IP header and 8 bytes after it
    u8 far2_ttl;
    bool far2_sum_ok;
    int delivered;
    int delivered_len;
};
seen_state seen;

int far_ip_rx(skbuff *skb, net_device *dev, ptype_handler *pt, net_device *)
{
    if (pt == &seen.ip2) {
        seen.far2_ips++;
        u8 h[20];
        if (skb_copy_bits(skb, 0, h, sizeof(h)) == 0) {
            seen.far2_ttl = h[8];
            seen.far2_sum_ok = csum_fold(csum_partial(h, 20, 0)) == 0;
        }
    } else if (pt == &seen.ip1) {
        seen.far1_ips++;
        (void)skb_copy_bits(skb, 0, seen.far1_head, sizeof(seen.far1_head));
    }
    (void)dev;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

int fake_rcv(skbuff *skb)
{
    seen.delivered++;
    seen.delivered_len = (int)skb->len;
    kfree_skb(skb);
    return 0;
}
const net_protocol fake_proto = {.handler = fake_rcv, .err_handler = nullptr, .flags = NET_PROTO_NETNS_OK};

template <typename Done> bool run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 100 && !done(); i++)
        msleep(10);
    return done();
}

void settle()
{
    run_softirqs([] { return false; });
}

u64 stat(int field) { return ip_stats_read(&init_net, field); }

struct links {
    net_device *n1 = nullptr, *f1 = nullptr, *n2 = nullptr, *f2 = nullptr;
    net_device *all[4] = {};
    bool up()
    {
        if (!ktnet_pair(&n1, &f1) || !ktnet_pair(&n2, &f2))
            return false;
        all[0] = n1, all[1] = f1, all[2] = n2, all[3] = f2;
        for (net_device *d : all)
            d->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = 0;
        for (net_device *d : all)
            if (!err)
                err = dev_open(d, nullptr);
        if (!err)
            err = add_addr(n1, ip4(192, 0, 2, 1), 24);
        if (!err)
            err = add_addr(n2, ip4(198, 51, 100, 1), 24);
        rtnl_unlock();
        seen = {};
        seen.ip1.type = seen.ip2.type = cpu_to_be16(ETH_P_IP);
        seen.ip1.dev = f1;
        seen.ip2.dev = f2;
        seen.ip1.func = seen.ip2.func = far_ip_rx;
        dev_add_pack(&seen.ip1);
        dev_add_pack(&seen.ip2);
        return !err && inet_add_protocol(&fake_proto, FAKE_PROTO) == 0;
    }
    void down()
    {
        inet_del_protocol(&fake_proto, FAKE_PROTO);
        dev_remove_pack(&seen.ip1);
        dev_remove_pack(&seen.ip2);
        neigh_ifdown(&arp_tbl, n2);
        for (net_device *d : all)
            if (d)
                ktnet_unregister(d);
    }
    // A datagram sent by the first link's host to the near end.
    void send(__be32 src, __be32 dst, u8 proto, u8 ttl = 64, unsigned int payload = 16)
    {
        skbuff *skb = alloc_skb(128 + payload, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        skb_reset_mac_header(skb);
        u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
        memcpy(eth, n1->dev_addr, 6);
        memcpy(eth + 6, f1->dev_addr, 6);
        eth[12] = 0x08;
        eth[13] = 0x00;
        skb_set_network_header(skb, ETH_HLEN);
        u8 *p = static_cast<u8 *>(skb_put(skb, 20 + payload));
        memset(p, 0x5a, 20 + payload);
        iphdr *iph = reinterpret_cast<iphdr *>(p);
        iph->version_ihl = 0x45;
        iph->tos = 0;
        iph->tot_len = cpu_to_be16((u16)(20 + payload));
        iph->id = cpu_to_be16(1);
        iph->frag_off = 0;
        iph->ttl = ttl;
        iph->protocol = proto;
        iph->saddr = src;
        iph->daddr = dst;
        ip_send_check(iph);
        skb->dev = f1;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        (void)dev_queue_xmit(skb);
    }
    void set_conf(net_device *dev, int index, int v)
    {
        __in_dev_get_rtnl(dev)->cnf.data[index - 1] = v;
    }
    // The first link's host as a permanent neighbour, so that answers to
    // it leave at once.
    bool host_neighbour()
    {
        const __be32 host = ip4(192, 0, 2, 2);
        neighbour *n = __neigh_create(&arp_tbl, &host, n1, true);
        if (IS_ERR(n))
            return false;
        const int err = neigh_update(n, f1->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
        neigh_release(n);
        return err == 0;
    }
};

// An inbound policy that blocks TCP from the first link's host.
xfrm_policy *block_tcp_from_host()
{
    xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = 2;
    p->selector.family = 2;
    p->selector.saddr.a4 = ip4(192, 0, 2, 2);
    p->selector.prefixlen_s = 32;
    p->selector.daddr.a4 = ip4(192, 0, 2, 1);
    p->selector.prefixlen_d = 32;
    p->selector.proto = IPPROTO_TCP;
    p->action = XFRM_POLICY_BLOCK;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    if (xfrm_policy_insert(XFRM_POLICY_IN, p, 0)) {
        xfrm_pol_put(p);
        return nullptr;
    }
    return p;
}

} // namespace

KTEST(ipv4_rx, local_frames_reach_their_protocol_and_unserved_ones_are_counted)
{
    links l;
    KT_ASSERT(l.up());
    const __be32 host = ip4(192, 0, 2, 2), me = ip4(192, 0, 2, 1);
    const u64 in = stat(IPSTATS_MIB_INPKTS), delivers = stat(IPSTATS_MIB_INDELIVERS),
              unknown = stat(IPSTATS_MIB_INUNKNOWNPROTOS);
    l.send(host, me, FAKE_PROTO, 64, 30);
    KT_EXPECT(run_softirqs([] { return seen.delivered > 0; }));
    KT_EXPECT_EQ(seen.delivered, 1);
    KT_EXPECT_EQ(seen.delivered_len, 30);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INDELIVERS) - delivers, 1u);
    KT_EXPECT(stat(IPSTATS_MIB_INPKTS) - in >= 1);

    l.send(host, me, UNSERVED_PROTO);
    KT_EXPECT(run_softirqs([&] { return stat(IPSTATS_MIB_INUNKNOWNPROTOS) != unknown; }));
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, 1u);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INDELIVERS) - delivers, 1u);
    KT_EXPECT_EQ(seen.delivered, 1);
    l.down();
}

KTEST(ipv4_rx, tcp_is_refused_with_protocol_unreachable_unless_an_inbound_policy_blocks_it)
{
    links l;
    KT_ASSERT(l.up());
    KT_ASSERT(l.host_neighbour());
    const __be32 host = ip4(192, 0, 2, 2), me = ip4(192, 0, 2, 1);
    const u64 unknown = stat(IPSTATS_MIB_INUNKNOWNPROTOS);
    l.send(host, me, IPPROTO_TCP, 64, 20);
    KT_EXPECT(run_softirqs([] { return seen.far1_ips > 0; }));
    KT_EXPECT_EQ(seen.far1_ips, 1);
    // ICMP from us to the host: destination unreachable, protocol.
    const u8 *h = seen.far1_head;
    KT_EXPECT(h[9] == IPPROTO_ICMP && !memcmp(h + 12, &me, 4) && !memcmp(h + 16, &host, 4));
    KT_EXPECT(h[20] == ICMP_DEST_UNREACH && h[21] == ICMP_PROT_UNREACH);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, 1u);
    KT_EXPECT_EQ(seen.delivered, 0);

    // A policy refusing the segment: no answer, and not counted as unknown.
    xfrm_policy *p = block_tcp_from_host();
    KT_ASSERT(p);
    l.send(host, me, IPPROTO_TCP, 64, 20);
    settle();
    KT_EXPECT_EQ(seen.far1_ips, 1);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, 1u);
    // Other protocols from the host pass it by.
    l.send(host, me, FAKE_PROTO);
    KT_EXPECT(run_softirqs([] { return seen.delivered > 0; }));
    KT_EXPECT_EQ(seen.delivered, 1);
    KT_EXPECT_EQ(xfrm_policy_delete(p, XFRM_POLICY_IN), 0);
    xfrm_pol_put(p);
    l.down();
}

KTEST(ipv4_rx, source_behind_another_interface_fails_the_reverse_path_check)
{
    links l;
    KT_ASSERT(l.up());
    in_device_conf *all = ipv4_devconf_all(&init_net);
    const int rp_all = all->data[IPV4_DEVCONF_RP_FILTER - 1];
    all->data[IPV4_DEVCONF_RP_FILTER - 1] = 1;
    l.set_conf(l.n1, IPV4_DEVCONF_RP_FILTER, 1);
    const unsigned int rpf = net_stats_read(&init_net, NET_MIB_IP_REVERSE_PATH_FILTER);
    // 198.51.100.7 is routed via the second link but arrives on the first.
    l.send(ip4(198, 51, 100, 7), ip4(192, 0, 2, 1), FAKE_PROTO);
    KT_EXPECT(run_softirqs([&] { return net_stats_read(&init_net, NET_MIB_IP_REVERSE_PATH_FILTER) != rpf; }));
    KT_EXPECT_EQ(net_stats_read(&init_net, NET_MIB_IP_REVERSE_PATH_FILTER) - rpf, 1u);
    KT_EXPECT_EQ(seen.delivered, 0);
    // From its own link the same datagram is delivered.
    l.send(ip4(192, 0, 2, 2), ip4(192, 0, 2, 1), FAKE_PROTO);
    KT_EXPECT(run_softirqs([] { return seen.delivered > 0; }));
    KT_EXPECT_EQ(seen.delivered, 1);
    all->data[IPV4_DEVCONF_RP_FILTER - 1] = rp_all;
    l.down();
}

KTEST(ipv4_rx, forwarding_follows_the_receiving_interfaces_setting)
{
    links l;
    KT_ASSERT(l.up());
    const __be32 far_host = ip4(198, 51, 100, 2);
    neighbour *n = __neigh_create(&arp_tbl, &far_host, l.n2, true);
    KT_ASSERT(!IS_ERR(n));
    KT_EXPECT_EQ(neigh_update(n, l.f2->dev_addr, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
                 0);
    neigh_release(n);

    // Off (the default): nothing leaves the second link.
    const u64 fwd = stat(IPSTATS_MIB_OUTFORWDATAGRAMS);
    l.send(ip4(192, 0, 2, 2), far_host, FAKE_PROTO);
    settle();
    KT_EXPECT_EQ(seen.far2_ips, 0);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTFORWDATAGRAMS), fwd);

    // On for the receiving interface only: forwarded with TTL - 1 and a
    // checksum still right.
    rtnl_lock();
    l.set_conf(l.n1, IPV4_DEVCONF_FORWARDING, 1);
    rt_cache_invalidate_all(&init_net);
    rtnl_unlock();
    l.send(ip4(192, 0, 2, 2), far_host, FAKE_PROTO, 64);
    KT_EXPECT(run_softirqs([] { return seen.far2_ips > 0; }));
    KT_EXPECT_EQ(seen.far2_ips, 1);
    KT_EXPECT_EQ(seen.far2_ttl, 63);
    KT_EXPECT(seen.far2_sum_ok);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 1u);
    // TTL 1 goes no further and counts a header error.
    const u64 hdr = stat(IPSTATS_MIB_INHDRERRORS);
    l.send(ip4(192, 0, 2, 2), far_host, FAKE_PROTO, 1);
    settle();
    KT_EXPECT_EQ(seen.far2_ips, 1);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS) - hdr, 1u);
    // Loopback from the wire is a martian, neither delivered nor forwarded.
    const u32 martians = rt_cache_stats.in_martian_dst;
    l.send(ip4(192, 0, 2, 2), ip4(127, 0, 0, 1), FAKE_PROTO);
    settle();
    KT_EXPECT_EQ(rt_cache_stats.in_martian_dst - martians, 1u);
    KT_EXPECT_EQ(seen.delivered, 0);
    KT_EXPECT_EQ(seen.far2_ips, 1);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, 1u);

    rtnl_lock();
    l.set_conf(l.n1, IPV4_DEVCONF_FORWARDING, 0);
    rt_cache_invalidate_all(&init_net);
    rtnl_unlock();
    l.down();
}

namespace {

int keep_input(skbuff *) { return 0; }
int keep_output(net_namespace *, sock *, skbuff *) { return 0; }

} // namespace

KTEST(ipv4_rx, validation_and_forwarding_cost)
{
    links l;
    KT_ASSERT(l.up());
    // Routes already attached, whose operations keep the packet: what is
    // measured is validation with its route, and forwarding to the output.
    static ipv4_route in_rt, fwd_rt;
    in_rt = {};
    in_rt.rt_type = RTN_LOCAL;
    in_rt.dst.input = keep_input;
    fwd_rt = {};
    fwd_rt.rt_type = RTN_UNICAST;
    fwd_rt.dst.dev = l.n2;
    fwd_rt.dst.ops = &ipv4_dst_ops;
    fwd_rt.dst.output = keep_output;
    dst_init_metrics(&fwd_rt.dst, dst_default_metrics.metrics, true);

    skbuff *skb = alloc_skb(192, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 64));
    memset(p, 0, 64);
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16(64);
    iph->ttl = 64;
    iph->protocol = FAKE_PROTO;
    iph->saddr = ip4(192, 0, 2, 2);
    iph->daddr = ip4(198, 51, 100, 2);
    ip_send_check(iph);
    skb->dev = l.n1;
    skb->iif = l.n1->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = PACKET_HOST;

    constexpr unsigned rounds = 32, batches = 5;
    rcu_read_lock();
    skb_dst_set_noref(skb, &in_rt.dst);
    KT_EXPECT_EQ(ip_rcv_packet(skb, l.n1, &ip_packet_type, l.n1), 0);
    const unsigned long rcv = ktest::smallest_per_op(batches, rounds, [&] {
        (void)ip_rcv_packet(skb, l.n1, &ip_packet_type, l.n1);
    });
    skb_dst_set_noref(skb, &fwd_rt.dst);
    KT_EXPECT_EQ(ip_forward_packet(skb), 0);
    KT_EXPECT_EQ(iph->ttl, 63);
    const unsigned long fwd = ktest::smallest_per_op(batches, rounds, [&] {
        iph->ttl = 64;
        (void)ip_forward_packet(skb);
    });
    rcu_read_unlock();
    skb->dst_ref = 0;
    kfree_skb(skb);
    printk("bench: ipv4_rx ip_rcv_packet validation of a 64-byte packet with its route %lu instructions, "
           "ip_forward_packet to the route's output %lu\n",
           rcv, fwd);
    l.down();
}

namespace {

int counted_inputs;
int count_input(skbuff *)
{
    counted_inputs++;
    return 0;
}

} // namespace

// The header sum over headers whose words carry out of 32 bits, with and
// without options: a sound header passes, one flipped bit in any word is
// a checksum error and the packet goes no further; every packet counts as
// received.
KTEST(ipv4_rx, header_sum_accepts_sound_headers_and_refuses_any_flipped_bit)
{
    links l;
    KT_ASSERT(l.up());
    static ipv4_route in_rt;
    in_rt = {};
    in_rt.rt_type = RTN_LOCAL;
    in_rt.dst.input = count_input;
    struct header_case {
        u8 ihl, tos, ttl;
        u16 id, frag;
        __be32 saddr, daddr;
        u32 option; // the option word when ihl is 6 (NOPs)
    };
    static const header_case cases[] = {
        {5, 0, 64, 1, 0, ip4(192, 0, 2, 2), ip4(198, 51, 100, 2), 0},
        {5, 0xff, 0xff, 0xffff, 0x4000, ip4(223, 255, 255, 254), ip4(223, 255, 255, 253), 0},
        {5, 0xfc, 0xfe, 0xfffe, 0x5fff, ip4(203, 255, 254, 255), ip4(254, 255, 255, 255), 0},
        {6, 0, 64, 7, 0, ip4(192, 0, 2, 2), ip4(198, 51, 100, 2), 0x01010100},
        {6, 0xff, 0xff, 0xffff, 0x4000, ip4(223, 255, 255, 254), ip4(223, 255, 255, 253), 0x01010101},
    };
    rcu_read_lock();
    for (const header_case &c : cases) {
        const unsigned int hlen = c.ihl * 4u, total = hlen + 8;
        // Each word of the header, then the sound header once more.
        for (unsigned int flip = 0; flip <= hlen / 4; flip++) {
            skbuff *skb = alloc_skb(192, GFP_KERNEL);
            KT_ASSERT(skb);
            skb_reserve(skb, 64);
            skb_reset_network_header(skb);
            u8 *p = static_cast<u8 *>(skb_put(skb, total));
            memset(p, 0, total);
            iphdr *iph = reinterpret_cast<iphdr *>(p);
            iph->version_ihl = (u8)(0x40 | c.ihl);
            iph->tos = c.tos;
            iph->tot_len = cpu_to_be16((u16)total);
            iph->id = cpu_to_be16(c.id);
            iph->frag_off = cpu_to_be16(c.frag);
            iph->ttl = c.ttl;
            iph->protocol = FAKE_PROTO;
            iph->saddr = c.saddr;
            iph->daddr = c.daddr;
            if (c.ihl == 6)
                put_unaligned_be32(c.option, p + 20);
            ip_send_check(iph);
            // Bit 4 of the word's last byte: not the version, and the
            // length still reads as it did.
            const bool bad = flip < hlen / 4;
            if (bad)
                p[flip * 4 + 3] ^= 0x10;
            skb->dev = l.n1;
            skb->iif = l.n1->ifindex;
            skb->protocol = cpu_to_be16(ETH_P_IP);
            skb->pkttype = PACKET_HOST;
            skb_dst_set_noref(skb, &in_rt.dst);
            const u64 sums = stat(IPSTATS_MIB_CSUMERRORS), hdr = stat(IPSTATS_MIB_INHDRERRORS),
                      in = stat(IPSTATS_MIB_INPKTS), octets = stat(IPSTATS_MIB_INOCTETS);
            const int before = counted_inputs;
            const int ret = ip_rcv_packet(skb, l.n1, &ip_packet_type, l.n1);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_INPKTS) - in, 1u);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_INOCTETS) - octets, (u64)total);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS) - hdr, bad ? 1u : 0u);
            KT_EXPECT_EQ(stat(IPSTATS_MIB_CSUMERRORS) - sums, bad ? 1u : 0u);
            KT_EXPECT_EQ(counted_inputs - before, bad ? 0 : 1);
            // Delivered, the buffer is still ours; refused, it was freed.
            if (counted_inputs != before) {
                KT_EXPECT_EQ(ret, 0);
                skb->dst_ref = 0;
                kfree_skb(skb);
            }
        }
    }
    // A wrong version or a header length below 20 is a header error too,
    // counted as received, whatever the sum.
    static const u8 refused[] = {0x65, 0x44};
    for (const u8 version_ihl : refused) {
        skbuff *skb = alloc_skb(192, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        u8 *p = static_cast<u8 *>(skb_put(skb, 28));
        memset(p, 0, 28);
        iphdr *iph = reinterpret_cast<iphdr *>(p);
        iph->version_ihl = version_ihl;
        iph->tot_len = cpu_to_be16(28);
        iph->ttl = 64;
        ip_send_check(iph);
        skb->dev = l.n1;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->pkttype = PACKET_HOST;
        const u64 hdr = stat(IPSTATS_MIB_INHDRERRORS), in = stat(IPSTATS_MIB_INPKTS),
                  octets = stat(IPSTATS_MIB_INOCTETS);
        KT_EXPECT_EQ(ip_rcv_packet(skb, l.n1, &ip_packet_type, l.n1), 1);
        KT_EXPECT_EQ(stat(IPSTATS_MIB_INPKTS) - in, 1u);
        KT_EXPECT_EQ(stat(IPSTATS_MIB_INOCTETS) - octets, 28u);
        KT_EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS) - hdr, 1u);
    }
    rcu_read_unlock();
    l.down();
}

namespace {

// The packets the batch's routes took in, by identification, in order.
skbuff *batch_taken[8];
u16 batch_ids[8];
unsigned int batch_count;
int take_input(skbuff *skb)
{
    if (batch_count < 8) {
        batch_taken[batch_count] = skb;
        batch_ids[batch_count++] = be16_to_cpu(ip_hdr(skb)->id);
    }
    return 0;
}

// A 28-byte datagram with its route attached, as the batch gets it.
skbuff *batch_packet(net_device *dev, u16 id, ipv4_route *rt, u8 version_ihl = 0x45)
{
    skbuff *skb = alloc_skb(192, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 28));
    memset(p, 0, 28);
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    iph->version_ihl = version_ihl;
    iph->tot_len = cpu_to_be16(28);
    iph->id = cpu_to_be16(id);
    iph->ttl = 64;
    iph->protocol = FAKE_PROTO;
    iph->saddr = ip4(192, 0, 2, 2);
    iph->daddr = ip4(192, 0, 2, 1);
    ip_send_check(iph);
    skb->dev = dev;
    skb->iif = dev->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = PACKET_HOST;
    skb_dst_set_noref(skb, &rt->dst);
    return skb;
}

} // namespace

// A batch over two devices and two routes, with refused packets between
// and a shared buffer: every sound packet reaches its route once, in
// order (a copy in the shared one's place), and the refused are freed.
KTEST(ipv4_rx, a_batch_delivers_its_sound_packets_in_order_across_routes_and_devices)
{
    links l;
    KT_ASSERT(l.up());
    static ipv4_route a, b;
    a = {};
    b = {};
    a.rt_type = b.rt_type = RTN_LOCAL;
    a.dst.input = b.dst.input = take_input;
    batch_count = 0;
    LIST_HEAD(batch);
    struct {
        net_device *dev;
        ipv4_route *rt;
        u8 version_ihl;
    } const plan[] = {
        {l.n1, &a, 0x45}, {l.n1, &a, 0x65}, {l.n1, &a, 0x45}, {l.n1, &b, 0x45},
        {l.n2, &a, 0x45}, {l.n2, &b, 0x44}, {l.n2, &a, 0x45},
    };
    skbuff *shared = nullptr;
    for (unsigned int i = 0; i < ARRAY_SIZE(plan); i++) {
        skbuff *skb = batch_packet(plan[i].dev, (u16)(i + 1), plan[i].rt, plan[i].version_ihl);
        KT_ASSERT(skb);
        if (i == 2) {
            // Held by us as well: the batch works on a copy.
            shared = skb_get(skb);
        }
        list_add_tail(reinterpret_cast<list_head *>(skb), &batch);
    }
    const u64 hdr = stat(IPSTATS_MIB_INHDRERRORS), in = stat(IPSTATS_MIB_INPKTS);
    rcu_read_lock();
    ip_rcv_packet_list(&batch, &ip_packet_type, l.n1);
    rcu_read_unlock();
    KT_EXPECT(list_empty(&batch));
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INPKTS) - in, 7u);
    KT_EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS) - hdr, 2u);
    static const u16 expected[] = {1, 3, 4, 5, 7};
    KT_EXPECT_EQ(batch_count, ARRAY_SIZE(expected));
    for (unsigned int i = 0; i < batch_count && i < ARRAY_SIZE(expected); i++) {
        KT_EXPECT_EQ(batch_ids[i], expected[i]);
        // Taken off the list before its input.
        KT_EXPECT(batch_taken[i]->next == nullptr);
    }
    if (batch_count > 1) {
        KT_EXPECT(batch_taken[1] != shared);
        KT_EXPECT_EQ(refcount_read(&shared->users), 1u);
    }
    for (unsigned int i = 0; i < batch_count; i++) {
        batch_taken[i]->dst_ref = 0;
        kfree_skb(batch_taken[i]);
    }
    kfree_skb(shared);
    l.down();
}

namespace {

// A SYN from the first link's host to 192.0.2.1 as local delivery gets it:
// data at the IP header, its route attached (the caller holds the RCU
// read lock), the control block as validation leaves it.
skbuff *syn_for_delivery(links &l)
{
    skbuff *skb = alloc_skb(192, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_mac_header(skb);
    u8 *eth = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
    memcpy(eth, l.n1->dev_addr, 6);
    memcpy(eth + 6, l.f1->dev_addr, 6);
    eth[12] = 0x08;
    eth[13] = 0x00;
    __skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40));
    memset(p, 0, 40);
    iphdr *iph = reinterpret_cast<iphdr *>(p);
    iph->version_ihl = 0x45;
    iph->tot_len = cpu_to_be16(40);
    iph->frag_off = cpu_to_be16(0x4000);
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = ip4(192, 0, 2, 2);
    iph->daddr = ip4(192, 0, 2, 1);
    ip_send_check(iph);
    p[20 + 13] = 0x02; // SYN
    p[20 + 12] = 5 << 4;
    skb_set_transport_header(skb, 20);
    skb->dev = l.n1;
    skb->iif = l.n1->ifindex;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkttype = PACKET_HOST;
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    IPCB(skb)->iif = l.n1->ifindex;
    if (ip_route_input_noref(skb, iph->daddr, iph->saddr, 0, l.n1)) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

// The smallest cost of local delivery of a SYN over rounds of one; the
// replies that reached the host, waiting for expect of them (softirqs may
// have been left to ksoftirqd).
unsigned long refusal_cost(links &l, int rounds, int *replied, int expect)
{
    unsigned long best = ~0ul;
    const int before = seen.far1_ips;
    for (int i = 0; i < rounds; i++) {
        local_bh_disable();
        rcu_read_lock();
        skbuff *skb = syn_for_delivery(l);
        if (skb) {
            const unsigned long t0 = ktest::tb();
            (void)ipv4_local_deliver_entry(skb);
            const unsigned long t = ktest::tb() - t0;
            best = t < best ? t : best;
        }
        rcu_read_unlock();
        local_bh_enable();
        (void)run_softirqs([] { return true; });
    }
    if (expect)
        (void)run_softirqs([&] { return seen.far1_ips - before >= expect; });
    *replied = seen.far1_ips - before;
    return ktest::per_op(best, 1);
}

} // namespace

KTEST(ipv4_rx, tcp_refusal_cost)
{
    links l;
    KT_ASSERT(l.up());
    KT_ASSERT(l.host_neighbour());
    icmp_net_conf *conf = icmp_conf(&init_net);
    const int mask = conf->sysctl_icmp_ratemask;
    // Unlimited: every round answers.
    conf->sysctl_icmp_ratemask = 0;
    int replied = 0;
    const unsigned long open = refusal_cost(l, 8, &replied, 8);
    KT_EXPECT_EQ(replied, 8);
    // Limited, with the namespace-wide credit not coming back: refusals
    // spend it (and the host's own tokens), then nothing is sent, nor
    // routed.
    conf->sysctl_icmp_ratemask = mask;
    const int per_sec = sysctl_icmp_msgs_per_sec;
    sysctl_icmp_msgs_per_sec = 0;
    for (int i = 0; i < 200 && READ_ONCE(icmp_global.credit); i++)
        (void)refusal_cost(l, 1, &replied, 0);
    KT_EXPECT_EQ(READ_ONCE(icmp_global.credit), 0u);
    settle(); // the last replies land before the count starts
    const int before = seen.far1_ips;
    const unsigned long closed = refusal_cost(l, 8, &replied, 0);
    settle();
    sysctl_icmp_msgs_per_sec = per_sec;
    KT_EXPECT_EQ(seen.far1_ips - before, 0);
    printk("bench: ipv4_rx TCP SYN refused, ip_local_deliver to the ICMP reply queued %lu instructions, "
           "with the rate limit closed %lu\n",
           open, closed);
    l.down();
}
