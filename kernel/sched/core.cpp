// The scheduler core: one run queue, the pick over the four classes, the
// switch, wake-ups, the tick's share and start-up. One processor and no
// kernel preemption: a task gives up the processor only in schedule(), an
// explicit offer or on the way back to user space.
#include "sched.h"
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/sched_clock.h>
#include <morvu/task_mm.h>
#include <morvu/uaccess.h>
#include <morvu/jump_label.h>
#include <morvu/string.h>
#include <asm/processor.h>
#include <morvu/compiler.h>

constinit sched_runqueue runqueue = {};
constinit task_group root_task_group = {};
constinit list_head task_groups = LIST_HEAD_INIT(task_groups);
constinit kmem_cache *task_group_cache;

// Scheduler tunables of the "kernel" sysctl directory.
constinit unsigned int sysctl_sched_latency = 6000000;
constinit unsigned int sysctl_sched_min_granularity = 750000;
constinit unsigned int sysctl_sched_wakeup_granularity = 1000000;
constinit unsigned int sysctl_sched_child_runs_first = 0;
constinit int sysctl_sched_rt_period = 1000000;
constinit int sysctl_sched_rt_runtime = 950000;
constinit unsigned int sysctl_sched_dl_period_max = 4194304;
constinit unsigned int sysctl_sched_dl_period_min = 100;
constinit int sysctl_sched_rr_timeslice_ms = 100;
constinit unsigned int sysctl_sched_cfs_bandwidth_slice_us = 5000;

constinit bool scheduler_running;
// The clock-started switch: sched_clock_now reads 0 until it is raised.
constinit static_key sched_clock_key = STATIC_KEY_INIT_FALSE;

extern char __sched_text_start[], __sched_text_end[];

// The architecture's halves of the switch.
task_struct *ppc_switch_to(task_struct *prev, task_struct *next);
void ppc_switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk);

unsigned long rq_lock_task(task_struct *p)
{
    unsigned long flags = arch_local_irq_save();
    while (unlikely(READ_ONCE(p->on_rq) == 2)) {
        arch_local_irq_restore(flags);
        while (READ_ONCE(p->on_rq) == 2)
            barrier();
        flags = arch_local_irq_save();
    }
    return flags;
}

// Clocks.

u64 sched_clock_now(int)
{
    if (!static_key_enabled(&sched_clock_key))
        return 0;
    return sched_clock();
}

// The run queue's copy opens with the key, both under one masking: no
// tick reads the one without the other.
void sched_clock_start()
{
    irq_save_guard irq;
    static_key_slow_inc(&sched_clock_key);
    sched_clock_gate_open(&runqueue.clock_gate);
}

// Preemption decisions.

void rq_resched_cpu(int cpu)
{
    if (cpu != 0)
        return;
    irq_save_guard irq;
    rq_resched_current(&runqueue);
}

// In line in the wake-up of a task of another class than the fair one.
static __always_inline void check_preempt(sched_runqueue *rq, task_struct *p, int wake_flags)
{
    task_struct *curr = rq->curr;
    if (p->sched_class == curr->sched_class)
        curr->sched_class->wakeup_preempt(rq, p, wake_flags);
    else if (sched_class_above(p->sched_class, curr->sched_class))
        rq_resched_current(rq);
    // The switch that follows need not read the clock again.
    if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
        rq_clock_skip_update(rq);
}

void rq_check_preempt(sched_runqueue *rq, task_struct *p, int wake_flags) { check_preempt(rq, p, wake_flags); }

void class_change_handle(sched_runqueue *rq, task_struct *p, const sched_class_ops *prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->leave_class)
            prev_class->leave_class(rq, p);
        p->sched_class->enter_class(rq, p);
    } else if (oldprio != p->prio || dl_prio(p->prio)) {
        p->sched_class->prio_change(rq, p, oldprio);
    }
}

void rq_enqueue_task(sched_runqueue *rq, task_struct *p, int flags)
{
    p->sched_class->enqueue(rq, p, flags);
}

void rq_dequeue_task(sched_runqueue *rq, task_struct *p, int flags)
{
    p->sched_class->dequeue(rq, p, flags);
}

// The switch.

void sched_atomic_sleep_report(task_struct *p)
{
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", p->comm, p->pid, preempt_count());
    module_print_list();
    warn_limit_check("scheduling while atomic");
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

// The class just below c; below idle lies the end marker of the pick loop.
static const sched_class_ops *sched_class_below(const sched_class_ops *c)
{
    return reinterpret_cast<const sched_class_ops *>(reinterpret_cast<uintptr_t>(c) - sizeof(*c));
}

static __always_inline task_struct *pick_next_task(sched_runqueue *rq, task_struct *prev)
{
    // Only fair tasks runnable: no walk over the classes.
    if (likely((prev->sched_class == &fair_sched_class || prev->sched_class == &idle_sched_class) &&
               rq->nr_running == rq->fair.h_nr_running)) {
        task_struct *p = fair_pick_full(rq, prev);
        if (likely(p))
            return p;
        WARN_ON_ONCE(rq->curr != prev);
        prev->sched_class->put_prev(rq, prev);
        return idle_sched_class.pick_next(rq);
    }
    WARN_ON_ONCE(rq->curr != prev);
    prev->sched_class->put_prev(rq, prev);
    const sched_class_ops *end = sched_class_below(&idle_sched_class);
    const sched_class_ops *c = &dl_sched_class;
    // Without a deadline task its pick finds nothing: no call for it.
    if (!rq->dl.dl_nr_running)
        c = sched_class_below(c);
    for (; c != end; c = sched_class_below(c)) {
        task_struct *p = c->pick_next(rq);
        if (p)
            return p;
    }
    BUG();
}

static noinline void sched_switch_finish_rest(task_struct *prev, mm_struct *mm, unsigned int prev_state)
{
    if (mm)
        mmdrop(mm);
    if (unlikely(prev_state == TASK_DEAD)) {
        if (prev->sched_class->dead_hook)
            prev->sched_class->dead_hook(prev);
        task_stack_release_ref(prev);
        task_rcu_user_put(prev);
    }
}

// Set, so it sits with the initialised data: the run queue then opens
// this file's zeroed data, and its fields are reached from its address.
constinit static bool preempt_count_warn_pending = true;

static noinline void preempt_count_corrupted()
{
    task_struct *curr = get_current();
    if (preempt_count_warn_pending) {
        preempt_count_warn_pending = false;
        WARN(1, "corrupted preempt_count: %s/%d/0x%x\n", curr->comm, curr->pid, preempt_count());
    }
    __preempt_count = 0;
}

// The first code after every switch, in the context of the task that now
// runs; prev is the task that ran before it.
static void sched_switch_finish(task_struct *prev)
{
    sched_runqueue *rq = &runqueue;
    if (unlikely(preempt_count()))
        preempt_count_corrupted();
    mm_struct *mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    unsigned int prev_state = prev->state;
    arch_local_irq_enable();
    // A borrowed address space to drop or a dead task to release.
    if (unlikely(mm || prev_state == TASK_DEAD))
        sched_switch_finish_rest(prev, mm, prev_state);
}

static __always_inline void context_switch(sched_runqueue *rq, task_struct *prev, task_struct *next)
{
    if (!next->mm) {
        // A kernel thread borrows the address space that is loaded.
        next->active_mm = prev->active_mm;
        if (prev->mm)
            mmgrab(prev->active_mm);
        else
            prev->active_mm = nullptr;
    } else {
        if (prev->active_mm != next->mm && rq->membarrier_state != next->mm->membarrier_state)
            rq->membarrier_state = next->mm->membarrier_state;
        ppc_switch_mm(prev->active_mm, next->mm, next);
        if (!prev->mm) {
            rq->prev_mm = prev->active_mm;
            prev->active_mm = nullptr;
        }
    }
    // The word holds the two skip bits alone: clearing them clears it.
    rq->clock_update_flags = 0;
    prev = ppc_switch_to(prev, next);
    sched_switch_finish(prev);
}

// A yield the fused pick does not take (a task of another class runnable,
// say, which the quiescent-state note may wake): the class's yield, then
// the full pick.
static noinline task_struct *yield_then_pick(sched_runqueue *rq, task_struct *prev)
{
    fair_sched_class.yield_current(rq);
    return pick_next_task(rq, prev);
}

// Interrupts masked on the one processor: nothing else changes the flags
// meanwhile, so a plain read and write clear the bit.
static __always_inline void need_resched_clear_masked(task_struct *prev)
{
    WRITE_ONCE(prev->thread_flags, READ_ONCE(prev->thread_flags) & ~TIF_NEED_RESCHED_MASK);
}

// The switch to another task, counted in the count the caller chose.
static __always_inline void switch_to_picked(sched_runqueue *rq, task_struct *prev, task_struct *next,
                                             unsigned long *switch_count)
{
    rq->nr_switches++;
    rq->curr = next;
    ++*switch_count;
    context_switch(rq, prev, next);
}

// The pick and the switch after the sleep's steps (or none): the class
// walk, the same-task test and the count the caller chose.
template <bool Yield>
static __always_inline void sched_switch_pick(sched_runqueue *rq, task_struct *prev, unsigned long *switch_count)
{
    task_struct *next;
    if (!Yield)
        next = pick_next_task(rq, prev);
    else if (likely(fair_yield_pick_ok(rq, prev)))
        next = fair_yield_pick(rq, prev);
    else
        next = yield_then_pick(rq, prev);
    need_resched_clear_masked(prev);
    if (likely(prev != next)) {
        switch_to_picked(rq, prev, next, switch_count);
    } else {
        rq->clock_update_flags &= ~(CLOCK_SKIP_REQUESTED | CLOCK_SKIP_ACTIVE);
        arch_local_irq_enable();
    }
}

// Out of line for schedule()'s own switch, whose usual sleep then keeps
// only the registers its dequeue-and-pick call and the switch need.
static noinline void __sched sched_switch_pick_apart(sched_runqueue *rq, task_struct *prev,
                                                     unsigned long *switch_count)
{
    sched_switch_pick<false>(rq, prev, switch_count);
}

// Interrupts stay masked from the start until the switch completes.
// Yield: a fair yield that fair_yield_in_switch accepts, its class part
// done by the pick. Its clock update is the yield's, and the flags end as
// the yield's skip request leaves them: cleared.
// Apart: the pick and switch other than the fair sleeper's are a call.
template <bool Yield, bool Apart = false>
static __always_inline void sched_switch_body(bool preempt)
{
    sched_runqueue *rq = &runqueue;
    task_struct *prev = rq->curr;
    if (unlikely(preempt_count())) {
        sched_atomic_sleep_report(prev);
        __preempt_count = 0;
    }
    arch_local_irq_disable();
    rcu_note_quiescent_irqs_off();
    if (unlikely(!prev->trc_checked) && !prev->trc_nesting)
        prev->trc_checked = 1;
    if (Yield) {
        // No skip is active outside a switch (only a switch's start makes
        // one active, and its end clears it): the clock is read, as the
        // class's yield reads it, with no test of the flag; the end of the
        // switch clears the flags.
        (void)rq_clock_catch_up(rq);
    } else {
        rq->clock_update_flags = (rq->clock_update_flags << 1) & (CLOCK_SKIP_REQUESTED | CLOCK_SKIP_ACTIVE);
        rq_clock_update(rq);
    }

    unsigned long *switch_count = &prev->nivcsw;
    // A yield has set its task running: the state, a volatile field, is
    // not read for it.
    unsigned int prev_state = Yield ? 0 : prev->state;
    if (!Yield && !preempt && prev_state) {
        if (signal_pending_state(prev_state, prev)) {
            prev->state = TASK_RUNNING;
        } else {
            bool contrib = (prev_state & TASK_IDLE) == TASK_UNINTERRUPTIBLE && !(prev->flags & PF_FROZEN);
            if (contrib) {
                prev->sched_flags |= SCHED_FLAG_CONTRIB_LOAD_BIT;
                rq->nr_uninterruptible++;
            } else {
                prev->sched_flags &= ~SCHED_FLAG_CONTRIB_LOAD_BIT;
            }
            prev->on_rq = 0;
            if (prev->sched_io_flags & SCHED_IO_IN_IOWAIT_BIT)
                atomic_inc(&rq->nr_iowait);
            // A fair sleeper's dequeue and the pick in one call. The
            // sleeper has left the queue, so the pick is another task:
            // the switch follows with no test of that and no count
            // pointer kept across the call.
            if (likely(fair_sleep_pick_ok(rq, prev))) {
                task_struct *next = fair_sleep_pick(rq, prev);
                if (unlikely(!next)) {
                    prev->sched_class->put_prev(rq, prev);
                    next = idle_sched_class.pick_next(rq);
                }
                need_resched_clear_masked(prev);
                switch_to_picked(rq, prev, next, &prev->nvcsw);
                return;
            }
            prev->sched_class->dequeue(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
        }
        switch_count = &prev->nvcsw;
    }

    if (Apart)
        sched_switch_pick_apart(rq, prev, switch_count);
    else
        sched_switch_pick<Yield>(rq, prev, switch_count);
}

static void __sched sched_switch_core(bool preempt) { sched_switch_body<false>(preempt); }
static noinline void __sched sched_switch_yield() { sched_switch_body<true>(false); }

// A worker's note that it sleeps, out of line.
static noinline void sched_submit_worker()
{
    task_struct *tsk = get_current();
    if (tsk->flags & PF_WQ_WORKER)
        worker_note_sleeping(tsk);
    else
        io_wq_worker_blocking(tsk);
}

// For the sleeper, the running task: read afresh at each use, so that no
// copy of it is kept across the calls.
static __always_inline void sched_submit_work()
{
    // Most sleepers are neither kind of worker: one test for both.
    if (unlikely(get_current()->flags & (PF_WQ_WORKER | PF_IO_WORKER)))
        sched_submit_worker();
    // Most sleepers hold no plug: that test first.
    task_plug *plug = get_current()->plug;
    if (plug && !get_current()->pi_blocked_on && blk_plug_has_work(plug))
        blk_plug_flush_list(get_current()->plug, true);
}

// A worker's note that it runs again, out of line.
static noinline void sched_update_worker_rest()
{
    task_struct *tsk = get_current();
    if (tsk->flags & PF_WQ_WORKER)
        worker_mark_running(tsk);
    else
        io_wq_worker_resumed(tsk);
}

// For the task that runs again after its switch: the running one, read
// afresh rather than kept in a saved register across the switch, and
// passed to no call on the usual path.
static __always_inline void sched_update_worker()
{
    if (unlikely(get_current()->flags & (PF_WQ_WORKER | PF_IO_WORKER)))
        sched_update_worker_rest();
}

// The switches a task that runs again still owes: no argument to set up
// for the test that usually finds none.
static noinline void __sched sched_switch_again()
{
    do {
        sched_switch_core(false);
    } while (need_resched());
}

// A sleeper sets its state first; the loop switches at least once and
// again while another task asks for the processor.
extern "C" void __sched schedule()
{
    if (get_current()->state != TASK_RUNNING)
        sched_submit_work();
    // The first switch in line: most switches come through here, and the
    // core's own frame and call would be spent on top of this one's.
    sched_switch_body<false, true>(false);
    if (unlikely(need_resched()))
        sched_switch_again();
    sched_update_worker();
}

void __sched schedule_with_preempt_off() { schedule(); }

void __sched schedule_from_idle()
{
    WARN_ON_ONCE(get_current()->state != TASK_RUNNING);
    while (need_resched())
        sched_switch_core(false);
}

void __sched schedule_on_irq_return()
{
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        arch_local_irq_enable();
        sched_switch_core(true);
        arch_local_irq_disable();
    } while (need_resched());
}

int __sched _cond_resched()
{
    if (!preempt_count() && need_resched()) {
        do {
            sched_switch_core(true);
        } while (need_resched());
        return 1;
    }
    return 0;
}

int __sched __cond_resched_lock(spinlock_t *) { return _cond_resched(); }

// The class's part and the switch under one masking: what schedule() does
// for a running task, without its sleep-side work.
void __sched yield()
{
    task_struct *tsk = get_current();
    set_current_state(TASK_RUNNING);
    arch_local_irq_disable();
    const sched_class_ops *c = tsk->sched_class;
    if (c == &fair_sched_class && fair_yield_in_switch(&runqueue, tsk)) {
        sched_switch_yield();
    } else {
        if (c->yield_current)
            c->yield_current(&runqueue);
        sched_switch_core(false);
    }
    if (unlikely(need_resched()))
        sched_switch_again();
    sched_update_worker();
}

int __sched yield_to(task_struct *p, bool)
{
    sched_runqueue *rq = &runqueue;
    unsigned long flags = arch_local_irq_save();
    if (rq->nr_running == 1) {
        arch_local_irq_restore(flags);
        return -ESRCH;
    }
    BUG_ON(!irqs_disabled());
    task_struct *curr = rq->curr;
    bool yielded = false;
    if (curr->sched_class->yield_toward && p->sched_class == curr->sched_class && p != curr &&
        p->state == TASK_RUNNING)
        yielded = curr->sched_class->yield_toward(rq, p);
    arch_local_irq_restore(flags);
    if (yielded) {
        schedule();
        return 1;
    }
    return 0;
}

void __sched task_final_schedule()
{
    arch_local_irq_disable();
    task_struct *tsk = get_current();
    tsk->state = TASK_DEAD;
    tsk->flags |= PF_NOFREEZE;
    sched_switch_core(false);
    BUG();
    for (;;)
        ;
}

// Wake-ups.

// The wake-up's steps for a task of any class (interrupts masked, the
// state checked, not queued).
noinline int wake_up_class_general(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags)
{
    rq_clock_update(rq);
    rq_wake_counts(rq, p);
    p->sched_class->enqueue(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
    p->on_rq = 1;
    check_preempt(rq, p, wake_flags);
    p->state = TASK_RUNNING;
    arch_local_irq_restore(flags);
    return 1;
}

// Every call of the wake-up's rest is a tail call: the common path keeps
// no frame.
static __always_inline int wake_up_enqueue(sched_runqueue *rq, task_struct *p, int wake_flags, unsigned long flags)
{
    if (likely(p->sched_class == &fair_sched_class))
        return fair_task_wake_up(rq, p, wake_flags, flags);
    return wake_up_other_class(rq, p, wake_flags, flags);
}

// A task still queued, or being moved: its sleep had not switched away.
static noinline int wake_up_queued(task_struct *p, int wake_flags, unsigned long flags)
{
    sched_runqueue *rq = &runqueue;
    while (READ_ONCE(p->on_rq) == 2)
        barrier();
    if (p->on_rq == 1) {
        rq_clock_update(rq);
        rq_check_preempt(rq, p, wake_flags);
        p->state = TASK_RUNNING;
        arch_local_irq_restore(flags);
        return 1;
    }
    return wake_up_enqueue(rq, p, wake_flags, flags);
}

// In line in the busiest entry points: wake_up_process's own copy tests
// a constant state and branches straight to the class's part. Counted:
// the caller counts the task as woken whatever state it is found in, so
// every path returns 1.
template <bool Counted = false>
static __always_inline int wake_up_body(task_struct *p, unsigned int state, int wake_flags)
{
    if (p == get_current()) {
        // Between setting its state and switching away: only the state.
        if (!(p->state & state))
            return Counted;
        p->state = TASK_RUNNING;
        return 1;
    }
    unsigned long flags = arch_local_irq_save();
    if (!(p->state & state)) {
        arch_local_irq_restore(flags);
        return Counted;
    }
    if (unlikely(READ_ONCE(p->on_rq)))
        return wake_up_queued(p, wake_flags, flags);
    return wake_up_enqueue(&runqueue, p, wake_flags, flags);
}

__unguarded int task_wake_up_core(task_struct *p, unsigned int state, int wake_flags)
{
    return wake_up_body(p, state, wake_flags);
}

__unguarded int wake_up_process(task_struct *p) { return wake_up_body(p, TASK_NORMAL, 0); }

__unguarded int wake_up_process_counted(task_struct *p) { return wake_up_body<true>(p, TASK_NORMAL, 0); }

__unguarded int wake_up_state(task_struct *p, unsigned int state) { return task_wake_up_core(p, state, 0); }

int default_wake_function(wait_entry *entry, unsigned int mode, int flags, void *)
{
    return task_wake_up_core(static_cast<task_struct *>(entry->task), mode, flags);
}

static bool wakeq_claim(wakeq *q, task_struct *p)
{
    task_struct *expected = nullptr;
    if (!__atomic_compare_exchange_n(&p->wake_q_next, &expected, WAKEQ_TAIL, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED))
        return false;
    *q->lastp = p;
    q->lastp = &p->wake_q_next;
    return true;
}

void wakeq_add_task(wakeq *q, task_struct *p)
{
    if (wakeq_claim(q, p))
        get_task_struct(p);
}

__unguarded void wakeq_add_task_consuming_ref(wakeq *q, task_struct *p)
{
    if (!wakeq_claim(q, p))
        put_task_struct(p);
}

void wakeq_wake_all(wakeq *q)
{
    task_struct *p = q->first;
    while (p != WAKEQ_TAIL) {
        BUG_ON(!p);
        task_struct *next = p->wake_q_next;
        WRITE_ONCE(p->wake_q_next, nullptr);
        task_wake_up_core(p, TASK_NORMAL, 0);
        put_task_struct(p);
        p = next;
    }
}

// The tick (hard-interrupt context).

static noinline void sched_tick_other_class(sched_runqueue *rq, task_struct *curr)
{
    rq_clock_update(rq);
    curr->sched_class->tick(rq, curr, 0);
    // Most ticks are not sampling ticks.
    if (!time_before(jiffies, rq->load_sample_time))
        load_average_tick(rq);
}

// Either way a tail call: no frame here.
__unguarded void sched_tick()
{
    sched_runqueue *rq = &runqueue;
    task_struct *curr = rq->curr;
    // A fair current task's tick is the class's from the clock on.
    if (likely(curr->sched_class == &fair_sched_class))
        return fair_sched_tick_rest(rq, curr);
    return sched_tick_other_class(rq, curr);
}

hrtimer_restart rq_hrtick_fire(hr_timer *)
{
    sched_runqueue *rq = &runqueue;
    task_struct *curr = rq->curr;
    rq_clock_update(rq);
    curr->sched_class->tick(rq, curr, 1);
    return HRTIMER_NORESTART;
}

// Queries.

unsigned int runnable_task_count() { return READ_ONCE(runqueue.nr_running); }
u64 context_switch_count() { return runqueue.nr_switches; }
unsigned int iowait_task_count() { return (unsigned int)atomic_read(&runqueue.nr_iowait); }
bool single_task_running() { return runqueue.nr_running == 1; }
bool task_is_on_cpu_now(const task_struct *p) { return runqueue.curr == p; }
task_struct *sched_idle_task_of(int) { return runqueue.idle; }

u64 task_runtime_now(task_struct *p)
{
    unsigned long flags = rq_lock_task(p);
    sched_runqueue *rq = &runqueue;
    if (task_current(rq, p) && task_on_rq_queued(p)) {
        rq_clock_update(rq);
        p->sched_class->account_current(rq);
    }
    u64 ns = p->se.run_time;
    rq_unlock(flags);
    return ns;
}

bool task_call_locked(task_struct *p, bool (*fn)(task_struct *, void *), void *arg)
{
    unsigned long flags = rq_lock_task(p);
    bool ret = false;
    if (task_on_rq_queued(p) || (!p->on_rq && (p->state & ~TASK_WAKING)))
        ret = fn(p, arg);
    rq_unlock(flags);
    return ret;
}

// Creation and start-up.

static void fair_entity_clear(fair_entity *se)
{
    se->on_rq = 0;
    se->start_time = 0;
    se->run_time = 0;
    se->prev_run_time = 0;
    se->migrations = 0;
    se->vruntime = 0;
    se->queue = nullptr;
    INIT_LIST_HEAD(&se->group_node);
}

int sched_task_fork_init(unsigned long, task_struct *p)
{
    fair_entity_clear(&p->se);
    INIT_LIST_HEAD(&p->rt.run_list);
    p->rt.on_rq = 0;
    p->rt.on_list = 0;
    RB_CLEAR_NODE(&p->dl.node);
    deadline_params_clear(p);
    dl_replenish_timer_init(&p->dl);
    dl_inactive_timer_init(&p->dl);
    p->on_rq = 0;
    p->rt.time_slice = (unsigned int)sched_rr_timeslice;

    p->state = TASK_NEW;
    p->prio = get_current()->normal_prio;
    if (p->sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT) {
        if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
            p->policy = SCHED_NORMAL;
            p->static_prio = DEFAULT_PRIO;
            p->rt_priority = 0;
        } else if (p->static_prio < DEFAULT_PRIO) {
            p->static_prio = DEFAULT_PRIO;
        }
        p->prio = p->normal_prio = p->static_prio;
        load_weight_set(p, false);
        p->sched_flags &= ~SCHED_FLAG_RESET_ON_FORK_BIT;
    }
    if (dl_prio(p->prio))
        return -EAGAIN;
    p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    p->preempt_count = 0;
    return 0;
}

void sched_task_fork_group_attach(task_struct *p, const void *)
{
    irq_save_guard irq;
    p->sched_task_group = get_current()->sched_task_group;
    task_point_at_group(p, p->sched_task_group);
    if (p->sched_class->fork_hook)
        p->sched_class->fork_hook(p);
}

void sched_new_task_wake(task_struct *p)
{
    sched_runqueue *rq = &runqueue;
    unsigned long flags = arch_local_irq_save();
    p->state = TASK_RUNNING;
    while (READ_ONCE(p->on_rq) == 2)
        barrier();
    rq_clock_update(rq);
    p->sched_class->enqueue(rq, p, ENQUEUE_NOCLOCK);
    p->on_rq = 1;
    rq_check_preempt(rq, p, WF_FORK);
    arch_local_irq_restore(flags);
}

void sched_fork_return(task_struct *prev)
{
    sched_switch_finish(prev);
    task_struct *curr = get_current();
    if (curr->set_child_tid) {
        uintptr_t addr = reinterpret_cast<uintptr_t>(curr->set_child_tid);
        if (addr <= 0xc0000000u - 4) {
            int nr = curr->pid;
            (void)_copy_to_user(curr->set_child_tid, &nr, sizeof(nr));
        }
    }
    sigpending_recompute_current();
}

void sched_idle_task_init(task_struct *idle, int)
{
    sched_runqueue *rq = &runqueue;
    fair_entity_clear(&idle->se);
    RB_CLEAR_NODE(&idle->dl.node);
    deadline_params_clear(idle);
    dl_replenish_timer_init(&idle->dl);
    dl_inactive_timer_init(&idle->dl);
    INIT_LIST_HEAD(&idle->rt.run_list);
    idle->rt.time_slice = (unsigned int)sched_rr_timeslice;
    idle->rt.on_rq = 0;
    {
        irq_save_guard irq;
        idle->state = TASK_RUNNING;
        idle->se.start_time = sched_clock();
        idle->flags |= PF_IDLE;
        idle->sched_task_group = &root_task_group;
        task_point_at_group(idle, &root_task_group);
        rq->idle = idle;
        rq->curr = idle;
        idle->on_rq = 1;
    }
    idle->preempt_count = 0;
    idle->sched_class = &idle_sched_class;
}

u32 sched_bw_ratio(u64 period, u64 runtime)
{
    if (runtime == ~0ULL)
        return 1u << 20;
    if (!period)
        return 0;
    return (u32)((runtime << 20) / period);
}

static u64 rt_runtime_ns()
{
    return sysctl_sched_rt_runtime < 0 ? ~0ULL : (u64)sysctl_sched_rt_runtime * 1000;
}

void sched_startup()
{
    // The classes are compared by position.
    BUG_ON(&fair_sched_class != &idle_sched_class + 1 || &rt_sched_class != &fair_sched_class + 1 ||
           &dl_sched_class != &rt_sched_class + 1);
    bit_wait_table_init();

    task_group *tg = &root_task_group;
    void **arrays = static_cast<void **>(kzalloc(4 * sizeof(void *), GFP_NOWAIT));
    BUG_ON(!arrays);
    tg->fq = reinterpret_cast<fair_queue **>(&arrays[0]);
    tg->se = reinterpret_cast<fair_entity **>(&arrays[1]);
    tg->rt_rq = reinterpret_cast<rt_queue **>(&arrays[2]);
    tg->rt_se = reinterpret_cast<rt_entity **>(&arrays[3]);
    tg->shares = NICE_0_WEIGHT;
    fair_bandwidth_init(&tg->fair_bw);

    u64 period = (u64)sysctl_sched_rt_period * 1000;
    rt_budget_init(&def_rt_bandwidth, period, rt_runtime_ns());
    dl_budget_init(&def_dl_bandwidth, period, rt_runtime_ns());
    rt_budget_init(&tg->rt_bandwidth, period, rt_runtime_ns());

    task_group_cache = kmem_cache_create("task_group", sizeof(task_group), 0, 0, nullptr);
    list_add(&tg->list, &task_groups);
    INIT_LIST_HEAD(&tg->children);
    INIT_LIST_HEAD(&tg->siblings);

    sched_runqueue *rq = &runqueue;
    rq->nr_running = 0;
    rq->load_last_active = 0;
    rq->load_sample_time = jiffies + 5 * HZ + 1;
    fair_queue_init(&rq->fair);
    rt_queue_init(&rq->rt);
    dl_queue_init(&rq->dl);
    INIT_LIST_HEAD(&rq->leaf_fair_queues);
    fair_group_entry_init(tg, &rq->fair, nullptr, 0, nullptr);
    rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    rt_group_entry_init(tg, &rq->rt, nullptr, 0, nullptr);

    hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    rq->hrtick_timer.function = rq_hrtick_fire;
    atomic_set(&rq->nr_iowait, 0);

    load_weight_set(&init_task, false);
    mmgrab(&init_mm);
    sched_idle_task_init(get_current(), 0);

    load_sample_time = jiffies + 5 * HZ + 1;
    sched_fair_class_startup();
    scheduler_running = true;
}

void sched_late_startup()
{
    sysctl_sched_latency = 6000000;
    sysctl_sched_min_granularity = 750000;
    sysctl_sched_wakeup_granularity = 1000000;
}

// Diagnostics.

char task_state_letter(const task_struct *p)
{
    static const char letters[] = "RSDTtXZPI";
    unsigned int state = p->state;
    if (state == TASK_IDLE)
        return letters[8];
    unsigned int bits = (state | p->exit_state) & TASK_REPORT;
    return letters[bits ? 32 - __builtin_clz(bits) : 0];
}

void sched_show_task(task_struct *p)
{
    if (!try_get_task_stack(p))
        return;
    printk(KERN_INFO "task:%-15.15s state:%c", p->comm, task_state_letter(p));
    if (p->state == TASK_RUNNING)
        pr_cont("  running task    ");
    int ppid = (p->real_parent && !p->exit_state) ? p->real_parent->pid : 0;
    pr_cont(" stack:%5lu pid:%5d ppid:%6d flags:0x%08lx\n", 0ul, p->pid, ppid, p->thread_flags);
    worker_info_print(KERN_INFO, p);
    ppc_show_stack(p, 0, KERN_INFO);
    put_task_stack(p);
}

void tasks_dump_by_state(unsigned int state_filter)
{
    task_struct *g = &init_task;
    do {
        task_struct *t = g;
        do {
            unsigned int state = t->state;
            if (!state_filter || ((state & state_filter) && !(state_filter == TASK_UNINTERRUPTIBLE &&
                                                             state == TASK_IDLE)))
                sched_show_task(t);
            t = list_entry(t->thread_group.next, task_struct, thread_group);
        } while (t != g);
        g = list_entry(g->tasks.next, task_struct, tasks);
    } while (g != &init_task);
}

bool addr_in_sched_text(unsigned long addr)
{
    return addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
           addr < reinterpret_cast<unsigned long>(__sched_text_end);
}
