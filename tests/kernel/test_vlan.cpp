// 802.1Q VLAN devices over a crossed ktnet pair: the id lists with and
// without hardware filtering, tagged frames reaching their VLAN device and
// untagged or foreign ones staying below, the ingress and egress priority
// maps, the in-band tag of a device without reorder_hdr, MTU and state
// following the lower device, the batch removal with the lower device, the
// forward path's limit, and the netlink kind's refusals and description.
#include <morvu/ktest.h>
#include <net/if_vlan.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/log_ring.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/sprintf.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/errno.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv6.h"
#include "ktest_threads.h"

namespace {

constexpr u16 TEST_PROTO = 0x88B6;
constexpr u16 Q = 0x8100, AD = 0x88A8;

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

void settle()
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    msleep(20);
    softirq_run_pending();
}

// What the test protocol's handler saw last, and the tap on the far end.
struct seen_frame {
    int count;
    net_device *dev;
    u8 pkttype;
    u32 priority;
    u16 protocol;
    bool tagged; // tag held out of band
    u16 vlan_proto, vlan_tci;
    u8 head[24]; // from the MAC header
    unsigned int len;
};
seen_frame got, tapped;

void record(seen_frame *s, skbuff *skb)
{
    s->count++;
    s->dev = skb->dev;
    s->pkttype = skb->pkttype;
    s->priority = skb->priority;
    s->protocol = be16_to_cpu(skb->protocol);
    s->tagged = skb->vlan_tag_present;
    s->vlan_proto = be16_to_cpu(skb->vlan_proto);
    s->vlan_tci = skb->vlan_tci;
    s->len = skb->len;
    memcpy(s->head, skb_mac_header(skb), sizeof s->head);
}

int proto_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    record(&got, skb);
    kfree_skb(skb);
    return 0;
}

int tap_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    record(&tapped, skb);
    kfree_skb(skb);
    return 0;
}

constinit ptype_handler proto_handler{}, far_tap{};

net_device *make_vlan(net_device *real, u16 id, u16 flags = VLAN_FLAG_REORDER_HDR, u16 proto = Q,
                      const char *name = nullptr)
{
    char buf[IFNAMSIZ];
    if (!name) {
        (void)snprintf(buf, sizeof buf, "%s.%d", real->name, id);
        name = buf;
    }
    net_device *dev = alloc_netdev((int)sizeof(vlan_dev_info), name, NET_NAME_USER, vlan_dev_setup);
    if (!dev)
        return nullptr;
    dev->nd_net = dev_net(real);
    dev->mtu = real->mtu;
    vlan_dev_info *v = vlan_dev_priv(dev);
    v->vlan_proto = cpu_to_be16(proto);
    v->vlan_id = id;
    v->real_dev = real;
    v->flags = flags;
    dev->rtnl_link_ops = &vlan_link_kind;
    rtnl_lock();
    const int err = vlan_dev_register(dev, nullptr);
    if (err)
        free_netdev(dev);
    rtnl_unlock();
    return err ? nullptr : dev;
}

void drop_vlan(net_device *dev)
{
    rtnl_lock();
    vlan_dev_unregister(dev, nullptr);
    rtnl_unlock();
}

int open_dev(net_device *dev)
{
    rtnl_lock();
    const int err = dev_open(dev, nullptr);
    rtnl_unlock();
    return err;
}

void close_dev(net_device *dev)
{
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
}

// Near end b carries the VLAN devices; far end a sends and taps.
struct rig {
    ktest::ipv6_quiet quiet; // first: before any device is made
    net_device *a = nullptr, *b = nullptr;
    bool make()
    {
        if (!ktnet_pair(&a, &b))
            return false;
        a->header_ops = &eth_header_ops;
        b->header_ops = &eth_header_ops;
        proto_handler = {};
        proto_handler.type = cpu_to_be16(TEST_PROTO);
        proto_handler.func = proto_rx;
        dev_add_pack(&proto_handler);
        far_tap = {};
        far_tap.type = cpu_to_be16(ETH_P_ALL);
        far_tap.dev = a;
        far_tap.ignore_outgoing = 1;
        far_tap.func = tap_rx;
        dev_add_pack(&far_tap);
        got = {};
        tapped = {};
        return !open_dev(a) && !open_dev(b);
    }
    ~rig()
    {
        dev_remove_pack(&proto_handler);
        dev_remove_pack(&far_tap);
        if (a)
            ktnet_unregister(a);
        if (b)
            ktnet_unregister(b);
    }
    // A frame from a to dst with up to two in-band tags (proto 0 = none).
    void send(const u8 *dst, u16 tag_proto, u16 tci, u16 inner_proto = 0, u16 inner_tci = 0)
    {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        if (!skb)
            return;
        skb_reserve(skb, 64);
        u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
        memcpy(p, dst, 6);
        memcpy(p + 6, a->dev_addr, 6);
        if (tag_proto) {
            put_unaligned_be16(tag_proto, p + 12);
            u8 *t = static_cast<u8 *>(skb_put(skb, VLAN_HLEN));
            put_unaligned_be16(tci, t);
            if (inner_proto) {
                put_unaligned_be16(inner_proto, t + 2);
                u8 *t2 = static_cast<u8 *>(skb_put(skb, VLAN_HLEN));
                put_unaligned_be16(inner_tci, t2);
                put_unaligned_be16(TEST_PROTO, t2 + 2);
            } else {
                put_unaligned_be16(TEST_PROTO, t + 2);
            }
        } else {
            put_unaligned_be16(TEST_PROTO, p + 12);
        }
        memset(skb_put(skb, 46), 0x5a, 46);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HLEN);
        skb->dev = a;
        skb->protocol = cpu_to_be16(TEST_PROTO);
        (void)dev_queue_xmit(skb);
        settle();
    }
};

// A frame built on dev by its header operation, with the given type.
int send_on(net_device *dev, u16 type, u32 priority, const u8 *dst)
{
    skbuff *skb = alloc_skb(160, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, 96);
    memset(skb_put(skb, 46), 0x33, 46);
    skb->dev = dev;
    skb->priority = priority;
    skb->protocol = cpu_to_be16(type);
    const auto *ops = static_cast<const link_header_ops *>(dev->header_ops);
    const int hl = ops->create(skb, dev, type, dst, nullptr, skb->len);
    if (hl < 0) {
        kfree_skb(skb);
        return hl;
    }
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, hl);
    const int rc = dev_queue_xmit(skb);
    settle();
    return rc;
}

KTEST(vlan, id_list_counts_uses_and_calls_the_driver_once)
{
    net_device *f = ktnet_alloc_vlan_filter();
    KT_ASSERT(f);
    KT_ASSERT(!register_netdev(f));
    ktnet_priv *p = ktnet_of(f);
    rtnl_lock();
    KT_EXPECT_EQ(vlan_vid_add(f, cpu_to_be16(Q), 5), 0);
    KT_EXPECT_EQ(vlan_vid_add(f, cpu_to_be16(Q), 5), 0);
    KT_EXPECT_EQ(p->vid_adds, 1);
    vlan_vid_del(f, cpu_to_be16(Q), 5);
    KT_EXPECT_EQ(p->vid_kills, 0);
    KT_EXPECT(f->vlan_info != nullptr);
    vlan_vid_del(f, cpu_to_be16(Q), 5);
    KT_EXPECT_EQ(p->vid_kills, 1);
    KT_EXPECT(f->vlan_info == nullptr); // the last id takes the record
    // An 802.1ad id on a device that filters 802.1Q only: listed, no call.
    KT_EXPECT_EQ(vlan_vid_add(f, cpu_to_be16(AD), 7), 0);
    KT_EXPECT_EQ(p->vid_adds, 1);
    // A kill the driver refuses is reported and the entry goes anyway.
    const u64 seq = log_seq();
    KT_EXPECT_EQ(vlan_vid_add(f, cpu_to_be16(Q), 5), 0);
    p->refuse_kill = -EIO;
    vlan_vid_del(f, cpu_to_be16(Q), 5);
    KT_EXPECT_EQ(ktest_log_count(seq, "failed to kill vid 8100/5"), 1);
    p->refuse_kill = 0;
    KT_EXPECT_EQ(vlan_info_of(f)->id_count, 1u);
    vlan_vid_del(f, cpu_to_be16(AD), 7);
    KT_EXPECT(f->vlan_info == nullptr);
    rtnl_unlock();
    // Coming up, the filtering device admits untagged-priority frames (id 0).
    const u64 seq2 = log_seq();
    KT_EXPECT_EQ(open_dev(f), 0);
    KT_EXPECT_EQ(ktest_log_count(seq2, "8021q: adding VLAN 0 to HW filter on device ktnet"), 1);
    KT_EXPECT_EQ(p->vid_adds, 3);
    close_dev(f);
    KT_EXPECT_EQ(p->vid_kills, 3);
    KT_EXPECT(f->vlan_info == nullptr);
    ktnet_unregister(f);

    // Without the capability: the ids are listed, the driver never called.
    net_device *plain = ktnet_alloc(1, 1);
    KT_ASSERT(plain);
    KT_ASSERT(!register_netdev(plain));
    rtnl_lock();
    KT_EXPECT_EQ(vlan_vid_add(plain, cpu_to_be16(Q), 9), 0);
    KT_EXPECT_EQ(vlan_vid_add(plain, cpu_to_be16(Q), 10), 0);
    int n = 0;
    KT_EXPECT_EQ(vlan_for_each(plain, [](net_device *, int, void *arg) { return ++*static_cast<int *>(arg), 0; }, &n),
                 0);
    KT_EXPECT_EQ(n, 2);
    KT_EXPECT(!vlan_uses_dev(plain)); // ids, but no VLAN device
    vlan_vid_del(plain, cpu_to_be16(Q), 9);
    vlan_vid_del(plain, cpu_to_be16(Q), 10);
    rtnl_unlock();
    KT_EXPECT_EQ(ktnet_of(plain)->vid_adds, 0);
    ktnet_unregister(plain);
}

KTEST(vlan, tagged_frames_reach_their_device_and_others_stay_below)
{
    rig r;
    KT_ASSERT(r.make());
    net_device *v10 = make_vlan(r.b, 10);
    KT_ASSERT(v10);
    rtnl_lock();
    KT_EXPECT(vlan_uses_dev(r.b));
    rtnl_unlock();
    KT_EXPECT_EQ(open_dev(v10), 0);
    vlan_dev_set_ingress_map(v10, 3, 5);

    // Tagged 10 with PCP 5: on the VLAN device, untagged, priority 3.
    r.send(r.b->dev_addr, Q, (5 << 13) | 10);
    KT_EXPECT_EQ(got.count, 1);
    KT_EXPECT(got.dev == v10);
    KT_EXPECT_EQ(got.priority, 3u);
    KT_EXPECT(!got.tagged);
    KT_EXPECT_EQ(got.protocol, TEST_PROTO);
    KT_EXPECT_EQ(get_unaligned_be16(got.head + 12), TEST_PROTO);
    KT_EXPECT_EQ(got.pkttype, PACKET_HOST);
    KT_EXPECT_EQ(vlan_dev_priv(v10)->counters->rx_packets, 1u);

    // Untagged: the lower device keeps it.
    r.send(r.b->dev_addr, 0, 0);
    KT_EXPECT_EQ(got.count, 2);
    KT_EXPECT(got.dev == r.b);

    // An id without a device: foreign, below, not counted above.
    r.send(r.b->dev_addr, Q, 11);
    KT_EXPECT_EQ(got.count, 3);
    KT_EXPECT(got.dev == r.b);
    KT_EXPECT_EQ(got.pkttype, PACKET_OTHERHOST);
    KT_EXPECT_EQ(vlan_dev_priv(v10)->counters->rx_packets, 1u);

    // An 802.1ad tag with the same id is another device's.
    r.send(r.b->dev_addr, AD, 10);
    KT_EXPECT(got.dev == r.b);

    // Its own address, differing from the lower one's: for this host.
    alignas(4) u8 own[16] = {0, 1, 0x02, 0x6b, 0x74, 0x99, 0x99, 0x10};
    close_dev(v10);
    rtnl_lock();
    KT_EXPECT_EQ(dev_set_mac_address(v10, reinterpret_cast<sockaddr *>(own), nullptr), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(open_dev(v10), 0);
    r.send(own + 2, Q, 10);
    KT_EXPECT(got.dev == v10);
    KT_EXPECT_EQ(got.pkttype, PACKET_HOST);

    // Down: the frame is freed, nothing is delivered.
    close_dev(v10);
    const int before = got.count;
    r.send(r.b->dev_addr, Q, 10);
    KT_EXPECT_EQ(got.count, before);
    KT_EXPECT_EQ(vlan_dev_priv(v10)->counters->rx_packets, 2u);

    // reorder_hdr off: the tag is back in the frame after the source address.
    rtnl_lock();
    KT_EXPECT_EQ(vlan_dev_set_flags(v10, 0, VLAN_FLAG_REORDER_HDR), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(open_dev(v10), 0);
    r.send(own + 2, Q, (2 << 13) | 10);
    KT_EXPECT(got.dev == v10);
    KT_EXPECT_EQ(get_unaligned_be16(got.head + 12), Q);
    KT_EXPECT_EQ(get_unaligned_be16(got.head + 14), (2 << 13) | 10);
    KT_EXPECT_EQ(get_unaligned_be16(got.head + 16), TEST_PROTO);
    KT_EXPECT(!memcmp(got.head + 6, r.a->dev_addr, 6));

    // A priority tag over a tag of device 10: stripped, then delivered.
    rtnl_lock();
    KT_EXPECT_EQ(vlan_dev_set_flags(v10, VLAN_FLAG_REORDER_HDR, VLAN_FLAG_REORDER_HDR), 0);
    rtnl_unlock();
    r.send(own + 2, Q, 0, Q, 10);
    KT_EXPECT(got.dev == v10);
    drop_vlan(v10);
    KT_EXPECT(r.b->vlan_info == nullptr);
}

KTEST(vlan, transmit_tags_with_the_egress_map_and_never_twice)
{
    rig r;
    KT_ASSERT(r.make());
    net_device *v10 = make_vlan(r.b, 10);
    KT_ASSERT(v10);
    KT_EXPECT_EQ(open_dev(v10), 0);
    rtnl_lock();
    KT_EXPECT_EQ(vlan_dev_set_egress_map(v10, 17, 5), 0);
    KT_EXPECT_EQ(vlan_dev_set_egress_map(v10, 2, 0), 0);
    KT_EXPECT_EQ(vlan_dev_priv(v10)->egress_map_count, 1u); // a PCP 0 mapping is not counted
    KT_EXPECT_EQ(vlan_dev_set_egress_map(v10, 2, 3), 0);
    KT_EXPECT_EQ(vlan_dev_priv(v10)->egress_map_count, 2u);
    rtnl_unlock();

    struct {
        u32 priority;
        u16 pcp;
    } cases[] = {{17, 5}, {1, 0}, {2, 3}, {18, 0}};
    for (const auto &c : cases) {
        tapped = {};
        KT_EXPECT_EQ(send_on(v10, TEST_PROTO, c.priority, r.a->dev_addr), NET_XMIT_SUCCESS);
        KT_EXPECT_EQ(tapped.count, 1);
        KT_EXPECT(tapped.tagged);
        KT_EXPECT_EQ(tapped.vlan_proto, Q);
        KT_EXPECT_EQ(tapped.vlan_tci, (u16)((c.pcp << 13) | 10));
        KT_EXPECT_EQ(tapped.protocol, TEST_PROTO);
    }
    KT_EXPECT_EQ(vlan_dev_priv(v10)->counters->tx_packets, 4u);

    // reorder_hdr off: the header operation tags in-band, transmit adds none.
    close_dev(v10);
    rtnl_lock();
    KT_EXPECT_EQ(vlan_dev_set_flags(v10, 0, VLAN_FLAG_REORDER_HDR), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(open_dev(v10), 0);
    tapped = {};
    KT_EXPECT_EQ(send_on(v10, TEST_PROTO, 17, r.a->dev_addr), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(tapped.count, 1);
    KT_EXPECT(tapped.tagged);
    KT_EXPECT_EQ(tapped.vlan_tci, (u16)((5 << 13) | 10));
    KT_EXPECT_EQ(tapped.protocol, TEST_PROTO); // one tag only
    // An 802.2 frame carries its length after the tag.
    tapped = {};
    KT_EXPECT_EQ(send_on(v10, ETH_P_802_2, 0, r.a->dev_addr), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(tapped.count, 1);
    KT_EXPECT(tapped.tagged);
    KT_EXPECT_EQ(get_unaligned_be16(tapped.head + 12), 46u);
    drop_vlan(v10);
}

KTEST(vlan, mtu_and_state_follow_the_lower_device)
{
    rig r;
    KT_ASSERT(r.make());
    net_device *strict = make_vlan(r.b, 20);
    net_device *loose = make_vlan(r.b, 21, VLAN_FLAG_REORDER_HDR | VLAN_FLAG_LOOSE_BINDING);
    KT_ASSERT(strict && loose);
    rtnl_lock();
    KT_EXPECT_EQ(dev_set_mtu(strict, 1501), -ERANGE);
    KT_EXPECT_EQ(dev_set_mtu(r.b, 1400), 0);
    KT_EXPECT_EQ(strict->mtu, 1400u);
    KT_EXPECT_EQ(dev_set_mtu(r.b, 1500), 0);
    KT_EXPECT_EQ(strict->mtu, 1400u); // a raise is not followed
    KT_EXPECT_EQ(dev_set_mtu(strict, 1500), 0);
    rtnl_unlock();

    close_dev(r.b);
    KT_EXPECT_EQ(open_dev(strict), -ENETDOWN);
    KT_EXPECT_EQ(open_dev(loose), 0);
    KT_EXPECT_EQ(open_dev(r.b), 0);
    KT_EXPECT(strict->flags & IFF_UP); // brought up with the lower device
    close_dev(r.b);
    KT_EXPECT(!(strict->flags & IFF_UP));
    KT_EXPECT(loose->flags & IFF_UP);
    KT_EXPECT_EQ(open_dev(r.b), 0);
    KT_EXPECT(strict->flags & IFF_UP);
    KT_EXPECT(netif_carrier_ok(strict));
    drop_vlan(strict);
    drop_vlan(loose);
}

KTEST(vlan, lower_unregistration_takes_every_vlan_device)
{
    net_device *low = ktnet_alloc(1, 1);
    KT_ASSERT(low);
    KT_ASSERT(!register_netdev(low));
    char names[4][IFNAMSIZ];
    const u16 ids[4] = {2, 3, 4, 2};
    for (int i = 0; i < 4; i++) {
        // 802.1ad id 2 is another device than 802.1Q id 2.
        (void)snprintf(names[i], IFNAMSIZ, i == 3 ? "%s.ad%d" : "%s.%d", low->name, ids[i]);
        KT_ASSERT(make_vlan(low, ids[i], VLAN_FLAG_REORDER_HDR, i == 3 ? AD : Q, names[i]));
    }
    // The same (protocol, id) twice is refused before any creation.
    netlink_ack_info ack;
    KT_EXPECT_EQ(vlan_real_dev_check(low, cpu_to_be16(Q), 3, &ack), -EEXIST);
    KT_EXPECT_STREQ(ack.msg, "8021q: VLAN device already exists");
    KT_EXPECT_EQ(vlan_real_dev_check(low, cpu_to_be16(Q), 5, &ack), 0);
    // A device that cannot carry tags takes none.
    low->features |= NETIF_F_VLAN_CHALLENGED;
    const u64 seq = log_seq();
    KT_EXPECT_EQ(vlan_real_dev_check(low, cpu_to_be16(Q), 5, &ack), -EOPNOTSUPP);
    KT_EXPECT_STREQ(ack.msg, "8021q: VLANs not supported on device");
    KT_EXPECT_EQ(ktest_log_count(seq, "8021q: VLANs not supported on ktnet"), 1);
    low->features &= ~NETIF_F_VLAN_CHALLENGED;
    KT_EXPECT_EQ(vlan_info_of(low)->vlan_dev_count, 4u);
    ktnet_unregister(low);
    rtnl_lock();
    for (auto &n : names)
        KT_EXPECT(__dev_get_by_name(&init_net, n) == nullptr);
    rtnl_unlock();
}

KTEST(vlan, forward_path_holds_two_vlan_steps)
{
    rig r;
    KT_ASSERT(r.make());
    net_device *v1 = make_vlan(r.b, 30);
    KT_ASSERT(v1);
    net_device *v2 = make_vlan(v1, 31, VLAN_FLAG_REORDER_HDR, Q, "kvl2");
    KT_ASSERT(v2);
    net_device *v3 = make_vlan(v2, 32, VLAN_FLAG_REORDER_HDR, Q, "kvl3");
    KT_ASSERT(v3);
    net_device_path_ctx ctx = {};
    ctx.dev = v3;
    net_device_path path[3];
    KT_EXPECT_EQ(v3->dev_ops->ndo_fill_forward_path(&ctx, &path[0]), 0);
    KT_EXPECT(ctx.dev == v2 && path[0].type == 1u && path[0].dev == v3);
    KT_EXPECT_EQ(v2->dev_ops->ndo_fill_forward_path(&ctx, &path[1]), 0);
    KT_EXPECT_EQ(v1->dev_ops->ndo_fill_forward_path(&ctx, &path[2]), -ENOSPC);
    KT_EXPECT_EQ(ctx.num_vlans, 2);
    KT_EXPECT_EQ(ctx.vlan[0].id, 32);
    KT_EXPECT_EQ(ctx.vlan[1].id, 31);
    KT_EXPECT(vlan_dev_real_dev(v3) == r.b);
    drop_vlan(v3);
    drop_vlan(v2);
    drop_vlan(v1);
}

// Netlink attributes built in place.
struct attrs {
    alignas(4) u8 buf[256];
    int used = 0;
    const netlink_attribute *put(u16 type, const void *data, u16 len)
    {
        auto *a = reinterpret_cast<netlink_attribute *>(buf + used);
        a->type = type;
        a->len = (u16)(NLA_HDRLEN + len);
        memcpy(buf + used + NLA_HDRLEN, data, len);
        used += NLA_ALIGN(a->len);
        return a;
    }
    // A nest holding the mappings given (each of len bytes).
    const netlink_attribute *nest(u16 type, const u32 (*maps)[2], int n, u16 len = 8)
    {
        auto *a = reinterpret_cast<netlink_attribute *>(buf + used);
        const int start = used;
        used += NLA_HDRLEN;
        for (int i = 0; i < n; i++)
            (void)put(IFLA_VLAN_QOS_MAPPING, maps[i], len);
        a->type = type;
        a->len = (u16)(used - start);
        return a;
    }
};

KTEST(vlan, netlink_kind_refuses_with_its_messages)
{
    const u16 bad_proto = cpu_to_be16(0x0800), id4095 = 4095;
    const u32 flags_bad[2] = {0x20, 0x20}, flags_masked[2] = {0x20, 0};
    const u32 short_map[1][2] = {{1, 2}};
    const u8 mcast[6] = {1, 0, 0x5e, 0, 0, 1}, five[5] = {2, 0, 0, 0, 1};
    struct {
        int kind; // attribute set up below
        int err;
        const char *msg;
    } cases[] = {
        {0, -EINVAL, "8021q: VLAN properties not specified"},
        {1, -EPROTONOSUPPORT, "8021q: Invalid VLAN protocol"},
        {2, -ERANGE, "8021q: Invalid VLAN id"},
        {3, -EINVAL, "8021q: Invalid VLAN flags"},
        {4, 0, nullptr},
        {5, -ERANGE, "8021q: Invalid ingress QOS map"},
        {6, -ERANGE, "8021q: Invalid egress QOS map"},
        {7, -EINVAL, "8021q: Invalid link address"},
        {8, -EADDRNOTAVAIL, "8021q: Invalid link address"},
    };
    for (const auto &c : cases) {
        attrs at;
        const netlink_attribute *tb[IFLA_MAX + 1] = {};
        const netlink_attribute *data[IFLA_VLAN_MAX + 1] = {};
        switch (c.kind) {
        case 1: data[IFLA_VLAN_PROTOCOL] = at.put(IFLA_VLAN_PROTOCOL, &bad_proto, 2); break;
        case 2: data[IFLA_VLAN_ID] = at.put(IFLA_VLAN_ID, &id4095, 2); break;
        case 3: data[IFLA_VLAN_FLAGS] = at.put(IFLA_VLAN_FLAGS, flags_bad, 8); break;
        case 4: data[IFLA_VLAN_FLAGS] = at.put(IFLA_VLAN_FLAGS, flags_masked, 8); break;
        case 5: data[IFLA_VLAN_INGRESS_QOS] = at.nest(IFLA_VLAN_INGRESS_QOS, short_map, 1, 4); break;
        case 6: data[IFLA_VLAN_EGRESS_QOS] = at.nest(IFLA_VLAN_EGRESS_QOS, short_map, 1, 4); break;
        case 7: tb[IFLA_ADDRESS] = at.put(IFLA_ADDRESS, five, 5); break;
        case 8: tb[IFLA_ADDRESS] = at.put(IFLA_ADDRESS, mcast, 6); break;
        default: break;
        }
        netlink_ack_info ack;
        const int err = vlan_link_kind.validate(tb, c.kind == 0 ? nullptr : data, &ack);
        KT_EXPECT_EQ(err, c.err);
        if (c.msg)
            KT_EXPECT_STREQ(ack.msg, c.msg);
    }

    // Creation: the link and the id must be named and the pair free.
    rig r;
    KT_ASSERT(r.make());
    net_device *v5 = make_vlan(r.b, 5);
    KT_ASSERT(v5);
    const u16 id5 = 5;
    const s32 no_index = 0x7fff, b_index = r.b->ifindex;
    struct {
        bool with_id, with_link;
        s32 index;
        int err;
        const char *msg;
    } creations[] = {
        {false, true, b_index, -EINVAL, "8021q: VLAN id not specified"},
        {true, false, 0, -EINVAL, "8021q: link not specified"},
        {true, true, no_index, -ENODEV, "8021q: link does not exist"},
        {true, true, b_index, -EEXIST, "8021q: VLAN device already exists"},
    };
    for (const auto &c : creations) {
        attrs at;
        const netlink_attribute *tb[IFLA_MAX + 1] = {};
        const netlink_attribute *data[IFLA_VLAN_MAX + 1] = {};
        if (c.with_id)
            data[IFLA_VLAN_ID] = at.put(IFLA_VLAN_ID, &id5, 2);
        if (c.with_link)
            tb[IFLA_LINK] = at.put(IFLA_LINK, &c.index, 4);
        net_device *dev = alloc_netdev((int)sizeof(vlan_dev_info), "kvnew", NET_NAME_USER, vlan_dev_setup);
        KT_ASSERT(dev);
        dev->nd_net = &init_net;
        netlink_ack_info ack;
        rtnl_lock();
        KT_EXPECT_EQ(vlan_link_kind.newlink(&init_net, dev, tb, data, &ack), c.err);
        free_netdev(dev);
        rtnl_unlock();
        KT_EXPECT_STREQ(ack.msg, c.msg);
    }
    KT_EXPECT_EQ(vlan_info_of(r.b)->vlan_dev_count, 1u); // nothing left behind

    // A device named "config" has no file of its own, so it cannot register.
    KT_EXPECT(make_vlan(r.b, 6, VLAN_FLAG_REORDER_HDR, Q, "config") == nullptr);
    KT_EXPECT(vlan_group_get_device(vlan_info_of(r.b), cpu_to_be16(Q), 6) == nullptr);

    // The description of a default device: protocol, id, flags; no maps.
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(vlan_link_kind.fill_info(skb, v5), 0);
    const u16 want_types[] = {IFLA_VLAN_PROTOCOL, IFLA_VLAN_ID, IFLA_VLAN_FLAGS};
    int rem = (int)skb->len, i = 0;
    for (const auto *a = reinterpret_cast<const netlink_attribute *>(skb->data); nla_ok(a, rem);
         a = nla_next(a, &rem), i++) {
        KT_ASSERT(i < 3);
        KT_EXPECT_EQ(nla_type(a), want_types[i]);
        if (nla_type(a) == IFLA_VLAN_FLAGS) {
            KT_EXPECT_EQ(static_cast<const u32 *>(nla_data(a))[0], 1u);
            KT_EXPECT_EQ(static_cast<const u32 *>(nla_data(a))[1], 0xffffffffu);
        }
    }
    KT_EXPECT_EQ(i, 3);
    KT_EXPECT_EQ(vlan_link_kind.get_size(v5), 28u);
    kfree_skb(skb);

    // An ingress mapping from PCP 9 sets PCP 1.
    attrs at;
    const netlink_attribute *tb[IFLA_MAX + 1] = {};
    const netlink_attribute *data[IFLA_VLAN_MAX + 1] = {};
    const u32 map93[1][2] = {{9, 3}};
    data[IFLA_VLAN_INGRESS_QOS] = at.nest(IFLA_VLAN_INGRESS_QOS, map93, 1);
    netlink_ack_info ack;
    rtnl_lock();
    KT_EXPECT_EQ(vlan_link_kind.changelink(v5, tb, data, &ack), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(vlan_dev_priv(v5)->ingress_map[1], 3u);
    KT_EXPECT_EQ(vlan_dev_priv(v5)->ingress_map_count, 1u);
    KT_EXPECT_EQ(vlan_link_kind.get_size(v5), 28u + 8 + 12);
    drop_vlan(v5);
}

} // namespace

namespace {

// One frame sent again and again: its start restored and one more
// reference taken before each send, so the driver's free keeps it.
struct reusable_frame {
    skbuff *skb;
    u8 *data;
    unsigned int len;
    u16 mac, net, protocol;
    void save()
    {
        data = skb->data;
        len = skb->len;
        mac = skb->mac_hdr;
        net = skb->net_hdr;
        protocol = skb->protocol;
    }
    void restore(net_device *dev)
    {
        skb->data = data;
        skb->len = len;
        skb->mac_hdr = mac;
        skb->net_hdr = net;
        skb->protocol = protocol;
        skb->dev = dev;
        __vlan_hwaccel_clear_tag(skb);
        (void)skb_get(skb);
    }
};

} // namespace

KTEST(vlan, bench_receive_delivery_and_transmit)
{
    net_device *low = ktnet_alloc(1, 1);
    KT_ASSERT(low);
    low->header_ops = &eth_header_ops;
    KT_ASSERT(!register_netdev(low));
    KT_ASSERT(!open_dev(low));
    net_device *v = make_vlan(low, 10);
    KT_ASSERT(v);
    KT_EXPECT_EQ(open_dev(v), 0);
    rtnl_lock();
    KT_EXPECT_EQ(vlan_dev_set_egress_map(v, 5, 3), 0);
    rtnl_unlock();

    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 128);
    memset(skb_put(skb, 60), 0, 60);
    memcpy(skb->data, low->dev_addr, 6);
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->link_hdr_len = ETH_HLEN;
    unsigned long rx = ~0ul;
    rcu_read_lock();
    for (int batch = 0; batch < 8; batch++) {
        skbuff *p = skb;
        skb->dev = low;
        __vlan_hwaccel_put_tag(skb, cpu_to_be16(Q), 10);
        const unsigned long t0 = ktest::tb();
        const bool ok = vlan_rx_deliver(&p);
        const unsigned long t = ktest::tb() - t0;
        KT_EXPECT(ok && p == skb);
        if (t < rx)
            rx = t;
    }
    rcu_read_unlock();
    kfree_skb(skb);

    // Transmit: through the VLAN device, and the same tagged frame straight
    // to the lower device; the difference is the VLAN device's part. The
    // first round of each warms the caches and is not counted.
    skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 128);
    memset(skb_put(skb, 60), 0x11, 60);
    put_unaligned_be16(TEST_PROTO, skb->data + 12);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb->protocol = cpu_to_be16(TEST_PROTO);
    skb->priority = 5;
    reusable_frame f{skb, nullptr, 0, 0, 0, 0};
    f.save();
    unsigned long via_vlan = ~0ul, direct = ~0ul;
    for (int batch = 0; batch < 16; batch++) {
        f.restore(v);
        local_bh_disable();
        unsigned long t0 = ktest::tb();
        (void)v->dev_ops->ndo_start_xmit(skb, v);
        unsigned long t = ktest::tb() - t0;
        local_bh_enable();
        if (t < via_vlan && batch)
            via_vlan = t;
        f.restore(low);
        __vlan_hwaccel_put_tag(skb, cpu_to_be16(Q), (3 << 13) | 10);
        local_bh_disable();
        t0 = ktest::tb();
        (void)dev_queue_xmit(skb);
        t = ktest::tb() - t0;
        local_bh_enable();
        if (t < direct && batch)
            direct = t;
    }
    // The VLAN device's own steps: the egress map and the tag put on the
    // frame; the rest of its part is the counters and the hand-off.
    volatile u16 sink = 0;
    const unsigned long map = ktest::smallest_per_op(8, 64, [&] { sink = vlan_dev_get_egress_qos_mask(v, 5); });
    KT_EXPECT_EQ((unsigned int)sink, 3u << 13);
    const unsigned long put = ktest::smallest_per_op(8, 64, [&] {
        __vlan_hwaccel_put_tag(skb, cpu_to_be16(Q), (u16)(10 | sink));
        asm volatile("" ::: "memory"); // one put per call, not one per batch
    });
    KT_EXPECT(skb->vlan_tag_present && skb->vlan_tci == ((3 << 13) | 10));
    kfree_skb(skb);
    // Single transmits on host time differ by less than its jitter.
    if (ktest_icount)
        KT_EXPECT(via_vlan >= direct);
    const unsigned long part = ktest::per_op(via_vlan > direct ? via_vlan - direct : 0, 1);
    printk("bench: vlan vlan_rx_deliver reorder_hdr %lu instructions, transmit to the lower dev_queue_xmit %lu\n",
           ktest::per_op(rx, 1), part);
    printk("bench: vlan transmit stages: priority map %lu, tag put %lu, statistics and hand-off %ld\n", map, put,
           (long)part - (long)map - (long)put);
    drop_vlan(v);
    ktnet_unregister(low);
}
