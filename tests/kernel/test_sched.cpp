// The scheduler on the machine: kernel threads sharing the processor by the
// tick, the core's sleep and wake cases with real switches, exit, the idle
// loop and its power-save entry, the frames of new tasks, register state
// across switches, and the guest-instruction figures of the hot paths.
// The boot task runs these cases; it is the idle task, so it waits by
// running the idle loop.
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/kthread.h>
#include <morvu/wait.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/pid.h>
#include <morvu/task_mm.h>
#include <morvu/mmzone.h>
#include <morvu/slab.h>
#include <morvu/init.h>
#include <morvu/panic.h>
#include <morvu/log_ring.h>
#include <morvu/sprintf.h>
#include <asm/ptrace.h>
#include <asm/machdep.h>
#include "ktest_rcu.h"
#include "../../kernel/sched/sched.h"
#include "ktest_threads.h"

extern kmem_cache *task_struct_cachep;
extern long nr_kernel_stack_kb;
extern "C" void e500_idle_enter();
extern "C" void kthread_child_return();
extern "C" unsigned long ktest_switch_regs_probe(unsigned long seed);
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, task_struct *p,
                unsigned long tls);
task_struct *ppc_switch_to(task_struct *prev, task_struct *next);
void idle_default_call();

unsigned long ppc_task_wait_channel(task_struct *p);

extern "C" void ktest_yield();
extern "C" void ktest_yield() { yield(); }

using ktest::tb;
using ktest::idle_until;
using ktest::mark_done;
using ktest::thread_start;
using ktest::asleep;
using ktest::per_op;
using ktest::signal_set;
using ktest::signal_clear;

namespace {

// Two tasks that give way only when the tick asks.
struct spinner {
    task_struct *self, *other;
    unsigned long until;
    u64 run_time;
    unsigned long involuntary;
    int resumes, not_leftmost, min_backwards;
    int *done;
};

int spin_until_deadline(void *p)
{
    auto *s = static_cast<spinner *>(p);
    u64 min_seen = runqueue.fair.min_vruntime;
    while (time_before(jiffies, s->until)) {
        if (_cond_resched()) {
            s->resumes++;
            if (s->other && s->other->se.on_rq && (s64)(s->self->se.vruntime - s->other->se.vruntime) > 0)
                s->not_leftmost++;
        }
        u64 min = runqueue.fair.min_vruntime;
        if ((s64)(min - min_seen) < 0)
            s->min_backwards++;
        min_seen = min;
    }
    s->run_time = task_runtime_now(s->self);
    s->involuntary = s->self->nivcsw;
    mark_done(s->done);
    do_exit(0);
}

void run_pair(spinner *a, spinner *b, int ticks, int nice_b)
{
    static int done;
    done = 0;
    *a = {};
    *b = {};
    a->done = b->done = &done;
    a->until = b->until = jiffies + (unsigned long)ticks + 1;
    // Both exist before either runs: the boot task does not give way
    // until it idles.
    a->self = thread_start(spin_until_deadline, a, "spin_a");
    b->self = thread_start(spin_until_deadline, b, "spin_b");
    if (!a->self || !b->self)
        return;
    a->other = b->self;
    b->other = a->self;
    if (nice_b)
        set_user_nice(b->self, nice_b);
    idle_until(&done, 2);
}

} // namespace

KTEST(sched, boot_task_is_the_idle_task)
{
    KT_EXPECT_EQ(init_task.pid, 0);
    KT_EXPECT_STREQ(init_task.comm, "swapper");
    KT_EXPECT(init_task.sched_class == &idle_sched_class);
    KT_EXPECT(runqueue.idle == &init_task);
    KT_EXPECT(init_task.flags & PF_IDLE);
    KT_EXPECT(task_stack_end_intact(&init_task));
    // The cases run in process 1, not in the idle task.
    KT_EXPECT(get_current() != &init_task);
    KT_EXPECT_EQ(get_current()->pid, 1);
    // The count is the running task's own word.
    KT_EXPECT(&__preempt_count == &get_current()->preempt_count);
    printk("ktest: max_threads=%d\n", max_threads);
}

// The run queue's copy of the clock's factors, opened at start-up, reads
// what sched_clock reads: the same factors, the same nanoseconds for any
// time base as the routine's conversion, and a moment between two calls.
KTEST(sched, run_queue_clock_reads_as_sched_clock)
{
    const sched_clock_gate *g = &runqueue.clock_gate;
    KT_EXPECT_EQ(g->boot_timebase, tb_ns.boot_timebase);
    KT_EXPECT_EQ(g->scale, tb_ns.scale);
    KT_EXPECT_EQ(g->shift, tb_ns.shift);
    KT_EXPECT_EQ(g->shift_factor, (u32)tb_ns.scale ? 0u : 1u << tb_ns.shift);
    static const u64 offsets[] = {0, 1, 0xffffffffULL, 0x100000000ULL, 0x123456789abcdef0ULL, ~0ULL};
    for (u64 d : offsets)
        KT_EXPECT_EQ(tb_ns_view_convert(g, tb_ns.boot_timebase + d), tb_to_ns(d));
    unsigned long flags = arch_local_irq_save();
    u64 before = sched_clock();
    u64 now = sched_clock_gate_read(g);
    u64 after = sched_clock();
    arch_local_irq_restore(flags);
    KT_EXPECT(before <= now && now <= after);
}

// Process 1 and kthreadd are kernel tasks with no thread record: a timed
// wait there must simply time out, not ask a missing record about stopping.
KTEST(sched, a_kernel_task_without_a_thread_record_waits_out_its_timeout)
{
    task_struct *curr = get_current();
    KT_EXPECT(curr->flags & PF_KTHREAD);
    KT_EXPECT(curr->kthread == nullptr);
    KT_EXPECT(!kthread_should_stop());
    KT_EXPECT(!kthread_should_park());
    wait_entry e;
    init_wait_entry(&e, 0);
    e.callback = woken_wake_function;
    unsigned long start = jiffies;
    KT_EXPECT_EQ(wait_woken(&e, TASK_UNINTERRUPTIBLE, 2), 0);
    KT_EXPECT(time_after_eq(jiffies, start + 2));
}

KTEST(sched, two_tasks_share_the_processor_by_the_tick)
{
    spinner a, b;
    run_pair(&a, &b, 100, 0);
    KT_EXPECT(a.self && b.self);
    KT_EXPECT(a.involuntary > 5);
    KT_EXPECT(b.involuntary > 5);
    u64 diff = a.run_time > b.run_time ? a.run_time - b.run_time : b.run_time - a.run_time;
    u64 larger = a.run_time > b.run_time ? a.run_time : b.run_time;
    KT_EXPECT(diff <= 10000000 + larger / 10);
    KT_EXPECT(a.resumes > 5 && b.resumes > 5);
    KT_EXPECT_EQ(a.not_leftmost + b.not_leftmost, 0);
    KT_EXPECT_EQ(a.min_backwards + b.min_backwards, 0);
    printk("ktest: pair run %llu/%llu ns, switches %lu/%lu\n", a.run_time, b.run_time, a.involuntary,
           b.involuntary);
}

KTEST(sched, nice_five_gets_about_a_third_of_nice_zero)
{
    spinner a, b;
    run_pair(&a, &b, 200, 5);
    KT_EXPECT(a.self && b.self && b.run_time);
    if (!b.run_time)
        return;
    // 1024 / 335: between 2.6 and 3.6.
    u64 r10 = a.run_time * 10 / b.run_time;
    KT_EXPECT(r10 >= 26 && r10 <= 36);
    printk("ktest: nice 0/5 run %llu/%llu ns\n", a.run_time, b.run_time);
}

namespace {

// The core's cases, driven from a kernel thread (the idle task cannot
// sleep) against a subject thread.
struct core_case {
    task_struct *driver, *subject;
    int step;
    int yield_to_alone, irqs_after_yield_to;
    int interruptible_stayed, killable_stayed, uninterruptible_slept;
    int woken_queued, queued_twice, woken_from_lists, list_usage_ok;
    int mm_count_before, mm_count_after;
    int *done;
};

// Waits, yielding, until the other side reached the step.
void wait_step(core_case *c, int step)
{
    while (READ_ONCE(c->step) < step)
        yield();
}

int core_subject(void *p)
{
    auto *c = static_cast<core_case *>(p);
    task_struct *self = get_current();
    // Interruptible with a signal pending: stays runnable.
    signal_set(self, 10);
    self->state = TASK_INTERRUPTIBLE;
    schedule();
    c->interruptible_stayed = self->state == TASK_RUNNING && self->on_rq == 1;
    // Killable with SIGKILL pending: stays runnable.
    signal_set(self, SIGKILL);
    self->state = TASK_KILLABLE;
    schedule();
    c->killable_stayed = self->state == TASK_RUNNING && self->on_rq == 1;
    // Uninterruptible with a non-fatal signal: sleeps until the driver wakes it.
    signal_set(self, 10);
    self->state = TASK_UNINTERRUPTIBLE;
    WRITE_ONCE(c->step, 1);
    schedule();
    signal_clear(self);
    // Leaves through the explicit offer with its sleep state still set,
    // until the driver has woken it.
    self->state = TASK_UNINTERRUPTIBLE;
    WRITE_ONCE(c->step, 2);
    while (READ_ONCE(c->step) < 3) {
        task_flag_set(self, TIF_NEED_RESCHED_MASK);
        (void)_cond_resched();
    }
    // Sleeps for the wake lists.
    self->state = TASK_INTERRUPTIBLE;
    WRITE_ONCE(c->step, 4);
    schedule();
    mark_done(c->done);
    do_exit(0);
}

int core_driver(void *p)
{
    auto *c = static_cast<core_case *>(p);
    // Alone on the processor (the idle task does not count).
    c->yield_to_alone = yield_to(&init_task, false) == -ESRCH;
    c->irqs_after_yield_to = !irqs_disabled();

    c->mm_count_before = atomic_read(&init_mm.mm_count);
    c->subject = thread_start(core_subject, c, "subject");
    if (!c->subject) {
        mark_done(c->done);
        mark_done(c->done);
        do_exit(0);
    }
    while (!(READ_ONCE(c->step) == 1 && asleep(c->subject)))
        yield();
    c->uninterruptible_slept = 1;
    wake_up_process(c->subject);

    wait_step(c, 2);
    // The subject switched away still queued and still asleep in name.
    // Interrupts stay masked across the two readings, so no other wake-up
    // (a timer's worker) changes the counts between them.
    unsigned long flags;
    local_irq_save(flags);
    unsigned int running = runqueue.nr_running, entities = runqueue.fair.nr_running;
    c->woken_queued = c->subject->on_rq == 1 && wake_up_process(c->subject) == 1 &&
                      c->subject->state == TASK_RUNNING;
    c->queued_twice = runqueue.nr_running != running || runqueue.fair.nr_running != entities;
    local_irq_restore(flags);
    WRITE_ONCE(c->step, 3);

    while (!(READ_ONCE(c->step) == 4 && asleep(c->subject)))
        yield();
    wakeq first, second;
    wakeq_init(&first);
    wakeq_init(&second);
    int usage = atomic_read(&c->subject->usage);
    wakeq_add_task(&first, c->subject);
    wakeq_add_task(&second, c->subject);
    running = runqueue.nr_running;
    wakeq_wake_all(&first);
    wakeq_wake_all(&second);
    c->woken_from_lists = runqueue.nr_running == running + 1 && wakeq_empty(&second);
    c->list_usage_ok = atomic_read(&c->subject->usage) == usage;
    c->mm_count_after = atomic_read(&init_mm.mm_count);
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(sched, sleeps_wakes_and_wake_lists_with_real_switches)
{
    static core_case c;
    static int done;
    c = {};
    done = 0;
    c.done = &done;
    c.driver = thread_start(core_driver, &c, "driver");
    KT_EXPECT(c.driver != nullptr);
    if (!c.driver)
        return;
    idle_until(&done, 2);
    KT_EXPECT(c.yield_to_alone);
    KT_EXPECT(c.irqs_after_yield_to);
    KT_EXPECT(c.interruptible_stayed);
    KT_EXPECT(c.killable_stayed);
    KT_EXPECT(c.uninterruptible_slept);
    KT_EXPECT(c.woken_queued);
    KT_EXPECT(!c.queued_twice);
    KT_EXPECT(c.woken_from_lists);
    KT_EXPECT(c.list_usage_ok);
    // Kernel threads only borrowed the boot task's address space.
    KT_EXPECT_EQ(c.mm_count_after, c.mm_count_before);
}

namespace {

struct exit_case {
    void *stack;
    int *done;
};

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// Pool workers idle past their timeout retire whenever their timer runs,
// and a pool may start one, each with its thread and its 8 KB stack: the
// case follows the stack counts beyond one stack a thread, after letting
// such a start or exit finish.
struct stacks_beyond_threads {
    long all, node;
    bool operator==(const stacks_beyond_threads &) const = default;
};
stacks_beyond_threads stacks_beyond()
{
    return {nr_kernel_stack_kb - 8l * nr_threads, (long)global_node_page_state(NR_KERNEL_STACK_KB) - 8l * nr_threads};
}
stacks_beyond_threads settled_stacks_beyond(const stacks_beyond_threads &want)
{
    for (int i = 0; i < 64 && !(stacks_beyond() == want); i++)
        idle_loop_run();
    return stacks_beyond();
}

// Sleeps once, so that its stack can be walked, then exits.
noinline int sleep_then_exit(void *p)
{
    auto *e = static_cast<exit_case *>(p);
    e->stack = get_current()->stack;
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    mark_done(e->done);
    do_exit(0);
}

} // namespace

KTEST(sched, a_sleeper_shows_its_trace_and_an_exited_task_gives_back_stack_then_record)
{
    static exit_case e;
    static int done;
    e = {};
    done = 0;
    e.done = &done;
    const stacks_beyond_threads base = stacks_beyond();
    task_struct *t = thread_start(sleep_then_exit, &e, "sleeper");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    // The new thread's stack is counted with it.
    KT_EXPECT(t->stack != nullptr);
    stacks_beyond_threads now = settled_stacks_beyond(base);
    KT_EXPECT_EQ(now.all, base.all);
    KT_EXPECT_EQ(now.node, base.node);
    // The idle loop passes grace periods, so the record could go back
    // before the checks below read it: keep it until they are done.
    get_task_struct(t);
    while (!(t->state == TASK_INTERRUPTIBLE && !t->on_rq))
        idle_loop_run();

    // A sleeping task's trace, from its saved stack pointer.
    u64 seq = log_seq();
    sched_show_task(t);
    char line[64];
    snprintf(line, sizeof(line), "task:sleeper         state:S stack:    0 pid:%5d", t->pid);
    KT_EXPECT_EQ(ktest_log_count(seq, line), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "Call Trace:"), 1);
    KT_EXPECT(ktest_log_count(seq, "] [c0") >= 3);
    unsigned long wchan = ppc_task_wait_channel(t);
    KT_EXPECT(wchan != 0 && !addr_in_sched_text(wchan));
    KT_EXPECT(addr_in_sched_text((unsigned long)schedule));

    wake_up_process(t);
    while (READ_ONCE(done) < 1)
        idle_loop_run();
    // The final switch gave the stack back; the record waits for the RCU
    // point, and without a stack there is no trace.
    KT_EXPECT(t->stack == nullptr);
    now = settled_stacks_beyond(base);
    KT_EXPECT_EQ(now.all, base.all);
    KT_EXPECT_EQ(now.node, base.node);
    KT_EXPECT_EQ(t->exit_state, (unsigned)EXIT_DEAD);
    KT_EXPECT(task_lookup_by_vnr(t->pid) == nullptr);
    seq = log_seq();
    ppc_show_stack(t, 0, KERN_DEFAULT);
    KT_EXPECT_EQ(log_seq(), seq);
    put_task_struct(t);
    ktest::rcu_flush();
    // Freed: the cache hands the same object out next.
    void *again = kmem_cache_alloc(task_struct_cachep, GFP_KERNEL);
    KT_EXPECT(again == t);
    kmem_cache_free(task_struct_cachep, again);
}

namespace {

int atomic_sleeper(void *p)
{
    auto *done = static_cast<int *>(p);
    __preempt_count = 1;
    schedule();
    // The count was forced back.
    if (preempt_count() == 0)
        mark_done(done);
    mark_done(done);
    do_exit(0);
}

} // namespace

KTEST_REPORTS(sched, scheduling_while_atomic_is_reported_and_the_count_cleared)
{
    static int done;
    done = 0;
    unsigned int warnings = warn_count;
    u64 seq = log_seq();
    ktest_expect_report("BUG: scheduling while atomic: atomic/");
    task_struct *t = thread_start(atomic_sleeper, &done, "atomic");
    KT_EXPECT(t != nullptr);
    if (!t)
        return;
    int pid = t->pid;
    idle_until(&done, 2);
    char line[64];
    snprintf(line, sizeof(line), "BUG: scheduling while atomic: atomic/%d/0x00000001", pid);
    KT_EXPECT_EQ(ktest_log_count(seq, line), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "Modules linked in:"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "Call Trace:"), 1);
    KT_EXPECT_EQ(done, 2);
    KT_EXPECT(test_taint(TAINT_WARN));
    KT_EXPECT_EQ(warn_count, warnings + 1);
}

namespace {

unsigned long hook_calls;
void counting_power_save()
{
    hook_calls++;
    arch_local_irq_enable();
}

struct poll_case {
    int *done;
    unsigned long hook_calls_seen;
    int returned;
};

// A fair task stands in for the idle task here: only the tick's share
// ends the forced poll.
int poll_forced(void *p)
{
    auto *c = static_cast<poll_case *>(p);
    unsigned long before = hook_calls;
    idle_loop_run();
    c->hook_calls_seen = hook_calls - before;
    c->returned = 1;
    mark_done(c->done);
    do_exit(0);
}

int spin_a_while(void *p)
{
    auto *done = static_cast<int *>(p);
    unsigned long until = jiffies + 5;
    while (time_before(jiffies, until))
        (void)_cond_resched();
    mark_done(done);
    do_exit(0);
}

} // namespace

KTEST(sched, idle_hook_waits_only_when_nothing_is_asked_of_it)
{
    void (*saved)() = ppc_md.power_save;
    ppc_md.power_save = counting_power_save;
    hook_calls = 0;
    // A wake-up came first: the re-test sees it and the hook is skipped.
    arch_local_irq_disable();
    task_flag_set(get_current(), TIF_NEED_RESCHED_MASK);
    idle_default_call();
    KT_EXPECT_EQ(hook_calls, 0ul);
    KT_EXPECT(!irqs_disabled());
    task_flag_clear(get_current(), TIF_NEED_RESCHED_MASK);
    // Nothing asked: the hook is called and returns with interrupts on.
    arch_local_irq_disable();
    idle_default_call();
    KT_EXPECT_EQ(hook_calls, 1ul);
    KT_EXPECT(!irqs_disabled());

    // Forced polling never calls the hook.
    static poll_case c;
    static int done;
    c = {};
    done = 0;
    c.done = &done;
    idle_poll_control(true);
    task_struct *p = thread_start(poll_forced, &c, "poller");
    task_struct *q = thread_start(spin_a_while, &done, "spinner");
    KT_EXPECT(p && q);
    if (p && q)
        idle_until(&done, 2);
    idle_poll_control(false);
    KT_EXPECT_EQ(idle_force_poll, 0);
    KT_EXPECT(c.returned);
    KT_EXPECT_EQ(c.hook_calls_seen, 0ul);
    ppc_md.power_save = saved;
}

KTEST(sched, e500_power_save_returns_on_the_next_tick)
{
    // Any interrupt ends the doze (a console or device one may come
    // first): each return has interrupts on and the nap flag clear, and
    // the tick ends one of the first few.
    unsigned long before = jiffies;
    unsigned returns = 0;
    do {
        arch_local_irq_disable();
        e500_idle_enter();
        returns++;
        KT_EXPECT(!irqs_disabled());
        KT_EXPECT(!(get_current()->local_flags & TLF_NAPPING));
    } while (jiffies == before && returns < 100);
    KT_EXPECT(jiffies - before >= 1);
    KT_EXPECT(jiffies - before <= 2);
}

KTEST(sched, powersave_option_decides_the_board_hook)
{
    bool off = strstr(saved_cmdline, "powersave=off") != nullptr;
    extern int cpuidle_disable;
    KT_EXPECT(ppc_md.power_save == (off ? nullptr : e500_idle_enter));
    KT_EXPECT_EQ(cpuidle_disable, off ? 1 : 0);
}

namespace {

__aligned(8192) unsigned long frame_stack[8192 / sizeof(unsigned long)];

} // namespace

KTEST(sched, new_task_frames_resume_where_the_task_first_runs)
{
    static task_struct t;
    struct frame_case {
        unsigned long fn, arg, user_msr;
        unsigned int flags;
    };
    const frame_case cases[] = {
        {0x12345678, 0xabcd, 0, PF_KTHREAD},
        {0, 0x55, 0, PF_KTHREAD}, // a null function keeps r14 zero
    };
    for (const frame_case &c : cases) {
        memset(&t, 0, sizeof(t));
        memset(frame_stack, 0xa5, sizeof(frame_stack));
        t.stack = frame_stack;
        t.flags = c.flags;
        KT_EXPECT_EQ(copy_thread(0, c.fn, c.arg, &t, 0), 0);
        unsigned long top = (unsigned long)frame_stack + sizeof(frame_stack);
        auto *child = reinterpret_cast<pt_regs *>(top - sizeof(pt_regs));
        KT_EXPECT_EQ(child->gpr[14], c.fn);
        KT_EXPECT_EQ(child->gpr[15], c.arg);
        KT_EXPECT_EQ(child->gpr[1], top);
        KT_EXPECT(t.thread.regs == nullptr);
        KT_EXPECT(t.thread_flags & TIF_RESTOREALL_MASK);
        auto *header = reinterpret_cast<unsigned long *>(top - sizeof(pt_regs) - STACK_FRAME_OVERHEAD);
        KT_EXPECT_EQ(header[0], 0ul);
        auto *sw = reinterpret_cast<pt_regs *>(t.thread.kernel_sp + STACK_FRAME_OVERHEAD);
        KT_EXPECT_EQ(sw->nip, (unsigned long)kthread_child_return);
        KT_EXPECT_EQ(t.thread.kernel_sp + INT_FRAME_SIZE, (unsigned long)header);
        KT_EXPECT_EQ(t.thread.kernel_sp_limit, (unsigned long)frame_stack);
    }
    // A user task copies the caller's frame less its facility bits.
    static pt_regs user;
    memset(&user, 0, sizeof(user));
    user.msr = 0xffffffff;
    user.gpr[3] = 77;
    user.gpr[1] = 0x7fff0000;
    task_struct *curr = get_current();
    pt_regs *saved = curr->thread.regs;
    curr->thread.regs = &user;
    memset(&t, 0, sizeof(t));
    t.stack = frame_stack;
    KT_EXPECT_EQ(copy_thread(0x00080000, 0x7ffe0000, 0, &t, 0x1234), 0);
    curr->thread.regs = saved;
    auto *child = reinterpret_cast<pt_regs *>((unsigned long)frame_stack + sizeof(frame_stack) - sizeof(pt_regs));
    KT_EXPECT(t.thread.regs == child);
    KT_EXPECT_EQ(child->msr, 0xfd7fdffful);
    KT_EXPECT_EQ(child->gpr[3], 0ul);
    KT_EXPECT_EQ(child->gpr[1], 0x7ffe0000ul);
    KT_EXPECT_EQ(child->gpr[2], 0x1234ul);
}

namespace {

struct regs_case {
    unsigned long seed, mismatches;
    unsigned long switches;
    int *done;
};

int keep_registers(void *p)
{
    auto *c = static_cast<regs_case *>(p);
    // Until both have been switched out often (a yield hands over only
    // once the two are level in virtual time); bounded by time, not by
    // rounds, since a quiet host runs many rounds per tick.
    const u32 deadline = jiffies + 20 * HZ;
    for (int i = 0; time_before(jiffies, deadline) && get_current()->nivcsw < 100; i++)
        c->mismatches |= ktest_switch_regs_probe(c->seed + (unsigned long)(i & 0xff) * 0x100);
    c->switches = get_current()->nivcsw;
    mark_done(c->done);
    do_exit(0);
}

} // namespace

KTEST(sched, registers_cr_and_spefscr_survive_switches_per_task)
{
    static regs_case a, b;
    static int done;
    done = 0;
    a = {0x11000041, 0, 0, &done};
    b = {0x22000026, 0, 0, &done};
    task_struct *ta = thread_start(keep_registers, &a, "regs_a");
    task_struct *tb_ = thread_start(keep_registers, &b, "regs_b");
    KT_EXPECT(ta && tb_);
    if (!ta || !tb_)
        return;
    idle_until(&done, 2);
    KT_EXPECT_EQ(a.mismatches, 0ul);
    KT_EXPECT_EQ(b.mismatches, 0ul);
    KT_EXPECT(a.switches >= 100 && b.switches >= 100);
}

// Guest instructions under -icount shift=0: the time base gains one tick
// per 2.5 instructions. Each figure is the smallest of several batches.
namespace {

constexpr unsigned BATCH = 200;
constexpr int BATCHES = 8;

struct yield_bench {
    unsigned long best;
    int *done;
    bool measure;
};

// Until the two are level in virtual time a yield may keep running: at the
// start, and after a stall of the emulator's host was charged to the other
// task, which then stays ahead for as long as the stall lasted. At most half
// a second of time base.
void yield_until_level(task_struct *self)
{
    unsigned long sw = self->nivcsw, t0 = tb();
    while (self->nivcsw - sw < 50 && tb() - t0 < 200000000ul)
        yield();
}

int yield_loop(void *p)
{
    auto *y = static_cast<yield_bench *>(p);
    task_struct *self = get_current();
    yield_until_level(self);
    y->best = ~0ul;
    for (int b = 0; b < BATCHES * 4; b++) {
        unsigned long sw = self->nivcsw;
        unsigned long t0 = tb();
        for (unsigned i = 0; i < BATCH; i++)
            yield();
        unsigned long t = tb() - t0;
        // Only batches where every yield went to the other task.
        if (self->nivcsw - sw != BATCH)
            yield_until_level(self);
        else if (per_op(t, 2 * BATCH) < y->best)
            y->best = per_op(t, 2 * BATCH);
    }
    mark_done(y->done);
    do_exit(0);
}

struct wake_bench {
    task_struct *peer;
    unsigned long best;
    int stop;
    int *done;
};

int wake_pong(void *p)
{
    auto *w = static_cast<wake_bench *>(p);
    while (!READ_ONCE(w->stop)) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
        if (w->peer)
            wake_up_process(w->peer);
    }
    mark_done(w->done);
    do_exit(0);
}

int wake_ping(void *p)
{
    auto *w = static_cast<wake_bench *>(p);
    task_struct *self = get_current();
    task_struct *pong = w->peer;
    while (!asleep(pong))
        yield();
    w->peer = self;
    w->best = ~0ul;
    for (int b = 0; b < BATCHES; b++) {
        unsigned long t0 = tb();
        for (unsigned i = 0; i < BATCH; i++) {
            wake_up_process(pong);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule();
        }
        unsigned long t = tb() - t0;
        if (per_op(t, 2 * BATCH) < w->best)
            w->best = per_op(t, 2 * BATCH);
    }
    w->stop = 1;
    w->peer = nullptr;
    wake_up_process(pong);
    mark_done(w->done);
    do_exit(0);
}

struct tick_bench {
    unsigned long best;
    int *done;
};

int tick_loop(void *p)
{
    auto *k = static_cast<tick_bench *>(p);
    task_struct *self = get_current();
    k->best = ~0ul;
    for (int b = 0; b < BATCHES; b++) {
        arch_local_irq_disable();
        __preempt_count += HARDIRQ_OFFSET;
        unsigned long t0 = tb();
        for (unsigned i = 0; i < BATCH; i++) {
            tick_cputime_account(self, 0);
            sched_tick();
        }
        unsigned long t = tb() - t0;
        __preempt_count -= HARDIRQ_OFFSET;
        task_flag_clear(self, TIF_NEED_RESCHED_MASK);
        arch_local_irq_enable();
        if (per_op(t, BATCH) < k->best)
            k->best = per_op(t, BATCH);
    }
    mark_done(k->done);
    do_exit(0);
}

int idle_partner(void *p)
{
    auto *done = static_cast<int *>(p);
    while (READ_ONCE(*done) < 1)
        yield();
    mark_done(done);
    do_exit(0);
}

// The other side of the bare switch: returns the processor at once.
__aligned(8192) unsigned long bounce_stack[8192 / sizeof(unsigned long)];
constinit task_struct bounce_task = {};

[[noreturn]] void bounce(task_struct *prev)
{
    for (;;)
        prev = ppc_switch_to(&bounce_task, prev);
}

unsigned long bench_switch_to()
{
    bounce_task.stack = bounce_stack;
    char *top = (char *)bounce_stack + sizeof(bounce_stack) - STACK_FRAME_OVERHEAD;
    *(unsigned long *)top = 0;
    auto *frame = (unsigned long *)(top - INT_FRAME_SIZE);
    memset(frame, 0, INT_FRAME_SIZE);
    frame[0] = (unsigned long)top;
    reinterpret_cast<pt_regs *>((char *)frame + STACK_FRAME_OVERHEAD)->nip = (unsigned long)bounce;
    bounce_task.thread.kernel_sp = (unsigned long)frame;
    bounce_task.thread.kernel_sp_limit = (unsigned long)bounce_stack;
    // The bounce task's first resume passes the previous task in r3.
    task_struct *self = get_current();
    unsigned long best = ~0ul;
    arch_local_irq_disable();
    for (int b = 0; b < BATCHES; b++) {
        unsigned long t0 = tb();
        for (unsigned i = 0; i < BATCH; i++)
            ppc_switch_to(self, &bounce_task);
        unsigned long t = tb() - t0;
        if (per_op(t, 2 * BATCH) < best)
            best = per_op(t, 2 * BATCH);
    }
    arch_local_irq_enable();
    return best;
}

} // namespace

KTEST(sched, bench_switch_wake_and_tick)
{
    static int done;
    static yield_bench y;
    done = 0;
    y = {0, &done, true};
    task_struct *a = thread_start(yield_loop, &y, "yield_a");
    task_struct *b = thread_start(idle_partner, &done, "yield_b");
    KT_EXPECT(a && b);
    if (a && b)
        idle_until(&done, 2);

    static wake_bench w;
    done = 0;
    w = {};
    w.done = &done;
    task_struct *pong = thread_start(wake_pong, &w, "pong");
    // Let pong fall asleep before ping starts.
    w.peer = pong;
    task_struct *ping = thread_start(wake_ping, &w, "ping");
    KT_EXPECT(pong && ping);
    if (pong && ping)
        idle_until(&done, 2);

    static tick_bench k;
    done = 0;
    k = {0, &done};
    task_struct *t = thread_start(tick_loop, &k, "ticker");
    task_struct *o = thread_start(idle_partner, &done, "other");
    KT_EXPECT(t && o);
    if (t && o)
        idle_until(&done, 2);

    unsigned long sw = bench_switch_to();
    printk("bench: sched switch between two kernel tasks (yield, half a round trip) %lu instructions\n", y.best);
    printk("bench: sched ppc_switch_to %lu instructions\n", sw);
    printk("bench: sched wake-up plus switch %lu instructions\n", w.best);
    printk("bench: sched tick (accounting and scheduler tick, two runnable) %lu instructions\n", k.best);
    KT_EXPECT(y.best && y.best != ~0ul);
    KT_EXPECT(w.best && w.best != ~0ul);
    KT_EXPECT(k.best && k.best != ~0ul);
    KT_EXPECT(sw && sw != ~0ul);
}
