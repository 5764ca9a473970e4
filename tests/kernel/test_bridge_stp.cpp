// The spanning tree on the machine: two bridges joined by two crossed
// ktnet pairs, a loop, with the kernel engine on both. BPDUs go out as
// 802.2 frames and come back in through the STP handler; the non-root
// bridge blocks one of its ports and a broadcast does not circle. The
// times are cut short so that the tree settles within a second or two.
#include <morvu/ktest.h>
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv6.h"

namespace {

struct loop_rig {
    ktest::ipv6_quiet quiet; // first: before any device is made
    // pa[i] (on bridge a) and pb[i] (on bridge b) are the two ends of link i.
    net_device *pa[2]{}, *pb[2]{};
    net_device *deva = nullptr, *devb = nullptr;
    bridge_priv *a = nullptr, *b = nullptr;

    static bridge_priv *make_bridge(const char *name, net_device **dev)
    {
        if (br_bridge_create(&init_net, name))
            return nullptr;
        *dev = __dev_get_by_name(&init_net, name);
        return *dev ? static_cast<bridge_priv *>(netdev_priv(*dev)) : nullptr;
    }

    static void quicken(bridge_priv *br)
    {
        br_lock_bh(br);
        br_apply_forward_delay(br, 30);
        br->hello_time = br->bridge_hello_time = 20;
        br_unlock_bh(br);
    }

    bool make()
    {
        for (int i = 0; i < 2; i++) {
            if (!ktnet_pair(&pa[i], &pb[i]))
                return false;
            // BPDUs are built by the device's header routine, which the
            // bare ktnet device lacks.
            pa[i]->header_ops = pb[i]->header_ops = &eth_header_ops;
        }
        rtnl_lock();
        a = make_bridge("ktstpa", &deva);
        b = make_bridge("ktstpb", &devb);
        bool ok = a && b;
        for (int i = 0; ok && i < 2; i++)
            ok = dev_open(pa[i], nullptr) == 0 && dev_open(pb[i], nullptr) == 0 &&
                 br_port_enslave(a, pa[i], nullptr) == 0 && br_port_enslave(b, pb[i], nullptr) == 0;
        if (ok) {
            // a is the root whatever the port addresses.
            br_set_bridge_priority(a, 0x1000);
            ok = br_stp_set_mode(a, 1, nullptr) == 0 && br_stp_set_mode(b, 1, nullptr) == 0;
        }
        if (ok) {
            quicken(a);
            quicken(b);
            ok = dev_open(deva, nullptr) == 0 && dev_open(devb, nullptr) == 0;
        }
        rtnl_unlock();
        return ok;
    }

    ~loop_rig()
    {
        rtnl_lock();
        net_device *devs[] = {deva, devb};
        for (net_device *d : devs) {
            if (!d)
                continue;
            dev_close(d);
            LIST_HEAD(kill);
            br_bridge_destroy(d, &kill);
            unregister_netdevice_many(&kill);
        }
        rtnl_unlock();
        for (int i = 0; i < 2; i++) {
            if (pa[i]) {
                pa[i]->header_ops = nullptr;
                ktnet_unregister(pa[i]);
            }
            if (pb[i]) {
                pb[i]->header_ops = nullptr;
                ktnet_unregister(pb[i]);
            }
        }
    }
};

// Waits up to ms for done(), running softirqs as it goes.
template <typename Done> bool wait_for(unsigned int ms, Done done)
{
    for (unsigned int t = 0; t < ms && !done(); t += 10) {
        local_bh_disable();
        local_bh_enable();
        softirq_run_pending();
        msleep(10);
    }
    return done();
}

bool forwarding(const net_device *dev)
{
    rtnl_lock();
    const bridge_port *p = br_port_get_rtnl(dev);
    bool fwd = p && p->state == BR_STATE_FORWARDING;
    rtnl_unlock();
    return fwd;
}

} // namespace

KTEST(bridge_stp, loop_of_two_bridges_blocks_one_port_and_stops_broadcast_circling)
{
    loop_rig r;
    KT_ASSERT(r.make());
    KT_EXPECT_EQ(r.a->stp_state, BR_KERNEL_STP);
    KT_EXPECT_EQ(r.a->bridge_forward_delay, 30u);
    // Both of a's ports and b's root port reach forwarding.
    KT_ASSERT(wait_for(3000, [&] { return forwarding(r.pa[0]) && forwarding(r.pa[1]) && r.b->root_port; }));
    KT_ASSERT(wait_for(3000, [&] {
        return forwarding(r.pb[0]) != forwarding(r.pb[1]) && (forwarding(r.pb[0]) || forwarding(r.pb[1]));
    }));
    KT_EXPECT(br_is_root(r.a));
    KT_EXPECT(!br_is_root(r.b));
    KT_EXPECT_EQ(memcmp(&r.b->root_id, &r.a->bridge_id_, 8), 0);
    rtnl_lock();
    bridge_port *b0 = br_port_get_rtnl(r.pb[0]), *b1 = br_port_get_rtnl(r.pb[1]);
    const bridge_port *root = r.b->root_port == b0->port_no ? b0 : b1;
    const bridge_port *other = root == b0 ? b1 : b0;
    KT_EXPECT_EQ(other->state, BR_STATE_BLOCKING);
    KT_EXPECT(other->stp_counters[BR_STP_CONFIG_RX] > 0);
    KT_EXPECT(root->stp_counters[BR_STP_CONFIG_RX] > 0);
    rtnl_unlock();
    KT_EXPECT(netif_carrier_ok(r.deva));
    KT_EXPECT(netif_carrier_ok(r.devb));

    // A broadcast from a's host crosses once: b's host sees it once, and
    // nothing comes back to a.
    const u64 a_rx = r.a->stats->rx_packets, b_rx = r.b->stats->rx_packets;
    skbuff *skb = alloc_skb(64 + ETH_HLEN + 46, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 64 + ETH_HLEN);
    memset(skb_put(skb, 46), 0x5a, 46);
    auto *eh = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
    memset(eh->h_dest, 0xff, 6);
    memcpy(eh->h_source, r.deva->dev_addr, 6);
    eh->h_proto = cpu_to_be16(0x88B5);
    skb_reset_mac_header(skb);
    skb->dev = r.deva;
    skb->protocol = eh->h_proto;
    KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    (void)wait_for(200, [] { return false; });
    KT_EXPECT_EQ(r.b->stats->rx_packets, b_rx + 1);
    KT_EXPECT_EQ(r.a->stats->rx_packets, a_rx);
}

KTEST(bridge_stp, losing_the_root_link_moves_the_root_port)
{
    loop_rig r;
    KT_ASSERT(r.make());
    KT_ASSERT(wait_for(4000, [&] { return forwarding(r.pb[0]) != forwarding(r.pb[1]) && r.b->root_port; }));
    rtnl_lock();
    bridge_port *b0 = br_port_get_rtnl(r.pb[0]), *b1 = br_port_get_rtnl(r.pb[1]);
    bridge_port *root = r.b->root_port == b0->port_no ? b0 : b1;
    bridge_port *other = root == b0 ? b1 : b0;
    net_device *root_dev = root->dev;
    rtnl_unlock();
    // Taking b's root port down hands the root role to the blocked one,
    // which then walks to forwarding.
    rtnl_lock();
    dev_close(root_dev);
    rtnl_unlock();
    KT_EXPECT_EQ(r.b->root_port, other->port_no);
    KT_EXPECT(wait_for(3000, [&] { return other->state == BR_STATE_FORWARDING; }));
    KT_EXPECT_EQ(root->state, BR_STATE_DISABLED);
    KT_EXPECT(!br_is_root(r.b));
}
