// The bridge on the machine over two crossed ktnet pairs: the near ends
// are ports of ktbr0, the far ends play the hosts behind them and count
// what reaches them. Enslaving and its exact undo, learning, flooding and
// known-unicast forwarding between the ports, the host sending through the
// bridge, the refusals of enslave, and established flows on the fast path.
#include <morvu/ktest.h>
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include "ktest_assert.h"
#include "ktest_bridge.h"
#include "ktest_threads.h"

namespace {

using namespace ktest_br;

const u8 host_x[6] = {0x02, 0xaa, 0, 0, 0, 0x01};
const u8 host_y[6] = {0x02, 0xbb, 0, 0, 0, 0x02};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

} // namespace

KTEST(bridge, enslave_sets_up_the_port_and_release_undoes_it_exactly)
{
    rig r;
    KT_ASSERT(r.make(false));
    net_device *d = r.port[0];
    const unsigned int allmulti = d->allmulti, promisc = d->promiscuity, flags = d->priv_flags;
    auto *handler = d->rx_handler;
    rtnl_lock();
    int err = br_port_enslave(r.br, d, nullptr);
    rtnl_unlock();
    KT_ASSERT_EQ(err, 0);
    bridge_port *p = r.port_of(0);
    KT_ASSERT(p != nullptr);
    KT_EXPECT_EQ(p->port_no, 1u);
    KT_EXPECT_EQ(p->flags, (unsigned long)(BR_PORT_DEFAULT_FLAGS | BR_PROMISC));
    KT_EXPECT_EQ(p->priority, 32u);
    KT_EXPECT_EQ(p->path_cost, 100u);
    KT_EXPECT(netdev_master_upper_dev_get(d) == r.brdev);
    KT_EXPECT_EQ(d->allmulti, allmulti + 1);
    KT_EXPECT_EQ(d->promiscuity, promisc + 1); // no VLAN filtering: every port listens to all
    KT_EXPECT(d->rx_handler == br_rx_handler_get());
    bridge_fdb_entry *f = br_fdb_lookup(r.br, d->dev_addr, 0);
    KT_ASSERT(f != nullptr);
    KT_EXPECT(fdb_test(f, BR_FDB_LOCAL));
    // The bridge took the port's address; the running pair forwards at once.
    KT_EXPECT(ether_addr_equal(r.brdev->dev_addr, d->dev_addr));
    KT_EXPECT_EQ(p->state, BR_STATE_FORWARDING);
    // A second port takes the next number.
    rtnl_lock();
    KT_EXPECT_EQ(br_port_enslave(r.br, r.port[1], nullptr), 0);
    KT_EXPECT_EQ(r.port_of(1)->port_no, 2u);
    KT_EXPECT_EQ(br_port_release(r.br, d), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(d->allmulti, allmulti);
    KT_EXPECT_EQ(d->promiscuity, promisc);
    KT_EXPECT_EQ(d->priv_flags, flags);
    KT_EXPECT(d->rx_handler == handler);
    KT_EXPECT(netdev_master_upper_dev_get(d) == nullptr);
    KT_EXPECT(br_fdb_lookup(r.br, d->dev_addr, 0) == nullptr);
    // The freed number is the lowest again.
    rtnl_lock();
    KT_EXPECT_EQ(br_port_enslave(r.br, d, nullptr), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(r.port_of(0)->port_no, 1u);
}

KTEST(bridge, refused_enslave_leaves_the_device_as_it_was)
{
    rig r;
    KT_ASSERT(r.make(true));
    rtnl_lock();
    // A bridge into a bridge.
    KT_ASSERT_EQ(br_bridge_create(&init_net, "ktbr1"), 0);
    net_device *br1 = __dev_get_by_name(&init_net, "ktbr1");
    KT_ASSERT(br1 != nullptr);
    netlink_ack_info ack{};
    const unsigned int allmulti = r.brdev->allmulti;
    KT_EXPECT_EQ(br_port_enslave(static_cast<bridge_priv *>(netdev_priv(br1)), r.brdev, &ack), -ELOOP);
    KT_EXPECT(ack.msg && !strcmp(ack.msg, "Can not enslave a bridge to a bridge"));
    KT_EXPECT_EQ(r.brdev->allmulti, allmulti);
    KT_EXPECT(netdev_master_upper_dev_get(r.brdev) == nullptr);
    // A port of one bridge into another.
    KT_EXPECT_EQ(br_port_enslave(static_cast<bridge_priv *>(netdev_priv(br1)), r.port[0], nullptr), -EBUSY);
    KT_EXPECT(netdev_master_upper_dev_get(r.port[0]) == r.brdev);
    // Releasing a device that is no port of this bridge.
    KT_EXPECT_EQ(br_port_release(static_cast<bridge_priv *>(netdev_priv(br1)), r.port[0]), -EINVAL);
    LIST_HEAD(kill);
    br_bridge_destroy(br1, &kill);
    unregister_netdevice_many(&kill);
    rtnl_unlock();
}

KTEST(bridge, learns_floods_unknown_and_forwards_known_unicast)
{
    rig r;
    KT_ASSERT(r.make(true));
    // Unknown destination: flooded to the other port, source learnt on port 0.
    r.send_from(0, host_x, host_y);
    KT_EXPECT_EQ(seen[1].frames, 1);
    KT_EXPECT_EQ(seen[0].frames, 0); // never back out of its input port
    bridge_fdb_entry *fx = br_fdb_lookup(r.br, host_x, 0);
    KT_ASSERT(fx != nullptr);
    KT_EXPECT(fx->dst == r.port_of(0));
    // The answer goes to the learnt port only.
    r.send_from(1, host_y, host_x);
    KT_EXPECT_EQ(seen[0].frames, 1);
    KT_EXPECT(ether_addr_equal(seen[0].last_src, host_y));
    KT_EXPECT_EQ(seen[1].frames, 1);
    // Broadcast reaches the other port and the host's own stack.
    const u64 rx_before = r.br->stats->rx_packets;
    r.send_from(0, host_x, bcast);
    KT_EXPECT_EQ(seen[1].frames, 2);
    KT_EXPECT_EQ(r.br->stats->rx_packets, rx_before + 1);
    // The station moves: the entry follows it.
    r.send_from(1, host_x, bcast);
    KT_EXPECT(br_fdb_lookup(r.br, host_x, 0)->dst == r.port_of(1));
    // Pause frames stop at the port.
    const u8 pause[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x01};
    r.send_from(0, host_y, pause);
    KT_EXPECT_EQ(seen[1].frames, 2);
    KT_EXPECT(br_fdb_lookup(r.br, host_y, 0)->dst == r.port_of(1));
}

// Only 01-80-C2-00-00-0X is link-local: a frame to it stays on its port;
// one byte off anywhere in it and the frame is forwarded like any group.
KTEST(bridge, only_the_link_local_groups_stay_on_their_port)
{
    rig r;
    KT_ASSERT(r.make(true));
    const struct {
        u8 dest[6];
        bool forwarded;
    } cases[] = {
        {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, false}, {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x03}, false},
        {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x10}, true},  {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x8e}, true},
        {{0x01, 0x80, 0xc2, 0x00, 0x01, 0x0e}, true},  {{0x01, 0x80, 0xc2, 0x01, 0x00, 0x0e}, true},
        {{0x01, 0x80, 0xc3, 0x00, 0x00, 0x0e}, true},  {{0x01, 0x81, 0xc2, 0x00, 0x00, 0x0e}, true},
        {{0x03, 0x80, 0xc2, 0x00, 0x00, 0x0e}, true},
    };
    for (const auto &c : cases) {
        const int before = seen[1].frames;
        r.send_from(0, host_x, c.dest);
        KT_EXPECT_EQ(seen[1].frames - before, c.forwarded ? 1 : 0);
    }
}

// A zero source is dropped before anything learns it; a source with one
// byte set anywhere is a station's and is forwarded and learnt.
KTEST(bridge, a_zero_source_is_dropped_and_one_byte_off_is_not)
{
    rig r;
    KT_ASSERT(r.make(true));
    const struct {
        u8 src[6];
        bool forwarded;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, false},    {{0x02, 0, 0, 0, 0, 0}, true}, {{0, 0x01, 0, 0, 0, 0}, true},
        {{0, 0, 0x80, 0, 0, 0}, true},  {{0, 0, 0, 0x01, 0, 0}, true}, {{0, 0, 0, 0, 0x10, 0}, true},
        {{0, 0, 0, 0, 0, 0x01}, true},
    };
    for (const auto &c : cases) {
        const int before = seen[1].frames;
        r.send_from(0, c.src, host_y);
        KT_EXPECT_EQ(seen[1].frames - before, c.forwarded ? 1 : 0);
        rcu_read_lock();
        const bool learnt = br_fdb_lookup(r.br, c.src, 0) != nullptr;
        rcu_read_unlock();
        KT_EXPECT_EQ(learnt, c.forwarded);
    }
}

// Only ff:ff:ff:ff:ff:ff is broadcast: a group address one bit off in any
// halfword is multicast, counted as such on the bridge.
KTEST(bridge, only_the_all_ones_address_is_broadcast)
{
    rig r;
    KT_ASSERT(r.make(true));
    const struct {
        u8 dest[6];
        bool broadcast;
    } cases[] = {
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true},  {{0xff, 0xfe, 0xff, 0xff, 0xff, 0xff}, false},
        {{0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}, false}, {{0xff, 0xff, 0xff, 0xfe, 0xff, 0xff}, false},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}, false},
    };
    for (const auto &c : cases) {
        const u64 before = r.brdev->stats.multicast;
        const int seen_before = seen[1].frames;
        r.send_from(0, host_x, c.dest);
        KT_EXPECT_EQ(seen[1].frames - seen_before, 1);
        KT_EXPECT_EQ((u64)(r.brdev->stats.multicast - before), (u64)(c.broadcast ? 0 : 1));
    }
}

KTEST(bridge, the_host_sends_through_the_bridge)
{
    rig r;
    KT_ASSERT(r.make(true));
    r.send_from(1, host_y, bcast); // learn host_y behind port 1
    const int before0 = seen[0].frames, before1 = seen[1].frames;
    skbuff *skb = frame(r.brdev, r.brdev->dev_addr, host_y);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    settle();
    KT_EXPECT_EQ(seen[1].frames, before1 + 1);
    KT_EXPECT_EQ(seen[0].frames, before0);
    // An unknown destination floods to both ports.
    skb = frame(r.brdev, r.brdev->dev_addr, host_x);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
    settle();
    KT_EXPECT_EQ(seen[0].frames, before0 + 1);
    KT_EXPECT_EQ(seen[1].frames, before1 + 2);
    KT_EXPECT_EQ(r.br->stats->tx_packets, 2u);
}

namespace {

unsigned long flow_count(bridge_port *p) { return (unsigned long)atomic_read(&p->offload.table.nelems); }

// Time base ticks of the port receive handler for one frame entering dev,
// as the receive core hands it over; the frame is sent on or freed inside.
unsigned long handler_ticks(net_device *dev, const u8 *src, const u8 *dst)
{
    skbuff *skb = frame(dev, src, dst);
    if (!skb)
        return ~0ul;
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    local_bh_disable();
    rcu_read_lock();
    const unsigned long t0 = ktest::tb();
    const int rc = br_rx_handler(&skb);
    const unsigned long t = ktest::tb() - t0;
    rcu_read_unlock();
    local_bh_enable();
    if (rc == RX_HANDLER_PASS)
        kfree_skb(skb);
    return t;
}

} // namespace

KTEST(bridge, an_established_flow_takes_the_fast_path)
{
    rig r;
    KT_ASSERT(r.make(true));
    KT_ASSERT(r.port_of(0)->offload.enabled);
    r.send_from(1, host_y, bcast); // y learnt behind port 1
    KT_EXPECT_EQ(flow_count(r.port_of(0)) + flow_count(r.port_of(1)), 0ul);
    const int before1 = seen[1].frames;
    r.send_from(0, host_x, host_y);
    KT_EXPECT_EQ(seen[1].frames, before1 + 1);
    KT_EXPECT_EQ(flow_count(r.port_of(0)), 1ul);

    // The normal path marks the destination entry used; the fast path never
    // looks it up.
    bridge_fdb_entry *fy = br_fdb_lookup(r.br, host_y, 0);
    KT_ASSERT(fy != nullptr);
    const unsigned long used = fy->used;
    msleep(30);
    r.send_from(0, host_x, host_y);
    KT_EXPECT_EQ(seen[1].frames, before1 + 2);
    KT_EXPECT(ether_addr_equal(seen[1].last_src, host_x));
    KT_EXPECT_EQ(fy->used, used);

    // The station moving to port 0 removes the flow; the next frame goes
    // the normal path to port 0's host.
    r.send_from(0, host_y, bcast);
    KT_EXPECT_EQ(flow_count(r.port_of(0)), 0ul);
    const int before0 = seen[0].frames;
    r.send_from(1, host_x, host_y);
    KT_EXPECT_EQ(seen[0].frames, before0 + 1);
}

KTEST(bridge, offload_off_or_leaving_forwarding_removes_the_ports_flows)
{
    rig r;
    KT_ASSERT(r.make(true));
    bridge_port *p0 = r.port_of(0);
    for (int round = 0; round < 2; round++) {
        r.send_from(1, host_y, bcast);
        r.send_from(0, host_x, host_y);
        KT_EXPECT_EQ(flow_count(p0), 1ul);
        rtnl_lock();
        if (round == 0) {
            __atomic_fetch_and(&p0->flags, ~(unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
            br_port_flags_changed(p0, BR_OFFLOAD);
        } else {
            br_lock_bh(r.br);
            br_set_port_state(p0, BR_STATE_BLOCKING);
            br_unlock_bh(r.br);
        }
        rtnl_unlock();
        KT_EXPECT_EQ(flow_count(p0), 0ul);
        KT_EXPECT(!p0->offload.enabled);
        rtnl_lock();
        __atomic_fetch_or(&p0->flags, (unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
        br_port_flags_changed(p0, BR_OFFLOAD);
        br_lock_bh(r.br);
        br_set_port_state(p0, BR_STATE_FORWARDING);
        br_unlock_bh(r.br);
        rtnl_unlock();
        KT_EXPECT(p0->offload.enabled);
    }
}

// Flows whose keys differ from a first one's in one word only (of the
// destination's first four bytes, the middle four, or the source's last
// four), each in the first's bucket: each frame misses it, is learnt as a
// flow of its own and then takes that flow to its host. Nothing is removed,
// so the table (of the default size) never resizes under the test.
KTEST(bridge, keys_one_word_off_in_the_same_bucket_are_flows_of_their_own)
{
    rig r;
    KT_ASSERT(r.make(true));
    bridge_port *p0 = r.port_of(0);
    struct alignas(4) flow_key {
        u8 addrs[12];
        u8 vlan[4]; // filtering off: no VLAN
    };
    auto bucket = [&](const u8 *dst, const u8 *src) {
        flow_key k{};
        memcpy(k.addrs, dst, 6);
        memcpy(k.addrs + 6, src, 6);
        rcu_read_lock();
        const unsigned int b = rht_key_hashfn(&p0->offload.table, rcu_dereference(p0->offload.table.tbl), &k);
        rcu_read_unlock();
        return b;
    };
    r.send_from(1, host_y, bcast);
    r.send_from(0, host_x, bcast);
    r.send_from(0, host_x, host_y);
    KT_ASSERT(flow_count(p0) == 1);
    // Two key bytes of one word varied: destination bytes are 0..5, source
    // bytes 6..11 (the group bits stay clear).
    const int varied[][2] = {{2, 3}, {4, 6 + 1}, {6 + 4, 6 + 5}};
    unsigned long flows = 1;
    for (const auto &at : varied) {
        u8 key[12], *dst = key, *src = key + 6;
        bool found = false;
        for (unsigned int v = 1; v < 0x10000 && !found; v++) {
            memcpy(dst, host_y, 6);
            memcpy(src, host_x, 6);
            key[at[0]] ^= (u8)v;
            key[at[1]] ^= (u8)(v >> 8);
            found = bucket(dst, src) == bucket(host_y, host_x);
        }
        KT_ASSERT(found);
        r.send_from(1, dst, bcast);
        r.send_from(0, src, bcast);
        r.send_from(0, src, dst);
        KT_EXPECT_EQ(flow_count(p0), ++flows);
        const int before = seen[1].frames;
        r.send_from(0, src, dst);
        KT_EXPECT(ether_addr_equal(seen[1].last_src, src));
        r.send_from(0, host_x, host_y);
        KT_EXPECT_EQ(seen[1].frames, before + 2);
        KT_EXPECT(ether_addr_equal(seen[1].last_src, host_x));
        KT_EXPECT_EQ(flow_count(p0), flows);
    }
}

// Lowering the limit below a port's flows collects them one by one down
// to under the limit less the head room; so does learning past it, however
// many inserts come while the collection is pending.
KTEST(bridge, a_port_over_its_flow_limit_collects_down_below_it)
{
    rig r;
    KT_ASSERT(r.make(true));
    bridge_port *p0 = r.port_of(0);
    work_item *gc = &p0->offload.gc_work;
    auto collected = [&] {
        for (int i = 0; i < 50 && (work_pending(gc) || work_busy(gc)); i++)
            (void)flush_work(gc);
        return !work_pending(gc) && !work_busy(gc);
    };
    r.send_from(1, host_y, bcast);
    u8 src[6] = {0x02, 0xcc, 0, 0, 0, 0};
    auto learn = [&](u8 from, u8 to) {
        for (u8 i = from; i <= to; i++) {
            src[5] = i;
            r.send_from(0, src, bcast);
            r.send_from(0, src, host_y);
        }
    };
    learn(1, 5);
    KT_ASSERT(collected());
    KT_ASSERT(flow_count(p0) == 5); // under the default limit: nothing collected
    KT_ASSERT(br_flow_cache_set_size(r.br, 10) == 0); // collection from 2 flows (head room 8)
    KT_EXPECT(collected());
    KT_EXPECT_EQ(flow_count(p0), 1ul);
    learn(6, 9);
    KT_EXPECT(collected());
    KT_EXPECT_EQ(flow_count(p0), 1ul);
}

KTEST(bridge, bench_known_unicast_normal_and_fast_path)
{
    rig r;
    KT_ASSERT(r.make(true));
    r.send_from(1, host_y, bcast);
    r.send_from(0, host_x, bcast);
    bridge_port *p0 = r.port_of(0);
    unsigned long normal = ~0ul, fast = ~0ul;
    // Normal path including the flow it learns; the flow goes again
    // outside the timing.
    for (int i = 0; i < 8; i++) {
        const int before = seen[1].frames;
        const unsigned long t = handler_ticks(r.port[0], host_x, host_y);
        settle();
        KT_EXPECT_EQ(seen[1].frames, before + 1);
        KT_EXPECT_EQ(flow_count(p0), 1ul);
        if (t < normal)
            normal = t;
        rtnl_lock();
        br_offload_port_flush(p0);
        rtnl_unlock();
    }
    r.send_from(0, host_x, host_y);
    KT_ASSERT(flow_count(p0) == 1);
    for (int i = 0; i < 8; i++) {
        const int before = seen[1].frames;
        const unsigned long t = handler_ticks(r.port[0], host_x, host_y);
        settle();
        KT_EXPECT_EQ(seen[1].frames, before + 1);
        if (t < fast)
            fast = t;
    }
    // The goals end at the output's dev_queue_xmit: the same frame's
    // dev_queue_xmit on the output port (ktnet's transmit, its far end's
    // receive queued) is timed alone and left out.
    unsigned long queue = ~0ul;
    for (int i = 0; i < 8; i++) {
        skbuff *skb = frame(r.port[1], host_x, host_y);
        KT_ASSERT(skb);
        local_bh_disable();
        const unsigned long t0 = ktest::tb();
        (void)dev_queue_xmit(skb);
        const unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        settle();
        if (t < queue)
            queue = t;
    }
    const unsigned long n = ktest::per_op(normal, 1), f = ktest::per_op(fast, 1), q = ktest::per_op(queue, 1);
    printk("bench: bridge known-unicast normal path %lu instructions, fast path %lu; to the output's dev_queue_xmit "
           "%lu and %lu (its dev_queue_xmit on ktnet %lu)\n",
           n, f, n > q ? n - q : 0, f > q ? f - q : 0, q);
}

namespace {

// A received frame with the control block as the handler leaves it.
skbuff *decided_frame(const rig &r, const u8 *dst)
{
    skbuff *skb = rx_frame(r.port[0], host_x, dst);
    if (skb) {
        memset(BR_INPUT_SKB_CB(skb), 0, sizeof(bridge_skb_cb));
        BR_INPUT_SKB_CB(skb)->brdev = r.brdev;
    }
    return skb;
}

} // namespace

// Each stage of the known-unicast path timed on its own, or as the
// difference of two nested entry points; the flow cache is off on the input
// port so that only the flow-learning row learns flows.
KTEST(bridge, bench_known_unicast_stages)
{
    rig r;
    KT_ASSERT(r.make(true));
    r.send_from(1, host_y, bcast);
    r.send_from(0, host_x, bcast);
    bridge_port *p0 = r.port_of(0), *p1 = r.port_of(1);
    rtnl_lock();
    __atomic_fetch_and(&p0->flags, ~(unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
    br_port_flags_changed(p0, BR_OFFLOAD);
    rtnl_unlock();
    KT_ASSERT(!p0->offload.enabled);
    const int before = seen[1].frames;
    net_namespace *net = dev_net(r.port[1]);

    const long whole = cheapest([&] { return handler_ticks(r.port[0], host_x, host_y); });
    const long finish = cheapest([&] {
        skbuff *skb = decided_frame(r, host_y);
        if (!skb)
            return ~0ul;
        BR_INPUT_SKB_CB(skb)->brdev = nullptr;
        return timed([&] { br_handle_frame_finish(net, nullptr, skb); });
    });
    bool admitted = true;
    const long ingress = cheapest([&] {
        skbuff *skb = decided_frame(r, host_y);
        if (!skb)
            return ~0ul;
        u16 vid = 0;
        u8 state = p0->state;
        bool ok = false;
        const unsigned long t = timed([&] { ok = br_vlan_ingress_check(r.br, p0, nbp_vlan_group(p0), &skb, &vid, &state); });
        if (ok)
            kfree_skb(skb);
        admitted = admitted && ok;
        return t;
    });
    KT_EXPECT(admitted);
    const long learn = cheapest([&] { return timed([&] { br_fdb_learn(r.br, p0, host_x, 0, 0); }); });
    bridge_fdb_entry *found = nullptr;
    const long lookup = cheapest([&] { return timed([&] { found = br_fdb_lookup(r.br, host_y, 0); }); });
    KT_EXPECT(found != nullptr && found->dst == p1);
    const long forward = cheapest([&] {
        skbuff *skb = decided_frame(r, host_y);
        return skb ? timed([&] { br_forward(p1, skb, false, false); }) : ~0ul;
    });
    const long hooks = cheapest([&] {
        skbuff *skb = decided_frame(r, host_y);
        if (!skb)
            return ~0ul;
        skb->dev = r.port[1];
        return timed([&] { br_forward_finish(net, nullptr, skb); });
    });
    const long push = cheapest([&] {
        skbuff *skb = decided_frame(r, host_y);
        if (!skb)
            return ~0ul;
        skb->dev = r.port[1];
        return timed([&] { br_dev_queue_push_xmit(net, nullptr, skb); });
    });
    const long queue = cheapest([&] {
        skbuff *skb = frame(r.port[1], host_x, host_y);
        return skb ? timed([&] { (void)dev_queue_xmit(skb); }) : ~0ul;
    });
    // whole, finish, forward, hooks and push each sent one frame per run,
    // queue one more.
    settle();
    KT_EXPECT_EQ(seen[1].frames, before + 6 * 8);

    // Flow learning: the frame leaving port 1 after entering port 0, with
    // the port and entries the normal path carries.
    rcu_read_lock();
    bridge_fdb_entry *from_x = br_fdb_lookup(r.br, host_x, 0), *to_y = br_fdb_lookup(r.br, host_y, 0);
    rcu_read_unlock();
    KT_ASSERT(from_x && to_y);
    rtnl_lock();
    __atomic_fetch_or(&p0->flags, (unsigned long)BR_OFFLOAD, __ATOMIC_RELAXED);
    br_port_flags_changed(p0, BR_OFFLOAD);
    rtnl_unlock();
    KT_ASSERT(p0->offload.enabled);
    bool learnt = true;
    const long flow = cheapest([&] {
        skbuff *skb = decided_frame(r, host_y);
        if (!skb)
            return ~0ul;
        bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
        cb->offload = 1;
        cb->input_ifindex = r.port[0]->ifindex;
        cb->input_port = p0;
        cb->fdb_src = from_x;
        cb->fdb_dst = to_y;
        skb->dev = r.port[1];
        br_fdb_carried_skb = skb;
        const unsigned long t = timed([&] { br_offload_learn_output(skb); });
        br_fdb_carried_skb = nullptr;
        kfree_skb(skb);
        learnt = learnt && flow_count(p0) == 1;
        rtnl_lock();
        br_offload_port_flush(p0);
        rtnl_unlock();
        return t;
    });
    KT_EXPECT(learnt);

    // The fast path up to the output's dev_queue_xmit, and its forwardable
    // test.
    r.send_from(0, host_x, host_y);
    KT_ASSERT(flow_count(p0) == 1);
    const long fast = cheapest([&] { return handler_ticks(r.port[0], host_x, host_y); });
    bool forwardable = true;
    const long fwdable = cheapest([&] {
        skbuff *skb = frame(r.port[1], host_x, host_y);
        if (!skb)
            return ~0ul;
        const unsigned long t = timed([&] { forwardable = forwardable && is_skb_forwardable(r.port[1], skb); });
        kfree_skb(skb);
        return t;
    });
    KT_EXPECT(forwardable);

    printk("bench: bridge stage handler, control block, link-local and state %ld\n", whole - finish);
    printk("bench: bridge stage VLAN ingress %ld\n", ingress);
    printk("bench: bridge stage learning of a known source %ld\n", learn);
    printk("bench: bridge stage FDB lookup %ld\n", lookup);
    printk("bench: bridge stage delivery check and br_forward %ld\n", forward - hooks);
    printk("bench: bridge stage hook points %ld\n", hooks - push);
    printk("bench: bridge stage br_dev_queue_push_xmit %ld\n", push - queue);
    printk("bench: bridge stage flow learning %ld\n", flow);
    printk("bench: bridge stage output dev_queue_xmit %ld\n", queue);
    printk("bench: bridge stage fast path to dev_queue_xmit %ld\n", fast - queue);
    printk("bench: bridge stage fast path forwardable test %ld\n", fwdable);
}

KTEST(bridge, bench_fdb_lookup_among_4096_and_broadcast_flood_to_4_ports)
{
    rig r;
    KT_ASSERT(r.make(true, 5));
    bridge_port *p1 = r.port_of(1);
    u8 mac[6] = {0x02, 0xcc, 0, 0, 0, 0};
    local_bh_disable();
    rcu_read_lock();
    for (unsigned int i = 0; i < 4096; i++) {
        mac[4] = (u8)(i >> 8);
        mac[5] = (u8)i;
        br_fdb_learn(r.br, p1, mac, 0, 0);
    }
    rcu_read_unlock();
    local_bh_enable();
    msleep(100); // the table's resize runs in a worker
    KT_EXPECT(br_fdb_count(r.br) >= 4096u);
    mac[4] = 0x08;
    mac[5] = 0x01;
    bridge_fdb_entry *found = nullptr;
    rcu_read_lock();
    const unsigned long lookup = ktest::smallest_per_op(8, 64, [&] { found = br_fdb_lookup(r.br, mac, 0); });
    rcu_read_unlock();
    KT_EXPECT(found != nullptr && found->dst == p1);

    const long flood = cheapest([&] {
        skbuff *skb = decided_frame(r, bcast);
        return skb ? timed([&] { br_flood_frame(r.br, skb, BR_PKT_BROADCAST, false, false); }) : ~0ul;
    });
    settle();
    KT_EXPECT_EQ(seen[0].frames, 0);
    for (int i = 1; i < 5; i++)
        KT_EXPECT_EQ(seen[i].frames, 8);
    // The goal ends at each output's dev_queue_xmit: the four ports'
    // dev_queue_xmit of the frame (ktnet's transmits) are timed alone and
    // left out.
    long queues = 0;
    for (int i = 1; i < 5; i++)
        queues += cheapest([&] {
            skbuff *skb = frame(r.port[i], host_x, bcast);
            return skb ? timed([&] { (void)dev_queue_xmit(skb); }) : ~0ul;
        });
    settle();
    for (int i = 1; i < 5; i++)
        KT_EXPECT_EQ(seen[i].frames, 16);
    printk("bench: bridge FDB lookup among 4096 entries %lu instructions, broadcast flood to 4 ports %ld; to the "
           "outputs' dev_queue_xmit %ld (their four dev_queue_xmit on ktnet %ld)\n",
           lookup, flood, flood > queues ? flood - queues : 0, queues);
}
