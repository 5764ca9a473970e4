// ARP on the machine over the crossed ktnet pair: the near end holds
// 192.0.2.1/24, the far end plays the peer, sending with the ARP builder
// and watching what arrives through its own handlers. The first packet to
// a neighbour sends who-has and leaves once answered; a probe is answered
// to the prober without an entry; arp_accept and arp_ignore decide.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/delay.h>
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <uapi/in.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv4.h"

namespace {

using ktest::add_addr;
using ktest::ip4;

// What reached the far end: ARP frames with their fields, and IPv4 frames.
struct far_seen {
    ptype_handler arp, ip;
    int arps, ips;
    u16 op;
    u8 eth_dst[6], sha[6], tha[6];
    __be32 sip, tip;
};
far_seen far;

int far_arp_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    u8 b[28];
    if (skb_copy_bits(skb, 0, b, sizeof(b)) == 0) {
        far.arps++;
        far.op = (u16)(b[6] << 8 | b[7]);
        memcpy(far.sha, b + 8, 6);
        memcpy(&far.sip, b + 14, 4);
        memcpy(far.tha, b + 18, 6);
        memcpy(&far.tip, b + 24, 4);
        memcpy(far.eth_dst, skb_mac_header(skb), 6);
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

int far_ip_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    far.ips++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

template <typename Done> bool run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 100 && !done(); i++)
        msleep(10);
    return done();
}

// Lets the frames in flight land, for cases that expect nothing.
void settle()
{
    run_softirqs([] { return false; });
}

struct pair {
    net_device *near = nullptr, *far_dev = nullptr;
    bool up()
    {
        if (!ktnet_pair(&near, &far_dev))
            return false;
        // ARP builds and caches link headers: give the pair Ethernet's.
        near->header_ops = &eth_header_ops;
        far_dev->header_ops = &eth_header_ops;
        rtnl_lock();
        int err = dev_open(near, nullptr);
        if (!err)
            err = dev_open(far_dev, nullptr);
        if (!err)
            err = add_addr(near, ip4(192, 0, 2, 1), 24);
        rtnl_unlock();
        far = {};
        far.arp.type = cpu_to_be16(ETH_P_ARP);
        far.arp.dev = far_dev;
        far.arp.func = far_arp_rx;
        far.ip.type = cpu_to_be16(ETH_P_IP);
        far.ip.dev = far_dev;
        far.ip.func = far_ip_rx;
        dev_add_pack(&far.arp);
        dev_add_pack(&far.ip);
        return !err;
    }
    void down()
    {
        dev_remove_pack(&far.arp);
        dev_remove_pack(&far.ip);
        if (near)
            ktnet_unregister(near);
        if (far_dev)
            ktnet_unregister(far_dev);
    }
    // The far end sends an ARP packet to the near end.
    void send(u16 op, __be32 sip, __be32 tip, const u8 *eth_dst, const u8 *tha)
    {
        arp_send(op, ETH_P_ARP, tip, far_dev, sip, eth_dst, far_dev->dev_addr, tha);
    }
    u8 state_of(__be32 ip)
    {
        neighbour *n = neigh_lookup(&arp_tbl, &ip, near);
        if (!n)
            return 0xff;
        const u8 s = n->nud_state;
        neigh_release(n);
        return s;
    }
};

skbuff *ipv4_packet(net_device *dev, __be32 src, __be32 dst)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 *iph = static_cast<u8 *>(skb_put(skb, 28));
    memset(iph, 0, 28);
    iph[0] = 0x45;
    iph[3] = 28;
    iph[8] = 64;
    iph[9] = 17;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return skb;
}

} // namespace

KTEST(arp, first_packet_sends_who_has_and_leaves_once_answered)
{
    pair p;
    KT_ASSERT(p.up());
    const __be32 peer = ip4(192, 0, 2, 2);
    neighbour *n = neigh_create(&arp_tbl, &peer, p.near);
    KT_ASSERT(!IS_ERR(n));
    skbuff *skb = ipv4_packet(p.near, ip4(192, 0, 2, 1), peer);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(neigh_output(n, skb), 0);
    KT_EXPECT(run_softirqs([] { return far.arps > 0; }));
    KT_EXPECT_EQ(far.arps, 1);
    KT_EXPECT_EQ(far.op, ARPOP_REQUEST);
    KT_EXPECT_EQ(memcmp(far.eth_dst, p.near->broadcast, 6), 0);
    KT_EXPECT_EQ(far.sip, ip4(192, 0, 2, 1));
    KT_EXPECT_EQ(far.tip, peer);
    KT_EXPECT_EQ(memcmp(far.sha, p.near->dev_addr, 6), 0);
    KT_EXPECT_EQ(far.ips, 0);

    // The peer answers; the waiting packet follows to its address.
    p.send(ARPOP_REPLY, peer, ip4(192, 0, 2, 1), p.near->dev_addr, p.near->dev_addr);
    KT_EXPECT(run_softirqs([] { return far.ips > 0; }));
    KT_EXPECT_EQ(far.ips, 1);
    KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    KT_EXPECT_EQ(memcmp(n->ha, p.far_dev->dev_addr, 6), 0);
    KT_EXPECT_EQ(arp_state_to_flags(n), ATF_COM);
    neigh_release(n);
    p.down();
}

KTEST(arp, probe_is_answered_to_the_prober_and_creates_no_entry)
{
    pair p;
    KT_ASSERT(p.up());
    p.send(ARPOP_REQUEST, 0, ip4(192, 0, 2, 1), nullptr, nullptr);
    KT_EXPECT(run_softirqs([] { return far.arps > 0; }));
    KT_EXPECT_EQ(far.arps, 1);
    KT_EXPECT_EQ(far.op, ARPOP_REPLY);
    KT_EXPECT_EQ(far.tip, 0u);
    KT_EXPECT_EQ(far.sip, ip4(192, 0, 2, 1));
    KT_EXPECT_EQ(memcmp(far.eth_dst, p.far_dev->dev_addr, 6), 0);
    KT_EXPECT_EQ(memcmp(far.tha, p.far_dev->dev_addr, 6), 0);
    KT_EXPECT_EQ(p.state_of(0), 0xff);
    p.down();
}

KTEST(arp, arp_ignore_one_leaves_another_interfaces_address_unanswered)
{
    pair p;
    KT_ASSERT(p.up());
    // The far end holds 198.51.100.1: an address of this host on another
    // interface than the one the probe arrives on.
    rtnl_lock();
    KT_EXPECT_EQ(add_addr(p.far_dev, ip4(198, 51, 100, 1), 24), 0);
    rtnl_unlock();
    in_device *in_dev = __in_dev_get_rtnl(p.near);
    p.send(ARPOP_REQUEST, 0, ip4(198, 51, 100, 1), nullptr, nullptr);
    // Answered by default.
    KT_EXPECT(run_softirqs([] { return far.arps > 0; }));
    KT_EXPECT_EQ(far.arps, 1);
    in_dev->cnf.data[IPV4_DEVCONF_ARP_IGNORE - 1] = 1;
    far.arps = 0;
    p.send(ARPOP_REQUEST, 0, ip4(198, 51, 100, 1), nullptr, nullptr);
    settle();
    KT_EXPECT_EQ(far.arps, 0);
    // Its own address is still answered.
    far.arps = 0;
    p.send(ARPOP_REQUEST, 0, ip4(192, 0, 2, 1), nullptr, nullptr);
    KT_EXPECT(run_softirqs([] { return far.arps > 0; }));
    KT_EXPECT_EQ(far.arps, 1);
    in_dev->cnf.data[IPV4_DEVCONF_ARP_IGNORE - 1] = 0;
    p.down();
}

KTEST(arp, arp_accept_decides_about_unsolicited_packets)
{
    pair p;
    KT_ASSERT(p.up());
    in_device *in_dev = __in_dev_get_rtnl(p.near);
    const __be32 s1 = ip4(192, 0, 2, 9), s2 = ip4(192, 0, 2, 10);
    // Off: an unsolicited reply and a gratuitous request leave no entry.
    p.send(ARPOP_REPLY, s1, ip4(192, 0, 2, 1), p.near->dev_addr, p.near->dev_addr);
    p.send(ARPOP_REQUEST, s2, s2, nullptr, nullptr);
    settle();
    KT_EXPECT_EQ(p.state_of(s1), 0xff);
    KT_EXPECT_EQ(p.state_of(s2), 0xff);
    // On: the gratuitous request creates a stale entry, the reply a reachable one.
    in_dev->cnf.data[IPV4_DEVCONF_ARP_ACCEPT - 1] = 1;
    p.send(ARPOP_REQUEST, s2, s2, nullptr, nullptr);
    p.send(ARPOP_REPLY, s1, ip4(192, 0, 2, 1), p.near->dev_addr, p.near->dev_addr);
    KT_EXPECT(run_softirqs([&] { return p.state_of(s1) != 0xff && p.state_of(s2) != 0xff; }));
    KT_EXPECT_EQ(p.state_of(s2), NUD_STALE);
    KT_EXPECT_EQ(p.state_of(s1), NUD_REACHABLE);
    in_dev->cnf.data[IPV4_DEVCONF_ARP_ACCEPT - 1] = 0;
    p.down();
}
