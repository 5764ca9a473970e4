// Sockets for the TCP-over-IPv6 tests: hand-made connection, request and
// time-wait records over the fake TCP core.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>
#include "seam/host_names.h"
#include "net_start.h"
#include "ipv6_start.h"
#include "tcp_core_fake.h"
#include "seam/seam_workqueue.h"
#include <net/inet6_hashtables.h>
#include <net/tcp_settings.h>
#include <net/ipv6_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <morvu/net_utils.h>
#include <uapi/in6.h>

// Supplies sockets, received segments and captured replies for tests of TCP over IPv6.
// tcp6_host_start does the one-time set-up; Tcp6Socks then hands out zeroed records that
// init_common fills and, depending on the state, puts into the fake core's established hash.
// Tcp6Path adds a device, two routes and a transmit hook, so a segment from seg can be fed to the
// code under test and its replies read from sent(). The fixtures own all these records and free
// them in TearDown, so no pointer to one may be kept past its case.
inline in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}
// Cuts the port to 16 bits and gives it in network order, as headers and skc_dport hold it;
// skc_num takes the host's order instead.
constexpr u16 nport(unsigned p) { return cpu_to_be16((u16)p); }

inline void tcp6_host_start()
{
    static bool started;
    if (started)
        return;
    started = true;
    net_host_start();
    ipv6_net_host_start();
    sock_inuse_host_start();
    EXPECT_EQ(tcp_settings_register(), 0);
    // Draw the hash secrets now and run the work that turns their key off,
    // so its record is not freed inside another suite's leak count. The
    // hash that draws them goes its own way: it must agree with the later
    // ones.
    const in6_addr l = a6("2001:db8::1:2"), f = a6("2001:db8::3:4");
    const u32 first = inet6_ehashfn(&init_net, &l, 80, &f, nport(5000));
    (void)seam_workqueue_run();
    EXPECT_EQ(inet6_ehashfn(&init_net, &l, 80, &f, nport(5000)), first);
}

inline u32 tcp_stat(int field) { return (u32)atomic_read(&ipv4_net(&init_net)->tcp_statistics[field]); }
inline u32 net_stat(int field) { return net_stats_read(&init_net, field); }

class Tcp6Socks : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        tcp6_host_start();
        // Other suites register the IPv4 counters too: held only while here.
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
    }
    static void TearDownTestSuite() { unregister_pernet_subsys(&ipv4_mib_ops); }
    void SetUp() override
    {
        tcp_fake_reset();
        // prot is cleared for each case, which also drops its twsk_prot pointer; that is why the
        // time-wait operations are attached again below.
        prot = proto{};
        twops = tw_sock_ops{};
        twops.twsk_unique = tcp_twsk_unique;
        prot.twsk_prot = &twops.base;
        // Read after the reset, since the slot is found through prot. TearDown adds the
        // difference: with 3 before and 5 left over it adds -2.
        inuse_before = sock_prot_inuse_get(&init_net, &prot);
    }
    void TearDown() override
    {
        // The sockets are freed without unhashing: give back the in-use
        // count they took on the slot the unregistered protocol shares.
        sock_prot_inuse_add(&init_net, &prot, inuse_before - sock_prot_inuse_get(&init_net, &prot));
        for (void *p : mem)
            free(p);
        mem.clear();
    }

    // A full socket with the addresses given; refcount 1 (the table's).
    tcp_sock *full(const char *laddr, unsigned lport, const char *raddr = "::", unsigned rport = 0, u8 state = 1)
    {
        tcp_sock *tp = static_cast<tcp_sock *>(calloc(1, sizeof(tcp_sock)));
        mem.push_back(tp);
        sock *sk = &tp->inet.sk;
        // The default state 1 is TCP_ESTABLISHED, so a socket made without a state goes into the
        // established hash here.
        init_common(sk, laddr, lport, raddr, rport, state);
        // Points into the same allocation, so the IPv6 part lives and is freed with the socket.
        tp->inet.pinet6 = &tp->inet6;
        tp->inet.inet_sport = nport(lport);
        return tp;
    }
    sock *listener(const char *laddr, unsigned lport, int dev = 0)
    {
        sock *sk = &full(laddr, lport, "::", 0, TCP_LISTEN)->inet.sk;
        sk->sk_bound_dev_if = dev;
        // init_common leaves listeners out of the established hash, so this call is what makes the
        // socket findable. The bound device is set before it.
        EXPECT_EQ(inet6_hash(sk), 0);
        return sk;
    }
    tcp_timewait_sock *timewait(const char *laddr, unsigned lport, const char *raddr, unsigned rport)
    {
        auto *tw = static_cast<tcp_timewait_sock *>(calloc(1, sizeof(tcp_timewait_sock)));
        mem.push_back(tw);
        // The common part is filled like a full socket's, so the record goes into the same hash
        // under its addresses and ports.
        init_common(&tw->tw_common, laddr, lport, raddr, rport, TCP_TIME_WAIT);
        return tw;
    }
    tcp_request_sock *request(sock *lsk, const char *laddr, unsigned lport, const char *raddr, unsigned rport)
    {
        auto *rq = static_cast<tcp_request_sock *>(calloc(1, sizeof(tcp_request_sock)));
        mem.push_back(rq);
        init_common(&rq->req_common, laddr, lport, raddr, rport, TCP_NEW_SYN_RECV);
        // No reference is taken on the listener: its count stays at the 1 init_common gave it.
        rq->req.rsk_listener = lsk;
        rq->ir_num = (u16)lport;
        rq->ir_rmt_port = nport(rport);
        return rq;
    }
    sock *established(const char *l, unsigned lp, const char *r, unsigned rp, int dif = 0, int sdif = 0)
    {
        const in6_addr la = a6(l), ra = a6(r);
        // The remote end comes first, with its port in network order; the local port is passed in
        // host order.
        return __inet6_lookup_established(&init_net, &tcp_hashinfo, &ra, nport(rp), &la, (u16)lp, dif, sdif);
    }

    proto prot;
    int inuse_before = 0;
    tw_sock_ops twops;
    // Owns each calloc'd record by the start of its allocation, which is the pointer free needs.
    std::vector<void *> mem;

private:
    void init_common(sock *sk, const char *laddr, unsigned lport, const char *raddr, unsigned rport, u8 state)
    {
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET6;
        sk->sk_state = state;
        sk->sk_prot = &prot;
        // Zero from calloc would name CPU 0; -1 means no CPU is preferred.
        sk->sk_incoming_cpu = -1;
        sk->skc_num = (u16)lport;
        sk->skc_dport = nport(rport);
        const in6_addr la = a6(laddr), ra = a6(raddr);
        memcpy(sk->sk_v6_rcv_saddr, la.s6_addr, 16);
        memcpy(sk->sk_v6_daddr, ra.s6_addr, 16);
        refcount_set(&sk->sk_refcnt, 1);
        // Done last, when addresses, ports and count are in place. Listeners are hashed by
        // listener(); sockets in TCP_CLOSE or TCP_SYN_SENT stay unhashed here.
        if (state != TCP_LISTEN && state != TCP_CLOSE && state != TCP_SYN_SENT)
            tcp_fake_ehash_insert(sk);
    }
};

#include "ipv6_core_fake.h"
#include <net/ip6_route.h>
#include <net/route.h>
#include <morvu/netdevice.h>
#include <morvu/checksum.h>

// One received segment: IPv6 header at the network header, data at the
// TCP header, a correct checksum unless bad_csum.
struct seg_spec {
    const char *src = "2001:db8::2";
    unsigned sport = 5000;
    const char *dst = "2001:db8::1";
    unsigned dport = 80;
    u8 flags = TCPHDR_SYN;
    u32 seq = 1000;
    u32 ack = 0;
    unsigned payload = 0;
    // In 32-bit words: 5 is the plain 20-byte header, 8 leaves room for 12 bytes of options.
    u8 doff = 5;
    u8 hop_limit = 64;
    u32 flowinfo = 0; // traffic class << 20 | flow label
    bool bad_csum = false;
    bool tstamp_opt = false;
};

inline skbuff *make_segment(const seg_spec &s, net_device *dev, dst *route)
{
    // A doff below 5 still gets 20 bytes, so the whole tcphdr can be written, while the field
    // carries the short value: doff 3 claims 12 bytes.
    const unsigned int thlen = s.doff * 4u < 20 ? 20 : s.doff * 4u;
    skbuff *skb = alloc_skb(128 + 40 + thlen + s.payload, GFP_ATOMIC);
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40 + thlen + s.payload));
    // Options and payload stay zero, and so does the checksum field, which has to be zero when the
    // sum is taken over the header below.
    memset(p, 0, 40 + thlen + s.payload);
    auto *ih = reinterpret_cast<ipv6hdr *>(p);
    // The version fills the top four bits, so flowinfo must stay below 1 << 28: 0x0ab12345 gives
    // the word 0x6ab12345.
    const u32 w = cpu_to_be32((6u << 28) | s.flowinfo);
    memcpy(ih, &w, 4);
    // Counts the TCP header and data but not the 40 bytes of IPv6 header: 120 for a plain header
    // with 100 bytes of payload.
    ih->payload_len = cpu_to_be16((u16)(thlen + s.payload));
    ih->nexthdr = IPPROTO_TCP;
    ih->hop_limit = s.hop_limit;
    ih->saddr = a6(s.src);
    ih->daddr = a6(s.dst);
    auto *th = reinterpret_cast<tcphdr *>(p + 40);
    th->source = nport(s.sport);
    th->dest = nport(s.dport);
    th->seq = cpu_to_be32(s.seq);
    th->ack_seq = cpu_to_be32(s.ack);
    th->doff_res = (u8)(s.doff << 4);
    th->flags = s.flags;
    th->window = cpu_to_be16(1000);
    skb_reset_network_header(skb);
    // From here skb->len is the TCP length, which the checksum below relies on. The network header
    // was recorded before the pull and still points at the IPv6 header.
    skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    th->check = cpu_to_be16(
        csum_ipv6_magic(&ih->saddr, &ih->daddr, skb->len, IPPROTO_TCP, csum_partial(th, (int)skb->len, 0)));
    if (s.bad_csum)
        th->check ^= 0x1234;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->pkttype = PACKET_HOST;
    skb->dev = dev;
    skb->iif = dev ? dev->ifindex : 0;
    IP6CB(skb)->iif = dev ? dev->ifindex : 0;
    // The buffer only borrows the route, so the route must outlive it.
    if (route)
        skb_dst_set_noref(skb, route);
    return skb;
}

// A reply the IPv6 side sent, as the peer would see it.
struct sent_reply {
    tcphdr th;
    // TCP header, options and data, without an IPv6 header.
    unsigned int len;
    // The bytes right after the 20-byte header; all zero when the reply is shorter than 32 bytes.
    u8 opt[12];
    int oif;
    u32 mark;
    u8 tclass;
    u32 flowlabel;
    u8 daddr[16];
    bool csum_ok;
};

class Tcp6Path : public Tcp6Socks {
public:
    void SetUp() override
    {
        Tcp6Socks::SetUp();
        dev = static_cast<net_device *>(calloc(1, sizeof(net_device)));
        dev->nd_net = &init_net;
        dev->ifindex = 2;
        local = static_cast<ipv6_route *>(calloc(1, sizeof(ipv6_route)));
        local->dst.dev = dev;
        local->rt6i_flags = RTF_LOCAL;
        // Set high so that references dropped by the code under test do not bring the count to
        // zero: the route is plain calloc memory that TearDown frees.
        atomic_set(&local->dst.__refcnt, 1000);
        out = static_cast<ipv6_route *>(calloc(1, sizeof(ipv6_route)));
        out->dst.dev = dev;
        atomic_set(&out->dst.__refcnt, 1000);
        // This is the route the fake output side is given; local is the one that seg attaches to
        // received segments.
        ipv6_fake_output_route = &out->dst;
        // The list is static and outlives the fixture, so replies of an earlier case are dropped
        // here.
        sent().clear();
        // Captures nothing and stores its results through the static sent(). Everything wanted is
        // copied out of the buffer and the flow key during the call.
        ipv6_fake_xmit_hook = [](const sock *, skbuff *skb, const ipv6_flow_key *fl6, u32 mark, u8 tclass) {
            sent_reply r{};
            memcpy(&r.th, skb->data, sizeof(tcphdr));
            r.len = skb->len;
            if (skb->len >= 32)
                memcpy(r.opt, skb->data + 20, 12);
            r.oif = fl6->flowi6_oif;
            r.mark = mark;
            r.tclass = tclass;
            r.flowlabel = be32_to_cpu(fl6->flowlabel);
            memcpy(r.daddr, fl6->daddr, 16);
            // The field holds the pseudo-header seed: complete it as a
            // device would, then check the result as the peer does.
            std::vector<u8> copy(skb->data, skb->data + skb->len);
            const u16 c = cpu_to_be16(csum_fold(csum_partial(copy.data(), (int)copy.size(), 0)));
            // Bytes 16 and 17 of a TCP header are the checksum. The work is done on a copy, so the
            // buffer itself keeps its seed.
            memcpy(&copy[16], &c, 2);
            // A correct segment sums to zero together with its pseudo-header. A reply not marked
            // ip_summed_partial counts as wrong whatever its sum.
            r.csum_ok = skb->ip_summed == ip_summed_partial &&
                        csum_ipv6_magic(fl6->saddr, fl6->daddr, skb->len, IPPROTO_TCP,
                                        csum_partial(copy.data(), (int)copy.size(), 0)) == 0;
            sent().push_back(r);
        };
    }
    void TearDown() override
    {
        // Hook and route are globals of the fake: they are cleared before the memory behind them
        // is freed.
        ipv6_fake_xmit_hook = nullptr;
        ipv6_fake_output_route = nullptr;
        free(dev);
        free(local);
        free(out);
        Tcp6Socks::TearDown();
    }
    static std::vector<sent_reply> &sent()
    {
        static std::vector<sent_reply> v;
        return v;
    }
    // With local_route false the segment arrives without a route attached.
    skbuff *seg(const seg_spec &s, bool local_route = true) { return make_segment(s, dev, local_route ? &local->dst : nullptr); }

    net_device *dev = nullptr;
    ipv6_route *local = nullptr;
    ipv6_route *out = nullptr;
};
