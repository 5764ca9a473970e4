// The input policy check: the states a packet came through against the
// templates of the policy covering it, the tunnel nobody asked for, the
// reply direction of a quoted packet, and the receive paths' pre-check.
#include <gtest/gtest.h>
#include <vector>
#include "fib_fixture.h"
#include "seam/host_names.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include <net/xfrm.h>
#include <net/xfrm_check.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/timekeeping.h>

namespace {

// Runs the input policy check on hand-built packets and compares its verdict, 1 for pass and 0 for
// drop, with the list of states whose reject hook was called. The fixture allocates states, puts
// them on a packet's security path and inserts policies built from short template specs. A test
// makes its states, attaches them to a packet, adds a policy if it needs one, runs the check and
// frees the packet itself. The fixture keeps its references to states and policies until TearDown.
// The reject hook is a plain function without context, so it reports through a global list that
// SetUp empties.
u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }
// These values are already in network byte order, so they go into headers, states and selectors
// without another conversion.
const u32 LOCAL = ip(10, 0, 0, 1), PEER = ip(10, 0, 0, 2), GW = ip(192, 0, 2, 9);

// Holds bare pointers without taking references. Comparing them is sound because the fixture's
// states vector keeps the states alive until TearDown.
std::vector<xfrm_state *> rejected;
int t_reject(xfrm_state *x, skbuff *, const route_flow *)
{
    rejected.push_back(x);
    return 0;
}
// Only the reject hook is filled in. The states here never transform a packet; they merely stand
// on its security path, so input and output stay null.
xfrm_type make_type(u8 proto)
{
    xfrm_type t = {};
    t.description = "kt-check";
    t.proto = proto;
    t.reject = t_reject;
    return t;
}
const xfrm_type esp_type = make_type(50), ah_type = make_type(51);

// The defaults describe a mandatory template that accepts any SPI, request id, source and
// algorithm. Rows are written positionally, so the field order matters: {50, XFRM_MODE_TUNNEL, 0,
// 0, 0, GW} sets optional, spi, reqid and then saddr. Reordering the fields would silently change
// the meaning of the rows below.
struct tmpl_spec {
    u8 proto, mode;
    u8 optional = 0;
    u32 spi = 0, reqid = 0;
    u32 saddr = 0;
    bool allalgs = true;
    u32 aalgos = 0;
};

class XfrmInputCheck : public ::testing::Test {
protected:
    // The tests run in the initial name space, so whatever they change in it, such as the default
    // input policy, must be put back in TearDown.
    net_namespace *net = &init_net;
    net_device dev{};
    std::vector<xfrm_state *> states;
    std::vector<xfrm_policy *> policies;

    static void SetUpTestSuite()
    {
        fib_host_register();
        xfrm_subsys_init();
    }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        dev.nd_net = net;
        rejected.clear();
    }
    // The flush takes the policies out of the database first, then the fixture drops its own
    // references to policies and states. The work queue and the RCU barrier run last so that
    // deferred destruction finishes before the next test. The default verdict is reset here
    // because one test switches it to block.
    void TearDown() override
    {
        xfrm_policy_flush(net, 0, false);
        for (xfrm_policy *p : policies)
            xfrm_pol_put(p);
        for (xfrm_state *x : states)
            xfrm_state_put(x);
        seam_workqueue_run();
        rcu_barrier();
        xfrm_ns(net)->policy_default[XFRM_POLICY_IN] = XFRM_USERPOLICY_ACCEPT;
    }

    // The state is not added to the database; it is only reached through a packet's security path.
    // The allocation reference belongs to the states vector. SPIs are passed in host order and
    // converted here, while addresses are expected in network order.
    xfrm_state *state(u8 proto, u8 mode, u32 spi = 0x100, u32 reqid = 1, u32 saddr = GW)
    {
        xfrm_state *x = xfrm_state_alloc(net);
        EXPECT_NE(x, nullptr);
        x->id.proto = proto;
        x->id.spi = cpu_to_be32(spi);
        x->id.daddr.a4 = LOCAL;
        x->props.family = 2;
        x->props.mode = mode;
        x->props.reqid = reqid;
        x->props.saddr.a4 = saddr;
        x->sel.family = 2;
        // Protocol 51 gets the AH type and any other number the ESP type, so a state always has a
        // reject hook to report through.
        x->type = proto == 51 ? &ah_type : &esp_type;
        states.push_back(x);
        return x;
    }

    // A UDP datagram PEER:1000 -> LOCAL:53 that came through the states,
    // outermost first.
    skbuff *packet(std::initializer_list<xfrm_state *> path)
    {
        skbuff *skb = alloc_skb(128, GFP_ATOMIC);
        skb_reserve(skb, 32);
        // 28 bytes are a 20-byte IPv4 header without options plus an 8-byte UDP header, which is
        // why the ports are copied to offset 20.
        auto *iph = static_cast<iphdr *>(skb_put_zero(skb, 28));
        iph->version_ihl = 0x45;
        iph->protocol = IPPROTO_UDP;
        iph->saddr = PEER;
        iph->daddr = LOCAL;
        skb_reset_network_header(skb);
        const __be16 ports[2] = {cpu_to_be16(1000), cpu_to_be16(53)};
        memcpy(skb->data + 20, ports, 4);
        skb->dev = &dev;
        memset(skb->control_block, 0, sizeof(skb->control_block));
        // An empty path leaves the packet without a security path altogether, which is a different
        // case from a path of length zero.
        if (path.size()) {
            sec_path *sp = secpath_set(skb);
            EXPECT_NE(sp, nullptr);
            for (xfrm_state *x : path) {
                // The path entry needs a reference of its own, since the fixture's reference is
                // dropped separately in TearDown. The same state may appear several times and is
                // then held once per entry.
                xfrm_state_hold(x);
                sp->xvec[sp->len++] = x;
            }
        }
        return skb;
    }

    // Templates from their specs, lifetimes without limits.
    static void fill(xfrm_policy *p, const tmpl_spec *from, const tmpl_spec *to)
    {
        for (const tmpl_spec *ts = from; ts != to; ts++) {
            // Templates are appended at the policy's current count, so a freshly allocated policy
            // is filled from index 0.
            xfrm_tmpl &t = p->xfrm_vec[p->xfrm_nr++];
            t.id.proto = ts->proto;
            t.id.spi = cpu_to_be32(ts->spi);
            t.mode = ts->mode;
            t.optional = ts->optional;
            t.reqid = ts->reqid;
            t.saddr.a4 = ts->saddr;
            t.encap_family = 2;
            t.allalgs = ts->allalgs;
            t.aalgos = ts->aalgos;
        }
        p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
        p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    }

    // Without sel_daddr the selector's prefix lengths stay 0 and it covers any IPv4 packet; with
    // it, just that one destination as a /32. The allocation reference is kept in policies, so the
    // returned pointer stays usable after the policy is flushed.
    xfrm_policy *policy(std::initializer_list<tmpl_spec> tmpls, u8 action = XFRM_POLICY_ALLOW, u32 sel_daddr = 0)
    {
        xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        p->family = 2;
        p->selector.family = 2;
        if (sel_daddr) {
            p->selector.daddr.a4 = sel_daddr;
            p->selector.prefixlen_d = 32;
        }
        p->action = action;
        fill(p, tmpls.begin(), tmpls.end());
        EXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
        policies.push_back(p);
        return p;
    }

    // Passes no socket, so only the name space's policies are in play. The check leaves the packet
    // with the caller, which is why tests can check the same packet twice and must free it.
    int check(skbuff *skb, int dir = XFRM_POLICY_IN) { return __xfrm_policy_check(nullptr, dir, skb, 2); }
};

TEST_F(XfrmInputCheck, without_a_policy_transport_passes_and_an_unasked_tunnel_is_rejected)
{
    xfrm_state *tr = state(50, XFRM_MODE_TRANSPORT), *tun = state(50, XFRM_MODE_TUNNEL);
    skbuff *skb = packet({tr});
    EXPECT_EQ(check(skb), 1);
    EXPECT_TRUE(rejected.empty());
    kfree_skb(skb);
    // The transport state at index 0 passes unremarked, while the tunnel at index 1 changes the
    // verdict and is the single state told.
    skb = packet({tr, tun});
    EXPECT_EQ(check(skb), 0);
    EXPECT_EQ(rejected, std::vector<xfrm_state *>{tun}) << "the first tunnel is the one told";
    kfree_skb(skb);
    // A name space that blocks by default refuses even a plain packet.
    rejected.clear();
    xfrm_ns(net)->policy_default[XFRM_POLICY_IN] = XFRM_USERPOLICY_BLOCK;
    skb = packet({});
    EXPECT_EQ(check(skb), 0);
    EXPECT_TRUE(rejected.empty());
    kfree_skb(skb);
}

// Each row: the policy's templates (last is outermost), the path
// (outermost first), the verdict, and which path entry is told of a
// mismatch (-1: none).
TEST_F(XfrmInputCheck, templates_against_security_paths)
{
    xfrm_state *esp_tun = state(50, XFRM_MODE_TUNNEL, 0x1234, 7);
    // Differs from esp_tun in SPI, request id and source. Against a template with SPI 0, request
    // id 0 and source GW, the source alone makes the mismatch.
    xfrm_state *esp_tun_other = state(50, XFRM_MODE_TUNNEL, 0x2000, 9, ip(198, 51, 100, 1));
    xfrm_state *ah_tr = state(51, XFRM_MODE_TRANSPORT, 0x300, 3);
    xfrm_state *esp_alg3 = state(50, XFRM_MODE_TUNNEL, 0x400, 4);
    // Algorithm number 3 is tested against bit 3 of the mask: 1u << 2 is 4 and misses it, 1u << 3
    // is 8 and contains it.
    esp_alg3->props.aalgo = 3;
    struct row {
        const char *what;
        std::vector<tmpl_spec> tmpls;
        std::vector<xfrm_state *> path;
        // rejected_at indexes path, and verified is the verified_cnt expected afterwards. For the
        // path {ah_tr, esp_tun} that passes, both entries count and the result is 2; a refused
        // path leaves it at 0.
        int verdict, rejected_at, verified;
        int verified_before = 0;
    } rows[] = {
        {"mandatory tunnel met; SPI and request id 0 match any",
         {{50, XFRM_MODE_TUNNEL, 0, 0, 0, GW}}, {esp_tun}, 1, -1, 1},
        {"optional transport AH skipped",
         {{51, XFRM_MODE_TRANSPORT, 1}, {50, XFRM_MODE_TUNNEL}}, {esp_tun}, 1, -1, 1},
        {"transport state before the met tunnel is passed over",
         {{50, XFRM_MODE_TUNNEL}}, {ah_tr, esp_tun}, 1, -1, 2},
        {"first state a tunnel that does not match",
         {{50, XFRM_MODE_TUNNEL, 0, 0, 0, GW}}, {esp_tun_other}, 0, 0, 0},
        {"wrong SPI", {{50, XFRM_MODE_TUNNEL, 0, 0x9999}}, {esp_tun}, 0, 0, 0},
        {"wrong request id", {{50, XFRM_MODE_TUNNEL, 0, 0, 8}}, {esp_tun}, 0, 0, 0},
        {"algorithm 3 outside mask bit 2",
         {{50, XFRM_MODE_TUNNEL, 0, 0, 0, 0, false, 1u << 2}}, {esp_alg3}, 0, 0, 0},
        {"algorithm 3 inside the mask",
         {{50, XFRM_MODE_TUNNEL, 0, 0, 0, 0, false, 1u << 3}}, {esp_alg3}, 1, -1, 1},
        {"mandatory template and no state at all", {{50, XFRM_MODE_TUNNEL}}, {}, 0, -1, 0},
        {"a tunnel left over after the templates",
         {{51, XFRM_MODE_TRANSPORT}}, {ah_tr, esp_tun}, 0, 1, 0},
        {"an outer tunnel verified by an earlier check counts as optional",
         {{50, XFRM_MODE_TUNNEL, 0, 0, 0, GW}}, {esp_tun_other, esp_tun}, 1, -1, 2, 1},
        {"the same tunnel unverified stands in the way",
         {{50, XFRM_MODE_TUNNEL, 0, 0, 0, GW}}, {esp_tun_other, esp_tun}, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rejected.clear();
        // Removes the previous row's policy, so that each row is judged by its own templates
        // alone.
        xfrm_policy_flush(net, 0, false);
        xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        p->family = 2;
        p->selector.family = 2;
        fill(p, r.tmpls.data(), r.tmpls.data() + r.tmpls.size());
        ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, p, 0), 0);
        skbuff *skb = packet({});
        if (!r.path.empty()) {
            sec_path *sp = secpath_set(skb);
            ASSERT_NE(sp, nullptr);
            for (xfrm_state *x : r.path) {
                xfrm_state_hold(x);
                sp->xvec[sp->len++] = x;
            }
            // Marks the first entries of the path as checked earlier. With 1, esp_tun_other at
            // index 0 may be skipped and esp_tun meets the template; with 0, the same path is
            // refused at index 0.
            sp->verified_cnt = r.verified_before;
        }
        EXPECT_EQ(check(skb), r.verdict);
        if (r.rejected_at >= 0) {
            EXPECT_EQ(rejected, std::vector<xfrm_state *>{r.path[r.rejected_at]});
        } else {
            EXPECT_TRUE(rejected.empty());
        }
        // The row with an empty path has no security path, so there is no count to compare.
        if (skb_sec_path(skb)) {
            EXPECT_EQ(skb_sec_path(skb)->verified_cnt, r.verified);
        }
        kfree_skb(skb);
        xfrm_pol_put(p);
    }
}

// Blocking and over-long policies drop without telling any state; the
// policy's last use is stamped either way.
TEST_F(XfrmInputCheck, blocking_and_overlong_policies_drop_without_reject)
{
    xfrm_state *tun = state(50, XFRM_MODE_TUNNEL);
    xfrm_policy *p = policy({}, XFRM_POLICY_BLOCK);
    // Zeroed so that the later comparison can only succeed if the check itself stamps the policy.
    p->curlft.use_time = 0;
    // Read before the check and compared with "at least", so a clock that ticks over to the next
    // second in between does no harm.
    const s64 before = ktime_get_real_seconds();
    skbuff *skb = packet({tun});
    EXPECT_EQ(check(skb), 0);
    EXPECT_TRUE(rejected.empty());
    EXPECT_GE((s64)p->curlft.use_time, before);
    kfree_skb(skb);

    xfrm_policy_flush(net, 0, false);
    tmpl_spec t{50, XFRM_MODE_TUNNEL};
    // Six templates face six matching tunnels, so a mismatch cannot explain the drop; the number
    // of templates does.
    policy({t, t, t, t, t, t});
    skb = packet({tun, tun, tun, tun, tun, tun});
    EXPECT_EQ(check(skb), 0);
    EXPECT_TRUE(rejected.empty());
    kfree_skb(skb);
}

// A selector of a state on the path that does not cover the packet drops
// it before any policy is consulted.
TEST_F(XfrmInputCheck, a_state_whose_selector_misses_the_packet_drops_it)
{
    xfrm_state *tr = state(50, XFRM_MODE_TRANSPORT);
    tr->sel.daddr.a4 = ip(10, 9, 9, 9);
    tr->sel.prefixlen_d = 32;
    skbuff *skb = packet({tr});
    EXPECT_EQ(check(skb), 0);
    tr->sel.daddr.a4 = LOCAL;
    EXPECT_EQ(check(skb), 1);
    kfree_skb(skb);
}

// The packet an ICMP error quotes left from us: with direction | 4 it is
// read as the reply, so a policy for traffic to its source applies.
TEST_F(XfrmInputCheck, quoted_packet_is_checked_in_the_reply_direction)
{
    policy({}, XFRM_POLICY_BLOCK, PEER);
    skbuff *skb = packet({});
    EXPECT_EQ(check(skb, XFRM_POLICY_IN), 1) << "as received: no policy covers LOCAL";
    // PEER:1000 to LOCAL:53 is read as LOCAL:53 to PEER:1000, so the destination becomes PEER and
    // the blocking policy matches.
    EXPECT_EQ(check(skb, XFRM_POLICY_IN | 4), 0);
    kfree_skb(skb);
}

// The receive paths' pre-check: nothing to check costs no decoding, a
// device without policy passes a tunnel through, and anything else goes
// to the full check.
TEST_F(XfrmInputCheck, receive_pre_check)
{
    xfrm_state *tun = state(50, XFRM_MODE_TUNNEL);
    skbuff *plain = packet({}), *tunneled = packet({tun});
    EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, plain), 1);
    // There is still no policy, but a security path is enough to send the packet to the full
    // check, where the unasked tunnel is refused.
    EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, tunneled), 0);
    EXPECT_EQ(rejected.size(), 1u);
    // The flag sits in the packet's control block, so it affects this packet only.
    IPCB(tunneled)->flags |= IPSKB_NOPOLICY;
    EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, tunneled), 1);
    // A policy for the direction sends even a plain packet to the check.
    policy({{50, XFRM_MODE_TUNNEL}});
    // The plain packet passed before; now the mandatory tunnel template finds no state on it.
    EXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, plain), 0);
    kfree_skb(plain);
    kfree_skb(tunneled);
}

// IPv6: the same check over an IPv6 flow, and the pre-check's pass for a
// route that carries the no-policy flag.
TEST_F(XfrmInputCheck, ipv6_packets_are_checked_and_no_policy_routes_pass)
{
    xfrm_state *tun = state(50, XFRM_MODE_TUNNEL);
    // The helper builds IPv4 states, so both the state's family and its selector's family are
    // switched to IPv6 by hand.
    tun->props.family = 10;
    tun->sel.family = 10;
    skbuff *skb = alloc_skb(128, GFP_ATOMIC);
    skb_reserve(skb, 32);
    // 48 bytes are the 40-byte IPv6 header and 8 bytes of UDP. Byte 5 is the low byte of the
    // payload length, bytes 8 to 23 hold the source 2000::2 and bytes 24 to 39 the destination
    // 2000::1.
    u8 *h = static_cast<u8 *>(skb_put_zero(skb, 48));
    h[0] = 0x60;
    h[5] = 8;
    h[6] = IPPROTO_UDP;
    h[8] = 0x20;
    h[23] = 2;
    h[24] = 0x20;
    h[39] = 1;
    skb_reset_network_header(skb);
    skb->dev = &dev;
    memset(skb->control_block, 0, sizeof(skb->control_block));
    sec_path *sp = secpath_set(skb);
    ASSERT_NE(sp, nullptr);
    xfrm_state_hold(tun);
    sp->xvec[sp->len++] = tun;
    EXPECT_EQ(xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb), 0);
    EXPECT_EQ(rejected, std::vector<xfrm_state *>{tun});

    dst_family_ops ops{};
    ops.family = 10;
    dst route{};
    route.ops = &ops;
    atomic_set(&route.__refcnt, 1);
    route.flags = DST_NOPOLICY;
    // The route lives on the stack, so the packet borrows it without owning a reference.
    skb_dst_set_noref(skb, &route);
    EXPECT_EQ(xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb), 1);
    // The count is unchanged from the first call: the flagged route let the packet pass before any
    // state was told.
    EXPECT_EQ(rejected.size(), 1u);
    // Detaches the stack route before the packet is freed, so that freeing has no route to
    // release.
    skb_dst_set(skb, nullptr);
    kfree_skb(skb);
}

} // namespace
