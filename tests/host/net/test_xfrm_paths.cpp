// IPsec bundles, the output and the input paths over a test transform: a
// null ESP that writes SPI, sequence and a two-byte trailer and checks
// nothing, on routes of a private operation table.
#include "ip_out_test.h"
#include "seam/seam_ipv4_rx.h"
#include <net/xfrm_dst.h>
#include <net/xfrm_check.h>
#include <net/netfilter.h>
#include <net/ipv6.h>
#include <net/dev_path.h>
#include <morvu/timer.h>
#include <morvu/interrupt.h>
#include <morvu/err.h>
#include "seam/seam_workqueue.h"
#include "seam/seam_keys.h"


namespace {

// Drives IPsec bundle building, packet output and packet input with a transform that adds and
// strips ESP framing but does no cryptography. Output tests add states and a policy, look up a
// bundle, send a datagram through its output function and inspect what reached the recorder. Input
// tests build an ESP packet, feed it to the receive function, run the reinjection queue by hand
// and inspect what the route delivered. The transform, the route lookup and the recorders are
// plain functions, so they share state through globals and a static pointer to the running
// fixture. SetUp resets that state, and TearDown releases packets first, then policies, then
// states.
struct kt_record {
    int outputs = 0, inputs = 0;
    bool async_input = false;
    // Packets taken over by the asynchronous path. A test that resumes one must remove it from
    // here first, because TearDown frees whatever is left.
    std::vector<skbuff *> parked;
} kt;

// Expects the transport header to mark the slot for the ESP header and the mac header to mark the
// byte naming the next protocol. That byte is saved before it is overwritten, since its old value
// belongs in the trailer. On return the data starts at the IP header, and the packet has grown by
// the two trailer bytes.
int kt_output(xfrm_state *x, skbuff *skb)
{
    kt.outputs++;
    u8 *esph = skb_transport_header(skb);
    u8 *proto = skb_mac_header(skb);
    const u8 nexthdr = *proto;
    *proto = IPPROTO_ESP_X;
    // Moves the data pointer back over the headers to the network header. The distance is computed
    // because it depends on mode and nesting.
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    // The SPI is stored in network order already and is copied raw, unlike the sequence number,
    // which needs converting.
    memcpy(esph, &x->id.spi, 4);
    const __be32 seq = cpu_to_be32(xfrm_seq_cb(skb)->low);
    memcpy(esph + 4, &seq, 4);
    // The trailer is a pad length of 0 followed by the next-header byte. Its size must agree with
    // the trailer_len that add_state declares.
    u8 *tr = static_cast<u8 *>(skb_put(skb, 2));
    tr[0] = 0;
    tr[1] = nexthdr;
    return 0;
}

// Called with the data at the SPI, so the length counts 8 header bytes, the payload and 2 trailer
// bytes; 10 or less means no payload. The next-header value is read from the last byte before that
// is trimmed off, and it is the return value when the work finishes at once.
int kt_input(xfrm_state *, skbuff *skb)
{
    kt.inputs++;
    // An empty payload stands for a packet that fails verification.
    if (skb->len <= 10)
        return -EBADMSG;
    const u8 nexthdr = skb->data[skb->len - 1];
    skb_trim(skb, skb->len - 2);
    __skb_pull(skb, 8);
    // Puts the transport header one IP header length before the payload. With a 20-byte header
    // that is 8 bytes beyond the old network header: the place where the IP header ends up
    // directly in front of the payload.
    skb_set_transport_header(skb, -(int)ip_hdrlen(skb));
    if (kt.async_input) {
        kt.parked.push_back(skb);
        // The packet now belongs to kt.parked. The next-header value is not kept, so the resuming
        // test has to supply it.
        return -EINPROGRESS;
    }
    return nexthdr;
}

xfrm_type make_type()
{
    xfrm_type t = {};
    t.description = "kt-null-esp";
    t.proto = IPPROTO_ESP_X;
    // Declares a transform with replay protection, matching the tests that count sequence numbers
    // and expect a repeated one to be dropped.
    t.flags = XFRM_TYPE_REPLAY_PROT;
    t.input = kt_input;
    t.output = kt_output;
    return t;
}
const xfrm_type kt_type = make_type();

__be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }
// The whole address is zeroed first, so the bytes beyond the IPv4 word have a defined value when
// the full address is copied or compared.
xfrm_address xa(__be32 a)
{
    xfrm_address x = {};
    x.a4 = a;
    return x;
}

const __be32 LOCAL = ip4(192, 0, 2, 1), PEER = ip4(198, 51, 100, 2);
// Tunnel endpoints in the output tests. The tunnel input test swaps the roles: LOCAL and PEER are
// the outer addresses there and this pair the inner ones.
const __be32 GW_LOCAL = ip4(203, 0, 113, 1), GW_PEER = ip4(203, 0, 113, 2);

struct XfrmPaths : ip_out_env {
    net_device *dev = nullptr;
    ipv4_route *rt = nullptr;     // the route flows start with
    ipv4_route *tun_rt = nullptr; // what tunnel-state lookups answer
    std::vector<xfrm_state *> states;
    // A policy stays readable through these references even after another one has replaced it in
    // the database.
    std::vector<xfrm_policy *> policies; // the allocation references
    std::vector<skbuff *> delivered;
    xfrm_policy_family_ops *ops4 = nullptr;
    // The operation table is global, so the original function is saved here and restored in
    // TearDown.
    dst *(*saved_lookup)(net_namespace *, int, int, const xfrm_address *, const xfrm_address *, u32) = nullptr;
    static inline XfrmPaths *self;
    static inline int lookups;
    static inline xfrm_address last_lookup_d;

    // Answers any query with tun_rt and hands out a fresh reference, which the caller owns. The
    // counter and the last destination let tests prove whether a new route was looked up and for
    // which endpoint.
    static dst *t_lookup(net_namespace *, int, int, const xfrm_address *, const xfrm_address *d, u32)
    {
        lookups++;
        last_lookup_d = *d;
        dst_hold(&self->tun_rt->dst);
        return &self->tun_rt->dst;
    }
    // Takes ownership of the packet; TearDown frees what has been delivered.
    static int record_in(skbuff *skb)
    {
        self->delivered.push_back(skb);
        return 0;
    }

    // The base fixture comes first because the routes and device are built on what it sets up. The
    // original route lookup is saved before it is replaced. Larval drop starts at 1, so a missing
    // state ends the lookup with an error; tests about holding packets set it to 0.
    void SetUp() override
    {
        ip_out_env::SetUp();
        self = this;
        seam_icmp_swallow = true;
        seam_icmp_count = 0;
        // The reinjection queue schedules a tasklet; the tests run the
        // queue themselves.
        softirq_boot_init();
        xfrm_subsys_init();
        xfrm4_subsys_init();
        ops4 = xfrm_policy_afinfo_get_rcu(2);
        ASSERT_NE(ops4, nullptr);
        saved_lookup = ops4->route_lookup;
        ops4->route_lookup = t_lookup;
        lookups = 0;
        rt_ops.local_out = ip_local_out_prepare;
        dev = make_dev();
        dev->mtu = 1500;
        dev->nd_net = &init_net;
        rt = make_route(dev, 1500);
        rt->dst.output = record_out;
        rt->dst.input = record_in;
        tun_rt = make_route(dev, 1500);
        tun_rt->dst.output = record_out;
        xfrm_ns(net())->sysctl_larval_drop = 1;
        kt = kt_record();
    }

    // Packets go first because they hold routes and security paths. Policies are flushed before
    // states, and the work queue and state collection then run so that deferred frees happen while
    // the routes still exist. The base fixture is torn down last.
    void TearDown() override
    {
        for (skbuff *s : kt.parked)
            kfree_skb(s);
        kt.parked.clear();
        for (skbuff *s : delivered)
            kfree_skb(s);
        delivered.clear();
        // Lets several grace periods pass, so releases deferred by the freed packets are done
        // before policies and states go.
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        xfrm_policy_flush(net(), XFRM_POLICY_TYPE_MAIN, false);
        for (xfrm_policy *p : policies)
            xfrm_pol_put(p);
        policies.clear();
        for (xfrm_state *x : states)
            xfrm_state_put(x);
        states.clear();
        xfrm_state_flush(net(), 0, false, true);
        seam_workqueue_run();
        xfrm_flush_gc();
        seam_workqueue_run();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        // Restored after the flushes, so that nothing outside this fixture ends up calling a
        // lookup that depends on self.
        ops4->route_lookup = saved_lookup;
        xfrm_ns(net())->sysctl_larval_drop = 1;
        seam_icmp_swallow = false;
        ip_out_env::TearDown();
    }

    static net_namespace *net() { return &init_net; }

    // A valid state of the test type in the database; the test keeps a
    // reference.
    xfrm_state *add_state(u8 mode, u32 spi, __be32 daddr, __be32 saddr, u32 reqid = 1)
    {
        xfrm_state *x = xfrm_state_alloc(net());
        EXPECT_NE(x, nullptr);
        x->id.daddr = xa(daddr);
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP_X;
        x->props.saddr = xa(saddr);
        x->props.family = 2;
        x->props.reqid = reqid;
        x->props.mode = mode;
        x->props.replay_window = 32;
        // 28 is a 20-byte outer IPv4 header plus 8 bytes of ESP; transport mode adds only the 8.
        // The MTU expectations below follow from this value: 1500 - 8 = 1492 for transport and
        // 1500 - 28 = 1472 for tunnel.
        x->props.header_len = mode == XFRM_MODE_TUNNEL ? 28 : 8;
        x->props.trailer_len = 2;
        x->sel.family = 2;
        x->inner_mode = *xfrm_get_mode(mode, 2);
        x->outer_mode = *xfrm_get_mode(mode, 2);
        x->type = &kt_type;
        // Comes after replay_window is set, because the replay setup works from the window size.
        EXPECT_EQ(xfrm_init_replay(x), 0);
        x->km.state = XFRM_STATE_VALID;
        EXPECT_EQ(xfrm_state_add(x), 0);
        xfrm_state_hold(x);
        states.push_back(x);
        return x;
    }

    // An output policy for everything from LOCAL, with these templates.
    xfrm_policy *add_policy(std::vector<xfrm_tmpl> tmpls, u8 action = XFRM_POLICY_ALLOW)
    {
        xfrm_policy *p = xfrm_policy_alloc(net(), GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        p->family = 2;
        p->selector.family = 2;
        p->selector.saddr = xa(LOCAL);
        p->selector.prefixlen_s = 32;
        p->action = action;
        p->xfrm_nr = (u8)tmpls.size();
        for (size_t i = 0; i < tmpls.size(); i++)
            p->xfrm_vec[i] = tmpls[i];
        p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
        p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
        EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, p, 0), 0);
        policies.push_back(p);
        return p;
    }
    // Addresses are given for tunnel templates only. A transport template leaves them zero, and
    // the state is then found by the endpoints in force at that stage of the chain. All algorithms
    // are accepted.
    static xfrm_tmpl tmpl(u8 mode, u32 reqid, __be32 d = 0, __be32 s = 0)
    {
        xfrm_tmpl t = {};
        t.id.proto = IPPROTO_ESP_X;
        t.id.daddr = xa(d);
        t.saddr = xa(s);
        t.encap_family = 2;
        t.reqid = reqid;
        t.mode = mode;
        t.allalgs = 1;
        t.aalgos = t.ealgos = t.calgos = ~0u;
        return t;
    }
    static route_flow flow(u8 proto = IPPROTO_UDP)
    {
        route_flow fl;
        memset(&fl, 0, sizeof(fl));
        fl.ip4.saddr = LOCAL;
        fl.ip4.daddr = PEER;
        fl.ip4.flowi4_proto = proto;
        return fl;
    }
    // The lookup consumes the route reference it is given, so one is taken beforehand. On success
    // the caller must release the result, which may be the same route or a bundle.
    dst *lookup(int flags = 0)
    {
        route_flow fl = flow();
        dst_hold(&rt->dst);
        return xfrm_lookup(net(), &rt->dst, &fl, nullptr, flags);
    }

    // A DF datagram LOCAL -> PEER of total bytes, its route d (the packet
    // takes a reference).
    skbuff *datagram_on(dst *d, unsigned int total, u8 tos = 0)
    {
        skbuff *skb = datagram(total, IP_DF, nullptr, 128);
        iphdr *iph = ip_hdr(skb);
        iph->saddr = LOCAL;
        iph->daddr = PEER;
        iph->tos = tos;
        ip_send_check(iph);
        dst_hold(d);
        skb_dst_set(skb, d);
        return skb;
    }

    // An ESP packet for the state at daddr: IP header, SPI, sequence, the
    // inner bytes, and the test type's trailer.
    skbuff *esp_packet(__be32 daddr, u32 spi, u32 seq, const std::vector<u8> &inner, u8 nexthdr)
    {
        // With a 48-byte inner part the total is 20 + 8 + 48 + 2 = 78.
        const unsigned int total = 20 + 8 + (unsigned int)inner.size() + 2;
        skbuff *skb = linear(total, 64);
        skb_reset_network_header(skb);
        iphdr *iph = ip_hdr(skb);
        iph->version_ihl = 0x45;
        iph->tot_len = cpu_to_be16((u16)total);
        iph->ttl = 64;
        iph->protocol = IPPROTO_ESP_X;
        iph->saddr = PEER;
        iph->daddr = daddr;
        ip_send_check(iph);
        u8 *p = skb->data + 20;
        const __be32 nspi = cpu_to_be32(spi), nseq = cpu_to_be32(seq);
        memcpy(p, &nspi, 4);
        memcpy(p + 4, &nseq, 4);
        if (!inner.empty())
            memcpy(p + 8, inner.data(), inner.size());
        p[8 + inner.size()] = 0;
        p[9 + inner.size()] = nexthdr;
        memset(skb->control_block, 0, sizeof(skb->control_block));
        // The receive function expects the data at the ESP header. The network header was recorded
        // before this pull, so the IP header can still be found.
        __skb_pull(skb, 20);
        skb_reset_transport_header(skb);
        skb->dev = dev;
        dst_hold(&rt->dst);
        // Delivery goes through this route's input function, which is record_in.
        skb_dst_set(skb, &rt->dst);
        return skb;
    }
    // Builds a UDP header with a zero checksum followed by n rising bytes from 0xa0. The length
    // field covers the header too: n = 40 gives 48, stored as 0x00 and 0x30.
    static std::vector<u8> udp_payload(unsigned int n)
    {
        std::vector<u8> v(8 + n);
        v[0] = 0x30;
        v[1] = 0x39;
        v[2] = 0x01;
        v[3] = 0xbb;
        v[4] = (u8)((8 + n) >> 8);
        v[5] = (u8)(8 + n);
        for (unsigned int i = 0; i < n; i++)
            v[8 + i] = (u8)(0xa0 + i);
        return v;
    }
    // Copies the bytes instead of dereferencing, as the position in a packet need not be aligned
    // for a 32-bit read.
    static u32 be32_at(const u8 *p)
    {
        __be32 v;
        memcpy(&v, p, 4);
        return be32_to_cpu(v);
    }
};

// ---------------------------------------------------------------------------
// Lookup and bundles

TEST_F(XfrmPaths, no_output_policy_returns_the_given_route)
{
    dst *d = lookup();
    EXPECT_EQ(d, &rt->dst);
    dst_release(d);
    EXPECT_EQ(lookups, 0);
}

TEST_F(XfrmPaths, allow_policy_without_templates_and_blocking_policy)
{
    xfrm_policy *p = add_policy({});
    // Fixes the clock for a single lookup, so the use time can be compared exactly. It is switched
    // off right away to keep other lookups on the real clock.
    seam_key_clock_set = true;
    seam_key_clock = 4242;
    dst *d = lookup();
    seam_key_clock_set = false;
    EXPECT_EQ(d, &rt->dst);
    EXPECT_EQ(p->curlft.use_time, 4242u);
    dst_release(d);

    add_policy({}, XFRM_POLICY_BLOCK); // replaces the allow policy
    // Taken before lookup() adds its own hold. An unchanged count after the error means that hold
    // was released, while one more means the keep flag left it with the caller.
    const int refs = atomic_read(&rt->dst.__refcnt);
    d = lookup();
    EXPECT_EQ(PTR_ERR(d), -EPERM);
    EXPECT_EQ(atomic_read(&rt->dst.__refcnt), refs); // released
    d = lookup(XFRM_LOOKUP_KEEP_DST_REF);
    EXPECT_EQ(PTR_ERR(d), -EPERM);
    EXPECT_EQ(atomic_read(&rt->dst.__refcnt), refs + 1); // kept for the caller
    dst_release(&rt->dst);
}

TEST_F(XfrmPaths, one_transport_template_builds_one_entry)
{
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x1001, PEER, LOCAL);
    add_policy({tmpl(XFRM_MODE_TRANSPORT, 1)});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->xfrm, x);
    // With one transport template the bundle is a single entry directly on top of the original
    // route, so child and path are the same.
    EXPECT_EQ(xfrm_dst_child(d), &rt->dst);
    EXPECT_EQ(xfrm_dst_path(d), &rt->dst);
    EXPECT_EQ(d->header_len, 8);
    EXPECT_EQ(d->trailer_len, 2);
    EXPECT_FALSE(d->flags & DST_XFRM_TUNNEL);
    EXPECT_EQ(d->dev, dev);
    EXPECT_EQ(dst_mtu(d), 1500u - 8);
    EXPECT_EQ(d->ops->check(d, 0), d);
    EXPECT_EQ(lookups, 0); // transport mode keeps the route
    dst_release(d);
}

TEST_F(XfrmPaths, tunnel_then_transport_templates_chain_two_entries)
{
    xfrm_state *t = add_state(XFRM_MODE_TUNNEL, 0x2001, GW_PEER, GW_LOCAL, 1);
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x2002, GW_PEER, GW_LOCAL, 2);
    // The templates run from the innermost transform outward. The transport template names no
    // addresses, and its state is still found at GW_PEER because the tunnel before it has switched
    // the endpoints.
    add_policy({tmpl(XFRM_MODE_TUNNEL, 1, GW_PEER, GW_LOCAL), tmpl(XFRM_MODE_TRANSPORT, 2)});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->xfrm, t);
    EXPECT_TRUE(d->flags & DST_XFRM_TUNNEL);
    dst *c = xfrm_dst_child(d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->xfrm, x);
    EXPECT_EQ(xfrm_dst_child(c), &tun_rt->dst);
    EXPECT_EQ(xfrm_dst_path(d), &tun_rt->dst);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(last_lookup_d.a4, GW_PEER);
    // An entry's header length covers itself and what lies below it: 28 + 8 = 36 at the top and 8
    // for the child. The MTU shrinks the same way, from 1500 to 1492 to 1464.
    EXPECT_EQ(d->header_len, 28 + 8);
    EXPECT_EQ(c->header_len, 8);
    EXPECT_EQ(dst_mtu(c), 1500u - 8);
    EXPECT_EQ(dst_mtu(d), 1500u - 8 - 28);
    dst_release(d);
}

TEST_F(XfrmPaths, more_than_five_templates_is_refused)
{
    std::vector<xfrm_tmpl> v;
    // The template count is what the lookup objects to; no state exists, and the error is -ENOBUFS
    // rather than the one for a missing state.
    for (int i = 0; i < 6; i++)
        v.push_back(tmpl(XFRM_MODE_TRANSPORT, 1));
    add_policy(v);
    dst *d = lookup();
    EXPECT_EQ(PTR_ERR(d), -ENOBUFS);
}

TEST_F(XfrmPaths, missing_state_with_larval_drop_gives_a_blackhole)
{
    add_policy({tmpl(XFRM_MODE_TRANSPORT, 7)});
    // Blackhole copies come from the route layer's cache, which these
    // suites do not start.
    kmem_cache *saved = ipv4_dst_blackhole_ops.kmem_cachep;
    if (!saved)
        ipv4_dst_blackhole_ops.kmem_cachep = rt_ops.kmem_cachep;
    dst *d = lookup();
    // The plain lookup reports the missing state as -EREMOTE, and xfrm_lookup_route turns that
    // code into a blackhole route the caller can use like any other.
    EXPECT_EQ(PTR_ERR(d), -EREMOTE);
    route_flow fl = flow();
    dst_hold(&rt->dst);
    d = xfrm_lookup_route(net(), &rt->dst, &fl, nullptr, 0);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->ops, &ipv4_dst_blackhole_ops);
    dst_release(d);
    // The blackhole entry is freed after a grace period and goes back to the borrowed cache, so
    // this must run before the cache pointer is restored.
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    ipv4_dst_blackhole_ops.kmem_cachep = saved;

    // Without larval drop and without queueing the caller is told to wait.
    xfrm_ns(net())->sysctl_larval_drop = 0;
    d = lookup();
    EXPECT_EQ(PTR_ERR(d), -EAGAIN);
}

TEST_F(XfrmPaths, held_packets_leave_in_order_once_the_state_exists)
{
    xfrm_ns(net())->sysctl_larval_drop = 0;
    xfrm_policy *p = add_policy({tmpl(XFRM_MODE_TRANSPORT, 9)});
    // With the queue flag a missing state yields a placeholder bundle whose output function stores
    // packets on the policy instead of sending them.
    dst *d = lookup(XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_TRUE(d->flags & DST_XFRM_QUEUE);
    EXPECT_EQ(d->ops->check(d, 0), d);
    for (int i = 0; i < 100; i++) {
        skbuff *skb = datagram_on(d, 60);
        // The identification field numbers the packets, so their order can be checked after the
        // transform.
        ip_hdr(skb)->id = cpu_to_be16((u16)i);
        ASSERT_EQ(d->output(net(), nullptr, skb), 0) << i;
    }
    // The queue holds 100 packets, and the 101st is turned away without disturbing those already
    // stored.
    EXPECT_EQ(d->output(net(), nullptr, datagram_on(d, 60)), -EAGAIN);
    EXPECT_EQ(skb_queue_len(&p->polq.hold_queue), 100u);
    ASSERT_TRUE(timer_pending(&p->polq.hold_timer));
    dst_release(d);

    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x3001, PEER, LOCAL, 9);
    // Stands in for the timer running out: it is removed from the timer list and its handler
    // called directly, so the test does not wait.
    ASSERT_TRUE(del_timer(&p->polq.hold_timer));
    xfrm_hold_queue_timer(&p->polq.hold_timer);
    EXPECT_EQ(skb_queue_len(&p->polq.hold_queue), 0u);
    ASSERT_EQ(out.size(), 100u);
    for (int i = 0; i < 100; i++) {
        const iphdr *iph = ip_hdr(out[i]);
        EXPECT_EQ(iph->protocol, IPPROTO_ESP_X);
        EXPECT_EQ(be16_to_cpu(iph->id), i);
        EXPECT_EQ(be32_at(reinterpret_cast<const u8 *>(iph) + 20), 0x3001u);
        // The sequence starts at 1, so packet 0 carries 1 and packet 99 carries 100, which is also
        // the state's final counter.
        EXPECT_EQ(be32_at(reinterpret_cast<const u8 *>(iph) + 24), (u32)i + 1);
    }
    EXPECT_EQ(x->replay.oseq, 100u);
}

TEST_F(XfrmPaths, hold_queue_backs_off_then_purges)
{
    xfrm_ns(net())->sysctl_larval_drop = 0;
    xfrm_policy *p = add_policy({tmpl(XFRM_MODE_TRANSPORT, 11)});
    dst *d = lookup(XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_EQ(d->output(net(), nullptr, datagram_on(d, 60)), 0);
    dst_release(d);
    std::vector<unsigned long> timeouts;
    // del_timer returns true only while the handler has armed the timer again, so the loop ends by
    // itself once the handler gives up.
    while (del_timer(&p->polq.hold_timer)) {
        timeouts.push_back(p->polq.timeout);
        xfrm_hold_queue_timer(&p->polq.hold_timer);
    }
    // The wait doubles from 10 ten times: 10 * 1024 = 10240. After that eleventh run the handler
    // empties the queue and sets the timeout to 0 instead of arming the timer with 20480.
    const std::vector<unsigned long> want = {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240};
    EXPECT_EQ(timeouts, want);
    EXPECT_EQ(skb_queue_len(&p->polq.hold_queue), 0u);
    EXPECT_EQ(p->polq.timeout, 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(XfrmPaths, replacing_a_policy_moves_its_held_packets)
{
    xfrm_ns(net())->sysctl_larval_drop = 0;
    xfrm_policy *p = add_policy({tmpl(XFRM_MODE_TRANSPORT, 12)});
    dst *d = lookup(XFRM_LOOKUP_QUEUE);
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_EQ(d->output(net(), nullptr, datagram_on(d, 60)), 0);
    ASSERT_EQ(d->output(net(), nullptr, datagram_on(d, 60)), 0);
    dst_release(d);
    // Same selector as p, so this replaces it. The fixture still holds p, which makes it valid to
    // look at the old queue afterwards.
    xfrm_policy *q = add_policy({tmpl(XFRM_MODE_TRANSPORT, 12)});
    EXPECT_EQ(skb_queue_len(&p->polq.hold_queue), 0u);
    EXPECT_EQ(skb_queue_len(&q->polq.hold_queue), 2u);
    // The wait starts over at its first value for the new policy, and the timer is armed so that
    // the moved packets are tried again.
    EXPECT_EQ(q->polq.timeout, 10u);
    EXPECT_TRUE(timer_pending(&q->polq.hold_timer));
    EXPECT_EQ(q->index, p->index);
}

TEST_F(XfrmPaths, bundle_check_fails_after_a_state_change_and_follows_mtu)
{
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x4001, PEER, LOCAL);
    add_policy({tmpl(XFRM_MODE_TRANSPORT, 1)});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    ASSERT_EQ(d->ops->check(d, 0), d);

    // The route below shrinks: the entry's MTU follows at the next check.
    metric_blocks[0][RTAX_MTU_INDEX] = 1400;
    // The check does more than answer yes or no: it also refreshes the cached MTU, here to 1400 -
    // 8 = 1392.
    ASSERT_EQ(d->ops->check(d, 0), d);
    EXPECT_EQ(dst_mtu(d), 1400u - 8);

    // The bundle remembers the generation its state had when it was built. Any difference
    // invalidates it, and undoing the change makes the same bundle valid again.
    x->genid++;
    EXPECT_EQ(d->ops->check(d, 0), nullptr);
    x->genid--;
    EXPECT_EQ(d->ops->check(d, 0), d);
    x->km.state = XFRM_STATE_EXPIRED;
    EXPECT_EQ(d->ops->check(d, 0), nullptr);
    // Made valid again so that the next lookup can find the state and build a new bundle.
    x->km.state = XFRM_STATE_VALID;
    dst_release(d);

    // A replaced policy retires the old one's bundles.
    d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    add_policy({tmpl(XFRM_MODE_TRANSPORT, 1)});
    EXPECT_EQ(d->ops->check(d, 0), nullptr);
    dst_release(d);
}

// ---------------------------------------------------------------------------
// Output

TEST_F(XfrmPaths, transport_output_inserts_the_header_after_ip)
{
    add_state(XFRM_MODE_TRANSPORT, 0x5001, PEER, LOCAL);
    add_policy({tmpl(XFRM_MODE_TRANSPORT, 1)});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    skbuff *skb = datagram_on(d, 100);
    // Copied before sending, because the transform rewrites the buffer in place.
    const std::vector<u8> payload(skb->data + 20, skb->data + 100);
    // The packet's own reference keeps the bundle alive from here on.
    dst_release(d);
    ASSERT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
    ASSERT_EQ(out.size(), 1u);
    skbuff *o = out[0];
    const iphdr *iph = ip_hdr(o);
    EXPECT_EQ(o->data, reinterpret_cast<const u8 *>(iph));
    EXPECT_EQ(iph->protocol, IPPROTO_ESP_X);
    EXPECT_EQ(be16_to_cpu(iph->tot_len), 100 + 8 + 2);
    EXPECT_EQ(o->len, 110u);
    EXPECT_TRUE(header_checksum_ok(o));
    EXPECT_EQ(iph->saddr, LOCAL);
    EXPECT_EQ(iph->daddr, PEER);
    EXPECT_EQ(be32_at(o->data + 20), 0x5001u);
    EXPECT_EQ(be32_at(o->data + 24), 1u);
    // After 20 bytes of IP and 8 of ESP the 80 payload bytes fill offsets 28 to 107. Offset 108 is
    // the pad length and 109 the original protocol.
    EXPECT_EQ(std::vector<u8>(o->data + 28, o->data + 108), payload);
    EXPECT_EQ(o->data[109], IPPROTO_UDP);
    // Once transformed, the packet has moved down the bundle to the plain route.
    EXPECT_EQ(skb_dst(o), &rt->dst);
    EXPECT_TRUE(IPCB(o)->flags & IPSKB_XFRM_TRANSFORMED);
}

// A packet type whose segmentation cuts a datagram into three copies
// marked in their first payload byte, or fails as the test says.
int kt_gso_mode; // 0 three segments, 1 -ENOMEM, 2 none
// Returns a chain of three copies and leaves the original packet to the caller. If a copy fails,
// the chain built so far is freed before the error is returned. The caller has to tell an error
// pointer from null, and modes 1 and 2 cover both.
skbuff *kt_gso_segment(skbuff *skb, netdev_features_t)
{
    if (kt_gso_mode == 1)
        return ERR_PTR<skbuff>(-ENOMEM);
    if (kt_gso_mode == 2)
        return nullptr;
    skbuff *head = nullptr, **tail = &head;
    for (u8 i = 0; i < 3; i++) {
        skbuff *seg = skb_copy(skb, GFP_ATOMIC);
        if (!seg) {
            kfree_skb_list(head);
            return ERR_PTR<skbuff>(-ENOMEM);
        }
        // Clears the segmentation fields that the copy inherited; otherwise a segment would itself
        // count as a packet still to be cut.
        skb_sinfo(seg)->gso_size = 0;
        skb_sinfo(seg)->gso_type = 0;
        skb_sinfo(seg)->gso_segs = 0;
        // Offset 28 is the first byte after 20 bytes of IP and 8 of UDP, so the segments carry
        // 0xc0, 0xc1 and 0xc2.
        seg->data[28] = (u8)(0xc0 + i);
        *tail = seg;
        tail = &seg->next;
    }
    return head;
}
constexpr u16 KT_GSO_TYPE = 0x88b5;
offload_handler kt_gso = {cpu_to_be16(KT_GSO_TYPE), 0, kt_gso_segment, nullptr, nullptr, {}};

TEST_F(XfrmPaths, segmentation_offload_packets_are_cut_before_the_transform)
{
    dev_add_offload(&kt_gso);
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x5201, PEER, LOCAL);
    add_policy({tmpl(XFRM_MODE_TRANSPORT, 1)});
    struct {
        const char *name;
        int mode;
        size_t fail_at;
        int result;
        // Counts the packets that reached the output recorder, including the one it fails: with
        // fail_at 2 the result is an error and the count is 2.
        unsigned int sent;
    } cases[] = {
        {"each segment is transformed and sent in order", 0, 0, 0, 3},
        {"a failing second segment stops the third", 0, 2, -ENOBUFS, 2},
        {"a segmentation error is returned", 1, 0, -ENOMEM, 0},
        {"no segments", 2, 0, -EINVAL, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        dst *d = lookup();
        ASSERT_FALSE(IS_ERR(d));
        skbuff *skb = datagram_on(d, 100);
        dst_release(d);
        // The segmentation handler is chosen by this protocol number, which has to match the one
        // in kt_gso.
        skb->protocol = cpu_to_be16(KT_GSO_TYPE);
        skb->ip_summed = ip_summed_unnecessary;
        skb_sinfo(skb)->gso_size = 24;
        skb_sinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        skb_sinfo(skb)->gso_segs = 3;
        kt_gso_mode = c.mode;
        fail_output_at = c.fail_at;
        kt.outputs = 0;
        // The state is shared by all cases and its sequence number runs on: the first case uses 1
        // to 3, the second starts at 4. Expectations are therefore relative to this value.
        const u32 seq0 = x->replay.oseq;
        EXPECT_EQ(skb_dst(skb)->output(net(), nullptr, skb), c.result);
        ASSERT_EQ(out.size(), c.sent);
        EXPECT_EQ(kt.outputs, (int)c.sent) << "the third segment never reached the transform";
        for (unsigned int i = 0; i < out.size(); i++) {
            const skbuff *o = out[i];
            EXPECT_EQ(ip_hdr(o)->protocol, IPPROTO_ESP_X);
            EXPECT_EQ(be32_at(o->data + 24), seq0 + i + 1);
            // The marker moved from offset 28 to 36, because the 8-byte ESP header now sits
            // between IP and UDP.
            EXPECT_EQ(o->data[20 + 8 + 8], 0xc0 + i) << "segment " << i;
            EXPECT_FALSE(skb_is_gso(o));
        }
        // out must be empty before the next case, since the size check counts from zero.
        for (skbuff *o : out)
            kfree_skb(o);
        out.clear();
    }
    // Both the failure index and the registered handler are global and would otherwise reach into
    // later tests.
    fail_output_at = 0;
    dev_remove_offload(&kt_gso);
}

TEST_F(XfrmPaths, two_transport_states_apply_in_one_pass)
{
    add_state(XFRM_MODE_TRANSPORT, 0x5101, PEER, LOCAL, 1);
    add_state(XFRM_MODE_TRANSPORT, 0x5102, PEER, LOCAL, 2);
    add_policy({tmpl(XFRM_MODE_TRANSPORT, 1), tmpl(XFRM_MODE_TRANSPORT, 2)});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d->header_len, 16);
    ASSERT_EQ(d->output(net(), nullptr, datagram_on(d, 60)), 0);
    dst_release(d);
    ASSERT_EQ(out.size(), 1u);
    const skbuff *o = out[0];
    // Each pass adds 8 header and 2 trailer bytes, so 60 becomes 80.
    EXPECT_EQ(be16_to_cpu(ip_hdr(o)->tot_len), 60 + 2 * (8 + 2));
    EXPECT_EQ(ip_hdr(o)->protocol, IPPROTO_ESP_X);
    // The first entry's header is innermost: the second wraps it.
    EXPECT_EQ(be32_at(o->data + 20), 0x5102u);
    EXPECT_EQ(be32_at(o->data + 28), 0x5101u);
    // The trailers nest like the headers: the last byte belongs to the outer state and names ESP,
    // and two bytes earlier the inner trailer names UDP.
    EXPECT_EQ(o->data[o->len - 1], IPPROTO_ESP_X);
    EXPECT_EQ(o->data[o->len - 3], IPPROTO_UDP);
    EXPECT_EQ(kt.outputs, 2);
}

TEST_F(XfrmPaths, tunnel_output_builds_the_outer_header)
{
    xfrm_state *t = add_state(XFRM_MODE_TUNNEL, 0x6001, GW_PEER, GW_LOCAL);
    add_policy({tmpl(XFRM_MODE_TUNNEL, 1, GW_PEER, GW_LOCAL)});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    struct {
        u8 inner_tos, flags, want_tos;
    } cases[] = {
        {0x03, 0, 0x02}, // CE leaves as ECT(0)
        {0xb9, 0, 0xb9}, // DSCP and ECT(1) are copied
        {0xbb, 1, 0xb8}, // no ECN: the field is cleared
    };
    for (auto &c : cases) {
        out.clear();
        // Changes the live state between packets. The same bundle serves all cases, so the flags
        // take effect when a packet is sent and not when the bundle is built.
        t->props.flags = c.flags;
        skbuff *skb = datagram_on(d, 200, c.inner_tos);
        ASSERT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
        ASSERT_EQ(out.size(), 1u);
        skbuff *o = out[0];
        const iphdr *outer = ip_hdr(o);
        EXPECT_EQ(outer->version_ihl, 0x45);
        EXPECT_EQ(outer->protocol, IPPROTO_ESP_X);
        EXPECT_EQ(outer->saddr, GW_LOCAL);
        EXPECT_EQ(outer->daddr, GW_PEER);
        EXPECT_EQ(outer->tos, c.want_tos) << (int)c.inner_tos;
        // The inner packet has DF set, and the outer header takes it over. With DF the outer
        // identification may stay 0.
        EXPECT_EQ(ip_frag_word(outer) & IP_DF, IP_DF);
        EXPECT_EQ(outer->id, 0);
        // The whole inner packet of 200 bytes is payload here, so the total is 230 and the inner
        // header starts at 28.
        EXPECT_EQ(be16_to_cpu(outer->tot_len), 20 + 8 + 200 + 2);
        EXPECT_TRUE(header_checksum_ok(o));
        EXPECT_EQ(be32_at(o->data + 20), 0x6001u);
        const iphdr *inner = reinterpret_cast<const iphdr *>(o->data + 28);
        EXPECT_EQ(inner->saddr, LOCAL);
        EXPECT_EQ(inner->daddr, PEER);
        EXPECT_EQ(inner->tos, c.inner_tos);
        EXPECT_EQ(o->data[o->len - 1], 4); // IP in IP
        // The packet leaves on the route found for the tunnel endpoint, not on the one the flow
        // started with.
        EXPECT_EQ(skb_dst(o), &tun_rt->dst);
        kfree_skb(o);
        out.clear();
    }
    t->props.flags = 0;
    dst_release(d);
}

TEST_F(XfrmPaths, df_packet_too_big_for_the_bundle_is_refused_with_its_mtu)
{
    add_state(XFRM_MODE_TUNNEL, 0x7001, GW_PEER, GW_LOCAL);
    add_policy({tmpl(XFRM_MODE_TUNNEL, 1, GW_PEER, GW_LOCAL)});
    dst *d = lookup();
    ASSERT_FALSE(IS_ERR(d));
    const unsigned int mtu = dst_mtu(d);
    // The limit a sender can use is 1472, the route's 1500 less the 28 header bytes. The ICMP
    // message reports this value and not the MTU of the link.
    EXPECT_EQ(mtu, 1500u - 28);
    skbuff *skb = datagram_on(d, 3000);
    EXPECT_EQ(skb_dst(skb)->output(net(), nullptr, skb), -EMSGSIZE);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(seam_icmp_count, 1);
    EXPECT_EQ(seam_icmp_sent[0].type, 3);
    EXPECT_EQ(seam_icmp_sent[0].code, 4);
    EXPECT_EQ(be32_to_cpu(seam_icmp_sent[0].info), mtu);
    // Without DF the packet passes (fragmented later by IPv4).
    skb = datagram_on(d, 3000);
    ip_hdr(skb)->frag_off = 0;
    // The header checksum covers the fragment field, so it is computed again after DF is cleared.
    ip_send_check(ip_hdr(skb));
    EXPECT_EQ(skb_dst(skb)->output(net(), nullptr, skb), 0);
    EXPECT_EQ(out.size(), 1u);
    dst_release(d);
}

// ---------------------------------------------------------------------------
// Input

TEST_F(XfrmPaths, transport_input_delivers_with_the_security_path)
{
    // For input the state's destination is the receiving side, hence LOCAL first, the reverse of
    // the output tests.
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x8001, LOCAL, PEER);
    const std::vector<u8> inner = udp_payload(40);
    ASSERT_EQ(xfrm4_rcv(esp_packet(LOCAL, 0x8001, 1, inner, IPPROTO_UDP)), 0);
    // Transport-mode packets are queued for reinjection, and nothing reaches record_in until this
    // runs.
    xfrm_trans_reinject_all();
    ASSERT_EQ(delivered.size(), 1u);
    skbuff *skb = delivered[0];
    const iphdr *iph = ip_hdr(skb);
    EXPECT_EQ(iph->protocol, IPPROTO_UDP);
    // The length is corrected to the stripped packet: 20 + 48 = 68, down from 78 on arrival.
    EXPECT_EQ(be16_to_cpu(iph->tot_len), 20u + inner.size());
    EXPECT_TRUE(header_checksum_ok(skb));
    EXPECT_EQ(skb->data, reinterpret_cast<const u8 *>(iph));
    EXPECT_EQ(std::vector<u8>(skb->data + 20, skb->data + skb->len), inner);
    const sec_path *sp = skb_sec_path(skb);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->len, 1);
    EXPECT_EQ(sp->xvec[0], x);
    EXPECT_EQ(x->curlft.packets, 1u);
    // The replay counter moves to the sequence number of the accepted packet, which is 1 here.
    EXPECT_EQ(x->replay.seq, 1u);
}

// States taken by address for IPv6 extension headers (destination
// options here): exact pair first, then wildcards only for states that
// accept them, the type's verdict, and at most five states per packet.
int addr_inputs, addr_answer;
int addr_input(xfrm_state *, skbuff *)
{
    addr_inputs++;
    return addr_answer;
}
xfrm_type make_addr_type()
{
    xfrm_type t = {};
    t.description = "kt-dstopts";
    t.proto = NEXTHDR_DEST;
    t.input = addr_input;
    return t;
}
const xfrm_type kt_addr_type = make_addr_type();

xfrm_address a6(u8 last)
{
    xfrm_address a = {};
    a.bytes[0] = 0x20;
    a.bytes[1] = 0x01;
    a.bytes[15] = last;
    return a;
}

TEST_F(XfrmPaths, ipv6_address_states_are_taken_by_pair_then_by_wildcard)
{
    const xfrm_address any = {};
    // These states carry no SPI; address pair and protocol identify them. The null address stands
    // for "any" in either position.
    auto add6 = [&](const xfrm_address &d, const xfrm_address &s, u8 flags) {
        xfrm_state *x = xfrm_state_alloc(net());
        EXPECT_NE(x, nullptr);
        x->id.daddr = d;
        x->id.proto = NEXTHDR_DEST;
        x->props.saddr = s;
        x->props.family = 10;
        x->props.flags = flags;
        x->sel.family = 10;
        x->type = &kt_addr_type;
        x->km.state = XFRM_STATE_VALID;
        EXPECT_EQ(xfrm_state_add(x), 0);
        xfrm_state_hold(x);
        states.push_back(x);
        return x;
    };
    xfrm_state *exact = add6(a6(1), a6(2), 0);
    xfrm_state *dst_only = add6(a6(3), any, 0);
    xfrm_state *catch_all = add6(any, any, XFRM_STATE_WILDRECV);
    auto packet = [&] {
        skbuff *skb = linear(80, 64);
        skb->dev = dev;
        return skb;
    };
    addr_answer = 1;
    addr_inputs = 0;

    skbuff *skb = packet();
    // Baseline for the later comparisons. It is reached again once the packet is freed and its
    // five path entries have given back their references.
    const unsigned int refs = refcount_read(&exact->refcnt);
    ASSERT_EQ(xfrm6_input_addr(skb, &exact->id.daddr, &exact->props.saddr, NEXTHDR_DEST), 1);
    const sec_path *sp = skb_sec_path(skb);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->len, 1);
    EXPECT_EQ(sp->xvec[0], exact);
    EXPECT_EQ(refcount_read(&exact->refcnt), refs + 1) << "the security path holds it";
    EXPECT_EQ(exact->curlft.packets, 1u);
    EXPECT_EQ(exact->curlft.bytes, 80u);
    // The path takes five states at most, not six.
    for (int i = 2; i <= 5; i++)
        ASSERT_EQ(xfrm6_input_addr(skb, &exact->id.daddr, &exact->props.saddr, NEXTHDR_DEST), 1) << i;
    EXPECT_EQ(xfrm6_input_addr(skb, &exact->id.daddr, &exact->props.saddr, NEXTHDR_DEST), -1);
    EXPECT_EQ(skb_sec_path(skb)->len, 5);
    // The type was not asked a sixth time, so the limit is applied before the state's input
    // function runs.
    EXPECT_EQ(addr_inputs, 5);
    kfree_skb(skb);

    // (a6(3), a6(9)): the destination-only state lacks the wildcard flag,
    // so the catch-all takes the packet.
    const unsigned int dst_refs = refcount_read(&dst_only->refcnt);
    const xfrm_address peer = a6(9);
    skb = packet();
    ASSERT_EQ(xfrm6_input_addr(skb, &dst_only->id.daddr, &peer, NEXTHDR_DEST), 1);
    EXPECT_EQ(skb_sec_path(skb)->xvec[0], catch_all);
    EXPECT_EQ(refcount_read(&dst_only->refcnt), dst_refs) << "the refused state's reference went back";
    kfree_skb(skb);
    // With the flag set, the state for this destination is preferred to the catch-all, so the
    // search goes from the more specific wildcard to the general one.
    dst_only->props.flags = XFRM_STATE_WILDRECV;
    skb = packet();
    ASSERT_EQ(xfrm6_input_addr(skb, &dst_only->id.daddr, &peer, NEXTHDR_DEST), 1);
    EXPECT_EQ(skb_sec_path(skb)->xvec[0], dst_only);
    kfree_skb(skb);

    // The type refuses every state: none is taken, no reference kept.
    addr_answer = 0;
    const unsigned int all_refs = refcount_read(&catch_all->refcnt);
    skb = packet();
    EXPECT_EQ(xfrm6_input_addr(skb, &exact->id.daddr, &exact->props.saddr, NEXTHDR_DEST), -1);
    // The packet has a security path after the refusal, but it is empty, so no later check can
    // mistake it for a verified packet.
    EXPECT_EQ(skb_sec_path(skb)->len, 0);
    EXPECT_EQ(refcount_read(&exact->refcnt), refs);
    EXPECT_EQ(refcount_read(&catch_all->refcnt), all_refs);
    kfree_skb(skb);
    // A state no longer valid is passed over the same way.
    addr_answer = 1;
    exact->km.state = XFRM_STATE_ERROR;
    skb = packet();
    ASSERT_EQ(xfrm6_input_addr(skb, &exact->id.daddr, &exact->props.saddr, NEXTHDR_DEST), 1);
    EXPECT_EQ(skb_sec_path(skb)->xvec[0], catch_all);
    kfree_skb(skb);
    // The state goes back to valid after the test so that teardown meets it as it was added.
    exact->km.state = XFRM_STATE_VALID;
}

TEST_F(XfrmPaths, ipv6_transport_end_restores_the_header_and_reinjects)
{
    // An IPv6 packet whose ESP header is gone: data at the payload, the
    // next-header byte still naming ESP.
    skbuff *skb = linear(40 + 24, 64);
    skb_reset_network_header(skb);
    ipv6hdr *ip6 = ipv6_hdr(skb);
    ip6->version_tclass = 0x60;
    ip6->nexthdr = IPPROTO_ESP_X;
    // Set wrong on purpose: the function has to recompute it from the real data, giving 24.
    ip6->payload_len = cpu_to_be16(100);
    memset(skb->control_block, 0, sizeof(skb->control_block));
    // The next-header field is byte 6 of the IPv6 header, and this offset tells the function which
    // byte to overwrite with the saved protocol.
    IP6CB(skb)->nhoff = 6;
    xfrm_mode_cb(skb)->protocol = IPPROTO_UDP;
    __skb_pull(skb, 40);
    skb->dev = dev;
    // An IPv4 route serves here simply because its input function records the packet.
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    ASSERT_EQ(xfrm6_transport_done(skb, 0), 0);
    EXPECT_TRUE(delivered.empty()) << "delivery waits for the reinjection queue";
    xfrm_trans_reinject_all();
    ASSERT_EQ(delivered.size(), 1u);
    skbuff *got = delivered[0];
    EXPECT_EQ(got->data, skb_network_header(got));
    EXPECT_EQ(got->len, 64u);
    EXPECT_EQ(ipv6_hdr(got)->nexthdr, IPPROTO_UDP);
    EXPECT_EQ(be16_to_cpu(ipv6_hdr(got)->payload_len), 24u);
}

TEST_F(XfrmPaths, replayed_unknown_and_broken_packets_are_dropped)
{
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x8101, LOCAL, PEER);
    const std::vector<u8> inner = udp_payload(16);
    ASSERT_EQ(xfrm4_rcv(esp_packet(LOCAL, 0x8101, 5, inner, IPPROTO_UDP)), 0);
    // Dropped packets also return 0, so the return value tells nothing about their fate. The
    // counters and the delivered list do.
    ASSERT_EQ(xfrm4_rcv(esp_packet(LOCAL, 0x8101, 5, inner, IPPROTO_UDP)), 0);
    EXPECT_EQ(x->stats.replay, 1u);
    EXPECT_EQ(kt.inputs, 1); // the replay never reached the type
    ASSERT_EQ(xfrm4_rcv(esp_packet(LOCAL, 0x9999, 6, inner, IPPROTO_UDP)), 0);
    EXPECT_EQ(kt.inputs, 1);
    // A packet the type refuses as corrupt counts an integrity failure.
    ASSERT_EQ(xfrm4_rcv(esp_packet(LOCAL, 0x8101, 7, {}, IPPROTO_UDP)), 0);
    EXPECT_EQ(x->stats.integrity_failed, 1u);
    // Shorter than an ESP header.
    skbuff *s = esp_packet(LOCAL, 0x8101, 8, {}, IPPROTO_UDP);
    // Six bytes cannot hold the 8 bytes of SPI and sequence number.
    skb_trim(s, 6);
    ASSERT_EQ(xfrm4_rcv(s), 0);
    xfrm_trans_reinject_all();
    ASSERT_EQ(delivered.size(), 1u);
    // Of the five packets just the first was accepted, so neither the replay nor the broken ones
    // count towards the state's lifetime.
    EXPECT_EQ(x->curlft.packets, 1u);
}

TEST_F(XfrmPaths, tunnel_input_hands_the_inner_packet_to_the_receive_cells)
{
    xfrm_state *t = add_state(XFRM_MODE_TUNNEL, 0x8201, LOCAL, PEER);
    // The inner packet: GW_PEER -> GW_LOCAL UDP, ECT(0).
    std::vector<u8> inner(20);
    iphdr ih = {};
    ih.version_ihl = 0x45;
    ih.tos = 0x02;
    ih.ttl = 63;
    ih.protocol = IPPROTO_UDP;
    ih.saddr = GW_PEER;
    ih.daddr = GW_LOCAL;
    const std::vector<u8> udp = udp_payload(10);
    ih.tot_len = cpu_to_be16((u16)(20 + udp.size()));
    ip_send_check(&ih);
    memcpy(inner.data(), &ih, 20);
    inner.insert(inner.end(), udp.begin(), udp.end());
    // The queue belongs to the system and may already hold packets, so the test compares with its
    // earlier length and looks at the tail.
    const u32 before = skb_queue_len(&softnet.input_pkt_queue);
    skbuff *skb = esp_packet(LOCAL, 0x8201, 1, inner, 4);
    ip_hdr(skb)->tos = 0x03; // CE outside
    ASSERT_EQ(xfrm4_rcv(skb), 0);
    ASSERT_EQ(skb_queue_len(&softnet.input_pkt_queue), before + 1);
    skbuff *got = skb_peek_tail(&softnet.input_pkt_queue);
    EXPECT_EQ(got->protocol, cpu_to_be16(0x0800));
    const iphdr *gh = ip_hdr(got);
    EXPECT_EQ(got->data, reinterpret_cast<const u8 *>(gh));
    EXPECT_EQ(gh->saddr, GW_PEER);
    // The inner packet arrived with ECT(0), 0x02, and the outer header reported congestion with
    // 0x03. The mark moves inward, and the inner checksum has to be corrected with it.
    EXPECT_EQ(gh->tos, 0x03); // CE carried inside
    EXPECT_TRUE(header_checksum_ok(got));
    EXPECT_EQ(got->len, inner.size());
    // The old route belonged to the outer packet; the inner one has other addresses and must be
    // routed afresh.
    EXPECT_EQ(skb_dst(got), nullptr);
    const sec_path *sp = skb_sec_path(got);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->len, 1);
    EXPECT_EQ(sp->xvec[0], t);
}

TEST_F(XfrmPaths, asynchronous_input_resumes_where_it_left)
{
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x8301, LOCAL, PEER);
    kt.async_input = true;
    const std::vector<u8> inner = udp_payload(12);
    ASSERT_EQ(xfrm4_rcv(esp_packet(LOCAL, 0x8301, 3, inner, IPPROTO_UDP)), 0);
    ASSERT_EQ(kt.parked.size(), 1u);
    EXPECT_EQ(x->replay.seq, 0u); // not advanced before the type finished
    skbuff *skb = kt.parked[0];
    // Ownership goes back to the receive path with the resume call, so the pointer must leave the
    // list or TearDown would free the packet again.
    kt.parked.clear();
    // Passes the next-header value that kt_input would have returned had it finished at once.
    ASSERT_EQ(xfrm_input_resume(skb, IPPROTO_UDP), 0);
    xfrm_trans_reinject_all();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(x->replay.seq, 3u);
    EXPECT_EQ(ip_hdr(delivered[0])->protocol, IPPROTO_UDP);

    // A state that died meanwhile: the resumed packet is dropped.
    ASSERT_EQ(xfrm4_rcv(esp_packet(LOCAL, 0x8301, 4, inner, IPPROTO_UDP)), 0);
    ASSERT_EQ(kt.parked.size(), 1u);
    skb = kt.parked[0];
    kt.parked.clear();
    // The state is examined again on resuming, as it may have changed while the packet was parked.
    // The delivered count therefore stays at 1.
    x->km.state = XFRM_STATE_EXPIRED;
    ASSERT_EQ(xfrm_input_resume(skb, IPPROTO_UDP), 0);
    xfrm_trans_reinject_all();
    EXPECT_EQ(delivered.size(), 1u);
    x->km.state = XFRM_STATE_VALID;
}

TEST_F(XfrmPaths, spi_parsing_by_protocol)
{
    // One buffer serves all protocols. ESP reads the SPI at offset 0 and the sequence at 4, AH
    // reads them at 4 and 8, and IPComp has a 16-bit identifier at offset 2 and no sequence
    // number.
    const u8 bytes[12] = {0, 0, 0x12, 0x34, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 9};
    struct {
        u8 proto;
        int ret;
        u32 spi, seq;
    } cases[] = {
        {IPPROTO_ESP_X, 0, 0x1234, 0xaabbccdd},
        {IPPROTO_AH_X, 0, 0xaabbccdd, 9},
        {IPPROTO_COMP_X, 0, 0x1234, 0},
        {IPPROTO_UDP, 1, 0x77, 0x77},
    };
    for (auto &c : cases) {
        skbuff *skb = linear(12, 32);
        memcpy(skb->data, bytes, 12);
        skb_reset_transport_header(skb);
        // Preset to a marker so that the UDP row can show both outputs are left alone when the
        // protocol carries no SPI.
        __be32 spi = cpu_to_be32(0x77), seq = cpu_to_be32(0x77);
        EXPECT_EQ(xfrm_parse_spi(skb, c.proto, &spi, &seq), c.ret) << (int)c.proto;
        EXPECT_EQ(be32_to_cpu(spi), c.spi) << (int)c.proto;
        EXPECT_EQ(be32_to_cpu(seq), c.seq) << (int)c.proto;
        skb_trim(skb, 7);
        // Seven bytes are too short for ESP's 8 and AH's 12. IPComp is left out because its header
        // needs only 4, and UDP because it is not parsed.
        if (c.proto != IPPROTO_UDP && c.proto != IPPROTO_COMP_X) {
            EXPECT_EQ(xfrm_parse_spi(skb, c.proto, &spi, &seq), -EINVAL) << (int)c.proto;
        }
        kfree_skb(skb);
    }
}

// A forwarded packet leaves through the bundle of the output lookup; with
// the state missing (larval drop on) it is dropped and keeps no route.
TEST_F(XfrmPaths, forwarded_packet_takes_the_bundle_or_is_dropped)
{
    // Taken before the packet adds its reference, so returning to this number proves the failed
    // lookup gave that one back.
    const int refs = atomic_read(&rt->dst.__refcnt);
    skbuff *skb = datagram_on(&rt->dst, 100);
    skb->dev = dev;
    EXPECT_EQ(xfrm_route_forward(skb, 2), 1) << "no output policy: nothing to look up";
    EXPECT_EQ(skb_dst(skb), &rt->dst);

    add_policy({tmpl(XFRM_MODE_TRANSPORT, 7)});
    EXPECT_EQ(xfrm_route_forward(skb, 2), 0);
    EXPECT_EQ(skb_dst(skb), nullptr);
    EXPECT_EQ(atomic_read(&rt->dst.__refcnt), refs) << "the lookup released the route";
    kfree_skb(skb);

    // Request id 7 ties the new state to the policy already in place, so the same call now
    // succeeds and the packet's route becomes the bundle.
    xfrm_state *x = add_state(XFRM_MODE_TRANSPORT, 0x7101, PEER, LOCAL, 7);
    skb = datagram_on(&rt->dst, 100);
    skb->dev = dev;
    ASSERT_EQ(xfrm_route_forward(skb, 2), 1);
    ASSERT_NE(skb_dst(skb), nullptr);
    EXPECT_EQ(skb_dst(skb)->xfrm, x);
    kfree_skb(skb);
}

} // namespace
