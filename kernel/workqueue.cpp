// Workqueues: queueing, flushing by colour, cancelling, creation and
// destruction. One CPU and no preemption: masking interrupts is the pool
// lock; the pending bit decides who owns an item's next run.
#include "workqueue_internal.h"
#include <morvu/sched.h>
#include <morvu/kthread.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/wait.h>
#include <morvu/moduleparam.h>
#include <morvu/jiffies.h>

// Queues work items on worker pools, waits for them, takes them back, and builds and tears down
// the queues. An item's data word is the shared state: a pool_workqueue pointer while queued,
// afterwards the id of its last pool, plus flags. Whoever turns the pending bit on owns the next
// run. queue_work_irqs_off counts an item under the current colour; pwq_work_done takes it off
// again, admits a held back item and signals flushers. Flushing one item plants a barrier behind
// it, while flushing a queue waits for a colour to run out.
constinit list_head workqueues = LIST_HEAD_INIT(workqueues);
constinit bool wq_online;
static constinit wait_queue wq_cancel_waitq = WAIT_QUEUE_INIT(wq_cancel_waitq);

constinit workqueue *system_wq;
constinit workqueue *system_highpri_wq;
constinit workqueue *system_long_wq;
constinit workqueue *system_unbound_wq;
constinit workqueue *system_freezable_wq;
constinit workqueue *system_power_efficient_wq;
constinit workqueue *system_freezable_power_efficient_wq;

static constinit bool wq_power_efficient;
module_param_named("workqueue", power_efficient, wq_power_efficient, bool, 0444);
static constinit bool wq_disable_numa;
module_param_named("workqueue", disable_numa, wq_disable_numa, bool, 0444);
static constinit bool wq_debug_force_rr_cpu;
module_param_named("workqueue", debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);

// Lives on the stack of a task in flush_workqueue, so it must be off the flusher lists before done
// is completed. A flush_color of -1 means that no colour has been given yet.
struct wq_flusher {
    list_head list;
    int flush_color;
    completion_event done;
};

// Lives on the stack of the flushing task, which may not return before done is completed. task
// lets barrier_waiter name who waits.
struct wq_barrier {
    work_item work;
    completion_event done;
    task_struct *task;
};

// The colours form a ring: after WORK_NR_COLORS - 1 comes 0 again.
static inline int work_next_color(int color) { return (color + 1) % (int)WORK_NR_COLORS; }
static inline unsigned long work_data(const work_item *w) { return __atomic_load_n(&w->data, __ATOMIC_RELAXED); }
// Returns the old bit: false means the caller now owns the item's next run, true that someone else
// does. Test and set are one atomic step, so two callers can't both win.
static inline bool work_test_and_set_pending(work_item *w)
{
    return __atomic_fetch_or(&w->data, WORK_STRUCT_PENDING, __ATOMIC_RELAXED) & WORK_STRUCT_PENDING;
}

// With WORK_STRUCT_PWQ set the word holds a pointer, otherwise the id of the pool the item was
// last on. Null when that id is WORK_OFFQ_POOL_NONE.
kworker_pool *get_work_pool(const work_item *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & ~WORK_STRUCT_FLAG_MASK)->pool;
    unsigned long id = data >> WORK_OFFQ_POOL_SHIFT;
    if (id == WORK_OFFQ_POOL_NONE)
        return nullptr;
    return kworker_pool_by_id((int)id);
}

// Unlike get_work_pool this passes WORK_OFFQ_POOL_NONE through as a number, so the cancel paths
// can store it again without a special case.
int get_work_pool_id(const work_item *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & ~WORK_STRUCT_FLAG_MASK)->pool->id;
    return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

// Pointer and flags share one word, which works because pwq_init insists on addresses whose flag
// bits are zero. extra brings the colour, linked and inactive bits.
static void set_work_pwq(work_item *work, pool_workqueue *pwq, unsigned long extra)
{
    WARN_ON_ONCE(!work_pending(work));
    set_work_data(work, reinterpret_cast<unsigned long>(pwq) | extra | WORK_STRUCT_PWQ | WORK_STRUCT_PENDING);
}

// For an item taken off its list but still owned: the pool id lets a flush find a worker that is
// running it, and the pending bit keeps others from queueing it.
static void set_work_pool_and_keep_pending(work_item *work, int pool_id)
{
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT | WORK_STRUCT_PENDING);
}

static void set_work_pool_and_clear_pending(work_item *work, int pool_id)
{
    WARN_ON_ONCE(!work_pending(work));
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT);
}

static void clear_work_data(work_item *work)
{
    WARN_ON_ONCE(!work_pending(work));
    set_work_data(work, WORK_DATA_INIT);
}

// The cancelling bit belongs to the off-queue layout, so it means nothing while WORK_STRUCT_PWQ is
// set; hence the test of both.
static bool work_is_canceling(const work_item *work)
{
    unsigned long data = work_data(work);
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// The kworker the caller is, in plain process context.
kworker *current_wq_worker()
{
    task_struct *t = get_current();
    if (!in_interrupt() && (t->flags & PF_WQ_WORKER))
        return static_cast<kworker *>(kthread_data(t));
    return nullptr;
}

// True when the caller is itself running an item of wq. While a queue drains, only such chained
// queueing is let through.
static bool is_chained_work(workqueue *wq)
{
    kworker *worker = current_wq_worker();
    return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

void pwq_get(pool_workqueue *pwq)
{
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

// The last reference can go with interrupts masked, whereas pwq_release_work_fn takes mutexes, so
// the release runs as a work item of its own on system_wq.
static void pwq_put_release(pool_workqueue *pwq)
{
    // A per-CPU workqueue's pool_workqueue lives as long as the queue.
    if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
        return;
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &pwq->unbound_release_work);
}

void pwq_put(pool_workqueue *pwq)
{
    if (--pwq->refcnt)
        return;
    pwq_put_release(pwq);
}

void pwq_put_unlocked(pool_workqueue *pwq)
{
    if (!pwq)
        return;
    irq_save_guard irq;
    pwq_put(pwq);
}

// Moves the item and the items linked behind it to the tail of head.
void move_linked_works(work_item *work, list_head *head, work_item **nextp)
{
    for (;;) {
        // Read before the move, which relinks entry. If A and B carry WORK_STRUCT_LINKED and C
        // doesn't, all three move and the walk ends at C; nextp then gives a caller that is
        // walking the list the entry after C, as its own saved one may have moved away.
        list_head *next = work->entry.next;
        list_move_tail(&work->entry, head);
        if (!(work_data(work) & WORK_STRUCT_LINKED)) {
            if (nextp)
                *nextp = container_of(next, work_item, entry);
            return;
        }
        work = container_of(next, work_item, entry);
    }
}

static void pwq_activate_inactive(work_item *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    kworker_pool *pool = pwq->pool;
    if (list_empty(&pool->worklist))
        pool->watchdog_ts = jiffies;
    // Barriers linked behind the item come along, yet nr_active rises by one only, since barriers
    // aren't counted. nr_in_flight stays as it is: the item was counted there when it was queued.
    move_linked_works(work, &pool->worklist, nullptr);
    set_work_data(work, work_data(work) & ~WORK_STRUCT_INACTIVE);
    pwq->nr_active++;
}

static void pwq_activate_first_inactive(pool_workqueue *pwq)
{
    pwq_activate_inactive(list_first_entry(&pwq->inactive_works, work_item, entry));
}

// Ends an item's accounting and drops the reference insert_work took. With max_active 2 and two
// items active, nr_active falls to 1 and the first inactive item brings it back to 2. Barriers
// carry WORK_NO_COLOR, so for them just the reference goes.
void pwq_work_done(pool_workqueue *pwq, int color)
{
    if (color != WORK_NO_COLOR) {
        pwq->nr_in_flight[color]--;
        pwq->nr_active--;
        if (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_inactive(pwq);
        // The last item of the colour being flushed takes this pool_workqueue out of
        // nr_pwqs_to_flush; whichever brings that to zero wakes the first flusher.
        if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
            pwq->flush_color = -1;
            if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
                complete(&pwq->wq->first_flusher->done);
        }
    }
    pwq_put(pwq);
}

// Appends the item at head (before it) and wakes a worker when none runs.
static void insert_work(pool_workqueue *pwq, work_item *work, list_head *head, unsigned long extra)
{
    set_work_pwq(work, pwq, extra);
    list_add_tail(&work->entry, head);
    pwq_get(pwq);
    if (!atomic_read(&pwq->pool->nr_running))
        kworker_wake_first_idle(pwq->pool);
}

// Interrupts disabled, pending already set by the caller. False when the
// item was refused and its pending bit cleared again.
static bool queue_work_irqs_off(int cpu, workqueue *wq, work_item *work)
{
    if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) {
        __atomic_fetch_and(&work->data, ~WORK_STRUCT_PENDING, __ATOMIC_RELAXED);
        return false;
    }
    pool_workqueue *pwq;
retry:
    if (cpu == WORK_CPU_UNBOUND) {
        if (wq_debug_force_rr_cpu)
            pr_warn_once("workqueue: round-robin CPU selection forced, expect performance impact\n");
        cpu = 0;
    }
    if (wq->flags & WQ_UNBOUND)
        pwq = wq->numa_pwq_tbl[0];
    else
        pwq = wq->cpu_pwq;

    // One item never runs twice at once: behind its running instance.
    if (kworker_pool *last_pool = get_work_pool(work); last_pool && last_pool != pwq->pool) {
        kworker *worker = find_worker_executing_work(last_pool, work);
        // The worker must be running the item for this same queue. Borrowing the pool_workqueue of
        // another queue would book the item in the wrong counters, and a flush of wq would miss
        // it.
        if (worker && worker->current_pwq->wq == wq)
            pwq = worker->current_pwq;
    }

    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            cpu = WORK_CPU_UNBOUND;
            goto retry;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
        return true;
    }
    if (WARN_ON_ONCE(!list_empty(&work->entry)))
        return true;

    // Held back items count here as well, so a flush waits for them too. With max_active 1 and
    // three items of one colour queued, nr_in_flight is 3 and nr_active 1, and two items sit on
    // inactive_works.
    pwq->nr_in_flight[pwq->work_color]++;
    unsigned long flags = (unsigned long)pwq->work_color << WORK_STRUCT_COLOR_SHIFT;
    list_head *worklist;
    if (likely(pwq->nr_active < pwq->max_active)) {
        pwq->nr_active++;
        worklist = &pwq->pool->worklist;
        // The list goes from empty to filled, so the stamp starts afresh; the old one would
        // include the time the list stood empty.
        if (list_empty(worklist))
            pwq->pool->watchdog_ts = jiffies;
    } else {
        flags |= WORK_STRUCT_INACTIVE;
        worklist = &pwq->inactive_works;
    }
    insert_work(pwq, work, worklist, flags);
    return true;
}

// Interrupts stay masked from setting the pending bit to linking the item. An interrupt in between
// would find it pending but on no list, and work_grab_pending there could only answer -EAGAIN.
// False means it was already pending or was refused.
bool queue_work_on(int cpu, workqueue *wq, work_item *work)
{
    irq_save_guard irq;
    if (work_test_and_set_pending(work))
        return false;
    return queue_work_irqs_off(cpu, wq, work);
}

// The node number is ignored, as unbound queues use slot 0 of their table here.
bool queue_work_node(int, workqueue *wq, work_item *work)
{
    WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND));
    irq_save_guard irq;
    if (work_test_and_set_pending(work))
        return false;
    return queue_work_irqs_off(WORK_CPU_UNBOUND, wq, work);
}

// The pending bit has been set since the timer was armed, so the item is queued without testing it
// again.
void delayed_work_timer_fn(wheel_timer *timer)
{
    auto *dwork = container_of(timer, delayed_work_item, timer);
    irq_save_guard irq;
    queue_work_irqs_off(dwork->cpu, dwork->wq, &dwork->work);
}

void INIT_DELAYED_WORK(delayed_work_item *dwork, work_func_t func)
{
    INIT_WORK(&dwork->work, func);
    timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_FLAG_IRQSAFE);
    dwork->wq = nullptr;
    dwork->cpu = 0;
}

void INIT_DEFERRABLE_WORK(delayed_work_item *dwork, work_func_t func)
{
    INIT_WORK(&dwork->work, func);
    timer_setup(&dwork->timer, delayed_work_timer_fn, TIMER_FLAG_IRQSAFE | TIMER_FLAG_DEFERRABLE);
    dwork->wq = nullptr;
    dwork->cpu = 0;
}

// The caller holds the pending bit and has interrupts masked. A delay of 0 skips the timer;
// otherwise wq and cpu are kept for the timer function, and the item enters no colour count until
// the timer fires, so flush_workqueue doesn't wait for it.
static bool queue_delayed_work_irqs_off(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay)
{
    wheel_timer *timer = &dwork->timer;
    work_item *work = &dwork->work;
    WARN_ON_ONCE(!wq);
    WARN_ON_ONCE(timer->function != delayed_work_timer_fn);
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&work->entry));
    if (!delay)
        return queue_work_irqs_off(cpu, wq, work);
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = (u32)(jiffies + delay);
    if (cpu == WORK_CPU_UNBOUND)
        add_timer(timer);
    else
        add_timer_on(timer, cpu);
    return true;
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay)
{
    irq_save_guard irq;
    if (work_test_and_set_pending(&dwork->work))
        return false;
    return queue_delayed_work_irqs_off(cpu, wq, dwork, delay);
}

// Takes an item back: 1 it was pending and is now ours (pending kept),
// 0 it was idle and is now ours, -EAGAIN try again, -ENOENT another task
// is cancelling it. Interrupts stay disabled for 1 and 0.
static int work_grab_pending(work_item *work, bool is_dwork, unsigned long *flags)
{
    *flags = arch_local_irq_save();
    // An armed timer stands for a set pending bit; stopping it passes that ownership to the
    // caller.
    if (is_dwork && del_timer(&to_delayed_work(work)->timer))
        return 1;
    if (!work_test_and_set_pending(work))
        return 0;
    kworker_pool *pool = get_work_pool(work);
    if (pool) {
        pool_workqueue *pwq = get_work_pwq(work);
        if (pwq && pwq->pool == pool) {
            unsigned long data = work_data(work);
            // Activated first so that barriers linked behind the item move to the worklist with it
            // instead of staying on inactive_works. It also raises nr_active, which pwq_work_done
            // lowers again.
            if (data & WORK_STRUCT_INACTIVE)
                pwq_activate_inactive(work);
            list_del_init(&work->entry);
            pwq_work_done(pwq, get_work_color(data));
            set_work_pool_and_keep_pending(work, pool->id);
            return 1;
        }
    }
    // The item is pending but on no timer and no list that could be taken from: it is between
    // steps, waits for RCU, or is held by a canceller. Only the last case gives -ENOENT.
    arch_local_irq_restore(*flags);
    if (work_is_canceling(work))
        return -ENOENT;
    return -EAGAIN;
}

// Between tries: an item waiting for an RCU grace period stays -EAGAIN
// until the caller lets a quiescent state happen.
static void grab_retry_pause()
{
    // _cond_resched may switch tasks, so it is left out in interrupt context and with interrupts
    // masked; the caller then simply tries again.
    if (!in_interrupt() && !arch_irqs_disabled())
        (void)_cond_resched();
}

// Takes the item from wherever it is and starts it over with the new delay, relying on the pending
// bit the grab leaves set. True when it was pending before. -ENOENT also turns into true, though
// nothing is queued then.
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work_item *dwork, unsigned long delay)
{
    unsigned long flags;
    int ret;
    for (;;) {
        ret = work_grab_pending(&dwork->work, true, &flags);
        if (ret != -EAGAIN)
            break;
        grab_retry_pause();
    }
    if (likely(ret >= 0)) {
        queue_delayed_work_irqs_off(cpu, wq, dwork, delay);
        arch_local_irq_restore(flags);
    }
    // -ENOENT: someone is cancelling it, which counts as pending.
    return ret;
}

static void rcu_work_rcufn(rcu_callback_node *rcu)
{
    auto *rwork = container_of(rcu, rcu_work_item, rcu);
    irq_save_guard irq;
    queue_work_irqs_off(WORK_CPU_UNBOUND, rwork->wq, &rwork->work);
}

// The pending bit is held through the whole grace period. A second call meanwhile returns false
// and leaves rwork->wq alone, which the callback still has to read.
bool queue_rcu_work(workqueue *wq, rcu_work_item *rwork)
{
    if (work_test_and_set_pending(&rwork->work))
        return false;
    rwork->wq = wq;
    call_rcu(&rwork->rcu, rcu_work_rcufn);
    return true;
}

// Returns 0 when fn has already run and 1 when it was queued. In the second case ew must stay
// allocated until fn runs, since the item is embedded in it.
int execute_in_process_context(work_func_t fn, execute_work *ew)
{
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    queue_work_on(WORK_CPU_UNBOUND, system_wq, &ew->work);
    return 1;
}

// Flushing one item.

static void flush_barrier_fn(work_item *work)
{
    complete(&container_of(work, wq_barrier, work)->done);
}

// The function pointer tells a barrier from ordinary work, so container_of is applied only to
// items that really sit in a wq_barrier.
task_struct *barrier_waiter(work_item *work)
{
    return work->func == flush_barrier_fn ? container_of(work, wq_barrier, work)->task : nullptr;
}

// Warns of waits that can deadlock when memory is short: something reclaim depends on would wait
// for a queue without WQ_MEM_RECLAIM. It only reports; the flush goes ahead.
static void flush_dependency_check(workqueue *target_wq, work_func_t target_func)
{
    if (target_wq->flags & WQ_MEM_RECLAIM)
        return;
    task_struct *t = get_current();
    WARN_ONCE(t->flags & PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%ps",
              t->pid, t->comm, target_wq->name, reinterpret_cast<void *>(target_func));
    kworker *worker = current_wq_worker();
    // The masked comparison holds only with WQ_MEM_RECLAIM set and __WQ_LEGACY clear, so workers
    // of legacy queues raise no warning.
    WARN_ONCE(worker && worker->current_pwq &&
                  (worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM,
              "workqueue: WQ_MEM_RECLAIM %s:%ps is flushing !WQ_MEM_RECLAIM %s:%ps",
              worker ? worker->current_pwq->wq->name : "", worker ? reinterpret_cast<void *>(worker->current_func) : nullptr,
              target_wq->name, reinterpret_cast<void *>(target_func));
}

// Interrupts disabled. Behind target when it is queued, else at the head of
// the worker's scheduled list.
static void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, work_item *target, kworker *worker)
{
    INIT_WORK(&barr->work, flush_barrier_fn);
    set_work_data(&barr->work, work_data(&barr->work) | WORK_STRUCT_PENDING);
    init_completion(&barr->done);
    barr->task = get_current();
    list_head *head;
    unsigned long linked = 0;
    if (worker) {
        // Adding before the first entry puts the barrier at the front, to run right after the
        // current item. With an empty list next is the list head itself, which works the same way.
        head = worker->scheduled.next;
    } else {
        unsigned long tdata = work_data(target);
        head = target->entry.next;
        // The barrier inherits the target's linked bit, so an older chain stays whole. If T is
        // already linked to B1, the new B2 lands between them: T linked, B2 linked, then B1 with
        // the bits it had.
        linked = tdata & WORK_STRUCT_LINKED;
        set_work_data(target, tdata | WORK_STRUCT_LINKED);
    }
    // WORK_NO_COLOR keeps the barrier out of nr_in_flight and nr_active, so it neither holds up a
    // queue flush nor uses a slot of max_active.
    insert_work(pwq, &barr->work, head, (unsigned long)WORK_NO_COLOR << WORK_STRUCT_COLOR_SHIFT | linked);
}

// False means there was nothing to wait for. An item that is only waiting on its timer isn't
// queued yet and isn't waited for; flush_delayed_work deals with that case.
static bool flush_work_common(work_item *work)
{
    if (WARN_ON(!wq_online))
        return false;
    if (WARN_ON(!work->func))
        return false;
    wq_barrier barr;
    {
        // The lookup and the planting of the barrier must not be split, or the item could finish
        // in between. The guard ends with this block because the wait below sleeps.
        irq_save_guard irq;
        kworker_pool *pool = get_work_pool(work);
        if (!pool)
            return false;
        pool_workqueue *pwq = get_work_pwq(work);
        kworker *worker = nullptr;
        if (pwq) {
            if (unlikely(pwq->pool != pool))
                return false;
        } else {
            // The item is on no list, but a worker of its last pool may still be running it.
            worker = find_worker_executing_work(pool, work);
            if (!worker)
                return false;
            pwq = worker->current_pwq;
        }
        flush_dependency_check(pwq->wq, work->func);
        insert_wq_barrier(pwq, &barr, work, worker);
    }
    wait_for_completion(&barr.done);
    return true;
}

bool flush_work(work_item *work) { return flush_work_common(work); }

// Doesn't sit out the delay: an armed timer is stopped and the item queued at once, its pending
// bit still set from arming.
bool flush_delayed_work(delayed_work_item *dwork)
{
    {
        irq_save_guard irq;
        if (del_timer(&dwork->timer))
            queue_work_irqs_off(dwork->cpu, dwork->wq, &dwork->work);
    }
    return flush_work(&dwork->work);
}

bool flush_rcu_work(rcu_work_item *rwork)
{
    if (work_pending(&rwork->work)) {
        // The item may still be waiting for its grace period. rcu_barrier returns once callbacks
        // already registered have run, rcu_work_rcufn among them; only then is the item queued
        // where flush_work can see it.
        rcu_barrier();
        flush_work(&rwork->work);
        return true;
    }
    return flush_work(&rwork->work);
}

// Flushing a workqueue by colours.

static bool flush_prepare_pwqs(workqueue *wq, int flush_color, int work_color)
{
    // Either colour may be -1 to skip its half: flush_color starts the wait for a colour,
    // work_color moves new items on to the next one. The result is true when some pool_workqueue
    // still has items of flush_color.
    bool wait = false;
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        // Starts at 1 so that items finishing during the walk can't bring it to zero early. Two
        // busy pool_workqueues make it 3, and the final drop leaves 2; with none busy that drop
        // reaches 0 and completes the first flusher right here.
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq) {
        irq_save_guard irq;
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            pwq->work_color = work_color;
        }
    }
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

// Waits for the items queued before the call by closing the current colour and waiting for its
// counts to reach zero. If both colours are 0, the first flusher takes 0 and new items get 1; a
// second flusher arriving meanwhile takes 1 and new items get 2. flush_color trails at the oldest
// unfinished colour. The task in first_flusher also passes the role on to those behind it.
void flush_workqueue(workqueue *wq)
{
    wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);
    if (WARN_ON(!wq_online))
        return;

    mutex_lock(&wq->mutex);
    int next_color = work_next_color(wq->work_color);
    // work_color may never catch up with flush_color from behind, because equal colours mean that
    // no flush is outstanding. One colour of the ring therefore stays free.
    if (next_color != wq->flush_color) {
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            // Nothing of this colour is in flight, so the role is given up at once and flush_color
            // follows work_color, which makes the two equal again.
            if (!flush_prepare_pwqs(wq, wq->flush_color, wq->work_color)) {
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->mutex);
                return;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            // Only the colour of new items advances here. Waiting for this flusher's own colour
            // begins when it becomes the first flusher.
            flush_prepare_pwqs(wq, -1, wq->work_color);
        }
    } else {
        // Every colour is in use: wait for one to come free.
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    flush_dependency_check(wq, nullptr);
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);
    // A flusher completed by another one's hand-over is finished here; just the first flusher goes
    // on to do that hand-over itself.
    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;

    mutex_lock(&wq->mutex);
    // Tested again under the mutex: the previous first flusher may have installed this one, found
    // its colour already done, completed it and cleared the pointer.
    if (wq->first_flusher != &this_flusher) {
        mutex_unlock(&wq->mutex);
        return;
    }
    wq->first_flusher = nullptr;
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
    for (;;) {
        wq_flusher *next, *tmp;
        // Flushers from the overflow list can share one colour and finish together. The queue is
        // in colour order, so the first different colour ends the walk.
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);
        if (!list_empty(&wq->flusher_overflow)) {
            // Advancing flush_color has freed a colour, so the overflowed flushers all take the
            // current work colour as one batch and join the queue.
            list_for_each_entry(tmp, &wq->flusher_overflow, list)
                tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_prepare_pwqs(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        list_del_init(&next->list);
        wq->first_flusher = next;
        // True leaves the rest to the new first flusher, which will wake when its colour runs out.
        // False means that colour was already done and its flusher completed, so this task goes on
        // with the next colour.
        if (flush_prepare_pwqs(wq, wq->flush_color, -1))
            break;
        wq->first_flusher = nullptr;
    }
    mutex_unlock(&wq->mutex);
}

// Flushes repeatedly because items may queue further items on the same queue while it drains.
// nr_drainers keeps __WQ_DRAINING set until the last of several draining tasks is through.
void drain_workqueue(workqueue *wq)
{
    unsigned int flush_cnt = 0;
    mutex_lock(&wq->mutex);
    if (!wq->nr_drainers++)
        wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
    for (;;) {
        flush_workqueue(wq);
        mutex_lock(&wq->mutex);
        bool drained = true;
        pool_workqueue *pwq;
        for_each_pwq(pwq, wq) {
            irq_save_guard irq;
            if (pwq->nr_active || !list_empty(&pwq->inactive_works)) {
                drained = false;
                break;
            }
        }
        // Leaves the loop with the mutex held; the code after it needs that for nr_drainers and
        // then unlocks.
        if (drained)
            break;
        ++flush_cnt;
        // Warns at try 10, then at 100, 200 and so on up to 1000, and stays quiet after that while
        // the loop continues.
        if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
        mutex_unlock(&wq->mutex);
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

// Cancelling.

static bool cancel_work_common(work_item *work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    for (;;) {
        ret = work_grab_pending(work, is_dwork, &flags);
        if (ret != -EAGAIN)
            break;
        grab_retry_pause();
    }
    // What remains below zero is -ENOENT: another task is cancelling the item and owns it, and
    // interrupts are already restored.
    if (unlikely(ret < 0))
        return false;
    // The pool id is kept so that a later flush can still find a worker running the item. This
    // path doesn't wait for such a run.
    set_work_pool_and_clear_pending(work, get_work_pool_id(work));
    arch_local_irq_restore(flags);
    return ret;
}

bool cancel_work(work_item *work) { return cancel_work_common(work, false); }
bool cancel_delayed_work(delayed_work_item *dwork) { return cancel_work_common(&dwork->work, true); }

// Cancellers of different items share wq_cancel_waitq, so each waiter notes which item it is
// waiting for.
struct cancel_wait {
    wait_entry wait;
    work_item *work;
};

// key is the item whose cancelling has ended. Waiters for other items return 0 and stay asleep on
// the queue.
static int cancel_wake_fn(wait_entry *wait, unsigned int mode, int sync, void *key)
{
    if (container_of(wait, cancel_wait, wait)->work != key)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// On return the item is neither queued nor running. The pending bit stays set during the flush, so
// the item can't be queued again meanwhile, not even by its own function. A function that calls
// this on its own item would wait for itself without end.
static bool cancel_work_and_wait(work_item *work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = work_grab_pending(work, is_dwork, &flags);
        if (unlikely(ret == -ENOENT)) {
            cancel_wait cwait;
            init_wait_entry(&cwait.wait, 0);
            cwait.wait.callback = cancel_wake_fn;
            cwait.work = work;
            prepare_to_wait(&wq_cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
            // Tested after joining the wait queue, so a cancel that ends just before is noticed
            // here instead of its wake-up being lost.
            if (work_is_canceling(work))
                schedule();
            finish_wait(&wq_cancel_waitq, &cwait.wait);
        } else if (ret == -EAGAIN) {
            grab_retry_pause();
        }
    } while (unlikely(ret < 0));

    // The cancelling bit makes other grabbers get -ENOENT rather than retry, and the pool id lets
    // flush_work_common find a worker that is still running the item.
    set_work_data(work, (unsigned long)get_work_pool_id(work) << WORK_OFFQ_POOL_SHIFT | WORK_OFFQ_CANCELING |
                            WORK_STRUCT_PENDING);
    arch_local_irq_restore(flags);
    if (wq_online)
        flush_work_common(work);
    // Drops the pending and cancelling bits in one store. It has to come before the wake-up, since
    // woken tasks try to grab the item again.
    clear_work_data(work);
    if (waitqueue_active(&wq_cancel_waitq))
        __wake_up(&wq_cancel_waitq, TASK_NORMAL, 0, work);
    return ret;
}

bool cancel_work_sync(work_item *work) { return cancel_work_and_wait(work, false); }
bool cancel_delayed_work_sync(delayed_work_item *dwork) { return cancel_work_and_wait(&dwork->work, true); }

// Queries.

unsigned int work_busy(work_item *work)
{
    unsigned int ret = 0;
    irq_save_guard irq;
    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;
    // An item queued again while it runs can show both bits. The answer is a snapshot and may be
    // out of date once interrupts are back on.
    if (kworker_pool *pool = get_work_pool(work); pool && find_worker_executing_work(pool, work))
        ret |= WORK_BUSY_RUNNING;
    return ret;
}

bool workqueue_congested(int cpu, workqueue *wq)
{
    if (cpu == WORK_CPU_UNBOUND)
        cpu = 0;
    irq_save_guard irq;
    pool_workqueue *pwq = (wq->flags & WQ_UNBOUND) ? wq->numa_pwq_tbl[0] : wq->cpu_pwq;
    // Congested means that max_active is holding items back, not that the pool itself is busy.
    return !list_empty(&pwq->inactive_works);
}

work_item *current_work()
{
    kworker *worker = current_wq_worker();
    return worker ? worker->current_work : nullptr;
}

// Sleeps until fn has run, and frees the item only then because the worker needs it. On -ENOMEM fn
// has not run at all.
int run_work_on_every_cpu(work_func_t fn)
{
    // One CPU: one item.
    auto *works = static_cast<work_item *>(kmalloc(sizeof(work_item), GFP_KERNEL));
    if (!works)
        return -ENOMEM;
    INIT_WORK(works, fn);
    queue_work_on(0, system_wq, works);
    flush_work(works);
    kfree(works);
    return 0;
}

// Creation and destruction.

static void pwq_release_work_fn(work_item *work);

void pwq_init(pool_workqueue *pwq, workqueue *wq, kworker_pool *pool)
{
    // set_work_pwq keeps flags in the low bits of this address, so those bits must be zero.
    BUG_ON(reinterpret_cast<unsigned long>(pwq) & WORK_STRUCT_FLAG_MASK);
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    // The base reference, dropped when the workqueue lets go of it; every queued item adds one
    // more.
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->inactive_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_release_work_fn);
}

// Raising the limit fills the new room at once: from 1 to 3 with one item active and four held
// back, two are let in and two remain. Lowering it recalls nothing; nr_active just sinks as items
// finish.
void pwq_apply_max_active(pool_workqueue *pwq)
{
    workqueue *wq = pwq->wq;
    if (!(wq->flags & WQ_FREEZABLE) && pwq->max_active == wq->saved_max_active)
        return;
    irq_save_guard irq;
    pwq->max_active = wq->saved_max_active;
    bool kick = false;
    while (!list_empty(&pwq->inactive_works) && pwq->nr_active < pwq->max_active) {
        pwq_activate_first_inactive(pwq);
        kick = true;
    }
    if (kick)
        kworker_wake_first_idle(pwq->pool);
}

// The workqueue mutex is held.
void pwq_link(pool_workqueue *pwq)
{
    workqueue *wq = pwq->wq;
    // Linking twice does nothing, so callers needn't check first.
    if (!list_empty(&pwq->pwqs_node))
        return;
    // A late joiner takes over the current colour, because flush_prepare_pwqs expects each linked
    // pool_workqueue to be exactly one step behind the next colour.
    pwq->work_color = wq->work_color;
    pwq_apply_max_active(pwq);
    list_add(&pwq->pwqs_node, &wq->pwqs);
}

// A per-CPU queue's single pool_workqueue goes together with the queue, while unbound ones are
// freed on their own by rcu_free_pwq.
static void rcu_free_wq(rcu_callback_node *rcu)
{
    workqueue *wq = container_of(rcu, workqueue, rcu);
    if (!(wq->flags & WQ_UNBOUND))
        kmem_cache_free(pwq_cache, wq->cpu_pwq);
    else
        wq_attrs_free(wq->unbound_attrs);
    kfree(wq->rescuer);
    kfree(wq);
}

static void rcu_free_pwq(rcu_callback_node *rcu) { kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu)); }

// The pool_workqueue whose removal empties wq->pwqs also frees the workqueue. One that was never
// linked leaves is_last false, so it can't free a queue it didn't belong to yet.
static void pwq_release_work_fn(work_item *work)
{
    pool_workqueue *pwq = container_of(work, pool_workqueue, unbound_release_work);
    workqueue *wq = pwq->wq;
    kworker_pool *pool = pwq->pool;
    bool is_last = false;
    if (!list_empty(&pwq->pwqs_node)) {
        mutex_lock(&wq->mutex);
        list_del_init(&pwq->pwqs_node);
        is_last = list_empty(&wq->pwqs);
        mutex_unlock(&wq->mutex);
    }
    mutex_lock(&wq_pool_mutex);
    kworker_pool_put(pool);
    mutex_unlock(&wq_pool_mutex);
    call_rcu(&pwq->rcu, rcu_free_pwq);
    if (is_last)
        call_rcu(&wq->rcu, rcu_free_wq);
}

// Out of range values are warned about and pulled to the nearest bound, so 0 becomes 1.
// alloc_workqueue replaces 0 by WQ_DFL_ACTIVE before it gets here.
int wq_clamp_max_active(int max_active, const char *name)
{
    if (max_active < 1 || max_active > WQ_MAX_ACTIVE)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, WQ_MAX_ACTIVE);
    return max_active < 1 ? 1 : (max_active > WQ_MAX_ACTIVE ? WQ_MAX_ACTIVE : max_active);
}

static int alloc_and_link_pwqs(workqueue *wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;
    if (!(wq->flags & WQ_UNBOUND)) {
        auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
        if (!pwq)
            return -ENOMEM;
        wq->cpu_pwq = pwq;
        pwq_init(pwq, wq, &cpu_worker_pools[highpri]);
        mutex_lock(&wq->mutex);
        pwq_link(pwq);
        mutex_unlock(&wq->mutex);
        return 0;
    }
    mutex_lock(&wq_pool_mutex);
    int ret;
    if (wq->flags & __WQ_ORDERED) {
        ret = wq_apply_attrs_locked(wq, ordered_wq_attrs[highpri]);
        // An ordered queue may have dfl_pwq as its sole entry, so both neighbours of the list head
        // must be that one. A second pool_workqueue would have its own nr_active and could run
        // another item at the same time.
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
    } else {
        ret = wq_apply_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
    }
    mutex_unlock(&wq_pool_mutex);
    return ret;
}

workqueue *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    // Tested before the power-efficient option can add WQ_UNBOUND, so a queue made unbound by that
    // option with max_active 1 isn't marked as ordered.
    if ((flags & WQ_UNBOUND) && max_active == 1)
        flags |= __WQ_ORDERED;
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;

    auto *wq = static_cast<workqueue *>(kzalloc(sizeof(workqueue), GFP_KERNEL));
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = wq_attrs_alloc();
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }
    va_list args;
    va_start(args, max_active);
    (void)vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    max_active = max_active ? max_active : WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, wq->name);

    wq->flags = flags;
    wq->saved_max_active = max_active;
    __mutex_init(&wq->mutex, "&wq->mutex");
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    // Linked to itself so that destroy_workqueue can unlink a queue that never got onto
    // workqueues, as happens on err_destroy.
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0) {
        // Whatever was linked goes with the record; nothing is in flight.
        if (wq->flags & WQ_UNBOUND) {
            pool_workqueue *pwq = wq->dfl_pwq;
            if (pwq) {
                mutex_lock(&wq_pool_mutex);
                kworker_pool_put(pwq->pool);
                mutex_unlock(&wq_pool_mutex);
                kmem_cache_free(pwq_cache, pwq);
            }
            wq_attrs_free(wq->unbound_attrs);
        } else if (wq->cpu_pwq) {
            kmem_cache_free(pwq_cache, wq->cpu_pwq);
        }
        kfree(wq);
        return nullptr;
    }
    if (wq_online && workqueue_rescuer_init(wq) < 0)
        goto err_destroy;
    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_add(wq))
        goto err_destroy;

    // The pool mutex comes before the queue's own, as in destroy_workqueue; taking them in
    // opposite orders could deadlock.
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    {
        pool_workqueue *pwq;
        for_each_pwq(pwq, wq)
            pwq_apply_max_active(pwq);
    }
    mutex_unlock(&wq->mutex);
    list_add_tail(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;

err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}

// Must run with interrupts masked, as finishing items change these counts. Outside dfl_pwq, any
// reference beyond the base one counts as use.
static bool pwq_busy(pool_workqueue *pwq)
{
    for (int i = 0; i < (int)WORK_NR_COLORS; i++)
        if (pwq->nr_in_flight[i])
            return true;
    if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
        return true;
    if (pwq->nr_active || !list_empty(&pwq->inactive_works))
        return true;
    return false;
}

void destroy_workqueue(workqueue *wq)
{
    workqueue_sysfs_remove(wq);
    drain_workqueue(wq);

    if (wq->rescuer) {
        kworker *rescuer = wq->rescuer;
        {
            irq_save_guard irq;
            // Cleared because rcu_free_wq also frees wq->rescuer; with null there the record isn't
            // freed twice.
            wq->rescuer = nullptr;
        }
        kthread_stop(rescuer->task);
        kfree(rescuer);
    }

    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq) {
        bool busy;
        {
            irq_save_guard irq;
            busy = pwq_busy(pwq);
        }
        // A queue still in use after draining is reported and left allocated and on the list,
        // since freeing it would pull memory from under its items.
        if (busy) {
            WARN_ON(true);
            pr_warn("%s: %s has the following busy pwq\n", "destroy_workqueue", wq->name);
            {
                irq_save_guard irq;
                pwq_dump(pwq);
            }
            mutex_unlock(&wq->mutex);
            mutex_unlock(&wq_pool_mutex);
            workqueues_dump_busy();
            return;
        }
    }
    mutex_unlock(&wq->mutex);
    list_del_init(&wq->list);
    mutex_unlock(&wq_pool_mutex);

    if (!(wq->flags & WQ_UNBOUND)) {
        call_rcu(&wq->rcu, rcu_free_wq);
        return;
    }
    pool_workqueue *node_pwq, *dfl;
    {
        // Both pointers are detached before their references are dropped. After the puts below wq
        // may no longer be touched, as the release work can free it.
        irq_save_guard irq;
        node_pwq = wq->numa_pwq_tbl[0];
        wq->numa_pwq_tbl[0] = nullptr;
        dfl = wq->dfl_pwq;
        wq->dfl_pwq = nullptr;
    }
    // The last reference releases them, and the workqueue after the last.
    pwq_put_unlocked(node_pwq);
    pwq_put_unlocked(dfl);
}

// Changing the limit gives up strict ordering, hence __WQ_ORDERED is cleared; queues with
// __WQ_ORDERED_EXPLICIT are refused with a warning. Held back items that now fit start at once
// through pwq_apply_max_active.
void workqueue_set_max_active(workqueue *wq, int max_active)
{
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return;
    max_active = wq_clamp_max_active(max_active, wq->name);
    mutex_lock(&wq->mutex);
    wq->flags &= ~__WQ_ORDERED;
    wq->saved_max_active = max_active;
    pool_workqueue *pwq;
    for_each_pwq(pwq, wq)
        pwq_apply_max_active(pwq);
    mutex_unlock(&wq->mutex);
}
