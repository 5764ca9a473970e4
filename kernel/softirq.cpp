// Softirqs and tasklets: the ten deferred-work vectors, run on the way out
// of the outermost hard interrupt, at the end of a bottom-half section, or
// in ksoftirqd; hard-interrupt entry and exit accounting.
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/sched.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/kthread.h>
#include <morvu/smpboot.h>
#include <morvu/cpuhotplug.h>

namespace {
// Keeps one word of pending bits and a table of handlers: raising a vector sets its bit, and a
// later pass takes the whole word and calls the handlers in rising bit order. Interrupt exit and
// the ksoftirqd thread make that pass through softirq_run_handlers, which hands the remainder to
// the thread when it goes on too long. Tasklets sit on top as two linked lists, each drained by
// the handler of its own vector. The pending word and the lists rely on interrupts being off while
// they change, and softirq_boot_init must run before the first tasklet is queued.
constexpr unsigned int TASK_STATE_RUNNING = 0;
constexpr unsigned int MAX_SOFTIRQ_RESTART = 10;
constexpr u32 TASKLET_VECTORS = (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ);

softirq_action softirq_vec[NR_SOFTIRQS];

struct tasklet_head {
    tasklet *head;
    tasklet **tail;
};
tasklet_head tasklet_vec;
tasklet_head tasklet_hi_vec;
} // namespace

constinit const char *const softirq_names[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

// Null until the per-CPU thread service creates the thread.
constinit task_struct *ksoftirqd = nullptr;

u32 softirq_pending_mask() { return irq_stat.__softirq_pending; }

static bool thread_should_park(task_struct *tsk) { return __kthread_should_park(tsk); }

// Does nothing while the thread does not exist yet; the pending bits stay set, so the work waits
// for a later pass instead of being lost.
static void wakeup_softirqd()
{
    task_struct *tsk = ksoftirqd;
    if (tsk && tsk->state != TASK_STATE_RUNNING)
        wake_up_process(tsk);
}

// ksoftirqd is already on it: only for non-tasklet work.
static bool ksoftirqd_running(u32 pending)
{
    task_struct *tsk = ksoftirqd;
    if (pending & TASKLET_VECTORS)
        return false;
    // A thread asked to park may not get to the work, so it does not count as running.
    return tsk && tsk->state == TASK_STATE_RUNNING && !thread_should_park(tsk);
}

void softirq_register_action(unsigned int nr, void (*action)(softirq_action *))
{
    softirq_vec[nr].action = action;
}

// The update is a read, an OR and a write: an interrupt that raised another vector in between
// would lose its bit. The tasklet code therefore calls this with interrupts off.
void softirq_mark_pending(unsigned int nr) { irq_stat.__softirq_pending |= 1u << nr; }

// The caller must have interrupts off. Inside an interrupt or a bottom-half section the way out
// will find the bit; elsewhere no such exit is coming, so the thread is woken.
void softirq_raise_irqs_off(unsigned int nr)
{
    softirq_mark_pending(nr);
    if (!in_interrupt())
        wakeup_softirqd();
}

void softirq_raise(unsigned int nr)
{
    irq_save_guard g;
    softirq_raise_irqs_off(nr);
}

// Enter with interrupts off; they are on while handlers run and off again on return. Works through
// snapshots of the pending word until it stays empty or a limit is reached.
void softirq_run_handlers()
{
    // The time limit ends when jiffies next moves, so it is at most one tick and shorter when the
    // call starts late in a tick.
    unsigned long end = jiffies + 1;
    u32 pending = irq_stat.__softirq_pending;
    task_struct *cur = get_current();
    unsigned int old_flags = cur ? cur->flags : 0;
    // Handlers borrow whatever task was running, and its right to use memory reserves must not
    // pass to them.
    if (cur)
        cur->flags &= ~PF_MEMALLOC;

    preempt_count_add(SOFTIRQ_OFFSET);
    unsigned int passes_left = MAX_SOFTIRQ_RESTART;

    for (;;) {
        // Cleared before interrupts come on: a vector raised from here on sets a fresh bit for the
        // next pass, whereas a later clear would wipe it out.
        irq_stat.__softirq_pending = 0;
        local_irq_enable();

        for (u32 bits = pending; bits;) {
            unsigned int nr = (unsigned int)__builtin_ctz(bits);
            // Drops the lowest set bit: pending 0x0a runs vector 1, leaves 0x08, then runs vector
            // 3 and leaves 0.
            bits &= bits - 1;
            softirq_action *h = &softirq_vec[nr];
            kstat.softirqs[nr]++;
            unsigned int prev = preempt_count();
            if (h->action)
                h->action(h);
            // A handler that returns with an unbalanced count is reported and the old count put
            // back, so the imbalance does not carry over to later handlers or the interrupted
            // task.
            if (unlikely(prev != preempt_count())) {
                pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
                       nr, softirq_names[nr], reinterpret_cast<void *>(h->action), prev, preempt_count());
                preempt_count_set(prev);
            }
        }

        if (cur && cur == ksoftirqd)
            rcu_note_quiescent();

        local_irq_disable();
        pending = irq_stat.__softirq_pending;
        if (!pending)
            break;
        // The counter starts at 10 and is decremented before it is tested, so the tenth pass is
        // the last. Bits still pending then stay set for the thread.
        if (time_before(jiffies, end) && !need_resched() && --passes_left) {
            continue;
        }
        wakeup_softirqd();
        break;
    }

    preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
    // Restores just the one bit; other flags changed in the meantime keep their new values.
    if (cur)
        cur->flags = (cur->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void softirq_run_pending()
{
    if (in_interrupt())
        return;
    irq_save_guard g;
    u32 pending = irq_stat.__softirq_pending;
    if (pending && !ksoftirqd_running(pending))
        ppc_softirq_on_own_stack();
}

void hardirq_enter()
{
    task_struct *cur = get_current();
    if (cur && task_is_idle_thread(cur) && !in_interrupt()) {
        // Keep softirqs from running off the tick hook's back.
        preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
        tick_irq_enter_hook();
        // This variant does not run pending work, which is left for hardirq_exit.
        _local_bh_enable();
    }
    preempt_count_add(HARDIRQ_OFFSET);
}

void hardirq_exit_softirqs()
{
    if (ksoftirqd_running(irq_stat.__softirq_pending))
        return;
    if (!force_irqthreads)
        softirq_run_handlers();
    else
        wakeup_softirqd();
}

void hardirq_exit()
{
    preempt_count_sub(HARDIRQ_OFFSET);
    // This interrupt's own share of the count is already gone, so a true in_interrupt() means it
    // was nested or hit a softirq or bottom-half section; that outer context picks up the bits.
    if (in_interrupt() || !irq_stat.__softirq_pending)
        return;
    hardirq_exit_softirqs();
}

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
    WARN_ON_ONCE(in_hardirq());
    // One count is held back so the task cannot be preempted between leaving the section and
    // running the pending work. With cnt 0x200, 0x1ff goes now and the last 1 at the end.
    preempt_count_sub(cnt - 1);
    if (unlikely(!in_interrupt() && irq_stat.__softirq_pending))
        softirq_run_pending();
    preempt_count_sub(1);
}

void _local_bh_enable()
{
    WARN_ON_ONCE(in_hardirq());
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

// Tasklets.

void tasklet_init(tasklet *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->use_callback = false;
    t->func = func;
    t->data = data;
}

void tasklet_setup(tasklet *t, void (*callback)(tasklet *))
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->use_callback = true;
    t->callback = callback;
    t->data = 0;
}

// Appends through tail, which points at the last next field, or at head when the list is empty. A
// tasklet has a single link, so it must not be queued already.
static void tasklet_queue(tasklet_head *list, tasklet *t, unsigned int nr)
{
    irq_save_guard g;
    t->next = nullptr;
    *list->tail = t;
    list->tail = &t->next;
    softirq_mark_pending(nr);
    if (!in_interrupt())
        wakeup_softirqd();
}

void __tasklet_schedule(tasklet *t) { tasklet_queue(&tasklet_vec, t, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet *t) { tasklet_queue(&tasklet_hi_vec, t, HI_SOFTIRQ); }

static void tasklet_run_list(tasklet_head *list, unsigned int nr)
{
    tasklet *t;
    local_irq_disable();
    // Takes the whole list and leaves an empty one, so tasklets queued meanwhile wait for a later
    // pass and this walk ends.
    t = list->head;
    list->head = nullptr;
    list->tail = &list->head;
    local_irq_enable();

    while (t) {
        // Read first, because requeueing t here or from its own callback overwrites the link.
        tasklet *next = t->next;
        if (atomic_read(&t->count)) {
            // Disabled: back to the tail, its vector stays pending.
            local_irq_disable();
            t->next = nullptr;
            *list->tail = t;
            list->tail = &t->next;
            softirq_mark_pending(nr);
            local_irq_enable();
        } else {
            // Cleared before the call so that the callback can schedule its own tasklet again. A
            // queued tasklet without the bit is treated as a fatal bug.
            if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
                BUG();
            if (t->use_callback)
                t->callback(t);
            else
                t->func(t->data);
        }
        t = next;
    }
}

static void tasklet_softirq_action(softirq_action *) { tasklet_run_list(&tasklet_vec, TASKLET_SOFTIRQ); }
static void tasklet_hi_softirq_action(softirq_action *) { tasklet_run_list(&tasklet_hi_vec, HI_SOFTIRQ); }

void tasklet_kill(tasklet *t)
{
    if (in_interrupt()) {
        pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
        // Nothing can run it before this context ends: waiting would never
        // return, so a scheduled tasklet is left as it is.
        if (test_bit(TASKLET_STATE_SCHED, &t->state))
            return;
    }
    // Takes the scheduled bit for itself, yielding until a pending run has cleared it. A disabled
    // tasklet keeps its bit, so the wait lasts until it is enabled and run.
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do
            yield();
        while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// ksoftirqd: the per-CPU thread service sleeps, wakes, parks and stops it.
static int softirq_thread_has_work(unsigned int) { return irq_stat.__softirq_pending != 0; }

static void softirq_thread_run(unsigned int)
{
    local_irq_disable();
    // Tested again with interrupts off, since an interrupt exit may have drained the word after
    // the thread was told there was work.
    if (irq_stat.__softirq_pending) {
        softirq_run_handlers();
        local_irq_enable();
        (void)_cond_resched();
        return;
    }
    local_irq_enable();
}

static constinit percpu_thread_desc softirq_thread_desc = {
    .store = &ksoftirqd,
    .list = {},
    .thread_should_run = softirq_thread_has_work,
    .thread_fn = softirq_thread_run,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = 0,
    .thread_comm = "ksoftirqd/%u",
};

static int __init softirq_threads_start()
{
    BUG_ON(cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, nullptr) < 0);
    BUG_ON(smpboot_register_percpu_thread(&softirq_thread_desc));
    return 0;
}
early_startup_call(softirq_threads_start);

void softirq_boot_init()
{
    // An empty list has tail pointing at its own head; with a null tail the first append would
    // write through a null pointer.
    tasklet_vec.head = nullptr;
    tasklet_vec.tail = &tasklet_vec.head;
    tasklet_hi_vec.head = nullptr;
    tasklet_hi_vec.tail = &tasklet_hi_vec.head;
    softirq_register_action(TASKLET_SOFTIRQ, tasklet_softirq_action);
    softirq_register_action(HI_SOFTIRQ, tasklet_hi_softirq_action);
}

// Start-up hooks of the descriptor table.
int irq_probe_count_default() { return 16; }
int irq_arch_early_init_default() { return 0; }
unsigned int irq_dyn_lower_bound(unsigned int from) { return from; }

