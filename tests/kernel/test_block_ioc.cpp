// I/O contexts: the last reference frees a context at once without links
// and through the release work with one, exiting tasks get none, a reused
// queue identifier finds no link, and a queue's release unlinks only the
// links still alive.
#include <morvu/blk-mq.h>
#include <morvu/iocontext.h>
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/workqueue.h>
#include "ktest_block.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"

namespace {

unsigned icq_inits, icq_exits;
void count_init(void *) { icq_inits++; }
void count_exit(void *) { icq_exits++; }

// A queue record with a scheduler whose kind keeps per-task links.
struct link_queue {
    request_queue q{};
    iosched_queue eq{};
    iosched_kind kind{};
    explicit link_queue(int id, kmem_cache *cache)
    {
        INIT_LIST_HEAD(&q.ioc_links);
        q.id = id;
        kind.icq_cache = cache;
        kind.ops.init_icq = count_init;
        kind.ops.exit_icq = count_exit;
        eq.kind = &kind;
        q.elevator = &eq;
    }
};

struct fake_task {
    task_struct *t;
    fake_task() : t(static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL))) {}
    ~fake_task() { kfree(t); }
};

int flush_release_thread(void *done)
{
    flush_workqueue(system_power_efficient_wq);
    ktest::mark_done(static_cast<int *>(done));
    do_exit(0);
}

// The release work runs on a kworker; the idle task cannot wait for it.
void flush_release_work()
{
    if (!task_is_idle_thread(get_current())) {
        flush_workqueue(system_power_efficient_wq);
    } else {
        int done = 0;
        if (ktest::thread_start(flush_release_thread, &done, "ktest-ioc"))
            ktest::idle_until(&done, 1);
    }
    ktest::rcu_flush();
}

kmem_cache *link_cache()
{
    static kmem_cache *c;
    if (!c)
        c = kmem_cache_create("ktest_icq", sizeof(io_cq) + 16, 4, 0, nullptr);
    return c;
}

} // namespace

KTEST(block_ioc, last_put_frees_at_once_without_links_and_defers_with_one)
{
    fake_task a, b;
    KT_REQUIRE(a.t && b.t && link_cache());
    KT_REQUIRE(ioc_create_for_task(a.t, GFP_KERNEL, -1) == 0);
    io_context *first = a.t->ioc;
    KT_EXPECT_EQ(atomic_read(&first->ref_count), 1);
    KT_EXPECT_EQ(atomic_read(&first->active_users), 1);
    KT_EXPECT_EQ(atomic_read(&first->task_count), 1);
    io_context_exit_task(a.t);
    KT_EXPECT(a.t->ioc == nullptr);
    // Freed at once: the cache hands the same object to the next context.
    KT_REQUIRE(ioc_create_for_task(b.t, GFP_KERNEL, -1) == 0);
    KT_EXPECT(b.t->ioc == first);

    link_queue lq(7, link_cache());
    icq_inits = icq_exits = 0;
    io_cq *icq = icq_create(b.t->ioc, &lq.q, GFP_KERNEL);
    KT_REQUIRE(icq);
    KT_EXPECT_EQ(icq_inits, 1u);
    KT_EXPECT(ioc_lookup_icq(b.t->ioc, &lq.q) == icq);
    KT_EXPECT(!list_empty(&lq.q.ioc_links));
    io_context *ioc = b.t->ioc;
    io_context_exit_task(b.t);
    // The last active user ran the exit hook; the link waits for the work.
    KT_EXPECT_EQ(icq_exits, 1u);
    KT_EXPECT(icq->link_flags & ICQ_EXITED);
    KT_REQUIRE(ioc_create_for_task(a.t, GFP_KERNEL, -1) == 0);
    KT_EXPECT(a.t->ioc != ioc);
    flush_release_work();
    KT_EXPECT(list_empty(&lq.q.ioc_links));
    KT_EXPECT_EQ(icq_exits, 1u); // not run twice
    // Now the queue's release finds nothing to touch.
    ioc_unlink_queue(&lq.q);
    KT_EXPECT_EQ(icq_exits, 1u);
    io_context_exit_task(a.t);
}

KTEST(block_ioc, an_exiting_task_other_than_the_caller_gets_no_context)
{
    fake_task a;
    KT_REQUIRE(a.t);
    a.t->flags = PF_EXITING;
    KT_EXPECT_EQ(ioc_create_for_task(a.t, GFP_KERNEL, -1), -EBUSY);
    KT_EXPECT(a.t->ioc == nullptr);
    KT_EXPECT(ioc_get_for_task(a.t, GFP_KERNEL, -1) == nullptr);
    // An existing context is kept and reported.
    a.t->flags = 0;
    KT_REQUIRE(ioc_create_for_task(a.t, GFP_KERNEL, -1) == 0);
    io_context *ioc = a.t->ioc;
    a.t->flags = PF_EXITING;
    KT_EXPECT_EQ(ioc_create_for_task(a.t, GFP_KERNEL, -1), 0);
    KT_EXPECT(a.t->ioc == ioc);
    io_context *got = ioc_get_for_task(a.t, GFP_KERNEL, -1);
    KT_EXPECT(got == ioc);
    KT_EXPECT_EQ(atomic_read(&ioc->ref_count), 2);
    ioc_put(got);
    io_context_exit_task(a.t);
}

KTEST(block_ioc, a_reused_queue_identifier_finds_no_link_and_release_unlinks_live_ones)
{
    fake_task a;
    KT_REQUIRE(a.t && link_cache());
    KT_REQUIRE(ioc_create_for_task(a.t, GFP_KERNEL, -1) == 0);
    io_context *ioc = a.t->ioc;
    link_queue q1(9, link_cache()), q2(9, link_cache()), q3(10, link_cache());
    icq_inits = icq_exits = 0;
    io_cq *l1 = icq_create(ioc, &q1.q, GFP_KERNEL);
    io_cq *l3 = icq_create(ioc, &q3.q, GFP_KERNEL);
    KT_REQUIRE(l1 && l3);
    KT_EXPECT(ioc_lookup_icq(ioc, &q1.q) == l1);
    // q2 carries q1's identifier: the entry under it is not q2's.
    KT_EXPECT(ioc_lookup_icq(ioc, &q2.q) == nullptr);
    KT_EXPECT(ioc_lookup_icq(ioc, &q3.q) == l3);
    // The queue's release unlinks its own link and leaves the other.
    ioc_unlink_queue(&q1.q);
    KT_EXPECT_EQ(icq_exits, 1u);
    KT_EXPECT(list_empty(&q1.q.ioc_links));
    KT_EXPECT(ioc_lookup_icq(ioc, &q1.q) == nullptr);
    KT_EXPECT(ioc_lookup_icq(ioc, &q3.q) == l3);
    io_context_exit_task(a.t);
    KT_EXPECT_EQ(icq_exits, 2u);
    flush_release_work();
    KT_EXPECT(list_empty(&q3.q.ioc_links));
}
