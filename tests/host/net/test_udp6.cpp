// UDP over IPv6 on hand-made sockets: the two hash functions against the
// library's lookup3, the scored scan with its wildcard pass, reuse-port
// members per flow, mapped addresses in the IPv4 rule's slot, the send
// control-message parser over a table of messages, and the receive
// messages of a packet's extension headers in header order.
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "seam/host_names.h"
#include "net_start.h"
#include "path_test.h"
#include "ipv6_start.h"
#include "ipv6_core_fake.h"
#include <net/udp6.h>
#include <uapi/in.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6_opt.h>
#include <net/ipv6_sock.h>
#include <net/inet_sock.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/net_namespace.h>
#include <morvu/net_utils.h>
#include <morvu/rhashtable.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <morvu/uio.h>
#include <net/socket.h>

void seam_rcu_quiescent();

namespace {

in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}
constexpr u16 port(unsigned p) { return cpu_to_be16((u16)p); }

TEST(Udp6Hash, portaddr_hash_is_lookup3_of_the_address_words_xor_the_port)
{
    const net_namespace *net = &init_net;
    const u32 mix = net->hash_mix;
    const in6_addr any{}, mapped = a6("::ffff:192.0.2.7"), global = a6("2001:db8::1:2");
    const u32 zero = 0;
    EXPECT_EQ(udp6_portaddr_hash(net, &any, 53), rht_default_word_hash(&zero, 1, mix) ^ 53u);
    EXPECT_EQ(udp6_portaddr_hash(net, &mapped, 53), rht_default_word_hash(mapped.s6_addr + 12, 1, mix) ^ 53u);
    EXPECT_EQ(udp6_portaddr_hash(net, &global, 7), rht_default_word_hash(global.s6_addr, 4, mix) ^ 7u);
    // The IPv4 rule's slot: a mapped destination lands where 192.0.2.7 does.
    __be32 v4;
    memcpy(&v4, mapped.s6_addr + 12, 4);
    EXPECT_EQ(udp6_portaddr_hash(net, &mapped, 53), udp_secondary_hash(net, v4, 53));
    EXPECT_EQ(udp6_portaddr_hash(net, &any, 53), udp_secondary_hash(net, 0, 53));
}

TEST(Udp6Hash, reuse_hash_is_lookup3_of_the_last_local_word_the_remote_hash_and_the_ports)
{
    const net_namespace *net = &init_net;
    const in6_addr l = a6("2001:db8::a:b"), f = a6("2001:db8:1::99");
    const u32 s1 = 0x12345678, s2 = 0x9abcdef0;
    const u32 fhash = rht_default_word_hash(f.s6_addr, 4, s2);
    u32 words[3];
    memcpy(&words[0], l.s6_addr + 12, 4);
    words[1] = fhash;
    words[2] = (4000u << 16) | port(5000);
    EXPECT_EQ(udp6_reuse_hash_seeded(net, &l, 4000, &f, port(5000), s1, s2),
              rht_default_word_hash(words, 3, s1 + net->hash_mix));
    // Drawn once: the same flow always hashes alike, another flow apart.
    const u32 h = udp6_reuse_hash(net, &l, 4000, &f, port(5000));
    EXPECT_EQ(udp6_reuse_hash(net, &l, 4000, &f, port(5000)), h);
    EXPECT_NE(udp6_reuse_hash(net, &l, 4000, &f, port(5001)), h);
}

udp_hash_slot slots[2 * 256];

class Udp6Table : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        net_host_start();
        sock_inuse_host_start();
        // The IPv4 state holds the port range the binds read.
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        ASSERT_EQ(proto_register(&udpv6_prot, 0), 0);
        saved = udp_table;
    }
    static void TearDownTestSuite()
    {
        udp_table = saved;
        proto_unregister(&udpv6_prot);
        unregister_pernet_subsys(&ipv4_mib_ops);
    }
    static inline struct udp_table saved;

    void SetUp() override
    {
        memset(slots, 0, sizeof slots);
        udp_table.hash = slots;
        udp_table.hash2 = slots + 256;
        udp_table.mask = 255;
        udp_table.log = 8;
        ipv4_net_state *st = ipv4_net(&init_net);
        st->ip_local_port_range[0] = 32768;
        st->ip_local_port_range[1] = 60999;
        st->sysctl_local_reserved_ports = nullptr;
    }
    void TearDown() override
    {
        for (udp6_socket *u : socks) {
            sock *sk = &u->udp.inet.sk;
            udp_lib_unhash(sk);
            if (sk->sk_reuseport_cb)
                reuseport_detach_sock(sk);
        }
        seam_rcu_quiescent();
        for (udp6_socket *u : socks)
            free(u);
        socks.clear();
        for (const udp_hash_slot &s : slots)
            EXPECT_EQ(s.count, 0);
    }

    sock *make()
    {
        udp6_socket *u = static_cast<udp6_socket *>(calloc(1, sizeof(udp6_socket)));
        socks.push_back(u);
        sock *sk = &u->udp.inet.sk;
        sk->sk_net = &init_net;
        sk->sk_prot = &udpv6_prot;
        sk->sk_family = AF_INET6;
        sk->sk_protocol = IPPROTO_UDP_PROTO;
        sk->sk_incoming_cpu = -1;
        u->udp.inet.pinet6 = &u->inet6;
        refcount_set(&sk->sk_refcnt, 1);
        return sk;
    }
    int bind(sock *sk, const char *addr, unsigned p)
    {
        const in6_addr a = a6(addr);
        memcpy(sk->sk_v6_rcv_saddr, a.s6_addr, 16);
        const int r = udp6_get_port(sk, (unsigned short)p);
        if (!r)
            inet_sk(sk)->inet_sport = cpu_to_be16(sk->skc_num);
        return r;
    }
    void connect(sock *sk, const char *daddr, unsigned dport)
    {
        const in6_addr a = a6(daddr);
        memcpy(sk->sk_v6_daddr, a.s6_addr, 16);
        sk->skc_dport = port(dport);
        sk->sk_state = 1;
    }
    sock *lookup(const char *saddr, unsigned sport, const char *daddr, unsigned dport, int dif = 0)
    {
        return lookup(a6(saddr), sport, daddr, dport, dif);
    }
    sock *lookup(const in6_addr &s, unsigned sport, const char *daddr, unsigned dport, int dif = 0)
    {
        const in6_addr d = a6(daddr);
        return __udp6_lib_lookup(&init_net, &s, port(sport), &d, port(dport), dif, 0, &udp_table, nullptr);
    }
    std::vector<udp6_socket *> socks;
};

TEST_F(Udp6Table, the_exact_address_wins_and_the_wildcard_pass_runs_only_after_an_empty_first)
{
    sock *wild = make(), *exact = make(), *other = make();
    wild->sk_reuse = exact->sk_reuse = other->sk_reuse = 1;
    ASSERT_EQ(bind(wild, "::", 7000), 0);
    ASSERT_EQ(bind(exact, "2001:db8::1", 7000), 0);
    // A wildcard socket connected to the sender still loses to the exact one.
    connect(wild, "2001:db8::9", 5000);
    EXPECT_EQ(lookup("2001:db8::9", 5000, "2001:db8::1", 7000), exact);
    EXPECT_EQ(lookup("2001:db8::9", 5000, "2001:db8::2", 7000), wild) << "no exact socket: the wildcard pass";
    EXPECT_EQ(lookup("2001:db8::8", 5000, "2001:db8::2", 7000), nullptr) << "its peer only";
    EXPECT_EQ(lookup("2001:db8::9", 5000, "2001:db8::1", 7001), nullptr) << "another port";

    // Scores: connected peer over unconnected, bound device over none.
    ASSERT_EQ(bind(other, "2001:db8::1", 7000), 0);
    connect(other, "2001:db8::7", 5001);
    EXPECT_EQ(lookup("2001:db8::7", 5001, "2001:db8::1", 7000), other);
    EXPECT_EQ(lookup("2001:db8::7", 5002, "2001:db8::1", 7000), exact) << "another port of the peer";
    sock *dev = make();
    dev->sk_bound_dev_if = 4;
    ASSERT_EQ(bind(dev, "2001:db8::3", 7002), 0);
    EXPECT_EQ(lookup("2001:db8::7", 1, "2001:db8::3", 7002, 4), dev);
    EXPECT_EQ(lookup("2001:db8::7", 1, "2001:db8::3", 7002, 5), nullptr) << "another device";

    // An IPv4 socket of the port is not an IPv6 receiver.
    sock *v4 = make();
    v4->sk_family = AF_INET;
    v4->sk_reuse = 1;
    ASSERT_EQ(bind(v4, "::", 7003), 0);
    EXPECT_EQ(lookup("2001:db8::7", 1, "2001:db8::1", 7003), nullptr);
}

TEST_F(Udp6Table, a_reference_is_taken_only_while_the_socket_lives)
{
    sock *sk = make();
    ASSERT_EQ(bind(sk, "2001:db8::1", 7100), 0);
    const in6_addr s = a6("2001:db8::9"), d = a6("2001:db8::1");
    sock *got = udp6_lib_lookup(&init_net, &s, port(1), &d, port(7100), 0);
    ASSERT_EQ(got, sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 3u) << "the table's, the creator's and the lookup's";
    sock_put(got);
    const unsigned int held = refcount_read(&sk->sk_refcnt);
    refcount_set(&sk->sk_refcnt, 0);
    EXPECT_EQ(udp6_lib_lookup(&init_net, &s, port(1), &d, port(7100), 0), nullptr);
    refcount_set(&sk->sk_refcnt, held);
}

TEST_F(Udp6Table, reuse_port_members_keep_a_flow_and_a_connected_member_keeps_its_peer)
{
    sock *m[3];
    for (sock *&s : m) {
        s = make();
        s->sk_reuseport = 1;
        ASSERT_EQ(bind(s, "2001:db8::1", 7200), 0);
    }
    ASSERT_NE(m[0]->sk_reuseport_cb, nullptr);
    in6_addr src = a6("2001:db8:5::");
    int hits[3] = {};
    for (unsigned f = 0; f < 300; f++) {
        src.s6_addr[14] = (u8)((f + 1) >> 8);
        src.s6_addr[15] = (u8)(f + 1);
        sock *first = lookup(src, 1000 + f, "2001:db8::1", 7200);
        EXPECT_EQ(lookup(src, 1000 + f, "2001:db8::1", 7200), first) << "one flow, one member";
        for (int i = 0; i < 3; i++)
            hits[i] += first == m[i];
    }
    for (int i = 0; i < 3; i++)
        EXPECT_GE(hits[i], 50) << "member " << i;

    connect(m[0], "2001:db8::9", 4000);
    reuseport_has_conns_set(m[0]);
    for (int k = 0; k < 20; k++)
        EXPECT_EQ(lookup("2001:db8::9", 4000, "2001:db8::1", 7200), m[0]);
    for (unsigned f = 0; f < 100; f++) {
        src.s6_addr[5] = 6;
        src.s6_addr[14] = (u8)((f + 1) >> 8);
        src.s6_addr[15] = (u8)(f + 1);
        sock *got = lookup(src, 2000 + f, "2001:db8::1", 7200);
        EXPECT_TRUE(got == m[1] || got == m[2]) << "other senders go to the unconnected members";
    }
}

TEST_F(Udp6Table, a_mapped_destination_finds_the_socket_bound_to_it_and_rehash_follows_the_address)
{
    sock *sk = make();
    ASSERT_EQ(bind(sk, "::ffff:192.0.2.7", 7300), 0);
    EXPECT_EQ(lookup("::ffff:192.0.2.1", 9, "::ffff:192.0.2.7", 7300), sk);
    const __be32 v4 = cpu_to_be32(0xc0000207);
    EXPECT_EQ(udp_hashslot2(&udp_table, udp_secondary_hash(&init_net, v4, 7300))->count, 1)
        << "in the slot of the IPv4 address";
    const in6_addr now = a6("2001:db8::4");
    memcpy(sk->sk_v6_rcv_saddr, now.s6_addr, 16);
    udp6_rehash(sk);
    EXPECT_EQ(lookup("2001:db8::9", 9, "2001:db8::4", 7300), sk);
    EXPECT_EQ(lookup("::ffff:192.0.2.1", 9, "::ffff:192.0.2.7", 7300), nullptr);
}

// --- Control messages ------------------------------------------------------

class Ipv6Cmsg : public path_env {
public:
    static void SetUpTestSuite() { ipv6_net_host_start(); }
    proto prot{};
    sock *sk = nullptr;

    void SetUp() override
    {
        path_env::SetUp();
        ipv6_fake_reset();
        prot.obj_size = sizeof(udp6_socket);
        sk = sk_alloc(&init_net, 10, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_type = 2;
        inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
    }
    void TearDown() override
    {
        sock_put(sk);
        ipv6_fake_reset();
        path_env::TearDown();
    }
};

struct cmsg_case {
    const char *what;
    std::vector<u8> area;
    int err;
};

std::vector<u8> msg(int level, int type, std::vector<u8> data, int len = -1)
{
    std::vector<u8> m(12 + ((data.size() + 3) & ~size_t(3)), 0);
    const u32 l = len < 0 ? (u32)(12 + data.size()) : (u32)len;
    const s32 lv = level, ty = type;
    memcpy(m.data(), &l, 4);
    memcpy(m.data() + 4, &lv, 4);
    memcpy(m.data() + 8, &ty, 4);
    memcpy(m.data() + 12, data.data(), data.size());
    return m;
}

std::vector<u8> int_data(s32 v)
{
    std::vector<u8> d(4);
    memcpy(d.data(), &v, 4);
    return d;
}

std::vector<u8> join(std::vector<u8> a, const std::vector<u8> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<u8> HOP8 = {17, 0, 1, 4, 0, 0, 0, 0};

TEST_F(Ipv6Cmsg, the_send_parser_takes_and_refuses_messages_by_their_rules)
{
    std::vector<u8> pktinfo_ll(20, 0);
    pktinfo_ll[0] = 0xfe;
    pktinfo_ll[1] = 0x80;
    pktinfo_ll[15] = 1;
    std::vector<u8> pktinfo_nodev(20, 0);
    pktinfo_nodev[15] = 1;
    const s32 nodev = 4242;
    memcpy(pktinfo_nodev.data() + 16, &nodev, 4);
    const cmsg_case cases[] = {
        {"hop limit 64", msg(41, 52, int_data(64)), 0},
        {"hop limit of length 20", msg(41, 52, {64, 0, 0, 0, 0, 0, 0, 0}), -EINVAL},
        {"hop limit 256", msg(41, 52, int_data(256)), -EINVAL},
        {"hop limit -2", msg(41, 52, int_data(-2)), -EINVAL},
        {"hop limit 65536 + 64 taken as 16 bits", msg(41, 52, int_data(65536 + 64)), 0},
        {"traffic class 255", msg(41, 67, int_data(255)), 0},
        {"traffic class 256", msg(41, 67, int_data(256)), -EINVAL},
        {"don't fragment 2", msg(41, 62, int_data(2)), -EINVAL},
        {"routing header 57", msg(41, 57, HOP8), -EINVAL},
        {"routing header 5", msg(41, 5, HOP8), -EINVAL},
        {"one hop-by-hop header", msg(41, 54, HOP8), 0},
        {"two hop-by-hop headers", join(msg(41, 54, HOP8), msg(41, 54, HOP8)), -EINVAL},
        {"a header longer than its message", msg(41, 59, {17, 1, 0, 0, 0, 0, 0, 0}), -EINVAL},
        {"an unknown level-41 type", msg(41, 99, int_data(1)), -EINVAL},
        {"another level is skipped", msg(17, 99, int_data(1)), 0},
        {"a message reaching past the area", msg(41, 52, int_data(1), 40), -EINVAL},
        {"a message shorter than its header", msg(41, 52, int_data(1), 8), -EINVAL},
        {"a link-local source without an interface", msg(41, 50, pktinfo_ll), -EINVAL},
        {"an interface that does not exist", msg(41, 50, pktinfo_nodev), -ENODEV},
        {"a packet-information message too short", msg(41, 50, int_data(0)), -EINVAL},
    };
    for (const cmsg_case &c : cases) {
        std::vector<u8> area = c.area;
        msg_header m{};
        m.msg_control = area.data();
        m.msg_controllen = area.size();
        ipv6_flow_key fl6{};
        ipcm6_cookie ipc6;
        ipcm6_init(&ipc6);
        ipv6_opt_set opt{};
        ipc6.opt = &opt;
        EXPECT_EQ(ip6_datagram_send_ctl(&init_net, sk, &m, &fl6, &ipc6), c.err) << c.what;
        if (!c.err && !strcmp(c.what, "hop limit 65536 + 64 taken as 16 bits")) {
            EXPECT_EQ(ipc6.hlimit, 64);
        }
        if (!c.err && !strcmp(c.what, "one hop-by-hop header")) {
            // Pointed at in the caller's data, not copied.
            EXPECT_EQ(reinterpret_cast<u8 *>(opt.hopopt), area.data() + 12);
            EXPECT_EQ(opt.opt_nflen, 8);
        }
    }
}

TEST_F(Ipv6Cmsg, receive_messages_of_extension_headers_come_in_header_order)
{
    // IPv6 | hop-by-hop | destination | routing | destination | UDP.
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40 + 8 + 8 + 24 + 8 + 8));
    memset(p, 0, skb->len);
    p[0] = 0x60;
    p[6] = 0;  // hop-by-hop
    p[7] = 64; // hop limit
    p[40] = 60;
    p[48] = 43;
    p[56] = 60; // routing: next, len 2 (24 bytes), type 0, segments 0
    p[57] = 2;
    p[80] = 17; // the last destination options
    p[88] = 0x13;
    p[89] = 0x88;
    p[90] = 0x1b;
    p[91] = 0x58;
    skb_reset_network_header(skb);
    skb->trans_hdr = (u16)(skb->net_hdr + 88);
    skb->protocol = cpu_to_be16(0x86DD);
    ip6_skb_parm *cb = IP6CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->iif = 1;
    cb->flags = IP6SKB_HOPBYHOP;
    cb->dst0 = 48;
    cb->srcrt = 56;
    cb->dst1 = 80;
    cb->lastopt = 80;

    ipv6_sock_info *np = inet6_sk(sk);
    np->rxopt = IPV6_RXOPT_HOPOPTS | IPV6_RXOPT_DSTOPTS | IPV6_RXOPT_SRCRT | IPV6_RXOPT_HOPLIMIT;
    alignas(4) u8 ctl[512] = {};
    msg_header m{};
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ip6_datagram_recv_ctl(sk, &m, skb);
    std::vector<std::pair<int, u32>> got;
    for (size_t off = 0; off + 12 <= sizeof ctl - m.msg_controllen;) {
        cmsg_header h;
        memcpy(&h, ctl + off, sizeof h);
        got.push_back({h.cmsg_type, h.cmsg_len});
        off += cmsg_align(h.cmsg_len);
    }
    const std::vector<std::pair<int, u32>> want = {{52, 16}, {54, 20}, {59, 20}, {57, 36}, {59, 20}};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(m.msg_flags & MSG_CTRUNC_FLAG);

    // A control area with room for less: cut, and the flag says so.
    msg_header small{};
    small.msg_control = ctl;
    small.msg_controllen = 24;
    ip6_datagram_recv_ctl(sk, &small, skb);
    EXPECT_TRUE(small.msg_flags & MSG_CTRUNC_FLAG);
    kfree_skb(skb);
}

} // namespace

// --- Receive ---------------------------------------------------------------

namespace {

udp_hash_slot rx_slots[2 * 256];
udp_hash_slot rx_lite_slots[2 * 256];

class Udp6Rx : public path_env {
public:
    static void SetUpTestSuite()
    {
        ipv6_net_host_start();
        sock_inuse_host_start();
        if (!sysctl_udp_mem[2]) {
            sysctl_udp_mem[0] = 1 << 20;
            sysctl_udp_mem[1] = 1 << 20;
            sysctl_udp_mem[2] = 1 << 21;
        }
        ASSERT_EQ(proto_register(&udpv6_prot, 0), 0);
        ASSERT_EQ(proto_register(&udplitev6_prot, 0), 0);
        saved = udp_table;
        saved_lite = udplite_table;
    }
    static void TearDownTestSuite()
    {
        udp_table = saved;
        udplite_table = saved_lite;
        proto_unregister(&udplitev6_prot);
        proto_unregister(&udpv6_prot);
    }
    static inline struct udp_table saved, saved_lite;
    net_device *dev = nullptr;
    std::vector<sock *> socks;

    void SetUp() override
    {
        path_env::SetUp();
        ipv6_fake_reset();
        for (auto [t, s] : {std::pair{&udp_table, rx_slots}, std::pair{&udplite_table, rx_lite_slots}}) {
            memset(s, 0, sizeof rx_slots);
            t->hash = s;
            t->hash2 = s + 256;
            t->mask = 255;
            t->log = 8;
        }
        dev = make_dev();
        ipv6_fake_calls().icmp.clear();
    }
    void TearDown() override
    {
        for (sock *sk : socks) {
            udp_lib_unhash(sk);
            sock_put(sk);
        }
        socks.clear();
        seam_rcu_quiescent();
        ipv6_fake_reset();
        path_env::TearDown();
    }
    sock *bound(proto *prot, const char *addr, unsigned p)
    {
        sock *sk = sk_alloc(&init_net, 10, GFP_KERNEL, prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_type = 2;
        sk->sk_protocol = prot == &udplitev6_prot ? IPPROTO_UDPLITE_PROTO : IPPROTO_UDP_PROTO;
        inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
        prot->init(sk);
        const in6_addr a = a6(addr);
        memcpy(sk->sk_v6_rcv_saddr, a.s6_addr, 16);
        EXPECT_EQ(udp6_get_port(sk, (unsigned short)p), 0);
        inet_sk(sk)->inet_sport = cpu_to_be16((u16)p);
        socks.push_back(sk);
        return sk;
    }
    // A datagram as IPv6 input hands it over: data at the UDP header.
    skbuff *datagram(int proto, unsigned dport, unsigned payload, int lenfield = -1, int check = -1,
                     int coverage = -1)
    {
        const in6_addr s = a6("2001:db8::9"), d = a6("2001:db8::1");
        const unsigned ulen = 8 + payload;
        skbuff *skb = alloc_skb(64 + 40 + ulen, GFP_KERNEL);
        skb_reserve(skb, 64);
        u8 *p = static_cast<u8 *>(skb_put(skb, 40 + ulen));
        memset(p, 0, 40 + ulen);
        p[0] = 0x60;
        p[4] = (u8)(ulen >> 8);
        p[5] = (u8)ulen;
        p[6] = (u8)proto;
        p[7] = 64;
        memcpy(p + 8, s.s6_addr, 16);
        memcpy(p + 24, d.s6_addr, 16);
        u8 *u = p + 40;
        u[0] = 0x13;
        u[1] = 0x88; // source port 5000
        u[2] = (u8)(dport >> 8);
        u[3] = (u8)dport;
        const unsigned field = lenfield < 0 ? ulen : (unsigned)lenfield;
        u[4] = (u8)(field >> 8);
        u[5] = (u8)field;
        for (unsigned i = 0; i < payload; i++)
            u[8 + i] = (u8)(i * 13 + 1);
        const unsigned cov = coverage < 0 ? ulen : (unsigned)coverage;
        u16 sum = csum_ipv6_magic(&s, &d, ulen, (u32)proto, csum_partial(u, (int)cov, 0));
        if (!sum)
            sum = 0xffff;
        if (check >= 0)
            sum = (u16)check;
        u[6] = (u8)(sum >> 8);
        u[7] = (u8)sum;
        skb_reset_network_header(skb);
        skb->trans_hdr = (u16)(skb->net_hdr + 40);
        __skb_pull(skb, 40);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(0x86DD);
        skb->pkttype = PACKET_HOST;
        memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
        IP6CB(skb)->iif = dev->ifindex;
        return skb;
    }
    unsigned count(int field, bool lite = false) { return udp6_count_read(&init_net, field, lite); }
    unsigned queued(sock *sk) { return skb_queue_len(&sk->sk_receive_queue); }
};

TEST_F(Udp6Rx, lengths_sums_and_closed_ports_follow_the_receive_rules)
{
    sock *sk = bound(&udpv6_prot, "2001:db8::1", 7000);
    struct rx_case {
        const char *what;
        skbuff *skb;
        bool zero_ok;
        unsigned queued, in_errors, csum_errors, noports, icmp;
    };
    udp_sk(sk)->no_check6_rx = 0;
    const rx_case cases[] = {
        {"a good datagram", datagram(17, 7000, 20), false, 1, 0, 0, 0, 0},
        {"length field 0: the packet's length", datagram(17, 7000, 20, 0), false, 1, 0, 0, 0, 0},
        {"length field above the packet", datagram(17, 7000, 20, 40), false, 0, 1, 0, 0, 0},
        {"length field below 8", datagram(17, 7000, 20, 4), false, 0, 1, 0, 0, 0},
        {"checksum 0 refused by the socket", datagram(17, 7000, 20, -1, 0), false, 0, 1, 1, 0, 0},
        {"checksum 0 taken by a socket that accepts it", datagram(17, 7000, 20, -1, 0), true, 1, 0, 0, 0, 0},
        {"a bad checksum to a closed port", datagram(17, 7001, 20, -1, 0x1234), false, 0, 1, 1, 0, 0},
        {"checksum 0 to a closed port", datagram(17, 7001, 20, -1, 0), false, 0, 1, 1, 0, 0},
        {"a good one to a closed port", datagram(17, 7001, 20), false, 0, 0, 0, 1, 1},
    };
    for (const rx_case &c : cases) {
        udp_sk(sk)->no_check6_rx = c.zero_ok;
        const unsigned q0 = queued(sk), e0 = count(UDP_MIB_INERRORS), s0 = count(UDP_MIB_CSUMERRORS),
                       n0 = count(UDP_MIB_NOPORTS);
        const size_t i0 = ipv6_fake_calls().icmp.size();
        rcu_read_lock();
        EXPECT_EQ(udp6_rcv(c.skb), 0) << c.what;
        rcu_read_unlock();
        EXPECT_EQ(queued(sk) - q0, c.queued) << c.what;
        EXPECT_EQ(count(UDP_MIB_INERRORS) - e0, c.in_errors) << c.what;
        EXPECT_EQ(count(UDP_MIB_CSUMERRORS) - s0, c.csum_errors) << c.what;
        EXPECT_EQ(count(UDP_MIB_NOPORTS) - n0, c.noports) << c.what;
        ASSERT_EQ(ipv6_fake_calls().icmp.size() - i0, c.icmp) << c.what;
        if (c.icmp) {
            EXPECT_EQ(ipv6_fake_calls().icmp.back().type, 1);
            EXPECT_EQ(ipv6_fake_calls().icmp.back().code, 4);
        }
    }
}

TEST_F(Udp6Rx, udplite_coverage_is_the_length_field_and_the_socket_minimum_holds)
{
    sock *sk = bound(&udplitev6_prot, "2001:db8::1", 7100);
    struct lite_case {
        const char *what;
        skbuff *skb;
        unsigned queued, in_errors, csum_errors;
    };
    const lite_case cases[] = {
        {"coverage 0: the whole datagram", datagram(136, 7100, 40, 0, -1), 1, 0, 0},
        {"coverage 0 with a sum over less is bad", datagram(136, 7100, 40, 0, -1, 20), 0, 1, 1},
        {"coverage 4", datagram(136, 7100, 40, 4, -1, 4), 0, 1, 1},
        {"checksum 0", datagram(136, 7100, 40, -1, 0), 0, 1, 1},
        {"coverage 12 below the minimum of 20", datagram(136, 7100, 40, 12, -1, 12), 0, 1, 0},
        {"coverage 20 meets it", datagram(136, 7100, 40, 20, -1, 20), 1, 0, 0},
    };
    udp_sk(sk)->pcflag |= UDPLITE_RECV_CC;
    udp_sk(sk)->pcrlen = 20;
    const unsigned udp_errors = count(UDP_MIB_INERRORS, false);
    for (const lite_case &c : cases) {
        const unsigned q0 = queued(sk), e0 = count(UDP_MIB_INERRORS, true), s0 = count(UDP_MIB_CSUMERRORS, true);
        rcu_read_lock();
        EXPECT_EQ(udplite6_rcv(c.skb), 0) << c.what;
        rcu_read_unlock();
        // A partly covered datagram is checked only when read.
        EXPECT_EQ(queued(sk) - q0, c.queued) << c.what;
        EXPECT_EQ(count(UDP_MIB_INERRORS, true) - e0, c.in_errors) << c.what;
        EXPECT_EQ(count(UDP_MIB_CSUMERRORS, true) - s0, c.csum_errors) << c.what;
    }
    EXPECT_EQ(count(UDP_MIB_INERRORS, false), udp_errors) << "nothing in the UDP table";
}

// A wrong sum to a bound port, on a datagram long enough that arrival
// leaves the sum to the read, is found by the read, which drops and counts
// it; a peek goes on to the next datagram.
TEST_F(Udp6Rx, a_bad_sum_found_when_read_is_dropped_counted_and_skipped)
{
    sock *sk = bound(&udpv6_prot, "2001:db8::1", 7300);
    auto read = [&](int flags, u8 *buf, size_t len) {
        kvec v = {buf, len};
        msg_header m{};
        iov_iter_kvec(&m.msg_iter, ITER_DEST, &v, 1, len);
        int addr_len = 0;
        return udp6_recvmsg(sk, &m, len, 1, flags, &addr_len);
    };
    for (const int flags : {0, (int)MSG_PEEK_FLAG}) {
        const unsigned e0 = count(UDP_MIB_INERRORS), s0 = count(UDP_MIB_CSUMERRORS);
        const int d0 = atomic_read(&sk->sk_drops);
        rcu_read_lock();
        EXPECT_EQ(udp6_rcv(datagram(17, 7300, 100, -1, 0x1234)), 0);
        EXPECT_EQ(udp6_rcv(datagram(17, 7300, 20)), 0);
        rcu_read_unlock();
        EXPECT_EQ(queued(sk), 2u) << "checked when read, not on arrival";
        u8 buf[128];
        EXPECT_EQ(read(flags, buf, sizeof buf), 20) << "the good one after the bad, flags " << flags;
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(count(UDP_MIB_CSUMERRORS) - s0, 1u) << flags;
        EXPECT_EQ(count(UDP_MIB_INERRORS) - e0, 1u) << flags;
        EXPECT_EQ(atomic_read(&sk->sk_drops) - d0, 1) << flags;
        if (flags) {
            EXPECT_EQ(read(0, buf, sizeof buf), 20) << "a peek leaves the good one queued";
        }
        EXPECT_EQ(read(0, buf, sizeof buf), -EAGAIN);
        EXPECT_EQ(count(UDP_MIB_CSUMERRORS) - s0, 1u) << "counted once, flags " << flags;
    }
}

TEST_F(Udp6Rx, early_demux_looks_at_the_first_socket_of_the_chain_only)
{
    sock *conn = bound(&udpv6_prot, "2001:db8::1", 7200);
    const in6_addr peer = a6("2001:db8::9");
    memcpy(conn->sk_v6_daddr, peer.s6_addr, 16);
    conn->skc_dport = port(5000);
    conn->sk_state = 1;
    conn->sk_reuse = 1;
    sock *other = sk_alloc(&init_net, 10, GFP_KERNEL, &udpv6_prot, 1);
    sock_init_data(nullptr, other);
    other->sk_type = 2;
    other->sk_reuse = 1;
    inet_sk(other)->pinet6 = inet6_sk_slot(other);
    udpv6_prot.init(other);
    memcpy(other->sk_v6_rcv_saddr, a6("2001:db8::1").s6_addr, 16);
    ASSERT_EQ(udp6_get_port(other, 7200), 0);
    socks.push_back(other);

    skbuff *skb = datagram(17, 7200, 8);
    udp6_early_demux(skb);
    EXPECT_EQ(skb->sk, nullptr) << "the connected socket is second in its chain";
    rcu_read_lock();
    EXPECT_EQ(udp6_rcv(skb), 0);
    rcu_read_unlock();
    EXPECT_EQ(queued(conn), 1u) << "the full lookup still finds it";

    udp_lib_unhash(other);
    const unsigned int refs = refcount_read(&conn->sk_refcnt);
    skb = datagram(17, 7200, 8);
    udp6_early_demux(skb);
    EXPECT_EQ(skb->sk, conn) << "first in the chain now";
    EXPECT_EQ(refcount_read(&conn->sk_refcnt), refs + 1);
    rcu_read_lock();
    EXPECT_EQ(udp6_rcv(skb), 0);
    rcu_read_unlock();
    EXPECT_EQ(queued(conn), 2u);
    EXPECT_EQ(refcount_read(&conn->sk_refcnt), refs) << "the packet's reference went with it";
}

} // namespace
