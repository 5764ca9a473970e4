// Packet sockets over the crossed ktnet pair: raw and cooked reads of a
// frame sent across, the sender's tap seeing its own frame outgoing,
// binding rules (protocol 0, a missing index, a device that is down, an
// unregistered device), memberships, send checks, the VLAN probe, and the
// receive rings: a refused virtio header, the version 3 retire timeout and
// its timer.
#include <morvu/ktest.h>
#include <net/af_packet.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/ethtool.h>
#include <morvu/delay.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"
#include <net/gro.h>
#include <morvu/printk.h>

namespace {

constexpr u16 TEST_PROTO = 0x88B5;

struct pair {
    net_device *a = nullptr, *b = nullptr;
    bool open()
    {
        if (!ktnet_pair(&a, &b))
            return false;
        // The Ethernet header operations that the packet sockets rely on.
        a->header_ops = b->header_ops = &eth_header_ops;
        rtnl_lock();
        int e = dev_open(a, nullptr) | dev_open(b, nullptr);
        rtnl_unlock();
        return !e;
    }
    ~pair()
    {
        if (a)
            ktnet_unregister(a);
        if (b)
            ktnet_unregister(b);
    }
};

socket *packet_open(int type, u16 proto_host)
{
    socket *s = nullptr;
    if (sock_create_kern(&init_net, AF_PACKET, type, cpu_to_be16(proto_host), &s))
        return nullptr;
    return s;
}

int bind_to(socket *s, int ifindex, u16 proto_host)
{
    packet_address a = {};
    a.sll_family = AF_PACKET;
    a.sll_protocol = cpu_to_be16(proto_host);
    a.sll_ifindex = ifindex;
    return kernel_bind(s, &a, sizeof a);
}

// A frame from a to b of the test type with payload bytes of 0x5a.
int send_frame(net_device *from, net_device *to, unsigned int payload)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + payload, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb_reserve(skb, 64 + ETH_HLEN);
    skb_reset_network_header(skb);
    memset(skb_put(skb, payload), 0x5a, payload);
    skb->dev = from;
    skb->protocol = cpu_to_be16(TEST_PROTO);
    (void)eth_header(skb, from, TEST_PROTO, to->dev_addr, nullptr, payload);
    return dev_queue_xmit(skb);
}

void run_softirqs()
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    msleep(20);
}

// One non-blocking read: length or error; name and its length filled.
int read_one(socket *s, void *buf, size_t len, packet_address *from, int *namelen, int flags = 0)
{
    alignas(8) u8 name[64] = {};
    msg_header m = {};
    m.msg_name = name;
    m.msg_namelen = sizeof name;
    kvec v = {buf, len};
    const int n = kernel_recvmsg(s, &m, &v, 1, len, flags | (int)MSG_DONTWAIT_FLAG);
    if (from)
        memcpy(from, name, sizeof *from);
    if (namelen)
        *namelen = m.msg_namelen;
    return n;
}

// The next frame of the test type on a socket bound for every type, read
// as read_one reads: a device just opened sends frames of its own (the
// IPv6 address probes and reports), which go by first.
int read_test_frame(socket *s, void *buf, size_t len, packet_address *from, msg_header *m = nullptr, int flags = 0)
{
    for (int i = 0; i < 16; i++) {
        msg_header own = {};
        msg_header *mh = m ? m : &own;
        *mh = {};
        mh->msg_name = from;
        mh->msg_namelen = sizeof *from;
        kvec v = {buf, len};
        const int n = kernel_recvmsg(s, mh, &v, 1, len, flags | (int)MSG_DONTWAIT_FLAG);
        if (n < 0 || from->sll_protocol == cpu_to_be16(TEST_PROTO))
            return n;
    }
    return -EAGAIN;
}

int send_raw(socket *s, int ifindex, const void *buf, size_t len)
{
    packet_address a = {};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex;
    msg_header m = {};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    kvec v = {const_cast<void *>(buf), len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

int set_option(socket *s, int opt, const void *val, unsigned int len)
{
    return s->ops->setsockopt(s, SOL_PACKET, opt, sockopt_kernel(val), len);
}

} // namespace

KTEST(packet, raw_and_cooked_sockets_read_the_frame_sent_across_the_pair)
{
    pair p;
    KT_ASSERT(p.open());
    socket *raw = packet_open(SOCK_RAW_TYPE, TEST_PROTO), *dgram = packet_open(SOCK_DGRAM, TEST_PROTO);
    KT_ASSERT(raw && dgram);
    KT_EXPECT_EQ(bind_to(raw, p.b->ifindex, 0), 0);
    KT_EXPECT_EQ(bind_to(dgram, p.b->ifindex, 0), 0);
    KT_EXPECT_EQ(send_frame(p.a, p.b, 50), NETDEV_TX_OK);
    run_softirqs();

    u8 buf[128];
    packet_address from;
    int namelen;
    KT_EXPECT_EQ(read_one(raw, buf, sizeof buf, &from, &namelen), 64);
    KT_EXPECT(!memcmp(buf, p.b->dev_addr, 6) && !memcmp(buf + 6, p.a->dev_addr, 6));
    KT_EXPECT_EQ(from.sll_family, AF_PACKET);
    KT_EXPECT_EQ(from.sll_protocol, cpu_to_be16(TEST_PROTO));
    KT_EXPECT_EQ(from.sll_ifindex, p.b->ifindex);
    KT_EXPECT_EQ(from.sll_pkttype, PACKET_HOST);
    KT_EXPECT_EQ(from.sll_hatype, 1);
    KT_EXPECT_EQ(from.sll_halen, 6);
    KT_EXPECT(!memcmp(from.sll_addr, p.a->dev_addr, 6) && !from.sll_addr[6] && !from.sll_addr[7]);
    KT_EXPECT_EQ(namelen, 20);

    KT_EXPECT_EQ(read_one(dgram, buf, sizeof buf, &from, &namelen), 50);
    KT_EXPECT_EQ(buf[0], 0x5a);
    KT_EXPECT_EQ(namelen, 20);
    KT_EXPECT_EQ(from.sll_halen, 6);
    // Nothing more is queued on either.
    KT_EXPECT_EQ(read_one(raw, buf, sizeof buf, nullptr, nullptr), -EAGAIN);
    sock_release(raw);
    sock_release(dgram);
}

KTEST(packet, tap_on_the_sender_sees_its_transmit_outgoing_and_truncation_reports_the_full_length)
{
    pair p;
    KT_ASSERT(p.open());
    socket *tap = packet_open(SOCK_RAW_TYPE, ETH_P_ALL), *cooked = packet_open(SOCK_DGRAM, ETH_P_ALL);
    KT_ASSERT(tap && cooked);
    KT_EXPECT_EQ(bind_to(tap, p.a->ifindex, 0), 0);
    KT_EXPECT_EQ(bind_to(cooked, p.a->ifindex, 0), 0);
    KT_EXPECT_EQ(send_frame(p.a, p.b, 100), NETDEV_TX_OK);
    run_softirqs();
    u8 buf[40];
    packet_address from;
    msg_header m = {};
    KT_EXPECT_EQ(read_test_frame(tap, buf, sizeof buf, &from, &m, MSG_TRUNC_FLAG), 114);
    KT_EXPECT(m.msg_flags & MSG_TRUNC_FLAG);
    KT_EXPECT_EQ(from.sll_pkttype, PACKET_OUTGOING);
    // An outgoing frame on a datagram socket starts at its network header.
    u8 big[128];
    KT_EXPECT_EQ(read_test_frame(cooked, big, sizeof big, &from), 100);
    KT_EXPECT_EQ(big[0], 0x5a);
    KT_EXPECT_EQ(from.sll_pkttype, PACKET_OUTGOING);
    sock_release(tap);
    sock_release(cooked);
}

KTEST(packet, binding_rules_for_protocol_zero_missing_index_and_a_down_device)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, 0);
    KT_ASSERT(s);
    packet_socket *po = pkt_sk(s->sk);
    KT_EXPECT_EQ(po->running, 0u);
    KT_EXPECT_EQ(bind_to(s, p.b->ifindex, 0), 0);
    KT_EXPECT_EQ(po->running, 0u); // still no protocol
    KT_EXPECT_EQ(send_frame(p.a, p.b, 20), NETDEV_TX_OK);
    run_softirqs();
    u8 buf[64];
    KT_EXPECT_EQ(read_one(s, buf, sizeof buf, nullptr, nullptr), -EAGAIN);

    KT_EXPECT_EQ(bind_to(s, p.b->ifindex, TEST_PROTO), 0);
    KT_EXPECT_EQ(po->running, 1u);
    // A missing index leaves the binding as it was.
    KT_EXPECT_EQ(bind_to(s, 9999, ETH_P_ALL), -ENODEV);
    KT_EXPECT_EQ(po->ifindex, p.b->ifindex);
    KT_EXPECT_EQ(po->num, cpu_to_be16(TEST_PROTO));
    KT_EXPECT_EQ(send_frame(p.a, p.b, 20), NETDEV_TX_OK);
    run_softirqs();
    KT_EXPECT_EQ(read_one(s, buf, sizeof buf, nullptr, nullptr), 34);

    // A device that is down: success, ENETDOWN pending, attached by up.
    socket *t = packet_open(SOCK_RAW_TYPE, 0);
    KT_ASSERT(t);
    rtnl_lock();
    dev_close(p.a);
    rtnl_unlock();
    KT_EXPECT_EQ(bind_to(t, p.a->ifindex, TEST_PROTO), 0);
    KT_EXPECT_EQ(pkt_sk(t->sk)->running, 0u);
    KT_EXPECT_EQ(sock_error(t->sk), -ENETDOWN);
    rtnl_lock();
    KT_EXPECT_EQ(dev_open(p.a, nullptr), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(pkt_sk(t->sk)->running, 1u);
    sock_release(t);
    sock_release(s);
}

KTEST(packet, unregistering_the_device_unhooks_the_socket_and_frees_its_memberships)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, TEST_PROTO);
    KT_ASSERT(s);
    KT_EXPECT_EQ(bind_to(s, p.b->ifindex, 0), 0);
    membership_request mr = {};
    mr.mr_ifindex = p.b->ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    const unsigned int base = p.b->promiscuity;
    KT_EXPECT_EQ(set_option(s, PACKET_ADD_MEMBERSHIP, &mr, 16), 0);
    KT_EXPECT_EQ(set_option(s, PACKET_ADD_MEMBERSHIP, &mr, 16), 0);
    KT_EXPECT_EQ(p.b->promiscuity, base + 1); // the second add only counts
    KT_EXPECT_EQ(set_option(s, PACKET_DROP_MEMBERSHIP, &mr, 16), 0);
    KT_EXPECT_EQ(p.b->promiscuity, base + 1);
    KT_EXPECT_EQ(set_option(s, PACKET_DROP_MEMBERSHIP, &mr, 16), 0);
    KT_EXPECT_EQ(p.b->promiscuity, base);
    KT_EXPECT_EQ(set_option(s, PACKET_ADD_MEMBERSHIP, &mr, 15), -EINVAL);
    // Multicast with an address length unlike the device's leaves nothing.
    membership_request mc = {};
    mc.mr_ifindex = p.b->ifindex;
    mc.mr_type = PACKET_MR_MULTICAST;
    mc.mr_alen = 4;
    KT_EXPECT_EQ(set_option(s, PACKET_ADD_MEMBERSHIP, &mc, 16), -EINVAL);
    KT_EXPECT(pkt_sk(s->sk)->mclist == nullptr);
    mc.mr_alen = 10;
    KT_EXPECT_EQ(set_option(s, PACKET_ADD_MEMBERSHIP, &mc, 16), -EINVAL);
    KT_EXPECT_EQ(set_option(s, PACKET_ADD_MEMBERSHIP, &mr, 16), 0);
    KT_EXPECT(pkt_sk(s->sk)->mclist != nullptr);

    ktnet_unregister(p.b);
    p.b = nullptr;
    packet_socket *po = pkt_sk(s->sk);
    KT_EXPECT_EQ(po->ifindex, -1);
    KT_EXPECT_EQ(po->running, 0u);
    KT_EXPECT(po->cached_dev == nullptr && po->prot_hook.dev == nullptr);
    KT_EXPECT(po->mclist == nullptr);
    KT_EXPECT_EQ(sock_error(s->sk), -ENETDOWN);
    sock_release(s);
}

KTEST(packet, sends_check_the_link_header_length_and_the_vlan_allowance)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, 0);
    KT_ASSERT(s);
    static u8 frame[1500 + 18 + 4];
    memset(frame, 0, sizeof frame);
    memcpy(frame, p.b->dev_addr, 6);
    memcpy(frame + 6, p.a->dev_addr, 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    KT_EXPECT_EQ(send_raw(s, p.a->ifindex, frame, 10), -EINVAL);
    KT_EXPECT_EQ(send_raw(s, p.a->ifindex, frame, 60), 60);
    KT_EXPECT_EQ(send_raw(s, p.a->ifindex, frame, 1500 + 18), -EMSGSIZE);
    frame[12] = 0x81;
    frame[13] = 0x00;
    KT_EXPECT_EQ(send_raw(s, p.a->ifindex, frame, 1500 + 18), 1518);
    KT_EXPECT_EQ(send_raw(s, p.a->ifindex, frame, 1500 + 19), -EMSGSIZE);
    KT_EXPECT_EQ(send_raw(s, 9999, frame, 60), -ENXIO);
    sock_release(s);

    socket *old = packet_open(SOCK_PACKET_TYPE, 0);
    KT_ASSERT(old);
    msg_header m = {};
    kvec v = {frame, 60};
    KT_EXPECT_EQ(kernel_sendmsg(old, &m, &v, 1, 60), -ENOTCONN);
    sock_release(old);
}

KTEST(packet, seven_vlan_tags_move_the_network_header_eight_do_not)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, 0);
    KT_ASSERT(s);
    for (int tags = 7; tags <= 8; tags++) {
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        KT_ASSERT(skb);
        u8 *d = static_cast<u8 *>(skb_put_zero(skb, 100));
        skb_reset_network_header(skb);
        skb->link_hdr_len = 0;
        for (int i = 0; i < tags; i++) {
            d[12 + 4 * i] = 0x81;
            d[13 + 4 * i] = 0x00;
        }
        d[12 + 4 * tags] = 0x08;
        d[13 + 4 * tags] = 0x00;
        skb->dev = p.a;
        skb->protocol = cpu_to_be16(ETH_P_8021Q);
        send_headers_probe(skb, s->sk);
        const int want = tags == 7 ? ETH_HLEN + 7 * VLAN_HLEN : 0;
        KT_EXPECT_EQ(skb_network_offset(skb), want);
        kfree_skb(skb);
    }
    sock_release(s);
}

namespace {

int join(socket *s, u16 id, u16 mode, u32 limit = 0, bool with_limit = false)
{
    u32 req[2] = {(u32)mode << 16 | id, limit};
    return set_option(s, PACKET_FANOUT, req, with_limit ? 8 : 4);
}

} // namespace

KTEST(packet, fanout_join_rules)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s[4];
    for (auto &x : s) {
        x = packet_open(SOCK_RAW_TYPE, TEST_PROTO);
        KT_ASSERT(x);
        KT_EXPECT_EQ(bind_to(x, p.b->ifindex, 0), 0);
    }
    socket *unbound = packet_open(SOCK_RAW_TYPE, 0);
    KT_ASSERT(unbound);
    KT_EXPECT_EQ(join(s[0], 7, 8), -EINVAL);
    KT_EXPECT_EQ(join(unbound, 7, PACKET_FANOUT_HASH), -EINVAL);
    KT_EXPECT_EQ(join(s[0], 7, PACKET_FANOUT_HASH, 70000, true), -EINVAL);
    KT_EXPECT(pkt_sk(s[0]->sk)->fanout == nullptr);
    KT_EXPECT_EQ(join(s[0], 7, PACKET_FANOUT_HASH, 2, true), 0);
    KT_EXPECT_EQ(join(s[0], 7, PACKET_FANOUT_HASH), -EALREADY);
    KT_EXPECT_EQ(join(s[1], 7, PACKET_FANOUT_LB), -EINVAL);            // another mode
    KT_EXPECT_EQ(join(s[1], 7, PACKET_FANOUT_HASH | 0x8000), -EINVAL); // other flags
    KT_EXPECT_EQ(join(s[1], 7, PACKET_FANOUT_HASH, 3, true), -EINVAL); // another limit
    KT_EXPECT_EQ(join(s[1], 7, PACKET_FANOUT_HASH), 0);
    KT_EXPECT_EQ(join(s[2], 7, PACKET_FANOUT_HASH), -ENOSPC);
    KT_EXPECT_EQ(pkt_sk(s[0]->sk)->fanout->num_members, 2u);
    // A member cannot be bound again.
    KT_EXPECT_EQ(bind_to(s[0], p.a->ifindex, 0), -EINVAL);
    // Limit 0 means 256; the unique-id flag needs id 0 and picks a free id.
    KT_EXPECT_EQ(join(s[2], 9, PACKET_FANOUT_HASH | 0x2000), -EINVAL);
    KT_EXPECT_EQ(join(s[2], 0, PACKET_FANOUT_HASH | 0x2000), 0);
    const fanout_group *g = pkt_sk(s[2]->sk)->fanout;
    KT_ASSERT(g);
    KT_EXPECT_EQ(g->max_num_members, 256u);
    KT_EXPECT(g->id != 7);
    KT_EXPECT_EQ(g->flags, 0);
    // A rollover record only with rollover.
    KT_EXPECT_EQ(join(s[3], 11, PACKET_FANOUT_ROLLOVER | 0x1000), -EINVAL);
    KT_EXPECT_EQ(join(s[3], 11, PACKET_FANOUT_ROLLOVER), 0);
    KT_EXPECT(pkt_sk(s[3]->sk)->rollover != nullptr && pkt_sk(s[0]->sk)->rollover == nullptr);
    for (auto *x : s)
        sock_release(x);
    sock_release(unbound);
}

KTEST(packet, fanout_round_robin_delivers_to_members_one_two_zero_one)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s[3];
    for (auto &x : s) {
        x = packet_open(SOCK_RAW_TYPE, TEST_PROTO);
        KT_ASSERT(x);
        KT_EXPECT_EQ(bind_to(x, p.b->ifindex, 0), 0);
        KT_EXPECT_EQ(join(x, 21, PACKET_FANOUT_LB), 0);
    }
    const fanout_group *g = pkt_sk(s[0]->sk)->fanout;
    KT_ASSERT(g && g->num_members == 3);
    socket *order[3] = {};
    for (unsigned int i = 0; i < 3; i++)
        for (auto *x : s)
            if (g->arr[i] == x->sk)
                order[i] = x;
    static const unsigned int want[] = {1, 2, 0, 1};
    for (unsigned int w : want) {
        KT_EXPECT_EQ(send_frame(p.a, p.b, 30), NETDEV_TX_OK);
        run_softirqs();
        u8 buf[64];
        KT_EXPECT_EQ(read_one(order[w], buf, sizeof buf, nullptr, nullptr), 44);
        for (auto *x : s)
            KT_EXPECT_EQ(read_one(x, buf, sizeof buf, nullptr, nullptr), -EAGAIN);
    }
    for (auto *x : s)
        sock_release(x);
}

namespace {

int set_int(socket *s, int opt, int v) { return set_option(s, opt, &v, sizeof v); }

int set_ring(socket *s, ring_request r, unsigned int len)
{
    return set_option(s, PACKET_RX_RING, &r, len);
}

// A frame for b of the test type, handed to the socket's receive handler
// as the receive core would.
skbuff *frame_for(net_device *to, unsigned int payload)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    auto *h = static_cast<u8 *>(skb_put(skb, ETH_HLEN + payload));
    memcpy(h, to->dev_addr, 6);
    memset(h + 6, 0x02, 6);
    h[12] = TEST_PROTO >> 8;
    h[13] = TEST_PROTO & 0xff;
    memset(h + ETH_HLEN, 0x5a, payload);
    skb->dev = to;
    skb->protocol = eth_type_trans(skb, to);
    skb_reset_network_header(skb);
    return skb;
}

int deliver(socket *s, skbuff *skb)
{
    packet_socket *po = pkt_sk(s->sk);
    local_bh_disable();
    const int r = po->prot_hook.func(skb, skb->dev, &po->prot_hook, skb->dev);
    local_bh_enable();
    return r;
}

int gigabit_settings(net_device *, link_mode_settings *s)
{
    s->base.speed = 1000;
    return 0;
}

constexpr ethtool_ops gigabit_ops = {.read_link_settings = gigabit_settings};

} // namespace

KTEST(packet, a_refused_virtio_header_leaves_the_ring_frame_free_for_the_next_packet)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, TEST_PROTO);
    KT_ASSERT(s);
    KT_EXPECT_EQ(set_int(s, PACKET_VNET_HDR, 1), 0);
    KT_EXPECT_EQ(set_int(s, PACKET_VERSION, TPACKET_V2), 0);
    KT_EXPECT_EQ(set_ring(s, {4096, 1, 2048, 2, 0, 0, 0}, 16), 0);
    KT_EXPECT_EQ(bind_to(s, p.b->ifindex, 0), 0);
    packet_socket *po = pkt_sk(s->sk);
    KT_ASSERT(po->prot_hook.func == tpacket_rcv);

    // A segmented packet of a kind the header cannot name.
    skbuff *skb = frame_for(p.b, 100);
    KT_ASSERT(skb);
    skb_sinfo(skb)->gso_size = 50;
    skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
    deliver(s, skb);
    const auto *f0 = reinterpret_cast<const tpacket2_hdr *>(po->rx_ring.pg_vec[0]);
    KT_EXPECT_EQ(f0->tp_status, (u32)TP_STATUS_KERNEL);
    KT_EXPECT_EQ(atomic_read(&po->drops), 1);

    skb = frame_for(p.b, 100);
    KT_ASSERT(skb);
    deliver(s, skb);
    KT_EXPECT(f0->tp_status & TP_STATUS_USER);
    KT_EXPECT(f0->tp_status & TP_STATUS_LOSING);
    KT_EXPECT_EQ(f0->tp_len, 114u);
    // Raw socket, 14-byte link header, virtio header in front: 80 + 10.
    KT_EXPECT_EQ(f0->tp_net, 90);
    KT_EXPECT_EQ(f0->tp_mac, 76);
    sock_release(s);
}

KTEST(packet, version_3_retire_timeout_follows_the_bound_device_speed)
{
    pair p;
    KT_ASSERT(p.open());
    // A block's megabits over the gigabits, plus one: 128 KiB is one
    // megabit. The big blocks stay at 32 pages, which a small memory has
    // without reclaim (a 1 MiB block's 256 pages it may not have).
    struct {
        unsigned int block_size;
        bool gigabit, bound;
        unsigned int want;
    } cases[] = {
        {128u << 10, true, true, 2},
        {4096, true, true, 1},
        {128u << 10, false, true, 8},
        {128u << 10, true, false, 8},
    };
    const ethtool_ops *old = p.b->ethtool_table;
    for (const auto &c : cases) {
        socket *s = packet_open(SOCK_RAW_TYPE, TEST_PROTO);
        KT_ASSERT(s);
        p.b->ethtool_table = c.gigabit ? &gigabit_ops : old;
        if (c.bound)
            KT_EXPECT_EQ(bind_to(s, p.b->ifindex, 0), 0);
        KT_EXPECT_EQ(set_int(s, PACKET_VERSION, TPACKET_V3), 0);
        KT_EXPECT_EQ(set_ring(s, {c.block_size, 1, 2048, c.block_size / 2048, 0, 0, 0}, 28), 0);
        KT_EXPECT_EQ((unsigned int)pkt_sk(s->sk)->rx_ring.prb_bdqc.retire_blk_tov, c.want);
        sock_release(s);
    }
    p.b->ethtool_table = old;
}

KTEST(packet, the_retire_timer_closes_a_partly_filled_block)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, TEST_PROTO);
    KT_ASSERT(s);
    KT_EXPECT_EQ(set_int(s, PACKET_VERSION, TPACKET_V3), 0);
    KT_EXPECT_EQ(set_ring(s, {4096, 2, 2048, 4, 20, 16, TP_FT_REQ_FILL_RXHASH}, 28), 0);
    KT_EXPECT_EQ(bind_to(s, p.b->ifindex, 0), 0);
    packet_socket *po = pkt_sk(s->sk);
    auto *b0 = reinterpret_cast<volatile block_descriptor *>(po->rx_ring.pg_vec[0]);
    skbuff *skb = frame_for(p.b, 100);
    KT_ASSERT(skb);
    // The retire timer runs in the bottom half: kept off until the open
    // block is read, however long the host holds the emulator back.
    local_bh_disable();
    deliver(s, skb);
    KT_EXPECT_EQ(b0->block_status, (u32)TP_STATUS_KERNEL);
    KT_EXPECT_EQ(b0->num_pkts, 1u);
    // Past the private area rounded to 8: 48 + 16.
    KT_EXPECT_EQ(b0->offset_to_first_pkt, 64u);
    const auto *h = reinterpret_cast<const tpacket3_hdr *>(po->rx_ring.pg_vec[0] + 64);
    KT_EXPECT(h->tp_rxhash != 0);
    local_bh_enable();
    for (int i = 0; i < 50 && !b0->block_status; i++)
        msleep(10);
    KT_EXPECT_EQ(b0->block_status, (u32)TP_STATUS_USER | (u32)TP_STATUS_BLK_TMO);
    KT_EXPECT_EQ(h->tp_next_offset, 0u);
    KT_EXPECT_EQ(po->rx_ring.prb_bdqc.kactive_blk_num, (u16)1);
    // The empty block that opened is not closed by later timer runs.
    msleep(100);
    auto *b1 = reinterpret_cast<volatile block_descriptor *>(po->rx_ring.pg_vec[1]);
    KT_EXPECT_EQ(b1->block_status, (u32)TP_STATUS_KERNEL);
    KT_EXPECT_EQ(b1->seq_num, 2ull);
    sock_release(s);
}

namespace {

// A driver poll receiving one 64-byte frame for its device.
int bench_poll(napi_context *n, int)
{
    skbuff *skb = __napi_alloc_skb(n, 64, GFP_ATOMIC);
    if (!skb)
        return 0;
    auto *h = static_cast<u8 *>(skb_put(skb, 64));
    memcpy(h, n->dev->dev_addr, 6);
    memset(h + 6, 0x02, 6);
    h[12] = TEST_PROTO >> 8;
    h[13] = TEST_PROTO & 0xff;
    memset(h + ETH_HLEN, 0x5a, 64 - ETH_HLEN);
    skb->protocol = eth_type_trans(skb, n->dev);
    (void)napi_gro_receive(n, skb);
    (void)napi_complete_done(n, 1);
    return 1;
}

} // namespace

KTEST(packet, bench_napi_poll_to_a_bound_socket_queue)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, TEST_PROTO);
    KT_ASSERT(s);
    KT_EXPECT_EQ(bind_to(s, p.b->ifindex, 0), 0);
    static napi_context n;
    n = {};
    netif_napi_add(p.b, &n, bench_poll, NAPI_POLL_WEIGHT);
    napi_enable(&n);
    unsigned long best = ~0ul;
    u8 buf[128];
    for (int i = 0; i < 16; i++) {
        local_bh_disable();
        KT_EXPECT(napi_schedule_prep(&n));
        const unsigned long t = ktest::tb();
        KT_EXPECT_EQ(bench_poll(&n, NAPI_POLL_WEIGHT), 1);
        const unsigned long d = ktest::tb() - t;
        local_bh_enable();
        if (d < best)
            best = d;
        KT_EXPECT_EQ(read_one(s, buf, sizeof buf, nullptr, nullptr), 64);
    }
    printk("bench: packet: 64-byte frame from the NAPI poll to a bound packet socket's queue %lu instructions\n",
           ktest::per_op(best, 1));
    napi_disable(&n);
    netif_napi_del(&n);
    sock_release(s);
}

namespace {

skbuff *held_skb;

// A device that keeps the buffer it is handed, as one with a deep queue.
int hold_xmit(skbuff *skb)
{
    held_skb = skb;
    return NET_XMIT_SUCCESS;
}

int ring_send(socket *s, int ifindex, bool wait)
{
    packet_address a = {};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex;
    msg_header m = {};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    m.msg_flags = wait ? 0 : MSG_DONTWAIT_FLAG;
    return s->ops->sendmsg(s, &m, 0);
}

} // namespace

KTEST(packet, a_waiting_ring_send_does_not_wait_for_an_earlier_calls_buffers)
{
    pair p;
    KT_ASSERT(p.open());
    socket *s = packet_open(SOCK_RAW_TYPE, 0);
    KT_ASSERT(s);
    KT_EXPECT_EQ(set_int(s, PACKET_VERSION, TPACKET_V2), 0);
    const ring_request req = {4096, 1, 2048, 2, 0, 0, 0};
    KT_EXPECT_EQ(set_option(s, PACKET_TX_RING, &req, 16), 0);
    packet_socket *po = pkt_sk(s->sk);
    po->xmit = hold_xmit;
    held_skb = nullptr;
    auto *f0 = reinterpret_cast<tpacket2_hdr *>(po->tx_ring.pg_vec[0]);
    u8 *data = reinterpret_cast<u8 *>(f0) + 32;
    memcpy(data, p.a->dev_addr, 6);
    memcpy(data + 6, p.b->dev_addr, 6);
    data[12] = TEST_PROTO >> 8;
    data[13] = TEST_PROTO & 0xff;
    f0->tp_len = 60;
    frame_status_set(po, f0, TP_STATUS_SEND_REQUEST);

    KT_EXPECT_EQ(ring_send(s, p.b->ifindex, false), 60);
    KT_ASSERT(held_skb);
    KT_EXPECT_EQ(f0->tp_status, (u32)TP_STATUS_SENDING);
    KT_EXPECT_EQ(atomic_read(&po->tx_ring.pending), 1);
    const ring_request teardown = {};
    // A buffer is still out: no teardown.
    KT_EXPECT_EQ(set_option(s, PACKET_TX_RING, &teardown, 16), -EBUSY);
    // Nothing requested and nothing sent by this call: it returns at once.
    KT_EXPECT_EQ(ring_send(s, p.b->ifindex, true), 0);
    // The device lets go: the frame is available again.
    kfree_skb(held_skb);
    KT_EXPECT_EQ(f0->tp_status, (u32)TP_STATUS_AVAILABLE);
    KT_EXPECT_EQ(atomic_read(&po->tx_ring.pending), 0);
    sock_release(s);
}
