// Raw sockets and the ICMP paths on an Ethernet test device with a real
// address, routes and a resolved neighbour: socket creation through the
// protocol switch, lookup and delivery with the ICMP filter, error
// delivery, bind and both sends; ICMP errors with their refusals and
// quoted lengths, echo and timestamp replies, and what receive hands on.
#include "fib_fixture.h"
#include "seam/seam_workqueue.h"
#include "seam/seam_ipv4_rx.h"
#include "inetpeer_start.h"
#include <net/af_inet.h>
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/nf_conntrack.h>
#include <uapi/in.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/uio.h>
#include <string>

extern const sock_family_record *seam_families[NPROTO];
extern int seam_family_registrations;
void seam_rcu_quiescent();
void seam_set_user_fault_range(const void *base, size_t len);

namespace {

std::vector<skbuff *> sent;

int t_open(net_device *) { return 0; }
int t_stop(net_device *) { return 0; }
int t_xmit(skbuff *skb, net_device *)
{
    sent.push_back(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops t_ops = {.ndo_open = t_open, .ndo_stop = t_stop, .ndo_start_xmit = t_xmit};
void t_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &t_ops;
}

const u8 PEER_MAC[6] = {0x02, 0xaa, 0, 0, 0, 0x02};

u16 sum16(const u8 *p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)(p[n - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

// A sent frame's IPv4 packet.
struct seen_packet {
    std::vector<u8> ip;
    const u8 *l4() const { return ip.data() + (ip[0] & 15) * 4; }
    size_t l4_len() const { return ip.size() - (ip[0] & 15) * 4; }
};

class IcmpPaths : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        fib_host_register();
        sock_inuse_host_start();
        route_host_start();
        ASSERT_EQ(register_pernet_subsys(&rt_genid_ops), 0);
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        ASSERT_EQ(register_pernet_subsys(&inet_defaults_ops), 0);
        inet_peer_host_start();
        ASSERT_EQ(register_pernet_subsys(&inet_peer_net_ops), 0);
        ASSERT_EQ(proto_register(&raw_protocol, 1), 0);
        inet_register_protosw(&raw_row);
        if (!seam_families[AF_INET]) {
            ASSERT_EQ(sock_register(&inet_family_record), 0);
        }
        ASSERT_EQ(icmp_pernet_register(), 0);
    }
    static void TearDownTestSuite()
    {
        // Its sockets' records would refuse every later name space once
        // the raw row is gone.
        icmp_pernet_unregister();
        unregister_pernet_subsys(&inet_peer_net_ops);
        inet_unregister_protosw(&raw_row);
        proto_unregister(&raw_protocol);
        unregister_pernet_subsys(&inet_defaults_ops);
        unregister_pernet_subsys(&ipv4_mib_ops);
        unregister_pernet_subsys(&rt_genid_ops);
        fib_host_unregister();
    }
    static inline inet_protocol_switch raw_row = {
        {nullptr, nullptr}, RAW_SOCKET_TYPE, 0, &raw_protocol, &inet_rawsock_ops, INET_PROTOSW_REUSE};

    void SetUp() override
    {
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        seam_icmp_swallow = false;
        jiffies_64 = 900000;
        icmp_global.credit = 50;
        icmp_global.stamp = (u32)jiffies;
        sent.clear();
        dev = alloc_netdev_mqs(0, "icmp0", NET_NAME_USER, t_setup, 1, 1);
        dev->nd_net = &init_net;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
        memcpy(dev->dev_addr, mac, 6);
        rtnl_lock();
        ASSERT_EQ(register_netdevice(dev), 0);
        ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        in_ifaddr *ifa = inet_ifaddr_alloc();
        ifa->ifa_local = ifa->ifa_address = cpu_to_be32(LOCAL);
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        ifa->ifa_broadcast = cpu_to_be32(BCAST);
        in_device *in_dev = __in_dev_get_rtnl(dev);
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        ASSERT_EQ(inet_ifaddr_insert(ifa, nullptr, 0, nullptr), 0);
        rtnl_unlock();
        // The peer is known, so what is sent reaches the device at once.
        const u32 peer = cpu_to_be32(PEER);
        neighbour *n = neigh_create(&arp_tbl, &peer, dev);
        ASSERT_FALSE(IS_ERR(n));
        ASSERT_EQ(neigh_update(n, PEER_MAC, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
        net = &init_net;
    }
    void TearDown() override
    {
        for (socket *so : socks)
            sock_release(so);
        socks.clear();
        rtnl_lock();
        unregister_netdevice(dev);
        free_netdev(dev);
        rtnl_unlock();
        neigh_ifdown(&arp_tbl, nullptr);
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        rcu_barrier();
        while (seam_workqueue_run())
            ;
        for (skbuff *s : sent)
            kfree_skb(s);
        sent.clear();
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }

    static constexpr u32 LOCAL = 0xc0000201, PEER = 0xc0000202, BCAST = 0xc00002ff;

    // A packet received from src for dst on the device, with its input
    // route; the data starts at the transport header.
    skbuff *received(u32 src, u32 dst, u8 protocol, const std::vector<u8> &l4, u16 frag_word = 0,
                     u8 pkttype = PACKET_HOST)
    {
        skbuff *skb = alloc_skb(2048, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(20 + l4.size())));
        iphdr *iph = reinterpret_cast<iphdr *>(p);
        *iph = {};
        iph->version_ihl = 0x45;
        iph->tot_len = cpu_to_be16((u16)(20 + l4.size()));
        iph->frag_off = cpu_to_be16(frag_word);
        iph->ttl = 64;
        iph->protocol = protocol;
        iph->saddr = cpu_to_be32(src);
        iph->daddr = cpu_to_be32(dst);
        ip_send_check(iph);
        memcpy(p + 20, l4.data(), l4.size());
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->pkttype = pkttype;
        rcu_read_lock();
        EXPECT_EQ(ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev), 0);
        rcu_read_unlock();
        EXPECT_TRUE(skb_dst_force(skb));
        __skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        return skb;
    }

    static std::vector<u8> icmp_msg(u8 type, u8 code, u32 rest, const std::vector<u8> &payload)
    {
        std::vector<u8> m = {type, code, 0, 0, (u8)(rest >> 24), (u8)(rest >> 16), (u8)(rest >> 8), (u8)rest};
        m.insert(m.end(), payload.begin(), payload.end());
        const u16 c = sum16(m.data(), m.size());
        m[2] = (u8)(c >> 8);
        m[3] = (u8)c;
        return m;
    }

    std::vector<seen_packet> ip_sent()
    {
        std::vector<seen_packet> out;
        for (skbuff *s : sent) {
            if (s->len < 14 + 20 || s->data[12] != 0x08 || s->data[13] != 0x00)
                continue;
            out.push_back({std::vector<u8>(s->data + 14, s->data + s->len)});
        }
        return out;
    }

    sock *raw_socket(int protocol)
    {
        socket *so = nullptr;
        EXPECT_EQ(sock_create_kern(net, AF_INET, RAW_SOCKET_TYPE, protocol, &so), 0);
        if (!so)
            return nullptr;
        socks.push_back(so);
        return so->sk;
    }

    net_device *dev = nullptr;
    net_namespace *net = nullptr;
    std::vector<socket *> socks;
};

// --- Creation ---------------------------------------------------------------------

TEST_F(IcmpPaths, the_family_is_registered_once_and_creates_through_the_switch)
{
    EXPECT_EQ(seam_families[AF_INET], &inet_family_record);
    struct row {
        int type, protocol, err;
        u16 num;
        bool hdrincl;
    } rows[] = {
        {RAW_SOCKET_TYPE, 1, 0, 1, false},
        {RAW_SOCKET_TYPE, 255, 0, 255, true},
        {RAW_SOCKET_TYPE, 262, 0, 262, false},
        {RAW_SOCKET_TYPE, 263, -EINVAL, 0, false},
        {RAW_SOCKET_TYPE, -1, -EINVAL, 0, false},
        // A zero protocol never matches the wildcard row.
        {RAW_SOCKET_TYPE, 0, -EPROTONOSUPPORT, 0, false},
        {STREAM_SOCKET_TYPE, 0, -ESOCKTNOSUPPORT, 0, false},
        {DGRAM_SOCKET_TYPE, 17, -ESOCKTNOSUPPORT, 0, false},
        {11, 0, -ESOCKTNOSUPPORT, 0, false},
    };
    for (const row &r : rows) {
        socket *so = nullptr;
        const int err = sock_create_kern(net, AF_INET, r.type, r.protocol, &so);
        EXPECT_EQ(err, r.err) << r.type << "/" << r.protocol;
        if (err)
            continue;
        sock *sk = so->sk;
        EXPECT_EQ(sk->skc_num, r.num);
        EXPECT_EQ(sk->sk_protocol, r.num);
        EXPECT_EQ(inet_sk(sk)->hdrincl, r.hdrincl ? 1 : 0);
        EXPECT_EQ(inet_sk(sk)->uc_ttl, -1);
        EXPECT_EQ(inet_sk(sk)->mc_ttl, 1);
        EXPECT_EQ(inet_sk(sk)->pmtudisc, IP_PMTUDISC_WANT);
        EXPECT_EQ(sk->sk_reuse, 1);
        EXPECT_EQ(be16_to_cpu(inet_sk(sk)->inet_sport), r.num);
        EXPECT_EQ(so->ops, &inet_rawsock_ops);
        EXPECT_EQ(sk->sk_destruct, inet_sock_destruct);
        sock_release(so);
    }
}

TEST_F(IcmpPaths, a_permanent_row_is_not_overridden_and_rows_go_after_the_permanent_ones)
{
    proto p{};
    inet_protocol_switch perm = {{nullptr, nullptr}, 9, 7, &p, &inet_rawsock_ops, INET_PROTOSW_PERMANENT};
    inet_protocol_switch again = {{nullptr, nullptr}, 9, 7, &p, &inet_rawsock_ops, 0};
    inet_protocol_switch other = {{nullptr, nullptr}, 9, 8, &p, &inet_rawsock_ops, 0};
    inet_protocol_switch bad = {{nullptr, nullptr}, 11, 8, &p, &inet_rawsock_ops, 0};
    inet_register_protosw(&other);
    inet_register_protosw(&perm);
    inet_register_protosw(&again);
    inet_register_protosw(&bad);
    EXPECT_NE(strstr(seam_log(), "Attempt to override permanent protocol 7"), nullptr) << seam_log();
    EXPECT_NE(strstr(seam_log(), "Ignoring attempt to register invalid socket type 11"), nullptr);
    EXPECT_EQ(perm.list.prev->next, &perm.list);
    EXPECT_EQ(perm.list.next, &other.list) << "a new row follows the permanent one";
    inet_unregister_protosw(&perm);
    EXPECT_NE(strstr(seam_log(), "Attempt to unregister permanent protocol 7"), nullptr);
    inet_unregister_protosw(&other);
    // The permanent row cannot leave through the call; unlink it by hand.
    list_del(&perm.list);
}

// --- Raw sockets ------------------------------------------------------------------

TEST_F(IcmpPaths, lookup_matches_protocol_addresses_and_device)
{
    struct row {
        u32 daddr, rcv_saddr;
        int bound;
        bool match;
    } rows[] = {
        {0, 0, 0, true},
        {PEER, 0, 0, true},
        {PEER + 1, 0, 0, false},
        {0, LOCAL, 0, true},
        {0, LOCAL + 1, 0, false},
        {0, 0, -1, true}, // bound to the receiving device
        {0, 0, 999, false},
    };
    for (const row &r : rows) {
        sock *sk = raw_socket(200);
        sk->skc_daddr = cpu_to_be32(r.daddr);
        sk->skc_rcv_saddr = cpu_to_be32(r.rcv_saddr);
        sk->sk_bound_dev_if = r.bound == -1 ? dev->ifindex : r.bound;
        sock *found = __raw_v4_lookup(net, sk, 200, cpu_to_be32(PEER), cpu_to_be32(LOCAL), dev->ifindex, 0);
        EXPECT_EQ(found == sk, r.match) << r.daddr << " " << r.rcv_saddr << " " << r.bound;
        EXPECT_EQ(__raw_v4_lookup(net, sk, 201, cpu_to_be32(PEER), cpu_to_be32(LOCAL), dev->ifindex, 0), nullptr);
        sock_release(socks.back());
        socks.pop_back();
    }
}

TEST_F(IcmpPaths, every_raw_socket_of_the_protocol_gets_a_copy_and_the_icmp_filter_drops_by_type)
{
    sock *a = raw_socket(17), *b = raw_socket(17);
    skbuff *udp = received(PEER, LOCAL, 17, std::vector<u8>(16, 0x5a));
    EXPECT_EQ(raw_deliver_local(udp, 17), 1);
    EXPECT_EQ(skb_queue_len(&a->sk_receive_queue), 1u);
    EXPECT_EQ(skb_queue_len(&b->sk_receive_queue), 1u);
    skbuff *q = skb_peek(&a->sk_receive_queue);
    EXPECT_EQ(q->len, 36u) << "queued from the IP header";
    EXPECT_EQ(raw_deliver_local(udp, 6), 0);
    kfree_skb(udp);

    sock *ic = raw_socket(IPPROTO_ICMP);
    raw_sk(ic)->raw_icmp_filter = 1u << 8;
    skbuff *echo = received(PEER, LOCAL, 1, icmp_msg(8, 0, 0x12340001, {1, 2, 3}));
    EXPECT_EQ(raw_deliver_local(echo, 1), 1) << "a filtered socket still counts as matched";
    EXPECT_EQ(skb_queue_len(&ic->sk_receive_queue), 0u);
    kfree_skb(echo);
    skbuff *reply = received(PEER, LOCAL, 1, icmp_msg(0, 0, 0x12340001, {1, 2, 3}));
    raw_deliver_local(reply, 1);
    EXPECT_EQ(skb_queue_len(&ic->sk_receive_queue), 1u);
    kfree_skb(reply);
    raw_sk(ic)->raw_icmp_filter = 0xffffffff;
    skbuff *high = received(PEER, LOCAL, 1, icmp_msg(40, 0, 0, {}));
    raw_deliver_local(high, 1);
    EXPECT_EQ(skb_queue_len(&ic->sk_receive_queue), 2u) << "types above 31 are never filtered";
    kfree_skb(high);
}

TEST_F(IcmpPaths, raw_bind_takes_local_addresses_only)
{
    sock *sk = raw_socket(1);
    sockaddr_in a = {AF_INET, 0, {cpu_to_be32(0xc0000263)}, {}};
    inet_sk(sk)->freebind = 1;
    EXPECT_EQ(sk->sk_prot->bind(sk, &a, sizeof a), -EADDRNOTAVAIL);
    a.sin_addr.s_addr = cpu_to_be32(LOCAL);
    EXPECT_EQ(sk->sk_prot->bind(sk, &a, 15), -EINVAL);
    EXPECT_EQ(sk->sk_prot->bind(sk, &a, sizeof a), 0);
    EXPECT_EQ(sk->skc_rcv_saddr, cpu_to_be32(LOCAL));
    EXPECT_EQ(inet_sk(sk)->inet_saddr, cpu_to_be32(LOCAL));
    a.sin_addr.s_addr = cpu_to_be32(BCAST);
    EXPECT_EQ(sk->sk_prot->bind(sk, &a, sizeof a), 0);
    EXPECT_EQ(inet_sk(sk)->inet_saddr, 0u) << "a broadcast bind sends from the device's address";
}

TEST_F(IcmpPaths, datagram_connect_refuses_broadcast_without_the_flag)
{
    sock *sk = raw_socket(1);
    sockaddr_in a = {AF_INET, 0, {cpu_to_be32(BCAST)}, {}};
    EXPECT_EQ(__ip4_datagram_connect(sk, &a, 15), -EINVAL);
    a.sin_family = 10;
    EXPECT_EQ(__ip4_datagram_connect(sk, &a, sizeof a), -EAFNOSUPPORT);
    a.sin_family = AF_INET;
    EXPECT_EQ(__ip4_datagram_connect(sk, &a, sizeof a), -EACCES);
    sock_set_flag(sk, SOCK_BROADCAST);
    EXPECT_EQ(__ip4_datagram_connect(sk, &a, sizeof a), 0);
    a.sin_addr.s_addr = cpu_to_be32(PEER);
    EXPECT_EQ(__ip4_datagram_connect(sk, &a, sizeof a), 0);
    EXPECT_EQ(sk->skc_daddr, cpu_to_be32(PEER));
    EXPECT_EQ(inet_sk(sk)->inet_saddr, cpu_to_be32(LOCAL)) << "the route's source";
    EXPECT_EQ(sk->sk_state, 1);
    EXPECT_NE(sk->sk_txhash, 0u);
    EXPECT_NE(sk->sk_dst_cache, nullptr);
}

int raw_send(sock *sk, const void *data, size_t len, u32 to)
{
    sockaddr_in a = {AF_INET, 0, {cpu_to_be32(to)}, {}};
    kvec v = {const_cast<void *>(data), len};
    msg_header m = {};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, len);
    return sk->sk_prot->sendmsg(sk, &m, len);
}

TEST_F(IcmpPaths, header_included_sends_fill_source_length_identifier_and_checksum)
{
    sock *sk = raw_socket(255);
    const unsigned int echo_sent = icmpmsg_stats_read(net, 256 + 8);
    static u8 big[65536];
    EXPECT_EQ(raw_send(sk, big, sizeof big, PEER), -EMSGSIZE);
    EXPECT_EQ(raw_send(sk, big, 19, PEER), -EINVAL);
    u8 h[64] = {};
    h[0] = 0x4f;
    EXPECT_EQ(raw_send(sk, h, 40, PEER), -EINVAL) << "header length 60 in 40 bytes";
    EXPECT_TRUE(ip_sent().empty());

    struct row {
        u16 frag;
        bool id_zero;
    } rows[] = {{0, false}, {IP_DF, true}};
    for (const row &r : rows) {
        sent.clear();
        memset(h, 0, sizeof h);
        h[0] = 0x45;
        h[6] = (u8)(r.frag >> 8);
        h[8] = 64;
        h[9] = 1;
        const u32 dst = cpu_to_be32(PEER);
        memcpy(h + 16, &dst, 4);
        h[20] = 8;
        EXPECT_EQ(raw_send(sk, h, 28, PEER), 28);
        auto pk = ip_sent();
        ASSERT_EQ(pk.size(), 1u);
        const std::vector<u8> &ip = pk[0].ip;
        ASSERT_EQ(ip.size(), 28u);
        u32 src;
        memcpy(&src, &ip[12], 4);
        EXPECT_EQ(src, cpu_to_be32(LOCAL));
        EXPECT_EQ(ip[2] << 8 | ip[3], 28);
        EXPECT_EQ((ip[4] | ip[5]) == 0, r.id_zero);
        EXPECT_EQ(sum16(ip.data(), 20), 0);
        for (skbuff *s : sent)
            kfree_skb(s);
        sent.clear();
    }
    EXPECT_EQ(icmpmsg_stats_read(net, 256 + 8) - echo_sent, 2u) << "sent ICMP types are counted";

    // A buffer the socket may not have: the allocation's error is the
    // send's, and nothing leaves.
    h[0] = 0x45;
    for (const bool shut : {true, false}) {
        SCOPED_TRACE(shut ? "sending shut down" : "pending socket error");
        if (shut)
            sk->sk_shutdown |= 2;
        else
            sk->sk_err = ECONNREFUSED;
        EXPECT_EQ(raw_send(sk, h, 28, PEER), shut ? -EPIPE : -ECONNREFUSED);
        EXPECT_TRUE(ip_sent().empty());
        sk->sk_shutdown &= (u8)~2u;
    }
    EXPECT_EQ(raw_send(sk, h, 28, PEER), 28) << "the error was taken once";
    for (skbuff *s : sent)
        kfree_skb(s);
    sent.clear();
}

// A user or kernel segment that holds the whole datagram is copied in
// line: the packet is a split vector's, the iterator stands past it, and a
// fault leaves the iterator where it was.
TEST_F(IcmpPaths, header_included_sends_from_one_segment_match_a_split_vector)
{
    sock *sk = raw_socket(255);
    u8 h[28] = {};
    h[0] = 0x45;
    h[4] = 0x12;
    h[5] = 0x34;
    h[8] = 64;
    h[9] = 1;
    const u32 dst = cpu_to_be32(PEER);
    memcpy(h + 16, &dst, 4);
    h[20] = 8;
    h[27] = 0x5a;
    sent.clear();
    ASSERT_EQ(raw_send(sk, h, sizeof h, PEER), (int)sizeof h);
    auto ref = ip_sent();
    ASSERT_EQ(ref.size(), 1u);
    for (skbuff *s : sent)
        kfree_skb(s);
    sent.clear();

    sockaddr_in a = {AF_INET, 0, {cpu_to_be32(PEER)}, {}};
    for (bool user : {true, false}) {
        for (size_t first : {sizeof h, (size_t)10, (size_t)1}) {
            iovec v[2] = {{h, first}, {h + first, sizeof h - first}};
            kvec k[2] = {{h, first}, {h + first, sizeof h - first}};
            const unsigned long nr = first == sizeof h ? 1 : 2;
            msg_header m = {};
            m.msg_name = &a;
            m.msg_namelen = sizeof a;
            if (user)
                iov_iter_init(&m.msg_iter, ITER_SOURCE, v, nr, sizeof h);
            else
                iov_iter_kvec(&m.msg_iter, ITER_SOURCE, k, nr, sizeof h);
            EXPECT_EQ(sk->sk_prot->sendmsg(sk, &m, sizeof h), (int)sizeof h) << user << " " << first;
            auto pk = ip_sent();
            ASSERT_EQ(pk.size(), 1u) << user << " " << first;
            EXPECT_EQ(pk[0].ip, ref[0].ip) << user << " " << first;
            EXPECT_EQ(m.msg_iter.count, 0u) << user << " " << first;
            if (user)
                EXPECT_EQ(m.msg_iter.iov, v + nr) << first;
            else
                EXPECT_EQ(m.msg_iter.kvec, k + nr) << first;
            EXPECT_EQ(m.msg_iter.nr_segs, 0u) << user << " " << first;
            EXPECT_EQ(m.msg_iter.iov_offset, 0u) << user << " " << first;
            for (skbuff *s : sent)
                kfree_skb(s);
            sent.clear();
        }
    }

    iovec one = {h, sizeof h};
    msg_header m = {};
    m.msg_name = &a;
    m.msg_namelen = sizeof a;
    iov_iter_init(&m.msg_iter, ITER_SOURCE, &one, 1, sizeof h);
    seam_set_user_fault_range(h + 20, 1);
    EXPECT_EQ(sk->sk_prot->sendmsg(sk, &m, sizeof h), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);
    EXPECT_TRUE(ip_sent().empty());
    EXPECT_EQ(m.msg_iter.count, sizeof h);
    EXPECT_EQ(m.msg_iter.iov, &one);
    EXPECT_EQ(m.msg_iter.nr_segs, 1u);
    EXPECT_EQ(m.msg_iter.iov_offset, 0u);
}

TEST_F(IcmpPaths, an_ordinary_icmp_send_builds_the_header_and_routes_by_type)
{
    sock *sk = raw_socket(1);
    std::vector<u8> m = icmp_msg(8, 0, 0x00420007, std::vector<u8>(100, 0x61));
    EXPECT_EQ(raw_send(sk, m.data(), m.size(), PEER), (int)m.size());
    auto pk = ip_sent();
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].ip[9], 1);
    ASSERT_EQ(pk[0].l4_len(), m.size());
    EXPECT_EQ(memcmp(pk[0].l4(), m.data(), m.size()), 0) << "the two bytes read ahead come first";
    EXPECT_EQ(sum16(pk[0].ip.data(), 20), 0);
}

TEST_F(IcmpPaths, raw_sockets_see_icmp_errors_only_when_connected_or_reporting)
{
    sock *quiet = raw_socket(200), *loud = raw_socket(200);
    inet_sk(loud)->recverr = 1;
    // An unreachable quoting a protocol-200 packet we sent to the peer.
    std::vector<u8> quoted(28, 0);
    quoted[0] = 0x45;
    quoted[3] = 28;
    quoted[8] = 64;
    quoted[9] = 200;
    const u32 s = cpu_to_be32(LOCAL), d = cpu_to_be32(PEER);
    memcpy(&quoted[12], &s, 4);
    memcpy(&quoted[16], &d, 4);
    skbuff *err = received(PEER, LOCAL, 1, icmp_msg(3, 1, 0, quoted));
    EXPECT_EQ(icmp_receive(err), 0);
    EXPECT_EQ(skb_queue_len(&quiet->sk_error_queue), 0u);
    EXPECT_EQ(quiet->sk_err, 0);
    ASSERT_EQ(skb_queue_len(&loud->sk_error_queue), 1u);
    skbuff *q = skb_peek(&loud->sk_error_queue);
    EXPECT_EQ(skb_err(q)->ee.ee_origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(skb_err(q)->ee.ee_type, 3);
    EXPECT_EQ(skb_err(q)->ee.ee_code, 1);
    EXPECT_EQ(skb_err(q)->ee.ee_errno, (u32)EHOSTUNREACH);
    EXPECT_EQ(loud->sk_err, EHOSTUNREACH);
}

// --- ICMP -------------------------------------------------------------------------

TEST_F(IcmpPaths, errors_are_refused_about_fragments_broadcasts_other_hosts_and_errors)
{
    const std::vector<u8> udp(40, 0x11);
    struct row {
        const char *what;
        u32 dst;
        u8 protocol;
        std::vector<u8> l4;
        u16 frag;
        u8 pkttype;
        bool sent;
    } rows[] = {
        {"an ordinary datagram", LOCAL, 17, udp, 0, PACKET_HOST, true},
        {"a first fragment", LOCAL, 17, udp, IP_MF, PACKET_HOST, true},
        {"a later fragment", LOCAL, 17, udp, 5, PACKET_HOST, false},
        {"a frame for another host", LOCAL, 17, udp, 0, PACKET_OTHERHOST, false},
        {"a broadcast", BCAST, 17, udp, 0, PACKET_HOST, false},
        {"an echo request", LOCAL, 1, icmp_msg(8, 0, 0, {}), 0, PACKET_HOST, true},
        {"an ICMP error", LOCAL, 1, icmp_msg(3, 3, 0, udp), 0, PACKET_HOST, false},
        {"an unknown ICMP type", LOCAL, 1, icmp_msg(40, 0, 0, {}), 0, PACKET_HOST, false},
    };
    for (const row &r : rows) {
        for (skbuff *s : sent)
            kfree_skb(s);
        sent.clear();
        skbuff *skb = received(PEER, r.dst, r.protocol, r.l4, r.frag, r.pkttype);
        __icmp_send(skb, 3, 3, 0, &IPCB(skb)->opt);
        auto pk = ip_sent();
        EXPECT_EQ(pk.size(), r.sent ? 1u : 0u) << r.what;
        if (r.sent && pk.size() == 1) {
            const std::vector<u8> &ip = pk[0].ip;
            EXPECT_EQ(ip[9], 1) << r.what;
            EXPECT_EQ(ip[1], 0xc0) << "internetwork control";
            u32 src;
            memcpy(&src, &ip[12], 4);
            EXPECT_EQ(src, cpu_to_be32(LOCAL)) << "the offending packet's destination";
            EXPECT_EQ(pk[0].l4()[0], 3);
            EXPECT_EQ(pk[0].l4()[1], 3);
            EXPECT_EQ(sum16(pk[0].l4(), pk[0].l4_len()), 0) << r.what;
            EXPECT_EQ(pk[0].l4_len(), 8 + 20 + r.l4.size()) << "the whole small packet is quoted";
            EXPECT_EQ(memcmp(pk[0].l4() + 8 + 20, r.l4.data(), r.l4.size()), 0);
        }
        kfree_skb(skb);
    }
}

TEST_F(IcmpPaths, the_quote_fits_the_route_mtu_and_576)
{
    struct row {
        int mtu;
        size_t quoted;
    } rows[] = {{68, 40}, {1500, 548}};
    for (const row &r : rows) {
        for (skbuff *s : sent)
            kfree_skb(s);
        sent.clear();
        rtnl_lock();
        ASSERT_EQ(dev_set_mtu(dev, r.mtu), 0);
        rtnl_unlock();
        skbuff *skb = received(PEER, LOCAL, 17, std::vector<u8>(1000, 0x22));
        __icmp_send(skb, 3, 4, cpu_to_be32(1400), &IPCB(skb)->opt);
        auto pk = ip_sent();
        ASSERT_EQ(pk.size(), 1u) << r.mtu;
        EXPECT_EQ(pk[0].l4_len(), 8 + r.quoted) << r.mtu;
        EXPECT_EQ(pk[0].l4()[6] << 8 | pk[0].l4()[7], 1400) << "the next-hop MTU";
        kfree_skb(skb);
    }
}

TEST_F(IcmpPaths, an_error_takes_its_own_reference_on_the_tracking_entry)
{
    // The low three bits of the reference carry the tracking state.
    alignas(8) nf_conntrack ct;
    atomic_set(&ct.use, 1);
    skbuff *skb = received(PEER, LOCAL, 17, std::vector<u8>(20, 0));
    skb->conntrack_ref = reinterpret_cast<unsigned long>(&ct) | IP_CT_ESTABLISHED;
    __icmp_send(skb, 3, 3, 0, &IPCB(skb)->opt);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(atomic_read(&ct.use), 2);
    EXPECT_EQ(skb_nfct_entry(sent[0]->conntrack_ref), &ct);
    EXPECT_EQ(sent[0]->conntrack_ref & 7u, (unsigned long)IP_CT_RELATED);
    nf_conntrack_put(skb_nfct_entry(sent[0]->conntrack_ref));
    sent[0]->conntrack_ref = 0;
    skb->conntrack_ref = 0;
    kfree_skb(skb);
}

TEST_F(IcmpPaths, echo_and_timestamp_requests_are_answered)
{
    const unsigned in_before = icmp_stats_read(net, ICMP_MIB_INMSGS);
    const unsigned echo_in = icmpmsg_stats_read(net, 8), reply_out = icmpmsg_stats_read(net, 256 + 0);
    const std::vector<u8> payload = {'p', 'i', 'n', 'g', 0, 1, 2, 3, 4};
    skbuff *echo = received(PEER, LOCAL, 1, icmp_msg(8, 0, 0xbeef0003, payload));
    EXPECT_EQ(icmp_receive(echo), 0);
    auto pk = ip_sent();
    ASSERT_EQ(pk.size(), 1u);
    u32 a;
    memcpy(&a, &pk[0].ip[16], 4);
    EXPECT_EQ(a, cpu_to_be32(PEER));
    memcpy(&a, &pk[0].ip[12], 4);
    EXPECT_EQ(a, cpu_to_be32(LOCAL));
    const u8 *r = pk[0].l4();
    ASSERT_EQ(pk[0].l4_len(), 8 + payload.size());
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[4] << 24 | r[5] << 16 | r[6] << 8 | r[7], (int)0xbeef0003);
    EXPECT_EQ(memcmp(r + 8, payload.data(), payload.size()), 0);
    EXPECT_EQ(sum16(r, pk[0].l4_len()), 0);
    EXPECT_EQ(icmp_stats_read(net, ICMP_MIB_INMSGS), in_before + 1);
    EXPECT_EQ(icmpmsg_stats_read(net, 8) - echo_in, 1u);
    EXPECT_EQ(icmpmsg_stats_read(net, 256 + 0) - reply_out, 1u);

    // An all-zero reply sums to zero: its checksum must be all ones.
    for (skbuff *s : sent)
        kfree_skb(s);
    sent.clear();
    skbuff *zero = received(PEER, LOCAL, 1, icmp_msg(8, 0, 0, {0, 0}));
    EXPECT_EQ(icmp_receive(zero), 0);
    pk = ip_sent();
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].l4()[2] << 8 | pk[0].l4()[3], 0xffff);
    EXPECT_EQ(sum16(pk[0].l4(), pk[0].l4_len()), 0);

    for (skbuff *s : sent)
        kfree_skb(s);
    sent.clear();
    skbuff *ts = received(PEER, LOCAL, 1, icmp_msg(13, 0, 0x00010002, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(icmp_receive(ts), 0);
    pk = ip_sent();
    ASSERT_EQ(pk.size(), 1u);
    ASSERT_EQ(pk[0].l4_len(), 20u) << "a 20-byte header and nothing more";
    EXPECT_EQ(pk[0].l4()[0], 14);
    EXPECT_EQ(memcmp(pk[0].l4() + 8, "\x11\x22\x33\x44", 4), 0) << "the originate time is copied";
    EXPECT_EQ(memcmp(pk[0].l4() + 12, pk[0].l4() + 16, 4), 0) << "receive and transmit times agree";
    EXPECT_EQ(sum16(pk[0].l4(), 20), 0);
}

TEST_F(IcmpPaths, receive_refuses_damage_and_broadcast_echoes_and_counts_them)
{
    struct row {
        const char *what;
        u32 dst;
        std::vector<u8> l4;
        bool corrupt;
        int result;
        unsigned errors, csum_errors;
    } rows[] = {
        {"a bad checksum", LOCAL, icmp_msg(8, 0, 0, {1, 2}), true, 1, 1, 1},
        {"a type above 18", LOCAL, icmp_msg(19, 0, 0, {}), false, 1, 1, 0},
        {"a short header", LOCAL, {8, 0, 0xf7, 0xff}, false, 1, 1, 0},
        {"an echo to a broadcast", BCAST, icmp_msg(8, 0, 0, {}), false, 1, 1, 0},
        {"an address-mask request to a broadcast", BCAST, icmp_msg(17, 0, 0, {0, 0, 0, 0}), false, 0, 0, 0},
        {"a short timestamp request", LOCAL, icmp_msg(13, 0, 0, {1, 2}), false, 1, 1, 0},
    };
    for (const row &r : rows) {
        const unsigned e0 = icmp_stats_read(net, ICMP_MIB_INERRORS), c0 = icmp_stats_read(net, ICMP_MIB_CSUMERRORS);
        std::vector<u8> l4 = r.l4;
        if (r.corrupt)
            l4.back() ^= 0xff;
        skbuff *skb = received(PEER, r.dst, 1, l4);
        EXPECT_EQ(icmp_receive(skb), r.result) << r.what;
        EXPECT_EQ(icmp_stats_read(net, ICMP_MIB_INERRORS) - e0, r.errors) << r.what;
        EXPECT_EQ(icmp_stats_read(net, ICMP_MIB_CSUMERRORS) - c0, r.csum_errors) << r.what;
        EXPECT_TRUE(ip_sent().empty()) << r.what;
    }
}

int handler_calls;
u32 handler_info;
size_t errqueue_at_handler;
sock *ordered_sock;
int test_err_handler(skbuff *, u32 info)
{
    handler_calls++;
    handler_info = info;
    errqueue_at_handler = ordered_sock ? skb_queue_len(&ordered_sock->sk_error_queue) : 0;
    return 0;
}
constexpr net_protocol test_proto = {nullptr, test_err_handler, NET_PROTO_NETNS_OK};

TEST_F(IcmpPaths, errors_reach_raw_sockets_first_then_the_quoted_protocol)
{
    std::vector<u8> quoted(28, 0);
    quoted[0] = 0x45;
    quoted[9] = 201;
    const u32 s = cpu_to_be32(LOCAL), d = cpu_to_be32(PEER);
    memcpy(&quoted[12], &s, 4);
    memcpy(&quoted[16], &d, 4);
    ordered_sock = raw_socket(201);
    inet_sk(ordered_sock)->recverr = 1;
    inet_protos[201] = &test_proto;
    handler_calls = 0;
    struct row {
        u8 type, code;
        u32 rest;
        int calls;
        u32 info;
    } rows[] = {
        {3, 4, 0x000005dc, 1, 1500},       // fragmentation needed: the MTU
        {12, 0, 0x14000000, 1, 20},        // parameter problem: the pointer
        {11, 0, 0, 1, 0},                  // time exceeded in transit
        {11, 1, 0, 0, 0},                  // reassembly time exceeded: not passed on
        {3, 16, 0, 0, 0},                  // an unreachable code above 15
        {5, 1, 0xc0000203, 1, 0xc0000203}, // redirect: the gateway
    };
    for (const row &r : rows) {
        handler_calls = 0;
        handler_info = 0xdeadbeef;
        skb_queue_purge(&ordered_sock->sk_error_queue);
        skbuff *skb = received(PEER, LOCAL, 1, icmp_msg(r.type, r.code, r.rest, quoted));
        EXPECT_EQ(icmp_receive(skb), 0) << (int)r.type << "/" << (int)r.code;
        EXPECT_EQ(handler_calls, r.calls) << (int)r.type << "/" << (int)r.code;
        if (r.calls) {
            EXPECT_EQ(handler_info, r.info) << (int)r.type << "/" << (int)r.code;
        }
        if (r.calls && r.type != 5) {
            EXPECT_EQ(errqueue_at_handler, 1u) << "the raw socket had it first";
        }
    }
    skbuff *cut = received(PEER, LOCAL, 1, icmp_msg(3, 1, 0, std::vector<u8>(quoted.begin(), quoted.begin() + 19)));
    handler_calls = 0;
    EXPECT_EQ(icmp_receive(cut), 1) << "a quote of 19 bytes";
    EXPECT_EQ(handler_calls, 0);
    inet_protos[201] = nullptr;
    ordered_sock = nullptr;
}

} // namespace
