// The idle class and the idle loop. The boot task becomes the idle task: it
// is never queued or dequeued, always picked last, and waits for the
// reschedule flag in the board's power-save hook or, while polling is
// forced, by spinning on the flag.
#include "sched.h"
#include <morvu/printk.h>

// Occupies the processor when nothing else is runnable. idle_startup_entry repeats idle_loop_run
// for ever; each run waits for the reschedule flag and then calls schedule_from_idle. The wait is
// a spin in idle_poll while idle_force_poll is nonzero, otherwise a sleep through
// idle_default_call. play_idle_precise lets another thread use the same loop for a set time, ended
// by a timer.
constinit int idle_force_poll;

void ppc_cpu_idle();

static void idle_dequeue_task(sched_runqueue *, task_struct *, int)
{
    // Interrupts are open only for the slow report and masked again before returning to the
    // scheduler.
    arch_local_irq_enable();
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    arch_local_irq_disable();
}

// Any runnable task preempts the idle task.
static void idle_wakeup_preempt(sched_runqueue *rq, task_struct *, int) { rq_resched_current(rq); }

static task_struct *idle_pick_next(sched_runqueue *rq) { return rq->idle; }

static void idle_put_prev_task(sched_runqueue *, task_struct *) {}
static void idle_set_next_task(sched_runqueue *, task_struct *, bool) {}
static void idle_task_tick(sched_runqueue *, task_struct *, int) {}
static void idle_account_current(sched_runqueue *) {}

static void idle_enter_class(sched_runqueue *, task_struct *) { BUG(); }
static void idle_prio_change(sched_runqueue *, task_struct *, int) { BUG(); }

SCHED_CLASS_SECTION(0) constinit const sched_class_ops idle_sched_class = {
    .enqueue = nullptr,
    .dequeue = idle_dequeue_task,
    .yield_current = nullptr,
    .yield_toward = nullptr,
    .wakeup_preempt = idle_wakeup_preempt,
    .pick_next = idle_pick_next,
    .put_prev = idle_put_prev_task,
    .set_next = idle_set_next_task,
    .tick = idle_task_tick,
    .fork_hook = nullptr,
    .dead_hook = nullptr,
    .leave_class = nullptr,
    .enter_class = idle_enter_class,
    .prio_change = idle_prio_change,
    .rr_interval = nullptr,
    .account_current = idle_account_current,
    .group_change = nullptr,
};

static void idle_arch_hook_default() {}
static void idle_arch_enter() {}
static void idle_arch_exit() {}

static inline void idle_polling_set(task_struct *t) { task_flag_set(t, TIF_POLLING_NRFLAG_MASK); }
static inline void idle_polling_clear(task_struct *t) { task_flag_clear(t, TIF_POLLING_NRFLAG_MASK); }

void idle_poll()
{
    // The interrupt that sets the reschedule flag must be able to arrive during the spin.
    arch_local_irq_enable();
    while (!need_resched() && READ_ONCE(idle_force_poll))
        barrier();
}

void idle_default_call()
{
    // From here on nobody watches the flag, so it is tested once more after polling is given up; a
    // request made just before would otherwise be slept through.
    idle_polling_clear(get_current());
    if (need_resched()) {
        arch_local_irq_enable();
        return;
    }
    // Returns with interrupts enabled, after an interrupt or at once.
    ppc_cpu_idle();
}

void idle_loop_run()
{
    task_struct *t = get_current();
    idle_polling_set(t);
    if (need_resched()) {
        idle_polling_clear(t);
        schedule_from_idle();
        return;
    }
    for (;;) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // Masked before the flag is tested, so no wakeup can slip in between the test and the
        // sleep.
        arch_local_irq_disable();
        idle_arch_enter();
        if (READ_ONCE(idle_force_poll)) {
            idle_poll();
        } else if (need_resched()) {
            arch_local_irq_enable();
        } else {
            idle_default_call();
            idle_polling_set(t);
            if (WARN_ON_ONCE(irqs_disabled()))
                arch_local_irq_enable();
        }
        idle_arch_exit();
        if (need_resched())
            break;
    }
    idle_polling_clear(t);
    schedule_from_idle();
}

void idle_startup_entry(int)
{
    idle_arch_hook_default();
    for (;;)
        idle_loop_run();
}

void idle_poll_control(bool enable)
{
    if (enable) {
        // A count, not a switch: polling lasts until each enable has been matched by a disable.
        idle_force_poll++;
    } else {
        idle_force_poll--;
        WARN_ON_ONCE(idle_force_poll < 0);
    }
}

// Injected idle time.
struct idle_inject_rec {
    int done;
    hr_timer timer;
};

hrtimer_restart idle_inject_timer_fire(hr_timer *timer)
{
    idle_inject_rec *rec = container_of(timer, idle_inject_rec, timer);
    WRITE_ONCE(rec->done, 1);
    // Without the flag the idle loop would go on waiting and not return to see that done is set.
    rq_resched_current(&runqueue);
    return HRTIMER_NORESTART;
}

void play_idle_precise(u64 duration_ns, u64)
{
    task_struct *t = get_current();
    // These checks only warn; the idling goes ahead regardless.
    WARN_ON_ONCE(t->policy != SCHED_FIFO);
    WARN_ON_ONCE(t->nr_cpus_allowed != 1);
    WARN_ON_ONCE(!(t->flags & PF_KTHREAD));
    WARN_ON_ONCE(!(t->flags & PF_NO_SETAFFINITY));
    WARN_ON_ONCE(!duration_ns);
    t->flags |= PF_IDLE;
    idle_inject_rec rec;
    rec.done = 0;
    hrtimer_init(&rec.timer, CLOCK_MONOTONIC, HRM_REL | HRM_HARD);
    rec.timer.function = idle_inject_timer_fire;
    hrtimer_start(&rec.timer, (s64)duration_ns, HRM_REL | HRM_PINNED | HRM_HARD);
    // idle_loop_run returns after any reschedule, not just the timer's, so idling resumes until
    // done is set.
    while (!READ_ONCE(rec.done))
        idle_loop_run();
    t->flags &= ~PF_IDLE;
}
