// The slow path's retry decision walked round by round: which requests stop,
// after how many rounds, and which keep going while memory comes back.
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#include "../../../mm/page_alloc_retry.h"

namespace {

struct scripted_zones {
    bool may_help; // a zone passes its watermark counting reclaimable pages
    bool worth;    // compaction could run after reclaim
    bool reclaim_may_help(bool) { return may_help; }
    bool highatomic_forced() { return false; }
    bool compaction_worth_retrying() { return worth; }
};

struct pattern {
    unsigned long reclaimed; // reported by reclaim each round
    unsigned long rise;      // free pages gained per round ...
    int rise_rounds;         // ... for this many rounds, then flat
    int result;              // compaction's answer each round
};

constexpr int ENDLESS = 1000;
constexpr unsigned long FREE_AT_ENTRY = 3123;

struct outcome {
    alloc_verdict verdict;
    int rounds;
};

outcome walk(gfp_t gfp, unsigned order, const pattern &p, scripted_zones z)
{
    alloc_retry st;
    st.best_free = FREE_AT_ENTRY;
    unsigned long free = FREE_AT_ENTRY;
    for (int round = 1; round <= ENDLESS; round++) {
        if (round <= p.rise_rounds)
            free += p.rise;
        const alloc_round r{p.reclaimed, free, p.result};
        const alloc_verdict v = alloc_retry_decide(&st, gfp, order, r, z);
        if (v != alloc_verdict::again)
            return {v, round};
    }
    return {alloc_verdict::again, ENDLESS};
}

const char *name(alloc_verdict v)
{
    return v == alloc_verdict::again ? "again" : v == alloc_verdict::oom_step ? "oom_step" : "fail";
}

} // namespace

TEST(AllocRetry, rounds_until_each_request_stops)
{
    const gfp_t MAYFAIL = GFP_KERNEL | __GFP_RETRY_MAYFAIL;
    const pattern flat_no_page{1, 0, 0, COMPACT_NO_SUITABLE_PAGE};
    const pattern no_progress{0, 0, 0, COMPACT_NO_SUITABLE_PAGE};
    const scripted_zones no{false, true}, yes{true, true};
    struct {
        const char *what;
        gfp_t gfp;
        unsigned order;
        pattern p;
        scripted_zones z;
        alloc_verdict verdict;
        int rounds;
    } cases[] = {
        // Reclaim reports a page each round, free memory stays flat and
        // compaction finds nothing: four retries for a costly order.
        {"costly may-fail, flat", MAYFAIL, 9, flat_no_page, no, alloc_verdict::oom_step, 5},
        // While free memory grows the rounds do not count.
        {"costly may-fail, free rising 20 rounds", MAYFAIL, 9, {32, 32, 20, COMPACT_NO_SUITABLE_PAGE}, no,
         alloc_verdict::oom_step, 25},
        {"costly may-fail, success taken by others", MAYFAIL, 9, {1, 0, 0, COMPACT_SUCCESS}, no,
         alloc_verdict::oom_step, 5},
        {"costly may-fail, skipped", MAYFAIL, 9, {1, 0, 0, COMPACT_SKIPPED}, no, alloc_verdict::oom_step, 5},
        {"costly may-fail, skipped and not worth it", MAYFAIL, 9, {1, 0, 0, COMPACT_SKIPPED}, {false, false},
         alloc_verdict::oom_step, 1},
        {"costly may-fail, whole zone scanned", MAYFAIL, 9, {1, 0, 0, COMPACT_COMPLETE}, no, alloc_verdict::oom_step, 1},
        {"costly may-fail, no reclaim progress", MAYFAIL, 9, no_progress, no, alloc_verdict::oom_step, 1},
        // Costly orders without permission to retry, or without I/O, get one round.
        {"costly plain", GFP_KERNEL, 9, flat_no_page, no, alloc_verdict::fail, 1},
        {"costly no-retry", GFP_KERNEL | __GFP_NORETRY, 9, flat_no_page, no, alloc_verdict::fail, 1},
        {"costly may-fail without I/O", GFP_NOIO | __GFP_RETRY_MAYFAIL, 4, flat_no_page, no, alloc_verdict::fail, 1},
        {"costly must-not-fail without may-fail", GFP_KERNEL | __GFP_NOFAIL, 9, flat_no_page, no, alloc_verdict::fail,
         1},
        {"order 0 no-retry", GFP_KERNEL | __GFP_NORETRY, 0, flat_no_page, yes, alloc_verdict::fail, 1},
        // Order 0: seventeen rounds without progress reach the killer's step.
        {"order 0, no progress", GFP_KERNEL, 0, no_progress, yes, alloc_verdict::oom_step, 17},
        {"order 0 must-not-fail, no progress", GFP_KERNEL | __GFP_NOFAIL, 0, no_progress, yes, alloc_verdict::oom_step,
         17},
        // An ordinary request keeps going while reclaim progresses and
        // counting reclaimable pages reaches the watermark.
        {"order 0, progress, flat", GFP_KERNEL, 0, flat_no_page, yes, alloc_verdict::again, ENDLESS},
        // One that may fail needs free memory to grow.
        {"order 0 may-fail, progress, flat", MAYFAIL, 0, flat_no_page, yes, alloc_verdict::oom_step, 17},
        {"order 0 may-fail, free rising", MAYFAIL, 0, {1, 1, ENDLESS, COMPACT_NO_SUITABLE_PAGE}, yes,
         alloc_verdict::again, ENDLESS},
        // Non-costly: sixteen retries at light priority, sixteen at full.
        {"order 2, flat", GFP_KERNEL, 2, flat_no_page, no, alloc_verdict::oom_step, 34},
        {"order 2 may-fail, flat", MAYFAIL, 2, flat_no_page, no, alloc_verdict::oom_step, 34},
        {"order 3 must-not-fail, flat", GFP_KERNEL | __GFP_NOFAIL, 3, flat_no_page, no, alloc_verdict::oom_step, 34},
        {"order 2, whole zone scanned", GFP_KERNEL, 2, {1, 0, 0, COMPACT_COMPLETE}, no, alloc_verdict::oom_step, 2},
        {"order 2, deferred", GFP_KERNEL, 2, {1, 0, 0, COMPACT_DEFERRED}, no, alloc_verdict::oom_step, 2},
        {"order 2, no reclaim progress", GFP_KERNEL, 2, no_progress, no, alloc_verdict::oom_step, 1},
    };
    for (const auto &c : cases) {
        const outcome o = walk(c.gfp, c.order, c.p, c.z);
        EXPECT_STREQ(name(o.verdict), name(c.verdict)) << c.what;
        EXPECT_EQ(o.rounds, c.rounds) << c.what;
    }
}

TEST(AllocRetry, compaction_priority_only_rises_and_counters_restart_with_it)
{
    alloc_retry st;
    st.best_free = FREE_AT_ENTRY;
    scripted_zones z{false, true};
    const alloc_round r{1, FREE_AT_ENTRY, COMPACT_NO_SUITABLE_PAGE};
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(alloc_retry_decide(&st, GFP_KERNEL, 1, r, z), alloc_verdict::again);
    EXPECT_EQ(st.compact_priority, COMPACT_PRIO_SYNC_FULL);
    EXPECT_EQ(st.compaction_retries, 0);
    // A round that raises free memory does not count against the limit.
    const alloc_round up{1, FREE_AT_ENTRY + 1, COMPACT_NO_SUITABLE_PAGE};
    ASSERT_EQ(alloc_retry_decide(&st, GFP_KERNEL, 1, up, z), alloc_verdict::again);
    EXPECT_EQ(st.compaction_retries, 0);
    EXPECT_EQ(st.best_free, FREE_AT_ENTRY + 1);
    // Free memory falling back and rising again to the old high is no gain.
    const alloc_round same{1, FREE_AT_ENTRY + 1, COMPACT_NO_SUITABLE_PAGE};
    ASSERT_EQ(alloc_retry_decide(&st, GFP_KERNEL, 1, same, z), alloc_verdict::again);
    EXPECT_EQ(st.compaction_retries, 1);
}
