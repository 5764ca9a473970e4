// The bridge's flow cache on the host: frames through the receive handler
// of a registered bridge with three forwarding ports; flows are created on
// output, used by later frames, and removed when their ports or entries
// change; collection evicts the oldest.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include "br_host.h"
#include "base/device_fixture_bus.h"
#include "support/percpu_fixture.h"
#include <net/proc_net.h>
#include <morvu/rcupdate.h>
#include <morvu/hardirq.h>
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <net/rtnetlink.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

namespace {

struct sent_frame {
    int ifindex;
    u8 dest_last, src_last;
    bool tagged;
    u16 tci;
    unsigned int len;
};
std::vector<sent_frame> sent;

int port_xmit(skbuff *skb, net_device *dev)
{
    // Tags reach a device without tag offload in the frame.
    bool tagged = skb->vlan_tag_present;
    u16 tci = skb->vlan_tci;
    if (!tagged && get_unaligned_be16(skb->data + 12) == 0x8100) {
        tagged = true;
        tci = get_unaligned_be16(skb->data + 14);
    }
    sent.push_back({dev->ifindex, skb->data[5], skb->data[11], tagged, tci, skb->len});
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops port_ops = {.ndo_start_xmit = port_xmit};

void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
    dev->priv_flags |= IFF_NO_QUEUE; // sent at once, no qdisc to run
}

// Station n has MAC 02:00:00:00:30:n.
constexpr u8 BCAST = 0xff, MCAST = 0xfe;

class BrOffload : public ::testing::Test {
public: // the change table's cases reach in
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    std::vector<net_device *> pdevs;
    std::vector<bridge_port *> ports;

    void SetUp() override
    {
        br_host_start();
        seam_jiffies_set(50000);
        sent.clear();
        rtnl_lock();
        brdev = alloc_netdev(sizeof(bridge_priv), "bro%d", NET_NAME_USER, br_dev_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->nd_net = &init_net;
        ASSERT_EQ(register_netdevice(brdev), 0);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        ASSERT_EQ(br_vlan_bridge_event_handler(brdev, NETDEV_REGISTER, nullptr), 0);
        brdev->flags |= IFF_UP;
        for (u8 i = 0; i < 3; i++) {
            net_device *d = alloc_netdev(0, "op%d", NET_NAME_USER, port_setup);
            ASSERT_NE(d, nullptr);
            const u8 mac[6] = {0x02, 0, 0, 0, 0x40, i};
            memcpy(d->dev_addr, mac, 6);
            d->nd_net = &init_net;
            ASSERT_EQ(register_netdevice(d), 0);
            ASSERT_EQ(dev_open(d, nullptr), 0);
            ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
            bridge_port *p = br_port_get_rtnl(d);
            set_state(p, BR_STATE_FORWARDING);
            pdevs.push_back(d);
            ports.push_back(p);
        }
        rtnl_unlock();
    }
    void TearDown() override
    {
        rtnl_lock();
        for (net_device *d : pdevs) {
            EXPECT_EQ(br_port_release(br, d), 0);
            unregister_netdevice(d);
            free_netdev(d);
        }
        (void)br_vlan_bridge_event_handler(brdev, NETDEV_UNREGISTER, nullptr);
        br_fdb_delete_bridge_own(br);
        unregister_netdevice(brdev);
        rtnl_unlock();
        rcu_barrier();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        (void)seam_workqueue_run();
    }
    void set_state(bridge_port *p, u8 state)
    {
        br_lock_bh(br);
        br_set_port_state(p, state);
        br_unlock_bh(br);
    }
    static void mac(u8 *out, u8 n)
    {
        const u8 m[6] = {0x02, 0, 0, 0, 0x30, n};
        memcpy(out, m, 6);
        if (n == BCAST)
            memset(out, 0xff, 6);
        else if (n == MCAST)
            out[0] = 0x01;
    }
    // A frame as the receive core hands it to the handler.
    void rx(int port, u8 src, u8 dst, int tag = -1)
    {
        skbuff *skb = rx_frame(port, src, dst, tag);
        local_bh_disable();
        rcu_read_lock();
        if (br_rx_handler(&skb) == RX_HANDLER_PASS)
            kfree_skb(skb);
        rcu_read_unlock();
        local_bh_enable();
    }
    skbuff *rx_frame(int port, u8 src, u8 dst, int tag = -1)
    {
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve(skb, 66); // the IP header word-aligned
        u8 *h = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
        mac(h, dst);
        mac(h + 6, src);
        put_unaligned_be16(0x0800, h + 12);
        memset(skb_put(skb, 46), 0x5a, 46);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x0800);
        if (tag >= 0)
            __vlan_hwaccel_put_tag(skb, cpu_to_be16(0x8100), (u16)tag);
        skb->dev = pdevs[port];
        return skb;
    }
    // The flow table holds the flow src -> dst (untagged) of port's frames,
    // found by the table's general lookup.
    bool has_flow(int port, u8 src, u8 dst)
    {
        alignas(4) u8 key[16] = {};
        mac(key, dst);
        mac(key + 6, src);
        rhashtable *t = &ports[port]->offload.table;
        rcu_read_lock();
        const bool found = rhashtable_lookup(t, key, t->p) != nullptr;
        rcu_read_unlock();
        return found;
    }
    unsigned long flows(int port) { return (unsigned long)atomic_read(&ports[port]->offload.table.nelems); }
    bridge_fdb_entry *fdb(u8 n, u16 vid = 0)
    {
        u8 a[6];
        mac(a, n);
        rcu_read_lock();
        bridge_fdb_entry *f = br_fdb_lookup(br, a, vid);
        rcu_read_unlock();
        return f;
    }
    // Station 2 behind port 1 known; station 1 on port 0 talks to it once.
    void make_flow_0_to_1()
    {
        rx(1, 2, 9); // learns 2 on port 1; 9 is unknown: flooded
        rx(0, 1, 2);
        ASSERT_EQ(flows(0), 1u);
        sent.clear();
    }
};

TEST_F(BrOffload, first_frame_creates_the_flow_and_the_second_takes_the_fast_path)
{
    rx(1, 2, 9);
    EXPECT_EQ(sent.size(), 2u) << "flooded to the two other ports";
    EXPECT_NE(fdb(2), nullptr);
    EXPECT_EQ(flows(0) + flows(1), 0u) << "a flood creates no flow";
    sent.clear();
    rx(0, 1, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ifindex, pdevs[1]->ifindex);
    EXPECT_EQ(flows(0), 1u);
    EXPECT_EQ(flows(1), 0u);

    // The normal path marks the destination used; the fast path does not
    // look the entry up at all.
    bridge_fdb_entry *dst = fdb(2);
    ASSERT_NE(dst, nullptr);
    const unsigned long used = dst->used;
    seam_jiffies_advance(5);
    sent.clear();
    rx(0, 1, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ifindex, pdevs[1]->ifindex);
    EXPECT_EQ(sent[0].dest_last, 2);
    EXPECT_EQ(sent[0].src_last, 1);
    EXPECT_EQ(sent[0].len, (unsigned int)ETH_HLEN + 46) << "header pushed back";
    EXPECT_EQ(dst->used, used);
    EXPECT_EQ(flows(0), 1u);

    // An active flow keeps both entries fresh, at most once a second.
    bridge_fdb_entry *src = fdb(1);
    ASSERT_NE(src, nullptr);
    seam_jiffies_advance(BR_HZ);
    rx(0, 1, 2);
    EXPECT_EQ(src->updated, (unsigned long)jiffies);
    EXPECT_EQ(dst->updated, (unsigned long)jiffies);
}

TEST_F(BrOffload, broadcast_multicast_and_flooded_frames_never_create_flows)
{
    rx(1, 2, 9);
    for (u8 dst : {BCAST, MCAST, (u8)8}) {
        rx(0, 1, dst);
        rx(0, 1, dst);
    }
    EXPECT_EQ(flows(0) + flows(1) + flows(2), 0u);
}

TEST_F(BrOffload, station_move_removes_the_old_flow_and_a_new_one_follows)
{
    make_flow_0_to_1();
    rx(2, 2, 9); // station 2 now behind port 2
    EXPECT_EQ(flows(0), 0u);
    sent.clear();
    rx(0, 1, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ifindex, pdevs[2]->ifindex);
    EXPECT_EQ(flows(0), 1u);
    sent.clear();
    rx(0, 1, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ifindex, pdevs[2]->ifindex);
}

TEST_F(BrOffload, a_source_heard_on_another_port_removes_its_flow)
{
    make_flow_0_to_1();
    // Station 1's frames now arrive on port 2 while its entry still names
    // port 0 until learning moves it.
    rx(2, 1, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ifindex, pdevs[1]->ifindex);
    EXPECT_EQ(flows(0), 0u) << "the move's notification removed the flow";
}

TEST_F(BrOffload, port_changes_remove_the_flows_they_concern)
{
    struct change_case {
        const char *name;
        void (*apply)(BrOffload *t);
        unsigned long flows_left;
    };
    const change_case cases[] = {
        {"input leaves forwarding", [](BrOffload *t) { t->set_state(t->ports[0], BR_STATE_BLOCKING); }, 0},
        {"offload off on input",
         [](BrOffload *t) {
             __atomic_fetch_and(&t->ports[0]->flags, ~(unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
             br_port_flags_changed(t->ports[0], BR_OFFLOAD);
         },
         0},
        {"isolated on input",
         [](BrOffload *t) {
             __atomic_fetch_or(&t->ports[0]->flags, (unsigned long)BR_ISOLATED, __ATOMIC_RELAXED);
             br_port_flags_changed(t->ports[0], BR_ISOLATED);
         },
         0},
        {"isolated on output",
         [](BrOffload *t) {
             __atomic_fetch_or(&t->ports[1]->flags, (unsigned long)BR_ISOLATED, __ATOMIC_RELAXED);
             br_port_flags_changed(t->ports[1], BR_ISOLATED);
         },
         0},
        {"backup set on output", [](BrOffload *t) { ASSERT_EQ(br_port_set_backup(t->ports[1], t->pdevs[2]), 0); }, 0},
        {"isolated on an unrelated port",
         [](BrOffload *t) {
             __atomic_fetch_or(&t->ports[2]->flags, (unsigned long)BR_ISOLATED, __ATOMIC_RELAXED);
             br_port_flags_changed(t->ports[2], BR_ISOLATED);
         },
         1},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.name);
        make_flow_0_to_1();
        rtnl_lock();
        c.apply(this);
        rtnl_unlock();
        EXPECT_EQ(flows(0), c.flows_left);
        // Undo for the next case.
        rtnl_lock();
        for (bridge_port *p : ports) {
            __atomic_fetch_and(&p->flags, ~(unsigned long)BR_ISOLATED, __ATOMIC_RELAXED);
            __atomic_fetch_or(&p->flags, (unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
            br_port_flags_changed(p, BR_OFFLOAD);
            set_state(p, BR_STATE_FORWARDING);
        }
        ASSERT_EQ(br_port_set_backup(ports[1], nullptr), 0);
        br_fdb_flush_dynamic(br);
        rtnl_unlock();
        ASSERT_EQ(flows(0), 0u);
    }
}

TEST_F(BrOffload, offload_off_on_the_output_creates_no_flow)
{
    __atomic_fetch_and(&ports[1]->flags, ~(unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
    br_port_flags_changed(ports[1], BR_OFFLOAD);
    rx(1, 2, 9);
    rx(0, 1, 2);
    EXPECT_EQ(flows(0), 0u);
}

TEST_F(BrOffload, output_without_carrier_falls_back_to_the_backup_port)
{
    rtnl_lock();
    ASSERT_EQ(br_port_set_backup(ports[1], pdevs[2]), 0);
    rtnl_unlock();
    make_flow_0_to_1();
    netif_carrier_off(pdevs[1]);
    rx(0, 1, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ifindex, pdevs[2]->ifindex);
    netif_carrier_on(pdevs[1]);
    rtnl_lock();
    ASSERT_EQ(br_port_set_backup(ports[1], nullptr), 0);
    rtnl_unlock();
}

TEST_F(BrOffload, a_down_output_device_drops_the_fast_path_frame)
{
    make_flow_0_to_1();
    pdevs[1]->flags &= ~IFF_UP;
    rx(0, 1, 2);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(flows(0), 1u);
    pdevs[1]->flags |= IFF_UP;
}

TEST_F(BrOffload, lowering_the_size_evicts_the_oldest_one_by_one)
{
    rx(1, 2, 9);
    for (u8 s = 10; s < 14; s++) {
        rx(0, s, 2);
        seam_jiffies_advance(1);
    }
    ASSERT_EQ(flows(0), 4u);
    (void)seam_workqueue_run();
    ASSERT_EQ(flows(0), 4u) << "below the default limit nothing is collected";

    EXPECT_EQ(br_flow_cache_set_reserved(br, 0), 0);
    EXPECT_EQ(br_flow_cache_set_size(br, 3), 0);
    // One eviction per run, oldest first, until count + reserved < size.
    const struct {
        unsigned long count;
        u8 gone;
    } steps[] = {{3, 10}, {2, 11}};
    for (const auto &st : steps) {
        (void)seam_workqueue_run();
        EXPECT_EQ(flows(0), st.count);
        EXPECT_TRUE(hlist_empty(&fdb(st.gone)->offload_in)) << (int)st.gone;
    }
    (void)seam_workqueue_run();
    EXPECT_EQ(flows(0), 2u);
    EXPECT_FALSE(hlist_empty(&fdb(12)->offload_in));
    EXPECT_FALSE(hlist_empty(&fdb(13)->offload_in));
}

TEST_F(BrOffload, one_way_traffic_keeps_the_input_table_within_the_limit)
{
    EXPECT_EQ(br_flow_cache_set_reserved(br, 1), 0);
    EXPECT_EQ(br_flow_cache_set_size(br, 4), 0);
    rx(1, 2, 9);
    for (u8 s = 10; s < 30; s++) {
        rx(0, s, 2);
        EXPECT_LE(flows(0), 4u);
        (void)seam_workqueue_run();
    }
    // Collection leaves count + reserved below the size.
    EXPECT_LT(flows(0) + 1, 4u);
    EXPECT_GT(flows(0), 0u);
}

TEST_F(BrOffload, access_to_trunk_flows_tag_fast_path_frames_like_the_normal_path)
{
    rtnl_lock();
    bool changed;
    ASSERT_EQ(br_vlan_port_add(ports[0], 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &changed, nullptr), 0);
    ASSERT_EQ(br_vlan_port_add(ports[1], 10, 0, &changed, nullptr), 0);
    ASSERT_EQ(br_vlan_filter_set(br, 1), 0);
    rtnl_unlock();
    rx(1, 2, 9, 10);
    ASSERT_NE(fdb(2, 10), nullptr);
    sent.clear();
    rx(0, 1, 2);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(flows(0), 1u);
    rx(0, 1, 2);
    ASSERT_EQ(sent.size(), 2u);
    for (const sent_frame &s : sent) {
        EXPECT_EQ(s.ifindex, pdevs[1]->ifindex);
        EXPECT_TRUE(s.tagged);
        EXPECT_EQ(s.tci & VLAN_VID_MASK, 10);
    }
    rtnl_lock();
    ASSERT_EQ(br_vlan_filter_set(br, 0), 0);
    rtnl_unlock();
}

// The flow the normal path learns with the port and entries it carried is
// the one a fresh key finds through the table's own hash and compare, and
// its entries are the ones fresh lookups return: the fast path refreshes
// exactly those.
TEST_F(BrOffload, carried_key_and_entries_match_fresh_ones)
{
    struct flow_case {
        const char *name;
        bool filtering;
        int in_port, out_port;
        u8 src, dst;
        int tag; // of the frames entering, -1 for none
        u16 vid; // the entries' VLAN
    };
    const flow_case cases[] = {
        {"untagged", false, 0, 1, 1, 2, -1, 0},
        {"access to trunk", true, 0, 1, 1, 2, -1, 10},
        {"trunk to access", true, 1, 0, 2, 1, 10, 10},
    };
    for (const flow_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.filtering) {
            rtnl_lock();
            bool changed;
            ASSERT_EQ(br_vlan_port_add(ports[0], 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &changed,
                                       nullptr), 0);
            ASSERT_EQ(br_vlan_port_add(ports[1], 10, 0, &changed, nullptr), 0);
            ASSERT_EQ(br_vlan_filter_set(br, 1), 0);
            rtnl_unlock();
        }
        const int back_tag = c.tag >= 0 ? -1 : (c.filtering ? 10 : -1);
        rx(c.out_port, c.dst, 9, back_tag); // the destination learnt
        rx(c.in_port, c.src, c.dst, c.tag);
        ASSERT_EQ(flows(c.in_port), 1u);

        // The key as bytes: destination, source, VLAN, its presence, zero.
        alignas(4) u8 key[16] = {};
        mac(key, c.dst);
        mac(key + 6, c.src);
        const u16 key_vid = c.tag >= 0 ? (u16)c.tag : 0;
        memcpy(key + 12, &key_vid, 2);
        key[14] = c.tag >= 0;
        rhashtable *t = &ports[c.in_port]->offload.table;
        rcu_read_lock();
        EXPECT_NE(rhashtable_lookup(t, key, t->p), nullptr);
        key[15] = 1;
        EXPECT_EQ(rhashtable_lookup(t, key, t->p), nullptr) << "the trailing byte counts";
        rcu_read_unlock();

        bridge_fdb_entry *src = fdb(c.src, c.vid), *dst = fdb(c.dst, c.vid);
        ASSERT_NE(src, nullptr);
        ASSERT_NE(dst, nullptr);
        const unsigned long used = dst->used;
        seam_jiffies_advance(BR_HZ);
        sent.clear();
        rx(c.in_port, c.src, c.dst, c.tag);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].ifindex, pdevs[c.out_port]->ifindex);
        EXPECT_EQ(dst->used, used) << "the fast path does not look the entry up";
        EXPECT_EQ(src->updated, (unsigned long)jiffies);
        EXPECT_EQ(dst->updated, (unsigned long)jiffies);

        rtnl_lock();
        br_fdb_flush_dynamic(br);
        const int unfiltered = c.filtering ? br_vlan_filter_set(br, 0) : 0;
        rtnl_unlock();
        ASSERT_EQ(unfiltered, 0);
        ASSERT_EQ(flows(c.in_port), 0u);
        sent.clear();
    }
}

// A conversation among three stations, with floods and a broadcast, leaves
// the same frames on the same ports whether the flow cache carries it or not.
TEST_F(BrOffload, the_same_frames_leave_alike_with_the_flow_cache_on_and_off)
{
    auto script = [&] {
        sent.clear();
        rx(1, 2, 9);
        rx(2, 3, 9);
        for (int round = 0; round < 3; round++) {
            rx(0, 1, 2);
            rx(0, 1, 3);
            rx(1, 2, 1);
            rx(2, 3, 1);
            rx(1, 2, 3);
            rx(0, 1, BCAST);
            seam_jiffies_advance(3);
        }
        return sent;
    };
    const std::vector<sent_frame> on = script();
    EXPECT_GT(flows(0) + flows(1) + flows(2), 0u) << "the fast path was taken";

    rtnl_lock();
    br_fdb_flush_dynamic(br);
    rtnl_unlock();
    for (bridge_port *p : ports) {
        __atomic_fetch_and(&p->flags, ~(unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
        br_port_flags_changed(p, BR_OFFLOAD);
    }
    ASSERT_EQ(flows(0) + flows(1) + flows(2), 0u);
    const std::vector<sent_frame> off = script();
    EXPECT_EQ(flows(0) + flows(1) + flows(2), 0u);

    ASSERT_EQ(on.size(), off.size());
    for (size_t i = 0; i < on.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(on[i].ifindex, off[i].ifindex);
        EXPECT_EQ(on[i].dest_last, off[i].dest_last);
        EXPECT_EQ(on[i].src_last, off[i].src_last);
        EXPECT_EQ(on[i].tagged, off[i].tagged);
        EXPECT_EQ(on[i].tci, off[i].tci);
        EXPECT_EQ(on[i].len, off[i].len);
    }
}

// Flows learnt past the table's size before its deferred growth runs go
// into the resize's next table: the fast path's probe walks on to it.
TEST_F(BrOffload, flows_in_a_resizes_next_table_take_the_fast_path)
{
    rx(1, 2, 9);
    // 100 flows in a table of 64 buckets.
    for (u8 s = 10; s < 110; s++)
        rx(0, s, 2);
    ASSERT_EQ(flows(0), 100u);
    rcu_read_lock();
    const bool next_table = rcu_dereference(rcu_dereference(ports[0]->offload.table.tbl)->future_tbl) != nullptr;
    rcu_read_unlock();
    ASSERT_TRUE(next_table) << "the growth ran before the probes";
    bridge_fdb_entry *dst = fdb(2);
    ASSERT_NE(dst, nullptr);
    const unsigned long used = dst->used;
    seam_jiffies_advance(5);
    for (u8 s = 10; s < 110; s++) {
        SCOPED_TRACE(s);
        sent.clear();
        rx(0, s, 2);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].src_last, s);
    }
    EXPECT_EQ(flows(0), 100u);
    EXPECT_EQ(dst->used, used) << "every frame took the fast path";
    for (int k = 0; k < 16 && seam_workqueue_run(); k++)
        seam_rcu_quiescent();
}

// Flows learnt while the table grows (each growth draws a new seed) are
// where the general lookup and the fast path look for them.
TEST_F(BrOffload, flows_learnt_across_table_growth_are_found)
{
    rx(1, 2, 9);
    for (u8 s = 10; s < 70; s++) {
        rx(0, s, 2);
        if (s % 8 == 0)
            (void)seam_workqueue_run(); // the deferred growth
    }
    (void)seam_workqueue_run();
    ASSERT_EQ(flows(0), 60u);
    {
        // Sources a byte apart spread over the buckets in either byte order.
        rcu_read_lock();
        const rht_table *tbl = rcu_dereference(ports[0]->offload.table.tbl);
        ASSERT_EQ(tbl->nest, 0u);
        unsigned int longest = 0;
        for (unsigned int i = 0; i < tbl->size; i++) {
            unsigned int n = 0;
            for (rhash_link *he = rht_ptr(rht_bucket(tbl, i)); !rht_is_a_nulls(he); he = he->next)
                n++;
            longest = n > longest ? n : longest;
        }
        rcu_read_unlock();
        EXPECT_LE(longest, 8u) << "of 60 flows in " << tbl->size << " buckets";
    }
    bridge_fdb_entry *dst = fdb(2);
    ASSERT_NE(dst, nullptr);
    const unsigned long used = dst->used;
    seam_jiffies_advance(5);
    for (u8 s = 10; s < 70; s++) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(has_flow(0, s, 2));
        sent.clear();
        rx(0, s, 2);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].src_last, s);
    }
    EXPECT_EQ(flows(0), 60u);
    EXPECT_EQ(dst->used, used) << "every frame took the fast path";
}

// Carried entries that are not the frame's (an address differing in any
// of its halfwords, or another VLAN) give way to fresh lookups: the flow
// hangs on the frame's own entries only.
TEST_F(BrOffload, carried_entries_of_other_keys_give_way_to_fresh_lookups)
{
    struct decoy_case {
        const char *name;
        bool for_source; // the decoy is carried as the source's entry
        int byte;        // the address byte changed, or -1 for another VLAN
    };
    const decoy_case cases[] = {
        {"destination, first byte", false, 0}, {"destination, fourth byte", false, 3},
        {"destination, fifth byte", false, 4}, {"destination, last byte", false, 5},
        {"destination, VLAN", false, -1},      {"source, first byte", true, 0},
        {"source, second byte", true, 1},      {"source, third byte", true, 2},
        {"source, fifth byte", true, 4},       {"source, last byte", true, 5},
        {"source, VLAN", true, -1},
    };
    rx(1, 2, 9); // station 2 on port 1
    rx(0, 5, 9); // station 5 on port 0
    bridge_fdb_entry *src = fdb(5), *dst = fdb(2);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    for (const decoy_case &c : cases) {
        SCOPED_TRACE(c.name);
        u8 a[6];
        mac(a, c.for_source ? 5 : 2);
        u16 vid = 0;
        if (c.byte < 0)
            vid = 1;
        else
            a[c.byte] ^= 0x04;
        local_bh_disable();
        rcu_read_lock();
        br_fdb_learn(br, ports[c.for_source ? 0 : 1], a, vid, 0);
        bridge_fdb_entry *decoy = br_fdb_lookup(br, a, vid);
        ASSERT_NE(decoy, nullptr);
        skbuff *skb = rx_frame(0, 5, 2);
        *BR_INPUT_SKB_CB(skb) = bridge_skb_cb{};
        EXPECT_FALSE(br_offload_rx_fast(ports[0], skb));
        bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
        cb->input_port = ports[0];
        cb->fdb_src = c.for_source ? decoy : src;
        cb->fdb_dst = c.for_source ? dst : decoy;
        skb->dev = pdevs[1];
        br_fdb_carried_skb = skb;
        br_offload_learn_output(skb);
        br_fdb_carried_skb = nullptr;
        kfree_skb(skb);
        rcu_read_unlock();
        local_bh_enable();
        EXPECT_TRUE(has_flow(0, 5, 2));
        EXPECT_NE(src->offload_in.first, nullptr);
        EXPECT_NE(dst->offload_out.first, nullptr);
        EXPECT_EQ(decoy->offload_in.first, nullptr);
        EXPECT_EQ(decoy->offload_out.first, nullptr);
        br_offload_port_flush(ports[0]);
        EXPECT_EQ(flows(0), 0u);
    }
}

// A probe of another frame between a frame's missed probe and its flow
// learning (here one that finds its flow) leaves the first frame's flow
// keyed by its own addresses.
TEST_F(BrOffload, another_frames_probe_in_between_does_not_lend_its_key)
{
    make_flow_0_to_1(); // 1 -> 2
    rx(0, 5, 9);        // station 5 learnt on port 0
    bridge_fdb_entry *src = fdb(5), *dst = fdb(2);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    local_bh_disable();
    rcu_read_lock();
    skbuff *a = rx_frame(0, 5, 2);
    *BR_INPUT_SKB_CB(a) = bridge_skb_cb{};
    EXPECT_FALSE(br_offload_rx_fast(ports[0], a)) << "no flow 5 -> 2 yet";
    skbuff *b = rx_frame(0, 1, 2);
    *BR_INPUT_SKB_CB(b) = bridge_skb_cb{};
    EXPECT_TRUE(br_offload_rx_fast(ports[0], b)) << "flow 1 -> 2 sends it";
    // Frame a on its way out of port 1, as the normal path forwards it.
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(a);
    cb->input_port = ports[0];
    cb->fdb_src = src;
    cb->fdb_dst = dst;
    a->dev = pdevs[1];
    br_fdb_carried_skb = a;
    br_offload_learn_output(a);
    br_fdb_carried_skb = nullptr;
    kfree_skb(a);
    rcu_read_unlock();
    local_bh_enable();
    EXPECT_EQ(flows(0), 2u);
    EXPECT_TRUE(has_flow(0, 5, 2));
    EXPECT_TRUE(has_flow(0, 1, 2));
}

} // namespace
