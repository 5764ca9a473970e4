// Kernel threads, workqueues and asynchronous calls on the running system.
// The cases run in the idle task: whatever sleeps runs in a helper thread.
#include <morvu/ktest.h>
#include <morvu/workqueue.h>
#include <morvu/kthread.h>
#include <morvu/smpboot.h>
#include <morvu/async.h>
#include <morvu/printk.h>
#include <morvu/log_ring.h>
#include <morvu/pid_standin.h>
#include <morvu/irqflags.h>
#include "ktest_threads.h"
#include "ktest_wq.h"
#include "../../kernel/workqueue_internal.h"

using namespace ktest;

namespace {

// Runs fn(arg) in a helper thread and idles until it returned.
void in_thread(void (*fn)(void *), void *arg)
{
    struct call {
        void (*fn)(void *);
        void *arg;
        int done;
    } c = {fn, arg, 0};
    auto body = [](void *p) -> int {
        auto *cc = static_cast<call *>(p);
        cc->fn(cc->arg);
        mark_done(&cc->done);
        do_exit(0);
    };
    if (thread_start(body, &c, "ktest-wq"))
        idle_until(&c.done, 1);
}

task_struct *task_named(const char *name)
{
    task_struct *t;
    list_for_each_entry(t, &init_task.tasks, tasks)
        if (ktest_str_eq(t->comm, name))
            return t;
    return nullptr;
}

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
    static const char *const names[] = {"kthreadd", "kworker/0:0", "kworker/0:0H", "kworker/u2:0",
                                        "mm_percpu_wq", "rcu_tasks_trace"};
    for (const char *name : names) {
        task_struct *t = task_named(name);
        KT_EXPECT(t != nullptr);
        if (t)
            KT_EXPECT(t->flags & PF_KTHREAD);
    }
}

KTEST(workqueue, item_queued_twice_runs_once)
{
    static work_item w;
    INIT_WORK(&w, count_fn);
    runs = 0;
    KT_EXPECT(queue_work_on(WORK_CPU_UNBOUND, system_wq, &w));
    KT_EXPECT(!queue_work_on(WORK_CPU_UNBOUND, system_wq, &w));
    KT_EXPECT_EQ(work_busy(&w), WORK_BUSY_PENDING);
    wq_flush();
    KT_EXPECT_EQ(runs, 1);
    KT_EXPECT(!work_pending(&w));
    KT_EXPECT_EQ(work_busy(&w), 0u);
}

namespace {
int self_runs, self_overlap, self_inside;
unsigned int self_busy[3];
constinit work_item self_work = {};
void self_requeue_fn(work_item *w)
{
    if (self_inside)
        self_overlap++;
    self_inside = 1;
    if (++self_runs < 3)
        queue_work_on(WORK_CPU_UNBOUND, system_wq, w);
    self_busy[self_runs - 1] = work_busy(w);
    self_inside = 0;
}
} // namespace

KTEST(workqueue, self_requeue_runs_again_never_concurrently)
{
    INIT_WORK(&self_work, self_requeue_fn);
    self_runs = self_overlap = 0;
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &self_work);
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
        irq_save_guard irq;
        queue_work_on(0, c->wq, &c->a);
        queue_work_on(0, c->wq, &c->b);
        c->second_inactive = c->b.data & WORK_STRUCT_INACTIVE;
        c->congested = workqueue_congested(0, c->wq);
    }
    flush_workqueue(c->wq);
    c->congested_after = workqueue_congested(0, c->wq);
    destroy_workqueue(c->wq);

    workqueue *big = alloc_workqueue("ktest_big", 0, 600);
    workqueue *dfl = alloc_workqueue("ktest_dfl", 0, 0);
    workqueue *ord = alloc_workqueue("ktest_ord", WQ_UNBOUND, 1);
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
    u64 seq = log_ring_next_seq(log_ring_current);
    in_thread(limit_body, &c);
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

void kthread_body(void *p)
{
    auto *c = static_cast<kthread_case *>(p);
    task_struct *t = kthread_create(never_fn, nullptr, "%s", "abcdefghijklmnopqrst");
    if (IS_ERR(t)) {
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
    KT_EXPECT_STREQ(c.comm, "abcdefghijklmno");
}

namespace {
task_struct *percpu_task;
int setup_cpu = -1, cleanup_cpu = -1, cleanup_online = -1;
int percpu_should_run(unsigned int) { return 0; }
void percpu_run(unsigned int) {}
void percpu_setup(unsigned int cpu) { setup_cpu = (int)cpu; }
void percpu_cleanup(unsigned int cpu, bool online)
{
    cleanup_cpu = (int)cpu;
    cleanup_online = online;
}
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
    idle_until_asleep(percpu_task);
    KT_EXPECT_STREQ(percpu_task->comm, "ktest_pcpu/0");
    KT_EXPECT_EQ(setup_cpu, 0);
    in_thread(percpu_unregister, nullptr);
    KT_EXPECT(percpu_task == nullptr);
    KT_EXPECT_EQ(cleanup_cpu, 0);
    KT_EXPECT_EQ(cleanup_online, 1);
}

namespace {
int async_order[4], async_n;
void async_fn(void *data, async_cookie_t)
{
    async_order[async_n++] = (int)reinterpret_cast<unsigned long>(data);
}
ASYNC_DOMAIN_EXCLUSIVE(ktest_domain);
struct async_case {
    async_cookie_t c1, c2, c3;
};
void async_body(void *p)
{
    auto *c = static_cast<async_case *>(p);
    async_n = 0;
    c->c1 = async_schedule_node(async_fn, reinterpret_cast<void *>(1), NUMA_NO_NODE);
    c->c2 = async_schedule_node(async_fn, reinterpret_cast<void *>(2), NUMA_NO_NODE);
    c->c3 = async_schedule_node_domain(async_fn, reinterpret_cast<void *>(3), NUMA_NO_NODE, &ktest_domain);
    async_synchronize_full();
    async_synchronize_full_domain(&ktest_domain);
}
} // namespace

KTEST(async, cookies_count_up_and_both_waits_cover_their_calls)
{
    static async_case c;
    in_thread(async_body, &c);
    KT_EXPECT(c.c1 >= 1);
    KT_EXPECT_EQ(c.c2, c.c1 + 1);
    KT_EXPECT_EQ(c.c3, c.c2 + 1);
    KT_EXPECT_EQ(async_n, 3);
}

namespace {
unsigned long delayed_ran_at;
void delayed_fn(work_item *) { WRITE_ONCE(delayed_ran_at, jiffies); }
} // namespace

KTEST(workqueue, ten_tick_delayed_item_runs_no_earlier_than_ten_jiffies_later)
{
    static delayed_work_item dw;
    INIT_DELAYED_WORK(&dw, delayed_fn);
    delayed_ran_at = 0;
    unsigned long start = jiffies;
    KT_EXPECT(queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &dw, 10));
    KT_EXPECT(!queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &dw, 10));
    KT_EXPECT(timer_pending(&dw.timer));
    while (!READ_ONCE(delayed_ran_at))
        idle_loop_run();
    KT_EXPECT(time_after_eq(delayed_ran_at, start + 10));
    KT_EXPECT(!delayed_work_pending(&dw));
}

namespace {
struct sleeper_case {
    work_item a, b;
    task_struct *ran_a, *ran_b;
    bool sleep;
    int done;
};
void sleeper_a(work_item *w)
{
    auto *c = container_of(w, sleeper_case, a);
    c->ran_a = get_current();
    if (c->sleep)
        (void)schedule_timeout_uninterruptible(2);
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
        c = {};
        INIT_WORK(&c.a, sleeper_a);
        INIT_WORK(&c.b, sleeper_b);
        c.sleep = sleep;
        {
            irq_save_guard irq;
            queue_work_on(0, system_wq, &c.a);
            queue_work_on(0, system_wq, &c.b);
        }
        idle_until(&c.done, 2);
        KT_EXPECT(c.ran_a && c.ran_b);
        KT_EXPECT_EQ(c.ran_a != c.ran_b, sleep);
    }
}

namespace {
char comm_running[32];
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
    KT_EXPECT(plus && ktest_str_eq(plus, "+events"));
    // The worker that ran it shows the queue with '-' once idle.
    char name[16];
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
struct cancel_case {
    work_item w;
    int finished;
    bool result;
    int started;
};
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
    KT_EXPECT(!c.result);
    KT_EXPECT_EQ(work_busy(&c.w), 0u);
}

namespace {
int leaked_runs;
void leak_fn(work_item *)
{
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
        irq_save_guard irq;
        queue_work_on(0, system_wq, &leak);
        queue_work_on(0, system_wq, &unleak);
    }
    while (READ_ONCE(leaked_runs) < 2)
        idle_loop_run();
    wq_flush();
    KT_EXPECT_EQ(leaked_runs, 2);
}

namespace {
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
    int i = (int)(w - bench.items);
    bench.entry[i] = tb();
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
    unsigned long per_item = per_op(bench.entry[15] - bench.entry[0], 15);
    printk("bench: workqueue queue_work_on onto a pool with a running worker %lu instructions\n",
           per_op(bench.queue_ticks, 16));
    printk("bench: workqueue per-item worker overhead %lu instructions\n", per_item);

    static work_item w;
    INIT_WORK(&w, idle_entry_fn);
    wq_flush();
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
