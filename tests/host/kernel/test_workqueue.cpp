// Work items on the host: the data word, queueing, max_active, taking an
// item back and the draining refusal, with the pools' items run by the
// seam's fake worker on the test thread.
#include <gtest/gtest.h>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include "../../../kernel/workqueue_internal.h"
#include <morvu/irqflags.h>
#include "seam/seam_workqueue.h"

namespace {

// Checks how a work item's data word and its pool's counters change as items are queued, held
// back, run, cancelled or refused. Queued items wait until seam_workqueue_run() is called on the
// test thread, so a test can look at the state in between. The queues are shared by the tests, so
// a test that changes max_active or the draining flag puts it back before it ends.
int runs;
void count_fn(work_item *) { runs++; }

class WorkqueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Items left over from earlier are run off first; runs is zeroed only after that, because
        // they may call count_fn.
        while (seam_workqueue_run())
            ;
        runs = 0;
    }
    void TearDown() override
    {
        while (seam_workqueue_run())
            ;
    }
};

TEST_F(WorkqueueTest, fresh_item_owns_no_pool_and_a_static_one_matches)
{
    // constinit makes the build fail unless the initialiser is a constant expression, so the
    // self-pointing list entry needs no start-up code.
    static constinit work_item fixed = WORK_ITEM_INIT(fixed, count_fn);
    static constinit work_item blank = {};
    work_item w;
    INIT_WORK(&w, count_fn);
    for (const work_item *item : {&w, &fixed, &blank}) {
        EXPECT_EQ(item->data, WORK_DATA_INIT);
        EXPECT_EQ(item->entry.next, &item->entry);
        EXPECT_EQ(get_work_pool(item), nullptr);
        EXPECT_EQ(get_work_pwq(item), nullptr);
    }
}

TEST_F(WorkqueueTest, queued_data_names_the_pwq_colour_and_pending_and_runs_once)
{
    work_item w;
    INIT_WORK(&w, count_fn);
    EXPECT_TRUE(queue_work_on(WORK_CPU_UNBOUND, system_wq, &w));
    EXPECT_FALSE(queue_work_on(WORK_CPU_UNBOUND, system_wq, &w));
    pool_workqueue *pwq = system_wq->cpu_pwq;
    EXPECT_EQ(get_work_pwq(&w), pwq);
    // The mask strips the pwq pointer; comparing the whole remainder also shows that no other flag
    // is set.
    EXPECT_EQ(w.data & WORK_STRUCT_FLAG_MASK,
              (unsigned long)pwq->work_color << WORK_STRUCT_COLOR_SHIFT | WORK_STRUCT_PWQ | WORK_STRUCT_PENDING);
    EXPECT_EQ(pwq->nr_in_flight[pwq->work_color], 1);
    EXPECT_EQ(work_busy(&w), WORK_BUSY_PENDING);
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(work_pending(&w));
    EXPECT_EQ(pwq->nr_in_flight[pwq->work_color], 0);
    EXPECT_EQ(pwq->nr_active, 0);
    // One is the resting count; a higher value would mean that the finished item still held a
    // reference.
    EXPECT_EQ(pwq->refcnt, 1);
}

TEST_F(WorkqueueTest, max_active_one_holds_the_second_item_inactive)
{
    work_item a, b;
    INIT_WORK(&a, count_fn);
    INIT_WORK(&b, count_fn);
    workqueue_set_max_active(system_wq, 1);
    queue_work_on(0, system_wq, &a);
    queue_work_on(0, system_wq, &b);
    EXPECT_FALSE(a.data & WORK_STRUCT_INACTIVE);
    EXPECT_TRUE(b.data & WORK_STRUCT_INACTIVE);
    EXPECT_TRUE(workqueue_congested(0, system_wq));
    // The first run frees the slot: the second becomes active and runs next.
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_FALSE(b.data & WORK_STRUCT_INACTIVE);
    EXPECT_FALSE(workqueue_congested(0, system_wq));
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_EQ(runs, 2);
    workqueue_set_max_active(system_wq, WQ_DFL_ACTIVE);
}

TEST_F(WorkqueueTest, cancel_takes_back_queued_and_inactive_items)
{
    work_item a, b;
    INIT_WORK(&a, count_fn);
    INIT_WORK(&b, count_fn);
    workqueue_set_max_active(system_wq, 1);
    queue_work_on(0, system_wq, &a);
    queue_work_on(0, system_wq, &b);
    // b goes first, while a still fills the only slot, so this call takes an item off the inactive
    // list.
    EXPECT_TRUE(cancel_work(&b));
    EXPECT_TRUE(cancel_work_sync(&a));
    EXPECT_FALSE(cancel_work(&a));
    EXPECT_FALSE(work_pending(&a));
    EXPECT_FALSE(work_pending(&b));
    EXPECT_TRUE(list_empty(&a.entry) && list_empty(&b.entry));
    pool_workqueue *pwq = system_wq->cpu_pwq;
    EXPECT_EQ(pwq->nr_active, 0);
    EXPECT_TRUE(list_empty(&pwq->inactive_works));
    EXPECT_EQ(pwq->refcnt, 1);
    EXPECT_EQ(seam_workqueue_run(), 0u);
    EXPECT_EQ(runs, 0);
    workqueue_set_max_active(system_wq, WQ_DFL_ACTIVE);
}

TEST_F(WorkqueueTest, outside_item_on_a_draining_queue_is_refused_and_stays_queueable)
{
    work_item w;
    INIT_WORK(&w, count_fn);
    system_unbound_wq->flags |= __WQ_DRAINING;
    EXPECT_FALSE(queue_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &w));
    EXPECT_FALSE(work_pending(&w));
    // A pending bit left behind by the refusal would make every later attempt to queue w return
    // false, as for an item queued twice.
    EXPECT_EQ(w.data, WORK_DATA_INIT);
    system_unbound_wq->flags &= ~__WQ_DRAINING;
    EXPECT_TRUE(queue_work_on(WORK_CPU_UNBOUND, system_unbound_wq, &w));
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_EQ(runs, 1);
}

} // namespace
