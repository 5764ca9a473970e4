// A VLAN-filtering bridge on the machine over two crossed ktnet pairs: the
// far ends play the hosts behind the ports and record the tags of what
// reaches them. Admission by PVID and membership, learning per VLAN,
// untagged and tagged egress, and a blocking VLAN state.
#include <morvu/ktest.h>
#include <net/br_private.h>
#include <net/if_vlan.h>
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
#include "ktest_threads.h"

namespace {

constexpr u16 TEST_PROTO = 0x88B5;

struct far_seen {
    int frames;
    bool tagged;
    u16 tci;
};
far_seen seen[2];

int far_rx(skbuff **pskb)
{
    skbuff *skb = *pskb;
    far_seen *s = static_cast<far_seen *>(rcu_dereference(skb->dev->rx_handler_data));
    s->frames++;
    s->tagged = skb->vlan_tag_present;
    s->tci = skb->vlan_tci;
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

void settle()
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 20; i++)
        msleep(5);
}

struct rig {
    ktest::ipv6_quiet quiet; // first: before any device is made
    net_device *port[2]{}, *far[2]{}, *brdev = nullptr;
    bridge_priv *br = nullptr;

    bool make()
    {
        memset(seen, 0, sizeof seen);
        for (int i = 0; i < 2; i++)
            if (!ktnet_pair(&port[i], &far[i]))
                return false;
        rtnl_lock();
        bool ok = br_bridge_create(&init_net, "ktbrv0") == 0;
        brdev = ok ? __dev_get_by_name(&init_net, "ktbrv0") : nullptr;
        ok = brdev != nullptr;
        if (ok)
            br = static_cast<bridge_priv *>(netdev_priv(brdev));
        for (int i = 0; ok && i < 2; i++)
            ok = netdev_rx_handler_register(far[i], far_rx, &seen[i]) == 0 && dev_open(port[i], nullptr) == 0 &&
                 dev_open(far[i], nullptr) == 0 && br_port_enslave(br, port[i], nullptr) == 0;
        if (ok)
            ok = dev_open(brdev, nullptr) == 0;
        rtnl_unlock();
        return ok;
    }
    bridge_port *port_of(int i) { return br_port_get_rtnl(port[i]); }
    // A frame from the host behind far end i, tagged when tci is given.
    void send_from(int i, const u8 *src, const u8 *dst, int tci = -1)
    {
        skbuff *skb = alloc_skb(64 + ETH_HLEN + 46, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64 + ETH_HLEN);
        memset(skb_put(skb, 46), 0x5a, 46);
        auto *eh = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
        memcpy(eh->h_dest, dst, 6);
        memcpy(eh->h_source, src, 6);
        eh->h_proto = cpu_to_be16(TEST_PROTO);
        skb_reset_mac_header(skb);
        skb->dev = far[i];
        skb->protocol = cpu_to_be16(TEST_PROTO);
        if (tci >= 0)
            __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), (u16)tci);
        (void)dev_queue_xmit(skb);
        settle();
    }
    ~rig()
    {
        rtnl_lock();
        if (brdev) {
            dev_close(brdev);
            LIST_HEAD(kill);
            br_bridge_destroy(brdev, &kill);
            unregister_netdevice_many(&kill);
        }
        for (int i = 0; i < 2; i++)
            if (far[i])
                netdev_rx_handler_unregister(far[i]);
        rtnl_unlock();
        for (int i = 0; i < 2; i++) {
            if (port[i])
                ktnet_unregister(port[i]);
            if (far[i])
                ktnet_unregister(far[i]);
        }
    }
};

const u8 host_x[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
const u8 host_y[6] = {0x02, 0xbb, 0, 0, 0, 0x02};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

} // namespace

KTEST(brvlan, admits_learns_and_forwards_per_vlan)
{
    rig r;
    KT_ASSERT(r.make());
    bool changed;
    rtnl_lock();
    // Port 0: VLAN 10 as untagged PVID; port 1: 10 and 20 tagged.
    KT_EXPECT_EQ(br_vlan_port_add(r.port_of(0), 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &changed,
                                  nullptr), 0);
    KT_EXPECT_EQ(br_vlan_port_delete(r.port_of(1), 1), 0);
    KT_EXPECT_EQ(br_vlan_port_add(r.port_of(1), 10, 0, &changed, nullptr), 0);
    KT_EXPECT_EQ(br_vlan_port_add(r.port_of(1), 20, 0, &changed, nullptr), 0);
    KT_EXPECT_EQ(br_vlan_filter_set(r.br, 1), 0);
    rtnl_unlock();

    // Untagged in on port 0: VLAN 10, leaves port 1 tagged 10.
    r.send_from(0, host_x, bcast);
    KT_EXPECT_EQ(seen[1].frames, 1);
    KT_EXPECT(seen[1].tagged);
    KT_EXPECT_EQ(seen[1].tci & VLAN_VID_MASK, 10);
    KT_EXPECT(br_fdb_lookup(r.br, host_x, 10) != nullptr);
    KT_EXPECT(br_fdb_lookup(r.br, host_x, 0) == nullptr);
    // Priority-tagged with PCP 5: VLAN 10 keeping PCP 5.
    r.send_from(0, host_x, bcast, 0xa000);
    KT_EXPECT_EQ(seen[1].frames, 2);
    KT_EXPECT_EQ(seen[1].tci, 0xa00a);
    // VLAN 20 from port 1: learnt, sent nowhere (port 0 lacks 20).
    r.send_from(1, host_y, bcast, 20);
    KT_EXPECT_EQ(seen[0].frames, 0);
    KT_EXPECT(br_fdb_lookup(r.br, host_y, 20) != nullptr);
    // VLAN 30 is no membership of port 1: dropped, not learnt.
    r.send_from(1, host_y, bcast, 30);
    KT_EXPECT(br_fdb_lookup(r.br, host_y, 30) == nullptr);
    // Known unicast of VLAN 10 to host_x leaves port 0 untagged.
    r.send_from(1, host_y, host_x, 10);
    KT_EXPECT_EQ(seen[0].frames, 1);
    KT_EXPECT(!seen[0].tagged);
    KT_EXPECT_EQ(seen[1].frames, 2);
    // With VLAN statistics on it leaves the same way, counted on port 0's
    // VLAN 10 as sent and on port 1's as received (by the normal path: the
    // flow the last frame learnt goes first).
    rtnl_lock();
    KT_EXPECT_EQ(br_vlan_stats_set(r.br, 1), 0);
    br_offload_port_flush(r.port_of(1));
    rtnl_unlock();
    const bridge_vlan *out = br_vlan_find_entry(r.port_of(0)->vlan_group, 10);
    const bridge_vlan *in = br_vlan_find_entry(r.port_of(1)->vlan_group, 10);
    KT_ASSERT(out != nullptr && in != nullptr);
    bridge_vlan_counters c_out0, c_in0, c_out1, c_in1;
    br_vlan_counters_read(out, &c_out0);
    br_vlan_counters_read(in, &c_in0);
    r.send_from(1, host_y, host_x, 10);
    KT_EXPECT_EQ(seen[0].frames, 2);
    KT_EXPECT(!seen[0].tagged);
    br_vlan_counters_read(out, &c_out1);
    br_vlan_counters_read(in, &c_in1);
    KT_EXPECT_EQ(c_out1.tx_packets, c_out0.tx_packets + 1);
    KT_EXPECT_EQ(c_in1.rx_packets, c_in0.rx_packets + 1);
}

KTEST(brvlan, blocking_vlan_state_drops_and_filtering_off_passes_all)
{
    rig r;
    KT_ASSERT(r.make());
    rtnl_lock();
    KT_EXPECT_EQ(br_vlan_filter_set(r.br, 1), 0);
    bridge_vlan *v = br_vlan_find_entry(r.port_of(0)->vlan_group, 1);
    KT_ASSERT(v != nullptr);
    v->state = BR_STATE_BLOCKING;
    r.port_of(0)->vlan_group->pvid_stp_state = BR_STATE_BLOCKING;
    rtnl_unlock();
    r.send_from(0, host_x, bcast);
    KT_EXPECT_EQ(seen[1].frames, 0);
    KT_EXPECT(br_fdb_lookup(r.br, host_x, 1) == nullptr);
    rtnl_lock();
    v->state = BR_STATE_LEARNING;
    r.port_of(0)->vlan_group->pvid_stp_state = BR_STATE_LEARNING;
    rtnl_unlock();
    // Learning: the source is learnt, the frame goes nowhere.
    r.send_from(0, host_x, bcast);
    KT_EXPECT_EQ(seen[1].frames, 0);
    KT_EXPECT(br_fdb_lookup(r.br, host_x, 1) != nullptr);
    rtnl_lock();
    KT_EXPECT_EQ(br_vlan_filter_set(r.br, 0), 0);
    rtnl_unlock();
    // Filtering off: a frame of VLAN 99 passes as it came.
    r.send_from(0, host_x, bcast, 99);
    KT_EXPECT_EQ(seen[1].frames, 1);
    KT_EXPECT(seen[1].tagged);
    KT_EXPECT_EQ(seen[1].tci, 99);
}

KTEST(brvlan, bench_ingress_rule_and_egress_tagging)
{
    rig r;
    KT_ASSERT(r.make());
    bool changed;
    rtnl_lock();
    KT_EXPECT_EQ(br_vlan_port_add(r.port_of(0), 10, 0, &changed, nullptr), 0);
    KT_EXPECT_EQ(br_vlan_port_add(r.port_of(1), 10, 0, &changed, nullptr), 0);
    KT_EXPECT_EQ(br_vlan_filter_set(r.br, 1), 0);
    rtnl_unlock();
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 128);
    memset(skb_put(skb, 60), 0, 60);
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    skb->protocol = cpu_to_be16(TEST_PROTO);
    skb->dev = r.port[0];
    bridge_port *p0 = r.port_of(0), *p1 = r.port_of(1);
    unsigned long in = ~0ul, out = ~0ul;
    rcu_read_lock();
    for (int batch = 0; batch < 8; batch++) {
        __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 10);
        skbuff *p = skb;
        u16 vid = 0;
        u8 state = BR_STATE_FORWARDING;
        unsigned long t0 = ktest::tb();
        const bool ok = br_vlan_ingress_check(r.br, p0, p0->vlan_group, &p, &vid, &state);
        unsigned long t = ktest::tb() - t0;
        KT_EXPECT(ok && p == skb && vid == 10);
        if (t < in)
            in = t;
        t0 = ktest::tb();
        p = br_vlan_egress_tag(r.br, p1, p1->vlan_group, skb);
        t = ktest::tb() - t0;
        KT_EXPECT(p == skb && skb->vlan_tag_present);
        if (t < out)
            out = t;
    }
    rcu_read_unlock();
    kfree_skb(skb);
    printk("bench: brvlan ingress rule for a tagged frame %lu instructions, egress tagging %lu\n",
           ktest::per_op(in, 1), ktest::per_op(out, 1));
}

// The known-unicast normal path with filtering on: a frame tagged 10 from
// the port's receive handler on, its flow learnt (and removed again outside
// the timing).
KTEST(brvlan, bench_known_unicast_normal_path_with_filtering)
{
    rig r;
    KT_ASSERT(r.make());
    bool changed;
    rtnl_lock();
    KT_EXPECT_EQ(br_vlan_port_add(r.port_of(0), 10, 0, &changed, nullptr), 0);
    KT_EXPECT_EQ(br_vlan_port_add(r.port_of(1), 10, 0, &changed, nullptr), 0);
    KT_EXPECT_EQ(br_vlan_filter_set(r.br, 1), 0);
    rtnl_unlock();
    r.send_from(1, host_y, bcast, 10);
    r.send_from(0, host_x, bcast, 10);
    KT_ASSERT(br_fdb_lookup(r.br, host_y, 10) != nullptr);
    bridge_port *p0 = r.port_of(0);
    unsigned long best = ~0ul;
    for (int i = 0; i < 8; i++) {
        skbuff *skb = alloc_skb(64 + ETH_HLEN + 46, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve(skb, 64 + ETH_HLEN);
        memset(skb_put(skb, 46), 0x5a, 46);
        auto *eh = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
        memcpy(eh->h_dest, host_y, 6);
        memcpy(eh->h_source, host_x, 6);
        eh->h_proto = cpu_to_be16(TEST_PROTO);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        skb->dev = r.port[0];
        skb->protocol = cpu_to_be16(TEST_PROTO);
        __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 10);
        const int before = seen[1].frames;
        local_bh_disable();
        rcu_read_lock();
        const unsigned long t0 = ktest::tb();
        const int rc = br_rx_handler(&skb);
        const unsigned long t = ktest::tb() - t0;
        rcu_read_unlock();
        local_bh_enable();
        KT_EXPECT_EQ(rc, RX_HANDLER_CONSUMED);
        settle();
        KT_EXPECT_EQ(seen[1].frames, before + 1);
        KT_EXPECT(seen[1].tagged && (seen[1].tci & VLAN_VID_MASK) == 10);
        KT_EXPECT_EQ((unsigned long)atomic_read(&p0->offload.table.nelems), 1ul);
        if (t < best)
            best = t;
        rtnl_lock();
        br_offload_port_flush(p0);
        rtnl_unlock();
    }
    // The goal ends at the output's dev_queue_xmit: the frame as the
    // bridge hands it to port 1 (tagged 10) goes to dev_queue_xmit alone,
    // ktnet's transmit, and is left out.
    unsigned long queue = ~0ul;
    for (int i = 0; i < 8; i++) {
        skbuff *skb = alloc_skb(64 + ETH_HLEN + 46, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve(skb, 64 + ETH_HLEN);
        memset(skb_put(skb, 46), 0x5a, 46);
        auto *eh = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
        memcpy(eh->h_dest, host_y, 6);
        memcpy(eh->h_source, host_x, 6);
        eh->h_proto = cpu_to_be16(TEST_PROTO);
        skb_reset_mac_header(skb);
        skb->dev = r.port[1];
        skb->protocol = cpu_to_be16(TEST_PROTO);
        __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 10);
        const int before = seen[1].frames;
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        (void)dev_queue_xmit(skb);
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        settle();
        KT_EXPECT_EQ(seen[1].frames, before + 1);
        if (t < queue)
            queue = t;
    }
    const unsigned long whole = ktest::per_op(best, 1), q = ktest::per_op(queue, 1);
    printk("bench: brvlan known-unicast normal path with filtering on %lu instructions; to the output's "
           "dev_queue_xmit %lu (its dev_queue_xmit on ktnet %lu)\n",
           whole, whole > q ? whole - q : 0, q);
}

// Routing netlink's estimate of a link message counts the bridge family's
// VLAN list when the request asks for it: one 8-byte entry per VLAN, or
// per single id and two per range when compressed; nothing for a device
// outside any bridge.
KTEST(brvlan, link_message_size_counts_the_bridge_family_vlan_list)
{
    rig r;
    KT_ASSERT(r.make());
    constexpr u32 BRVLAN = 0x2, COMPRESSED = 0x4; // the request's filter bits
    rtnl_lock();
    bool changed;
    for (u16 vid = 10; vid <= 12; vid++)
        KT_EXPECT_EQ(br_vlan_port_add(r.port_of(0), vid, 0, &changed, nullptr), 0);
    const struct {
        net_device *dev;
        u32 mask;
        size_t extra;
    } rows[] = {
        {r.port[0], BRVLAN, 4 * 8},     // 1, 10, 11, 12
        {r.port[0], COMPRESSED, 3 * 8}, // 1, then 10..12 as a range
        {r.port[1], BRVLAN, 8},         // the default PVID only
        {r.brdev, BRVLAN, 8},
        {r.far[0], BRVLAN, 0},
    };
    for (const auto &row : rows)
        KT_EXPECT_EQ(rtnl_link_msg_size(row.dev, row.mask) - rtnl_link_msg_size(row.dev, 0), row.extra);
    rtnl_unlock();
}
