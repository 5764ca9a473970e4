// Grace periods with kernel threads as the other parties: classic RCU
// callbacks after a switch, an SRCU grace period held by a sleeping reader
// of the old slot only, a tasks-trace grace period held by a reader at
// depth 3, its stall report (opt-in, with a short stall time-out), a
// per-CPU rwsem writer draining two read holds, and the call_rcu figure.
#include <morvu/ktest.h>
#include <morvu/completion.h>
#include <morvu/srcu.h>
#include <morvu/rcupdate_trace.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/workqueue.h>
#include "ktest_threads.h"

using ktest::asleep;
using ktest::idle_until_asleep;
using ktest::yield_until_asleep;
using ktest::idle_until;
using ktest::mark_done;
using ktest::thread_start;

namespace {

struct tagged {
    rcu_callback_node node;
    int tag;
    int *order;
    int *n;
    bool *softirq;
};

void record(rcu_callback_node *node)
{
    tagged *t = container_of(node, tagged, node);
    t->softirq[*t->n] = in_softirq() && !in_hardirq();
    t->order[(*t->n)++] = t->tag;
}

struct classic_case {
    tagged nodes[3];
    int order[3];
    bool softirq[3];
    int n;
    int ran_before_switch;
    int *done;
};

int classic_caller(void *p)
{
    auto *c = static_cast<classic_case *>(p);
    for (int i = 0; i < 3; i++) {
        c->nodes[i] = {{}, i, c->order, &c->n, c->softirq};
        call_rcu(&c->nodes[i].node, record);
    }
    // Ticks pass, none of them in user mode and no switch: no grace period.
    unsigned long end = jiffies + 3;
    while (time_before(jiffies, end))
        barrier();
    c->ran_before_switch = READ_ONCE(c->n);
    rcu_barrier();
    // Nothing queued: still returns after one quiescent state.
    rcu_barrier();
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(rcu, callbacks_run_in_order_in_softirq_context_after_a_switch)
{
    static classic_case c;
    static int done;
    c = {};
    done = 0;
    c.done = &done;
    task_struct *t = thread_start(classic_caller, &c, "rcu_caller");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    idle_until(&done, 1);
    KT_EXPECT_EQ(c.ran_before_switch, 0);
    KT_EXPECT_EQ(c.n, 3);
    for (int i = 0; i < 3; i++) {
        KT_EXPECT_EQ(c.order[i], i);
        KT_EXPECT(c.softirq[i]);
    }
}

namespace {

struct srcu_case {
    srcu_domain d;
    completion_event release_old, release_new, go;
    int old_slot, new_slot;
    int synced;
    int *done;
};

int srcu_old_reader(void *p)
{
    auto *c = static_cast<srcu_case *>(p);
    int slot = srcu_read_lock(&c->d);
    c->old_slot = slot;
    wait_for_completion(&c->release_old);
    srcu_read_unlock(&c->d, slot);
    mark_done(c->done);
    do_exit(0);
}

int srcu_new_reader(void *p)
{
    auto *c = static_cast<srcu_case *>(p);
    int slot = srcu_read_lock(&c->d);
    c->new_slot = slot;
    wait_for_completion(&c->release_new);
    srcu_read_unlock(&c->d, slot);
    mark_done(c->done);
    do_exit(0);
}

int srcu_syncer(void *p)
{
    auto *c = static_cast<srcu_case *>(p);
    synchronize_srcu(&c->d);
    WRITE_ONCE(c->synced, 1);
    mark_done(c->done);
    do_exit(0);
}

// The worker the queued grace-period item would run in.
int srcu_worker(void *p)
{
    auto *c = static_cast<srcu_case *>(p);
    wait_for_completion(&c->go);
    (void)workqueue_standin_run();
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(rcu, srcu_grace_period_waits_for_the_old_slot_only)
{
    static srcu_case c;
    static int done;
    done = 0;
    KT_EXPECT_EQ(init_srcu_struct(&c.d), 0);
    init_completion(&c.release_old);
    init_completion(&c.release_new);
    init_completion(&c.go);
    c.synced = 0;
    c.old_slot = c.new_slot = -1;
    c.done = &done;

    task_struct *old_reader = thread_start(srcu_old_reader, &c, "srcu_old");
    KT_EXPECT(old_reader != nullptr);
    if (!old_reader)
        return;
    idle_until_asleep(old_reader);
    task_struct *syncer = thread_start(srcu_syncer, &c, "srcu_sync");
    task_struct *worker = thread_start(srcu_worker, &c, "srcu_work");
    KT_EXPECT(syncer && worker);
    if (!syncer || !worker)
        return;
    idle_until_asleep(syncer);
    idle_until_asleep(worker);
    KT_EXPECT(work_pending(&c.d.work));
    complete(&c.go);
    idle_until_asleep(worker);
    // The grace period has begun and waits for slot 0.
    KT_EXPECT_EQ(c.d.index, 1);
    KT_EXPECT_EQ(c.synced, 0);

    task_struct *new_reader = thread_start(srcu_new_reader, &c, "srcu_new");
    KT_EXPECT(new_reader != nullptr);
    if (!new_reader)
        return;
    idle_until_asleep(new_reader);
    KT_EXPECT_EQ(c.old_slot, 0);
    KT_EXPECT_EQ(c.new_slot, 1);

    complete(&c.release_old);
    while (!READ_ONCE(c.synced))
        idle_loop_run();
    // Returned while the reader of the new slot still sleeps inside.
    KT_EXPECT(asleep(new_reader));
    KT_EXPECT_EQ(c.d.index, 2);
    KT_EXPECT_EQ(c.d.nesting[1], 1);
    complete(&c.release_new);
    idle_until(&done, 4);
    cleanup_srcu_struct(&c.d);
}

namespace {

struct trace_case {
    completion_event release;
    int synced;
    int need_report_seen;
    int synced_while_held;
    int depth_seen;
    unsigned long hold_ticks;
    task_struct *reader;
    int *done;
};

void tick_sleep()
{
    set_current_state(TASK_UNINTERRUPTIBLE);
    (void)schedule_timeout(1);
}

int trace_reader(void *p)
{
    auto *c = static_cast<trace_case *>(p);
    for (int i = 0; i < 3; i++)
        rcu_read_lock_trace();
    wait_for_completion(&c->release);
    for (int i = 0; i < 3; i++)
        rcu_read_unlock_trace();
    mark_done(c->done);
    do_exit(0);
}

int trace_syncer(void *p)
{
    auto *c = static_cast<trace_case *>(p);
    synchronize_rcu_tasks_trace();
    WRITE_ONCE(c->synced, 1);
    mark_done(c->done);
    do_exit(0);
}

// Runs the case from a thread: the grace-period thread's timed waits keep
// it runnable, so the boot task, which only runs when nothing else can,
// would not get the processor back to release the reader.
int trace_conductor(void *p)
{
    auto *c = static_cast<trace_case *>(p);
    c->reader = thread_start(trace_reader, c, "trc_reader");
    if (c->reader)
        yield_until_asleep(c->reader);
    // The grace period begins with the reader inside its section.
    task_struct *syncer = c->reader ? thread_start(trace_syncer, c, "trc_sync") : nullptr;
    if (syncer) {
        c->depth_seen = c->reader->trc_nesting;
        unsigned long end = jiffies + c->hold_ticks;
        while (time_before(jiffies, end))
            tick_sleep();
        c->need_report_seen = *trc_need_report(c->reader);
        c->synced_while_held = READ_ONCE(c->synced);
        complete(&c->release);
        while (!READ_ONCE(c->synced))
            tick_sleep();
    }
    mark_done(c->done);
    do_exit(0);
}

void trace_case_run(ktest_ctx *kt, unsigned long hold_ticks)
{
    static trace_case c;
    static int done;
    done = 0;
    c = {};
    init_completion(&c.release);
    c.done = &done;
    c.hold_ticks = hold_ticks;
    task_struct *t = thread_start(trace_conductor, &c, "trc_conductor");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    idle_until(&done, 1);
    KT_EXPECT(c.reader != nullptr);
    if (!c.reader)
        return;
    idle_until(&done, 3);
    KT_EXPECT_EQ(c.depth_seen, 3);
    KT_EXPECT_EQ(c.synced_while_held, 0);
    KT_EXPECT_EQ(c.need_report_seen, 1);
    KT_EXPECT_EQ(c.synced, 1);
}

} // namespace

KTEST(rcu, tasks_trace_reader_at_depth_three_holds_the_grace_period)
{
    trace_case_run(kt, 10);
}

// Booted with a stall time-out of a few ticks: the held reader is reported.
KTEST_MANUAL(rcu_stall, tasks_trace_stuck_reader_is_reported)
{
    trace_case_run(kt, 60);
}

namespace {

struct pcpu_case {
    percpu_rw_sem sem;
    completion_event release[2], writer_release;
    int write_held;
    int reader_entered;
    int try_while_held;
    u32 count_after_try;
    int freed;
    int *done;
};

struct pcpu_reader_arg {
    pcpu_case *c;
    int i;
};

int pcpu_reader(void *p)
{
    auto *a = static_cast<pcpu_reader_arg *>(p);
    percpu_down_read(&a->c->sem);
    wait_for_completion(&a->c->release[a->i]);
    percpu_up_read(&a->c->sem);
    mark_done(a->c->done);
    do_exit(0);
}

int pcpu_writer(void *p)
{
    auto *c = static_cast<pcpu_case *>(p);
    percpu_down_write(&c->sem);
    WRITE_ONCE(c->write_held, 1);
    wait_for_completion(&c->writer_release);
    percpu_up_write(&c->sem);
    mark_done(c->done);
    do_exit(0);
}

// Arrives while the writer holds the lock: try fails, the sleeping form
// queues and is handed the lock by the writer's release.
int pcpu_late_reader(void *p)
{
    auto *c = static_cast<pcpu_case *>(p);
    c->try_while_held = percpu_down_read_trylock(&c->sem);
    c->count_after_try = *c->sem.read_count;
    percpu_down_read(&c->sem);
    WRITE_ONCE(c->reader_entered, 1);
    percpu_up_read(&c->sem);
    percpu_free_rwsem(&c->sem);
    c->freed = c->sem.read_count == nullptr;
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(rcu, percpu_rwsem_writer_waits_for_two_read_holds)
{
    static pcpu_case c;
    static pcpu_reader_arg args[2];
    static int done;
    done = 0;
    c.write_held = c.reader_entered = c.freed = 0;
    c.try_while_held = -1;
    c.done = &done;
    KT_EXPECT_EQ(percpu_init_rwsem(&c.sem), 0);
    init_completion(&c.release[0]);
    init_completion(&c.release[1]);
    init_completion(&c.writer_release);
    task_struct *r[2];
    for (int i = 0; i < 2; i++) {
        args[i] = {&c, i};
        r[i] = thread_start(pcpu_reader, &args[i], "pcpu_reader");
        KT_EXPECT(r[i] != nullptr);
        if (!r[i])
            return;
        idle_until_asleep(r[i]);
    }
    KT_EXPECT_EQ(*c.sem.read_count, 2u);
    task_struct *w = thread_start(pcpu_writer, &c, "pcpu_writer");
    KT_EXPECT(w != nullptr);
    if (!w)
        return;
    idle_until_asleep(w);
    KT_EXPECT_EQ(c.write_held, 0);
    KT_EXPECT_EQ(atomic_read(&c.sem.block), 1);
    complete(&c.release[0]);
    idle_until(&done, 1);
    idle_until_asleep(w);
    KT_EXPECT_EQ(c.write_held, 0);
    complete(&c.release[1]);
    while (!READ_ONCE(c.write_held))
        idle_loop_run();
    KT_EXPECT_EQ(*c.sem.read_count, 0u);

    task_struct *late = thread_start(pcpu_late_reader, &c, "pcpu_late");
    KT_EXPECT(late != nullptr);
    if (!late)
        return;
    idle_until_asleep(late);
    KT_EXPECT_EQ(c.try_while_held, 0);
    KT_EXPECT_EQ(c.count_after_try, 0u);
    KT_EXPECT(waitqueue_active(&c.sem.waiters));
    complete(&c.writer_release);
    idle_until(&done, 4);
    KT_EXPECT_EQ(c.reader_entered, 1);
    KT_EXPECT_EQ(c.freed, 1);
}

namespace {

constexpr unsigned BATCH = 200;
constexpr int BATCHES = 8;

void bench_nop(rcu_callback_node *) {}

struct bench_case {
    rcu_callback_node nodes[BATCH];
    unsigned long best;
    int *done;
};

// From a kernel thread: the idle task's call would also ask for a switch.
int bench_caller(void *p)
{
    auto *b = static_cast<bench_case *>(p);
    b->best = ~0ul;
    for (int n = 0; n < BATCHES; n++) {
        unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < BATCH; i++)
            call_rcu(&b->nodes[i], bench_nop);
        unsigned long per = ktest::per_op(ktest::tb() - t0, BATCH);
        if (per < b->best)
            b->best = per;
        rcu_barrier();
    }
    mark_done(b->done);
    do_exit(0);
}

} // namespace

KTEST(rcu, bench_call_rcu)
{
    static bench_case b;
    static int done;
    done = 0;
    b.done = &done;
    task_struct *t = thread_start(bench_caller, &b, "rcu_bench");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    idle_until(&done, 1);
    printk("bench: rcu call_rcu %lu instructions\n", b.best);
    KT_EXPECT(b.best && b.best != ~0ul);
}
