// IPsec database and replay costs in guest instructions: an association
// lookup among 1,000 states, an output-policy lookup that the exact table
// answers and one that an inexact bin answers, and the replay check,
// recheck and advance of one received sequence number.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/skbuff.h>
#include <morvu/err.h>
#include <morvu/workqueue.h>
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned batches = 5, rounds = 64;
constexpr unsigned nstates = 1000;

__be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }
xfrm_address xa(__be32 a)
{
    xfrm_address x = {};
    x.a4 = a;
    return x;
}

// Distinct SPIs spread as a key manager's random ones are: an odd
// multiplier is one-to-one.
u32 spi_of(unsigned i) { return (i + 1) * 0x9e3779b1u; }

xfrm_state *new_state(u32 spi, __be32 daddr, u32 window)
{
    xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr = xa(daddr);
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP_X;
    x->props.saddr = xa(ip4(10, 78, 0, 1));
    x->props.family = 2;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.replay_window = (u8)window;
    x->sel.family = 2;
    return x;
}

xfrm_policy *new_policy(__be32 d, u8 dlen, __be32 s, u8 slen)
{
    xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = 2;
    p->selector.family = 2;
    p->selector.daddr = xa(d);
    p->selector.prefixlen_d = dlen;
    p->selector.saddr = xa(s);
    p->selector.prefixlen_s = slen;
    p->action = XFRM_POLICY_ALLOW;
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = XFRM_INF;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = XFRM_INF;
    return p;
}

route_flow flow4(__be32 s, __be32 d)
{
    route_flow fl;
    memset(&fl, 0, sizeof(fl));
    fl.ip4.saddr = s;
    fl.ip4.daddr = d;
    fl.ip4.flowi4_proto = IPPROTO_UDP;
    return fl;
}

} // namespace

KTEST(xfrm_bench, state_lookup_among_1000_states)
{
    auto **states = static_cast<xfrm_state **>(kcalloc(nstates, sizeof(xfrm_state *), GFP_KERNEL));
    KT_ASSERT(states);
    for (unsigned i = 0; i < nstates; i++) {
        states[i] = new_state(spi_of(i), ip4(10, 77, 0, (i & 3) + 1), 0);
        KT_ASSERT(states[i]);
        states[i]->km.state = XFRM_STATE_VALID;
        KT_ASSERT_EQ(xfrm_state_add(states[i]), 0);
        // Let each growth the insert asked for run, as time would.
        flush_work(&xfrm_ns(&init_net)->state_hash_work);
    }
    const unsigned int buckets = xfrm_ns(&init_net)->state_hmask + 1;
    KT_EXPECT(buckets >= 512);
    const unsigned pick = nstates / 2;
    const xfrm_address d = xa(ip4(10, 77, 0, (pick & 3) + 1));
    const __be32 spi = cpu_to_be32(spi_of(pick));
    xfrm_state *got = xfrm_state_lookup(&init_net, 0, &d, spi, IPPROTO_ESP_X, 2);
    KT_EXPECT_EQ(got, states[pick]);
    if (got)
        xfrm_state_put(got);
    // The next state's SPI belongs to another destination.
    KT_EXPECT_EQ(xfrm_state_lookup(&init_net, 0, &d, cpu_to_be32(spi_of(pick + 1)), IPPROTO_ESP_X, 2), nullptr);

    unsigned long best = ~0ul;
    bool all_found = true;
    for (unsigned b = 0; b < batches; b++) {
        xfrm_state *seen[rounds];
        const unsigned long t0 = ktest::tb();
        for (unsigned r = 0; r < rounds; r++)
            seen[r] = xfrm_state_lookup(&init_net, 0, &d, spi, IPPROTO_ESP_X, 2);
        const unsigned long t = ktest::tb() - t0;
        for (unsigned r = 0; r < rounds; r++) {
            all_found = all_found && seen[r] == states[pick];
            if (seen[r])
                xfrm_state_put(seen[r]);
        }
        if (t < best)
            best = t;
    }
    KT_EXPECT(all_found);
    for (unsigned i = 0; i < nstates; i++)
        KT_EXPECT_EQ(xfrm_state_delete(states[i]), 0);
    kfree(states);
    printk("bench: xfrm xfrm_state_lookup among 1000 states %lu instructions (%u buckets)\n",
           ktest::per_op(best, rounds), buckets);
}

KTEST(xfrm_bench, output_policy_lookup_exact_and_inexact)
{
    // Exact: both addresses full length. Inexact: a /24 destination and a
    // /16 source, found through the bin's prefix trees.
    xfrm_policy *exact = new_policy(ip4(10, 79, 1, 2), 32, ip4(10, 79, 2, 1), 32);
    xfrm_policy *inexact = new_policy(ip4(10, 80, 1, 0), 24, ip4(10, 80, 0, 0), 16);
    KT_ASSERT(exact && inexact);
    KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, exact, 0), 0);
    KT_ASSERT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, inexact, 0), 0);
    const route_flow fe = flow4(ip4(10, 79, 2, 1), ip4(10, 79, 1, 2));
    const route_flow fi = flow4(ip4(10, 80, 7, 7), ip4(10, 80, 1, 9));
    xfrm_policy *p = xfrm_policy_find_by_flow(&init_net, &fe, 2, XFRM_POLICY_OUT, 0);
    KT_EXPECT_EQ(p, exact);
    if (!IS_ERR_OR_NULL(p))
        xfrm_pol_put(p);
    p = xfrm_policy_find_by_flow(&init_net, &fi, 2, XFRM_POLICY_OUT, 0);
    KT_EXPECT_EQ(p, inexact);
    if (!IS_ERR_OR_NULL(p))
        xfrm_pol_put(p);

    unsigned long cost[2];
    const route_flow *flows[2] = {&fe, &fi};
    xfrm_policy *want[2] = {exact, inexact};
    bool all_found = true;
    for (int k = 0; k < 2; k++) {
        unsigned long best = ~0ul;
        for (unsigned b = 0; b < batches; b++) {
            xfrm_policy *seen[rounds];
            const unsigned long t0 = ktest::tb();
            for (unsigned r = 0; r < rounds; r++)
                seen[r] = xfrm_policy_find_by_flow(&init_net, flows[k], 2, XFRM_POLICY_OUT, 0);
            const unsigned long t = ktest::tb() - t0;
            for (unsigned r = 0; r < rounds; r++) {
                all_found = all_found && seen[r] == want[k];
                if (!IS_ERR_OR_NULL(seen[r]))
                    xfrm_pol_put(seen[r]);
            }
            if (t < best)
                best = t;
        }
        cost[k] = ktest::per_op(best, rounds);
    }
    KT_EXPECT(all_found);
    KT_EXPECT_EQ(xfrm_policy_delete(exact, XFRM_POLICY_OUT), 0);
    KT_EXPECT_EQ(xfrm_policy_delete(inexact, XFRM_POLICY_OUT), 0);
    xfrm_pol_put(exact);
    xfrm_pol_put(inexact);
    printk("bench: xfrm xfrm_policy_find_by_flow exact %lu instructions, inexact %lu\n", cost[0], cost[1]);
}

KTEST(xfrm_bench, replay_check_recheck_and_advance)
{
    xfrm_state *x = new_state(0x2000, ip4(10, 81, 0, 1), 32);
    KT_ASSERT(x);
    KT_ASSERT_EQ(xfrm_init_replay(x), 0);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(skb);
    u32 seq = 1;
    int bad = 0;
    const unsigned long each = ktest::smallest_per_op(batches, rounds, [&] {
        const __be32 net_seq = cpu_to_be32(seq++);
        bad |= x->repl->check(x, skb, net_seq);
        bad |= x->repl->recheck(x, skb, net_seq);
        x->repl->advance(x, net_seq);
    });
    KT_EXPECT_EQ(bad, 0);
    // The window moved with every number: a repeat of the last is refused.
    KT_EXPECT(x->repl->check(x, skb, cpu_to_be32(seq - 1)) != 0);
    kfree_skb(skb);
    // Never in the database: dead, then its last reference.
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    printk("bench: xfrm replay check, recheck and advance %lu instructions\n", each);
}
