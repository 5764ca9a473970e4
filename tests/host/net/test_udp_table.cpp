// The UDP socket tables and the checks of the datagram paths, on hand-made
// sockets in the initial name space: ephemeral port choice with reserved
// ports, the bind conflict rules, the address chains of a crowded port,
// lookup scoring, reuse-port spreading and a group program's refusal,
// rehash and unhash; the segment-size control message and the UDP-Lite
// send coverage; and what receive does with short, zero-sum, bad-sum and
// partly covered datagrams.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <vector>
#include "../bpf/verifier_fixture.h"
#include "seam/host_names.h"
#include "net_start.h"
#include "seam/seam.h"
#include "seam/seam_ipv4_rx.h"
#include <net/udp.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock_reuseport.h>
#include <net/filter_reuseport.h>
#include <net/sock_filter.h>
#include <morvu/bpf.h>
#include <net/af_inet.h>
#include <morvu/netdevice.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

void seam_rcu_quiescent();

namespace {

constexpr u32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}
constexpr u16 port(unsigned p) { return cpu_to_be16((u16)p); }

udp_hash_slot slots[2 * 256];
udp_hash_slot lite_slots[2 * 256];

void table_init(struct udp_table *t, udp_hash_slot *s)
{
    memset(s, 0, sizeof(udp_hash_slot) * 512);
    t->hash = s;
    t->hash2 = s + 256;
    t->mask = 255;
    t->log = 8;
}

void no_data_ready(sock *) {}
void no_error_report(sock *) {}

class UdpTable : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        net_host_start();
        sock_inuse_host_start();
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        ASSERT_EQ(proto_register(&udp_prot, 0), 0);
        ASSERT_EQ(proto_register(&udplite_prot, 0), 0);
        saved = udp_table;
        saved_lite = udplite_table;
        if (!sysctl_udp_mem[2]) {
            sysctl_udp_mem[0] = 1 << 20;
            sysctl_udp_mem[1] = 1 << 20;
            sysctl_udp_mem[2] = 1 << 21;
        }
    }
    static void TearDownTestSuite()
    {
        udp_table = saved;
        udplite_table = saved_lite;
        proto_unregister(&udplite_prot);
        proto_unregister(&udp_prot);
        unregister_pernet_subsys(&ipv4_mib_ops);
    }
    static inline struct udp_table saved, saved_lite;

    void SetUp() override
    {
        table_init(&udp_table, slots);
        table_init(&udplite_table, lite_slots);
        ipv4_net_state *st = ipv4_net(&init_net);
        st->ip_local_port_range[0] = 32768;
        st->ip_local_port_range[1] = 60999;
        st->sysctl_local_reserved_ports = nullptr;
        st->sysctl_udp_l3mdev_accept = 0;
        seam_ipv4_rx_reset();
        seam_icmp_swallow = true;
    }
    void TearDown() override
    {
        for (udp_socket *u : socks) {
            sock *sk = &u->inet.sk;
            udp_destruct_common(sk);
            udp_lib_unhash(sk);
            if (sk->sk_reuseport_cb)
                reuseport_detach_sock(sk);
        }
        seam_rcu_quiescent();
        for (udp_socket *u : socks)
            free(u);
        socks.clear();
        for (const udp_hash_slot &s : slots)
            EXPECT_EQ(s.count, 0);
        if (dev)
            free_netdev(dev);
        dev = nullptr;
        ipv4_net(&init_net)->sysctl_local_reserved_ports = nullptr;
        seam_ipv4_rx_reset();
    }

    sock *make(proto *prot = &udp_prot)
    {
        udp_socket *u = static_cast<udp_socket *>(calloc(1, sizeof(udp_socket)));
        socks.push_back(u);
        sock *sk = &u->inet.sk;
        sk->sk_net = &init_net;
        sk->sk_prot = prot;
        sk->sk_family = AF_INET;
        sk->sk_protocol = prot == &udplite_prot ? IPPROTO_UDPLITE_PROTO : IPPROTO_UDP_PROTO;
        sk->sk_state = TCP_CLOSE_STATE;
        sk->sk_incoming_cpu = -1;
        sk->sk_rcvbuf = 200000;
        sk->sk_data_ready = no_data_ready;
        sk->sk_error_report = no_error_report;
        refcount_set(&sk->sk_refcnt, 1);
        skb_queue_head_init(&sk->sk_receive_queue);
        skb_queue_head_init(&sk->sk_error_queue);
        if (prot == &udplite_prot)
            udplite_sock_init(sk);
        else
            udp_sock_init(sk);
        return sk;
    }
    // 0 bound, 1 in use, as the family sees the port operation.
    int bind(sock *sk, u32 addr, unsigned p)
    {
        sk->skc_rcv_saddr = addr;
        inet_sk(sk)->inet_saddr = addr;
        const int r = udp4_bind_port(sk, (unsigned short)p);
        if (r)
            sk->skc_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
        else
            inet_sk(sk)->inet_sport = cpu_to_be16(sk->skc_num);
        return r;
    }
    void connect(sock *sk, u32 daddr, unsigned dport)
    {
        sk->skc_daddr = daddr;
        sk->skc_dport = port(dport);
        sk->sk_state = 1;
    }
    sock *lookup(u32 saddr, unsigned sport, u32 daddr, unsigned dport, int dif = 0)
    {
        return __udp4_lib_lookup(&init_net, saddr, port(sport), daddr, port(dport), dif, 0, &udp_table, nullptr);
    }

    std::vector<udp_socket *> socks;
    net_device *dev = nullptr;
};

TEST_F(UdpTable, ephemeral_ports_stay_in_the_range_and_skip_reserved_ones)
{
    ipv4_net_state *st = ipv4_net(&init_net);
    st->ip_local_port_range[0] = 40000;
    st->ip_local_port_range[1] = 40003;
    static unsigned long reserved[65536 / (8 * sizeof(unsigned long))];
    memset(reserved, 0, sizeof reserved);
    reserved[40001 / (8 * sizeof(unsigned long))] |= 1ul << (40001 % (8 * sizeof(unsigned long)));
    st->sysctl_local_reserved_ports = reserved;

    std::vector<unsigned> got;
    for (int i = 0; i < 3; i++) {
        sock *sk = make();
        ASSERT_EQ(bind(sk, 0, 0), 0);
        got.push_back(sk->skc_num);
    }
    const bool all = got.size() == 3 && std::count(got.begin(), got.end(), 40000u) == 1 &&
                     std::count(got.begin(), got.end(), 40002u) == 1 && std::count(got.begin(), got.end(), 40003u) == 1;
    EXPECT_TRUE(all) << got[0] << " " << got[1] << " " << got[2];
    sock *last = make();
    EXPECT_EQ(bind(last, 0, 0), 1) << "every port of the range is taken or reserved";
    EXPECT_EQ(last->skc_num, 0);
    EXPECT_TRUE(hlist_unhashed(&last->sk_node));
}

TEST_F(UdpTable, a_second_bind_conflicts_unless_the_reuse_rules_allow_it)
{
    struct side {
        u32 addr;
        u8 reuse, reuseport;
        int dev;
    };
    const u32 lo1 = ip4(127, 0, 0, 1), lo2 = ip4(127, 0, 0, 2);
    struct {
        side a, b;
        int want;
        const char *what;
    } cases[] = {
        {{lo1, 0, 0, 0}, {lo1, 0, 0, 0}, 1, "same address and port"},
        {{0, 0, 0, 0}, {lo1, 0, 0, 0}, 1, "wildcard against a specific address"},
        {{lo1, 0, 0, 0}, {0, 0, 0, 0}, 1, "specific address against the wildcard"},
        {{lo1, 0, 0, 0}, {lo2, 0, 0, 0}, 0, "different addresses"},
        {{lo1, 1, 0, 0}, {lo1, 1, 0, 0}, 0, "address reuse on both"},
        {{lo1, 1, 0, 0}, {lo1, 0, 0, 0}, 1, "address reuse on the first only"},
        {{lo1, 0, 1, 0}, {lo1, 0, 1, 0}, 0, "port reuse on both, one owner"},
        {{lo1, 0, 1, 0}, {lo1, 0, 0, 0}, 1, "port reuse on the first only"},
        {{lo1, 0, 0, 2}, {lo1, 0, 0, 3}, 0, "bound to different devices"},
        {{lo1, 0, 0, 2}, {lo1, 0, 0, 0}, 1, "one bound to a device, one not"},
    };
    unsigned p = 5000;
    for (const auto &c : cases) {
        sock *a = make(), *b = make();
        a->sk_reuse = c.a.reuse;
        a->sk_reuseport = c.a.reuseport;
        a->sk_bound_dev_if = c.a.dev;
        b->sk_reuse = c.b.reuse;
        b->sk_reuseport = c.b.reuseport;
        b->sk_bound_dev_if = c.b.dev;
        ASSERT_EQ(bind(a, c.a.addr, p), 0) << c.what;
        EXPECT_EQ(bind(b, c.b.addr, p), c.want) << c.what;
        if (c.want) {
            EXPECT_EQ(b->skc_num, 0) << c.what;
        }
        p++;
    }
}

TEST_F(UdpTable, a_crowded_port_is_checked_through_the_address_chains)
{
    for (unsigned i = 1; i <= 12; i++)
        ASSERT_EQ(bind(make(), ip4(10, 0, 0, i), 7000), 0) << i;
    EXPECT_GT(udp_hashslot(&udp_table, &init_net, 7000)->count, 10);
    EXPECT_EQ(bind(make(), ip4(10, 0, 0, 5), 7000), 1) << "a bound address";
    EXPECT_EQ(bind(make(), ip4(10, 0, 0, 13), 7000), 0) << "a new address";
    EXPECT_EQ(lookup(ip4(10, 9, 9, 9), 1234, ip4(10, 0, 0, 13), 7000)->skc_rcv_saddr, ip4(10, 0, 0, 13));
}

TEST_F(UdpTable, lookup_prefers_the_connected_socket_of_its_peer)
{
    sock *any = make(), *conn = make(), *v6 = make();
    any->sk_reuse = conn->sk_reuse = v6->sk_reuse = 1;
    ASSERT_EQ(bind(any, 0, 8000), 0);
    ASSERT_EQ(bind(conn, ip4(127, 0, 0, 1), 8000), 0);
    connect(conn, ip4(127, 0, 0, 2), 9000);
    v6->sk_family = AF_INET6;
    ASSERT_EQ(bind(v6, 0, 8001), 0);
    sock *v4 = make();
    v4->sk_reuse = 1;
    ASSERT_EQ(bind(v4, 0, 8001), 0);

    const u32 me = ip4(127, 0, 0, 1);
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9000, me, 8000), conn);
    EXPECT_EQ(lookup(ip4(127, 0, 0, 3), 9000, me, 8000), any) << "another source address";
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9001, me, 8000), any) << "another source port";
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9000, ip4(127, 0, 0, 9), 8000), any) << "another local address";
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9000, me, 8002), nullptr);
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9000, me, 8001), v4) << "an IPv4 socket scores over a dual-stack one";
    v6->sk_ipv6only = 1;
    udp_lib_unhash(v4);
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9000, me, 8001), nullptr) << "an IPv6-only socket takes no IPv4";

    sock *bound = make();
    bound->sk_bound_dev_if = 4;
    ASSERT_EQ(bind(bound, me, 8003), 0);
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9000, me, 8003, 4), bound);
    EXPECT_EQ(lookup(ip4(127, 0, 0, 2), 9000, me, 8003, 5), nullptr) << "another device";
}

TEST_F(UdpTable, a_reuse_port_group_spreads_flows_over_its_members)
{
    sock *m[4];
    for (sock *&s : m) {
        s = make();
        s->sk_reuseport = 1;
        ASSERT_EQ(bind(s, ip4(127, 0, 0, 1), 8100), 0);
    }
    ASSERT_NE(m[0]->sk_reuseport_cb, nullptr);
    EXPECT_EQ(m[0]->sk_reuseport_cb, m[3]->sk_reuseport_cb) << "the later ones joined the first one's group";
    int hits[4] = {};
    for (unsigned f = 0; f < 1000; f++) {
        sock *sk = lookup(ip4(10, 1, (f >> 8) & 255, f & 255), 1024 + f * 7, ip4(127, 0, 0, 1), 8100);
        for (int i = 0; i < 4; i++)
            hits[i] += sk == m[i];
    }
    for (int i = 0; i < 4; i++)
        EXPECT_GE(hits[i], 150) << "member " << i;
    EXPECT_EQ(hits[0] + hits[1] + hits[2] + hits[3], 1000);
}

// A selection program that refuses every datagram, or picks the socket
// it is told to.
sock *rp_pick;
u32 refuse_or_pick(const void *c, const bpf_insn *)
{
    auto *ctx = static_cast<sk_reuseport_kern *>(const_cast<void *>(c));
    ctx->selected_sk = rp_pick;
    return rp_pick ? 1 : 0;
}

TEST_F(UdpTable, a_group_program_that_refuses_leaves_the_datagram_without_a_socket)
{
    vtest::prog_buf pb({vtest::exit_()}, BPF_PROG_TYPE_SK_REUSEPORT);
    bpf_prog *bp = pb.get();
    bp->run_entry = refuse_or_pick;
    atomic64_set(&bp->aux->refcnt, 1); // ours; each group takes one more
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    skb_put(skb, 8);
    auto lookup_with = [&](u32 daddr, unsigned dport) {
        return __udp4_lib_lookup(&init_net, ip4(10, 0, 0, 9), port(4000), daddr, port(dport), 0, 0, &udp_table,
                                 skb);
    };
    // Bound to an address, to the wildcard, and one member connected
    // elsewhere so the whole chain is scored.
    struct group_case {
        u32 addr;
        bool with_connected;
    } cases[] = {{ip4(127, 0, 0, 1), false}, {0, false}, {ip4(127, 0, 0, 1), true}};
    unsigned p = 8300;
    for (const group_case &c : cases) {
        sock *m[3];
        for (sock *&s : m) {
            s = make();
            s->sk_reuseport = 1;
            ASSERT_EQ(bind(s, c.addr, p), 0);
        }
        if (c.with_connected) {
            connect(m[2], ip4(10, 0, 0, 77), 5000);
            reuseport_has_conns_set(m[2]);
        }
        atomic64_inc(&bp->aux->refcnt);
        ASSERT_EQ(reuseport_attach_prog(m[0], bp), 0);
        rp_pick = nullptr;
        EXPECT_EQ(lookup_with(ip4(127, 0, 0, 1), p), nullptr) << "port " << p;
        rp_pick = m[1];
        EXPECT_EQ(lookup_with(ip4(127, 0, 0, 1), p), m[1]) << "port " << p;
        EXPECT_EQ(reuseport_detach_prog(m[0]), 0);
        p++;
    }
    EXPECT_EQ(atomic64_read(&bp->aux->refcnt), 1);
    kfree_skb(skb);
}

TEST_F(UdpTable, rehash_moves_the_address_chain_and_unhash_frees_the_port)
{
    sock *sk = make();
    ASSERT_EQ(bind(sk, 0, 8200), 0);
    EXPECT_EQ(lookup(ip4(10, 0, 0, 1), 1, ip4(127, 0, 0, 2), 8200), sk);
    sk->skc_rcv_saddr = ip4(127, 0, 0, 1);
    udp4_rehash(sk);
    EXPECT_EQ(sk->skc_hash & 0xFFFF, udp_secondary_hash(&init_net, ip4(127, 0, 0, 1), 8200) & 0xFFFF);
    EXPECT_EQ(lookup(ip4(10, 0, 0, 1), 1, ip4(127, 0, 0, 2), 8200), nullptr);
    EXPECT_EQ(lookup(ip4(10, 0, 0, 1), 1, ip4(127, 0, 0, 1), 8200), sk);
    udp_lib_unhash(sk);
    EXPECT_EQ(sk->skc_num, 0);
    EXPECT_EQ(lookup(ip4(10, 0, 0, 1), 1, ip4(127, 0, 0, 1), 8200), nullptr);
    sock *again = make();
    EXPECT_EQ(bind(again, ip4(127, 0, 0, 1), 8200), 0) << "the port is free again";
}

TEST_F(UdpTable, the_segment_size_message_is_the_only_udp_control_message)
{
    struct msg {
        u32 len;
        s32 level, type;
        u16 value;
        u8 pad[2];
    };
    struct {
        msg m;
        size_t controllen;
        int want;
        u16 gso;
        const char *what;
    } cases[] = {
        {{14, 17, 103, 1000, {}}, 16, 0, 1000, "segment size"},
        {{14, 0, 1, 1000, {}}, 16, 1, 0, "another level is left for IPv4"},
        {{14, 17, 104, 1000, {}}, 16, -EINVAL, 0, "another UDP type"},
        {{16, 17, 103, 1000, {}}, 16, -EINVAL, 0, "a 4-byte value"},
        {{11, 17, 103, 1000, {}}, 16, -EINVAL, 0, "shorter than a header"},
        {{40, 17, 103, 1000, {}}, 16, -EINVAL, 0, "longer than the buffer"},
        {{14, 17, 103, 1000, {}}, 8, 0, 0, "a buffer shorter than a header holds none"},
    };
    for (const auto &c : cases) {
        msg m = c.m;
        msg_header h = {};
        h.msg_control = &m;
        h.msg_controllen = c.controllen;
        u16 gso = 0;
        EXPECT_EQ(udp_cmsg_send(nullptr, &h, &gso), c.want) << c.what;
        EXPECT_EQ(gso, c.gso) << c.what;
    }
}

TEST_F(UdpTable, udplite_send_coverage_follows_the_option)
{
    sock *sk = make(&udplite_prot);
    udp_socket *up = udp_sk(sk);
    struct {
        u8 flag;
        u16 pcslen;
        int len, want;
    } cases[] = {
        {0, 20, 100, 100},
        {UDPLITE_SEND_CC, 20, 100, 20},
        {UDPLITE_SEND_CC, 0, 100, 0}, // full coverage, length field 0
        {UDPLITE_SEND_CC, 100, 100, 100},
        {UDPLITE_SEND_CC, 200, 100, 100},
    };
    for (const auto &c : cases) {
        up->pcflag = (u8)(UDPLITE_BIT | c.flag);
        up->pcslen = c.pcslen;
        EXPECT_EQ(udplite_send_coverage(sk, c.len), c.want) << c.pcslen << " of " << c.len;
    }
}

// Received datagrams, addressed from 10.0.0.2:4000 to 10.0.0.1:port.
struct rx_case {
    int proto;
    unsigned payload;
    int ulen_delta;    // added to the length field
    int cov;           // UDP-Lite coverage field (-1: the length)
    bool zero_sum, bad_sum;
};

class UdpReceive : public UdpTable {
public:
    void SetUp() override
    {
        UdpTable::SetUp();
        dev = alloc_netdev_mqs(0, "udp0", NET_NAME_USER, [](net_device *) {}, 1, 1);
        dev->nd_net = &init_net;
        dev->ifindex = 5;
    }
    skbuff *packet(const rx_case &c, unsigned dport)
    {
        const unsigned ulen = 8 + c.payload;
        skbuff *skb = alloc_skb(128 + 20 + ulen, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        u8 *p = static_cast<u8 *>(skb_put(skb, 20 + ulen));
        memset(p, 0, 20 + ulen);
        iphdr *iph = reinterpret_cast<iphdr *>(p);
        iph->version_ihl = 0x45;
        iph->tot_len = cpu_to_be16((u16)(20 + ulen));
        iph->ttl = 64;
        iph->protocol = (u8)c.proto;
        iph->saddr = ip4(10, 0, 0, 2);
        iph->daddr = ip4(10, 0, 0, 1);
        ip_send_check(iph);
        udphdr *uh = reinterpret_cast<udphdr *>(p + 20);
        uh->source = port(4000);
        uh->dest = port(dport);
        for (unsigned i = 0; i < c.payload; i++)
            p[28 + i] = (u8)(i * 13 + 1);
        unsigned covered = ulen;
        if (c.proto == IPPROTO_UDPLITE_PROTO) {
            const int cov = c.cov < 0 ? (int)ulen : c.cov;
            uh->len = cpu_to_be16((u16)cov);
            if (cov >= 8 && cov < (int)ulen)
                covered = (unsigned)cov;
        } else {
            uh->len = cpu_to_be16((u16)(ulen + c.ulen_delta));
        }
        if (!c.zero_sum) {
            u16 sum = udp_csum_field(csum_tcpudp_magic(&iph->saddr, &iph->daddr, ulen, (u8)c.proto,
                                                       csum_partial(uh, (int)covered, 0)));
            if (c.bad_sum)
                sum ^= 0x0101;
            uh->check = cpu_to_be16(sum);
        }
        skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        skb->dev = dev;
        skb->pkttype = PACKET_HOST;
        skb->protocol = cpu_to_be16(0x0800);
        return skb;
    }
    unsigned count(int field, bool lite = false) { return udp_count_read(&init_net, field, lite); }
};

TEST_F(UdpReceive, datagrams_to_a_closed_port_are_checked_then_answered)
{
    struct {
        rx_case c;
        int counter; // besides InErrors for drops
        bool answered;
        const char *what;
    } cases[] = {
        {{17, 20, 0, 0, false, false}, UDP_MIB_NOPORTS, true, "a good datagram"},
        {{17, 20, 0, 0, true, false}, UDP_MIB_NOPORTS, true, "checksum 0"},
        {{17, 20, 4, 0, false, false}, UDP_MIB_INERRORS, false, "length beyond the payload"},
        {{17, 20, -21, 0, false, false}, UDP_MIB_INERRORS, false, "length below the header"},
        {{17, 40, 0, 0, false, true}, UDP_MIB_CSUMERRORS, false, "a bad checksum, short"},
        {{17, 192, 0, 0, false, true}, UDP_MIB_CSUMERRORS, false, "a bad checksum, long"},
        {{136, 20, 0, -1, false, false}, UDP_MIB_NOPORTS, true, "UDP-Lite, full coverage"},
        {{136, 20, 0, 0, false, false}, UDP_MIB_NOPORTS, true, "UDP-Lite, coverage 0"},
        {{136, 20, 0, 8, false, false}, UDP_MIB_NOPORTS, true, "UDP-Lite, the header covered"},
        {{136, 20, 0, -1, true, false}, UDP_MIB_CSUMERRORS, false, "UDP-Lite, checksum 0"},
        {{136, 20, 0, 4, false, false}, UDP_MIB_CSUMERRORS, false, "UDP-Lite, coverage 4"},
        {{136, 20, 0, 40, false, false}, UDP_MIB_INERRORS, false, "UDP-Lite, coverage beyond the datagram"},
        {{136, 20, 0, 12, false, true}, UDP_MIB_CSUMERRORS, false, "UDP-Lite, covered bytes damaged"},
    };
    for (const auto &c : cases) {
        const bool lite = c.c.proto == IPPROTO_UDPLITE_PROTO;
        const unsigned before = count(c.counter, lite), errs = count(UDP_MIB_INERRORS, lite);
        const int icmp = seam_icmp_count;
        skbuff *skb = packet(c.c, 9999);
        EXPECT_EQ(lite ? udplite4_protocol_rcv(skb) : udp4_protocol_rcv(skb), 0) << c.what;
        EXPECT_EQ(count(c.counter, lite), before + 1) << c.what;
        if (c.counter == UDP_MIB_NOPORTS) {
            EXPECT_EQ(count(UDP_MIB_INERRORS, lite), errs) << c.what;
        } else if (c.counter == UDP_MIB_CSUMERRORS) {
            EXPECT_EQ(count(UDP_MIB_INERRORS, lite), errs + 1) << c.what;
        }
        EXPECT_EQ(seam_icmp_count - icmp, c.answered ? 1 : 0) << c.what;
        if (c.answered && seam_icmp_count > icmp) {
            EXPECT_EQ(seam_icmp_sent[icmp].type, ICMP_DEST_UNREACH) << c.what;
            EXPECT_EQ(seam_icmp_sent[icmp].code, ICMP_PORT_UNREACH) << c.what;
        }
    }
}

TEST_F(UdpReceive, short_bad_sums_drop_on_arrival_and_long_ones_wait_for_the_reader)
{
    sock *sk = make();
    ASSERT_EQ(bind(sk, ip4(10, 0, 0, 1), 5300), 0);
    const unsigned csum_errs = count(UDP_MIB_CSUMERRORS);
    EXPECT_EQ(udp4_protocol_rcv(packet({17, 68, 0, 0, false, true}, 5300)), 0);
    EXPECT_EQ(count(UDP_MIB_CSUMERRORS), csum_errs + 1) << "76 bytes are verified at once";
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
    EXPECT_EQ(udp4_protocol_rcv(packet({17, 192, 0, 0, false, true}, 5300)), 0);
    EXPECT_EQ(count(UDP_MIB_CSUMERRORS), csum_errs + 1);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1u) << "200 bytes wait for the copy";
    EXPECT_EQ(udp4_protocol_rcv(packet({17, 30, 0, 0, false, false}, 5300)), 0);
    EXPECT_GT(atomic_read(&sk->sk_rmem_alloc), 0);
    EXPECT_EQ(udp_first_packet_length(sk), 30) << "the bad one goes, the good one is first";
    EXPECT_EQ(count(UDP_MIB_CSUMERRORS), csum_errs + 2);
    udp_destruct_common(sk);
    EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), 0) << "the queued charge is returned";
}

TEST_F(UdpReceive, udplite_receive_coverage_drops_what_covers_too_little)
{
    sock *sk = make(&udplite_prot);
    ASSERT_EQ(bind(sk, ip4(10, 0, 0, 1), 5400), 0);
    udp_socket *up = udp_sk(sk);
    struct {
        bool set;
        u16 pcrlen;
        int cov;
        bool kept;
    } cases[] = {
        {false, 0, 12, true}, {true, 20, 12, false}, {true, 20, -1, true}, {true, 20, 24, true},
        {true, 0, 12, false}, {true, 0, -1, true},
    };
    u32 queued = 0;
    for (const auto &c : cases) {
        up->pcflag = (u8)(UDPLITE_BIT | (c.set ? UDPLITE_RECV_CC : 0));
        up->pcrlen = c.pcrlen;
        ASSERT_EQ(udplite4_protocol_rcv(packet({136, 40, 0, c.cov, false, false}, 5400)), 0);
        queued += c.kept;
        EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), queued) << c.pcrlen << " against " << c.cov;
    }
}

TEST_F(UdpReceive, early_demux_attaches_the_connected_socket_of_the_flow_only)
{
    sock *conn = make(), *open = make();
    ASSERT_EQ(bind(conn, ip4(10, 0, 0, 1), 5500), 0);
    connect(conn, ip4(10, 0, 0, 2), 4000);
    udp4_rehash(conn);
    ASSERT_EQ(bind(open, ip4(10, 0, 0, 1), 5501), 0);
    const unsigned refs = refcount_read(&conn->sk_refcnt);

    skbuff *skb = packet({17, 20, 0, 0, false, false}, 5500);
    EXPECT_EQ(udp4_early_socket_demux(skb), 0);
    EXPECT_EQ(skb->sk, conn);
    EXPECT_EQ(refcount_read(&conn->sk_refcnt), refs + 1) << "the packet holds a reference";
    EXPECT_EQ(udp4_protocol_rcv(skb), 0);
    EXPECT_EQ(skb_queue_len(&conn->sk_receive_queue), 1u);
    EXPECT_EQ(refcount_read(&conn->sk_refcnt), refs) << "and receive drops it";

    skb = packet({17, 20, 0, 0, false, false}, 5501);
    EXPECT_EQ(udp4_early_socket_demux(skb), 0);
    EXPECT_EQ(skb->sk, nullptr) << "an unconnected socket is left to the lookup";
    EXPECT_EQ(udp4_protocol_rcv(skb), 0);
    EXPECT_EQ(skb_queue_len(&open->sk_receive_queue), 1u);

    skb = packet({17, 20, 0, 0, false, false}, 5500);
    skb->pkttype = PACKET_OTHERHOST;
    EXPECT_EQ(udp4_early_socket_demux(skb), 0);
    EXPECT_EQ(skb->sk, nullptr) << "a frame for another host";
    kfree_skb(skb);
}

} // namespace
