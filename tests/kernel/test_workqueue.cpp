// Kernel threads, workqueues and asynchronous calls on the running system.
// The cases run in process 1; a party that must sleep beside the case runs
// in a helper thread.
#include <morvu/ktest.h>
#include <morvu/workqueue.h>
#include <morvu/kthread.h>
#include <morvu/smpboot.h>
#include <morvu/async.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/pid.h>
#include <morvu/irqflags.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/page_alloc.h>
#include <morvu/mm.h>
#include "ktest_threads.h"
#include "ktest_wq.h"
#include "ktest_sysfs.h"
#include <morvu/sprintf.h>
#include "../../kernel/workqueue_internal.h"
#include "ktest_scratch.h"

using namespace ktest;

namespace {

// Runs fn(arg) in a helper thread and idles until it returned.
void in_thread(void (*fn)(void *), void *arg)
{
    // The record lives in this frame, which holds because in_thread idles until done is set. If
    // the helper can't be started, fn doesn't run and nothing is reported here, so callers must be
    // able to tell from their own results.
    struct call {
        void (*fn)(void *);
        void *arg;
        int done;
    } c = {fn, arg, 0};
    auto body = [](void *p) -> int {
        auto *cc = static_cast<call *>(p);
        cc->fn(cc->arg);
        // This has to be the last use of cc: once done is set, in_thread may return and its frame
        // with the record is gone.
        mark_done(&cc->done);
        do_exit(0);
    };
    if (thread_start(body, &c, "ktest-wq"))
        idle_until(&c.done, 1);
}

// Walks the task list from init_task, whose own entry serves as the list head and so isn't
// compared. The first match wins. No reference is taken, so the pointer holds good only as long as
// the task lives.
task_struct *task_named(const char *name)
{
    task_struct *t;
    list_for_each_entry(t, &init_task.tasks, tasks)
        if (ktest_str_eq(t->comm, name))
            return t;
    return nullptr;
}

// A worker of a pool: "kworker/" and the pool's name, then its number and
// the pool's suffix. The number changes as idle workers retire.
task_struct *worker_of(const char *pool, const char *suffix)
{
    static const char lead[] = "kworker/";
    task_struct *t;
    list_for_each_entry(t, &init_task.tasks, tasks) {
        const char *c = t->comm;
        // The size of lead less its terminating nul: the 8 characters of "kworker/".
        if (strncmp(c, lead, sizeof(lead) - 1))
            continue;
        c += sizeof(lead) - 1;
        const size_t n = strlen(pool);
        if (strncmp(c, pool, n))
            continue;
        c += n;
        // At least one digit must follow the pool's name. With pool "0:" and suffix "H",
        // "kworker/0:1H" loses its lead, "0:" and the digit 1, and the "H" left over matches; with
        // an empty suffix the same name is passed over.
        if (*c < '0' || *c > '9')
            continue;
        while (*c >= '0' && *c <= '9')
            c++;
        if (ktest_str_eq(c, suffix))
            return t;
    }
    return nullptr;
}

// Shared by many cases below, so each sets it to 0 before queueing and reads it after a flush.
int runs;
void count_fn(work_item *) { runs++; }

} // namespace

KTEST(workqueue, start_up_leaves_process_1_kthreadd_and_idle_kworkers)
{
    task_struct *t1 = task_lookup_by_vnr(1), *t2 = task_lookup_by_vnr(2);
    KT_EXPECT(t1 && t2);
    if (!t1 || !t2)
        return;
    KT_EXPECT(t1->flags & PF_KTHREAD);
    KT_EXPECT_STREQ(t2->comm, "kthreadd");
    // These tasks have fixed names and can be looked up whole, unlike the numbered kworkers below.
    static const char *const names[] = {"kthreadd", "mm_percpu_wq", "rcu_tasks_trace"};
    for (const char *name : names) {
        task_struct *t = task_named(name);
        KT_EXPECT(t != nullptr);
        if (t)
            KT_EXPECT(t->flags & PF_KTHREAD);
    }
    // Each standard pool keeps an idle worker, whichever retired before.
    static const char *const pools[][2] = {{"0:", ""}, {"0:", "H"}, {"u2:", ""}};
    for (const auto &p : pools) {
        task_struct *t = worker_of(p[0], p[1]);
        KT_EXPECT(t != nullptr);
        if (t)
            KT_EXPECT(t->flags & PF_KTHREAD);
    }
}

KTEST(workqueue, item_queued_twice_runs_once)
{
    // Static, because queueing links the item itself rather than a copy; it must stay in place
    // until it has run.
    static work_item w;
    INIT_WORK(&w, count_fn);
    runs = 0;
    KT_EXPECT(queue_work_on(WORK_CPU_UNBOUND, system_wq, &w));
    // The first call left the item pending, so this one is refused. The expectation needs the item
    // to be still waiting, hence both calls and the busy check come before the flush.
    KT_EXPECT(!queue_work_on(WORK_CPU_UNBOUND, system_wq, &w));
    KT_EXPECT_EQ(work_busy(&w), WORK_BUSY_PENDING);
    wq_flush();
    KT_EXPECT_EQ(runs, 1);
    KT_EXPECT(!work_pending(&w));
    KT_EXPECT_EQ(work_busy(&w), 0u);
}

namespace {
// self_inside is set on entry and cleared on exit, so a second entry during a run would find it
// set and count in self_overlap.
int self_runs, self_overlap, self_inside;
unsigned int self_busy[3];
constinit work_item self_work = {};
void self_requeue_fn(work_item *w)
{
    if (self_inside)
        self_overlap++;
    self_inside = 1;
    // Runs 1 and 2 queue the item again and run 3 does not, which ends the chain at three.
    if (++self_runs < 3)
        queue_work_on(WORK_CPU_UNBOUND, system_wq, w);
    // Taken after the requeue, in slot self_runs - 1: slots 0 and 1 see the item both running and
    // pending, slot 2 sees it running alone.
    self_busy[self_runs - 1] = work_busy(w);
    self_inside = 0;
}
} // namespace

KTEST(workqueue, self_requeue_runs_again_never_concurrently)
{
    INIT_WORK(&self_work, self_requeue_fn);
    self_runs = self_overlap = 0;
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &self_work);
    // One flush for each expected run: every run but the last queues its successor from inside the
    // function, and a flush need not cover work queued after it began.
    wq_flush();
    wq_flush();
    wq_flush();
    KT_EXPECT_EQ(self_runs, 3);
    KT_EXPECT_EQ(self_overlap, 0);
    // Running and queued again: both bits.
    KT_EXPECT_EQ(self_busy[0], WORK_BUSY_PENDING | WORK_BUSY_RUNNING);
    KT_EXPECT_EQ(self_busy[2], WORK_BUSY_RUNNING);
}

namespace {
// Carries the findings of limit_body out of the helper thread; the case checks them once in_thread
// has returned.
struct limit_case {
    workqueue *wq;
    work_item a, b;
    bool second_inactive, congested, congested_after;
    int max_600, max_0;
    bool ordered;
};

void limit_body(void *p)
{
    auto *c = static_cast<limit_case *>(p);
    c->wq = alloc_workqueue("ktest_one", 0, 1);
    if (!c->wq)
        return;
    INIT_WORK(&c->a, count_fn);
    INIT_WORK(&c->b, count_fn);
    runs = 0;
    {
        // With interrupts off no worker on this CPU can start the first item between these lines,
        // so the second is still held back by the limit of 1 when its flag and the congestion are
        // read.
        irq_save_guard irq;
        queue_work_on(0, c->wq, &c->a);
        queue_work_on(0, c->wq, &c->b);
        c->second_inactive = c->b.data & WORK_STRUCT_INACTIVE;
        c->congested = workqueue_congested(0, c->wq);
    }
    // Finishing the first item makes room for the held one, so this flush covers both and runs
    // reaches 2.
    flush_workqueue(c->wq);
    c->congested_after = workqueue_congested(0, c->wq);
    destroy_workqueue(c->wq);

    // Three limits to compare: 600 is above the maximum and comes back as 512, 0 asks for the
    // default and comes back as 256, and an unbound queue limited to 1 is marked ordered.
    workqueue *big = alloc_workqueue("ktest_big", 0, 600);
    workqueue *dfl = alloc_workqueue("ktest_dfl", 0, 0);
    workqueue *ord = alloc_workqueue("ktest_ord", WQ_UNBOUND, 1);
    // -1 stands for a failed allocation, so the case fails on the value instead of following a
    // null pointer.
    c->max_600 = big ? big->saved_max_active : -1;
    c->max_0 = dfl ? dfl->saved_max_active : -1;
    c->ordered = ord && (ord->flags & __WQ_ORDERED);
    if (big)
        destroy_workqueue(big);
    if (dfl)
        destroy_workqueue(dfl);
    if (ord)
        destroy_workqueue(ord);
}
} // namespace

KTEST(workqueue, max_active_limits_clamping_and_ordered_creation)
{
    static limit_case c;
    c = {};
    // Taken before the helper starts, so the count below covers just the messages logged from here
    // on.
    u64 seq = log_ring_next_seq(log_ring_current);
    in_thread(limit_body, &c);
    // The queue is already destroyed by now; the pointer is tested but must not be followed.
    KT_EXPECT(c.wq != nullptr);
    KT_EXPECT(c.second_inactive);
    KT_EXPECT(c.congested);
    KT_EXPECT(!c.congested_after);
    KT_EXPECT_EQ(runs, 2);
    KT_EXPECT_EQ(c.max_600, 512);
    KT_EXPECT_EQ(c.max_0, 256);
    KT_EXPECT(c.ordered);
    KT_EXPECT_EQ(ktest_log_count(seq, "workqueue: max_active 600 requested for ktest_big is out of range, "
                                      "clamping between 1 and 512"),
                 1);
}

namespace {
// Stays 0 unless the thread function is entered, which is how the case sees that a thread stopped
// before its first wake skips it.
int never_ran;
int never_fn(void *)
{
    never_ran = 1;
    return 0;
}

struct kthread_case {
    int stop_result;
    char comm[16];
};

// Creates a thread without waking it and stops it straight away. The name is copied out before the
// stop, as the task may be gone afterwards.
void kthread_body(void *p)
{
    auto *c = static_cast<kthread_case *>(p);
    task_struct *t = kthread_create(never_fn, nullptr, "%s", "abcdefghijklmnopqrst");
    if (IS_ERR(t)) {
        // A failed creation lands in the same field, where its error code shows up in place of the
        // expected -EINTR.
        c->stop_result = (int)PTR_ERR(t);
        return;
    }
    __builtin_memcpy(c->comm, t->comm, sizeof(c->comm));
    c->stop_result = kthread_stop(t);
}
} // namespace

KTEST(kthread, stopped_before_its_first_wake_never_runs_and_the_name_is_cut)
{
    static kthread_case c;
    c = {};
    never_ran = 0;
    in_thread(kthread_body, &c);
    KT_EXPECT_EQ(c.stop_result, -EINTR);
    KT_EXPECT_EQ(never_ran, 0);
    // comm has 16 bytes, so 15 of the 20 letters fit before the nul and the name ends at "o".
    KT_EXPECT_STREQ(c.comm, "abcdefghijklmno");
}

namespace {
task_struct *percpu_task;
// -1 means the callback has not run, which sets it apart from CPU 0 and from an online value of 0.
int setup_cpu = -1, cleanup_cpu = -1, cleanup_online = -1;
// No work is ever reported, so the thread goes to sleep after its setup; idle_until_asleep in the
// case relies on that.
int percpu_should_run(unsigned int) { return 0; }
void percpu_run(unsigned int) {}
void percpu_setup(unsigned int cpu) { setup_cpu = (int)cpu; }
void percpu_cleanup(unsigned int cpu, bool online)
{
    cleanup_cpu = (int)cpu;
    cleanup_online = online;
}
// The CPU number is formatted into thread_comm, giving "ktest_pcpu/0" on CPU 0, and the created
// task is kept in percpu_task through store.
percpu_thread_desc percpu_desc = {
    .store = &percpu_task,
    .list = {},
    .thread_should_run = percpu_should_run,
    .thread_fn = percpu_run,
    .create = nullptr,
    .setup = percpu_setup,
    .cleanup = percpu_cleanup,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = 0,
    .thread_comm = "ktest_pcpu/%u",
};
int percpu_register_result = -1;

void percpu_register(void *) { percpu_register_result = smpboot_register_percpu_thread(&percpu_desc); }
void percpu_unregister(void *) { smpboot_unregister_percpu_thread(&percpu_desc); }
} // namespace

KTEST(kthread, per_cpu_thread_starts_through_setup_and_stops_through_cleanup)
{
    in_thread(percpu_register, nullptr);
    KT_EXPECT_EQ(percpu_register_result, 0);
    KT_EXPECT(percpu_task != nullptr);
    if (!percpu_task)
        return;
    // Setup runs in the new thread, not in the registering one, so setup_cpu may be read only
    // after the thread has got as far as sleeping.
    idle_until_asleep(percpu_task);
    KT_EXPECT_STREQ(percpu_task->comm, "ktest_pcpu/0");
    KT_EXPECT_EQ(setup_cpu, 0);
    in_thread(percpu_unregister, nullptr);
    // Unregistering clears the stored pointer, and cleanup has run in the thread before it ended.
    KT_EXPECT(percpu_task == nullptr);
    KT_EXPECT_EQ(cleanup_cpu, 0);
    KT_EXPECT_EQ(cleanup_online, 1);
}

namespace {
// async_body resets async_n and fills three of the four slots. The allocation-failure case further
// down adds an entry without a reset, which lands in slot 3 when it runs after this one. Another
// caller of async_fn has to reset async_n or enlarge the array.
int async_order[4], async_n;
void async_fn(void *data, async_cookie_t)
{
    async_order[async_n++] = (int)reinterpret_cast<unsigned long>(data);
}
// An exclusive domain is left out of async_synchronize_full and needs a wait of its own.
ASYNC_DOMAIN_EXCLUSIVE(ktest_domain);
struct async_case {
    async_cookie_t c1, c2, c3;
};
// Schedules two calls in the default domain and one in the exclusive domain. The small integers
// travel in the data pointer itself, so there is nothing to allocate or free.
void async_body(void *p)
{
    auto *c = static_cast<async_case *>(p);
    async_n = 0;
    c->c1 = async_schedule_node(async_fn, reinterpret_cast<void *>(1), NUMA_NO_NODE);
    c->c2 = async_schedule_node(async_fn, reinterpret_cast<void *>(2), NUMA_NO_NODE);
    c->c3 = async_schedule_node_domain(async_fn, reinterpret_cast<void *>(3), NUMA_NO_NODE, &ktest_domain);
    async_synchronize_full();
    // Without this second wait the third call might still be outstanding when the case expects
    // async_n to be 3.
    async_synchronize_full_domain(&ktest_domain);
}
} // namespace

KTEST(async, cookies_count_up_and_both_waits_cover_their_calls)
{
    static async_case c;
    in_thread(async_body, &c);
    KT_EXPECT(c.c1 >= 1);
    KT_EXPECT_EQ(c.c2, c.c1 + 1);
    // Cookies come from one counter shared by the domains, so the third call follows on although
    // its domain is a different one.
    KT_EXPECT_EQ(c.c3, c.c2 + 1);
    KT_EXPECT_EQ(async_n, 3);
}

namespace {
// 0 means not run yet; the function stores the tick at which it ran.
unsigned long delayed_ran_at;
void delayed_fn(work_item *) { WRITE_ONCE(delayed_ran_at, jiffies); }
} // namespace

KTEST(workqueue, ten_tick_delayed_item_runs_no_earlier_than_ten_jiffies_later)
{
    static delayed_work_item dw;
    INIT_DELAYED_WORK(&dw, delayed_fn);
    delayed_ran_at = 0;
    // Read before queueing, so the delay can't have begun earlier than start. With start at 1000,
    // a run at 1010 passes and one at 1009 fails; time_after_eq keeps this right when jiffies
    // wraps.
    unsigned long start = jiffies;
    KT_EXPECT(queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &dw, 10));
    KT_EXPECT(!queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &dw, 10));
    // The item is waiting on its timer at this point and reaches the queue's list when that
    // expires.
    KT_EXPECT(timer_pending(&dw.timer));
    while (!READ_ONCE(delayed_ran_at))
        idle_loop_run();
    KT_EXPECT(time_after_eq(delayed_ran_at, start + 10));
    KT_EXPECT(!delayed_work_pending(&dw));
}

namespace {
// Two items that record which worker ran them. With sleep set, the first blocks until the second
// has been taken; without it, the first returns at once.
struct sleeper_case {
    work_item a, b;
    task_struct *ran_a, *ran_b;
    bool sleep;
    int done;
};
void sleeper_a(work_item *w)
{
    auto *c = container_of(w, sleeper_case, a);
    // Recorded before the wait, so both tasks are known once done reaches 2, whichever item
    // finishes first.
    c->ran_a = get_current();
    // Asleep until another worker has taken b, however long making one
    // takes; a pool that never lets one take it runs b here after the bound.
    for (unsigned long give_up = jiffies + 10 * HZ;
         c->sleep && !READ_ONCE(c->ran_b) && time_before(jiffies, give_up);)
        (void)schedule_timeout_uninterruptible(1);
    mark_done(&c->done);
}
void sleeper_b(work_item *w)
{
    auto *c = container_of(w, sleeper_case, b);
    c->ran_b = get_current();
    mark_done(&c->done);
}
} // namespace

KTEST(workqueue, sleeping_item_lets_a_second_worker_take_the_next_a_spinning_one_does_not)
{
    static sleeper_case c;
    static const bool modes[] = {true, false};
    for (bool sleep : modes) {
        // Clears done, both task pointers and the items themselves, which is why INIT_WORK must
        // follow in each round. It is in order because the previous round waited for both items to
        // finish.
        c = {};
        INIT_WORK(&c.a, sleeper_a);
        INIT_WORK(&c.b, sleeper_b);
        c.sleep = sleep;
        {
            // Both items must be on the list before a worker starts the first one; otherwise the
            // second could arrive late and the round would not show who takes a waiting item.
            irq_save_guard irq;
            queue_work_on(0, system_wq, &c.a);
            queue_work_on(0, system_wq, &c.b);
        }
        idle_until(&c.done, 2);
        KT_EXPECT(c.ran_a && c.ran_b);
        // Two workers are expected in the sleeping round and one and the same in the other, so the
        // comparison itself has to equal the mode.
        KT_EXPECT_EQ(c.ran_a != c.ran_b, sleep);
    }
}

namespace {
char comm_running[32];
// Formats the name from inside the item, while the worker has this item as its current one.
void comm_fn(work_item *) { worker_comm_format(comm_running, sizeof(comm_running), get_current()); }
} // namespace

KTEST(workqueue, worker_name_shows_the_queue_of_its_running_or_last_item)
{
    static work_item w;
    INIT_WORK(&w, comm_fn);
    comm_running[0] = 0;
    queue_work_on(0, system_wq, &w);
    wq_flush();
    KT_EXPECT(__builtin_strncmp(comm_running, "kworker/0:", 10) == 0);
    const char *plus = __builtin_strchr(comm_running, '+');
    // system_wq carries the name "events", and '+' marks an item that is running.
    KT_EXPECT(plus && ktest_str_eq(plus, "+events"));
    // The worker that ran it shows the queue with '-' once idle.
    char name[16];
    // The task's own comm has no queue part, so it is cut off before the lookup:
    // "kworker/0:1+events" becomes "kworker/0:1", with the '+' at index 11 and so within the 16
    // bytes copied.
    __builtin_memcpy(name, comm_running, sizeof(name));
    if (char *p = __builtin_strchr(name, '+'))
        *p = 0;
    task_struct *t = task_named(name);
    KT_EXPECT(t != nullptr);
    if (t) {
        char idle[32];
        worker_comm_format(idle, sizeof(idle), t);
        const char *minus = __builtin_strchr(idle, '-');
        KT_EXPECT(minus && ktest_str_eq(minus, "-events"));
    }
}

namespace {
// started and finished bracket the sleep in slow_fn; result is what cancel_work_sync returned.
struct cancel_case {
    work_item w;
    int finished;
    bool result;
    int started;
};
// Sleeps between the two flags, giving the canceller time to call while the item is in progress.
void slow_fn(work_item *w)
{
    auto *c = container_of(w, cancel_case, w);
    WRITE_ONCE(c->started, 1);
    (void)schedule_timeout_uninterruptible(3);
    WRITE_ONCE(c->finished, 1);
}
void cancel_body(void *p)
{
    auto *c = static_cast<cancel_case *>(p);
    queue_work_on(0, system_wq, &c->w);
    // The cancel must find the item running. If it were still pending, the cancel would take it
    // off the queue and return true, and finished would stay 0.
    while (!READ_ONCE(c->started))
        (void)schedule_timeout_uninterruptible(1);
    c->result = cancel_work_sync(&c->w);
}
} // namespace

KTEST(workqueue, cancel_sync_of_a_running_item_waits_for_it)
{
    static cancel_case c;
    c = {};
    INIT_WORK(&c.w, slow_fn);
    in_thread(cancel_body, &c);
    KT_EXPECT_EQ(c.finished, 1);
    // False, because no pending item was removed; finished being 1 shows that the cancel waited
    // for the run to end.
    KT_EXPECT(!c.result);
    KT_EXPECT_EQ(work_busy(&c.w), 0u);
}

namespace {
int leaked_runs;
void leak_fn(work_item *)
{
    // Returns to the worker with the preempt count one too high, which is the leak to be reported.
    // unleak_fn takes it back down, so the two have to run as a pair and in this order.
    __preempt_count += 1;
    leaked_runs++;
}
void unleak_fn(work_item *)
{
    __preempt_count -= 1;
    leaked_runs++;
}
} // namespace

KTEST_REPORTS(workqueue, item_returning_atomic_is_reported_and_the_worker_goes_on)
{
    static work_item leak, unleak;
    INIT_WORK(&leak, leak_fn);
    INIT_WORK(&unleak, unleak_fn);
    leaked_runs = 0;
    ktest_expect_report("BUG: workqueue leaked lock or atomic: kworker/");
    {
        // Queued together, so that the item undoing the leak is already waiting when the leaking
        // one returns.
        irq_save_guard irq;
        queue_work_on(0, system_wq, &leak);
        queue_work_on(0, system_wq, &unleak);
    }
    // The flush comes after both have run, when the preempt count is level again.
    while (READ_ONCE(leaked_runs) < 2)
        idle_loop_run();
    wq_flush();
    KT_EXPECT_EQ(leaked_runs, 2);
}

namespace {
// The driver item queues the other 16 from inside a worker; entry holds the timebase at which each
// of them began.
struct bench_case {
    work_item driver;
    work_item items[16];
    unsigned long entry[16];
    unsigned long queue_ticks;
    int n;
};
constinit bench_case bench = {};
void bench_item_fn(work_item *w)
{
    // The item's place in the array gives its slot: a pointer to items[3] less items is 3.
    int i = (int)(w - bench.items);
    bench.entry[i] = tb();
    // Counted after the entry time is stored, so once n reads 16 the whole entry array is filled.
    bench.n++;
}
void bench_driver_fn(work_item *)
{
    // The pool has a running worker: this one.
    unsigned long t0 = tb();
    for (auto &item : bench.items)
        queue_work_on(0, system_wq, &item);
    bench.queue_ticks = tb() - t0;
}
unsigned long idle_entry;
void idle_entry_fn(work_item *) { idle_entry = tb(); }

struct thread_bench {
    unsigned long ticks;
};
// Times a create and stop in which the thread function is not entered, since the thread is stopped
// before its first wake.
void thread_bench_body(void *p)
{
    unsigned long t0 = tb();
    task_struct *t = kthread_create(never_fn, nullptr, "ktest_bench");
    if (!IS_ERR(t))
        (void)kthread_stop(t);
    static_cast<thread_bench *>(p)->ticks = tb() - t0;
}
} // namespace

KTEST(workqueue, bench_queueing_worker_overhead_and_wake_to_entry)
{
    bench = {};
    INIT_WORK(&bench.driver, bench_driver_fn);
    for (auto &item : bench.items)
        INIT_WORK(&item, bench_item_fn);
    queue_work_on(0, system_wq, &bench.driver);
    while (READ_ONCE(bench.n) < 16)
        idle_loop_run();
    // Sixteen entries have fifteen gaps between them, hence 15 and not 16 as the divisor.
    unsigned long per_item = per_op(bench.entry[15] - bench.entry[0], 15);
    printk("bench: workqueue queue_work_on onto a pool with a running worker %lu instructions\n",
           per_op(bench.queue_ticks, 16));
    printk("bench: workqueue per-item worker overhead %lu instructions\n", per_item);

    static work_item w;
    INIT_WORK(&w, idle_entry_fn);
    // Lets earlier items finish first, so that the next measurement starts from an idle pool.
    wq_flush();
    // The loop below ends on a value other than 0, so the mark has to be cleared before the item
    // is queued.
    idle_entry = 0;
    unsigned long t0 = tb();
    queue_work_on(0, system_wq, &w);
    while (!READ_ONCE(idle_entry))
        idle_loop_run();
    printk("bench: workqueue queue to function entry from an idle pool %lu instructions\n",
           per_op(idle_entry - t0, 1));

    static thread_bench tbn;
    in_thread(thread_bench_body, &tbn);
    printk("bench: kthread create and stop %lu instructions\n", per_op(tbn.ticks, 1));
    KT_EXPECT_EQ(bench.n, 16);
}

// Cases with several parties: items that hold a worker until released, and
// threads that sit in a flush or a cancel meanwhile.
namespace {
// entered tells the case that an item has arrived, and open lets it go on. open is a level, not a
// pulse: an item that arrives at an open gate passes straight through.
struct gate {
    int open;
    int entered;
};

// Waits in one-tick sleeps, so the item counts as running while the CPU stays free for the case
// and its other threads.
void gate_wait(gate *g)
{
    WRITE_ONCE(g->entered, READ_ONCE(g->entered) + 1);
    while (!READ_ONCE(g->open))
        (void)schedule_timeout_uninterruptible(1);
}

struct gated_item {
    work_item w;
    gate *g;
};

void gated_fn(work_item *w) { gate_wait(container_of(w, gated_item, w)->g); }

// Announces a warning raised in any task (kworkers included) at the file.
void expect_warning_at(const char *text) { ktest_expect_report(text); }

// One call made in a thread of its own. The record is used by that thread until it counts itself
// in done, so it must outlive the starter's wait; the cases below keep theirs in static storage.
struct thread_call {
    void (*fn)(thread_call *);
    void *arg;
    int *done;
    bool result;
    task_struct *task;
};

int thread_call_body(void *p)
{
    auto *c = static_cast<thread_call *>(p);
    c->fn(c);
    // done may be shared by several threads, each adding itself once. The record is not touched
    // after this.
    mark_done(c->done);
    do_exit(0);
}

// Starts fn in a thread of its own; the caller waits on done.
bool thread_call_start(thread_call *c, void (*fn)(thread_call *), void *arg, int *done)
{
    // These fields must be set before the thread starts, as it reads them at once. task is filled
    // in afterwards and is for the caller alone.
    c->fn = fn;
    c->arg = arg;
    c->done = done;
    c->task = thread_start(thread_call_body, c, "ktest-party");
    return c->task != nullptr;
}

// While WORK_STRUCT_PWQ is set, the data word holds a pool_workqueue pointer and the off-queue
// bits have no meaning, so that flag is tested first. The word is read once so that both tests see
// the same value.
bool item_canceling(const work_item *w)
{
    unsigned long data = READ_ONCE(w->data);
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// Counts the entries without the head, so an empty list gives 0. The caller has to keep the list
// from changing meanwhile.
int list_length(const list_head *h)
{
    int n = 0;
    for (const list_head *p = h->next; p != h; p = p->next)
        n++;
    return n;
}
} // namespace

namespace {
int park_fn(void *)
{
    while (!kthread_should_stop()) {
        if (kthread_should_park()) {
            kthread_parkme();
            // After an unpark the loop starts over, so a stop requested while parked is seen
            // before the thread sleeps again.
            continue;
        }
        // The state is set before the two requests are checked again. A wake arriving in between
        // makes the task runnable once more and schedule() returns; checked the other way round,
        // that wake could be lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop() && !kthread_should_park())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}
} // namespace

KTEST_REPORTS(kthread, parking_a_parked_thread_is_refused_with_a_warning)
{
    task_struct *t = kthread_create(park_fn, nullptr, "ktest_park");
    KT_EXPECT(!IS_ERR(t));
    if (IS_ERR(t))
        return;
    KT_EXPECT_EQ(kthread_park(t), 0);
    KT_EXPECT_EQ(READ_ONCE(t->state), TASK_PARKED);
    KT_EXPECT_WARNING_FROM("kernel/kthread.cpp");
    KT_EXPECT_EQ(kthread_park(t), -EBUSY);
    kthread_unpark(t);
    // The thread has run this time, so the stop returns the 0 of park_fn rather than -EINTR.
    KT_EXPECT_EQ(kthread_stop(t), 0);
}

namespace {
// The gate holds the delayed item in its function, so that a cancel of it has something to wait
// for.
struct kw_case {
    kthread_worker_rec *worker;
    kthread_delayed_work_item dw;
    gate g;
};
constinit kw_case kwc = {};
void kw_fn(kthread_work_item *) { gate_wait(&kwc.g); }
void kw_cancel(thread_call *c) { c->result = kthread_cancel_delayed_work_sync(&kwc.dw); }
} // namespace

KTEST(kthread, modifying_a_delayed_item_during_another_tasks_cancel_leaves_it_unqueued)
{
    kwc = {};
    kwc.worker = kthread_create_worker(0, "ktest_kw");
    KT_EXPECT(!IS_ERR(kwc.worker));
    if (IS_ERR(kwc.worker))
        return;
    kthread_init_delayed_work(&kwc.dw, kw_fn);
    // A delay of 0 queues the item at once, without waiting on the timer.
    KT_EXPECT(kthread_queue_delayed_work(kwc.worker, &kwc.dw, 0));
    while (!READ_ONCE(kwc.g.entered))
        wait_step();
    // The canceller waits for the running item, its cancel in progress.
    static thread_call canceller;
    static int done;
    done = 0;
    KT_EXPECT(thread_call_start(&canceller, kw_cancel, nullptr, &done));
    // Once asleep, the canceller is inside its wait for the running item.
    idle_until_asleep(canceller.task);
    KT_EXPECT(kwc.dw.work.canceling > 0);
    // The call reports true, yet the cancel in progress keeps the item off the queue. The delay of
    // 1 would show as a pending timer if it had been queued after all.
    KT_EXPECT(kthread_mod_delayed_work(kwc.worker, &kwc.dw, 1));
    KT_EXPECT(list_empty(&kwc.dw.work.node));
    KT_EXPECT(!timer_pending(&kwc.dw.timer));
    WRITE_ONCE(kwc.g.open, 1);
    idle_until(&done, 1);
    // The item was already running, so there was nothing pending to take back.
    KT_EXPECT(!canceller.result);
    KT_EXPECT(list_empty(&kwc.dw.work.node));
    KT_EXPECT(!timer_pending(&kwc.dw.timer));
    kthread_destroy_worker(kwc.worker);
}

namespace {
// One held item keeps the flushes waiting, with a flusher thread for each colour there is.
struct flush_case {
    workqueue *wq;
    gated_item item;
    gate g;
    thread_call flushers[WORK_NR_COLORS];
};
constinit flush_case fc = {};
void flusher_fn(thread_call *) { flush_workqueue(fc.wq); }
} // namespace

KTEST(workqueue, fourteen_flushers_take_the_colours_and_a_fifteenth_overflows)
{
    fc = {};
    fc.wq = alloc_workqueue("ktest_flush", 0, 0);
    KT_EXPECT(fc.wq != nullptr);
    if (!fc.wq)
        return;
    fc.item.g = &fc.g;
    INIT_WORK(&fc.item.w, gated_fn);
    queue_work_on(0, fc.wq, &fc.item.w);
    static int done;
    done = 0;
    int started = 0;
    for (auto &f : fc.flushers) {
        // On a failed start the loop stops, and the wait at the end uses started, so it doesn't
        // wait for threads that don't exist.
        if (!thread_call_start(&f, flusher_fn, nullptr, &done))
            break;
        started++;
        // Each flusher must be waiting before the next one starts, so that their places are fixed:
        // of 15, the first becomes first_flusher, 13 join the queue and the last goes to the
        // overflow list.
        idle_until_asleep(f.task);
    }
    KT_EXPECT_EQ(started, (int)WORK_NR_COLORS);
    {
        // Keeps the flusher lists still while they are counted.
        irq_save_guard irq;
        // One colour stays free to tell the flushed from the queued.
        KT_EXPECT(fc.wq->first_flusher != nullptr);
        KT_EXPECT_EQ(list_length(&fc.wq->flusher_queue), (int)WORK_NR_COLORS - 2);
        KT_EXPECT_EQ(list_length(&fc.wq->flusher_overflow), 1);
    }
    KT_EXPECT_EQ(READ_ONCE(done), 0);
    WRITE_ONCE(fc.g.open, 1);
    idle_until(&done, started);
    KT_EXPECT(fc.wq->first_flusher == nullptr);
    KT_EXPECT(list_empty(&fc.wq->flusher_queue) && list_empty(&fc.wq->flusher_overflow));
    // The flushers use fc.wq, so the queue may go only after their calls have returned.
    destroy_workqueue(fc.wq);
}

namespace {
constinit gated_item cancel_item = {};
constinit gate cancel_gate = {};
void cancel_sync_fn(thread_call *c) { c->result = cancel_work_sync(&cancel_item.w); }
} // namespace

KTEST(workqueue, second_cancel_sync_sleeps_until_the_first_is_done)
{
    cancel_gate = {};
    cancel_item.g = &cancel_gate;
    INIT_WORK(&cancel_item.w, gated_fn);
    queue_work_on(0, system_wq, &cancel_item.w);
    // The item must be running when the first cancel comes, or it would be removed as pending and
    // there would be no wait to observe.
    while (!READ_ONCE(cancel_gate.entered))
        wait_step();
    static thread_call first, second;
    static int done;
    done = 0;
    KT_EXPECT(thread_call_start(&first, cancel_sync_fn, nullptr, &done));
    idle_until_asleep(first.task);
    KT_EXPECT(item_canceling(&cancel_item.w));
    // The second finds the item being cancelled and sleeps, not spins.
    KT_EXPECT(thread_call_start(&second, cancel_sync_fn, nullptr, &done));
    idle_until_asleep(second.task);
    KT_EXPECT_EQ(READ_ONCE(done), 0);
    WRITE_ONCE(cancel_gate.open, 1);
    idle_until(&done, 2);
    // Neither cancel removed a pending item: it was running when both were called.
    KT_EXPECT(!first.result && !second.result);
    KT_EXPECT_EQ(work_busy(&cancel_item.w), 0u);
    KT_EXPECT(!item_canceling(&cancel_item.w));
    // Neither cancel left the item unusable.
    runs = 0;
    INIT_WORK(&cancel_item.w, count_fn);
    KT_EXPECT(queue_work_on(0, system_wq, &cancel_item.w));
    wq_flush();
    KT_EXPECT_EQ(runs, 1);
}

namespace {
// chain is for a queue that drains while its own item requeues itself; held keeps a later drain
// open while outside is tried.
struct drain_case {
    workqueue *wq;
    work_item chain, outside;
    gated_item held;
    gate g;
    int chain_runs;
};
constinit drain_case dc = {};
void chain_fn(work_item *w)
{
    // Runs 1 to 4 queue the item again and run 5 does not. The requeue comes from a worker of the
    // draining queue itself, which is what a drain still accepts.
    if (++dc.chain_runs < 5)
        queue_work_on(0, dc.wq, w);
}
void drain_fn(thread_call *) { drain_workqueue(dc.wq); }
} // namespace

KTEST_REPORTS(workqueue, a_draining_queue_takes_chained_items_and_refuses_outside_ones)
{
    dc = {};
    dc.wq = alloc_workqueue("ktest_drain", 0, 0);
    KT_EXPECT(dc.wq != nullptr);
    if (!dc.wq)
        return;
    // A self-requeueing item: the drain waits for its last run.
    INIT_WORK(&dc.chain, chain_fn);
    queue_work_on(0, dc.wq, &dc.chain);
    drain_workqueue(dc.wq);
    KT_EXPECT_EQ(dc.chain_runs, 5);
    KT_EXPECT(!(dc.wq->flags & __WQ_DRAINING));

    // While another task drains, an item from outside is refused.
    dc.held.g = &dc.g;
    INIT_WORK(&dc.held.w, gated_fn);
    // Keeps the drain from finishing, so the draining flag stays set until the gate opens.
    queue_work_on(0, dc.wq, &dc.held.w);
    static thread_call drainer;
    static int done;
    done = 0;
    KT_EXPECT(thread_call_start(&drainer, drain_fn, nullptr, &done));
    idle_until_asleep(drainer.task);
    KT_EXPECT(dc.wq->flags & __WQ_DRAINING);
    INIT_WORK(&dc.outside, count_fn);
    runs = 0;
    KT_EXPECT_WARNING_FROM("kernel/workqueue.cpp");
    KT_EXPECT(!queue_work_on(0, dc.wq, &dc.outside));
    // A refusal must not leave the pending bit behind, or the later attempt to queue the item
    // would be turned down too.
    KT_EXPECT(!work_pending(&dc.outside));
    WRITE_ONCE(dc.g.open, 1);
    idle_until(&done, 1);
    // Refused, not lost: it queues once the drain is over.
    KT_EXPECT(queue_work_on(0, dc.wq, &dc.outside));
    flush_workqueue(dc.wq);
    KT_EXPECT_EQ(runs, 1);
    destroy_workqueue(dc.wq);
}

KTEST_REPORTS(workqueue, destroying_a_busy_queue_reports_it_and_keeps_it)
{
    workqueue *wq = alloc_workqueue("ktest_busy", 0, 0);
    KT_EXPECT(wq != nullptr);
    if (!wq)
        return;
    pool_workqueue *pwq = wq->cpu_pwq;
    {
        irq_save_guard irq;
        // An extra reference makes the queue look busy to destroy_workqueue: the count goes from 1
        // to 2, the refcnt=2 expected in the report.
        pwq->refcnt++;
    }
    u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_WARNING_FROM("kernel/workqueue.cpp");
    // Refuses and leaves the queue in place; just for that reason wq and pwq may still be used
    // below.
    destroy_workqueue(wq);
    KT_EXPECT_EQ(ktest_log_count(seq, "destroy_workqueue: ktest_busy has the following busy pwq"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "refcnt=2"), 1);
    // Still listed and usable.
    KT_EXPECT(!list_empty(&wq->list));
    static work_item w;
    INIT_WORK(&w, count_fn);
    runs = 0;
    KT_EXPECT(queue_work_on(0, wq, &w));
    flush_workqueue(wq);
    KT_EXPECT_EQ(runs, 1);
    {
        irq_save_guard irq;
        // Gives the extra reference back, without which the second destroy would refuse as well.
        pwq->refcnt--;
    }
    // A new starting point, so the report of the first attempt isn't counted again.
    seq = log_ring_next_seq(log_ring_current);
    destroy_workqueue(wq);
    KT_EXPECT_EQ(ktest_log_count(seq, "has the following busy pwq"), 0);
}

KTEST(workqueue, idle_timer_retires_workers_idle_past_the_timeout)
{
    kworker_pool *pool = &cpu_worker_pools[0];
    // Three more idle workers than the pool had; once they sleep, they
    // are made the idlest, past the timeout.
    kworker *made[3];
    int n = 0;
    for (auto &w : made)
        if ((w = kworker_create(pool)))
            n++;
    KT_EXPECT_EQ(n, 3);
    if (n != 3)
        return;
    for (auto *w : made)
        idle_until_asleep(w->task);
    int idle_before, idle_kept, idle_after;
    bool retired = true;
    {
        // Held from the first count to the last, so no worker joins or leaves the idle list in
        // between and the three numbers can be compared exactly.
        irq_save_guard irq;
        idle_before = pool->nr_idle;
        // Idle for no time: the timer function keeps every one.
        pool->idle_timer.function(&pool->idle_timer);
        idle_kept = pool->nr_idle;
        for (auto *w : made) {
            // One tick past the timeout, and at the tail of the idle list where the longest idle
            // belong, so these three are the ones to be retired.
            w->last_active = jiffies - IDLE_WORKER_TIMEOUT - 1;
            list_move_tail(&w->entry, &pool->idle_list);
        }
        pool->idle_timer.function(&pool->idle_timer);
        idle_after = pool->nr_idle;
        // The flags are read before interrupts come back on; after that a retired worker may exit
        // and its record with it.
        for (auto *w : made)
            retired = retired && (w->flags & WORKER_DIE);
    }
    // With at least three above the minimum, retiring the three made here still leaves the pool
    // its MIN_IDLE_WORKERS.
    KT_EXPECT(idle_before >= MIN_IDLE_WORKERS + 3);
    KT_EXPECT_EQ(idle_kept, idle_before);
    KT_EXPECT_EQ(idle_after, idle_before - 3);
    KT_EXPECT(retired);
    // The pool still runs items.
    static work_item w;
    INIT_WORK(&w, count_fn);
    runs = 0;
    queue_work_on(0, system_wq, &w);
    wq_flush();
    KT_EXPECT_EQ(runs, 1);
}

namespace {
// Holds the gated items that tie up the pool, the one the rescuer should run, and what the wrapped
// mayday timer saw.
struct rescue_case {
    workqueue *wq;
    gate g;
    gated_item held[32];
    work_item rescued;
    unsigned long queued_at, first_expiry_at;
    int expiries, mayday_at, ran;
    void (*mayday_fn)(wheel_timer *);
    task_struct *ran_in;
};
constinit rescue_case rc = {};
void rescued_fn(work_item *)
{
    rc.ran_in = get_current();
    WRITE_ONCE(rc.ran, 1);
}
// Counts the pool's mayday expiries and notes the one that first called
// the rescuer: on a loaded host they come late, but the first is still first.
void mayday_counted(wheel_timer *t)
{
    if (!rc.expiries++)
        rc.first_expiry_at = jiffies;
    // The real timer function runs first, so the list check after it sees what this very expiry
    // did. mayday_at keeps the number of the first expiry that found the queue calling for its
    // rescuer, so 1 means the first.
    rc.mayday_fn(t);
    irq_save_guard irq;
    if (!rc.mayday_at && !list_empty(&rc.wq->maydays))
        rc.mayday_at = rc.expiries;
}
} // namespace

KTEST(workqueue, rescuer_runs_a_reclaim_queues_item_when_no_worker_can_be_made)
{
    rc = {};
    rc.wq = alloc_workqueue("ktest_rescue", WQ_MEM_RECLAIM, 0);
    KT_EXPECT(rc.wq != nullptr && rc.wq->rescuer != nullptr);
    if (!rc.wq || !rc.wq->rescuer)
        return;
    kworker_pool *pool = &cpu_worker_pools[0];
    INIT_WORK(&rc.rescued, rescued_fn);
    int n = min(pool->nr_workers, (int)ARRAY_SIZE(rc.held));
    // Fails if the pool has more workers than held has items, as some would then be free to take
    // the rescued item.
    KT_EXPECT_EQ(n, pool->nr_workers);
    // A global switch that makes worker creation fail; it has to be turned off again however the
    // wait below ends.
    kworker_create_fail = true;
    {
        // Every worker but the manager holds an item; the manager cannot
        // make another, so the mayday timer calls the rescuer.
        irq_save_guard irq;
        rc.mayday_fn = pool->mayday_timer.function;
        pool->mayday_timer.function = mayday_counted;
        for (int i = 0; i < n; i++) {
            rc.held[i].g = &rc.g;
            INIT_WORK(&rc.held[i].w, gated_fn);
            queue_work_on(0, system_wq, &rc.held[i].w);
        }
        // Queued behind the held items, so the workers are tied up before its turn comes.
        queue_work_on(0, rc.wq, &rc.rescued);
        rc.queued_at = jiffies;
    }
    unsigned long start = jiffies;
    // Bounded to ten seconds, so a rescuer that doesn't come gives a failed expectation and not a
    // hang.
    while (!READ_ONCE(rc.ran) && time_before(jiffies, start + 10 * HZ))
        wait_step();
    // Creation is allowed again and the gate opened before the result is checked, so the pool
    // recovers in either case.
    kworker_create_fail = false;
    WRITE_ONCE(rc.g.open, 1);
    KT_EXPECT(READ_ONCE(rc.ran));
    KT_EXPECT(rc.ran_in == rc.wq->rescuer->task);
    // The mayday timer's first expiry called it, no earlier than its first
    // timeout after the queueing; the next would be MAYDAY_INTERVAL later.
    KT_EXPECT_EQ(rc.mayday_at, 1);
    KT_EXPECT(time_after_eq(rc.first_expiry_at, rc.queued_at + MAYDAY_INITIAL_TIMEOUT));
    for (int i = 0; i < n; i++)
        flush_work(&rc.held[i].w);
    flush_work(&rc.rescued);
    {
        irq_save_guard irq;
        // Put back with interrupts off, so the timer can't expire halfway, and before the queue
        // that mayday_counted looks at is destroyed.
        pool->mayday_timer.function = rc.mayday_fn;
    }
    destroy_workqueue(rc.wq);
}

namespace {
workqueue *reclaim_wq;
constinit gate reclaim_gate = {};
constinit gated_item reclaim_held = {};
int reclaim_flushed;
// Runs on the reclaim queue and flushes the ordinary one. The flag is set after the flush returns,
// so it shows whether the flush is still waiting.
void reclaim_flusher_fn(work_item *)
{
    flush_workqueue(system_wq);
    WRITE_ONCE(reclaim_flushed, 1);
}
} // namespace

KTEST_REPORTS(workqueue, reclaim_queue_item_flushing_an_ordinary_queue_warns)
{
    reclaim_wq = alloc_workqueue("ktest_reclaim", WQ_MEM_RECLAIM, 0);
    KT_EXPECT(reclaim_wq != nullptr);
    if (!reclaim_wq)
        return;
    // An idle queue's flush returns at once: give system_wq an item in flight.
    reclaim_gate = {};
    reclaim_flushed = 0;
    reclaim_held.g = &reclaim_gate;
    INIT_WORK(&reclaim_held.w, gated_fn);
    queue_work_on(0, system_wq, &reclaim_held.w);
    while (!READ_ONCE(reclaim_gate.entered))
        wait_step();
    static work_item w;
    INIT_WORK(&w, reclaim_flusher_fn);
    u64 seq = log_ring_next_seq(log_ring_current);
    expect_warning_at(" at kernel/workqueue.cpp:");
    queue_work_on(0, reclaim_wq, &w);
    unsigned long start = jiffies;
    // Waits for the warning or 50 ticks, whichever comes first; the expectations on the log decide
    // the result.
    while (!ktest_log_count(seq, "is flushing !WQ_MEM_RECLAIM") && time_before(jiffies, start + 50))
        wait_step();
    // The warning doesn't cut the flush short: it still waits for the held item.
    KT_EXPECT_EQ(READ_ONCE(reclaim_flushed), 0);
    // Must come before the next flush, which waits for the flushing item, which in turn waits for
    // the held one.
    WRITE_ONCE(reclaim_gate.open, 1);
    flush_workqueue(reclaim_wq);
    KT_EXPECT_EQ(reclaim_flushed, 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "workqueue: WQ_MEM_RECLAIM ktest_reclaim:"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "is flushing !WQ_MEM_RECLAIM events:"), 1);
    destroy_workqueue(reclaim_wq);
}

KTEST(workqueue, attribute_stores_refuse_out_of_range_values)
{
    workqueue *wq = alloc_workqueue("ktest_attrs", WQ_UNBOUND, 0);
    KT_EXPECT(wq != nullptr);
    if (!wq)
        return;
    // A successful store returns the number of characters taken, so "-20" gives 3 and "5" gives 1.
    static const struct {
        ssize_t (*store)(workqueue *, const char *, size_t);
        const char *value;
        ssize_t result;
    } cases[] = {
        {wq_nice_store, "-21", -EINVAL}, {wq_nice_store, "20", -EINVAL}, {wq_nice_store, "x", -EINVAL},
        {wq_nice_store, "-20", 3},       {wq_nice_store, "5", 1},        {wq_max_active_store, "0", -EINVAL},
        {wq_max_active_store, "-1", -EINVAL}, {wq_max_active_store, "7", 1},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(c.store(wq, c.value, __builtin_strlen(c.value)), c.result);
    KT_SCRATCH(char, buf, [PAGE_SIZE]);
    wq_nice_show(wq, buf);
    // 5 and 7 are the last accepted values in the table, so the order of its rows matters here.
    KT_EXPECT_STREQ(buf, "5\n");
    wq_max_active_show(wq, buf);
    KT_EXPECT_STREQ(buf, "7\n");
    destroy_workqueue(wq);
}

namespace {
int async_fail_ran;
async_cookie_t async_fail_cookie;
void async_fail_fn(void *, async_cookie_t cookie)
{
    async_fail_ran++;
    async_fail_cookie = cookie;
}
} // namespace

KTEST(async, a_call_whose_entry_cannot_be_allocated_runs_at_once)
{
    async_fail_ran = 0;
    // An ordinary call, made to learn the current cookie; the failing call must get the next one.
    async_cookie_t before = async_schedule_node(async_fn, reinterpret_cast<void *>(0), NUMA_NO_NODE);
    async_synchronize_full();
    async_entry_alloc_fail = true;
    async_cookie_t c = async_schedule_node(async_fail_fn, nullptr, NUMA_NO_NODE);
    // The switch surrounds a single call, so other asynchronous calls allocate as usual.
    async_entry_alloc_fail = false;
    // Checked without a synchronize in between: the function must have run before
    // async_schedule_node returned.
    KT_EXPECT_EQ(async_fail_ran, 1);
    KT_EXPECT_EQ(c, before + 1);
    KT_EXPECT_EQ(async_fail_cookie, c);
}

KTEST(workqueue, all_cpu_page_drain_runs_on_the_mm_queue)
{
    // The all-CPU drain puts per-CPU pages back on the buddy lists.
    static page *pages[8];
    for (auto &p : pages)
        p = alloc_page(GFP_KERNEL);
    KT_EXPECT(pages[0] != nullptr);
    if (!pages[0])
        return;
    // Looked up while the page is still held, before the pages are given back. Entries whose
    // allocation failed are null and are skipped when freeing.
    zone *z = page_zone(pages[0]);
    for (auto *p : pages)
        if (p)
            __free_page(p);
    // A small zone may keep no per-CPU pages at all.
    bool kept = z->pcp->count > 0;
    pcp_drain_all(nullptr);
    KT_EXPECT_EQ(z->pcp->count, 0);
    if (!kept)
        printk("ktest: zone %s keeps no per-CPU pages\n", z->name);
}

// A workqueue that asks for sysfs gets a device on the "workqueue" bus
// whose files show and change it; the root device holds the unbound mask.
KTEST(workqueue, sysfs_device_files)
{
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    // The length read is 2 for "1\n": the mask of CPU 0 and a newline.
    KT_EXPECT_EQ(sysfs_test_read("devices/virtual/workqueue/cpumask", page), 2);
    KT_EXPECT_STREQ(page, "1\n");
    workqueue *wq = alloc_workqueue("ktwqsys", WQ_UNBOUND | WQ_SYSFS, 3);
    KT_EXPECT(wq != nullptr);
    if (!wq)
        return;
    // The rows run in order on one queue, so each read shows the state left by the rows before it:
    // the refused "0" leaves max_active at 3, then "5" changes it to 5. A null write means the row
    // is read only.
    struct {
        const char *file, *write;
        ssize_t write_ret;
        const char *read;
    } cases[] = {
        {"per_cpu", nullptr, 0, "0\n"},
        {"max_active", nullptr, 0, "3\n"},
        {"max_active", "0", -EINVAL, "3\n"},
        {"max_active", "5", 1, "5\n"},
        {"nice", "-21", -EINVAL, "0\n"},
        {"nice", "-5", 2, "-5\n"},
    };
    char path[80];
    for (const auto &c : cases) {
        snprintf(path, sizeof(path), "devices/virtual/workqueue/ktwqsys/%s", c.file);
        if (c.write)
            KT_EXPECT_EQ(sysfs_test_write(path, c.write, strlen(c.write)), c.write_ret);
        KT_EXPECT(sysfs_test_read(path, page) > 0);
        KT_EXPECT_STREQ(page, c.read);
    }
    destroy_workqueue(wq);
    // Destroying the queue has to take its sysfs directory away too.
    KT_EXPECT(sysfs_test_lookup("devices/virtual/workqueue/ktwqsys") == nullptr);
}
