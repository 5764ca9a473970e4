// Throttling: the "max" and legacy limit texts, the "max" line, the budget
// test's slice arithmetic, trimming, and the holding queues' service order
// (6 reads and 2 writes per visit, sources in turn, levels passed up).
#include <string>
#include <array>
#include <vector>
#include <cerrno>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/bio.h>
#include <morvu/jiffies.h>
#include <morvu/seq_file.h>
#include <morvu/backing-dev.h>
#include <morvu/blkdev.h>
#include <morvu/string.h>
#include "../../../block/blk-throttle.h"

namespace {

// Calls the throttle code directly and plays the clock by assigning jiffies. The first tests feed
// texts to the two limit parsers and check a rate calculation against a long division. The rest
// build small trees of groups in a fixture: setup() links a group to its parent queue, limit()
// gives it rates, hold() or throttle_add_bio() queues bios, and dispatch or pop calls take them
// out again. Budgets, counters and lists are then compared with worked values. In the two-element
// arrays, index 0 is for reads and 1 for writes.
constexpr u64 UNL = THROTTLE_BPS_UNLIMITED;
constexpr u64 IUNL = THROTTLE_IOPS_UNLIMITED;

TEST(ThrottleMax, parses_tokens_over_current_values)
{
    struct { const char *body; int rv; u64 v[4]; } cases[] = {
        {"rbps=1048576", 0, {1048576, UNL, IUNL, IUNL}},
        {"wiops=100", 0, {UNL, UNL, IUNL, 100}},
        {"rbps=5 rbps=7", 0, {7, UNL, IUNL, IUNL}}, // a later token wins
        {"rbps=max wbps=max riops=max wiops=max", 0, {UNL, UNL, IUNL, IUNL}},
        {"riops=4294967296", 0, {UNL, UNL, IUNL, IUNL}}, // clamped: unlimited
        {"riops=4294967294 wbps=2", 0, {UNL, 2, 4294967294u, IUNL}},
        {"  rbps=9\n", 0, {9, UNL, IUNL, IUNL}},
        {"", 0, {UNL, UNL, IUNL, IUNL}},
        {"rbps=1", -EINVAL, {}},
        {"riops=1", -EINVAL, {}},
        {"rbps=0", -ERANGE, {}},
        {"rbps", -EINVAL, {}},
        {"speed=5", -EINVAL, {}},
        {"rbps=100k", -EINVAL, {}},
        {"rbps=", -EINVAL, {}},
        {"rbps=-5", -EINVAL, {}},
        {"rbps=18446744073709551616", -EINVAL, {}},
        {"wbps=5 rbps=0", -ERANGE, {}}, // nothing stored, not even the first token
        // 26 characters make a token: the rest is a token of its own.
        {"rbps=000000000000000000009999", -EINVAL, {}},
    };
    for (auto &c : cases) {
        // The four values stand in the order rbps, wbps, riops, wiops. Each case starts from
        // unlimited, so a field the text does not name must come back unlimited.
        u64 v[4] = {UNL, UNL, IUNL, IUNL};
        EXPECT_EQ(throttle_max_parse(c.body, v), c.rv) << c.body;
        if (c.rv == 0) {
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(v[i], c.v[i]) << c.body << " field " << i;
        } else {
            EXPECT_TRUE(v[0] == UNL && v[1] == UNL && v[2] == IUNL && v[3] == IUNL) << c.body;
        }
    }
    // Unnamed keys keep what they had.
    u64 v[4] = {1048576, UNL, IUNL, IUNL};
    ASSERT_EQ(throttle_max_parse("wiops=100", v), 0);
    EXPECT_EQ(v[0], 1048576u);
    EXPECT_EQ(v[3], 100u);
}

// rate x ticks / 100 over a 96-bit product, as a long division by hand
// (32-bit hosts have no 128-bit integers); all ones above 64 bits.
static u64 reference_rate(u64 r, u32 t)
{
    // Neither partial product can overflow: (2^32 - 1) squared fits in 64 bits, and still does
    // after the carry from the low half is added to the high one.
    const u64 lo = (r & 0xffffffffull) * t;
    const u64 hi = (r >> 32) * t + (lo >> 32);
    const u64 qhi = hi / 100;
    // The remainder of the high division is below 100, so this quotient stays below 2^32 and can
    // be added under qhi without a carry. For r = 2^32 and t = 100: lo = 0, hi = 100, qhi = 1, qlo
    // = 0, and the result is 2^32.
    const u64 qlo = (((hi % 100) << 32) | (lo & 0xffffffffull)) / 100;
    return (qhi >> 32) ? ~0ull : (qhi << 32) + qlo;
}

TEST(ThrottleArith, rate_for_ticks_is_exact_or_all_ones)
{
    EXPECT_EQ(reference_rate(1048576, 10), 104857u);
    EXPECT_EQ(reference_rate(~0ull, ~0u), ~0ull);
    // The pairs reach past a plain 64-bit product: 2^40 x 2^24 is already 2^64, although the
    // quotient after dividing by 100 fits.
    const u64 rates[] = {2, 99, 100, 101, 1048576, 4294967295ull, 4294967296ull, 1099511627776ull,
                         0x123456789abcdefull, ~0ull - 1};
    const u32 ticks[] = {1, 10, 11, 100, 1u << 24, (1u << 25) - 1, 1u << 25, 0x7fffffffu, ~0u};
    for (u64 r : rates) {
        for (u32 t : ticks) {
            EXPECT_EQ(throttle_rate_for_ticks(r, t), reference_rate(r, t)) << r << " x " << t;
        }
    }
}

TEST(ThrottleLegacy, parses_one_number_with_zero_and_overflow_unlimited)
{
    struct { const char *body; bool iops; int rv; u64 limit; } cases[] = {
        {"1048576", false, 0, 1048576},
        {"1048576\n", false, 0, 1048576},
        {"0", false, 0, UNL},
        {"0", true, 0, IUNL},
        {"4294967296", true, 0, IUNL}, // not its low 32 bits (0)
        {"4294967297", true, 0, IUNL},
        {"4294967296", false, 0, 4294967296ull},
        {"100", true, 0, 100},
        {"", false, -EINVAL, 0},
        {"abc", false, -EINVAL, 0},
        {"100k", false, -EINVAL, 0},
        {"-1", true, -EINVAL, 0},
    };
    for (auto &c : cases) {
        // A marker value: a rejected text must leave it in place, while an accepted one must
        // replace it.
        u64 limit = 12345;
        EXPECT_EQ(throttle_conf_parse(c.body, c.iops, &limit), c.rv) << c.body;
        EXPECT_EQ(limit, c.rv ? 12345 : c.limit) << c.body;
    }
}

// A queue with a backing device named like the disk, its throttle record,
// and groups hung under its top or under each other.
struct ThrottleFixture : ::testing::Test {
    request_queue q{};
    backing_dev_info bdi{};
    device classdev{};
    queue_throttle td{};
    blkg root_g{}, g1{}, g2{}, g3{};
    // Storage for the reference counts of the four groups, matched by index with groups(). It must
    // outlive every get and put made on them.
    percpu_ref_state ref_states[4]{};
    std::array<blkg *, 4> groups() { return {&root_g, &g1, &g2, &g3}; }
    throttle_group root{}, a{}, b{}, c{};
    u32 saved_jiffies = 0;
    // Owns the bios made by mkbio(). The throttle lists merely link them, so a test may leave some
    // queued at its end.
    std::vector<bio *> bios;

    void SetUp() override
    {
        saved_jiffies = jiffies;
        // A round start that is a multiple of the ten-tick slice, from which the expected slice
        // edges such as 1020 and 1040 are counted.
        jiffies = 1000;
        q.backing_dev = &bdi;
        bdi.class_dev = &classdev;
        strlcpy(bdi.dev_label, "254:0", sizeof(bdi.dev_label));
        throttle_queue_prepare(&td, &q);
        for (int i = 0; i < 4; i++) {
            blkg *g = groups()[i];
            g->queue = &q;
            // An atomic-mode count the tests can read, without per-CPU memory.
            atomic_set(&ref_states[i].count, 1);
            ref_states[i].release = [](percpu_ref *) {};
            // With the atomic flag in the pointer word, gets and puts go to state->count, which is
            // what refs_of() reads.
            g->refs.percpu_count_ptr = __PERCPU_REF_ATOMIC;
            g->refs.state = &ref_states[i];
        }
        // The group tree is root_g, then g1, then g2 and g3 as siblings. The queue a throttle
        // group passes its bios to is chosen separately, by the parent argument of setup().
        g1.parent = &root_g;
        g2.parent = &g1;
        g3.parent = &g1;
        setup(&root, &root_g, &td.top);
        blkcg_on_unified = true;
    }
    void TearDown() override
    {
        for (bio *x : bios)
            delete x;

        // jiffies and blkcg_on_unified are globals shared with other tests, so both are put back
        // here even if a test changed them halfway.
        jiffies = saved_jiffies;
        blkcg_on_unified = true;
    }
    // Links the throttle group and its blkg in both directions. Call it for a parent before its
    // children, and before limit(), which works on the prepared group.
    void setup(throttle_group *tg, blkg *g, holding_queue *parent)
    {
        throttle_group_prepare(tg, &td, parent);
        tg->pd.group = g;
        g->policy_data[0] = &tg->pd;
    }
    // Makes a bio with just an operation and a byte count, without data pages. The fixture frees
    // it, so tests must not.
    bio *mkbio(u32 op, u32 size)
    {
        bio *x = new bio{};
        x->opf = op;
        x->iter.size = size;
        bios.push_back(x);
        return x;
    }
    // Sets the configured and the effective value alike. has_limits is derived from them, so it
    // must be recomputed after the fields change; a test that writes the fields alone would work
    // with stale flags.
    void limit(throttle_group *tg, u64 rbps, u64 wbps, u32 riops, u32 wiops)
    {
        tg->bps_limit[0] = tg->bps_conf[0] = rbps;
        tg->bps_limit[1] = tg->bps_conf[1] = wbps;
        tg->iops_limit[0] = tg->iops_conf[0] = riops;
        tg->iops_limit[1] = tg->iops_conf[1] = wiops;
        throttle_update_has_limits(tg);
    }
    // Hold a bio at tg as the submission path does when the budget fails.
    void hold(throttle_group *tg, bio *x)
    {
        // The queue-wide count is raised by hand because throttle_add_bio() is also used to move a
        // bio between levels, where the bio is already counted. The null node marks the bio as the
        // group's own, not one passed up by a child.
        td.held_bios[op_is_write(x->opf)]++;
        throttle_add_bio(x, nullptr, tg);
    }
};

// Works only for groups whose count the fixture has put in atomic mode.
static int refs_of(blkg *g) { return atomic_read(&g->refs.state->count); }

TEST_F(ThrottleFixture, a_listed_source_holds_its_group_until_it_empties)
{
    setup(&a, &g1, &root.holding);
    limit(&a, UNL, UNL, 100, IUNL);
    // Read after setup, so that later differences come from listing and unlisting the source
    // alone.
    const int base = refs_of(&g1);
    bio *x = mkbio(req_op_read, 512), *y = mkbio(req_op_read, 512);
    hold(&a, x);
    hold(&a, y);
    // One reference per listed node, not per bio.
    EXPECT_EQ(refs_of(&g1), base + 1);
    throttle_group *rel = nullptr;
    EXPECT_EQ(throttle_pop_bio(&a.holding.source_lists[0], &rel), x);
    EXPECT_EQ(rel, nullptr);
    EXPECT_EQ(refs_of(&g1), base + 1);
    // The last bio hands the reference to the caller...
    EXPECT_EQ(throttle_pop_bio(&a.holding.source_lists[0], &rel), y);
    EXPECT_EQ(rel, &a);
    EXPECT_EQ(refs_of(&g1), base + 1);
    // The caller who received the group in rel now owns its reference and must drop it, or the
    // count would stay one too high for the next step.
    blkg_put(&g1);
    // ...or, without a taker, drops it at once.
    hold(&a, x);
    EXPECT_EQ(refs_of(&g1), base + 1);
    EXPECT_EQ(throttle_pop_bio(&a.holding.source_lists[0], nullptr), x);
    EXPECT_EQ(refs_of(&g1), base);
    // Popping straight from a list does not go through dispatch, so the counts raised by hold()
    // are cleared by hand.
    a.holding.bio_count[0] = 0;
    td.held_bios[0] = 0;
}

TEST_F(ThrottleFixture, byte_budget_passes_25_reads_and_times_the_26th)
{
    setup(&a, &g1, &td.top);
    limit(&a, 1048576, UNL, IUNL, IUNL);
    // Starts at a nonzero value, so the check for 0 in the loop proves that a passing bio writes
    // the wait.
    u32 wait = 99;
    for (int i = 0; i < 25; i++) {
        bio *x = mkbio(req_op_read, 4096);
        ASSERT_TRUE(throttle_may_dispatch(&a, x, &wait)) << i;
        EXPECT_EQ(wait, 0u);
        throttle_charge(&a, x);
        // The clock stands still, so no whole slice has elapsed and trimming must give nothing
        // back; the charges add up to 25 x 4096 = 102400.
        throttle_trim_slice(&a, 0);
        EXPECT_TRUE(bio_flagged(x, bio_flag_throttled));
    }
    EXPECT_EQ(a.bytes_dispatched[0], 102400u);
    EXPECT_FALSE(throttle_may_dispatch(&a, mkbio(req_op_read, 4096), &wait));
    // A slice allows 1048576 x 10 / 100 = 104857 bytes, and the 26th read would bring the total to
    // 106496. The 1639 bytes too many take less than a tick, counted as one, on top of the
    // ten-tick slice.
    EXPECT_EQ(wait, 11u);
    // Writes have no limit: they pass while reads wait.
    EXPECT_TRUE(throttle_may_dispatch(&a, mkbio(req_op_write, 1 << 20), &wait));
}

TEST_F(ThrottleFixture, iops_budget_second_read_in_the_tick_waits_a_slice)
{
    setup(&a, &g1, &td.top);
    // 10 x 10 / 100 gives one read per slice, so the first read uses the whole budget.
    limit(&a, UNL, UNL, 10, IUNL);
    u32 wait;
    bio *x = mkbio(req_op_read, 512);
    ASSERT_TRUE(throttle_may_dispatch(&a, x, &wait));
    throttle_charge(&a, x);
    EXPECT_FALSE(throttle_may_dispatch(&a, mkbio(req_op_read, 512), &wait));
    EXPECT_EQ(wait, 10u);
}

TEST_F(ThrottleFixture, split_bios_are_charged_as_extra_ios)
{
    setup(&a, &g1, &td.top);
    limit(&a, UNL, UNL, 100, IUNL); // 10 per slice
    u32 wait;
    bio *x = mkbio(req_op_read, 512);
    ASSERT_TRUE(throttle_may_dispatch(&a, x, &wait));
    throttle_charge(&a, x);
    atomic_set(&a.split_ios[0], 8);
    bio *y = mkbio(req_op_read, 512);
    ASSERT_TRUE(throttle_may_dispatch(&a, y, &wait)); // 1 + 8 + 1 = 10
    throttle_charge(&a, y);
    // The eight split ios have moved into the dispatched count and their own counter is back at
    // zero, so they are charged once. The budget of ten is now full and the next read fails.
    EXPECT_EQ(a.ios_dispatched[0], 10u);
    EXPECT_EQ(atomic_read(&a.split_ios[0]), 0);
    EXPECT_FALSE(throttle_may_dispatch(&a, mkbio(req_op_read, 512), &wait));
}

TEST_F(ThrottleFixture, discard_counts_one_sector_against_bytes)
{
    setup(&a, &g1, &td.top);
    limit(&a, UNL, 1048576, IUNL, IUNL);
    // 64 MiB is far above the 104857 bytes a slice allows, so the bio passes only because its size
    // is not what gets charged.
    bio *d = mkbio(req_op_discard | 1, 64u << 20);
    u32 wait;
    EXPECT_TRUE(throttle_may_dispatch(&a, d, &wait));
    throttle_charge(&a, d);
    EXPECT_EQ(a.bytes_dispatched[1], 512u);
}

TEST_F(ThrottleFixture, root_group_unlimited_on_unified_only)
{
    limit(&root, 100, UNL, IUNL, IUNL);
    EXPECT_EQ(throttle_bps_limit(&root, 0), UNL);
    // The flag follows the effective limit, not the stored one: 100 is in the fields, yet the root
    // counts as unlimited here.
    EXPECT_EQ(root.has_limits[0], 0);
    blkcg_on_unified = false;
    EXPECT_EQ(throttle_bps_limit(&root, 0), 100u);
    // A child inherits has_limits from a limited parent level.
    setup(&a, &g1, &td.top);
    limit(&a, 1000, UNL, IUNL, IUNL);
    setup(&b, &g2, &a.holding);
    // b has no limit of its own, so its read flag can come only from a, whose write side is
    // unlimited and leaves b's write flag at 0.
    throttle_update_has_limits(&b);
    EXPECT_EQ(b.has_limits[0], 1);
    EXPECT_EQ(b.has_limits[1], 0);
}

TEST_F(ThrottleFixture, trim_returns_budget_of_whole_elapsed_slices)
{
    setup(&a, &g1, &td.top);
    limit(&a, 1000, UNL, 100, IUNL);
    throttle_start_new_slice(&a, 0);
    a.bytes_dispatched[0] = 250;
    a.ios_dispatched[0] = 25;
    a.slice_end[0] = jiffies + 100; // stretched by waiting
    // Tick 1025 is two whole slices and five ticks after the start at 1000. The five ticks stay in
    // the slice; 200 bytes and 20 ios are given back.
    jiffies = jiffies + 25;
    throttle_trim_slice(&a, 0);
    // Two whole slices: 2 x 1000 x 10 / 100 bytes and 2 x 100 x 10 / 100 ios.
    EXPECT_EQ(a.bytes_dispatched[0], 50u);
    EXPECT_EQ(a.ios_dispatched[0], 5u);
    EXPECT_EQ(a.slice_start[0], 1020u);
    EXPECT_EQ(a.slice_end[0], 1040u); // 1025 + 10 rounded up: the stretch is cut back
    jiffies = jiffies + 100;
    throttle_trim_slice(&a, 0); // slice over: left for a new one
    EXPECT_EQ(a.slice_start[0], 1020u);
}

TEST_F(ThrottleFixture, visit_moves_six_reads_and_two_writes)
{
    setup(&a, &g1, &td.top);
    // 1000 per second allows 100 ios in a slice, so the visit ends at its own cap of six and two,
    // not for want of budget.
    limit(&a, UNL, UNL, 1000, 1000);
    for (int i = 0; i < 10; i++)
        hold(&a, mkbio(req_op_read, 512));
    for (int i = 0; i < 10; i++)
        hold(&a, mkbio(req_op_write, 512));
    // Twenty bios are held, but the group stands in the pending tree once.
    EXPECT_EQ(td.top.pending_count, 1u);
    EXPECT_EQ(throttle_dispatch_group(&a), 8);
    EXPECT_EQ(a.holding.bio_count[0], 4u);
    EXPECT_EQ(a.holding.bio_count[1], 8u);
    // Reaching the top takes a bio off the queue-wide count: six of ten reads have left.
    EXPECT_EQ(td.held_bios[0], 4u);
    // The passed bios wait in the top's lists, in arrival order.
    throttle_group *rel = nullptr;
    EXPECT_EQ(throttle_pop_bio(&td.top.source_lists[0], &rel), bios[0]);
    EXPECT_EQ(throttle_pop_bio(&td.top.source_lists[0], &rel), bios[1]);
}

TEST_F(ThrottleFixture, children_sources_take_turns_in_the_parent)
{
    setup(&a, &g1, &td.top);
    setup(&b, &g2, &a.holding);
    setup(&c, &g3, &a.holding);
    throttle_update_has_limits(&b);
    throttle_update_has_limits(&c);
    // Each child passes three bios up; they queue under its up node.
    bio *xb[3], *xc[3];
    for (int i = 0; i < 3; i++) {
        xb[i] = mkbio(req_op_read, 512);
        // Called without hold(), since these bios arrive from a child and not from submission.
        throttle_add_bio(xb[i], &b.up_nodes[0], &a);
    }
    for (int i = 0; i < 3; i++) {
        xc[i] = mkbio(req_op_read, 512);
        throttle_add_bio(xc[i], &c.up_nodes[0], &a);
    }
    list_head *l = &a.holding.source_lists[0];
    throttle_group *rel = nullptr;
    bio *order[6];
    for (bio *&o : order)
        o = throttle_pop_bio(l, &rel);
    bio *want[6] = {xb[0], xc[0], xb[1], xc[1], xb[2], xc[2]};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(order[i], want[i]) << i;
    // The fifth pop takes b's last bio and the sixth takes c's, so c is the group written last.
    EXPECT_EQ(rel, &c); // the emptied node hands its group back
    EXPECT_EQ(throttle_pop_bio(l, &rel), nullptr);
}

TEST_F(ThrottleFixture, pending_tree_serves_earliest_first_and_stops_when_not_due)
{
    setup(&a, &g1, &td.top);
    setup(&b, &g2, &td.top);
    limit(&a, UNL, UNL, 10, IUNL);
    limit(&b, UNL, UNL, 10, IUNL);
    // The dispatch times are set before hold(), which puts the groups in the pending tree ordered
    // by that time.
    a.dispatch_time = jiffies + 5;
    b.dispatch_time = jiffies;
    hold(&a, mkbio(req_op_read, 512));
    hold(&b, mkbio(req_op_read, 512));
    ASSERT_EQ(td.top.pending_count, 2u);
    EXPECT_EQ(throttle_select_dispatch(&td.top), 1); // b due, a not yet
    EXPECT_EQ(td.top.pending_count, 1u);
    EXPECT_EQ(b.holding.bio_count[0], 0u);
    EXPECT_EQ(a.holding.bio_count[0], 1u);
    // Tick 1005 is exactly a's dispatch time, which already counts as due.
    jiffies = jiffies + 5;
    EXPECT_EQ(throttle_select_dispatch(&td.top), 1);
    EXPECT_EQ(td.top.pending_count, 0u);
    EXPECT_EQ(td.held_bios[0], 0u);
}

TEST_F(ThrottleFixture, passing_up_credits_an_expired_parent_slice)
{
    setup(&a, &g1, &td.top);
    limit(&a, UNL, UNL, 100, IUNL);
    setup(&b, &g2, &a.holding);
    limit(&b, UNL, UNL, 100, IUNL);
    bio *x = mkbio(req_op_read, 512);
    throttle_start_new_slice(&b, 0);
    hold(&b, x);
    jiffies = jiffies + 3;
    EXPECT_EQ(throttle_dispatch_group(&b), 1);
    EXPECT_EQ(a.holding.bio_count[0], 1u);
    EXPECT_EQ(a.slice_start[0], 1000u); // the child's slice start
    // The end is counted from the current tick, 1003 + 10, while the start is the child's 1000.
    // The parent is thus credited with the three ticks the bio spent waiting below.
    EXPECT_EQ(a.slice_end[0], 1013u);
    EXPECT_EQ(a.flags & TG_IN_PENDING_TREE, TG_IN_PENDING_TREE);
    EXPECT_EQ(td.held_bios[0], 1u); // still held inside the groups
}

TEST_F(ThrottleFixture, max_line_prints_configured_values_or_nothing)
{
    setup(&a, &g1, &td.top);
    char buf[256];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    throttle_prfill_max(&m, &a.pd, 0);
    EXPECT_EQ(m.count, 0u);
    a.bps_conf[0] = 1048576;
    throttle_prfill_max(&m, &a.pd, 0);
    EXPECT_EQ(std::string(buf, m.count), "254:0 rbps=1048576 wbps=max riops=max wiops=max\n");
    // Rewinds the buffer, since the show function appends after m.count.
    m.count = 0;
    // One below all ones in either width is still a number and must not print as max.
    a.iops_conf[1] = 4294967294u;
    a.bps_conf[1] = 18446744073709551614ull;
    throttle_prfill_max(&m, &a.pd, 0);
    EXPECT_EQ(std::string(buf, m.count),
              "254:0 rbps=1048576 wbps=18446744073709551614 riops=max wiops=4294967294\n");
    // No backing device: no line.
    m.count = 0;
    bdi.class_dev = nullptr;
    throttle_prfill_max(&m, &a.pd, 0);
    EXPECT_EQ(m.count, 0u);
}

} // namespace

namespace {

TEST_F(ThrottleFixture, a_bio_passes_two_levels_near_the_tick_wrap)
{
    // Start-up's tick count sits 300 s before its wrap: tick 0 is "later".
    jiffies = 0xFFFF8AD0u;
    setup(&a, &g1, &td.top);
    setup(&b, &g2, &a.holding);
    limit(&b, UNL, UNL, 100, IUNL);
    bio *x = mkbio(req_op_read, 512);
    hold(&b, x);
    EXPECT_EQ(throttle_dispatch_group(&b), 1);
    // time_before() compares by signed difference, so it holds across the wrap, where a plain
    // comparison of the ticks would not.
    EXPECT_FALSE(time_before(a.slice_end[0], a.slice_start[0]));
    EXPECT_EQ(throttle_dispatch_group(&a), 1); // trims a's credited slice
    throttle_group *rel = nullptr;
    EXPECT_EQ(throttle_pop_bio(&td.top.source_lists[0], &rel), x);
    EXPECT_EQ(td.held_bios[0], 0u);
}

} // namespace
