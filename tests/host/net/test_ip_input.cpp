// IPv4 receive on fake devices with real input routes: the header checks
// and their counters, padding, delivery through the protocol table and
// raw sockets, unknown protocols, resubmission, the reverse-path counter,
// cast accounting, the batch's route hint, the protocol tables and the
// router-alert receivers.
#include "fib_fixture.h"
#include "seam/seam_ipv4_rx.h"
#include "seam/seam_workqueue.h"
#include <net/protocol.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/sock.h>
#include <net/dev_path.h>
#include <morvu/errno.h>

namespace {

inline constexpr netdev_ops in_lo_ops = {.ndo_open = fib_fixture_open, .ndo_stop = fib_fixture_stop};
// Setup callback for the loopback device that SetUp creates. The flag set here is kept when the
// device is brought up, because SetUp passes lo->flags | IFF_UP.
void in_lo_setup(net_device *dev)
{
    dev->dev_ops = &in_lo_ops;
    dev->mtu = 65536;
    dev->flags = IFF_LOOPBACK;
}

// What the fake protocols were handed.
struct delivery {
    int protocol;
    unsigned int len;
    int transport_offset; // of the data from the network header
    int iif;
    u16 flags;
    u8 optlen;
    bool owned; // a socket or destructor still attached
};
std::vector<delivery> delivered;
int fake_result; // a negative value resubmits, once

int fake_handler(skbuff *skb, int protocol)
{
    // Everything a test may want to know is copied out now, because the buffer is normally freed
    // before the handler returns.
    delivered.push_back({protocol, skb->len, (int)(skb->data - skb_network_header(skb)), IPCB(skb)->iif,
                         IPCB(skb)->flags, IPCB(skb)->opt.optlen, skb->sk || skb->destructor});
    // A result of -4 asks for the same buffer to be handed to protocol 4, so it must not be freed
    // on this path. The value is cleared before returning because the second handler ends up here
    // too and would otherwise ask for another round.
    if (fake_result < 0) {
        const int r = fake_result;
        fake_result = 0;
        return r;
    }
    kfree_skb(skb);
    return 0;
}
// A handler receives only the buffer, so each wrapper adds the number of the table slot it is
// registered in. The recorded protocol thus shows which slot the receive path really used.
int handler_200(skbuff *skb) { return fake_handler(skb, 200); }
int handler_4(skbuff *skb) { return fake_handler(skb, 4); }
const net_protocol proto_200 = {.handler = handler_200, .err_handler = nullptr, .flags = NET_PROTO_NETNS_OK};
const net_protocol proto_4 = {.handler = handler_4, .err_handler = nullptr,
                              .flags = NET_PROTO_NETNS_OK | NET_PROTO_NO_POLICY};

class IpInput : public ::testing::Test {
public:
    static void SetUpTestSuite() { route_suite_start(true); }
    static void TearDownTestSuite() { route_suite_stop(true); }
    void SetUp() override
    {
        // The notifiers come before the devices, because registering a device, bringing it up and
        // giving it an address are the events from which its IPv4 state and its routes are built.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        seam_ipv4_rx_reset();
        seam_icmp_swallow = true;
        delivered.clear();
        fake_result = 0;
        saved_lo = init_net.loopback_dev;
        lo = alloc_netdev_mqs(0, "ilo", NET_NAME_USER, in_lo_setup, 1, 1);
        lo->nd_net = &init_net;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(lo), 0);
        ASSERT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        rtnl_unlock();
        // The test's own loopback stands in for the namespace's until TearDown puts saved_lo back.
        // It is in place before the other devices get their addresses.
        init_net.loopback_dev = lo;
        d0 = add_dev("in0", ip4(192, 168, 1, 1));
        d1 = add_dev("in1", ip4(192, 168, 2, 1));
        ASSERT_EQ(inet_add_protocol(&proto_200, 200), 0);
        ASSERT_EQ(inet_add_protocol(&proto_4, 4), 0);
    }
    void TearDown() override
    {
        // Deletion succeeds only if the slot still holds the very entry that SetUp put in, so this
        // also checks that a test left both slots as they were.
        EXPECT_EQ(inet_del_protocol(&proto_200, 200), 0);
        EXPECT_EQ(inet_del_protocol(&proto_4, 4), 0);
        // Reset while devs is still filled, since set_all() reaches the devices through that list.
        set_all(IPV4_DEVCONF_RP_FILTER, 0);
        set_all(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0);
        rtnl_lock();
        for (u32 id : {RT_TABLE_MAIN, RT_TABLE_LOCAL}) {
            if (fib_table *tb = fib_table_by_id(&init_net, id))
                fib_trie_flush_dead(&init_net, tb, true);
        }
        rtnl_unlock();
        // Waits for callbacks queued by the flush before the devices that routes may refer to are
        // taken down.
        rcu_barrier();
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        // A callback may queue another one, and a single barrier waits only for those already
        // queued, so several rounds are made.
        for (int i = 0; i < 4; i++)
            rcu_barrier();
        // Restored before lo is freed, so that the namespace is not left pointing at a dead
        // device.
        init_net.loopback_dev = saved_lo;
        rtnl_lock();
        unregister_netdevice(lo);
        free_netdev(lo);
        rtnl_unlock();
        rcu_barrier();
        // The notifiers go last, because they have to see the devices being unregistered in order
        // to release what they attached to them.
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        // Runs until no work is left, so that nothing queued by this test is carried into the next
        // one.
        while (seam_workqueue_run())
            ;
        seam_ipv4_rx_reset();
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    // The device is remembered in devs, which is how set_all() finds it and how TearDown frees it.
    net_device *add_dev(const char *name, u32 addr)
    {
        net_device *dev = fib_test_dev_with_addr(name, addr);
        devs.push_back(dev);
        return dev;
    }
    void set_all(int index, int v)
    {
        // Option numbers start at 1 and the array at 0, hence the - 1. The value goes to the "all"
        // record and to each test device, so the result does not depend on how the two are
        // combined for a given option. The loopback device is left alone.
        ipv4_devconf_all(&init_net)->data[index - 1] = v;
        for (net_device *d : devs)
            if (in_device *i = __in_dev_get_rtnl(d))
                i->cnf.data[index - 1] = v;
    }

    // A received datagram as the device layer hands it over: network header
    // at the data, payload bytes of data, pad bytes of link-layer padding.
    static skbuff *rx(u32 src, u32 dst, u8 proto, net_device *dev, unsigned int payload = 8, unsigned int pad = 0,
                      const std::vector<u8> &options = {})
    {
        // The header length is stored in units of 4 bytes, so the options must come already padded
        // to a multiple of 4. Four option bytes give hlen 24 and a first byte of 0x46.
        const unsigned int hlen = 20 + (unsigned int)options.size();
        skbuff *skb = alloc_skb(128 + hlen + payload + pad, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_mac_header(skb);
        skb_reset_network_header(skb);
        u8 *p = static_cast<u8 *>(skb_put(skb, hlen + payload + pad));
        memset(p, 0xa5, hlen + payload + pad);
        iphdr *iph = reinterpret_cast<iphdr *>(p);
        iph->version_ihl = (u8)(0x40 | (hlen / 4));
        iph->tos = 0;
        // The padding is left out of the total length but is part of the buffer. With 6 bytes of
        // payload and 20 of padding the buffer holds 46 bytes while the header says 26.
        iph->tot_len = cpu_to_be16((u16)(hlen + payload));
        iph->id = cpu_to_be16(7);
        iph->frag_off = 0;
        iph->ttl = 64;
        iph->protocol = proto;
        iph->saddr = src;
        iph->daddr = dst;
        if (!options.empty())
            memcpy(p + 20, options.data(), options.size());
        // The checksum comes after the last header field and the options. A test that changes the
        // header later has to call rehash(), or the packet would be dropped for its checksum and
        // not for the state under test.
        ip_send_check(iph);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->dev = dev;
        skb->iif = dev->ifindex;
        skb->pkttype = PACKET_HOST;
        return skb;
    }
    static void rehash(skbuff *skb) { ip_send_check(ip_hdr(skb)); }
    static u64 stat(int field) { return ip_stats_read(&init_net, field); }
    // The buffer's own device is passed both as the receiving and as the original device. A test
    // that needs them to differ calls ip_rcv_packet directly.
    int receive(skbuff *skb) { return ip_rcv_packet(skb, skb->dev, &ip_packet_type, skb->dev); }

    net_device *lo = nullptr, *saved_lo = nullptr, *d0 = nullptr, *d1 = nullptr;
    std::vector<net_device *> devs;
    const u32 peer = ip4(192, 168, 1, 5), me = ip4(192, 168, 1, 1);
};

TEST_F(IpInput, damaged_headers_are_dropped_with_their_counters)
{
    enum { short_frame, ihl4, version6, bad_sum, total_above_frame, total_below_header, ihl15_in_40 };
    struct {
        int damage;
        int counter;  // the one that moves besides InReceives
        int counter2; // -1: none
        const char *what;
    } cases[] = {
        {short_frame, IPSTATS_MIB_INHDRERRORS, -1, "19-byte frame"},
        {ihl4, IPSTATS_MIB_INHDRERRORS, -1, "header length 4"},
        {version6, IPSTATS_MIB_INHDRERRORS, -1, "version 6"},
        {bad_sum, IPSTATS_MIB_INHDRERRORS, IPSTATS_MIB_CSUMERRORS, "bad checksum"},
        {total_above_frame, IPSTATS_MIB_INTRUNCATEDPKTS, -1, "total length above the frame"},
        {total_below_header, IPSTATS_MIB_INHDRERRORS, -1, "total length 0"},
        {ihl15_in_40, IPSTATS_MIB_INHDRERRORS, -1, "header length 15 in 40 bytes"},
    };
    const int watched[] = {IPSTATS_MIB_INHDRERRORS, IPSTATS_MIB_CSUMERRORS, IPSTATS_MIB_INTRUNCATEDPKTS,
                           IPSTATS_MIB_INDELIVERS};
    for (const auto &c : cases) {
        // 20 bytes of payload make a frame of 40 bytes whose total length is also 40. That puts
        // the total length of 41 one byte above the frame and a header length of 15, meaning 60
        // bytes, beyond its end.
        skbuff *skb = rx(peer, me, 200, d0, 20);
        iphdr *iph = ip_hdr(skb);
        switch (c.damage) {
        case short_frame:
            skb_trim(skb, 19);
            break;
        case ihl4:
            iph->version_ihl = 0x44;
            rehash(skb);
            break;
        case version6:
            iph->version_ihl = 0x65;
            rehash(skb);
            break;
        case bad_sum:
            // Not followed by rehash(), as the wrong sum is the point here. This is the one case
            // that moves two counters, the general header error and the checksum error.
            iph->check ^= 0x0100;
            break;
        case total_above_frame:
            iph->tot_len = cpu_to_be16(41);
            rehash(skb);
            break;
        case total_below_header:
            iph->tot_len = 0;
            rehash(skb);
            break;
        case ihl15_in_40:
            iph->version_ihl = 0x4f;
            rehash(skb);
            break;
        }
        // Read after the damage is done and right before the receive, so the differences belong to
        // this packet alone.
        u64 before[IPSTATS_MIB_MAX];
        for (int f = 0; f < IPSTATS_MIB_MAX; f++)
            before[f] = stat(f);
        EXPECT_EQ(receive(skb), 1) << c.what;
        EXPECT_EQ(stat(IPSTATS_MIB_INPKTS) - before[IPSTATS_MIB_INPKTS], 1u) << c.what;
        // Counters the case does not name must stay still, which catches a packet counted under
        // the wrong reason or under two.
        for (int f : watched) {
            const u64 want = (f == c.counter || f == c.counter2) ? 1 : 0;
            EXPECT_EQ(stat(f) - before[f], want) << c.what << ", counter " << f;
        }
    }
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(seam_icmp_count, 0);
}

TEST_F(IpInput, frame_for_another_host_is_not_even_counted)
{
    const u64 in = stat(IPSTATS_MIB_INPKTS), octets = stat(IPSTATS_MIB_INOCTETS);
    skbuff *skb = rx(peer, me, 200, d0);
    // The link layer marked the frame as addressed to someone else, so it is dropped ahead of the
    // counting, unlike a damaged packet, which still counts as received.
    skb->pkttype = PACKET_OTHERHOST;
    EXPECT_EQ(receive(skb), 1);
    EXPECT_EQ(stat(IPSTATS_MIB_INPKTS), in);
    EXPECT_EQ(stat(IPSTATS_MIB_INOCTETS), octets);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(IpInput, local_datagram_reaches_its_protocol_without_the_link_padding)
{
    const u64 in = stat(IPSTATS_MIB_INPKTS), octets = stat(IPSTATS_MIB_INOCTETS),
              delivers = stat(IPSTATS_MIB_INDELIVERS), ce = stat(IPSTATS_MIB_CEPKTS);
    // The buffer holds 20 + 6 + 20 = 46 bytes. All 46 are counted as octets, then the padding is
    // cut off and the header pulled, which leaves 6 bytes at offset 20 for the protocol.
    skbuff *skb = rx(peer, me, 200, d0, 6, 20);
    ip_hdr(skb)->tos = 3; // congestion experienced
    rehash(skb);
    EXPECT_EQ(receive(skb), 0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].protocol, 200);
    EXPECT_EQ(delivered[0].len, 6u) << "padding trimmed, header pulled";
    EXPECT_EQ(delivered[0].transport_offset, 20);
    EXPECT_EQ(stat(IPSTATS_MIB_INPKTS) - in, 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_INOCTETS) - octets, 46u) << "counted before the trim";
    EXPECT_EQ(stat(IPSTATS_MIB_INDELIVERS) - delivers, 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_CEPKTS) - ce, 1u);
    EXPECT_EQ(seam_icmp_count, 0);
}

// The receive counters are 64 bits wide: an amount that carries out of the
// low word moves the high one, and one that does not leaves it alone.
TEST_F(IpInput, receive_counters_carry_into_their_high_word)
{
    struct counter_case {
        u64 start, want_pkts, want_octets, want_noect;
    };
    // A 46-byte datagram (20 + 6 + 20 bytes of padding counted).
    static const counter_case cases[] = {
        {0xffffffffull, 0x100000000ull, 0x100000000ull + 45, 0x100000000ull},
        {0xffffffd2ull, 0xffffffd3ull, 0x100000000ull, 0xffffffd3ull},
        {0x1ffffffd1ull, 0x1ffffffd2ull, 0x1ffffffffull, 0x1ffffffd2ull},
        {0xfffffffeffffffffull, 0xffffffff00000000ull, 0xffffffff0000002dull, 0xffffffff00000000ull},
    };
    ipv4_net_state *st = ipv4_net(&init_net);
    const int fields[] = {IPSTATS_MIB_INPKTS, IPSTATS_MIB_INOCTETS, IPSTATS_MIB_NOECTPKTS};
    u64 saved[3];
    for (int i = 0; i < 3; i++)
        saved[i] = stat(fields[i]);
    for (const counter_case &c : cases) {
        // The same start value goes into all three counters; the packet then adds 1 to the packet
        // counts and 46 to the octets. From 0xffffffd2 the octets reach exactly 0x100000000, while
        // 0x1ffffffd1 stops at 0x1ffffffff, one short of the carry.
        for (int f : fields)
            atomic64_set(&st->ip_statistics[f], (s64)c.start);
        EXPECT_EQ(receive(rx(peer, me, 200, d0, 6, 20)), 0);
        EXPECT_EQ(stat(IPSTATS_MIB_INPKTS), c.want_pkts) << std::hex << c.start;
        EXPECT_EQ(stat(IPSTATS_MIB_INOCTETS), c.want_octets) << std::hex << c.start;
        // rx() leaves the type-of-service byte 0, so the packet counts as one without congestion
        // marking.
        EXPECT_EQ(stat(IPSTATS_MIB_NOECTPKTS), c.want_noect) << std::hex << c.start;
    }
    // Puts the real counts back, so that the artificial values do not stay in the namespace.
    for (int i = 0; i < 3; i++)
        atomic64_set(&st->ip_statistics[fields[i]], (s64)saved[i]);
    EXPECT_EQ(delivered.size(), std::size(cases));
}

int owner_destructor_runs;
void owner_destructor(skbuff *) { owner_destructor_runs++; }

// Whatever owns a received buffer lets go of it before routing: the
// destructor runs once, and the protocol sees neither it nor the socket.
TEST_F(IpInput, received_buffer_is_detached_from_its_owner)
{
    static sock owner{};
    struct owner_case {
        bool sk, destructor;
    };
    // All four combinations are tried because socket and destructor are separate fields: a
    // destructor can be set without a socket and must still run, and a bare socket pointer must be
    // cleared even though there is nothing to call.
    static const owner_case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const owner_case &c : cases) {
        delivered.clear();
        owner_destructor_runs = 0;
        skbuff *skb = rx(peer, me, 200, d0);
        skb->sk = c.sk ? &owner : nullptr;
        skb->destructor = c.destructor ? owner_destructor : nullptr;
        EXPECT_EQ(receive(skb), 0);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_FALSE(delivered[0].owned) << c.sk << c.destructor;
        EXPECT_EQ(owner_destructor_runs, c.destructor ? 1 : 0) << c.sk << c.destructor;
    }
}

u16 attached_input_flags;
int attached_input(skbuff *skb)
{
    // Tests preset attached_input_flags to 0xffff, so a value still at 0xffff afterwards means
    // that this input was not reached.
    attached_input_flags = IPCB(skb)->flags;
    kfree_skb(skb);
    return 0;
}

// A packet that arrives with its route attached takes the no-policy mark
// from the device's setting or from "all", and only from those.
TEST_F(IpInput, attached_route_takes_the_no_policy_mark_from_the_device_or_all)
{
    // Static because buffers point at the route without holding a reference; it is reset here so
    // that nothing from an earlier run remains.
    static ipv4_route rt;
    rt = {};
    rt.rt_type = RTN_LOCAL;
    rt.dst.input = attached_input;
    in_device *in0 = __in_dev_get_rtnl(d0);
    ASSERT_NE(in0, nullptr);
    const struct {
        int all, own;
    } settings[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // Again once the "all" record is made anew after the counters exist:
    // the receive path must read the new one.
    for (const bool restarted : {false, true}) {
        if (restarted) {
            // Unregistering and registering again replaces the "all" record with a new one. A
            // pointer to the old record kept by the receive path would show up in the second round
            // as a wrong mark.
            unregister_pernet_subsys(&ipv4_devconf_ops);
            ASSERT_EQ(register_pernet_subsys(&ipv4_devconf_ops), 0);
        }
        for (const auto &c : settings) {
            ipv4_devconf_all(&init_net)->data[IPV4_DEVCONF_NOPOLICY - 1] = c.all;
            in0->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = c.own;
            skbuff *skb = rx(peer, me, 200, d0);
            skb_dst_set_noref(skb, &rt.dst);
            attached_input_flags = 0xffff;
            // The route was attached without a reference, which is only allowed inside an RCU read
            // section, so the whole receive runs within one.
            rcu_read_lock();
            EXPECT_EQ(receive(skb), 0);
            rcu_read_unlock();
            EXPECT_EQ((attached_input_flags & IPSKB_NOPOLICY) != 0, c.all || c.own)
                << c.all << c.own << " restarted " << restarted;
            // Handed over by another device of the namespace, set the other
            // way: the buffer's device still gives the mark.
            in_device *in1 = __in_dev_get_rtnl(d1);
            ASSERT_NE(in1, nullptr);
            // Set to the opposite of in0, so that reading the wrong device gives the wrong answer.
            // With all 0 and own 0, in1 holds 1 and the mark would appear; with own 1 it would be
            // lacking. When all is 1, the mark is set either way.
            in1->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = !c.own;
            skb = rx(peer, me, 200, d0);
            skb_dst_set_noref(skb, &rt.dst);
            attached_input_flags = 0xffff;
            rcu_read_lock();
            EXPECT_EQ(ip_rcv_packet(skb, d1, &ip_packet_type, d1), 0);
            rcu_read_unlock();
            EXPECT_EQ((attached_input_flags & IPSKB_NOPOLICY) != 0, c.all || c.own)
                << c.all << c.own << " restarted " << restarted << " through another device";
            in1->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = 0;
        }
    }
    ipv4_devconf_all(&init_net)->data[IPV4_DEVCONF_NOPOLICY - 1] = 0;
    in0->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = 0;
}

TEST_F(IpInput, control_block_is_zeroed_with_the_arrival_interface)
{
    skbuff *skb = rx(peer, me, 200, d0);
    // The control block arrives with whatever the previous layer left in it. Filling it with 0xee
    // makes any field that is not cleared visible in flags or optlen.
    memset(skb->control_block, 0xee, sizeof(skb->control_block));
    EXPECT_EQ(receive(skb), 0);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].iif, d0->ifindex);
    EXPECT_EQ(delivered[0].flags, 0);
    EXPECT_EQ(delivered[0].optlen, 0);
}

TEST_F(IpInput, unserved_protocol_is_answered_once_unless_a_raw_socket_took_it)
{
    const u64 unknown = stat(IPSTATS_MIB_INUNKNOWNPROTOS), delivers = stat(IPSTATS_MIB_INDELIVERS);
    // Nothing is registered for 201, so the sender gets a destination-unreachable message with
    // code 2, protocol unreachable. The packet counts as unknown and not as delivered, yet the
    // return value is still 0.
    EXPECT_EQ(receive(rx(peer, me, 201, d0)), 0);
    ASSERT_EQ(seam_icmp_count, 1);
    EXPECT_EQ(seam_icmp_sent[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(seam_icmp_sent[0].code, 2);
    EXPECT_EQ(seam_icmp_sent[0].info, 0u);
    EXPECT_EQ(seam_icmp_sent[0].saddr, peer) << "about the packet as received";
    EXPECT_EQ(stat(IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_INDELIVERS), delivers);

    // From here on the raw-socket seam reports that a socket took the packet. That alone counts as
    // a delivery and suppresses both the answer and the unknown-protocol count.
    seam_raw_answer = 1;
    EXPECT_EQ(receive(rx(peer, me, 201, d0)), 0);
    EXPECT_EQ(seam_icmp_count, 1) << "a raw socket took it: no answer";
    EXPECT_EQ(stat(IPSTATS_MIB_INUNKNOWNPROTOS) - unknown, 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_INDELIVERS) - delivers, 1u);
}

TEST_F(IpInput, handler_asking_for_protocol_4_resubmits_and_raw_sockets_see_both)
{
    // The handler for 200 returns -4 once, so the packet goes through the lookup again as protocol
    // 4. Raw sockets are offered it on each pass, which gives two entries on both sides.
    fake_result = -4;
    EXPECT_EQ(receive(rx(peer, me, 200, d0)), 0);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].protocol, 200);
    EXPECT_EQ(delivered[1].protocol, 4);
    ASSERT_EQ(seam_raw_count, 2);
    EXPECT_EQ(seam_raw_protocols[0], 200);
    EXPECT_EQ(seam_raw_protocols[1], 4);
}

TEST_F(IpInput, fragments_go_to_reassembly_before_their_protocol)
{
    const u64 delivers = stat(IPSTATS_MIB_INDELIVERS);
    // The three values are a first fragment (offset 0, more to follow), a last one (offset 1 unit,
    // or 8 bytes) and a middle one (offset 3 units, more to follow). Either the flag or a non-zero
    // offset is enough to mark a fragment. The 16 bytes of payload are a multiple of 8, as needed
    // when more fragments follow.
    for (u16 frag : {IP_MF, (u16)1, (u16)(IP_MF | 3)}) {
        skbuff *skb = rx(peer, me, 200, d0, 16);
        ip_hdr(skb)->frag_off = cpu_to_be16(frag);
        rehash(skb);
        EXPECT_EQ(receive(skb), 0) << frag;
    }
    EXPECT_TRUE(delivered.empty()) << "no fragment reaches the protocol whole";
    EXPECT_EQ(stat(IPSTATS_MIB_INDELIVERS), delivers);
    EXPECT_EQ(seam_icmp_count, 0);
}

TEST_F(IpInput, failed_reverse_path_check_counts_and_drops)
{
    set_all(IPV4_DEVCONF_RP_FILTER, 1);
    const unsigned int rpf = net_stats_read(&init_net, NET_MIB_IP_REVERSE_PATH_FILTER);
    // 192.168.2.5 lives behind in1; arriving on in0 it fails the strict check.
    EXPECT_EQ(receive(rx(ip4(192, 168, 2, 5), me, 200, d0)), 1);
    EXPECT_EQ(net_stats_read(&init_net, NET_MIB_IP_REVERSE_PATH_FILTER) - rpf, 1u);
    EXPECT_TRUE(delivered.empty());
    // A martian source (another refusal) is not counted as one.
    EXPECT_EQ(receive(rx(ip4(0, 0, 0, 1), me, 200, d0)), 1);
    EXPECT_EQ(net_stats_read(&init_net, NET_MIB_IP_REVERSE_PATH_FILTER) - rpf, 1u);
    // A source that does live behind in0 passes with the filter still on, so the drops above come
    // from the addresses and not from the setting as such.
    EXPECT_EQ(receive(rx(peer, me, 200, d0)), 0);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(IpInput, options_the_parser_refuses_count_as_header_errors)
{
    const u64 hdr = stat(IPSTATS_MIB_INHDRERRORS);
    // A record-route option whose length byte is 1 is malformed.
    EXPECT_EQ(receive(rx(peer, me, 200, d0, 8, 0, {7, 1, 0, 0})), 1);
    EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS) - hdr, 1u);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(IpInput, unicast_in_a_link_broadcast_is_dropped_only_when_asked)
{
    skbuff *skb = rx(peer, me, 200, d0);
    skb->pkttype = PACKET_BROADCAST;
    EXPECT_EQ(receive(skb), 0);
    EXPECT_EQ(delivered.size(), 1u);

    // Stays on for the rest of the test. The broadcast case below therefore also shows that a
    // packet with a broadcast destination address gets through with the setting active. TearDown
    // switches it off.
    set_all(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 1);
    skb = rx(peer, me, 200, d0);
    skb->pkttype = PACKET_MULTICAST;
    EXPECT_EQ(receive(skb), 1);
    EXPECT_EQ(delivered.size(), 1u);

    // A broadcast route is counted as such and never subject to the check.
    const u64 bc = stat(IPSTATS_MIB_INBCASTPKTS), bco = stat(IPSTATS_MIB_INBCASTOCTETS);
    skb = rx(peer, ip4(192, 168, 1, 255), 200, d0, 12);
    skb->pkttype = PACKET_BROADCAST;
    EXPECT_EQ(receive(skb), 0);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(stat(IPSTATS_MIB_INBCASTPKTS) - bc, 1u);
    // 20 bytes of header and 12 of payload.
    EXPECT_EQ(stat(IPSTATS_MIB_INBCASTOCTETS) - bco, 32u);
}

// A list of packets as the device layer hands a batch over.
struct batch {
    // The head links to itself when empty, so a batch must not be copied or moved once built.
    list_head head;
    batch() { INIT_LIST_HEAD(&head); }
    // The cast treats the start of the buffer as its list link, which holds only as long as the
    // link is the first member of skbuff.
    void add(skbuff *skb) { list_add_tail(reinterpret_cast<list_head *>(skb), &head); }
};

// A single packet with its route attached takes the frameless checks; the
// same packet in a batch takes the general resolution. Both must give the
// same answer, mark and counters for every route type, link-layer type,
// setting and option case.
TEST_F(IpInput, attached_route_checks_answer_as_the_general_resolution)
{
    static ipv4_route rt;
    in_device *in0 = __in_dev_get_rtnl(d0);
    ASSERT_NE(in0, nullptr);
    struct outcome {
        bool input;
        u16 flags;
        u64 mcast, mcast_octets, bcast, hdr_errors;
        bool operator==(const outcome &o) const
        {
            return input == o.input && flags == o.flags && mcast == o.mcast && mcast_octets == o.mcast_octets &&
                   bcast == o.bcast && hdr_errors == o.hdr_errors;
        }
    };
    // No options, a harmless set of three no-operations and an end marker, and the malformed
    // record-route option that the parser refuses.
    const std::vector<u8> option_cases[] = {{}, {1, 1, 1, 0}, {7, 1, 0, 0}};
    int dropped = 0, counted = 0;
    for (const u8 type : {RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST, RTN_MULTICAST})
        for (const u8 pkttype : {PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST})
            for (const int refuse : {0, 1})
                for (const int nopolicy : {0, 1})
                    for (const std::vector<u8> &opts : option_cases) {
                        set_all(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, refuse);
                        in0->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = nopolicy;
                        // got[0] is the single receive and got[1] the batch of one. Route, buffer
                        // and sentinel are made anew for each, so the second run cannot see
                        // anything the first one left behind.
                        outcome got[2];
                        for (int general = 0; general < 2; general++) {
                            rt = {};
                            rt.rt_type = type;
                            rt.dst.input = attached_input;
                            skbuff *skb = rx(peer, me, 200, d0, 8, 0, opts);
                            skb->pkttype = pkttype;
                            skb_dst_set_noref(skb, &rt.dst);
                            attached_input_flags = 0xffff;
                            const u64 m = stat(IPSTATS_MIB_INMCASTPKTS), mo = stat(IPSTATS_MIB_INMCASTOCTETS),
                                      b = stat(IPSTATS_MIB_INBCASTPKTS), h = stat(IPSTATS_MIB_INHDRERRORS);
                            rcu_read_lock();
                            if (general) {
                                batch one;
                                // The list receive must leave the caller's head empty, which
                                // matters here because the head goes out of scope right after.
                                one.add(skb);
                                ip_rcv_packet_list(&one.head, &ip_packet_type, d0);
                                EXPECT_TRUE(list_empty(&one.head));
                            } else {
                                (void)receive(skb);
                            }
                            rcu_read_unlock();
                            // The sentinel tells the two outcomes apart: 0xffff means the packet
                            // was dropped before the route's input. The flags are compared as
                            // well, so a missing mark on one of the two ways is seen even if both
                            // deliver.
                            got[general] = {attached_input_flags != 0xffff, attached_input_flags,
                                            stat(IPSTATS_MIB_INMCASTPKTS) - m, stat(IPSTATS_MIB_INMCASTOCTETS) - mo,
                                            stat(IPSTATS_MIB_INBCASTPKTS) - b, stat(IPSTATS_MIB_INHDRERRORS) - h};
                        }
                        EXPECT_TRUE(got[0] == got[1])
                            << "type " << (int)type << " pkttype " << (int)pkttype << " refuse " << refuse
                            << " nopolicy " << nopolicy << " options " << opts.size() << ": input " << got[0].input
                            << "/" << got[1].input << " flags " << got[0].flags << "/" << got[1].flags;
                        dropped += !got[0].input;
                        // The sum is compared with 0 as a whole, so a combination adds 1 if either
                        // the multicast or the broadcast counter moved.
                        counted += got[0].mcast + got[0].bcast != 0;
                    }
    // The table reaches both the drops and the route type's counters.
    EXPECT_GT(dropped, 0);
    EXPECT_GT(counted, 0);
    in0->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = 0;
}

// What a route's input saw of the packet handed to it.
struct input_view {
    // Stays false when viewed_input is reset and the route's input is not called, so two dropped
    // packets compare equal.
    bool called;
    unsigned int len;
    int transport_offset, iif;
    u16 flags;
    bool owned;
    bool operator==(const input_view &o) const
    {
        return called == o.called && len == o.len && transport_offset == o.transport_offset && iif == o.iif &&
               flags == o.flags && owned == o.owned;
    }
};
input_view viewed_input;
int viewing_input(skbuff *skb)
{
    // The offset is taken from the transport header and not from the data pointer, unlike in
    // fake_handler, so it does not depend on whether the IP header has been pulled.
    viewed_input = {true, skb->len, (int)(skb_transport_header(skb) - skb_network_header(skb)), IPCB(skb)->iif,
                    IPCB(skb)->flags, skb->sk || skb->destructor};
    kfree_skb(skb);
    return 0;
}

// The single packet's common case runs in line and leaves for the general
// steps at any state out of it; a batch of one judges the common header by
// a test of its own and leaves for the general validation likewise. Each
// state must come out the same both ways: every IP
// counter, what the route's input or the protocol saw, the owner's
// destructor.
TEST_F(IpInput, single_packet_answers_as_a_batch_in_every_validation_state)
{
    static ipv4_route rt;
    static sock owner{};
    struct state_case {
        const char *what;
        bool route; // attached before receive
        // Runs after rx() has built a valid packet and the route is attached. Shapes that change
        // the header and are not about the checksum mostly call rehash(), so that the intended
        // check is the one that decides.
        void (*shape)(skbuff *skb);
        std::vector<u8> options;
        unsigned int pad;
    };
    const state_case cases[] = {
        {"common", true, [](skbuff *) {}, {}, 0},
        {"options", true, [](skbuff *) {}, {1, 1, 1, 0}, 0},
        {"padding", true, [](skbuff *) {}, {}, 6},
        {"bad sum", true, [](skbuff *skb) { ip_hdr(skb)->check ^= 1; }, {}, 0},
        {"truncated", true, [](skbuff *skb) { ip_hdr(skb)->tot_len = cpu_to_be16(40); rehash(skb); }, {}, 0},
        {"total below header", true, [](skbuff *skb) { ip_hdr(skb)->tot_len = cpu_to_be16(16); rehash(skb); }, {}, 0},
        {"version 6", true, [](skbuff *skb) { ip_hdr(skb)->version_ihl = 0x65; rehash(skb); }, {}, 0},
        {"header length 4", true, [](skbuff *skb) { ip_hdr(skb)->version_ihl = 0x44; }, {}, 0},
        {"other host", true, [](skbuff *skb) { skb->pkttype = PACKET_OTHERHOST; }, {}, 0},
        {"owned", true, [](skbuff *skb) { skb->sk = &owner; skb->destructor = owner_destructor; }, {}, 0},
        {"shared", true, [](skbuff *skb) { refcount_inc(&skb->users); }, {}, 0},
        {"segments and CE", true,
         [](skbuff *skb) { skb_sinfo(skb)->gso_segs = 3; ip_hdr(skb)->tos = 3; rehash(skb); }, {}, 0},
        {"no route", false, [](skbuff *) {}, {}, 0},
        {"link broadcast", true, [](skbuff *skb) { skb->pkttype = PACKET_BROADCAST; }, {}, 0},
        // Frames not for this host alone, each with a state that sends the
        // common receive elsewhere.
        {"link multicast", true, [](skbuff *skb) { skb->pkttype = PACKET_MULTICAST; }, {}, 0},
        {"looped back", true, [](skbuff *skb) { skb->pkttype = PACKET_LOOPBACK; }, {}, 0},
        {"link broadcast, shared", true,
         [](skbuff *skb) {
             skb->pkttype = PACKET_BROADCAST;
             refcount_inc(&skb->users);
         },
         {}, 0},
        {"link broadcast, bad sum", true,
         [](skbuff *skb) {
             skb->pkttype = PACKET_BROADCAST;
             ip_hdr(skb)->check ^= 1;
         },
         {}, 0},
        {"link broadcast, version 6", true,
         [](skbuff *skb) {
             skb->pkttype = PACKET_BROADCAST;
             ip_hdr(skb)->version_ihl = 0x65;
             rehash(skb);
         },
         {}, 0},
        {"link multicast, options", true, [](skbuff *skb) { skb->pkttype = PACKET_MULTICAST; }, {1, 1, 1, 0}, 0},
        {"link multicast, no route", false, [](skbuff *skb) { skb->pkttype = PACKET_MULTICAST; }, {}, 0},
    };
    int inputs = 0, drops = 0;
    size_t routed = 0;
    for (const int refuse : {0, 1}) {
        set_all(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, refuse);
        for (const state_case &c : cases) {
            // All counters are kept, not a chosen few, so a packet counted by only one of the two
            // ways is noticed whichever counter it is.
            struct outcome {
                u64 stats[IPSTATS_MIB_MAX];
                input_view input;
                size_t delivered;
                int destructor_runs;
            } got[2];
            for (int general = 0; general < 2; general++) {
                rt = {};
                rt.rt_type = RTN_LOCAL;
                rt.dst.input = viewing_input;
                viewed_input = {};
                delivered.clear();
                owner_destructor_runs = 0;
                skbuff *skb = rx(peer, me, 200, d0, 8, c.pad, c.options);
                if (c.route)
                    skb_dst_set_noref(skb, &rt.dst);
                c.shape(skb);
                // Read before the receive, because afterwards an unshared buffer may already be
                // freed and must not be touched.
                const bool shared = refcount_read(&skb->users) > 1;
                u64 before[IPSTATS_MIB_MAX];
                for (int f = 0; f < IPSTATS_MIB_MAX; f++)
                    before[f] = stat(f);
                rcu_read_lock();
                if (general) {
                    batch one;
                    one.add(skb);
                    ip_rcv_packet_list(&one.head, &ip_packet_type, d0);
                    EXPECT_TRUE(list_empty(&one.head)) << c.what;
                } else {
                    (void)receive(skb);
                }
                rcu_read_unlock();
                if (shared) {
                    // The extra user taken by the shape belongs to the test, so the original is
                    // still here and has to be freed. Its route was attached without a reference
                    // and the RCU section is over, so the pointer is cleared first.
                    skb->dst_ref = 0;
                    kfree_skb(skb);
                }
                for (int f = 0; f < IPSTATS_MIB_MAX; f++)
                    got[general].stats[f] = stat(f) - before[f];
                got[general].input = viewed_input;
                got[general].delivered = delivered.size();
                got[general].destructor_runs = owner_destructor_runs;
            }
            for (int f = 0; f < IPSTATS_MIB_MAX; f++)
                EXPECT_EQ(got[0].stats[f], got[1].stats[f]) << c.what << " refuse " << refuse << ", counter " << f;
            EXPECT_TRUE(got[0].input == got[1].input)
                << c.what << " refuse " << refuse << ": input " << got[0].input.called << "/" << got[1].input.called
                << " len " << got[0].input.len << "/" << got[1].input.len << " flags " << got[0].input.flags << "/"
                << got[1].input.flags;
            EXPECT_EQ(got[0].delivered, got[1].delivered) << c.what;
            EXPECT_EQ(got[0].destructor_runs, got[1].destructor_runs) << c.what;
            // strcmp gives 0 only for the frame meant for another host, which is not counted. Each
            // other state counts as one packet, including the dropped ones and the buffer that
            // stands for 3 segments.
            EXPECT_EQ(got[0].stats[IPSTATS_MIB_INPKTS], strcmp(c.what, "other host") ? 1u : 0u) << c.what;
            inputs += got[0].input.called;
            routed += got[0].delivered;
            drops += !got[0].input.called && !got[0].delivered;
        }
    }
    // The table reaches the input, the protocol of a routed packet, and drops.
    EXPECT_GT(inputs, 0);
    // Only the two states without an attached route can reach the protocol. "no route" does so for
    // both values of refuse, while "link multicast, no route" is dropped when refuse is 1: 2 + 1 =
    // 3.
    EXPECT_EQ(routed, 3u);
    EXPECT_GT(drops, 0);
    set_all(IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0);
}

TEST_F(IpInput, batch_to_one_destination_makes_one_route_lookup)
{
    batch b;
    for (int i = 0; i < 8; i++)
        b.add(rx(peer, me, 200, d0, 8 + i));
    ip_rcv_packet_list(&b.head, &ip_packet_type, d0);
    EXPECT_TRUE(list_empty(&b.head));
    // The first packet makes the lookup and the seven after it, with the same destination, reuse
    // its result.
    EXPECT_EQ(seam_route_input_lookups, 1);
    ASSERT_EQ(delivered.size(), 8u);
    for (unsigned int i = 0; i < 8; i++)
        EXPECT_EQ(delivered[i].len, 8 + i) << "order kept";
}

TEST_F(IpInput, batch_splits_by_device_and_by_destination_and_drops_damaged_packets)
{
    batch b;
    const u32 me1 = ip4(192, 168, 2, 1), peer1 = ip4(192, 168, 2, 9);
    // The payload length serves as the packet's number, so the lengths in delivered show both the
    // order and which packet is lacking.
    b.add(rx(peer, me, 200, d0, 1));
    b.add(rx(peer, me, 200, d0, 2));
    skbuff *bad = rx(peer, me, 200, d0, 3);
    // No rehash() follows, so packet 3 fails its checksum. It must vanish without disturbing its
    // neighbours: the other six still arrive in the order they were added.
    ip_hdr(bad)->check ^= 1;
    b.add(bad);
    b.add(rx(peer1, me1, 200, d1, 4)); // another device: new sublist
    b.add(rx(peer, me, 200, d0, 5));   // back again: new sublist
    b.add(rx(peer, ip4(192, 168, 1, 255), 200, d0, 6)); // another route
    b.add(rx(peer, me, 200, d0, 7));
    const u64 csum = stat(IPSTATS_MIB_CSUMERRORS);
    ip_rcv_packet_list(&b.head, &ip_packet_type, d0);
    EXPECT_EQ(stat(IPSTATS_MIB_CSUMERRORS) - csum, 1u);
    ASSERT_EQ(delivered.size(), 6u);
    const unsigned int order[] = {1, 2, 4, 5, 6, 7};
    for (unsigned int i = 0; i < 6; i++)
        EXPECT_EQ(delivered[i].len, order[i]);
    // in0/me, in1/me1, in0/me, in0/broadcast (no hint for broadcast), in0/me.
    EXPECT_EQ(seam_route_input_lookups, 5);
}

TEST_F(IpInput, protocol_table_updates_keep_the_slot_whole)
{
    const net_protocol other = {.handler = handler_4, .err_handler = nullptr, .flags = NET_PROTO_NETNS_OK};
    // The slot is taken by proto_200, and TearDown relies on it staying there.
    EXPECT_EQ(inet_add_protocol(&other, 200), -1);
    EXPECT_EQ(inet_protos[200], &proto_200) << "an occupied slot is left alone";
    const net_protocol unaware = {.handler = handler_4, .err_handler = nullptr, .flags = NET_PROTO_NO_POLICY};
    // Emptied first, so that the message found below can only come from the registration that
    // follows.
    seam_log_clear();
    // The slot is free, so the refusal comes from the lacking NET_PROTO_NETNS_OK flag alone. It
    // has an error code of its own, different from the -1 for an occupied slot.
    EXPECT_EQ(inet_add_protocol(&unaware, 99), -EINVAL);
    EXPECT_EQ(inet_protos[99], nullptr);
    EXPECT_NE(strstr(seam_log(), "Protocol 99 is not namespace aware, cannot register."), nullptr) << seam_log();
    // A slot is emptied only for the entry it holds, compared by address, so one user cannot
    // remove another's.
    EXPECT_EQ(inet_del_protocol(&other, 200), -1);
    EXPECT_EQ(inet_protos[200], &proto_200);

    // Two objects with equal contents, which shows that the offload table too compares addresses
    // and not contents.
    const net_offload off = {};
    const net_offload off2 = {};
    EXPECT_EQ(inet_add_offload(&off, 250), 0);
    EXPECT_EQ(inet_add_offload(&off2, 250), -1);
    EXPECT_EQ(inet_del_offload(&off2, 250), -1);
    EXPECT_EQ(inet_offloads[250], &off);
    EXPECT_EQ(inet_del_offload(&off, 250), 0);
    EXPECT_EQ(inet_offloads[250], nullptr);
}

// Router-alert receivers: raw sockets on the namespace's chain.
struct ra_socks {
    sock socks[3]{};
    ip_ra_chain links[3]{};
    ip_ra_chain *saved = nullptr;
    // Links three sockets of the given protocol into a chain and binds the one at
    // bound_elsewhere_index to interface 9999, which stands for a device other than the packet's.
    ra_socks(int proto, int bound_elsewhere_index)
    {
        saved = ipv4_net(&init_net)->ra_chain;
        for (int i = 0; i < 3; i++) {
            socks[i].skc_num = (u16)proto;
            links[i].sk = &socks[i];
            links[i].next = i < 2 ? &links[i + 1] : nullptr;
        }
        socks[bound_elsewhere_index].sk_bound_dev_if = 9999;
        ipv4_net(&init_net)->ra_chain = &links[0];
    }
    // Puts the namespace's chain back before the sockets and links in this object disappear. Doing
    // it in the destructor covers a test that leaves early on a failed assertion too.
    ~ra_socks() { ipv4_net(&init_net)->ra_chain = saved; }
};

TEST_F(IpInput, router_alert_copies_go_to_every_matching_socket_and_the_packet_to_the_last)
{
    seam_raw_rcv_record = true;
    ra_socks ra(200, 1);
    skbuff *skb = rx(peer, ip4(10, 9, 9, 9), 200, d0);
    // True means the packet has been taken over, so the test must not free it. The first matching
    // socket gets a copy and the last one the buffer itself.
    EXPECT_TRUE(ip_router_alert_deliver(skb));
    ASSERT_EQ(seam_raw_rcv_count, 2) << "the socket bound to another device is skipped";
    EXPECT_EQ(seam_raw_rcv_socks[0], &ra.socks[0]);
    EXPECT_EQ(seam_raw_rcv_socks[1], &ra.socks[2]);

    skb = rx(peer, ip4(10, 9, 9, 9), 17, d0);
    // False leaves the packet with the caller, which is why it is freed below.
    EXPECT_FALSE(ip_router_alert_deliver(skb)) << "no socket of protocol 17";
    EXPECT_EQ(seam_raw_rcv_count, 2);
    kfree_skb(skb);
}

} // namespace
