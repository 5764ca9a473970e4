// IPv6 redirects and packet-too-big messages as routing receives them:
// the checks that make a redirect count, the exception and neighbour
// entry it leaves, and the ICMPv6 error path reaching both.
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/skbuff.h>
#include <uapi/route_msg.h>

namespace {

constexpr u8 MAC[6] = {0x02, 0, 0, 0, 0, 0x22};

struct redirect_seen {
    int count = 0;
    addr6 daddr{};
    dst *new_dst = nullptr;
};
redirect_seen seen;

int on_netevent(notifier_entry *, unsigned long event, void *ptr)
{
    if (event == NETEVENT_REDIRECT) {
        auto *ev = static_cast<netevent_redirect *>(ptr);
        seen.count++;
        memcpy(seen.daddr.data(), ev->daddr, 16);
        seen.new_dst = ev->new_dst;
    }
    return NOTIFY_DONE;
}
notifier_entry netevent_nb = {.notifier_call = on_netevent, .next = nullptr, .priority = 0};

addr6 ll(u8 last)
{
    addr6 a = a6({0xfe, 0x80});
    a[15] = last;
    return a;
}

// One received redirect: outer header, the message, its options, and
// behind them the redirected packet when quote is set.
struct redirect_msg {
    addr6 from = ll(1);
    addr6 target = ll(2);
    addr6 dest{};
    std::vector<u8> options; // after the 40-byte body
    bool quote = false;      // a redirected-header option with an echo request
};

class Ip6Redirect : public Ip6FibTest {
public:
    void SetUp() override
    {
        Ip6FibTest::SetUp();
        ipv6_fake_nd_start();
        ipv6_fake_reset();
        // Exceptions are looked up by the real policy lookup: the main table.
        tb = fib6_get_table(net, RT_TABLE_MAIN);
        ASSERT_NE(tb, nullptr);
        dev.ifindex = 7;
        dev.nd_net = net;
        dev.pcpu_refcnt = &dev_refs;
        dev.type = ARPHRD_ETHER;
        dev.addr_len = 6;
        dev.mtu = 1500;
        dev.flags = IFF_UP;
        ipv6_fake_conf(&dev)->idev.settings.accept_redirects = 1;
        prefix = a6({0x20, 0x01, 0x0d, 0xb8});
        route = make(prefix, 32, {}, 0, 1024, 1);
        route->fib6_nh[0].nh_common.nhc_dev = &dev;
        ASSERT_EQ(add(route, 0, false, true), 0);
        seen = {};
        ASSERT_EQ(register_netevent_notifier(&netevent_nb), 0);
    }
    void TearDown() override
    {
        (void)unregister_netevent_notifier(&netevent_nb);
        fib6_route_exceptions_flush(route);
        (void)neigh_ifdown(&nd_tbl, &dev);
        Ip6FibTest::TearDown();
    }
    addr6 host(u8 last)
    {
        addr6 h = prefix;
        h[15] = last;
        return h;
    }
    u32 cached() { return fib6_net(net)->rt6_stats->fib_rt_cache; }
    ipv6_route *lookup(const addr6 &d)
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, d.data(), 16);
        fl6.flowi6_oif = dev.ifindex;
        return ip6_pol_route(net, tb, dev.ifindex, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
    }
    static std::vector<u8> tlla(unsigned int units, const u8 *mac)
    {
        std::vector<u8> o(units * 8, 0);
        o[0] = ND_OPT_TARGET_LL_ADDR;
        o[1] = (u8)units;
        memcpy(o.data() + 2, mac, 6);
        return o;
    }
    static void put_ip6(u8 *p, const addr6 &s, const addr6 &d, u16 plen, u8 nexthdr)
    {
        p[0] = 0x60;
        p[4] = (u8)(plen >> 8);
        p[5] = (u8)plen;
        p[6] = nexthdr;
        p[7] = 255;
        memcpy(p + 8, s.data(), 16);
        memcpy(p + 24, d.data(), 16);
    }
    // The packet with data at the redirected header when quoted, its
    // network header the outer one and its transport header the message.
    skbuff *build(const redirect_msg &m)
    {
        std::vector<u8> body(40, 0);
        body[0] = NDISC_REDIRECT;
        memcpy(body.data() + 8, m.target.data(), 16);
        memcpy(body.data() + 24, m.dest.data(), 16);
        body.insert(body.end(), m.options.begin(), m.options.end());
        size_t quoted_at = 0;
        if (m.quote) {
            std::vector<u8> rh(8 + 48, 0);
            rh[0] = ND_OPT_REDIRECT_HDR;
            rh[1] = (u8)(rh.size() / 8);
            put_ip6(rh.data() + 8, a6({0x20, 0x01, 0x0d, 0xb8, 0xff}), m.dest, 8, NEXTHDR_ICMP);
            rh[8 + 40] = ICMPV6_ECHO_REQUEST;
            quoted_at = body.size() + 8;
            body.insert(body.end(), rh.begin(), rh.end());
        }
        skbuff *skb = alloc_skb(40 + (unsigned)body.size() + 64, GFP_KERNEL);
        u8 *p = static_cast<u8 *>(skb_put(skb, 40 + (unsigned)body.size()));
        put_ip6(p, m.from, a6({0x20, 0x01, 0x0d, 0xb8, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), (u16)body.size(),
                NEXTHDR_ICMP);
        memcpy(p + 40, body.data(), body.size());
        skb_reset_network_header(skb);
        __skb_pull(skb, 40);
        skb_reset_transport_header(skb);
        if (quoted_at)
            __skb_pull(skb, (unsigned)quoted_at);
        skb->dev = &dev;
        return skb;
    }
    void receive(const redirect_msg &m)
    {
        skbuff *skb = build(m);
        ip6_redirect_from_ndisc(skb, net, dev.ifindex);
        kfree_skb(skb);
    }
    neighbour *neigh_of(const addr6 &a) { return __neigh_lookup_noref(&nd_tbl, a.data(), &dev); }

    net_device dev{};
    int dev_refs = 0;
    addr6 prefix{};
    fib6_info *route = nullptr;
};

TEST_F(Ip6Redirect, router_redirect_makes_a_gateway_exception_and_a_router_neighbour)
{
    redirect_msg m;
    m.dest = host(5);
    m.options = tlla(1, MAC);
    const u32 before = cached();
    receive(m);
    ASSERT_EQ(cached(), before + 1);
    ipv6_route *c = lookup(host(5));
    ASSERT_TRUE(c->rt6i_flags & RTF_CACHE);
    EXPECT_EQ(c->rt6i_flags, RTF_CACHE | RTF_DYNAMIC | RTF_GATEWAY | RTF_UP);
    EXPECT_EQ(0, memcmp(c->rt6i_gateway, ll(2).data(), 16));
    // The old first hop still serves every other destination.
    ipv6_route *other = lookup(host(6));
    EXPECT_FALSE(other->rt6i_flags & RTF_CACHE);
    EXPECT_EQ(0, memcmp(other->rt6i_gateway, ll(1).data(), 16));
    neighbour *n = neigh_of(ll(2));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nud_state, NUD_STALE);
    EXPECT_EQ(0, memcmp(n->ha, MAC, 6));
    EXPECT_TRUE(n->flags & NTF_ROUTER);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.daddr, host(5));
    EXPECT_EQ(seen.new_dst, &c->dst);
    // The new router may redirect again: its clone is what the lookup
    // matches now, and it is replaced.
    redirect_msg again;
    again.from = ll(2);
    again.target = ll(3);
    again.dest = host(5);
    receive(again);
    EXPECT_EQ(cached(), before + 1);
    EXPECT_EQ(0, memcmp(lookup(host(5))->rt6i_gateway, ll(3).data(), 16));
    EXPECT_EQ(seen.count, 2);
}

TEST_F(Ip6Redirect, target_equal_to_destination_makes_an_on_link_clone)
{
    redirect_msg m;
    m.dest = host(9);
    m.target = host(9); // a global target is fine when it is the destination
    receive(m);
    ipv6_route *c = lookup(host(9));
    ASSERT_TRUE(c->rt6i_flags & RTF_CACHE);
    EXPECT_EQ(c->rt6i_flags, RTF_CACHE | RTF_DYNAMIC | RTF_UP);
    EXPECT_EQ(0, memcmp(c->rt6i_gateway, host(9).data(), 16));
    neighbour *n = neigh_of(host(9));
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(n->flags & NTF_ROUTER);
}

TEST_F(Ip6Redirect, refused_redirects_change_nothing)
{
    struct {
        const char *what;
        void (*edit)(redirect_msg &, Ip6Redirect &);
    } cases[] = {
        {"forwarding on", [](redirect_msg &, Ip6Redirect &t) { ipv6_fake_conf(&t.dev)->idev.settings.forwarding = 1; }},
        {"redirects not accepted",
         [](redirect_msg &, Ip6Redirect &t) { ipv6_fake_conf(&t.dev)->idev.settings.accept_redirects = 0; }},
        {"no IPv6 record", [](redirect_msg &, Ip6Redirect &t) { ipv6_fake_attach(&t.dev, false); }},
        {"multicast destination", [](redirect_msg &m, Ip6Redirect &) { m.dest = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); }},
        {"global target", [](redirect_msg &m, Ip6Redirect &t) { m.target = t.host(77); }},
        {"option of length 0", [](redirect_msg &m, Ip6Redirect &) { m.options = {ND_OPT_TARGET_LL_ADDR, 0, 0, 0, 0, 0, 0, 0}; }},
        {"option past the end", [](redirect_msg &m, Ip6Redirect &) { m.options = {ND_OPT_TARGET_LL_ADDR, 2, 0, 0, 0, 0, 0, 0}; }},
        {"link address option of 16 bytes", [](redirect_msg &m, Ip6Redirect &) { m.options = tlla(2, MAC); }},
        // Only the current first hop may redirect: another sender finds
        // the null route.
        {"not from the current router", [](redirect_msg &m, Ip6Redirect &) { m.from = ll(9); }},
        {"destination without route", [](redirect_msg &m, Ip6Redirect &) { m.dest = a6({0x3f, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ipv6_fake_attach(&dev, true);
        ipv6_fake_conf(&dev)->idev.settings.forwarding = 0;
        ipv6_fake_conf(&dev)->idev.settings.accept_redirects = 1;
        redirect_msg m;
        m.dest = host(5);
        c.edit(m, *this);
        const u32 before = cached();
        receive(m);
        ipv6_fake_attach(&dev, true);
        EXPECT_EQ(cached(), before);
        EXPECT_FALSE(lookup(host(5))->rt6i_flags & RTF_CACHE);
        EXPECT_EQ(neigh_of(m.target), nullptr) << "the target's neighbour entry was touched";
        EXPECT_EQ(seen.count, 0);
    }
    ipv6_fake_attach(&dev, true);
    // A message shorter than its 40-byte body is not read at all.
    skbuff *skb = build({.from = ll(1), .target = ll(2), .dest = host(5), .options = {}, .quote = false});
    skb_trim(skb, 30);
    ip6_redirect_from_ndisc(skb, net, dev.ifindex);
    kfree_skb(skb);
    EXPECT_EQ(seen.count, 0);
}

// What the ICMPv6 error handlers call, the packet's data at the quoted
// header: the quoted flow's own route is looked up and learns.
TEST_F(Ip6Redirect, quoted_redirects_and_packet_too_big_reach_the_quoted_flows_route)
{
    redirect_msg m;
    m.dest = host(5);
    m.options = tlla(1, MAC);
    m.quote = true;
    skbuff *skb = build(m);
    ip6_redirect(skb, net, dev.ifindex, 0, 0);
    kfree_skb(skb);
    ipv6_route *c = lookup(host(5));
    ASSERT_TRUE(c->rt6i_flags & RTF_CACHE);
    EXPECT_EQ(0, memcmp(c->rt6i_gateway, ll(2).data(), 16));

    // Below 1280 nothing is learned; 1400 is, and 1280 lowers it again
    // in the same entry.
    const u32 before = cached();
    for (u32 mtu : {1279u, 1400u, 1280u}) {
        redirect_msg q;
        q.dest = host(6);
        q.quote = true;
        skb = build(q);
        ip6_update_pmtu(skb, net, cpu_to_be32(mtu), dev.ifindex, 0, 0);
        kfree_skb(skb);
        ipv6_route *p = lookup(host(6));
        EXPECT_EQ((p->rt6i_flags & RTF_CACHE) != 0, mtu >= 1280) << mtu;
        EXPECT_EQ(dst_mtu(&p->dst), mtu >= 1280 ? mtu : 1500u) << mtu;
    }
    EXPECT_EQ(cached(), before + 1);
    // A packet-too-big about a redirected destination lowers the MTU of
    // the redirect's clone and keeps its first hop.
    redirect_msg r;
    r.dest = host(5);
    r.quote = true;
    skb = build(r);
    ip6_update_pmtu(skb, net, cpu_to_be32(1300), dev.ifindex, 0, 0);
    kfree_skb(skb);
    c = lookup(host(5));
    EXPECT_EQ(dst_mtu(&c->dst), 1300u);
    EXPECT_EQ(0, memcmp(c->rt6i_gateway, ll(2).data(), 16));
    EXPECT_EQ(cached(), before + 1);
}

// A connected socket whose cached route the new exception made stale
// routes again at once, unless its owner holds it or its peer is mapped.
TEST_F(Ip6Redirect, packet_too_big_refreshes_a_connected_sockets_stale_route)
{
    inet_sock isk{};
    ipv6_sock_info np{};
    isk.pinet6 = &np;
    sock *sk = &isk.sk;
    sk->sk_net = net;
    const addr6 peer = host(5);
    memcpy(sk->sk_v6_daddr, peer.data(), 16);
    ipv6_route *copy = lookup(peer);
    ASSERT_FALSE(copy->rt6i_flags & RTF_CACHE);
    dst_hold(&copy->dst);
    sk->sk_dst_cache = &copy->dst;
    np.dst_cookie = ipv6_route_cookie(copy);
    ipv6_route *fresh = ip6_test_reject_route(0); // what routing gives the socket next
    fresh->dst.dev = &dev;                         // the socket takes its device's features
    ipv6_fake_output_route = &fresh->dst;

    const struct {
        const char *what;
        bool owned;
        bool mapped;
        u32 mtu;
        bool refreshed;
    } steps[] = {
        {"owned by a call", true, false, 1400, false},
        {"mapped peer", false, true, 1350, false},
        {"free", false, false, 1300, true},
    };
    for (auto &st : steps) {
        SCOPED_TRACE(st.what);
        sk->sk_lock.owned = st.owned;
        static constexpr u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 5};
        memcpy(sk->sk_v6_daddr, st.mapped ? mapped : peer.data(), 16);
        redirect_msg q;
        q.dest = peer;
        q.quote = true;
        skbuff *skb = build(q);
        ip6_sk_update_pmtu(skb, sk, cpu_to_be32(st.mtu));
        kfree_skb(skb);
        EXPECT_EQ(dst_mtu(&lookup(peer)->dst), st.mtu) << "the exception did not learn";
        EXPECT_EQ(sk->sk_dst_cache, st.refreshed ? &fresh->dst : &copy->dst);
    }
    ipv6_fake_output_route = nullptr;
    sk->sk_lock.owned = 0;
    // The refresh dropped the socket's count on the old copy itself.
    dst_release(sk->sk_dst_cache);
}

} // namespace
