// IPsec output over IPv6: bundles built from IPv6 routes, tunnel, BEET and
// transport encapsulation by a null ESP test transform, the tunnel MTU
// rules, the discard route for a missing state, and the IPv6 glue's
// registration.
#include "ip_out_test.h"
#include "ipv6_core_fake.h"
#include "ipv6_start.h"
#include "ip6_fib_start.h"
#include <net/xfrm_dst.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <uapi/route_msg.h>
#include <morvu/interrupt.h>
#include <morvu/err.h>
#include "seam/seam_workqueue.h"
#include "seam/seam_keys.h"
#include "seam/seam_icmp6_send.h"
#include <net/rawv6.h>
#include <net/ip6_fib.h>
#include <net/ipv6_netfilter.h>
#include <morvu/timekeeping.h>
#include <array>

// Declared outside the unnamed namespace on purpose: inside it, the name would mean a separate
// variable local to this file and would not link to the real one.
extern bool seam_icmp_swallow;

namespace {

// Counts the runs of the ESP test transform; SetUp sets it back to 0.
int kt6_outputs;

// SPI, sequence, then the payload, then pad length 0 and next header.
int kt6_output(xfrm_state *x, skbuff *skb)
{
    kt6_outputs++;
    // Room for the trailer, as a real type makes for its own.
    if (skb_tailroom(skb) < 2 && pskb_expand_head(skb, 0, 2, GFP_ATOMIC))
        return -ENOMEM;
    // Fetched only now, because the expansion above may move the buffer and would leave earlier
    // pointers dangling. The mode code has already set the transport header to the place for the
    // new header and the MAC header to the byte that names the next protocol.
    u8 *esph = skb_transport_header(skb);
    u8 *proto = skb_mac_header(skb);
    // The old protocol must be saved before 50 replaces it, since the trailer carries it to the
    // receiver.
    const u8 nexthdr = *proto;
    *proto = 50;
    // Moves the data back to the start of the IPv6 header, so that the length covers the whole
    // packet. The push stays within the buffer, so esph is still valid.
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    memcpy(esph, &x->id.spi, 4);
    const __be32 seq = cpu_to_be32(xfrm_seq_cb(skb)->low);
    memcpy(esph + 4, &seq, 4);
    // The two bytes always fit, because the tailroom was checked or made at the top.
    u8 *tr = static_cast<u8 *>(skb_put(skb, 2));
    tr[0] = 0;
    tr[1] = nexthdr;
    return 0;
}

int kt6_input(xfrm_state *, skbuff *skb)
{
    // Undoes kt6_output: the last byte names the inner protocol and has to be read before the trim
    // cuts it off. Then the 2 trailer bytes and the 8 header bytes go, and the protocol is
    // returned, such as 41 for a tunnelled IPv6 packet.
    const u8 nexthdr = skb->data[skb->len - 1];
    skb_trim(skb, skb->len - 2);
    __skb_pull(skb, 8);
    skb_reset_transport_header(skb);
    return nexthdr;
}

xfrm_type make_type6()
{
    xfrm_type t = {};
    t.description = "kt-null-esp";
    t.proto = 50;
    // The flag makes the framework number outgoing packets; kt6_output copies that number into its
    // header.
    t.flags = XFRM_TYPE_REPLAY_PROT;
    t.output = kt6_output;
    t.input = kt6_input;
    return t;
}
const xfrm_type kt6_type = make_type6();

// A destination-options header of 8 bytes (PadN only), as route
// optimisation types put in front of the payload.
int ro_outputs;
int ro_output(xfrm_state *, skbuff *skb)
{
    ro_outputs++;
    // The pointers come from the mode code as in kt6_output, but nothing is added at the end: the
    // old protocol moves into the new header's first byte.
    u8 *h = skb_transport_header(skb);
    u8 *prev = skb_mac_header(skb);
    h[0] = *prev;
    // A length of 0 means 8 bytes in total. They are the two leading bytes, then a PadN option of
    // type 1 and length 4 with its four zero bytes.
    h[1] = 0;
    h[2] = 1;
    h[3] = 4;
    memset(h + 4, 0, 4);
    *prev = 60;
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    return 0;
}
xfrm_type make_ro_type()
{
    xfrm_type t = {};
    t.description = "kt-dstopts-out";
    t.proto = 60;
    t.output = ro_output;
    // Tells the framework where in the packet the header belongs; with a hop-by-hop header
    // present, that is behind it.
    t.hdr_offset = xfrm6_find_1stfragopt;
    return t;
}
const xfrm_type ro_type = make_ro_type();

// net goes to byte 4 and host to byte 15, so addresses with different net values differ within the
// first 64 bits and do not share a /64 route.
xfrm_address v6(u8 net, u8 host)
{
    xfrm_address a = {};
    a.bytes[0] = 0x20;
    a.bytes[1] = 0x01;
    a.bytes[2] = 0x0d;
    a.bytes[3] = 0xb8;
    a.bytes[4] = net;
    a.bytes[15] = host;
    return a;
}

// The first two are the ends of the inner traffic, which flows, selectors and test packets use.
// The GW pair are the outer ends for tunnel and BEET mode.
const xfrm_address LOCAL6 = v6(1, 1), PEER6 = v6(2, 2), GW_LOCAL6 = v6(9, 1), GW_PEER6 = v6(9, 2);

// Copies the bytes out first, because a header field inside a packet need not be aligned for a
// direct 32-bit read, and returns host byte order.
u32 be32_at(const u8 *p)
{
    __be32 v;
    memcpy(&v, p, 4);
    return be32_to_cpu(v);
}
u16 be16_at(const u8 *p)
{
    __be16 v;
    memcpy(&v, p, 2);
    return be16_to_cpu(v);
}

// Runs the real policy, state and output code over routes made by the test. SetUp replaces the
// IPv6 route lookup with t_lookup, so a bundle's outer route is tun_rt, and packets sent through
// either route end up in out. The lists hold the references that the tests own, and TearDown gives
// them back in an order that lets bundles, packets and routes go before the memory cache they come
// from.
struct Xfrm6Paths : ip_out_env {
    dst_family_ops rt6_ops{};
    net_device *dev = nullptr;
    std::vector<ipv6_route *> routes6;
    std::vector<xfrm_state *> states;
    std::vector<xfrm_policy *> policies;
    ipv6_route *rt = nullptr;     // the route flows start with
    ipv6_route *tun_rt = nullptr; // what outer-address lookups answer
    xfrm_policy_family_ops *ops6 = nullptr;
    // The real lookup, kept to be restored and for the tests that want real routing.
    dst *(*saved_lookup)(net_namespace *, int, int, const xfrm_address *, const xfrm_address *, u32) = nullptr;
    // t_lookup is a plain function pointer without a context argument, so it reaches the running
    // test through this.
    static inline Xfrm6Paths *self;
    // The destination of the most recent lookup, which shows that a tunnel asks for the gateway
    // and not for the inner peer.
    static inline xfrm_address last_lookup_d;

    static dst *t_lookup(net_namespace *, int, int, const xfrm_address *, const xfrm_address *d, u32)
    {
        last_lookup_d = *d;
        // The caller releases what a lookup returns, so each answer needs a reference of its own.
        dst_hold(&self->tun_rt->dst);
        return &self->tun_rt->dst;
    }

    // IPv6 routing starts after the framework, as at boot, and brings the
    // IPv6 glue with it.
    static void SetUpTestSuite()
    {
        ip_out_env::SetUpTestSuite();
        ipv6_net_host_start();
        softirq_boot_init();
        xfrm_subsys_init();
        xfrm4_subsys_init();
        fib_host_start_rules();
        ASSERT_EQ(ip6_route_subsys_init(), 0);
        ip6_route_special_entries_init();
    }
    static void TearDownTestSuite()
    {
        // Pending callbacks run before the routing tables go, and those that the cleanup queues
        // run before the base environment is taken down.
        ip6_rcu_settle();
        ipv6_route_cleanup();
        ip6_rcu_settle();
        ip_out_env::TearDownTestSuite();
    }

    void SetUp() override
    {
        ip_out_env::SetUp();
        // Must be set before anything can call t_lookup, which follows this pointer unchecked.
        self = this;
        seam_icmp_swallow = true;
        ops6 = xfrm_policy_afinfo_get_rcu(10);
        ASSERT_NE(ops6, nullptr);
        // The record is shared by the whole process, so the replaced slot has to be put back in
        // TearDown.
        saved_lookup = ops6->route_lookup;
        ops6->route_lookup = t_lookup;
        rt6_ops.family = 10;
        // Borrowed as a simple MTU function: it reports the route's own MTU metric, which is how
        // make_route6 controls tunnel sizes.
        rt6_ops.mtu = dst_blackhole_mtu;
        rt6_ops.local_out = __ip6_local_out;
        // dst_alloc takes its memory from this cache, so objects must be large enough for a whole
        // ipv6_route and not just for the dst inside it.
        rt6_ops.kmem_cachep = kmem_cache_create("ktest_ip6_route", sizeof(ipv6_route), 0, 0, nullptr);
        dev = make_dev();
        dev->mtu = 1500;
        dev->nd_net = &init_net;
        ipv6_fake_conf(dev);
        rt = make_route6(1500);
        // A hop limit of 17 differs from the 64 in the test packets, so an outer header shows
        // which of the two it took.
        tun_rt = make_route6(1500, 17);
        kt6_outputs = 0;
        // With this set, a policy without a matching state gives a discard route at once.
        xfrm_ns(net())->sysctl_larval_drop = 1;
    }

    void TearDown() override
    {
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        // The flush removes the policies from the framework; the puts that follow drop the
        // references still owned by the test.
        xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, false);
        for (xfrm_policy *p : policies)
            xfrm_pol_put(p);
        policies.clear();
        for (xfrm_state *x : states)
            xfrm_state_put(x);
        states.clear();
        // Drops the framework's side of the states. The freeing itself is deferred, so the work
        // queue runs both before and after the collector.
        xfrm_state_flush(net(), 0, false, true);
        seam_workqueue_run();
        xfrm_flush_gc();
        seam_workqueue_run();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        // Captured packets hold references on their routes, so they are freed before the routes
        // are released.
        for (skbuff *s : out)
            kfree_skb(s);
        out.clear();
        for (ipv6_route *r : routes6)
            dst_release(&r->dst);
        routes6.clear();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        // Only after the grace periods above have really freed the routes may their cache be
        // destroyed.
        kmem_cache_destroy(rt6_ops.kmem_cachep);
        ops6->route_lookup = saved_lookup;
        // Loopback outlives the test: it must not keep a record the reset frees.
        ipv6_fake_attach(net()->loopback_dev, false);
        ipv6_fake_reset();
        seam_icmp_swallow = false;
        ip_out_env::TearDown();
    }

    static net_namespace *net() { return &init_net; }

    // The returned route starts with one reference, which belongs to routes6. Tests that pass the
    // route on take their own. The MTU metric drives dst_mtu, and a hop limit of 0 leaves that
    // metric unset.
    ipv6_route *make_route6(unsigned int mtu, u32 hoplimit = 0)
    {
        dst *d = dst_alloc(&rt6_ops, dev, 1, 0, 0);
        EXPECT_NE(d, nullptr);
        auto *r = container_of(d, ipv6_route, dst);
        // dst_alloc sets up only the dst at the front, so the rest of the larger object is cleared
        // here. The list head has to come after this, or it would be wiped.
        memset(reinterpret_cast<u8 *>(r) + sizeof(dst), 0, sizeof(ipv6_route) - sizeof(dst));
        INIT_LIST_HEAD(&r->rt6i_uncached);
        u32 *m = new u32[RTAX_MAX_METRICS]();
        m[RTAX_MTU_INDEX] = mtu;
        // Metric numbers start at 1 and the array at 0, hence the minus one.
        m[RTAX_HOPLIMIT - 1] = hoplimit;
        metric_blocks.push_back(m);
        dst_init_metrics(d, m, true);
        // Sending a packet through this route stores it for the test instead of passing it to a
        // device.
        d->output = record_out;
        routes6.push_back(r);
        return r;
    }

    // Builds a state that is ready for use, with no key negotiation, and adds it. The selector
    // covers the inner addresses, while daddr and saddr are the outer ones in tunnel and BEET
    // mode.
    xfrm_state *add_state(u8 mode, u32 spi, const xfrm_address &daddr, const xfrm_address &saddr,
                          const xfrm_type *type = &kt6_type)
    {
        xfrm_state *x = xfrm_state_alloc(net());
        EXPECT_NE(x, nullptr);
        x->id.daddr = daddr;
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = type->proto;
        x->props.saddr = saddr;
        x->props.family = 10;
        x->props.reqid = 1;
        x->props.mode = mode;
        x->props.replay_window = 32;
        // A tunnel adds a 40-byte IPv6 header and the 8-byte ESP header; the other modes add 8
        // bytes. This is what a bundle takes off the route's MTU, so 1500 becomes 1452.
        x->props.header_len = mode == XFRM_MODE_TUNNEL ? 48 : 8;
        x->props.trailer_len = type == &kt6_type ? 2 : 0;
        x->sel.family = 10;
        x->sel.saddr = LOCAL6;
        x->sel.daddr = PEER6;
        x->inner_mode = *xfrm_get_mode(mode, 10);
        x->outer_mode = *xfrm_get_mode(mode, 10);
        x->type = type;
        EXPECT_EQ(xfrm_init_replay(x), 0);
        x->km.state = XFRM_STATE_VALID;
        EXPECT_EQ(xfrm_state_add(x), 0);
        // An extra reference for the states list, so the test can still read x after the framework
        // has let go of it.
        xfrm_state_hold(x);
        states.push_back(x);
        return x;
    }

    struct tmpl_spec {
        u8 mode;
        xfrm_address d, s;
        u8 proto = 50;
    };
    // One template per entry, applied in order (the first innermost).
    void add_policy_tmpls(std::initializer_list<tmpl_spec> tmpls)
    {
        xfrm_policy *p = xfrm_policy_alloc(net(), GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        p->family = 10;
        p->selector.family = 10;
        p->selector.saddr = LOCAL6;
        // Only the source is narrowed, to the single address LOCAL6; no destination or protocol is
        // set.
        p->selector.prefixlen_s = 128;
        p->action = XFRM_POLICY_ALLOW;
        for (const tmpl_spec &ts : tmpls) {
            // The index grows without a bounds check, so the list must fit the policy's fixed
            // template array; the tests pass one or two.
            xfrm_tmpl &t = p->xfrm_vec[p->xfrm_nr++];
            t.id.proto = ts.proto;
            t.id.daddr = ts.d;
            t.saddr = ts.s;
            t.encap_family = 10;
            // The same number that add_state gives its states, so that a template can find them.
            t.reqid = 1;
            t.mode = ts.mode;
            // The test states name no algorithms, so the template accepts any instead of comparing
            // masks.
            t.allalgs = 1;
            t.aalgos = t.ealgos = t.calgos = ~0u;
        }
        p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
        p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
        ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
        // This is the reference from the allocation. Insertion takes its own, so unlike a state
        // the policy needs no extra hold.
        policies.push_back(p);
    }
    void add_policy(u8 mode, const xfrm_address &d, const xfrm_address &s) { add_policy_tmpls({{mode, d, s}}); }

    // A /64 towards d through dev in the main table, as configuration
    // would add it.
    fib6_info *add_fib_route(const xfrm_address &d)
    {
        ipv6_fake_nd_start();
        fib6_table *main_tb = fib6_net(net())->fib6_main_tbl;
        fib6_info *r = fib6_info_new(GFP_KERNEL, true);
        if (!main_tb || !r)
            return nullptr;
        r->fib6_table = main_tb;
        memcpy(r->fib6_dst.addr, d.bytes, 16);
        r->fib6_dst.plen = 64;
        r->fib6_metric = 1024;
        r->fib6_type = RTN_UNICAST;
        r->fib6_flags = RTF_UP;
        fib_nh_common *nhc = &r->fib6_nh[0].nh_common;
        nhc->nhc_family = 10;
        nhc->nhc_weight = 1;
        nhc->nhc_dev = dev;
        fib6_request_info info{};
        info.nl_net = net();
        // The tree is changed with bottom halves off, here and in del_fib_route.
        local_bh_disable();
        const int added = fib6_tree_add(&main_tb->tb6_root, r, &info, nullptr);
        local_bh_enable();
        // On failure the entry is released here and null is returned. On success the test must
        // hand it to del_fib_route, or it stays in the main table for later tests.
        if (added) {
            fib6_info_release(r);
            return nullptr;
        }
        return r;
    }
    void del_fib_route(fib6_info *r)
    {
        // Cleared before the entry is freed, so that freeing it does not drop a device reference
        // that add_fib_route did not take.
        r->fib6_nh[0].nh_common.nhc_dev = nullptr; // the test device holds no count
        fib6_request_info info{};
        info.nl_net = net();
        local_bh_disable();
        EXPECT_EQ(fib6_tree_del(r, &info), 0);
        local_bh_enable();
        fib6_info_release(r);
        ip6_rcu_settle();
    }

    static route_flow flow()
    {
        route_flow fl;
        // Clears every byte, so parts of the flow that are not set below cannot influence the
        // lookup.
        memset(&fl, 0, sizeof(fl));
        memcpy(fl.ip6.saddr, LOCAL6.bytes, 16);
        memcpy(fl.ip6.daddr, PEER6.bytes, 16);
        fl.ip6.flowi6_proto = IPPROTO_UDP;
        return fl;
    }
    dst *lookup(int flags = 0)
    {
        route_flow fl = flow();
        // xfrm_lookup uses up the reference it is given, so rt gets one more first. The caller
        // releases the result.
        dst_hold(&rt->dst);
        return xfrm_lookup(net(), &rt->dst, &fl, nullptr, flags);
    }

    // LOCAL6 -> PEER6 of total bytes, optionally with an 8-byte hop-by-hop
    // header first, then UDP; its route d (the packet takes a reference).
    skbuff *packet_on(dst *d, unsigned int total, u8 tclass = 0, bool hop_by_hop = false)
    {
        skbuff *skb = linear(total, 160);
        skb_reset_network_header(skb);
        ipv6hdr *h = ipv6_hdr(skb);
        memset(h, 0, sizeof(*h));
        // The traffic class straddles two bytes: 0xb8 gives 0x6b here and 0x8a in the next byte,
        // whose low half starts the flow label.
        h->version_tclass = (u8)(0x60 | (tclass >> 4));
        h->flow_lbl[0] = (u8)((tclass & 0x0f) << 4 | 0x0a);
        h->flow_lbl[1] = 0xbc;
        h->flow_lbl[2] = 0xde;
        // The IPv6 length field leaves out the 40-byte header itself.
        h->payload_len = cpu_to_be16((u16)(total - 40));
        h->hop_limit = 64;
        memcpy(h->saddr.s6_addr, LOCAL6.bytes, 16);
        memcpy(h->daddr.s6_addr, PEER6.bytes, 16);
        unsigned int off = 40;
        if (hop_by_hop) {
            // Next header 0 means hop-by-hop options. The 8-byte header then names UDP, and the
            // payload starts at 48 instead of 40.
            h->nexthdr = 0;
            u8 *e = skb->data + 40;
            memset(e, 0, 8);
            e[0] = IPPROTO_UDP;
            e[2] = 1; // PadN over the rest
            e[3] = 4;
            off = 48;
        } else {
            h->nexthdr = IPPROTO_UDP;
        }
        // Each byte holds the low 8 bits of its own offset, so a shifted or lost byte shows up in
        // a comparison. It is not a real UDP header.
        for (unsigned int i = off; i < total; i++)
            skb->data[i] = (u8)i;
        skb_set_transport_header(skb, (int)off);
        // Leftover flags here could make the output path take the packet for one that was already
        // transformed.
        memset(skb->control_block, 0, sizeof(skb->control_block));
        skb->protocol = cpu_to_be16(0x86DD);
        // skb_dst_set hands this reference to the packet, and freeing the packet drops it.
        dst_hold(d);
        skb_dst_set(skb, d);
        return skb;
    }
};

// An ESP packet PEER6 -> daddr: IPv6 header with the given traffic class,
// flow label and hop limit, SPI, sequence, the inner bytes, the trailer.
skbuff *esp6_packet(net_device *dev, dst *d, const xfrm_address &daddr, u32 spi, u32 seq,
                    const std::vector<u8> &inner, u8 nexthdr, u8 tclass, u8 hop_limit)
{
    // 40 bytes of IPv6 header, 8 of ESP header and 2 of trailer surround the inner bytes, the
    // layout that kt6_input takes apart.
    const unsigned int total = 40 + 8 + (unsigned int)inner.size() + 2;
    skbuff *skb = Xfrm6Paths::linear(total, 96);
    skb_reset_network_header(skb);
    u8 *h = skb->data;
    memset(h, 0, 40);
    h[0] = (u8)(0x60 | (tclass >> 4));
    h[1] = (u8)(((tclass & 0x0f) << 4) | 0x0a);
    h[2] = 0xbc;
    h[3] = 0xde;
    const __be16 plen = cpu_to_be16((u16)(total - 40));
    memcpy(h + 4, &plen, 2);
    h[6] = 50;
    h[7] = hop_limit;
    memcpy(h + 8, PEER6.bytes, 16);
    memcpy(h + 24, daddr.bytes, 16);
    const __be32 nspi = cpu_to_be32(spi), nseq = cpu_to_be32(seq);
    memcpy(h + 40, &nspi, 4);
    memcpy(h + 44, &nseq, 4);
    if (!inner.empty())
        memcpy(h + 48, inner.data(), inner.size());
    h[48 + inner.size()] = 0;
    h[49 + inner.size()] = nexthdr;
    memset(skb->control_block, 0, sizeof(skb->control_block));
    // The offset of the next-header byte within the IPv6 header, which the receive path needs to
    // find and rewrite it.
    IP6CB(skb)->nhoff = 6;
    skb->protocol = cpu_to_be16(0x86DD);
    // A protocol handler receives the packet with the data already behind the IPv6 header; the
    // network header still marks its start.
    __skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    skb->dev = dev;
    dst_hold(d);
    skb_dst_set(skb, d);
    return skb;
}

// Tunnel mode hands the inner packet on with the outer CE mark; BEET
// rebuilds an IPv6 header from the outer one and the selector.
TEST_F(Xfrm6Paths, tunnel_and_beet_input_restore_the_inner_ipv6_packet)
{
    xfrm_state *t = add_state(XFRM_MODE_TUNNEL, 0x6701, LOCAL6, PEER6);
    xfrm_state *b = add_state(XFRM_MODE_BEET, 0x6702, LOCAL6, PEER6);
    // These differ from the outer addresses, so the check below can tell that BEET took the
    // rebuilt header's addresses from the selector.
    b->sel.saddr = GW_PEER6;
    b->sel.daddr = GW_LOCAL6;
    std::vector<u8> udp(20);
    for (size_t i = 0; i < udp.size(); i++)
        udp[i] = (u8)(0x40 + i);

    std::vector<u8> inner(40, 0);
    inner[0] = 0x60;
    inner[1] = 0x20; // ECT(0)
    inner[5] = (u8)udp.size();
    inner[6] = IPPROTO_UDP;
    inner[7] = 63;
    memcpy(&inner[8], GW_PEER6.bytes, 16);
    memcpy(&inner[24], GW_LOCAL6.bytes, 16);
    inner.insert(inner.end(), udp.begin(), udp.end());

    // The queue may already hold packets, so the checks count from here.
    const u32 before = skb_queue_len(&softnet.input_pkt_queue);
    // The outer class 0x03 is a congestion mark. The inner packet came with ECT(0), so its second
    // byte must change from 0x20 to 0x30 and nothing else may.
    ASSERT_EQ(xfrm6_rcv(esp6_packet(dev, &rt->dst, LOCAL6, 0x6701, 1, inner, 41, 0x03, 50)), 0);
    ASSERT_EQ(skb_queue_len(&softnet.input_pkt_queue), before + 1);
    skbuff *tun = skb_peek_tail(&softnet.input_pkt_queue);
    // BEET carries no inner IPv6 header, so the class 0xb8, the flow label and the hop limit 33
    // must all come from the outer one: the first bytes become 0x6b and 0x8a.
    ASSERT_EQ(xfrm6_rcv(esp6_packet(dev, &rt->dst, LOCAL6, 0x6702, 1, udp, IPPROTO_UDP, 0xb8, 33)), 0);
    ASSERT_EQ(skb_queue_len(&softnet.input_pkt_queue), before + 2);
    skbuff *got = skb_peek_tail(&softnet.input_pkt_queue);
    EXPECT_EQ(tun->protocol, cpu_to_be16(0x86DD));
    EXPECT_EQ(tun->data, skb_network_header(tun));
    ASSERT_EQ(tun->len, inner.size());
    std::vector<u8> want = inner;
    want[0] = 0x60;
    want[1] = 0x30; // CE carried inside
    EXPECT_EQ(std::vector<u8>(tun->data, tun->data + tun->len), want);
    ASSERT_NE(skb_sec_path(tun), nullptr);
    // The security path records which state unwrapped the packet.
    EXPECT_EQ(skb_sec_path(tun)->xvec[0], t);

    const u8 *h = got->data;
    EXPECT_EQ(got->protocol, cpu_to_be16(0x86DD));
    EXPECT_EQ(h, skb_network_header(got));
    ASSERT_EQ(got->len, 40u + udp.size());
    EXPECT_EQ(h[0], 0x6b);
    EXPECT_EQ(h[1], 0x8a);
    EXPECT_EQ(be16_at(h + 2), 0xbcde);
    EXPECT_EQ(be16_at(h + 4), udp.size());
    EXPECT_EQ(h[6], IPPROTO_UDP);
    EXPECT_EQ(h[7], 33);
    EXPECT_EQ(memcmp(h + 8, GW_PEER6.bytes, 16), 0);
    EXPECT_EQ(memcmp(h + 24, GW_LOCAL6.bytes, 16), 0);
    EXPECT_EQ(std::vector<u8>(h + 40, h + got->len), udp);
    ASSERT_NE(skb_sec_path(got), nullptr);
    EXPECT_EQ(skb_sec_path(got)->xvec[0], b);
}

TEST_F(Xfrm6Paths, tunnel_output_wraps_the_packet_in_an_outer_ipv6_header)
{
    xfrm_state *t = add_state(XFRM_MODE_TUNNEL, 0x6601, GW_PEER6, GW_LOCAL6);
    add_policy(XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6);
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    // The result must be a bundle on top of the route and not the plain route itself.
    ASSERT_NE(d, &rt->dst);
    EXPECT_EQ(d->ops->family, 10);
    EXPECT_EQ(memcmp(last_lookup_d.bytes, GW_PEER6.bytes, 16), 0);
    struct {
        u8 inner_tc, flags, want_tc;
    } cases[] = {
        {0x03, 0, 0x02}, // CE leaves as ECT(0)
        {0xb9, 0, 0xb9}, // DSCP and ECT(1) are copied
        {0xbb, 1, 0xb8}, // no ECN: the field is cleared
    };
    u32 seq = 0;
    for (auto &c : cases) {
        // Changed on the live state between packets that share one bundle, so the flag has to be
        // read for each packet.
        t->props.flags = c.flags;
        skbuff *skb = packet_on(d, 200, c.inner_tc);
        const std::vector<u8> inner(skb->data, skb->data + 200);
        ASSERT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
        ASSERT_EQ(out.size(), 1u);
        skbuff *o = out[0];
        out.clear();
        const u8 *h = skb_network_header(o);
        EXPECT_EQ(o->data, h);
        EXPECT_EQ(h[0] >> 4, 6);
        // Joins the two halves again: bytes 0x6b and 0x9a give 0xb9.
        const u8 tc = (u8)(((h[0] & 0x0f) << 4) | (h[1] >> 4));
        EXPECT_EQ(tc, c.want_tc) << (int)c.inner_tc;
        EXPECT_EQ(h[1] & 0x0f, 0x0a); // the inner flow label is kept
        EXPECT_EQ(be16_at(h + 2), 0xbcde);
        EXPECT_EQ(be16_at(h + 4), 8u + 200u + 2u);
        EXPECT_EQ(h[6], 50);
        EXPECT_EQ(h[7], 17); // the outer route's hop limit
        EXPECT_EQ(memcmp(h + 8, GW_LOCAL6.bytes, 16), 0);
        EXPECT_EQ(memcmp(h + 24, GW_PEER6.bytes, 16), 0);
        EXPECT_EQ(be32_at(h + 40), 0x6601u);
        // The sequence starts at 1 and keeps counting across the three cases, because they share
        // one state.
        EXPECT_EQ(be32_at(h + 44), ++seq);
        // The inner packet begins after 40 + 8 bytes and must come through unchanged, including
        // its own congestion bits.
        EXPECT_EQ(std::vector<u8>(h + 48, h + 248), inner);
        EXPECT_EQ(o->len, 40u + 8u + 200u + 2u);
        EXPECT_EQ(h[o->len - 1], 41); // IPv6 in IPv6
        EXPECT_EQ(skb_dst(o), &tun_rt->dst);
        EXPECT_TRUE(IP6CB(o)->flags & IP6SKB_XFRM_TRANSFORMED);
        kfree_skb(o);
    }
    t->props.flags = 0;
    dst_release(d);
    EXPECT_EQ(kt6_outputs, 3);
}

// The transform's header goes after the hop-by-hop header, which then
// names it; without one it follows the IPv6 header.
TEST_F(Xfrm6Paths, transport_output_inserts_the_header_after_the_unfragmentable_part)
{
    add_state(XFRM_MODE_TRANSPORT, 0x6602, PEER6, LOCAL6);
    // Empty template addresses leave the endpoints to the flow, so the state for PEER6 and LOCAL6
    // is the one that matches.
    add_policy(XFRM_MODE_TRANSPORT, xfrm_address{}, xfrm_address{});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    for (bool hbh : {false, true}) {
        // The length of the part that stays in front of the new header: the IPv6 header, plus the
        // 8-byte hop-by-hop header if there is one.
        const unsigned int keep = hbh ? 48 : 40;
        skbuff *skb = packet_on(d, 120, 0, hbh);
        const std::vector<u8> front(skb->data, skb->data + keep);
        const std::vector<u8> rest(skb->data + keep, skb->data + 120);
        ASSERT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
        ASSERT_EQ(out.size(), 1u);
        skbuff *o = out[0];
        out.clear();
        const u8 *h = o->data;
        EXPECT_EQ(h, skb_network_header(o));
        EXPECT_EQ(o->len, 120u + 8u + 2u);
        EXPECT_EQ(be16_at(h + 4), 120u + 8u + 2u - 40u);
        EXPECT_EQ(h[6], hbh ? 0 : 50);
        if (hbh) {
            EXPECT_EQ(h[40], 50);
            // Only the first byte of the hop-by-hop header may change; the other 7 stay as they
            // were.
            EXPECT_EQ(memcmp(h + 41, front.data() + 41, 7), 0);
        }
        EXPECT_EQ(memcmp(h + 8, front.data() + 8, 32), 0);
        EXPECT_EQ(be32_at(h + keep), 0x6602u);
        EXPECT_EQ(std::vector<u8>(h + keep + 8, h + keep + 8 + rest.size()), rest);
        EXPECT_EQ(h[o->len - 1], IPPROTO_UDP);
        // Transport mode keeps the original endpoints, so the packet leaves by the flow's own
        // route and not by tun_rt.
        EXPECT_EQ(skb_dst(o), &rt->dst);
        kfree_skb(o);
    }
    dst_release(d);
}

TEST_F(Xfrm6Paths, beet_output_carries_the_inner_fields_in_one_header)
{
    add_state(XFRM_MODE_BEET, 0x6603, GW_PEER6, GW_LOCAL6);
    add_policy(XFRM_MODE_BEET, GW_PEER6, GW_LOCAL6);
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    skbuff *skb = packet_on(d, 100, 0xb8);
    const std::vector<u8> payload(skb->data + 40, skb->data + 100);
    ASSERT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
    ASSERT_EQ(out.size(), 1u);
    const u8 *h = out[0]->data;
    // The inner 40-byte header is replaced and not carried: 110 bytes, where tunnel mode would
    // make 150 of the same packet.
    EXPECT_EQ(out[0]->len, 40u + 8u + 60u + 2u);
    EXPECT_EQ(h[0], 0x6b);
    EXPECT_EQ(h[1], 0x8a);
    EXPECT_EQ(h[6], 50);
    EXPECT_EQ(h[7], 64); // the inner hop limit
    EXPECT_EQ(memcmp(h + 8, GW_LOCAL6.bytes, 16), 0);
    EXPECT_EQ(memcmp(h + 24, GW_PEER6.bytes, 16), 0);
    EXPECT_EQ(std::vector<u8>(h + 48, h + 108), payload);
    // The trailer names UDP itself, since no IPv6 header is inside.
    EXPECT_EQ(h[109], IPPROTO_UDP);
    dst_release(d);
}

// Too big for the tunnel: fragmented by IPv6 before the transform, or
// passed whole when it is already a fragment of ESP.
TEST_F(Xfrm6Paths, tunnel_too_big_is_fragmented_first_unless_a_fragment_of_esp)
{
    add_state(XFRM_MODE_TUNNEL, 0x6604, GW_PEER6, GW_LOCAL6);
    add_policy(XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6);
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    const unsigned int mtu = dst_mtu(d);
    // The route's 1500 less the outer IPv6 and ESP headers.
    EXPECT_EQ(mtu, 1500u - 48u);

    // A sender that allows local fragmentation: IPv6 cuts the packet
    // first and each fragment is transformed alone. Fragment ids need
    // non-zero random draws.
    seam_key_random = true;
    // 2960 bytes lie behind the IPv6 header. A fragment has 1452 - 48 = 1404 bytes of room,
    // rounded down to 1400 as a multiple of 8, so three fragments are needed: 1400, 1400 and 160.
    skbuff *skb = packet_on(d, 3000);
    skb->df_ignore = 1;
    EXPECT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
    seam_key_random = false;
    ASSERT_GE(out.size(), 3u);
    unsigned int carried = 0;
    for (skbuff *o : out) {
        const u8 *oh = o->data;
        EXPECT_EQ(oh[6], 50);
        EXPECT_LE(o->len, 1500u);
        EXPECT_EQ(oh[48 + 6], 44); // each carries an inner fragment
        // The inner length field also counts the 8-byte fragment header, which is not payload. The
        // sum must come back to 2960.
        carried += be16_at(oh + 48 + 4) - 8u;
        kfree_skb(o);
    }
    out.clear();
    EXPECT_EQ(carried, 3000u - 40u);

    // Too big, an ESP fragment still passes whole.
    skb = packet_on(d, 3000);
    u8 *h = skb->data;
    // Next header 44 is the fragment header, and its own first byte then names ESP. That pair
    // makes the output skip the size check, so 3050 bytes leave over a route of 1500.
    h[6] = 44;
    h[40] = 50;
    ASSERT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->len, 40u + 8u + 3000u + 2u);
    dst_release(d);
}

// With larval drop and no state the route becomes a discard route that
// keeps nothing of the original but its addresses.
TEST_F(Xfrm6Paths, missing_state_gives_a_discard_route)
{
    add_policy(XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6);
    memcpy(rt->rt6i_gateway, GW_PEER6.bytes, 16);
    // Two flags go in, and only the gateway flag may come out in the discard route.
    rt->rt6i_flags = RTF_GATEWAY | RTF_PCPU;
    const int refs = atomic_read(&rt->dst.__refcnt);
    route_flow fl = flow();
    // The lookup uses up this reference, so the count must be back at refs afterwards.
    dst_hold(&rt->dst);
    dst *d = xfrm_lookup_route(net(), &rt->dst, &fl, nullptr, 0);
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_NE(d, &rt->dst);
    EXPECT_EQ(atomic_read(&rt->dst.__refcnt), refs);
    EXPECT_EQ(d->ops, &ip6_dst_blackhole_ops);
    auto *b = container_of(d, ipv6_route, dst);
    EXPECT_EQ(memcmp(b->rt6i_gateway, GW_PEER6.bytes, 16), 0);
    EXPECT_EQ(b->rt6i_flags, RTF_GATEWAY);
    EXPECT_EQ(d->dev, net()->loopback_dev);
    // A null answer means that the route is not to be kept, so a holder looks it up again and can
    // get the real bundle once a state exists.
    EXPECT_EQ(d->ops->check(d, 0), nullptr);
    skbuff *skb = packet_on(d, 100);
    // The discard route reports success and drops the packet, so nothing reaches out.
    EXPECT_EQ(d->output(net(), nullptr, skb), 0);
    EXPECT_TRUE(out.empty());
    dst_release(d);

    // Without a discard-route builder the lookup fails instead of calling
    // through a null slot.
    auto *saved = ops6->blackhole_route;
    ops6->blackhole_route = nullptr;
    dst_hold(&rt->dst);
    d = xfrm_lookup_route(net(), &rt->dst, &fl, nullptr, 0);
    // Put back before the checks, because the record is shared with the tests that follow.
    ops6->blackhole_route = saved;
    EXPECT_EQ(PTR_ERR(d), -EINVAL);
    // The failed lookup also used up the reference it was given.
    EXPECT_EQ(atomic_read(&rt->dst.__refcnt), refs);
}

// The glue registers its four records once, refuses a second policy
// record, and leaves no trace after its exit.
TEST_F(Xfrm6Paths, glue_registers_once_and_unregisters_everything)
{
    const xfrm_state_afinfo *st = xfrm_state_afinfo_get_rcu(10);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->proto, 41);
    EXPECT_EQ(st->output, xfrm6_output);
    EXPECT_EQ(st->local_error, xfrm6_local_error_report);
    EXPECT_EQ(xfrm6_policy_glue_init(), -EEXIST);
    // The refused second registration must not have replaced the first record.
    EXPECT_EQ(xfrm_policy_afinfo_get_rcu(10), ops6);
    xfrm_ns_state *xn = xfrm_ns(net());
    EXPECT_EQ(xn->bundle_ops6.gc_thresh, 32768u);
    EXPECT_EQ(xn->bundle_ops6.check, xfrm_bundle_validate);
    ASSERT_NE(xn->sysctl6_table, nullptr);
    EXPECT_STREQ(xn->sysctl6_table[0].name, "xfrm6_gc_thresh");
    // The setting points straight at the threshold of this namespace, so writing it takes effect
    // without a copy.
    EXPECT_EQ(xn->sysctl6_table[0].data, &xn->bundle_ops6.gc_thresh);
    EXPECT_NE(xn->sysctl6_hdr, nullptr);

    // The glue leaves and comes back with its real lookup in place; the test's version goes in
    // again at the end, as TearDown expects.
    ops6->route_lookup = saved_lookup;
    xfrm6_subsys_exit();
    EXPECT_EQ(xfrm_policy_afinfo_get_rcu(10), nullptr);
    EXPECT_EQ(xfrm_state_afinfo_get_rcu(10), nullptr);
    EXPECT_EQ(xn->sysctl6_hdr, nullptr);
    xfrm_address a = {};
    // With the IPv6 record gone, a route lookup for family 10 fails with an error and does not
    // call through an empty slot.
    EXPECT_EQ(PTR_ERR(__xfrm_dst_lookup(net(), 0, 0, nullptr, &a, 10, 0)), -EAFNOSUPPORT);

    ASSERT_EQ(xfrm6_subsys_init(), 0);
    ASSERT_EQ(xfrm_policy_afinfo_get_rcu(10), ops6);
    ops6->route_lookup = t_lookup;
}

TEST_F(Xfrm6Paths, source_choice_without_a_route_is_unreachable)
{
    // A recognisable value, so that a failed choice that still wrote to the source would be
    // noticed.
    xfrm_address src = v6(7, 7);
    ASSERT_NE(saved_lookup, nullptr);
    // t_lookup would have answered with tun_rt, so this result also shows that the choice does its
    // own routing and bypasses the replaced slot.
    EXPECT_EQ(ops6->source_choice(net(), 0, &src, &PEER6, 0), -EHOSTUNREACH);
    EXPECT_EQ(memcmp(src.bytes, v6(7, 7).bytes, 16), 0);
    EXPECT_TRUE(IS_ERR(saved_lookup(net(), 0, 0, nullptr, &PEER6, 0)));
}

// With a route, the source is the address of the route's device; a device
// without a usable address fails the choice and leaves the source alone.
TEST_F(Xfrm6Paths, source_choice_takes_the_route_device_address_or_fails)
{
    fib6_info *r = add_fib_route(PEER6);
    ASSERT_NE(r, nullptr);
    // Taken before any lookup and compared again after the route is gone, so a lookup that kept
    // the device's IPv6 record would show as a difference.
    const int refs = ipv6_fake_route_refs(dev);

    dst *found = saved_lookup(net(), 0, 0, nullptr, &PEER6, 0);
    ASSERT_FALSE(IS_ERR(found));
    EXPECT_EQ(found->dev, dev);
    dst_release(found);

    xfrm_address src = v6(7, 7);
    // The route is found this time, but its device has no address to offer yet.
    EXPECT_EQ(ops6->source_choice(net(), 0, &src, &PEER6, 0), -EHOSTUNREACH);
    EXPECT_EQ(memcmp(src.bytes, v6(7, 7).bytes, 16), 0);
    std::array<u8, 16> mine;
    memcpy(mine.data(), GW_LOCAL6.bytes, 16);
    ipv6_fake_conf(dev)->addrs.push_back(mine);
    EXPECT_EQ(ops6->source_choice(net(), 0, &src, &PEER6, 0), 0);
    EXPECT_EQ(memcmp(src.bytes, GW_LOCAL6.bytes, 16), 0);

    del_fib_route(r);
    EXPECT_EQ(ipv6_fake_route_refs(dev), refs) << "a lookup kept the device record";
}

// A departing device's IPv6 record is swapped for loopback's on every
// entry that carries a state, and those children move to loopback.
TEST_F(Xfrm6Paths, unregistering_the_device_moves_bundle_entries_to_loopback)
{
    net_device *lo = net()->loopback_dev;
    ASSERT_NE(lo, nullptr);
    inet6_dev *own = &ipv6_fake_conf(dev)->idev, *lo_idev = &ipv6_fake_conf(lo)->idev;
    add_state(XFRM_MODE_TRANSPORT, 0x6611, PEER6, LOCAL6);
    add_state(XFRM_MODE_TUNNEL, 0x6612, GW_PEER6, GW_LOCAL6);
    // The first template is innermost, so the bundle is a chain: d for transport, its child for
    // the tunnel, and tun_rt at the end.
    add_policy_tmpls({{XFRM_MODE_TRANSPORT, {}, {}}, {XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6}});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    dst *child = xfrm_dst_child(d);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->xfrm, nullptr);
    ASSERT_EQ(xfrm_dst_child(child), &tun_rt->dst);
    auto idev_of = [](dst *e) { return xfrm_bundle_rt6(xfrm_bundle_of(e))->rt6i_idev; };
    EXPECT_EQ(idev_of(d), own);
    EXPECT_EQ(idev_of(child), own);
    EXPECT_EQ(child->dev, dev);
    // Counted once the bundle exists, so the differences below come from the move alone.
    const int dev_refs = ipv6_fake_route_refs(dev), lo_refs = ipv6_fake_route_refs(lo);

    // The last argument tells whether the device is being unregistered. Both that and a matching
    // device are needed before anything moves.
    d->ops->ifdown(d, dev, 0); // only going down: nothing moves
    d->ops->ifdown(d, lo, 1);  // another device leaving
    EXPECT_EQ(idev_of(d), own);
    EXPECT_EQ(idev_of(child), own);
    EXPECT_EQ(child->dev, dev);

    d->ops->ifdown(d, dev, 1);
    EXPECT_EQ(idev_of(d), lo_idev);
    EXPECT_EQ(idev_of(child), lo_idev);
    EXPECT_EQ(child->dev, lo);
    EXPECT_EQ(tun_rt->dst.dev, dev) << "the plain route below is not the bundle's";
    // One reference for each of the two bundle entries leaves the device's record and goes to
    // loopback's.
    EXPECT_EQ(ipv6_fake_route_refs(dev), dev_refs - 2);
    EXPECT_EQ(ipv6_fake_route_refs(lo), lo_refs + 2);
    dst_release(d);
}

// Too big for the tunnel from a local sender: a don't-fragment UDP or raw
// socket gets a path-MTU notice, another IPv6 socket an error report with
// the MTU, an IPv4 socket nothing; the packet is never sent.
TEST_F(Xfrm6Paths, too_big_tunnel_packet_from_a_local_socket_reports_the_mtu)
{
    add_state(XFRM_MODE_TUNNEL, 0x6621, GW_PEER6, GW_LOCAL6);
    add_policy(XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6);
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    const u32 mtu = dst_mtu(d);
    proto prot{};
    // One size serves every case, large enough for the IPv6 part that inet6_sk_slot finds inside
    // the socket.
    prot.obj_size = sizeof(raw6_socket);
    struct {
        u16 family;
        u8 protocol, type;
        bool dontfrag, want_notice, want_error;
    } cases[] = {
        {10, 17, 2, true, true, false},  // UDP, don't fragment
        {10, 255, 3, true, true, false}, // raw
        {10, 17, 2, false, false, true}, // UDP allowing fragments
        {10, 6, 1, true, false, true},   // a stream socket's flag does not count
        {2, 17, 2, true, false, false},  // IPv4 socket
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << " protocol " << (int)c.protocol);
        sock *sk = sk_alloc(&init_net, c.family, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        sk->sk_type = c.type;
        sk->sk_protocol = c.protocol;
        ipv6_sock_info *np = nullptr;
        if (c.family == 10) {
            // This socket is not opened through the IPv6 code, so the link to its IPv6 part is
            // made by hand before inet6_sk can be used.
            inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
            np = inet6_sk(sk);
            np->dontfrag = c.dontfrag;
            // The socket must have asked for error reports and for path-MTU notices. With both on
            // in every IPv6 case, only the type, protocol and don't-fragment setting decide which
            // one arrives.
            np->recverr = 1;
            np->rxopt |= IPV6_RXOPT_RXPMTU;
        }
        skbuff *skb = packet_on(d, 3000);
        skb->sk = sk;
        EXPECT_EQ(skb_dst(skb)->output(net(), nullptr, skb), -EMSGSIZE);
        EXPECT_TRUE(out.empty());
        skbuff *notice = np ? np->rxpmtu : nullptr;
        EXPECT_EQ(notice != nullptr, c.want_notice);
        if (notice) {
            EXPECT_EQ(memcmp(ipv6_hdr(notice)->daddr.s6_addr, PEER6.bytes, 16), 0);
            u32 got;
            memcpy(&got, notice->control_block + 28, 4); // after the address record
            EXPECT_EQ(got, mtu);
            // The test takes the notice over, and clearing the pointer keeps the socket's own
            // teardown from freeing it a second time.
            kfree_skb(notice);
            np->rxpmtu = nullptr;
        }
        skbuff *err = skb_peek(&sk->sk_error_queue);
        EXPECT_EQ(err != nullptr, c.want_error);
        if (err) {
            const auto *rec = reinterpret_cast<const skb_err_record *>(err->control_block);
            EXPECT_EQ(rec->ee.ee_errno, (u32)EMSGSIZE);
            EXPECT_EQ(rec->ee.ee_origin, SO_EE_ORIGIN_LOCAL);
            EXPECT_EQ(rec->ee.ee_info, mtu);
            EXPECT_EQ(memcmp(ipv6_hdr(err)->daddr.s6_addr, PEER6.bytes, 16), 0);
            EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        }
        skb_queue_purge(&sk->sk_error_queue);
        sock_put(sk);
    }
    dst_release(d);
}

// A forwarded packet through a tunnel whose route allows less than IPv6's
// minimum: up to 1280 bytes pass, more gets packet-too-big carrying 1280.
TEST_F(Xfrm6Paths, forwarded_packet_too_big_gets_packet_too_big_with_at_least_1280)
{
    // Replaces the outer route before the lookup builds the bundle: 1000 - 48 leaves 952, below
    // the IPv6 minimum. The earlier route stays in routes6 for TearDown.
    tun_rt = make_route6(1000, 17);
    add_state(XFRM_MODE_TUNNEL, 0x6631, GW_PEER6, GW_LOCAL6);
    add_policy(XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6);
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_LT(dst_mtu(d), 1280u);
    // Static because the hook takes a plain function, so the lambda cannot capture a local
    // variable.
    static std::vector<std::pair<u8, u8>> sent;
    sent.clear();
    seam_icmp6_send_hook = [](u8 type, u8 code) { sent.push_back({type, code}); };
    // 1280 bytes pass although the bundle reports 952, as the limit applied is the larger of the
    // two; 1281 bytes are refused.
    EXPECT_EQ(xfrm_output(nullptr, packet_on(d, 1280)), 0);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(xfrm_output(nullptr, packet_on(d, 1281)), -EMSGSIZE);
    EXPECT_EQ(out.size(), 1u);
    ASSERT_EQ(sent.size(), 1u);
    // ICMPv6 type 2 code 0 is packet too big.
    EXPECT_EQ(sent[0], (std::pair<u8, u8>{2, 0}));
    EXPECT_EQ(seam_icmp6_last_info, 1280u);
    seam_icmp6_send_hook = nullptr;
    dst_release(d);
}

// Route optimisation puts its header where transport mode would, after
// the hop-by-hop header, adds no trailer, and marks the state used.
TEST_F(Xfrm6Paths, route_optimisation_inserts_its_header_and_marks_the_state_used)
{
    // SetUp clears only the ESP transform's counter.
    ro_outputs = 0;
    xfrm_state *x = add_state(XFRM_MODE_ROUTEOPTIMIZATION, 0, PEER6, LOCAL6, &ro_type);
    // The template names protocol 60, that of ro_type, in place of the default 50.
    add_policy_tmpls({{XFRM_MODE_ROUTEOPTIMIZATION, {}, {}, 60}});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_NE(d, &rt->dst);
    // A value that no clock reading gives, so the range check below proves that the output wrote
    // it.
    x->lastused = -1;
    skbuff *skb = packet_on(d, 120, 0, true);
    const std::vector<u8> front(skb->data, skb->data + 48), rest(skb->data + 48, skb->data + 120);
    const s64 before = ktime_get_real_seconds();
    ASSERT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
    const s64 after = ktime_get_real_seconds();
    ASSERT_EQ(out.size(), 1u);
    skbuff *o = out[0];
    const u8 *h = o->data;
    EXPECT_EQ(h, skb_network_header(o));
    // 120 bytes plus the 8-byte header and no trailer. The length field is 128 - 40 = 88.
    ASSERT_EQ(o->len, 128u);
    EXPECT_EQ(be16_at(h + 4), 88u);
    EXPECT_EQ(h[6], 0);  // hop-by-hop stays first
    EXPECT_EQ(h[40], 60); // and now names the new header
    EXPECT_EQ(memcmp(h + 41, front.data() + 41, 7), 0);
    EXPECT_EQ(memcmp(h + 8, front.data() + 8, 32), 0);
    EXPECT_EQ(h[48], IPPROTO_UDP);
    // The old payload moved from offset 48 to 56 to make room.
    EXPECT_EQ(std::vector<u8>(h + 56, h + 128), rest);
    EXPECT_EQ(ro_outputs, 1);
    EXPECT_GE(x->lastused, before);
    EXPECT_LE(x->lastused, after);
    dst_release(d);
}

// Connected sockets keep route copies: a new IPv6 policy renumbers every
// node of the IPv6 trees so each copy's next check fails and the lookup,
// with the policy, runs again. An IPv4 policy leaves them alone.
TEST_F(Xfrm6Paths, a_new_ipv6_policy_invalidates_cached_ipv6_routes)
{
    const fib6_node *root = &fib6_net(net())->fib6_main_tbl->tb6_root;
    // Asking for a number uses one up, so the insert must take before + 1 and the next question
    // gives before + 2.
    const int before = fib6_new_sernum(net());
    add_policy(XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6);
    EXPECT_EQ(root->fn_sernum, before + 1);
    EXPECT_EQ(fib6_new_sernum(net()), before + 2) << "one renumbering per insert";

    xfrm_policy *p = xfrm_policy_alloc(net(), GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    // Built by hand, because add_policy_tmpls makes IPv6 policies only.
    p->family = 2;
    p->selector.family = 2;
    p->action = XFRM_POLICY_BLOCK;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
    policies.push_back(p);
    EXPECT_EQ(root->fn_sernum, before + 1);
    // Only the question itself used a number, so the IPv4 insert took none.
    EXPECT_EQ(fib6_new_sernum(net()), before + 3);
}

// Netfilter's re-route of a local packet consults the output policies
// too, unless the packet was already transformed.
TEST_F(Xfrm6Paths, netfilter_reroute_of_a_local_packet_takes_the_bundle)
{
    // The re-route does a real lookup in the tables, so PEER6 needs an entry there; t_lookup
    // serves only the outer address.
    fib6_info *r = add_fib_route(PEER6);
    ASSERT_NE(r, nullptr);
    xfrm_state *x = add_state(XFRM_MODE_TUNNEL, 0x6641, GW_PEER6, GW_LOCAL6);
    add_policy(XFRM_MODE_TUNNEL, GW_PEER6, GW_LOCAL6);
    for (bool transformed : {false, true}) {
        skbuff *skb = packet_on(&rt->dst, 100);
        skb->dev = dev;
        // The flag that the output path sets after a transform. Without this exception a tunnelled
        // packet would be wrapped again.
        if (transformed)
            IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
        ASSERT_EQ(ip6_route_me_harder(net(), nullptr, skb), 0);
        ASSERT_NE(skb_dst(skb), nullptr);
        // A bundle carries its state and a plain route carries none, which tells the two results
        // apart.
        EXPECT_EQ(skb_dst(skb)->xfrm, transformed ? nullptr : x);
        EXPECT_EQ(skb_dst(skb)->dev, dev);
        // Drops the packet's route before the table entry is removed.
        kfree_skb(skb);
    }
    del_fib_route(r);
}

} // namespace
