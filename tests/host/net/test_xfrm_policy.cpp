// The policy database: exact buckets and inexact bins, prefix-node merges,
// ordering by priority and position, indexes, lifetimes, walks, growth and
// re-sorting under new thresholds, and selector matching.
#include <gtest/gtest.h>
#include <vector>
#include <cstdlib>
#include "fib_fixture.h"
#include "seam/host_names.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>

namespace {

u32 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

// Filled by t_notify_policy and cleared in SetUp, so each test counts only its own expiry events.
// The second value is 0 for a soft expiry and 1 for a hard one.
std::vector<std::pair<int, u32>> pol_events; // direction, hard
// Only expiry events are recorded. Other policy notifications return 0 without a trace, so inserts
// and deletes don't disturb the event counts in the lifetime test.
int t_notify_policy(xfrm_policy *, int dir, const xfrm_km_event *c)
{
    if (c->event == XFRM_MSG_POLEXPIRE)
        pol_events.push_back({dir, c->data.hard});
    return 0;
}
// This key manager refuses each acquire request, so no state is negotiated through it.
int t_acquire(xfrm_state *, xfrm_tmpl *, xfrm_policy *) { return -EINVAL; }

// All tests share init_net and its policy database. Each one must therefore leave it empty and
// with its usual thresholds, or the next test starts from leftovers.
class XfrmPolicy : public ::testing::Test {
protected:
    net_namespace *net = &init_net;
    xfrm_ns_state *xn = nullptr;
    // Registered by address in SetUp. It is a member of the fixture, so TearDown has to unregister
    // it before the object goes away.
    xfrm_key_manager km = {};

    // Linked policies invalidate the IPv4 route caches.
    static void SetUpTestSuite()
    {
        fib_host_register();
        xfrm_subsys_init();
    }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        xn = xfrm_ns(net);
        pol_events.clear();
        km.notify_policy = t_notify_policy;
        km.acquire = t_acquire;
        ASSERT_EQ(xfrm_register_km(&km), 0);
    }
    void TearDown() override
    {
        // The order matters: the flush unlinks what the test left behind, the work queue then runs
        // any pending work, and the RCU barrier waits for the deferred callbacks. The flush result
        // is ignored because an already empty database gives -ESRCH.
        xfrm_policy_flush(net, 0, false);
        seam_workqueue_run();
        rcu_barrier();
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(xn->policy_count[d], 0u);
        xfrm_unregister_km(&km);
    }

    // Builds an unlinked IPv4 policy whose only reference belongs to the caller. Ports, interface
    // id and index keep their allocated values, so a test that needs others sets them before
    // inserting.
    xfrm_policy *make(u32 d, u8 dlen, u32 s, u8 slen, u32 prio, u8 proto = 0)
    {
        xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        p->family = 2;
        p->selector.family = 2;
        p->selector.daddr.a4 = d;
        p->selector.prefixlen_d = dlen;
        p->selector.saddr.a4 = s;
        p->selector.prefixlen_s = slen;
        p->selector.proto = proto;
        p->priority = prio;
        return p;
    }
    // The returned pointer is borrowed: the database holds the remaining reference. A test that
    // reads the policy after a delete, replacement or expiry must take its own reference first.
    xfrm_policy *insert(u32 d, u8 dlen, u32 s, u8 slen, u32 prio, int dir = 1, int excl = 0)
    {
        xfrm_policy *p = make(d, dlen, s, slen, prio);
        int err = xfrm_policy_insert(dir, p, excl);
        EXPECT_EQ(err, 0);
        if (err) {
            // A policy that was never linked is marked dead by hand before its last reference is
            // dropped, because no unlink has done it. The tests do the same for each policy
            // refused with -EEXIST.
            p->walk.dead = 1;
            xfrm_pol_put(p);
            return nullptr;
        }
        xfrm_pol_put(p); // the database keeps its own
        return p;
    }
    // Looks up a flow with interface id 0, by default TCP to port 80. The reference from the
    // lookup is dropped at once, so the result is good for comparing pointers and stays valid only
    // while the policy is linked.
    xfrm_policy *lookup(u32 d, u32 s, int dir = 1, u8 proto = 6, u16 dport = 80)
    {
        route_flow fl = {};
        fl.ip4.daddr = d;
        fl.ip4.saddr = s;
        fl.ip4.flowi4_proto = proto;
        fl.ip4.uli.ports.dport = cpu_to_be16(dport);
        fl.ip4.uli.ports.sport = cpu_to_be16(1234);
        xfrm_policy *p = xfrm_policy_find_by_flow(net, &fl, 2, (u8)dir, 0);
        if (p)
            xfrm_pol_put(p);
        return p;
    }
};

TEST_F(XfrmPolicy, same_selector_replaces_and_keeps_the_index)
{
    xfrm_policy *a = insert(ip(10, 0, 0, 1), 32, ip(10, 0, 0, 2), 32, 10);
    u32 index = a->index;
    // The low three bits of an index hold the direction, here 1.
    EXPECT_EQ(index & 7, 1u);
    // Only the priority differs from the first policy. It is not part of a policy's identity, so
    // the exclusive insert still collides.
    xfrm_policy *b = make(ip(10, 0, 0, 1), 32, ip(10, 0, 0, 2), 32, 20);
    EXPECT_EQ(xfrm_policy_insert(1, b, 1), -EEXIST) << "exclusive";
    b->walk.dead = 1;
    xfrm_pol_put(b);
    // The next insert makes the database drop its reference to this policy. Without the extra one,
    // the checks of its dead flag and genid would read freed memory.
    xfrm_pol_hold(a);
    xfrm_policy *c = insert(ip(10, 0, 0, 1), 32, ip(10, 0, 0, 2), 32, 20);
    EXPECT_EQ(c->index, index);
    EXPECT_TRUE(a->walk.dead) << "the replaced policy is retired";
    EXPECT_EQ(atomic_read(&a->genid), 1);
    xfrm_pol_put(a);
    EXPECT_EQ(lookup(ip(10, 0, 0, 1), ip(10, 0, 0, 2)), c);
    EXPECT_EQ(xn->policy_count[1], 1u);

    // The same for an inexact selector.
    xfrm_policy *w = insert(ip(10, 5, 0, 0), 16, 0, 0, 3);
    // The index is copied now because no extra reference is held, and the policy may be gone once
    // the next insert replaces it.
    u32 windex = w->index;
    xfrm_policy *w2 = insert(ip(10, 5, 0, 0), 16, 0, 0, 3);
    EXPECT_EQ(w2->index, windex);
    EXPECT_EQ(lookup(ip(10, 5, 1, 1), ip(1, 1, 1, 1)), w2);
    xfrm_policy *wx = make(ip(10, 5, 0, 0), 16, 0, 0, 4);
    EXPECT_EQ(xfrm_policy_insert(1, wx, 1), -EEXIST);
    wx->walk.dead = 1;
    xfrm_pol_put(wx);
    // One exact and one inexact policy remain: each replacement left the count unchanged.
    EXPECT_EQ(xn->policy_count[1], 2u);
}

TEST_F(XfrmPolicy, priority_and_position_between_exact_and_inexact)
{
    int genid = rt_genid_ipv4(net);
    u32 d = ip(10, 1, 2, 3), s = ip(10, 9, 9, 9);
    // Both prefixes are /32, so this policy goes to an exact bucket. The ones with shorter
    // prefixes below are kept apart as inexact, and a lookup has to compare the best of both
    // kinds.
    xfrm_policy *exact = insert(d, 32, s, 32, 10);
    EXPECT_NE(rt_genid_ipv4(net), genid) << "cached routes look up again";
    xfrm_policy *wide5 = insert(ip(10, 1, 0, 0), 16, 0, 0, 5);
    EXPECT_EQ(lookup(d, s), wide5) << "priority 5 beats 10";
    xfrm_policy_delete(wide5, 1);
    EXPECT_EQ(lookup(d, s), exact);
    xfrm_policy *wide10 = insert(ip(10, 1, 0, 0), 16, 0, 0, 10);
    EXPECT_EQ(wide10->pos, 0u);
    EXPECT_EQ(lookup(d, s), wide10) << "equal priority, inexact at position 0";
    xfrm_policy *any10 = insert(0, 0, 0, 0, 10);
    EXPECT_EQ(lookup(d, s), wide10) << "same priority: the older inexact one";
    // Equal priorities are settled by position, and the lower one wins. The /16 has 0 and this one
    // 1, although both match the flow.
    EXPECT_EQ(any10->pos, 1u);
    xfrm_policy_delete(wide10, 1);
    EXPECT_EQ(any10->pos, 1u) << "positions are given at insertion";
    EXPECT_EQ(lookup(d, s), exact) << "exact (0) beats inexact at position 1";
    EXPECT_EQ(lookup(ip(11, 0, 0, 1), s), any10);
}

TEST_F(XfrmPolicy, prefix_nodes_merge_under_a_covering_prefix)
{
    // A destination prefix below 16 bits is wide: the /8 goes to the
    // any-to-any chain, the /24s and the /16 into the destination tree.
    seam_log_clear();
    xfrm_policy *p1 = insert(ip(10, 1, 1, 0), 24, 0, 0, 10);
    // The two /24s are inserted before the /16 on purpose: they start as separate nodes, and the
    // later, shorter prefix has to absorb both. The merged chain must then be ordered by priority
    // as 5, 7, 10.
    xfrm_policy *p2 = insert(ip(10, 1, 2, 0), 24, 0, 0, 5);
    xfrm_policy *wide8 = insert(ip(10, 0, 0, 0), 8, 0, 0, 50);
    xfrm_policy *p16 = insert(ip(10, 1, 0, 0), 16, 0, 0, 7);
    u32 s = ip(192, 168, 0, 1);
    EXPECT_EQ(lookup(ip(10, 1, 2, 4), s), p2);
    EXPECT_EQ(lookup(ip(10, 1, 1, 4), s), p16) << "7 beats 10 in the merged chain";
    // No /24 covers 10.1.3.4. The choice is between the /16 with priority 7 and the /8 with 50.
    EXPECT_EQ(lookup(ip(10, 1, 3, 4), s), p16);
    EXPECT_EQ(lookup(ip(10, 4, 3, 4), s), wide8);
    EXPECT_EQ(lookup(ip(11, 0, 0, 1), s), nullptr);
    xfrm_policy_delete(p16, 1);
    EXPECT_EQ(lookup(ip(10, 1, 1, 4), s), p1) << "the merged node keeps the /24 policies";
    EXPECT_EQ(lookup(ip(10, 1, 2, 4), s), p2);
    EXPECT_EQ(lookup(ip(10, 1, 3, 4), s), wide8);
    int err;
    xfrm_mark m = {};
    // The selector is copied because the call below deletes the policy that it comes from.
    xfrm_selector sel = p1->selector;
    xfrm_policy *found = xfrm_policy_bysel_ctx(net, &m, 0, 0, 1, &sel, nullptr, 1, &err);
    EXPECT_EQ(found, p1) << "found in the merged node, and deleted";
    if (found)
        xfrm_pol_put(found);
    EXPECT_EQ(lookup(ip(10, 1, 1, 4), s), wide8);

    // Source trees merge the same way under a narrow destination.
    xfrm_policy *q1 = insert(ip(10, 2, 0, 1), 32, ip(172, 16, 1, 0), 24, 20);
    xfrm_policy *q16 = insert(ip(10, 2, 0, 1), 32, ip(172, 16, 0, 0), 16, 30);
    EXPECT_EQ(lookup(ip(10, 2, 0, 1), ip(172, 16, 1, 9)), q1);
    EXPECT_EQ(lookup(ip(10, 2, 0, 1), ip(172, 16, 2, 9)), q16);
    // The log was cleared at the start of the test, so a warning found here comes from the
    // inserts, merges and deletes above.
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << "a merge tripped a sanity check: " << seam_log();
}

// Inexact bins come and go with their last policy, for each direction and
// interface id; a lookup finds the bin of its own key or none.
TEST_F(XfrmPolicy, inexact_bins_follow_their_policies_by_direction_and_interface)
{
    const u32 d = ip(10, 7, 1, 1), s = ip(10, 9, 0, 1);
    // Like the fixture's lookup, but with a fixed flow and a free choice of interface id. The
    // three policies below all cover this flow, so only direction and interface id tell them
    // apart.
    auto find = [&](int dir, u32 if_id) {
        route_flow fl = {};
        fl.ip4.daddr = d;
        fl.ip4.saddr = s;
        fl.ip4.flowi4_proto = 6;
        xfrm_policy *p = xfrm_policy_find_by_flow(net, &fl, 2, (u8)dir, if_id);
        if (p)
            xfrm_pol_put(p);
        return p;
    };
    // The second round repeats the inserts after all bins were removed, which shows that a bin can
    // be created again under the same key.
    for (int round = 0; round < 2; round++) {
        xfrm_policy *out = insert(ip(10, 7, 0, 0), 16, 0, 0, 10, 1);
        xfrm_policy *fwd = insert(ip(10, 0, 0, 0), 8, 0, 0, 10, 2);
        xfrm_policy *tagged = make(ip(10, 7, 1, 0), 24, 0, 0, 10);
        tagged->if_id = 7;
        ASSERT_EQ(xfrm_policy_insert(1, tagged, 0), 0);
        xfrm_pol_put(tagged);
        EXPECT_EQ(find(1, 0), out) << round;
        EXPECT_EQ(find(2, 0), fwd) << round;
        EXPECT_EQ(find(0, 0), nullptr) << round;
        // The tagged /24 has the same priority and direction as the untagged /16. Interface id 0
        // finds only the /16, 7 only the /24, and 8 has no policy at all.
        EXPECT_EQ(find(1, 7), tagged) << round;
        EXPECT_EQ(find(1, 8), nullptr) << round;
        // The last policy of a bin takes the bin with it.
        EXPECT_EQ(xfrm_policy_delete(out, 1), 0);
        EXPECT_EQ(find(1, 0), nullptr) << round;
        // Removing the untagged policy must leave the bin for interface id 7 alone, although
        // direction and family are the same.
        EXPECT_EQ(find(1, 7), tagged) << round;
        EXPECT_EQ(xfrm_policy_delete(tagged, 1), 0);
        EXPECT_EQ(find(1, 7), nullptr) << round;
        EXPECT_EQ(find(2, 0), fwd) << round;
        EXPECT_EQ(xfrm_policy_delete(fwd, 2), 0);
        EXPECT_EQ(find(2, 0), nullptr) << round;
        rcu_barrier(); // the pruned bins are freed before the next round
    }
}

// Random selectors with distinct priorities against a brute-force scan:
// the best matching policy is the one with the smallest priority.
TEST_F(XfrmPolicy, lookups_agree_with_a_scan)
{
    // A fixed seed repeats the same selectors and flows on each run with the same C library, so a
    // failing round and flow number can be reproduced.
    srand(11);
    struct entry {
        xfrm_policy *p;
        u32 d, s;
        u8 dl, sl;
        u32 prio;
    };
    std::vector<entry> all;
    // The lengths fall on both sides of the 16-bit limit for wide prefixes and include 0 and 32,
    // so the policies spread over the exact buckets, the trees and the any-to-any chain.
    static const u8 lens[] = {0, 8, 12, 14, 16, 18, 20, 24, 28, 32};
    auto rnd_addr = []() { return ip(10, (unsigned)rand() % 4, (unsigned)rand() % 4, (unsigned)rand() % 4); };
    for (u32 i = 0; i < 150; i++) {
        u8 dl = lens[rand() % 10], sl = lens[rand() % 10];
        u32 d = rnd_addr(), s = rnd_addr();
        // A repeated selector must be skipped. Inserting it would replace the earlier policy, and
        // the list would keep a pointer to a retired one.
        bool dup = false;
        for (auto &e : all)
            dup |= e.d == d && e.dl == dl && e.s == s && e.sl == sl;
        if (dup)
            continue;
        // The random part is a multiple of 200 and i stays below 150, so no two priorities are
        // equal: i = 3 with a random 2 gives 1000 + 400 + 3 = 1403. Ties would be settled by
        // position, which the scan does not model.
        u32 prio = 1000 + (u32)rand() % 100000 * 200 + i; // distinct
        xfrm_policy *p = insert(d, dl, s, sl, prio);
        ASSERT_NE(p, nullptr);
        all.push_back({p, d, s, dl, sl, prio});
    }
    // The reference check for one prefix, written without the code under test. Length 0 returns
    // early because shifting a 32-bit value by 32 is undefined. Length 18 gives ~0u << 14 =
    // 0xffffc000, applied in host order.
    auto covers = [](u32 net_addr, u8 len, u32 a) {
        if (!len)
            return true;
        u32 m = len >= 32 ? ~0u : ~0u << (32 - len);
        return !((be32_to_cpu(net_addr) ^ be32_to_cpu(a)) & m);
    };
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 500; i++) {
            u32 d = rnd_addr(), s = rnd_addr();
            // Stays null when no policy covers the flow, and the lookup must then return null as
            // well.
            const entry *best = nullptr;
            for (auto &e : all)
                if (e.p && covers(e.d, e.dl, d) && covers(e.s, e.sl, s) && (!best || e.prio < best->prio))
                    best = &e;
            ASSERT_EQ(lookup(d, s), best ? best->p : nullptr) << "round " << round << " flow " << i;
        }
        // Then delete a third of what is left and check again.
        for (size_t i = (size_t)round; i < all.size(); i += 3) {
            if (!all[i].p)
                continue;
            EXPECT_EQ(xfrm_policy_delete(all[i].p, 1), 0);
            // The database held the last reference, so the pointer must not be used again. The
            // scan skips null entries. Round 0 deletes entries 0, 3, 6 and so on, round 1 entries
            // 1, 4, 7.
            all[i].p = nullptr;
        }
    }
}

TEST_F(XfrmPolicy, indexes_requested_taken_and_wrapped)
{
    xfrm_policy *a = make(ip(10, 0, 1, 1), 32, ip(10, 0, 1, 2), 32, 1);
    a->index = 0x101; // direction 1
    ASSERT_EQ(xfrm_policy_insert(1, a, 0), 0);
    xfrm_pol_put(a);
    EXPECT_EQ(a->index, 0x101u);
    xfrm_policy *b = make(ip(10, 0, 1, 3), 32, ip(10, 0, 1, 2), 32, 1);
    // The same index is asked for again. The insert still succeeds, but with a generated index
    // that keeps the direction in its low bits.
    b->index = 0x101;
    ASSERT_EQ(xfrm_policy_insert(1, b, 0), 0);
    xfrm_pol_put(b);
    EXPECT_NE(b->index, 0x101u) << "taken: replaced";
    EXPECT_EQ(b->index & 7, 1u);

    // The last multiple of 8 before the counter overflows. Direction 0 adds nothing to it, so the
    // first policy gets exactly this value. The next step of 8 wraps to 0, which is skipped, and
    // the second policy gets 8.
    xn->idx_generator = 0xfffffff8u;
    xfrm_policy *c = insert(ip(10, 0, 1, 4), 32, ip(10, 0, 1, 2), 32, 1, 0);
    xfrm_policy *d = insert(ip(10, 0, 1, 5), 32, ip(10, 0, 1, 2), 32, 1, 0);
    EXPECT_EQ(c->index, 0xfffffff8u);
    EXPECT_EQ(d->index, 8u) << "generator wrap: 0 is not an index";

    int err;
    xfrm_mark m = {};
    // 0x100 has 0 in its low three bits, which does not fit the requested direction 1.
    EXPECT_EQ(xfrm_policy_byid(net, &m, 0, 0, 1, 0x100, 0, &err), nullptr);
    EXPECT_EQ(err, -ENOENT) << "index of another direction";
    // The lookup by index below also deletes, and the reference it returns is dropped before the
    // last checks. This one keeps the policy readable until the end of the test.
    xfrm_pol_hold(a);
    xfrm_policy *got = xfrm_policy_byid(net, &m, 0, 0, 1, 0x101, 1, &err);
    EXPECT_EQ(got, a);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(a->walk.dead);
    xfrm_pol_put(got);
    EXPECT_EQ(lookup(ip(10, 0, 1, 1), ip(10, 0, 1, 2)), nullptr);
    // Deleting a policy that is already unlinked reports -ENOENT and does not retire it twice.
    EXPECT_EQ(xfrm_policy_delete(a, 1), -ENOENT);
    xfrm_pol_put(a);
}

TEST_F(XfrmPolicy, lifetime_timer_soft_rearms_and_hard_deletes)
{
    xfrm_policy *p = insert(ip(10, 7, 0, 1), 32, ip(10, 7, 0, 2), 32, 1);
    // Inserting arms the timer even though no lifetime is set yet, so the limits changed below are
    // noticed when it runs.
    ASSERT_TRUE(timer_pending(&p->timer));
    p->lft.soft_add_expires_seconds = 10;
    jiffies_64 = 5000000;
    // Run the timer as the wheel would: it owns one reference.
    ASSERT_TRUE(del_timer(&p->timer));
    xfrm_policy_lifetime_timer(&p->timer);
    EXPECT_TRUE(pol_events.empty());
    ASSERT_TRUE(timer_pending(&p->timer));
    // The policy was only just added, so the full 10 seconds to the soft limit remain.
    EXPECT_EQ(p->timer.expires, (u32)jiffies + 10 * HZ);
    // Moves the creation time back by 11 seconds, so the soft limit of 10 has passed without any
    // waiting.
    p->curlft.add_time -= 11;
    ASSERT_TRUE(del_timer(&p->timer));
    xfrm_policy_lifetime_timer(&p->timer);
    ASSERT_EQ(pol_events.size(), 1u);
    EXPECT_EQ(pol_events[0], std::make_pair(1, 0u));
    EXPECT_EQ(p->timer.expires, (u32)jiffies + 30 * HZ) << "warned again in 30 s";

    // The policy is now 11 seconds old by its own record, beyond a hard limit of 5. The next run
    // deletes it, hence the extra reference taken before the timer fires.
    p->lft.hard_add_expires_seconds = 5;
    xfrm_pol_hold(p);
    ASSERT_TRUE(del_timer(&p->timer));
    xfrm_policy_lifetime_timer(&p->timer);
    ASSERT_EQ(pol_events.size(), 2u);
    EXPECT_EQ(pol_events[1], std::make_pair(1, 1u));
    EXPECT_TRUE(p->walk.dead);
    EXPECT_EQ(xn->policy_count[1], 0u);
    xfrm_pol_put(p);
}

// Counts over several walks, unlike the walker's own sequence number, and is reset by the test.
int walk_calls;
// Fails on the third call only. The refused policy is not recorded, and offering it again is the
// fourth call, which succeeds.
int fail_on_third(xfrm_policy *, int dir, void *data)
{
    auto *seen = static_cast<std::vector<int> *>(data);
    walk_calls++;
    if (walk_calls == 3)
        return -EMSGSIZE;
    seen->push_back(dir);
    return 0;
}

TEST_F(XfrmPolicy, walk_resumes_at_the_failing_policy)
{
    insert(ip(10, 8, 0, 1), 32, ip(10, 8, 0, 2), 32, 1, 0);
    insert(ip(10, 8, 0, 3), 32, ip(10, 8, 0, 2), 32, 1, 1);
    insert(ip(10, 8, 0, 4), 32, ip(10, 8, 0, 2), 32, 1, 2);
    insert(ip(10, 8, 0, 0), 24, 0, 0, 1, 1);
    xfrm_policy_walker w;
    xfrm_policy_walk_init(&w, XFRM_POLICY_TYPE_ANY);
    std::vector<int> seen;
    walk_calls = 0;
    EXPECT_EQ(xfrm_policy_walk(net, &w, fail_on_third, &seen), -EMSGSIZE);
    EXPECT_EQ(seen.size(), 2u);
    // The first walk made three calls and recorded two. This one makes calls four and five, for
    // the refused policy and the last one, so five calls record four policies.
    EXPECT_EQ(xfrm_policy_walk(net, &w, fail_on_third, &seen), 0);
    EXPECT_EQ(seen.size(), 4u) << "the failed one again, then the last";
    EXPECT_EQ(walk_calls, 5);
    // The sequence number counts policies that were accepted. The refused one is counted once, not
    // twice.
    EXPECT_EQ(w.seq, 4u);
    EXPECT_EQ(xfrm_policy_walk(net, &w, fail_on_third, &seen), 0) << "finished";
    xfrm_policy_walk_done(&w, net);

    xfrm_policy_walker bad;
    // 7 is not a known policy type, and the walk refuses it before calling the callback.
    xfrm_policy_walk_init(&bad, 7);
    EXPECT_EQ(xfrm_policy_walk(net, &bad, fail_on_third, &seen), -EINVAL);
    EXPECT_EQ(xfrm_policy_flush(net, 0, false), 0);
    EXPECT_TRUE(list_empty(&xn->inexact_bins)) << "a flush prunes the bins";
    EXPECT_EQ(xfrm_policy_flush(net, 0, false), -ESRCH);
    xfrm_policy_walker empty;
    xfrm_policy_walk_init(&empty, 0);
    // An empty database gives -ENOENT, while a walk that has already finished gives 0.
    EXPECT_EQ(xfrm_policy_walk(net, &empty, fail_on_third, &seen), -ENOENT);
}

TEST_F(XfrmPolicy, exact_table_grows_past_its_mask)
{
    std::vector<xfrm_policy *> v;
    for (unsigned i = 0; i < 9; i++)
        v.push_back(insert(ip(10, 9, 0, i), 32, ip(10, 9, 1, i), 32, 100 - i));
    // Nine policies exceed the mask of 7, but the insert only queues the growth. The table keeps
    // its 8 buckets until the work queue runs.
    EXPECT_EQ(xn->policy_bydst[1].hmask, 7u);
    seam_workqueue_run();
    EXPECT_EQ(xn->policy_bydst[1].hmask, 15u);
    EXPECT_EQ(xn->policy_idx_hmask, 15u);
    // The generation is odd while a resize is under way, so an even value means that the resize
    // has completed.
    EXPECT_EQ(xn->policy_hash_generation % 2, 0u);
    // Growth moves the policies to new buckets in both tables, so each one must still be found by
    // its addresses and by its index.
    for (unsigned i = 0; i < 9; i++) {
        EXPECT_EQ(lookup(ip(10, 9, 0, i), ip(10, 9, 1, i)), v[i]) << i;
        int err;
        xfrm_mark m = {};
        xfrm_policy *p = xfrm_policy_byid(net, &m, 0, 0, 1, v[i]->index, 0, &err);
        EXPECT_EQ(p, v[i]);
        if (p)
            xfrm_pol_put(p);
    }
    xfrm_spdinfo si;
    xfrm_spd_getinfo(net, &si);
    EXPECT_EQ(si.outcnt, 9u);
    // This field reports the mask, not the number of buckets: 15 stands for 16.
    EXPECT_EQ(si.spdhcnt, 15u);
}

TEST_F(XfrmPolicy, new_thresholds_resort_the_tables)
{
    // With thresholds of 32 bits a /24 pair is inexact, while the /32 pair below is exact.
    xfrm_policy *n24 = insert(ip(10, 10, 1, 0), 24, ip(10, 10, 2, 0), 24, 5);
    xfrm_policy *h32 = insert(ip(10, 10, 1, 7), 32, ip(10, 10, 2, 7), 32, 9);
    EXPECT_FALSE(list_empty(&xn->inexact_bins));
    xn->policy_hthresh.lbits4 = 24;
    xn->policy_hthresh.rbits4 = 24;
    // The rebuild is only scheduled here. The new thresholds take effect when the work queue runs.
    xfrm_policy_hash_rebuild(net);
    seam_workqueue_run();
    EXPECT_EQ(xn->policy_bydst[1].dbits4, 24);
    EXPECT_TRUE(list_empty(&xn->inexact_bins)) << "nothing is inexact any more";
    EXPECT_EQ(lookup(ip(10, 10, 1, 7), ip(10, 10, 2, 7)), n24) << "5 before 9 in one bucket";
    xfrm_policy_delete(n24, 1);
    EXPECT_EQ(lookup(ip(10, 10, 1, 7), ip(10, 10, 2, 7)), h32);
    EXPECT_EQ(lookup(ip(10, 10, 1, 8), ip(10, 10, 2, 7)), nullptr);
    // The thresholds belong to the shared namespace and must be put back for later tests. The last
    // lookup also shows that the remaining policy survives the move back.
    xn->policy_hthresh.lbits4 = 32;
    xn->policy_hthresh.rbits4 = 32;
    xfrm_policy_hash_rebuild(net);
    seam_workqueue_run();
    EXPECT_EQ(lookup(ip(10, 10, 1, 7), ip(10, 10, 2, 7)), h32);
}

TEST_F(XfrmPolicy, selector_ports_protocol_and_interface)
{
    // The matcher is called directly, without a policy in the database. Fields left at zero, such
    // as the source prefix, the source port mask and the interface, accept any value.
    xfrm_selector sel = {};
    sel.family = 2;
    sel.daddr.a4 = ip(10, 0, 0, 0);
    sel.prefixlen_d = 8;
    sel.proto = 17;
    sel.dport = cpu_to_be16(53);
    // The mask needs no byte swap because 0xffff reads the same in both orders.
    sel.dport_mask = 0xffff;
    route_flow fl = {};
    fl.ip4.daddr = ip(10, 1, 1, 1);
    fl.ip4.saddr = ip(1, 1, 1, 1);
    fl.ip4.flowi4_proto = 17;
    fl.ip4.uli.ports.dport = cpu_to_be16(53);
    EXPECT_TRUE(xfrm_selector_matches(&sel, &fl, 2));
    fl.ip4.uli.ports.dport = cpu_to_be16(54);
    EXPECT_FALSE(xfrm_selector_matches(&sel, &fl, 2));
    fl.ip4.uli.ports.dport = cpu_to_be16(53);
    fl.ip4.flowi4_proto = 6;
    EXPECT_FALSE(xfrm_selector_matches(&sel, &fl, 2)) << "protocol";
    // ICMP: the type is the source port, the code the destination port.
    sel.proto = 1;
    sel.dport = cpu_to_be16(4);
    sel.sport = cpu_to_be16(3);
    sel.sport_mask = 0xffff;
    fl.ip4.flowi4_proto = 1;
    fl.ip4.uli.icmpt.type = 3;
    fl.ip4.uli.icmpt.code = 4;
    EXPECT_TRUE(xfrm_selector_matches(&sel, &fl, 2));
    // The type still matches, so only the code, 3 against the selector's 4, can cause the refusal.
    fl.ip4.uli.icmpt.code = 3;
    EXPECT_FALSE(xfrm_selector_matches(&sel, &fl, 2));
    // GRE: the key's halves.
    sel.proto = 47;
    // The upper half of the key is compared as the source port and the lower half as the
    // destination port. The masks are still full from the cases above.
    sel.sport = cpu_to_be16(0x1234);
    sel.dport = cpu_to_be16(0x5678);
    fl.ip4.flowi4_proto = 47;
    fl.ip4.uli.gre_key = cpu_to_be32(0x12345678);
    EXPECT_TRUE(xfrm_selector_matches(&sel, &fl, 2));
    // A nonzero interface limits the selector to that output interface. The GRE key still matches,
    // so the difference between 3 and 4 decides.
    sel.ifindex = 3;
    fl.ip4.flowi4_oif = 4;
    EXPECT_FALSE(xfrm_selector_matches(&sel, &fl, 2)) << "interface";
    EXPECT_FALSE(xfrm_selector_matches(&sel, &fl, 7)) << "other families never match";
}

// The source port's half of the word, and IPv6 flows: their key keeps the
// source port first, ICMPv6 its type and code in the word's first bytes.
TEST_F(XfrmPolicy, selector_source_ports_and_ipv6_port_words)
{
    xfrm_selector sel = {};
    sel.family = 2;
    sel.proto = 6;
    sel.sport = cpu_to_be16(1000);
    sel.sport_mask = 0xffff;
    sel.dport = cpu_to_be16(80);
    sel.dport_mask = 0xffff;
    route_flow fl = {};
    fl.ip4.flowi4_proto = 6;
    fl.ip4.uli.ports.sport = cpu_to_be16(1000);
    fl.ip4.uli.ports.dport = cpu_to_be16(80);
    EXPECT_TRUE(xfrm_selector_matches(&sel, &fl, 2));
    fl.ip4.uli.ports.sport = cpu_to_be16(1001);
    EXPECT_FALSE(xfrm_selector_matches(&sel, &fl, 2)) << "source port";

    // The selector is used again for IPv6 with its ports and masks unchanged. Its prefix lengths
    // are 0, so the addresses play no part.
    sel.family = 10;
    route_flow f6 = {};
    f6.ip6.flowi6_proto = 6;
    f6.ip6.uli.ports.sport = cpu_to_be16(1000);
    f6.ip6.uli.ports.dport = cpu_to_be16(80);
    EXPECT_TRUE(xfrm_selector_matches(&sel, &f6, 10));
    // The values are the same with source and destination exchanged. A matcher that read the two
    // halves of the word in the wrong order would accept this flow.
    f6.ip6.uli.ports.sport = cpu_to_be16(80);
    f6.ip6.uli.ports.dport = cpu_to_be16(1000);
    EXPECT_FALSE(xfrm_selector_matches(&sel, &f6, 10)) << "ports swapped";
    sel.proto = 58;
    sel.sport = cpu_to_be16(128);
    // The destination mask is still full, so this 0 demands code 0 and does not mean any code.
    sel.dport = cpu_to_be16(0);
    f6.ip6.flowi6_proto = 58;
    u8 *word = reinterpret_cast<u8 *>(&f6.ip6.uli);
    // The bytes are written one by one to fix their places in memory. The last two are filler that
    // must not influence the match.
    word[0] = 128, word[1] = 0, word[2] = 0x12, word[3] = 0x34;
    EXPECT_TRUE(xfrm_selector_matches(&sel, &f6, 10)) << "echo request, code 0";
    word[1] = 1;
    EXPECT_FALSE(xfrm_selector_matches(&sel, &f6, 10)) << "code 1";
}

} // namespace
