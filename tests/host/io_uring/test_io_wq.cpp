// io-wq over fake worker threads: hashed runs and their order, stalls on
// busy buckets, worker limits, cancellation of queued and running work,
// creation failures and retries, the scheduler hooks, and shutdown.
#include <gtest/gtest.h>
#include <cerrno>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_io_wq.h"
#include "seam/seam_workqueue.h"
#include "../../../io_uring/io-wq.h"
#include <morvu/bitops.h>
#include <morvu/cpuhotplug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

namespace {

// Embeds the work, so the callbacks get from the pointer the pool hands them back to the id with
// container_of. The items live in the fixture and outlast the pool.
struct item {
    io_wq_work work;
    int id;
};

// These sit at file scope because run_cb gets nothing but the work pointer and has no context to
// reach a fixture through. SetUp must clear both, or ids of one test would show up in the next.
std::vector<int> ran;       // ids in run order
std::vector<int> cancelled; // ids run with the cancel flag

// The flag is read at the moment of the call, so an id lands in exactly one vector. Order can be
// compared within a vector, not between the two.
void run_cb(io_wq_work *w)
{
    item *it = container_of(w, item, work);
    (w->flags & work_flag_cancel ? cancelled : ran).push_back(it->id);
}

// The fixture owns the items, so there is nothing to release here and no further work to hand
// back.
io_wq_work *free_cb(io_wq_work *) { return nullptr; }

// Runs the owner's queued task callbacks, as the owner would.
unsigned run_owner_callbacks(task_struct *t)
{
    unsigned n = 0;
    // Unlinks the head before calling it. A callback may therefore release itself or queue another
    // one; the loop picks that up too and counts it.
    while (callback_head *cb = t->task_works) {
        t->task_works = cb->next;
        cb->func(cb);
        n++;
    }
    return n;
}

class IoWq : public ::testing::Test {
protected:
    io_wq_hash *hash = nullptr;
    task_struct *owner = nullptr;
    io_wq *wq = nullptr;
    item items[8];
    // The limit belongs to the process running the tests, so it must be put back in TearDown for
    // the tests that follow.
    u32 saved_nproc = 0;

    void SetUp() override
    {
        // The unbound limit and the ceiling of set_max_workers.
        saved_nproc = get_current()->signal->rlim[RLIMIT_NPROC].rlim_cur;
        get_current()->signal->rlim[RLIMIT_NPROC].rlim_cur = 64;
        // The hot-plug state lives only as long as the test: the CPU
        // hot-plug tests count the dynamic states.
        ASSERT_EQ(io_wq_init(), 0);
        seam_io_wq_reset();
        seam_workqueue_run(); // what other tests left queued
        ran.clear();
        cancelled.clear();
        hash = static_cast<io_wq_hash *>(kzalloc(sizeof(io_wq_hash), GFP_KERNEL));
        // This is the fixture's own reference, dropped at the end of TearDown. The zeroed
        // allocation leaves busy_map at 0, so no bucket starts out busy.
        refcount_set(&hash->refs, 1);
        init_waitqueue_head(&hash->wait);
        owner = seam_io_wq_task();
        const io_wq_setup s = {hash, owner, run_cb, free_cb};
        // The 2 is the initial limit of bound workers; the limits test reads it back. The process
        // limit must already be lowered to 64 here, because the unbound limit comes from it.
        wq = io_wq_create(2, &s);
        ASSERT_FALSE(IS_ERR(wq));
        for (int i = 0; i < 8; i++)
            items[i] = {{nullptr, 0}, i};
    }

    void TearDown() override
    {
        // A test that shuts its pool down itself sets wq to null, and only the shared clean-up
        // below is left to do.
        if (wq) {
            io_wq_begin_exit(wq);
            // The count is read again on each pass, so a worker spawned while an earlier one exits
            // is visited as well. The fake threads do not leave by themselves, so each one with a
            // task is made to exit before the pool is finished.
            for (int i = 0; i < seam_io_wq_spawned(); i++) {
                io_wq_worker *w = seam_io_wq_worker(i);
                if (w->task)
                    io_wq_worker_exit(w);
            }
            io_wq_finish_exit(wq);
        }
        if (refcount_dec_and_test(&hash->refs))
            kfree(hash);
        // Waits for RCU callbacks that are already queued, so that none of them runs after the
        // seam's state is reset.
        rcu_barrier();
        seam_io_wq_reset();
        cpuhp_remove_multi_state(io_wq_online_state);
        get_current()->signal->rlim[RLIMIT_NPROC].rlim_cur = saved_nproc;
    }

    io_wq_account *bound() { return &wq->node->acct[IO_WQ_ACCT_BOUND]; }
    io_wq_account *unbound() { return &wq->node->acct[IO_WQ_ACCT_UNBOUND]; }

    // Lists the ids in queue order by following the links from the head. It looks at neither the
    // tail pointer nor the stall flag, so it also shows items that the account does not currently
    // count as work.
    std::vector<int> pending(io_wq_account *a)
    {
        std::vector<int> ids;
        for (io_wq_work *w = a->work_list.first; w; w = w->next)
            ids.push_back(container_of(w, item, work)->id);
        return ids;
    }

    // Must come before the enqueue: the bucket is stored in the work's flags, and the place in the
    // list is chosen from it.
    void hashed(int i, u32 key)
    {
        io_wq_set_hash(&items[i].work, key);
    }

    io_wq_worker *worker(int i)
    {
        // No real thread starts, so the flags of a started, running worker are set by hand. Later
        // calls in a test can use seam_io_wq_worker directly, as the flags stay set.
        io_wq_worker *w = seam_io_wq_worker(i);
        w->flags |= IO_WORKER_F_UP | IO_WORKER_F_RUNNING;
        return w;
    }
};

TEST_F(IoWq, hash_bucket_is_the_top_five_bits_of_the_golden_product)
{
    io_wq_work w = {nullptr, work_flag_unbound};
    io_wq_set_hash(&w, 1);
    // For key 1 the product is 0x61C88647 itself, whose top five bits are 01100, so bucket 12 is
    // stored from bit 24 up. The unbound flag set beforehand has to survive.
    EXPECT_EQ(w.flags, work_flag_unbound | work_flag_hashed | ((0x61C88647u >> 27) << 24));
    io_wq_work z = {nullptr, 0};
    io_wq_set_hash(&z, 0);
    // Key 0 gives bucket 0, which adds no bits. The separate hashed flag is what tells such an
    // item from an unhashed one.
    EXPECT_EQ(z.flags, work_flag_hashed);
}

TEST_F(IoWq, items_of_one_bucket_stay_contiguous_and_run_together_in_order)
{
    const u32 a = 1, b = 2;
    // Guards the premise of the test: key 1 falls in bucket 12 and key 2 in bucket 24. If both
    // shared a bucket, the list would simply stay in enqueue order.
    ASSERT_NE(((a * 0x61C88647u) >> 27), ((b * 0x61C88647u) >> 27));
    hashed(0, a);
    hashed(1, b);
    hashed(2, a);
    io_wq_enqueue(wq, &items[0].work);
    ASSERT_EQ(seam_io_wq_spawned(), 1); // the first item made a worker
    io_wq_enqueue(wq, &items[1].work);
    io_wq_enqueue(wq, &items[2].work);
    // Item 2 is linked in behind item 0, the last pending item of its bucket, and so overtakes
    // item 1.
    EXPECT_EQ(pending(bound()), (std::vector<int>{0, 2, 1}));
    hashed(3, a);
    io_wq_enqueue(wq, &items[3].work);
    EXPECT_EQ(pending(bound()), (std::vector<int>{0, 2, 3, 1})) << "after the last pending a, not at the tail";
    io_wq_enqueue(wq, &items[4].work);
    EXPECT_EQ(seam_io_wq_spawned(), 1) << "a running worker picks the rest up";
    io_wq_worker_run_pending(worker(0));
    EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 1, 4}));
    // The bits of both buckets must be cleared after their runs, otherwise later items of those
    // buckets would stall.
    EXPECT_EQ(hash->busy_map, 0u);
    EXPECT_TRUE(cancelled.empty());
}

// A signal-style notice (a cancellation's kick) is taken before the next
// item runs; a worker with none goes straight to its items.
TEST_F(IoWq, a_worker_takes_its_notice_before_running_the_next_item)
{
    io_wq_enqueue(wq, &items[0].work);
    io_wq_worker *w = worker(0);
    io_wq_worker_run_pending(w);
    EXPECT_EQ(ran, (std::vector<int>{0}));
    // No notice was set, so this is the baseline: the flag was clear before the run and running an
    // item does not raise it.
    EXPECT_FALSE(task_flag_test(w->task, TIF_NOTIFY_SIGNAL_MASK));
    io_wq_enqueue(wq, &items[1].work);
    task_flag_set(w->task, TIF_NOTIFY_SIGNAL_MASK);
    io_wq_worker_run_pending(w);
    // Item 1 is in ran and not in cancelled: taking a notice does not cancel the item that comes
    // next.
    EXPECT_EQ(ran, (std::vector<int>{0, 1}));
    EXPECT_FALSE(task_flag_test(w->task, TIF_NOTIFY_SIGNAL_MASK));
    EXPECT_TRUE(pending(bound()).empty());
}

TEST_F(IoWq, a_busy_bucket_stalls_the_account_until_its_run_ends)
{
    const u32 a = 1;
    const unsigned bucket = (a * 0x61C88647u) >> 27;
    hashed(0, a);
    hashed(1, a);
    io_wq_enqueue(wq, &items[0].work);
    io_wq_enqueue(wq, &items[1].work);
    // Another pool sharing the hash runs bucket a.
    hash->busy_map |= 1ul << bucket;
    // The list holds nothing but items of the busy bucket, so the worker finds nothing it may run,
    // marks the account stalled and leaves the node waiting on the hash.
    io_wq_worker_run_pending(worker(0));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(test_bit(IO_ACCT_STALLED, &bound()->flags));
    // Both items are still queued, yet a stalled account reports no work. Code that needs to know
    // whether the list is empty cannot rely on this call.
    EXPECT_FALSE(io_wq_acct_has_work(bound()));
    EXPECT_TRUE(wait_entry_queued(&wq->node->wait)) << "waits on the hash";
    // An enqueue clears the stall; an unhashed item runs past the bucket.
    io_wq_enqueue(wq, &items[2].work);
    EXPECT_FALSE(test_bit(IO_ACCT_STALLED, &bound()->flags));
    io_wq_worker_run_pending(seam_io_wq_worker(0));
    EXPECT_EQ(ran, (std::vector<int>{2}));
    // Items 0 and 1 are still blocked, so the same pass that ran item 2 stalls the account again.
    EXPECT_TRUE(test_bit(IO_ACCT_STALLED, &bound()->flags));
    // The other run ends: its wake-up unstalls this node.
    hash->busy_map &= ~(1ul << bucket);
    // The busy bit is cleared first, then the waiters are woken, since clearing the map alone
    // tells nobody. A count of 0 wakes all waiters, not just one exclusive waiter.
    __wake_up(&hash->wait, TASK_NORMAL, 0, nullptr);
    EXPECT_FALSE(test_bit(IO_ACCT_STALLED, &bound()->flags));
    EXPECT_FALSE(wait_entry_queued(&wq->node->wait));
    io_wq_worker_run_pending(seam_io_wq_worker(0));
    EXPECT_EQ(ran, (std::vector<int>{2, 0, 1}));
}

TEST_F(IoWq, limits_bound_creation_and_max_workers_reads_and_lowers)
{
    // A limit of one bound worker: a concurrent item asks for a second.
    int counts[2] = {1, 0};
    // The array goes in as new limits and comes back as the previous ones, so counts turns from
    // {1, 0} into {2, 64}. A 0 leaves that limit alone.
    ASSERT_EQ(io_wq_set_max_workers(wq, counts), 0);
    EXPECT_EQ(counts[0], 2);
    const u32 nproc = 64;
    const int nproc_read = 64;
    EXPECT_EQ(counts[1], nproc_read);
    // Without this flag the second item would be left to the running worker, and the limit would
    // never be put to the test.
    items[0].work.flags = work_flag_concurrent;
    items[1].work.flags = work_flag_concurrent;
    io_wq_enqueue(wq, &items[0].work);
    io_wq_enqueue(wq, &items[1].work);
    EXPECT_EQ(seam_io_wq_spawned(), 1);
    EXPECT_EQ(bound()->nr_workers, 1u);
    // {0, 0} only reads; -1 is lowered to the process limit.
    int read[2] = {0, 0};
    io_wq_set_max_workers(wq, read);
    // Reads 1, the value set by the first call, which also shows that the enqueues in between did
    // not change it.
    EXPECT_EQ(read[0], 1);
    EXPECT_EQ(read[1], nproc_read);
    int big[2] = {-1, 3};
    io_wq_set_max_workers(wq, big);
    EXPECT_EQ(bound()->max_workers, nproc);
    EXPECT_EQ(unbound()->max_workers, 3u);
    // Unbound work has its own account and its own worker.
    items[2].work.flags = work_flag_unbound;
    io_wq_enqueue(wq, &items[2].work);
    EXPECT_EQ(seam_io_wq_spawned(), 2);
    EXPECT_EQ(unbound()->nr_workers, 1u);
    EXPECT_FALSE(seam_io_wq_worker(1)->flags & IO_WORKER_F_BOUND);
}

TEST_F(IoWq, an_unbound_item_without_a_limit_is_cancelled_not_left_waiting)
{
    int counts[2] = {0, 0};
    io_wq_set_max_workers(wq, counts);
    // Written directly because io_wq_set_max_workers takes 0 as "leave alone" and so cannot set a
    // limit of 0.
    unbound()->max_workers = 0;
    items[0].work.flags = work_flag_unbound;
    io_wq_enqueue(wq, &items[0].work);
    EXPECT_EQ(seam_io_wq_spawned(), 0);
    // The cancelled run happens inside the enqueue. Without a worker allowed in this account, a
    // queued item would have nobody to run it.
    EXPECT_EQ(cancelled, (std::vector<int>{0}));
    EXPECT_TRUE(pending(unbound()).empty());
}

TEST_F(IoWq, cancel_removes_queued_work_and_signals_running_work)
{
    io_wq_enqueue(wq, &items[0].work);
    io_wq_enqueue(wq, &items[1].work);
    io_wq_enqueue(wq, &items[2].work);
    // Captures nothing, so it converts to a plain function pointer; the id to look for travels
    // through data.
    auto match_id = [](io_wq_work *w, void *data) { return container_of(w, item, work)->id == *(int *)data; };
    int id = 1;
    EXPECT_EQ(io_wq_cancel_matching(wq, match_id, &id, false), cancel_result_removed);
    // A removed item is not dropped silently: it goes through run_cb with the cancel flag set.
    EXPECT_EQ(cancelled, (std::vector<int>{1}));
    EXPECT_EQ(pending(bound()), (std::vector<int>{0, 2}));
    // Item 0 is running on the worker.
    io_wq_worker *w = worker(0);
    w->cur_work = &items[0].work;
    // A running item is no longer on the list, so item 0 is unlinked by hand. Left there, it would
    // be found as pending and removed, and the running case would not be reached.
    bound()->work_list.first = &items[2].work;
    id = 0;
    EXPECT_EQ(io_wq_cancel_matching(wq, match_id, &id, false), cancel_result_running);
    EXPECT_TRUE(task_flag_test(w->task, TIF_NOTIFY_SIGNAL_MASK));
    EXPECT_EQ(cancelled, (std::vector<int>{1})) << "a running item completes through its own run";
    id = 7;
    EXPECT_EQ(io_wq_cancel_matching(wq, match_id, &id, false), cancel_result_not_found);
    w->cur_work = nullptr;
    // Cancel-all takes every pending item of both accounts.
    items[3].work.flags = work_flag_unbound;
    // With a running worker counted, the enqueue creates none and item 3 stays pending for the
    // cancel-all.
    unbound()->nr_running.counter = 1; // as if a worker were running there
    io_wq_enqueue(wq, &items[3].work);
    auto all = [](io_wq_work *, void *) { return true; };
    EXPECT_EQ(io_wq_cancel_matching(wq, all, nullptr, true), cancel_result_removed);
    // The bound account is emptied before the unbound one, which puts item 2 ahead of item 3.
    EXPECT_EQ(cancelled, (std::vector<int>{1, 2, 3}));
    unbound()->nr_running.counter = 0;
}

TEST_F(IoWq, a_hashed_tail_is_fixed_when_its_item_is_cancelled)
{
    hashed(0, 1);
    hashed(1, 1);
    io_wq_enqueue(wq, &items[0].work);
    io_wq_enqueue(wq, &items[1].work);
    auto match1 = [](io_wq_work *w, void *) { return container_of(w, item, work)->id == 1; };
    EXPECT_EQ(io_wq_cancel_matching(wq, match1, nullptr, false), cancel_result_removed);
    hashed(2, 1);
    io_wq_enqueue(wq, &items[2].work);
    // Item 1 was the last of its bucket, so cancelling it must move the bucket's tail back to item
    // 0. With a stale tail, item 2 would be linked behind the removed item and be missing from
    // this list.
    EXPECT_EQ(pending(bound()), (std::vector<int>{0, 2}));
    EXPECT_EQ(bound()->work_list.last, &items[2].work);
}

TEST_F(IoWq, a_final_creation_failure_on_enqueue_cancels_only_that_item)
{
    // Item 0 waits behind a (pretended) running worker that then left.
    bound()->nr_running.counter = 1;
    // The count of 1 makes this enqueue rely on a running worker, so no creation is tried and item
    // 0 just waits.
    io_wq_enqueue(wq, &items[0].work);
    bound()->nr_running.counter = 0;
    // Each creation attempt takes the next error in order.
    const long errs[] = {-ENOMEM, 0};
    seam_io_wq_fail_spawns(errs);
    io_wq_enqueue(wq, &items[1].work);
    EXPECT_EQ(cancelled, (std::vector<int>{1}));
    EXPECT_EQ(pending(bound()), (std::vector<int>{0}));
    EXPECT_EQ(bound()->nr_workers, 0u);
    EXPECT_EQ(atomic_read(&bound()->nr_running), 0);
    // The failed attempt has given back what it took: its place in nr_workers, its running count
    // and its reference. The 1 left is held by the pool, not by a worker.
    EXPECT_EQ(atomic_read(&wq->worker_refs), 1);
    bound()->work_list = {nullptr, nullptr};
}

TEST_F(IoWq, an_again_failure_is_retried_and_a_final_retry_failure_cancels_the_account)
{
    const long errs[] = {-EAGAIN, -ENOMEM, 0};
    seam_io_wq_fail_spawns(errs);
    io_wq_enqueue(wq, &items[0].work);
    // Makes no attempt of its own, since the pending creation still counts as running. Otherwise
    // it would draw -ENOMEM and already be cancelled at the next check.
    io_wq_enqueue(wq, &items[1].work);
    EXPECT_TRUE(cancelled.empty()) << "-EAGAIN is retried";
    // The retry takes two steps: the work queue hands a callback to the owner, and only that
    // callback tries to create the worker again.
    EXPECT_EQ(seam_workqueue_run(), 1u);
    EXPECT_EQ(run_owner_callbacks(owner), 1u) << "the retry runs on the owner task";
    // Unlike a failure during an enqueue, the retry is not tied to one item, so the whole account
    // is cancelled, in queue order.
    EXPECT_EQ(cancelled, (std::vector<int>{0, 1}));
    EXPECT_EQ(bound()->nr_workers, 0u);
    EXPECT_EQ(atomic_read(&wq->worker_refs), 1);
}

TEST_F(IoWq, a_retry_that_succeeds_starts_the_worker)
{
    // -ERESTARTSYS is retried just like -EAGAIN.
    const long errs[] = {-ERESTARTSYS, 0};
    seam_io_wq_fail_spawns(errs);
    io_wq_enqueue(wq, &items[0].work);
    EXPECT_EQ(seam_io_wq_spawned(), 0);
    seam_workqueue_run();
    run_owner_callbacks(owner);
    ASSERT_EQ(seam_io_wq_spawned(), 1);
    EXPECT_TRUE(seam_io_wq_worker(0)->flags & IO_WORKER_F_FREE);
    io_wq_worker_run_pending(worker(0));
    EXPECT_EQ(ran, (std::vector<int>{0}));
}

TEST_F(IoWq, a_blocking_worker_with_work_waiting_asks_the_owner_for_another)
{
    io_wq_enqueue(wq, &items[0].work);
    io_wq_worker *w = worker(0);
    io_wq_enqueue(wq, &items[1].work);
    EXPECT_EQ(atomic_read(&bound()->nr_running), 1);
    // The running count goes from 1 to 0 with item 1 pending, which calls for another worker and
    // raises it to 1 again. The hook only queues a callback; the worker appears once the owner
    // runs it.
    io_wq_worker_blocking(w->task);
    EXPECT_FALSE(w->flags & IO_WORKER_F_RUNNING);
    EXPECT_EQ(atomic_read(&bound()->nr_running), 1) << "counted again for the creation";
    ASSERT_NE(owner->task_works, nullptr);
    EXPECT_EQ(run_owner_callbacks(owner), 1u);
    EXPECT_EQ(seam_io_wq_spawned(), 2);
    EXPECT_EQ(bound()->nr_workers, 2u);
    io_wq_worker_resumed(w->task);
    EXPECT_TRUE(w->flags & IO_WORKER_F_RUNNING);
    EXPECT_EQ(atomic_read(&bound()->nr_running), 2);
    // A second block with nothing pending asks for nothing.
    bound()->work_list = {nullptr, nullptr};
    io_wq_worker_blocking(w->task);
    EXPECT_EQ(owner->task_works, nullptr);
    // Pairs with the blocking call, so that the running flag and count are right again when the
    // worker exits in TearDown.
    io_wq_worker_resumed(w->task);
}

TEST_F(IoWq, an_exiting_pool_runs_new_items_cancelled_and_shuts_down)
{
    io_wq_enqueue(wq, &items[0].work);
    worker(0);
    io_wq_enqueue(wq, &items[1].work);
    io_wq_begin_exit(wq);
    io_wq_enqueue(wq, &items[2].work);
    // Once the exit has begun, a new item is cancelled within the enqueue, while items 0 and 1,
    // queued earlier, stay pending until the pool is finished.
    EXPECT_EQ(cancelled, (std::vector<int>{2}));
    io_wq_worker_exit(seam_io_wq_worker(0));
    EXPECT_EQ(atomic_read(&bound()->nr_running), 0) << "no replacement for an exiting pool";
    io_wq_finish_exit(wq);
    // Tells TearDown that the pool is gone, so it is not shut down twice.
    wq = nullptr;
    EXPECT_EQ(cancelled, (std::vector<int>{2, 0, 1})) << "what was left pending is cancelled";
}

} // namespace
