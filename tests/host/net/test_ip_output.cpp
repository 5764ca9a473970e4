// The output path: counters, neighbour output with and without the cached
// header, DF refusal, multicast TTL 0, the TTL, DF and identifier rules of
// the three local doors with a fake connected socket; when multicast and
// broadcast outputs loop a clone back.
#include "ip_out_test.h"
#include "seam/seam_ipv4_rx.h"
#include <net/neighbour.h>
#include <net/netfilter.h>

namespace {

const u8 peer_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct IpOutput : ip_out_env {
    net_device *dev = nullptr;
    neigh_table *tbl = nullptr;
    ipv4_route *rt = nullptr;
    proto prot{};

    void SetUp() override
    {
        ip_out_env::SetUp();
        // No ICMP state joins these namespaces: errors are recorded only.
        seam_icmp_swallow = true;
        seam_icmp_count = 0;
        dev = make_dev();
        dev->mtu = 1500;
        dev->nd_net = &init_net;
        // ARP's table (made by the suite's set-up) takes its entries'
        // parameters from the interface record, which registration makes.
        tbl = neigh_table_get(NEIGH_ARP_TABLE);
        ASSERT_EQ(tbl, &arp_tbl);
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        dev->flags &= ~IFF_UP;
        rtnl_lock();
        int err = register_netdevice(dev);
        if (!err)
            err = dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        rt = make_route(dev);
    }

    void TearDown() override
    {
        neigh_ifdown(tbl, nullptr);
        for (ipv4_route *r : routes)
            dst_release(&r->dst);
        routes.clear();
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        seam_icmp_swallow = false;
        ip_out_env::TearDown();
    }

    // The peer's entry, resolved.
    void resolve(u32 addr)
    {
        const __be32 key = cpu_to_be32(addr);
        neighbour *n = __neigh_create(tbl, &key, dev, true);
        ASSERT_FALSE(IS_ERR(n));
        ASSERT_EQ(neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        neigh_release(n);
    }

    sock *make_sock(u8 pmtudisc)
    {
        prot.obj_size = sizeof(inet_sock);
        sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_protocol = IPPROTO_TCP;
        inet_sock *inet = inet_sk(sk);
        inet->uc_ttl = -1;
        inet->pmtudisc = pmtudisc;
        inet->mc_loop = 1;
        return sk;
    }
};

TEST_F(IpOutput, each_packet_counter_adds_its_own_octet_counter)
{
    const struct {
        int pkts, octets;
    } pairs[] = {
        {IPSTATS_MIB_INPKTS, IPSTATS_MIB_INOCTETS},
        {IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS},
        {IPSTATS_MIB_INMCASTPKTS, IPSTATS_MIB_INMCASTOCTETS},
        {IPSTATS_MIB_OUTMCASTPKTS, IPSTATS_MIB_OUTMCASTOCTETS},
        {IPSTATS_MIB_INBCASTPKTS, IPSTATS_MIB_INBCASTOCTETS},
        {IPSTATS_MIB_OUTBCASTPKTS, IPSTATS_MIB_OUTBCASTOCTETS},
    };
    for (const auto &p : pairs) {
        u64 before[IPSTATS_MIB_MAX];
        for (int f = 0; f < IPSTATS_MIB_MAX; f++)
            before[f] = stat(f);
        IP_UPD_PO_STATS(&init_net, p.pkts, 100);
        for (int f = 0; f < IPSTATS_MIB_MAX; f++) {
            const u64 want = before[f] + (f == p.pkts ? 1 : f == p.octets ? 100 : 0);
            EXPECT_EQ(stat(f), want) << "counter " << f << " after packet counter " << p.pkts;
        }
    }
}

TEST_F(IpOutput, unicast_leaves_through_the_neighbour_and_is_counted)
{
    resolve(0xc6336402);
    const u64 reqs = stat(IPSTATS_MIB_OUTPKTS), octets = stat(IPSTATS_MIB_OUTOCTETS);
    for (int i = 0; i < 2; i++) {
        skbuff *skb = datagram(100, 0, rt);
        EXPECT_EQ(ip_output_packet(&init_net, nullptr, skb), 0);
    }
    net_tx_softirq(nullptr);
    ASSERT_EQ(sent.size(), 2u);
    for (skbuff *f : sent) {
        std::vector<u8> b = skb_bytes(f);
        ASSERT_EQ(b.size(), 114u);
        EXPECT_EQ(memcmp(b.data(), peer_mac, 6), 0);
        EXPECT_EQ(b[12], 0x08);
        EXPECT_EQ(b[13], 0x00);
        EXPECT_EQ(b[14], 0x45);
    }
    // The second frame went out with the cached header: same bytes.
    EXPECT_EQ(skb_bytes(sent[0]), skb_bytes(sent[1]));
    EXPECT_EQ(stat(IPSTATS_MIB_OUTPKTS) - reqs, 2u);
    EXPECT_EQ(stat(IPSTATS_MIB_OUTOCTETS) - octets, 200u);
}

TEST_F(IpOutput, an_entry_that_is_not_connected_sends_the_same_frame_through_its_own_output)
{
    resolve(0xc6336402);
    EXPECT_EQ(ip_output_packet(&init_net, nullptr, datagram(100, 0, rt)), 0);
    EXPECT_EQ(ip_output_packet(&init_net, nullptr, datagram(100, 0, rt)), 0);
    // Stale with its cached header kept: the entry's own output sends it.
    const __be32 key = cpu_to_be32(0xc6336402);
    neighbour *n = __neigh_lookup_noref(tbl, &key, dev);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->hh.hh_len, 0u);
    ASSERT_EQ(neigh_update(n, peer_mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    EXPECT_EQ(ip_output_packet(&init_net, nullptr, datagram(100, 0, rt)), 0);
    EXPECT_FALSE(READ_ONCE(n->nud_state) & NUD_STALE) << "the send moved the entry on";
    net_tx_softirq(nullptr);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(skb_bytes(sent[2]), skb_bytes(sent[1]));
    EXPECT_EQ(skb_bytes(sent[0]), skb_bytes(sent[1]));
}

// The ARP table's own callbacks by another name: what sends a lookup
// through the callbacks instead of in line, with the same answers.
int other_callback_calls;
u32 other_arp_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd)
{
    other_callback_calls++;
    return arp_key_hash(pkey, dev, hash_rnd);
}
bool other_arp_match(const neighbour *n, const void *pkey) { return arp_key_match(n, pkey); }

// The next hop's in-line path and the general one it leaves to give the
// same frame, answer and counters: the usual entry at each alignment of
// the link header's start, and the states that leave the in-line path (a
// table of other callbacks, a link header short of room, an entry that is
// not connected), on a unicast and a multicast route.
TEST_F(IpOutput, the_usual_next_hop_sends_as_every_other_state_does)
{
    ipv4_route *mrt = make_route(dev, 0, RTN_MULTICAST);
    enum class state { usual, other_callbacks, short_room, stale };
    const struct {
        unsigned int headroom;
        state st;
    } cases[] = {
        // Whole words of headroom: the header's fields are read in place.
        {64, state::usual},           {16, state::usual},      {20, state::usual},
        {64, state::other_callbacks}, {16, state::other_callbacks}, {12, state::short_room},
        {0, state::short_room},       {64, state::stale},      {16, state::stale},
    };
    const auto hash = tbl->hash;
    const auto key_eq = tbl->key_eq;
    // As the route's output hands it on.
    auto routed = [this](ipv4_route *r, unsigned int headroom) {
        skbuff *skb = datagram(100, 0, r, headroom);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(0x0800);
        return skb;
    };
    for (ipv4_route *r : {rt, mrt}) {
        std::vector<u8> want;
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "headroom " << c.headroom << " state " << (int)c.st << " type "
                                            << r->rt_type);
            neigh_ifdown(tbl, nullptr);
            resolve(0xc6336402);
            const __be32 key = cpu_to_be32(0xc6336402);
            neighbour *n = __neigh_lookup_noref(tbl, &key, dev);
            ASSERT_NE(n, nullptr);
            // The cached header is made by the entry's first send.
            EXPECT_EQ(ip_finish_neigh_output(&init_net, nullptr, routed(r, 64)), 0);
            net_tx_softirq(nullptr);
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_NE(n->hh.hh_len, 0u);
            if (want.empty())
                want = skb_bytes(sent[0]);
            for (skbuff *f : sent)
                kfree_skb(f);
            sent.clear();
            if (c.st == state::stale) {
                ASSERT_EQ(neigh_update(n, peer_mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
            }
            if (c.st == state::other_callbacks) {
                tbl->hash = other_arp_hash;
                tbl->key_eq = other_arp_match;
            }
            other_callback_calls = 0;
            u64 before[IPSTATS_MIB_MAX];
            for (int f = 0; f < IPSTATS_MIB_MAX; f++)
                before[f] = stat(f);
            const int res = ip_finish_neigh_output(&init_net, nullptr, routed(r, c.headroom));
            tbl->hash = hash;
            tbl->key_eq = key_eq;
            EXPECT_EQ(res, 0);
            EXPECT_EQ(other_callback_calls != 0, c.st == state::other_callbacks);
            for (int f = 0; f < IPSTATS_MIB_MAX; f++) {
                const bool mc = r->rt_type == RTN_MULTICAST;
                const u64 add = !mc                               ? 0
                                : f == IPSTATS_MIB_OUTMCASTPKTS   ? 1
                                : f == IPSTATS_MIB_OUTMCASTOCTETS ? 100
                                                                  : 0;
                EXPECT_EQ(stat(f), before[f] + add) << "counter " << f;
            }
            net_tx_softirq(nullptr);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(skb_bytes(sent[0]), want);
            for (skbuff *f : sent)
                kfree_skb(f);
            sent.clear();
        }
    }
}

TEST_F(IpOutput, a_gateway_route_resolves_the_gateway_not_the_destination)
{
    rt->rt_gw_family = AF_INET;
    rt->rt_gw4 = cpu_to_be32(0xc6336401);
    resolve(0xc6336401);
    EXPECT_EQ(ip_output_packet(&init_net, nullptr, datagram(100, 0, rt)), 0);
    net_tx_softirq(nullptr);
    ASSERT_EQ(sent.size(), 1u);
    const __be32 dst_key = cpu_to_be32(0xc6336402);
    EXPECT_EQ(__neigh_lookup_noref(tbl, &dst_key, dev), nullptr);
}

TEST_F(IpOutput, oversized_packets_fragment_or_are_refused_by_df)
{
    resolve(0xc6336402);
    const u64 fails = stat(IPSTATS_MIB_FRAGFAILS);
    EXPECT_EQ(ip_output_packet(&init_net, nullptr, datagram(1501, IP_DF, rt)), -EMSGSIZE);
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
    // The sender hears of the MTU: fragmentation needed, 1500.
    ASSERT_EQ(seam_icmp_count, 1);
    EXPECT_EQ(seam_icmp_sent[0].type, 3);
    EXPECT_EQ(seam_icmp_sent[0].code, 4);
    EXPECT_EQ(be32_to_cpu(seam_icmp_sent[0].info), 1500u);
    net_tx_softirq(nullptr);
    EXPECT_TRUE(sent.empty());

    // A DF packet the sender allowed to be fragmented goes out in fragments.
    skbuff *skb = datagram(1501, IP_DF, rt);
    skb->df_ignore = 1;
    EXPECT_EQ(ip_output_packet(&init_net, nullptr, skb), 0);
    EXPECT_EQ(ip_output_packet(&init_net, nullptr, datagram(4000, 0, rt)), 0);
    net_tx_softirq(nullptr);
    ASSERT_EQ(sent.size(), 5u);
    for (skbuff *f : sent)
        EXPECT_LE(f->len, 1514u);
}

// The output measures a DF datagram against the path MTU: the route's own
// answer, or the device's or the metric's where a probing socket or the
// forwarding rules take them. One of that size leaves whole; one byte more
// is refused, the sender told that MTU.
unsigned int route_answer_mtu(const dst *) { return 1300; }

TEST_F(IpOutput, a_df_datagram_is_measured_against_the_path_mtu_whichever_rule_gives_it)
{
    resolve(0xc6336402);
    rt_ops.mtu = route_answer_mtu;
    u8 &use_pmtu = ipv4_net(&init_net)->sysctl_ip_fwd_use_pmtu;
    const struct {
        const char *name;
        bool forwarded;
        u32 metric;
        u8 use_pmtu;
        int pmtudisc; // -1: no socket
        unsigned int want;
    } cases[] = {
        {"local, no socket", false, 0, 0, -1, 1300},
        {"local, socket wants discovery", false, 1400, 0, IP_PMTUDISC_WANT, 1300},
        {"local, probing socket", false, 1400, 0, IP_PMTUDISC_PROBE, 1500},
        {"forwarded, no metric", true, 0, 0, -1, 1500},
        {"forwarded, metric", true, 1400, 0, -1, 1400},
        {"forwarded with use_pmtu", true, 1400, 1, -1, 1300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        use_pmtu = c.use_pmtu;
        ipv4_route *r = make_route(dev, c.metric);
        sock *sk = c.pmtudisc < 0 ? nullptr : make_sock((u8)c.pmtudisc);
        for (const unsigned int extra : {0u, 1u}) {
            skbuff *skb = datagram(c.want + extra, IP_DF, r);
            if (c.forwarded)
                IPCB(skb)->flags |= IPSKB_FORWARDED;
            EXPECT_EQ(ip_skb_path_mtu(sk, skb), c.want);
            const int icmps = seam_icmp_count;
            EXPECT_EQ(ip_output_packet(&init_net, sk, skb), extra ? -EMSGSIZE : 0);
            net_tx_softirq(nullptr);
            if (extra) {
                EXPECT_TRUE(sent.empty());
                ASSERT_EQ(seam_icmp_count, icmps + 1);
                EXPECT_EQ(be32_to_cpu(seam_icmp_sent[icmps].info), c.want);
            } else {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0]->len, c.want + ETH_HLEN);
                EXPECT_EQ(seam_icmp_count, icmps);
            }
            for (skbuff *f : sent)
                kfree_skb(f);
            sent.clear();
        }
        if (sk)
            sock_put(sk);
    }
    use_pmtu = 0;
}

TEST_F(IpOutput, multicast_with_ttl_0_never_leaves)
{
    ipv4_route *mrt = make_route(dev, 0, RTN_MULTICAST);
    mrt->rt_flags = RTCF_MULTICAST;
    mrt->dst.output = ip_mc_output_packet;
    sock *sk = make_sock(IP_PMTUDISC_WANT);
    inet_sk(sk)->mc_loop = 0;
    skbuff *skb = datagram(100, 0, mrt);
    ip_hdr(skb)->ttl = 0;
    ip_send_check(ip_hdr(skb));
    const u64 mcast = stat(IPSTATS_MIB_OUTMCASTPKTS);
    EXPECT_EQ(ip_mc_output_packet(&init_net, sk, skb), 0);
    net_tx_softirq(nullptr);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(stat(IPSTATS_MIB_OUTMCASTPKTS), mcast);
    sock_put(sk);
}

// A multicast or broadcast output loops a clone back (seen at the
// post-routing hook, which drops it) only when it may: never for a
// forwarded copy for no local member, nor when the socket's switch is off;
// a broadcast always. TTL 0 keeps a multicast packet, clone or not, from
// the wire and nothing else; every output is counted.
struct mc_hook_seen {
    const skbuff *original;
    int clones, passes;
};
mc_hook_seen mc_seen;

unsigned int mc_post_routing(void *, skbuff *skb, const nf_hook_context *)
{
    if (skb == mc_seen.original) {
        mc_seen.passes++;
        return NF_ACCEPT;
    }
    mc_seen.clones++;
    return NF_DROP;
}

TEST_F(IpOutput, multicast_and_broadcast_outputs_loop_a_clone_back_only_when_they_may)
{
    resolve(0xc6336402);
    const nf_hook_record hook = {mc_post_routing, nullptr, nullptr, NFPROTO_IPV4, NF_INET_POST_ROUTING, 0};
    ASSERT_EQ(nf_register_net_hook(&init_net, &hook), 0);
    const struct {
        u32 flags;
        bool forwarded, loop;
        u8 ttl;
        int clones, sent;
    } cases[] = {
        {RTCF_MULTICAST, true, true, 5, 0, 1},
        {RTCF_MULTICAST, true, true, 0, 0, 0},
        {RTCF_MULTICAST | RTCF_LOCAL, true, true, 5, 1, 1},
        {RTCF_MULTICAST | RTCF_LOCAL, true, false, 5, 0, 1},
        {RTCF_MULTICAST | RTCF_LOCAL, true, true, 0, 1, 0},
        {RTCF_MULTICAST, false, true, 5, 1, 1},
        {RTCF_MULTICAST, false, true, 0, 1, 0},
        {RTCF_MULTICAST, false, false, 5, 0, 1},
        {RTCF_BROADCAST, true, false, 0, 1, 1},
        {RTCF_BROADCAST, false, true, 5, 1, 1},
        {0, true, true, 0, 0, 1},
        {0, false, true, 5, 0, 1},
    };
    // The forwarding's own entry gives the same outputs, with the forward
    // counted beside the send.
    for (int via_forward = 0; via_forward < 2; via_forward++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.flags << std::dec << " forwarded " << c.forwarded
                                            << " loop " << c.loop << " ttl " << (int)c.ttl << " via forward "
                                            << via_forward);
            ipv4_route *mrt = make_route(dev, 0, RTN_MULTICAST);
            mrt->rt_flags = c.flags;
            mrt->dst.output = ip_mc_output_packet;
            sock *sk = make_sock(IP_PMTUDISC_WANT);
            inet_sk(sk)->mc_loop = c.loop;
            skbuff *skb = datagram(100, 0, mrt);
            ip_hdr(skb)->ttl = c.ttl;
            ip_send_check(ip_hdr(skb));
            if (c.forwarded)
                IPCB(skb)->flags |= IPSKB_FORWARDED;
            mc_seen = {skb, 0, 0};
            const u64 pkts = stat(IPSTATS_MIB_OUTPKTS), octets = stat(IPSTATS_MIB_OUTOCTETS),
                      fwd = stat(IPSTATS_MIB_OUTFORWDATAGRAMS);
            EXPECT_EQ((via_forward ? ip_mc_output_forwarded : ip_mc_output_packet)(&init_net, sk, skb), 0);
            net_tx_softirq(nullptr);
            EXPECT_EQ(mc_seen.clones, c.clones);
            EXPECT_EQ(mc_seen.passes, c.sent);
            EXPECT_EQ(sent.size(), (size_t)c.sent);
            EXPECT_EQ(stat(IPSTATS_MIB_OUTPKTS) - pkts, 1u);
            EXPECT_EQ(stat(IPSTATS_MIB_OUTOCTETS) - octets, via_forward ? 200u : 100u);
            EXPECT_EQ(stat(IPSTATS_MIB_OUTFORWDATAGRAMS) - fwd, via_forward ? 1u : 0u);
            for (skbuff *f : sent)
                kfree_skb(f);
            sent.clear();
            sock_put(sk);
        }
    }
    nf_unregister_net_hook(&init_net, &hook);
}

// A multicast output without a socket or post-routing hooks finishes in
// line: on a route that neither loops back nor keeps TTL 0 it must give
// what the unicast output gives the same datagram without a socket:
// whole, fragmented, refused by DF (the sender told the MTU), through a
// transform's output, each as the path MTU rules measure it.
int xfrm_reroute_out(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 7;
}

TEST_F(IpOutput, a_socketless_multicast_output_finishes_as_the_unicast_one)
{
    resolve(0xc6336402);
    const struct {
        const char *name;
        unsigned int total;
        u16 frag;
        bool forwarded, rerouted, transform;
        u32 metric;
    } cases[] = {
        {"whole", 1500, 0, false, false, false, 0},
        {"fragmented", 4000, 0, false, false, false, 0},
        {"refused by df", 1501, IP_DF, false, false, false, 0},
        {"forwarded under the metric", 1400, IP_DF, true, false, false, 1400},
        {"forwarded over the metric", 1401, IP_DF, true, false, false, 1400},
        {"rerouted", 600, 0, false, true, false, 0},
        {"through a transform", 600, 0, false, false, true, 0},
    };
    int bundle = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct outcome {
            int ret, icmps;
            std::vector<unsigned int> lens;
            u64 fails, pkts, octets;
        } got[2];
        for (int mc = 0; mc < 2; mc++) {
            ipv4_route *r = make_route(dev, c.metric);
            if (mc)
                r->dst.output = ip_mc_output_packet;
            if (c.transform) {
                r->dst.xfrm = &bundle;
                r->dst.output = xfrm_reroute_out;
            }
            skbuff *skb = datagram(c.total, c.frag, r);
            if (c.forwarded)
                IPCB(skb)->flags |= IPSKB_FORWARDED;
            if (c.rerouted)
                IPCB(skb)->flags |= IPSKB_REROUTED;
            const int icmps = seam_icmp_count;
            const u64 fails = stat(IPSTATS_MIB_FRAGFAILS), pkts = stat(IPSTATS_MIB_OUTPKTS),
                      octets = stat(IPSTATS_MIB_OUTOCTETS);
            outcome &o = got[mc];
            o.ret = (mc ? ip_mc_output_packet : ip_output_packet)(&init_net, nullptr, skb);
            net_tx_softirq(nullptr);
            o.icmps = seam_icmp_count - icmps;
            for (skbuff *f : sent) {
                o.lens.push_back(f->len);
                kfree_skb(f);
            }
            sent.clear();
            o.fails = stat(IPSTATS_MIB_FRAGFAILS) - fails;
            o.pkts = stat(IPSTATS_MIB_OUTPKTS) - pkts;
            o.octets = stat(IPSTATS_MIB_OUTOCTETS) - octets;
            r->dst.xfrm = nullptr;
        }
        EXPECT_EQ(got[1].ret, got[0].ret);
        EXPECT_EQ(got[1].icmps, got[0].icmps);
        EXPECT_EQ(got[1].lens, got[0].lens);
        EXPECT_EQ(got[1].fails, got[0].fails);
        EXPECT_EQ(got[1].pkts, got[0].pkts);
        EXPECT_EQ(got[1].octets, got[0].octets);
        // Each case reaches the step it names.
        EXPECT_EQ(got[0].ret == 7, c.transform);
        EXPECT_EQ(got[0].lens.size() > 1, c.total == 4000);
        EXPECT_EQ(got[0].icmps != 0, c.total == 1501 || c.total == 1401);
    }
}

// A forwarded multicast copy without a socket leaves as the multicast
// output sends it, counted as forwarded besides: whole, fragmented,
// refused by DF, kept for TTL 0, looped back to a local member, past a
// post-routing hook or rerouted past it, through a transform, on a
// broadcast or a unicast route; its multicast or broadcast output is
// counted for each frame that reaches the next hop.
TEST_F(IpOutput, a_forwarded_multicast_copy_leaves_as_the_multicast_output_sends_it)
{
    resolve(0xc6336402);
    const nf_hook_record hook = {mc_post_routing, nullptr, nullptr, NFPROTO_IPV4, NF_INET_POST_ROUTING, 0};
    const struct {
        const char *name;
        unsigned int total;
        u16 frag;
        u16 type;
        u32 flags;
        u8 ttl;
        u32 metric;
        bool hooked, rerouted, transform;
    } cases[] = {
        {"whole", 100, 0, RTN_MULTICAST, RTCF_MULTICAST, 5, 0, false, false, false},
        {"fragmented", 4000, 0, RTN_MULTICAST, RTCF_MULTICAST, 5, 0, false, false, false},
        {"refused by df", 1501, IP_DF, RTN_MULTICAST, RTCF_MULTICAST, 5, 0, false, false, false},
        {"over the metric", 1401, IP_DF, RTN_MULTICAST, RTCF_MULTICAST, 5, 1400, false, false, false},
        {"ttl 0", 100, 0, RTN_MULTICAST, RTCF_MULTICAST, 0, 0, false, false, false},
        {"to a local member", 100, 0, RTN_MULTICAST, RTCF_MULTICAST | RTCF_LOCAL, 5, 0, true, false, false},
        {"past a hook", 100, 0, RTN_MULTICAST, RTCF_MULTICAST, 5, 0, true, false, false},
        {"rerouted past a hook", 100, 0, RTN_MULTICAST, RTCF_MULTICAST, 5, 0, true, true, false},
        {"through a transform", 600, 0, RTN_MULTICAST, RTCF_MULTICAST, 5, 0, false, false, true},
        {"broadcast", 100, 0, RTN_BROADCAST, RTCF_BROADCAST, 5, 0, true, false, false},
        {"unicast route", 100, 0, RTN_UNICAST, 0, 5, 0, false, false, false},
    };
    constexpr int counted[] = {IPSTATS_MIB_OUTPKTS,          IPSTATS_MIB_OUTMCASTPKTS, IPSTATS_MIB_OUTMCASTOCTETS,
                               IPSTATS_MIB_OUTBCASTPKTS,     IPSTATS_MIB_OUTBCASTOCTETS, IPSTATS_MIB_FRAGFAILS,
                               IPSTATS_MIB_OUTFORWDATAGRAMS, IPSTATS_MIB_OUTOCTETS};
    constexpr size_t nc = sizeof(counted) / sizeof(counted[0]);
    int bundle = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct outcome {
            int ret, icmps, clones, passes;
            std::vector<unsigned int> lens;
            u64 stats[nc];
        } got[2];
        if (c.hooked) {
            ASSERT_EQ(nf_register_net_hook(&init_net, &hook), 0);
        }
        for (int fwd = 0; fwd < 2; fwd++) {
            ipv4_route *r = make_route(dev, c.metric, c.type);
            r->rt_flags = c.flags;
            r->dst.output = ip_mc_output_packet;
            if (c.transform) {
                r->dst.xfrm = &bundle;
                r->dst.output = xfrm_reroute_out;
            }
            skbuff *skb = datagram(c.total, c.frag, r);
            ip_hdr(skb)->ttl = c.ttl;
            ip_send_check(ip_hdr(skb));
            IPCB(skb)->flags |= IPSKB_FORWARDED;
            if (c.rerouted)
                IPCB(skb)->flags |= IPSKB_REROUTED;
            outcome &o = got[fwd];
            u64 before[nc];
            for (size_t i = 0; i < nc; i++)
                before[i] = stat(counted[i]);
            const int icmps = seam_icmp_count;
            mc_seen = {skb, 0, 0};
            o.ret = (fwd ? ip_mc_output_forwarded : ip_mc_output_packet)(&init_net, nullptr, skb);
            net_tx_softirq(nullptr);
            o.icmps = seam_icmp_count - icmps;
            o.clones = mc_seen.clones;
            o.passes = mc_seen.passes;
            for (skbuff *f : sent) {
                o.lens.push_back(f->len);
                kfree_skb(f);
            }
            sent.clear();
            for (size_t i = 0; i < nc; i++)
                o.stats[i] = stat(counted[i]) - before[i];
            r->dst.xfrm = nullptr;
        }
        if (c.hooked)
            nf_unregister_net_hook(&init_net, &hook);
        EXPECT_EQ(got[1].ret, got[0].ret);
        EXPECT_EQ(got[1].icmps, got[0].icmps);
        EXPECT_EQ(got[1].clones, got[0].clones);
        EXPECT_EQ(got[1].passes, got[0].passes);
        EXPECT_EQ(got[1].lens, got[0].lens);
        // The forwarded copy is counted as forwarded, its octets twice.
        for (size_t i = 0; i < nc; i++) {
            const u64 extra = counted[i] == IPSTATS_MIB_OUTFORWDATAGRAMS ? 1
                              : counted[i] == IPSTATS_MIB_OUTOCTETS      ? c.total
                                                                         : 0;
            EXPECT_EQ(got[1].stats[i], got[0].stats[i] + extra) << "counter " << counted[i];
        }
        // Each case reaches the step it names.
        const u64 frames = c.type == RTN_UNICAST || c.transform ? 0 : got[0].lens.size();
        EXPECT_EQ(got[0].stats[c.type == RTN_BROADCAST ? 3 : 1], frames);
        EXPECT_EQ(got[0].lens.size(), c.total == 4000 ? 3u : c.ttl == 0 || c.frag || c.transform ? 0u : 1u);
        EXPECT_EQ(got[0].clones, c.hooked && (c.flags & (RTCF_LOCAL | RTCF_BROADCAST)) ? 1 : 0);
        EXPECT_EQ(got[0].passes, c.hooked && !c.rerouted ? 1 : 0);
        EXPECT_EQ(got[0].ret == 7, c.transform);
    }
}

// A forwarded copy's octets go twice into the output octet counter, 64
// bits wide: the low word carries into the high one when the first length
// or only the second takes it past the top, and leaves it alone short of
// that; both the straight send and, with a socket, the multicast
// output's own path.
TEST_F(IpOutput, forwarded_copy_octets_carry_into_the_high_word)
{
    resolve(0xc6336402);
    struct carry_case {
        u64 start, want;
    };
    // 100 bytes, counted twice.
    static const carry_case cases[] = {
        {0xffffff9cull, 0x100000000ull + 100},  // the first length carries
        {0xffffff38ull, 0x100000000ull},        // the second one reaches the top
        {0xffffff00ull, 0xffffffc8ull},         // no carry
        {0x1ffffffa0ull, 0x200000068ull},       // a high word already set
    };
    ipv4_net_state *st = ipv4_net(&init_net);
    const u64 saved = stat(IPSTATS_MIB_OUTOCTETS);
    for (int with_sock = 0; with_sock < 2; with_sock++) {
        for (const carry_case &c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.start << " with a socket " << with_sock);
            sock *sk = with_sock ? make_sock(IP_PMTUDISC_WANT) : nullptr;
            ipv4_route *r = make_route(dev, 0, RTN_MULTICAST);
            r->rt_flags = RTCF_MULTICAST;
            r->dst.output = ip_mc_output_packet;
            skbuff *skb = datagram(100, 0, r);
            ip_hdr(skb)->ttl = 5;
            ip_send_check(ip_hdr(skb));
            IPCB(skb)->flags |= IPSKB_FORWARDED;
            atomic64_set(&st->ip_statistics[IPSTATS_MIB_OUTOCTETS], (s64)c.start);
            mc_seen = {skb, 0, 0};
            EXPECT_EQ(ip_mc_output_forwarded(&init_net, sk, skb), 0);
            net_tx_softirq(nullptr);
            EXPECT_EQ(sent.size(), 1u);
            for (skbuff *f : sent)
                kfree_skb(f);
            sent.clear();
            EXPECT_EQ(stat(IPSTATS_MIB_OUTOCTETS), c.want);
            if (sk)
                sock_put(sk);
        }
    }
    atomic64_set(&st->ip_statistics[IPSTATS_MIB_OUTOCTETS], (s64)saved);
}

TEST_F(IpOutput, queue_xmit_uses_the_sockets_counter_and_route)
{
    sock *sk = make_sock(IP_PMTUDISC_WANT);
    inet_sock *inet = inet_sk(sk);
    sk->skc_daddr = cpu_to_be32(0xc6336402);
    inet->inet_saddr = cpu_to_be32(0xc0000201);
    inet->inet_id = 500;
    inet->tos = 0x10;
    rt->dst.output = record_out;
    dst_hold(&rt->dst);
    sk->sk_dst_cache = &rt->dst;

    ipv4_flow_key fl4{};
    fl4.saddr = inet->inet_saddr;
    fl4.daddr = sk->skc_daddr;
    for (int segs : {1, 10}) {
        skbuff *skb = linear(40, 64);
        skb_sinfo(skb)->gso_segs = (u16)segs;
        EXPECT_EQ(ip_queue_xmit(sk, skb, &fl4), 0);
    }
    ASSERT_EQ(out.size(), 2u);
    const iphdr *a = ip_hdr(out[0]), *b = ip_hdr(out[1]);
    EXPECT_EQ(be16_to_cpu(a->id), 500u);
    EXPECT_EQ(be16_to_cpu(b->id), 501u);
    EXPECT_EQ(inet->inet_id, 511u);
    EXPECT_TRUE(ip_frag_word(a) & IP_DF);
    EXPECT_EQ(a->ttl, 64);
    EXPECT_EQ(a->tos, 0x10);
    EXPECT_EQ(a->protocol, IPPROTO_TCP);
    EXPECT_EQ(be16_to_cpu(a->tot_len), 60u);
    EXPECT_TRUE(header_checksum_ok(out[0]));

    // Without a usable route the segment is dropped and counted.
    dst_release(sk->sk_dst_cache);
    sk->sk_dst_cache = nullptr;
    const u64 noroutes = stat(IPSTATS_MIB_OUTNOROUTES);
    EXPECT_EQ(ip_queue_xmit(sk, linear(40, 64), &fl4), -EHOSTUNREACH);
    EXPECT_EQ(stat(IPSTATS_MIB_OUTNOROUTES) - noroutes, 1u);
    sock_put(sk);
}

TEST_F(IpOutput, build_and_send_gives_short_replies_df_and_identifier_0)
{
    rt->dst.output = record_out;
    struct row {
        const char *what;
        u8 pmtudisc;
        unsigned int payload;
        bool df;
    };
    const row rows[] = {
        {"60-byte reply, mode dont", IP_PMTUDISC_DONT, 40, true},
        {"long reply, mode want", IP_PMTUDISC_WANT, 200, true},
        {"long reply, mode dont", IP_PMTUDISC_DONT, 200, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sock *sk = make_sock(r.pmtudisc);
        skbuff *skb = linear(r.payload, 64);
        attach(skb, rt);
        EXPECT_EQ(ip_build_and_send_pkt(skb, sk, cpu_to_be32(0xc0000201), cpu_to_be32(0xc0000202), nullptr, 0), 0);
        ASSERT_EQ(out.size(), 1u);
        const iphdr *iph = ip_hdr(out[0]);
        EXPECT_EQ((ip_frag_word(iph) & IP_DF) != 0, r.df);
        if (r.df) {
            EXPECT_EQ(iph->id, 0u);
        }
        EXPECT_EQ(be16_to_cpu(iph->tot_len), 20u + r.payload);
        EXPECT_TRUE(header_checksum_ok(out[0]));
        kfree_skb(out[0]);
        out.clear();
        sock_put(sk);
    }
}

TEST_F(IpOutput, ttl_and_df_rules)
{
    sock *sk = make_sock(IP_PMTUDISC_WANT);
    EXPECT_EQ(ip_select_ttl(sk, &rt->dst), 64);
    metric_blocks.back()[9] = 33; // hop limit
    EXPECT_EQ(ip_select_ttl(sk, &rt->dst), 33);
    inet_sk(sk)->uc_ttl = 5;
    EXPECT_EQ(ip_select_ttl(sk, &rt->dst), 5);

    EXPECT_TRUE(ip_dont_fragment(sk, &rt->dst));
    rt->rt_mtu_locked = 1;
    EXPECT_FALSE(ip_dont_fragment(sk, &rt->dst));
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DO;
    EXPECT_TRUE(ip_dont_fragment(sk, &rt->dst));
    sock_put(sk);
}

} // namespace

namespace {

// The header checksum as the rule reads: the complement of the 16-bit
// one's-complement sum of the header's big-endian halfwords.
u16 header_sum_model(const u8 *h, unsigned int len)
{
    u32 s = 0;
    for (unsigned int i = 0; i < len; i += 2)
        s += (u32)h[i] << 8 | h[i + 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

} // namespace

// Headers of every length from 0 to 60 bytes, all-ones words (each add
// carries out), alternating patterns and a pseudo-random fill; the field
// is written over whatever it held and the whole header then sums to
// all ones.
TEST(IpSendCheck, matches_the_halfword_model_for_every_header_length)
{
    alignas(4) u8 h[60];
    u32 seed = 0x1234567u;
    // Lengths below 20 bytes take the general sum over that many bytes.
    for (unsigned int ihl = 0; ihl <= 15; ihl++) {
        for (int fill = 0; fill < 4; fill++) {
            for (unsigned int i = 0; i < sizeof h; i++) {
                seed = seed * 1103515245u + 12345u;
                h[i] = fill == 0 ? 0xff : fill == 1 ? (i & 1 ? 0x55 : 0xaa) : fill == 2 ? 0 : (u8)(seed >> 16);
            }
            h[0] = (u8)(0x40 | ihl);
            auto *iph = reinterpret_cast<iphdr *>(h);
            iph->check = 0x5a5a;
            u8 copy[60];
            memcpy(copy, h, sizeof h);
            copy[10] = copy[11] = 0;
            ip_send_check(iph);
            const u16 want = header_sum_model(copy, ihl * 4);
            EXPECT_EQ(h[10], (u8)(want >> 8)) << "ihl " << ihl << " fill " << fill;
            EXPECT_EQ(h[11], (u8)want) << "ihl " << ihl << " fill " << fill;
            if (ihl * 4 >= 12) {
                EXPECT_EQ(header_sum_model(h, ihl * 4), 0) << "ihl " << ihl << " fill " << fill;
            }
        }
    }
}
