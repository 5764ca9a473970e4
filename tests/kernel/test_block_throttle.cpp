// Throttling over the test disk: groups built by hand as the block cgroup
// code will build them, a byte limit that lets the slice's budget through
// at once and holds the rest for the pending timers and the dispatch work,
// and a group without limits that passes untouched.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/jiffies.h>
#include <morvu/ktest.h>
#include <morvu/page_alloc.h>
#include <morvu/timer.h>
#include "ktest_block.h"
#include "ktest_threads.h"
#include "../../block/blk-throttle.h"

namespace {

constexpr unsigned nbios = 30;
int completed;
u32 done_at[nbios];

void read_done(bio *b)
{
    done_at[(unsigned long)b->private_data] = jiffies;
    bio_put(b);
    ktest::mark_done(&completed);
}

// The records of one queue: the root group and a child under it.
struct groups {
    queue_throttle td{};
    blkg root_g{}, child_g{};
    throttle_group root{}, child{};
    void build(request_queue *q)
    {
        throttle_queue_prepare(&td, q);
        q->throttle_data = &td;
        root_g.queue = child_g.queue = q;
        child_g.parent = &root_g;
        throttle_group_prepare(&root, &td, &td.top);
        root.pd.group = &root_g;
        root_g.policy_data[throttle_policy_id] = &root.pd;
        throttle_group_prepare(&child, &td, &root.holding);
        child.pd.group = &child_g;
        child_g.policy_data[throttle_policy_id] = &child.pd;
        throttle_update_has_limits(&root);
        throttle_update_has_limits(&child);
    }
    void teardown(request_queue *q)
    {
        (void)timer_delete_sync(&child.holding.pending_timer);
        (void)timer_delete_sync(&root.holding.pending_timer);
        (void)timer_delete_sync(&td.top.pending_timer);
        q->throttle_data = nullptr;
    }
};

groups g;

void submit_reads(ktd::disk *d, page *pg, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        bio *b = ktd::make_bio(d, req_op_read, 8ull * i, 4096, pg);
        b->blkg = &g.child_g;
        b->private_data = reinterpret_cast<void *>((unsigned long)i);
        b->end_io = read_done;
        submit_bio(b);
    }
}

} // namespace

KTEST(block_throttle, a_byte_limit_passes_the_slice_budget_and_times_the_rest)
{
    ktd::config c;
    c.sectors = 4096;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KT_REQUIRE(pg);
    g = groups{};
    g.build(d->q);
    g.child.bps_limit[0] = g.child.bps_conf[0] = 1048576;
    throttle_update_has_limits(&g.child);
    KT_EXPECT_EQ(g.child.has_limits[0], 1);
    KT_EXPECT_EQ(g.root.has_limits[0], 0);

    completed = 0;
    const u32 start = jiffies;
    submit_reads(d, pg, nbios);
    const u32 submitted = jiffies;
    ktest::idle_until(&completed, (int)nbios);
    // 25 x 4096 fit the first slice's 104857 bytes; the rest waited.
    unsigned early = 0;
    for (unsigned i = 0; i < nbios; i++)
        if (time_before_eq(done_at[i], submitted + 1))
            early++;
    KT_EXPECT_EQ(early, 25u);
    KT_EXPECT(time_after_eq(done_at[25], start + 11));
    // Held bios went out in order.
    for (unsigned i = 26; i < nbios; i++)
        KT_EXPECT(time_after_eq(done_at[i], done_at[i - 1]));
    KT_EXPECT_EQ(g.td.held_bios[0], 0u);
    KT_EXPECT_EQ(g.child.holding.bio_count[0], 0u);
    KT_EXPECT_EQ(g.root.holding.bio_count[0], 0u);

    // Writes have no limit: they pass while nothing else is held.
    bio *w = ktd::make_bio(d, req_op_write, 0, 4096, pg);
    w->blkg = &g.child_g;
    KT_EXPECT(!throttle_bio(w));
    KT_EXPECT(bio_flagged(w, bio_flag_throttled));
    bio_put(w);

    g.teardown(d->q);
    __free_page(pg);
    ktd::destroy(d);
}
