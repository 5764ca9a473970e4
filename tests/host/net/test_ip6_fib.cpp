// The IPv6 prefix tree: longest-prefix match with source prefixes against a
// naive reference after random insertions and removals, the tree's shape
// and counters, the request-flag rules of insertion, multipath siblings
// with their hash bounds, serial numbers, walks and expiry collection.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <morvu/netdevice.h>
#include "seam/seam.h"
#include <net/ip6_fib.h>
#include <net/net_namespace.h>
#include "seam/seam_workqueue.h"
#include <morvu/err.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/nsproxy.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/string.h>

namespace {

// Ordering by destination, source and both lengths makes the reference map treat as duplicates
// just those routes that share a whole prefix pair. Addresses are masked before they become keys,
// otherwise two spellings of one prefix would count as two routes.
struct route_key {
    addr6 dst;
    int dlen;
    addr6 src;
    int slen;
    bool operator<(const route_key &o) const
    {
        return std::tie(dst, dlen, src, slen) < std::tie(o.dst, o.dlen, o.src, o.slen);
    }
};

class Ip6Fib : public Ip6FibTest {};


// Addresses drawn around a few bases so that prefixes nest and part often.
struct addr_gen {
    // The fixed seed yields the same number sequence on each run, so a failing probe can be
    // reproduced.
    std::mt19937 rng{12345};
    std::vector<addr6> bases;
    addr_gen()
    {
        for (int i = 0; i < 6; i++) {
            addr6 b;
            for (auto &x : b)
                x = (u8)rng();
            bases.push_back(b);
        }
    }
    addr6 next()
    {
        addr6 a = bases[rng() % bases.size()];
        // Flip a few bits, mostly deep ones.
        const int flips = (int)(rng() % 4);
        for (int i = 0; i < flips; i++) {
            // Bit 0 is the top bit of the first byte, as in prefix lengths: bit 10 flips 0x20 in
            // a[1]. Drawing the same bit twice undoes the flip.
            const int bit = (int)(rng() % 128);
            a[bit / 8] ^= (u8)(0x80 >> (bit % 8));
        }
        return a;
    }
    int plen()
    {
        // The ends 0 and 128 get a tenth of the draws each, since a uniform draw over 129 lengths
        // would seldom hit them.
        const int r = (int)(rng() % 10);
        return r == 0 ? 0 : r == 1 ? 128 : (int)(rng() % 129);
    }
};

TEST_F(Ip6Fib, longest_match_with_sources_agrees_with_reference)
{
    addr_gen g;
    std::map<route_key, fib6_info *> live;
    // The counter covers the whole namespace, so entries that were there before the test are
    // subtracted later.
    const u32 other_entries = fib6_net(net)->rt6_stats->fib_rt_entries;
    // Insert 10^4 candidates; about a third carry a source prefix.
    for (int i = 0; i < 10000; i++) {
        route_key k{};
        k.dlen = g.plen();
        k.dst = masked(g.next(), k.dlen);
        if (g.rng() % 3 == 0) {
            // The length starts at 1 because 0 stands for a route without a source prefix.
            k.slen = 1 + (int)(g.rng() % 128);
            k.src = masked(g.next(), k.slen);
        }
        fib6_info *rt = make(k.dst, k.dlen, k.src, k.slen);
        // This count belongs to the test: it keeps the route readable after the tree has let go of
        // it. A refused duplicate gives it back at once, the others when they are removed or at
        // the end of the test.
        fib6_info_hold(rt);
        const int err = add(rt);
        // Routes here differ in nothing but their key, since metric and gateway are left at the
        // defaults of make(). A repeated key is therefore a repeated route and must be refused.
        if (live.count(k)) {
            EXPECT_EQ(err, -EEXIST);
            fib6_info_release(rt);
        } else {
            ASSERT_EQ(err, 0);
            live[k] = rt;
        }
    }
    auto check_against_reference = [&](int probes) {
        int routes = 0;
        check_tree(&tb->tb6_root, false, &routes);
        EXPECT_EQ((size_t)routes, live.size());
        for (int p = 0; p < probes; p++) {
            const addr6 d = g.next();
            const addr6 s = g.next();
            // Half of the probes carry no source, and those may match only routes without a source
            // prefix.
            const bool with_src = p % 2 == 0;
            // Reference: the longest destination that has a route for this
            // source, then the longest source there.
            const route_key *best = nullptr;
            for (auto &[k, rt] : live) {
                if (!covers(k.dst, k.dlen, d))
                    continue;
                if (k.slen && (!with_src || !covers(k.src, k.slen, s)))
                    continue;
                // The destination length decides first: a /48 without source beats a /32 with a
                // /64 source. A longer destination whose source does not cover s was already
                // skipped, so the search falls back to a shorter one, as the tree must do too.
                if (!best || k.dlen > best->dlen || (k.dlen == best->dlen && k.slen > best->slen))
                    best = &k;
            }
            fib6_node *fn = fib6_tree_lookup(&tb->tb6_root, d.data(), with_src ? s.data() : nullptr);
            ASSERT_NE(fn, nullptr);
            // Word-aligned keys take the word compares, others the bytes.
            for (int off : {0, 1, 2}) {
                // Offset 0 is aligned to four bytes, 1 and 2 are not; twenty bytes leave room for
                // the address at each of them. The node found must not depend on the alignment of
                // the keys.
                alignas(4) u8 dk[20], sk[20];
                memcpy(dk + off, d.data(), 16);
                memcpy(sk + off, s.data(), 16);
                EXPECT_EQ(fib6_tree_lookup(&tb->tb6_root, dk + off, with_src ? sk + off : nullptr), fn)
                    << "probe " << p << " offset " << off;
            }
            // This happens only while no ::/0 route without source is live. The lookup then ends
            // at the root, which carries no route, instead of returning null.
            if (!best) {
                EXPECT_EQ(fn, &tb->tb6_root);
                EXPECT_EQ(fn->leaf, nullptr);
                continue;
            }
            ASSERT_NE(fn->leaf, nullptr);
            const fib6_info *got = fn->leaf;
            EXPECT_EQ(got->fib6_dst.plen, best->dlen) << "probe " << p;
            EXPECT_EQ(got->fib6_src.plen, best->slen) << "probe " << p;
            // Equal lengths alone would not prove the match; the address bytes show that the tree
            // took the same prefix as the reference.
            EXPECT_EQ(memcmp(got->fib6_dst.addr, best->dst.data(), 16), 0);
        }
        // Every live route is found exactly where it was put.
        for (auto &[k, rt] : live) {
            fib6_node *fn = exact(k.dst, k.dlen, k.src, k.slen);
            ASSERT_NE(fn, nullptr);
            // The back pointer has to name the node that an exact search finds, whatever splits
            // and merges of nodes happened since the insertion.
            EXPECT_EQ(rt->node, fn);
        }
        EXPECT_EQ(fib6_net(net)->rt6_stats->fib_rt_entries - other_entries, live.size());
    };
    check_against_reference(2000);

    // Random removal runs, each checked again.
    for (int run = 0; run < 3; run++) {
        std::vector<route_key> keys;
        for (auto &[k, rt] : live)
            keys.push_back(k);
        std::shuffle(keys.begin(), keys.end(), g.rng);
        // Each run removes a third of what is left: from 900 routes it would take 300, then 200,
        // then 133. The tree is thus checked at several densities, with nodes merged in between.
        keys.resize(keys.size() / 3);
        for (const route_key &k : keys) {
            fib6_info *rt = live[k];
            ASSERT_EQ(del(rt), 0);
            EXPECT_EQ(rt->node, nullptr);
            // A second removal must fail cleanly, because the route no longer has a node. The
            // test's count makes this call possible and is dropped only afterwards.
            EXPECT_EQ(del(rt), -ENOENT);
            EXPECT_EQ(exact(k.dst, k.dlen, k.src, k.slen), nullptr);
            fib6_info_release(rt);
            live.erase(k);
        }
        check_against_reference(1000);
    }
    for (auto &[k, rt] : live)
        fib6_info_release(rt);
}

TEST_F(Ip6Fib, locate_without_exact_match_gives_best_covering_node)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    const addr6 s = a6({0xfd, 0x00});
    EXPECT_EQ(add(make(d, 32)), 0);
    EXPECT_EQ(add(make(d, 48, s, 8)), 0);
    const addr6 q = a6({0x20, 0x01, 0x0d, 0xb8, 0x12});
    fib6_node *fn = fib6_tree_locate(&tb->tb6_root, q.data(), 64, nullptr, 0, false);
    ASSERT_NE(fn, nullptr);
    // The address 2001:db8:1200:: leaves the /48 at bit 35, where 0x12 has its first set bit, so
    // the /32 is the longest prefix still covering it.
    EXPECT_EQ(fn->fn_bit, 32);
    // The same query with the exact flag finds nothing, because no node stands for the /64 itself.
    EXPECT_EQ(fib6_tree_locate(&tb->tb6_root, q.data(), 64, nullptr, 0, true), nullptr);
    // A /48 with a matching source wins over the /32.
    const addr6 q48 = a6({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x77});
    const addr6 qs = a6({0xfd, 0x00, 0x01});
    fn = fib6_tree_locate(&tb->tb6_root, q48.data(), 64, qs.data(), 64, false);
    ASSERT_NE(fn, nullptr);
    // The node found lies in the source tree below the /48, so its leaf can be recognised by the
    // source length 8.
    EXPECT_EQ(fn->leaf->fib6_src.plen, 8);
    // No route covers 3ffe::/16.
    const addr6 other = a6({0x3f, 0xfe});
    EXPECT_EQ(fib6_tree_locate(&tb->tb6_root, other.data(), 16, nullptr, 0, false), nullptr);
}

TEST_F(Ip6Fib, request_flags_follow_create_exclusive_replace_append)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    const addr6 absent = a6({0x20, 0x01, 0x0d, 0xb9});
    // The steps run in order on one table, and each relies on what the earlier ones left behind.
    // routes_after counts at d/32 even when the step aims at the absent prefix.
    struct step {
        const char *what;
        addr6 dst;
        u32 metric;
        u8 gw;
        u16 flags;
        int err;
        size_t routes_after; // at d/32
    };
    // The routes at d/32 develop as follows: metric 1024 through gateway 1, then 512 added, then
    // 77 added and switched to gateway 9, then a second gateway at 1024. That makes four in the
    // end; the refused steps leave the count alone.
    const step steps[] = {
        {"first route", d, 1024, 1, NLM_F_CREATE, 0, 1},
        {"exclusive, same metric", d, 1024, 2, NLM_F_CREATE | NLM_F_EXCL, -EEXIST, 1},
        {"exclusive, other metric", d, 512, 2, NLM_F_CREATE | NLM_F_EXCL, 0, 2},
        {"same next hop again", d, 1024, 1, NLM_F_CREATE, -EEXIST, 2},
        {"replace without create, absent prefix", absent, 1024, 1, NLM_F_REPLACE, -ENOENT, 2},
        {"replace without create, no route of that metric", d, 77, 1, NLM_F_REPLACE, -ENOENT, 2},
        {"replace with create, no route of that metric", d, 77, 1, NLM_F_REPLACE | NLM_F_CREATE, 0, 3},
        {"replace the metric-77 route", d, 77, 9, NLM_F_REPLACE, 0, 3},
        {"append a second gateway", d, 1024, 3, NLM_F_CREATE | NLM_F_APPEND, 0, 4},
    };
    for (const step &s : steps) {
        EXPECT_EQ(add(make(s.dst, 32, {}, 0, s.metric, s.gw), s.flags, true), s.err) << s.what;
        EXPECT_EQ(routes_at(exact(d, 32)).size(), s.routes_after) << s.what;
    }
    EXPECT_EQ(exact(absent, 32), nullptr) << "a refused replace left a node";
    // A refused source route leaves no empty source tree behind.
    EXPECT_EQ(add(make(d, 32, a6({0xfd}), 8), NLM_F_REPLACE, true), -ENOENT);
    EXPECT_EQ(exact(d, 32)->subtree, nullptr);
    const auto rs = routes_at(exact(d, 32));
    // The node keeps its routes by rising metric, so the order is 77, 512, 1024, 1024, although 77
    // was added after the first two.
    EXPECT_EQ(rs[0]->fib6_metric, 77u);
    EXPECT_EQ(rs[0]->fib6_nh[0].nh_common.nhc_gw.ipv6[15], 9) << "replace kept the old route";
    EXPECT_EQ(rs[1]->fib6_metric, 512u);
    // The sibling count leaves out the route itself, so two gateways of equal metric show 1 each.
    EXPECT_EQ(rs[2]->fib6_nsiblings, 1u);
    EXPECT_EQ(rs[3]->fib6_nsiblings, 1u);
    // A kernel request (no header) creates without asking.
    EXPECT_EQ(add(make(absent, 32)), 0);
    int routes = 0;
    check_tree(&tb->tb6_root, false, &routes);
    EXPECT_EQ(routes, 5);
}

TEST_F(Ip6Fib, equal_metric_gateways_become_weighted_siblings)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    fib6_info *a = make(d, 64, {}, 0, 1024, 1, 1);
    fib6_info *b = make(d, 64, {}, 0, 1024, 2, 3);
    fib6_info *direct = make(d, 64, {}, 0, 1024, 0);
    // The routes added with a true last argument are still read after their removal further down.
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    ASSERT_EQ(add(direct), 0);
    EXPECT_EQ(a->fib6_nsiblings, 1u);
    EXPECT_EQ(b->fib6_nsiblings, 1u);
    EXPECT_EQ(direct->fib6_nsiblings, 0u) << "a route without gateway joined the multipath route";
    // The hash range of 2^31 values is divided by weight. Weight 1 of 4 gets 2^29 values, so its
    // last one is 2^29 - 1; the second path takes the rest up to 0x7fffffff.
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), (1 << 29) - 1);
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);

    // A dead path gets -1 and the other takes the whole range.
    b->fib6_nh[0].nh_common.nhc_flags |= RTNH_F_DEAD;
    // Setting the flag by hand recomputes nothing, so the rebalance has to be called here. An
    // upper bound of -1 lies below each hash value, so the dead path is never chosen.
    fib6_multipath_rebalance(a);
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), 0x7fffffff);
    EXPECT_EQ(atomic_read(&b->fib6_nh[0].nh_common.nhc_upper_bound), -1);
    b->fib6_nh[0].nh_common.nhc_flags &= (u8)~RTNH_F_DEAD;

    // A third sibling, then replacing the multipath route drops them all.
    fib6_info *c = make(d, 64, {}, 0, 1024, 4);
    ASSERT_EQ(add(c, 0, false, true), 0);
    EXPECT_EQ(a->fib6_nsiblings, 2u);
    // The replacement takes the place of the whole group of gateways, not just of the first. The
    // route without gateway has the same metric but is no member of the group, so it stays behind
    // the new one.
    ASSERT_EQ(add(make(d, 64, {}, 0, 1024, 7), NLM_F_REPLACE, true), 0);
    EXPECT_EQ(a->node, nullptr);
    EXPECT_EQ(b->node, nullptr);
    EXPECT_EQ(c->node, nullptr);
    const auto rs = routes_at(exact(d, 64));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0]->fib6_nh[0].nh_common.nhc_gw.ipv6[15], 7);
    EXPECT_EQ(rs[0]->fib6_nsiblings, 0u);
    EXPECT_EQ(rs[1], direct);
}

TEST_F(Ip6Fib, deleting_a_sibling_rebalances_the_rest)
{
    const addr6 d = a6({0x20, 0x01});
    fib6_info *a = make(d, 16, {}, 0, 1024, 1, 1);
    fib6_info *b = make(d, 16, {}, 0, 1024, 2, 1);
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    // Two equal weights halve the range: 2^31 / 2 = 2^30 values, the last being 2^30 - 1.
    EXPECT_EQ(atomic_read(&a->fib6_nh[0].nh_common.nhc_upper_bound), (1 << 30) - 1);
    ASSERT_EQ(del(b), 0);
    EXPECT_EQ(a->fib6_nsiblings, 0u);
    // The removed route must be unlinked from the group, or a later walk over its siblings would
    // reach routes it no longer belongs to.
    EXPECT_TRUE(list_empty(&b->fib6_siblings));
}

TEST_F(Ip6Fib, serial_numbers_move_on_change_and_wrap_to_one)
{
    const addr6 d = a6({0x20, 0x01, 0x0d, 0xb8});
    const addr6 far = a6({0x3f, 0xfe});
    ASSERT_EQ(add(make(far, 16)), 0);
    fib6_node *far_node = exact(far, 16);
    const int far_sernum = far_node->fn_sernum;
    fib6_info *rt = make(d, 32);
    ASSERT_EQ(add(rt, 0, false, true), 0);
    fib6_node *fn = exact(d, 32);
    const int s = fn->fn_sernum;
    // Insertion stamps the nodes from the root down to the new route with one number. Cached
    // routes under that path thereby become stale, while those under 3ffe::/16 stay valid.
    EXPECT_EQ(tb->tb6_root.fn_sernum, s) << "the path to the new route kept its serial number";
    EXPECT_EQ(far_node->fn_sernum, far_sernum) << "an unrelated branch changed";
    // The plain bump touches the route's own node and leaves the root as it was; the variant below
    // carries the new number up to the root as well.
    fib6_route_sernum_bump(net, rt);
    EXPECT_NE(fn->fn_sernum, s);
    EXPECT_EQ(tb->tb6_root.fn_sernum, s);
    fib6_route_sernum_bump_to_root(net, rt);
    EXPECT_EQ(tb->tb6_root.fn_sernum, fn->fn_sernum);

    atomic_t *counter = &fib6_net(net)->fib6_sernum;
    // The counter is shared by the whole namespace, so its value is saved before it is pushed to
    // the limit and put back at the end.
    const int saved = atomic_read(counter);
    atomic_set(counter, 2147483646);
    EXPECT_EQ(fib6_new_sernum(net), 2147483647);
    // After 2147483647 the count restarts at 1, so 0 and negative numbers are never handed out.
    // That keeps -1 free as the mark of a failed node.
    EXPECT_EQ(fib6_new_sernum(net), 1);
    fib6_route_sernum_bump_locked(net, rt);
    // The bump draws the number following the 1 just handed out.
    EXPECT_EQ(fn->fn_sernum, 2);
    atomic_set(counter, saved);
}

int count_cb(fib6_info *, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

TEST_F(Ip6Fib, walk_results_keep_delete_and_skip_siblings)
{
    const addr6 d = a6({0x20, 0x01});
    const addr6 s = a6({0xfd});
    ASSERT_EQ(add(make(d, 16, {}, 0, 1024, 1)), 0);
    ASSERT_EQ(add(make(d, 16, {}, 0, 1024, 2)), 0);
    ASSERT_EQ(add(make(d, 16, {}, 0, 1024, 3)), 0);
    ASSERT_EQ(add(make(d, 16, {}, 0, 2048)), 0);
    ASSERT_EQ(add(make(d, 48, s, 8)), 0);
    ASSERT_EQ(add(make(a6({0x20, 0x01, 0x0d}), 24)), 0);
    int visits = 0;
    walk_quiet(count_cb, &visits);
    // Three gateways at metric 1024, one route at 2048, the /48 with a source and the /24: the
    // walk must also enter source trees to reach six.
    EXPECT_EQ(visits, 6);

    // -2 on the multipath route skips its two siblings.
    visits = 0;
    walk_quiet(
        [](fib6_info *rt, void *arg) {
            ++*static_cast<int *>(arg);
            // Only routes with siblings may answer -2, since a single route would log a warning,
            // which the check of the log below would find. The group counts once instead of three
            // times: 6 - 2 = 4.
            return rt->fib6_nsiblings ? -2 : 0;
        },
        &visits);
    EXPECT_EQ(visits, 4);
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();

    // -1 on everything under 2001::/16 with a /24 or /48 prefix deletes them
    // now; the emptied nodes go when the walk ends.
    walk_quiet([](fib6_info *rt, void *) { return rt->fib6_dst.plen > 16 ? -1 : 0; });
    EXPECT_EQ(exact(a6({0x20, 0x01, 0x0d}), 24), nullptr);
    EXPECT_EQ(exact(d, 48, s, 8), nullptr);
    EXPECT_EQ(exact(d, 16)->subtree, nullptr);
    int routes = 0;
    check_tree(&tb->tb6_root, false, &routes);
    EXPECT_EQ(routes, 4);
}

TEST_F(Ip6Fib, skip_siblings_on_a_single_route_warns_once)
{
    ASSERT_EQ(add(make(a6({0x20, 0x01}), 16)), 0);
    ASSERT_EQ(add(make(a6({0x20, 0x02}), 16)), 0);
    auto skip = [](fib6_info *, void *) { return -2; };
    // Two routes in two walks give four misplaced answers, yet the log may hold a single warning.
    // The search for a second one therefore starts just behind the first.
    walk_quiet(skip);
    walk_quiet(skip);
    const char *log = seam_log();
    const char *first = strstr(log, "WARNING");
    ASSERT_NE(first, nullptr) << "no warning for -2 without siblings";
    EXPECT_EQ(strstr(first + 1, "WARNING"), nullptr) << log;
    int visits = 0;
    walk_quiet(count_cb, &visits);
    EXPECT_EQ(visits, 2) << "-2 removed a route";
    // The warning was expected here and is removed, so that a check of the log for warnings does
    // not trip over it.
    seam_log_clear();
}

TEST_F(Ip6Fib, collection_removes_expired_routes_and_rearms_for_the_rest)
{
    fib6_net_state *st = fib6_net(net);
    // A clock of its own: at 10 the old route's expiry would be 0, which
    // means none.
    jiffies_64 = 200000;
    fib6_info *old_rt = make(a6({0x20, 0x01}), 16);
    // With the clock at 200000 the expiry becomes 199990, which is past but not 0.
    fib6_set_expires(old_rt, jiffies - 10);
    fib6_info *young = make(a6({0x20, 0x02}), 16);
    fib6_set_expires(young, jiffies + 100 * HZ);
    ASSERT_EQ(add(old_rt, 0, false, true), 0);
    ASSERT_EQ(add(young, 0, false, true), 0);
    EXPECT_TRUE(timer_pending(&st->ip6_fib_timer)) << "an expiring route did not start collection";
    // The run removes the expired route and meets one that still has 100 seconds left. That
    // remaining route is the reason to arm the timer again.
    fib6_tree_gc_run(0, net, true);
    EXPECT_EQ(old_rt->node, nullptr);
    EXPECT_NE(young->node, nullptr);
    EXPECT_TRUE(timer_pending(&st->ip6_fib_timer));
    EXPECT_EQ(st->ip6_rt_last_gc, (unsigned long)jiffies);
    ASSERT_EQ(del(young), 0);
    // With the last expiring route deleted, this run finds nothing to wait for and must leave the
    // timer off, or it would keep firing for no purpose.
    fib6_tree_gc_run(0, net, false);
    EXPECT_FALSE(timer_pending(&st->ip6_fib_timer)) << "nothing left to age, yet the timer runs";
}

TEST_F(Ip6Fib, tables_by_id_with_zero_meaning_main)
{
    EXPECT_EQ(fib6_get_table(net, 0), fib6_net(net)->fib6_main_tbl);
    EXPECT_EQ(fib6_get_table(net, RT_TABLE_LOCAL), fib6_net(net)->fib6_local_tbl);
    EXPECT_EQ(fib6_get_table(net, 4242), nullptr);
    fib6_table *t = fib6_new_table(net, 4242);
    ASSERT_NE(t, nullptr);
    // Creating a table under an id in use returns the existing one; a second table with the same
    // id would hide the routes of the first.
    EXPECT_EQ(fib6_new_table(net, 4242), t);
    EXPECT_EQ(fib6_get_table(net, 4242), t);
    // Ids that share a hash bucket have to be told apart by comparing the id itself; otherwise
    // 4498 would yield the table of 4242.
    EXPECT_EQ(fib6_get_table(net, 4242 + 256), nullptr) << "a bucket neighbour answered";
}

TEST_F(Ip6Fib, metric_set_makes_private_metrics)
{
    fib6_info *rt = make(a6({0x20}), 8);
    EXPECT_EQ(rt->fib6_metrics, &dst_default_metrics);
    // The first write has to give the route its own copy of the metrics. Writing in place would
    // change the shared defaults, and with them the MTU of each route that still points there.
    fib6_info_metric_set(rt, RTAX_MTU, 1400);
    EXPECT_NE(rt->fib6_metrics, &dst_default_metrics);
    EXPECT_EQ(fib6_info_metric(rt, RTAX_MTU), 1400u);
    // Metric numbers start at 1, hence the index shifted by one.
    EXPECT_EQ(dst_default_metrics.metrics[RTAX_MTU - 1], 0u);
    fib6_info_release(rt);
}

// Listener events of family 10: the node's first route is announced, a
// sibling of it appended, and the last route's removal deleted.
struct recorded_event {
    // The route pointer is kept for comparison only; the record takes no count on it.
    unsigned long event;
    fib6_info *rt;
    unsigned int nsiblings;
};
// The callback fills this list and the test empties it before each phase, so the indexes checked
// there start at 0.
std::vector<recorded_event> fib6_events;

int record_event(notifier_entry *, unsigned long event, void *ptr)
{
    auto *info = static_cast<fib_notifier_info *>(ptr);
    // Events beyond the entry ones, and those of other families, carry different data behind the
    // same header. They must be dropped before the cast below, which relies on the header being
    // the first part of the entry record.
    if (info->family != AF_INET6 || event > FIB_EVENT_ENTRY_DEL)
        return 0;
    auto *e = reinterpret_cast<fib6_entry_notifier_info *>(info);
    fib6_events.push_back({event, e->rt, e->nsiblings});
    return 0;
}

TEST_F(Ip6Fib, listeners_hear_replace_append_and_delete)
{
    notifier_entry nb{};
    nb.notifier_call = record_event;
    ASSERT_EQ(register_fib_notifier(net, &nb, nullptr, nullptr), 0);
    // Whatever was reported during the registration itself is dropped, so the counts below cover
    // just the routes of this test.
    fib6_events.clear();
    const addr6 d = a6({0x20, 0x01});
    fib6_info *a = make(d, 16, {}, 0, 1024, 1);
    fib6_info *b = make(d, 16, {}, 0, 1024, 2);
    fib6_info *worse = make(d, 16, {}, 0, 4096);
    ASSERT_EQ(add(a, 0, false, true), 0);
    ASSERT_EQ(add(b, 0, false, true), 0);
    ASSERT_EQ(add(worse, 0, false, true), 0);
    // Three insertions give two events: metric 4096 sorts behind the first route and does not
    // change what the prefix resolves to.
    ASSERT_EQ(fib6_events.size(), 2u) << "a route behind the first was announced";
    EXPECT_EQ(fib6_events[0].event, (unsigned long)FIB_EVENT_ENTRY_REPLACE);
    EXPECT_EQ(fib6_events[0].rt, a);
    EXPECT_EQ(fib6_events[1].event, (unsigned long)FIB_EVENT_ENTRY_APPEND);
    EXPECT_EQ(fib6_events[1].rt, b);
    fib6_events.clear();
    ASSERT_EQ(del(a), 0);
    ASSERT_EQ(fib6_events.size(), 1u);
    // Removing the first route while others remain is announced as a replacement by the next one
    // in line, not as a deletion, because the prefix stays reachable.
    EXPECT_EQ(fib6_events[0].event, (unsigned long)FIB_EVENT_ENTRY_REPLACE);
    EXPECT_EQ(fib6_events[0].rt, b);
    ASSERT_EQ(del(b), 0);
    // The event of this removal is thrown away, so that the single event counted below is the one
    // for the node's last route.
    fib6_events.clear();
    ASSERT_EQ(del(worse), 0);
    ASSERT_EQ(fib6_events.size(), 1u);
    EXPECT_EQ(fib6_events[0].event, (unsigned long)FIB_EVENT_ENTRY_DEL);
    EXPECT_EQ(fib6_events[0].rt, worse);
    // The entry lives on this function's stack and must leave the chain before the function
    // returns.
    unregister_fib_notifier(net, &nb);
}

TEST_F(Ip6Fib, new_namespace_gets_tables_rules_and_null_entry_and_frees_them)
{
    // The image sets the per-user limits at start-up.
    if (!init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES])
        init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 64;
    net_namespace *ns = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(ns)) << PTR_ERR(ns);
    fib6_net_state *st = fib6_net(ns);
    ASSERT_NE(st->fib6_main_tbl, nullptr);
    EXPECT_EQ(fib6_get_table(ns, 0), st->fib6_main_tbl);
    EXPECT_EQ(fib6_get_table(ns, RT_TABLE_LOCAL), st->fib6_local_tbl);
    EXPECT_NE(st->fib6_main_tbl, fib6_net(net)->fib6_main_tbl);
    ASSERT_NE(st->fib6_null_entry, nullptr);
    EXPECT_EQ(st->ip6_null_entry->dst.error, -ENETUNREACH);
    // The namespace's loopback registering binds its special entries.
    // They do not hold the device, or its unregistration would wait for
    // them forever; they hold its IPv6 record until it unregisters.
    int lo_refs = 0;
    net_device lo{};
    lo.flags = IFF_LOOPBACK;
    lo.nd_net = ns;
    lo.pcpu_refcnt = &lo_refs;
    // The copy differs from lo just in the missing loopback flag, so a different outcome can only
    // come from that flag.
    net_device other = lo;
    other.flags = 0;
    ipv6_route *const rejects[] = {st->ip6_null_entry, st->ip6_prohibit_entry, st->ip6_policy_failed_entry,
                                   st->ip6_blk_hole_entry};
    netdev_notifier_info ninfo{&other, nullptr};
    // The namespace's own loopback, when the device core runs here.
    net_device *const before = st->ip6_null_entry->dst.dev;
    EXPECT_EQ(before, ns->loopback_dev);
    EXPECT_EQ(ipv6_route_loopback_notify(nullptr, NETDEV_REGISTER, &ninfo), NOTIFY_OK);
    // The notifier answers NOTIFY_OK in either case, so only the unchanged device shows that the
    // event was ignored.
    EXPECT_EQ(st->ip6_null_entry->dst.dev, before) << "bound to a device that is no loopback";
    ninfo.dev = &lo;
    ipv6_fake_conf(&lo);
    // The base value is read after the record has been set up and before the entries bind to it,
    // so that the difference counts the entries alone.
    const int record_refs = ipv6_fake_route_refs(&lo);
    EXPECT_EQ(ipv6_route_loopback_notify(nullptr, NETDEV_REGISTER, &ninfo), NOTIFY_OK);
    for (ipv6_route *r : rejects) {
        EXPECT_EQ(r->dst.dev, &lo);
        EXPECT_EQ(r->rt6i_idev, &ipv6_fake_conf(&lo)->idev);
    }
    EXPECT_EQ(st->fib6_null_entry->fib6_nh[0].nh_common.nhc_dev, &lo);
    EXPECT_EQ(lo_refs, 0);
    // Each of the four reject routes takes one count on the record. The fib6 null entry points at
    // the device too, but adds none.
    EXPECT_EQ(ipv6_fake_route_refs(&lo), record_refs + 4);
    EXPECT_EQ(ipv6_route_loopback_notify(nullptr, NETDEV_UNREGISTER, &ninfo), NOTIFY_OK);
    for (ipv6_route *r : rejects)
        EXPECT_EQ(r->rt6i_idev, nullptr);
    EXPECT_EQ(ipv6_fake_route_refs(&lo), record_refs);
    // Announced again once unregistered: nothing more to drop.
    lo.reg_state = NETREG_UNREGISTERED;
    // The state set above marks the event as a repeat. Dropping counts again would take the record
    // below record_refs, freeing it under users that still hold it.
    EXPECT_EQ(ipv6_route_loopback_notify(nullptr, NETDEV_UNREGISTER, &ninfo), NOTIFY_OK);
    EXPECT_EQ(ipv6_fake_route_refs(&lo), record_refs);
    ASSERT_NE(st->fib6_rules_ops, nullptr);
    EXPECT_FALSE(list_empty(&st->fib6_rules_ops->rules_list));
    // A route left in a table goes with the namespace.
    fib6_info *rt = make(a6({0x20, 0x01}), 16);
    // The helper add() works on the fixture's own table, so the table and the request for the new
    // namespace are filled in by hand here.
    rt->fib6_table = st->fib6_main_tbl;
    fib6_request_info info{};
    info.nl_net = ns;
    local_bh_disable();
    ASSERT_EQ(fib6_tree_add(&st->fib6_main_tbl->tb6_root, rt, &info, nullptr), 0);
    local_bh_enable();
    // From here on the tree alone holds the route, so freeing it is up to the teardown of the
    // namespace.
    fib6_info_release(rt);
    // Dropping the last reference only queues the teardown. The queued work has to run first, and
    // then the RCU callbacks it leaves behind; in the reverse order those frees would still be
    // pending when the test ends.
    put_net(ns);
    seam_workqueue_run();
    ip6_rcu_settle();
}

} // namespace
