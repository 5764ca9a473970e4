// Worker pools and their kworker threads: concurrency management, the
// manager, idle retirement, rescuers, unbound pools and their attributes,
// the dumps and the start-up of the machinery.
#include "workqueue_internal.h"
#include <morvu/sched.h>
#include <morvu/kthread.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/jiffies.h>
#include <morvu/maccess.h>
#include <morvu/kstrtox.h>
#include <morvu/rcuwait.h>
#include <morvu/mm.h>

// Runs queued items on kworker threads and tries to keep just enough of them awake in each pool. A
// woken kworker leaves the idle list, makes sure another idle one remains, creating it as manager
// if need be, then processes items until the worklist is empty or enough others run. The scheduler
// hooks keep nr_running right as kworkers sleep and wake, and when creation stalls the mayday
// timer calls in rescuers. Unbound pools are shared by reference count under wq_pool_mutex.
// workqueue_boot_init must come before workqueue_start_workers, which creates the first kworkers.
constinit DEFINE_MUTEX(wq_pool_mutex);
// Guards the workers lists, detach_completion and changes of PF_WQ_WORKER. A kworker clears that
// flag under this mutex before it frees its record, so a holder that sees the flag set can use the
// record.
static constinit DEFINE_MUTEX(wq_attach_mutex);
constinit kmem_cache *pwq_cache;
constinit kworker_pool cpu_worker_pools[2] = {};
constinit wq_pool_attrs *unbound_std_wq_attrs[2];
constinit wq_pool_attrs *ordered_wq_attrs[2];
constinit bool kworker_create_fail;

static constinit idr kworker_pool_ids = {};
// The 64 buckets match the 6-bit result of wqattrs_hash.
static constinit hlist_head unbound_pool_hash[64] = {};
static constinit unsigned long wq_unbound_cpumask;
// One waiter is enough: only kworker_pool_put waits here, and it runs with wq_pool_mutex held.
static constinit rcuwait manager_wait = {};

// One CPU: the possible mask is CPU 0.
static constexpr unsigned long wq_possible_cpus = 1;

static void kworker_idle_timeout(wheel_timer *t);
static void kworker_mayday_timer_fn(wheel_timer *t);
static int kworker_thread_fn(void *arg);

kworker_pool *kworker_pool_by_id(int id) { return static_cast<kworker_pool *>(idr_find(&kworker_pool_ids, (unsigned long)id)); }

// Multiplies the address, less its low 4 bits, and keeps the top 6 bits of the 32-bit product,
// which gives a bucket from 0 to 63.
static inline unsigned int busy_hash_of(const work_item *work)
{
    return (u32)(reinterpret_cast<unsigned long>(work) >> 4) * 0x61c88647u >> (32 - BUSY_WORKER_HASH_ORDER);
}

// Compares the function as well as the address, because an item may be freed by its own function
// and the memory reused for another item while the first call still runs. Interrupts must be
// disabled so the bucket can't change.
kworker *find_worker_executing_work(kworker_pool *pool, work_item *work)
{
    kworker *worker;
    hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_of(work)], hentry)
        if (worker->current_work == work && worker->current_func == work->func)
            return worker;
    return nullptr;
}

// Pending items need another kworker only when none is running. In an unbound pool nr_running
// stays 0, so this is true whenever the worklist is not empty.
static inline bool need_more_worker(kworker_pool *pool)
{
    return !list_empty(&pool->worklist) && !atomic_read(&pool->nr_running);
}
static inline bool may_start_working(kworker_pool *pool) { return pool->nr_idle; }
// Asked by a kworker that counts itself in nr_running, hence <= 1 and not 0: it goes on while it
// is the only one running.
static inline bool keep_working(kworker_pool *pool)
{
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
static inline bool need_to_create_worker(kworker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

// The manager has left the idle list but is counted as idle here. With 20 kworkers and 6 idle, (6
// - 2) * 4 = 16 >= 14 busy, so one can go; with 19 and 5 idle, 12 < 14 and the rest stay.
static bool too_many_workers(kworker_pool *pool)
{
    bool managing = pool->flags & POOL_MANAGER_ACTIVE;
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > MIN_IDLE_WORKERS && (nr_idle - MIN_IDLE_WORKERS) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

// Takes the head of the list, the kworker that went idle last. It stays on the list until it runs
// and removes itself, so repeated calls before that wake the same one.
void kworker_wake_first_idle(kworker_pool *pool)
{
    if (list_empty(&pool->idle_list))
        return;
    wake_up_process(list_first_entry(&pool->idle_list, kworker, entry)->task);
}

// nr_running drops only on the step from no WORKER_NOT_RUNNING bit to the first one. Adding
// CPU_INTENSIVE to a kworker that already has UNBOUND changes nothing.
static void worker_set_flags(kworker *worker, unsigned int flags)
{
    if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
        atomic_dec(&worker->pool->nr_running);
    worker->flags |= flags;
}

// The reverse of worker_set_flags: nr_running rises only when the last WORKER_NOT_RUNNING bit
// goes. Clearing PREP on an unbound kworker leaves UNBOUND, so the count stays as it is.
static void worker_clr_flags(kworker *worker, unsigned int flags)
{
    unsigned int oflags = worker->flags;
    worker->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
        atomic_inc(&worker->pool->nr_running);
}

// Needs interrupts disabled. The kworker should already be out of nr_running, normally through
// PREP, since WORKER_IDLE does not take it out.
static void kworker_go_idle(kworker *worker)
{
    kworker_pool *pool = worker->pool;
    // The shared link is free in two forms: a list node pointing to itself, or null hash pointers
    // left by hlist_del_init. Anything else means the kworker is still linked somewhere.
    if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
        WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
        return;
    worker_set_flags(worker, WORKER_IDLE);
    pool->nr_idle++;
    worker->last_active = jiffies;
    // Added at the head, so the tail is the kworker that has been idle longest;
    // kworker_idle_timeout relies on this order.
    list_add(&worker->entry, &pool->idle_list);
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
    // When every kworker of a CPU pool is idle, a count above 0 would keep need_more_worker false
    // and leave pending items waiting.
    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
                 atomic_read(&pool->nr_running));
}

static void kworker_leave_idle(kworker *worker)
{
    if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
        return;
    worker_clr_flags(worker, WORKER_IDLE);
    worker->pool->nr_idle--;
    list_del_init(&worker->entry);
}

// Starts with PREP set, so a new kworker is outside nr_running until kworker_thread_fn clears it.
// A rescuer keeps PREP for its whole life.
static kworker *kworker_alloc()
{
    auto *worker = static_cast<kworker *>(kzalloc(sizeof(kworker), GFP_KERNEL));
    if (!worker)
        return nullptr;
    INIT_LIST_HEAD(&worker->entry);
    INIT_LIST_HEAD(&worker->scheduled);
    INIT_LIST_HEAD(&worker->node);
    worker->flags = WORKER_PREP;
    worker->current_color = -1;
    return worker;
}

// Also used by rescuers, which attach to one pool after another.
static void kworker_attach(kworker *worker, kworker_pool *pool)
{
    mutex_lock(&wq_attach_mutex);
    // Sets the flag directly: worker_set_flags would use worker->pool, which is not set yet, and
    // PREP already keeps the kworker out of nr_running.
    if (pool->flags & POOL_DISASSOCIATED)
        worker->flags |= WORKER_UNBOUND;
    list_add_tail(&worker->node, &pool->workers);
    worker->pool = pool;
    mutex_unlock(&wq_attach_mutex);
}

static void kworker_detach(kworker *worker)
{
    kworker_pool *pool = worker->pool;
    completion_event *detach_completion = nullptr;
    mutex_lock(&wq_attach_mutex);
    list_del_init(&worker->node);
    worker->pool = nullptr;
    if (list_empty(&pool->workers) && pool->detach_completion)
        detach_completion = pool->detach_completion;
    // With the list empty and the mutex free, kworker_pool_put can go on and free the pool, so
    // pool must not be used below this point.
    mutex_unlock(&wq_attach_mutex);
    worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
    if (detach_completion)
        complete(detach_completion);
}

// Returns a kworker that is attached, idle and already woken, or null with the id and record given
// back. It may sleep, so interrupts must be enabled on entry.
kworker *kworker_create(kworker_pool *pool)
{
    if (kworker_create_fail)
        return nullptr;
    int id = ida_alloc(&pool->worker_ida, GFP_KERNEL);
    if (id < 0)
        return nullptr;
    kworker *worker = kworker_alloc();
    if (!worker) {
        ida_free(&pool->worker_ida, (unsigned int)id);
        return nullptr;
    }
    worker->id = id;
    char id_buf[16];
    // Kworker 3 of CPU 0's high priority pool becomes "kworker/0:3H"; kworker 0 of unbound pool 2
    // becomes "kworker/u2:0".
    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
    task_struct *task = kthread_create_on_node(kworker_thread_fn, worker, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(task)) {
        ida_free(&pool->worker_ida, (unsigned int)id);
        kfree(worker);
        return nullptr;
    }
    worker->task = task;
    set_user_nice(task, pool->attrs->nice);
    kthread_bind_to_mask(task, pool->attrs->cpumask);
    // The new thread does not run before wake_up_process, and it reads worker->pool first thing,
    // so attaching has to come before the wake-up.
    kworker_attach(worker, pool);
    irq_save_guard irq;
    pool->nr_workers++;
    // The thread's first act is kworker_leave_idle, so it must be idle and counted before it runs.
    kworker_go_idle(worker);
    wake_up_process(task);
    return worker;
}

// Needs interrupts disabled and an idle kworker. It only takes the kworker out of the counts and
// marks it; the thread sees WORKER_DIE when it wakes, detaches and frees its own record.
static void kworker_destroy(kworker *worker)
{
    kworker_pool *pool = worker->pool;
    if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
        WARN_ON(!(worker->flags & WORKER_IDLE)))
        return;
    pool->nr_workers--;
    pool->nr_idle--;
    list_del_init(&worker->entry);
    worker->flags |= WORKER_DIE;
    wake_up_process(worker->task);
}

static void kworker_idle_timeout(wheel_timer *t)
{
    kworker_pool *pool = container_of(t, kworker_pool, idle_timer);
    irq_save_guard irq;
    // Retires from the tail, the longest idle first. If even that one has not been idle for the
    // full timeout, the timer is set for the moment it will have been.
    while (too_many_workers(pool)) {
        kworker *worker = list_last_entry(&pool->idle_list, kworker, entry);
        unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        kworker_destroy(worker);
    }
}

static void send_mayday(work_item *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    workqueue *wq = pwq->wq;
    if (!wq->rescuer)
        return;
    // Many items of one pool_workqueue may ask for help, but it is queued once. The reference
    // keeps it alive until the rescuer has served it.
    if (list_empty(&pwq->mayday_node)) {
        pwq_get(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

// Runs while a manager is trying to create a kworker. It asks for help for each pending item, then
// sets itself again; maybe_create_worker stops it.
static void kworker_mayday_timer_fn(wheel_timer *t)
{
    kworker_pool *pool = container_of(t, kworker_pool, mayday_timer);
    {
        irq_save_guard irq;
        if (need_to_create_worker(pool)) {
            work_item *work;
            list_for_each_entry(work, &pool->worklist, entry)
                send_mayday(work);
        }
    }
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Interrupts disabled on entry and exit; enabled while creating.
static void maybe_create_worker(kworker_pool *pool)
{
    // Creating a kworker sleeps, so interrupts are enabled meanwhile and the state of the pool can
    // change. The need is therefore checked again once they are off, and the whole attempt repeats
    // if it is still there.
    for (;;) {
        arch_local_irq_enable();
        // If creation takes longer than this, rescuers are called so that items needed to free
        // memory can still run.
        mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
        for (;;) {
            if (kworker_create(pool) || !need_to_create_worker(pool))
                break;
            set_current_state(TASK_INTERRUPTIBLE);
            (void)schedule_timeout(CREATE_COOLDOWN);
            if (!need_to_create_worker(pool))
                break;
        }
        // Waits for a running handler, so it comes before interrupts are disabled.
        timer_delete_sync(&pool->mayday_timer);
        arch_local_irq_disable();
        if (!need_to_create_worker(pool))
            return;
    }
}

// Returns false if another kworker is already managing, and the caller then starts on items
// without a spare. True means interrupts were enabled in between, so the caller must check the
// pool again.
static bool manage_workers(kworker *worker)
{
    kworker_pool *pool = worker->pool;
    if (pool->flags & POOL_MANAGER_ACTIVE)
        return false;
    pool->flags |= POOL_MANAGER_ACTIVE;
    pool->manager = worker;
    maybe_create_worker(pool);
    pool->manager = nullptr;
    // The flag has to be clear before the wake-up, or a waiting kworker_pool_put would see it
    // still set and go back to sleep.
    pool->flags &= ~POOL_MANAGER_ACTIVE;
    (void)rcuwait_wake_up(&manager_wait);
    return true;
}

// Interrupts disabled on entry and exit.
void kworker_process_one(kworker *worker, work_item *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    kworker_pool *pool = worker->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

    // If the same item is still running on another kworker of this pool, it goes to that one's
    // scheduled list, with any items linked to it. It then runs after the current call, never
    // alongside it.
    if (kworker *collision = find_worker_executing_work(pool, work)) {
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }
    hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_of(work)]);
    worker->current_work = work;
    worker->current_func = work->func;
    worker->current_pwq = pwq;
    // Read before set_work_data below overwrites the word, which takes the colour and the pending
    // bit with it.
    unsigned long data = __atomic_load_n(&work->data, __ATOMIC_RELAXED);
    worker->current_color = get_work_color(data);
    (void)strscpy(worker->desc, pwq->wq->name, WORKER_DESC_LEN);
    list_del_init(&work->entry);
    // Leaves nr_running for the length of the call, so the check below can wake another kworker
    // and a long computation does not hold up the pool.
    if (unlikely(cpu_intensive))
        worker_set_flags(worker, WORKER_CPU_INTENSIVE);
    // In an unbound pool each kworker that starts an item wakes the next one while items are left.
    // A normal kworker of a CPU pool counts as running here, so it wakes nobody.
    if (need_more_worker(pool))
        kworker_wake_first_idle(pool);
    WARN_ON_ONCE(!(data & WORK_STRUCT_PENDING));
    // Clears the pending bit before the function runs, so the item can be queued again from that
    // moment, even by its own function. The pool id left in the word tells where it last ran.
    set_work_data(work, (unsigned long)pool->id << WORK_OFFQ_POOL_SHIFT);
    arch_local_irq_enable();

    // The function may free the item, so work is not touched after this call; what is needed later
    // was copied to pwq and to the worker.
    worker->current_func(work);

    // A function must return with the preemption count at 0. The report names the function, which
    // current_func still holds.
    if (unlikely(preempt_count() != 0)) {
        task_struct *t = get_current();
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %ps\n", t->comm,
               preempt_count(), task_pid_nr(t), reinterpret_cast<void *>(worker->current_func));
        dump_stack();
    }
    (void)_cond_resched();
    arch_local_irq_disable();
    if (unlikely(cpu_intensive))
        worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
    worker->last_func = worker->current_func;
    hlist_del_init(&worker->hentry);
    worker->current_work = nullptr;
    worker->current_func = nullptr;
    worker->current_pwq = nullptr;
    int color = worker->current_color;
    worker->current_color = -1;
    // Comes last, with the pool_workqueue taken from the local copy, because the worker's own
    // fields are already cleared for the next item.
    pwq_work_done(pwq, color);
}

// Takes the head afresh each time, since interrupts are enabled during each item and more can be
// added to the list meanwhile.
void kworker_process_scheduled(kworker *worker)
{
    while (!list_empty(&worker->scheduled))
        kworker_process_one(worker, list_first_entry(&worker->scheduled, work_item, entry));
}

static void set_pf_worker(bool val)
{
    mutex_lock(&wq_attach_mutex);
    if (val)
        get_current()->flags |= PF_WQ_WORKER;
    else
        get_current()->flags &= ~PF_WQ_WORKER;
    mutex_unlock(&wq_attach_mutex);
}

// Each wake-up runs the outer loop once: die if told to, otherwise leave the idle list, work as
// long as needed, go idle and sleep.
static int kworker_thread_fn(void *arg)
{
    auto *worker = static_cast<kworker *>(arg);
    kworker_pool *pool = worker->pool;
    set_pf_worker(true);
    for (;;) {
        arch_local_irq_disable();
        if (unlikely(worker->flags & WORKER_DIE)) {
            arch_local_irq_enable();
            WARN_ON_ONCE(!list_empty(&worker->entry));
            // The flag goes before the record is freed, so that neither the scheduler hooks nor
            // worker_comm_format follow a stale pointer.
            set_pf_worker(false);
            (void)strscpy_pad(worker->task->comm, "kworker/dying", sizeof(worker->task->comm));
            // The id is given back while this thread is still attached, as the pool may be freed
            // once it has detached.
            ida_free(&pool->worker_ida, (unsigned int)worker->id);
            kworker_detach(worker);
            kfree(worker);
            return 0;
        }
        kworker_leave_idle(worker);
        for (;;) {
            if (!need_more_worker(pool))
                break;
            // Before starting on items there should be one more idle kworker, ready to take over
            // if this one blocks. After managing, the checks start over.
            if (unlikely(!may_start_working(pool)) && manage_workers(worker))
                continue;
            WARN_ON_ONCE(!list_empty(&worker->scheduled));
            // From here the kworker counts in nr_running, unless it is unbound.
            worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);
            do {
                work_item *work = list_first_entry(&pool->worklist, work_item, entry);
                pool->watchdog_ts = jiffies;
                // An item with the LINKED bit is followed by others that must run after it on the
                // same kworker, so the whole series moves to scheduled first. A single item skips
                // that step, but others may be scheduled behind it while it runs.
                if (likely(!(__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_LINKED))) {
                    kworker_process_one(worker, work);
                    if (unlikely(!list_empty(&worker->scheduled)))
                        kworker_process_scheduled(worker);
                } else {
                    move_linked_works(work, &worker->scheduled, nullptr);
                    kworker_process_scheduled(worker);
                }
            } while (keep_working(pool));
            // Leaves nr_running before going idle.
            worker_set_flags(worker, WORKER_PREP);
            break;
        }
        kworker_go_idle(worker);
        // Set before interrupts are enabled, so a wake-up arriving before schedule() makes the
        // task runnable again and is not lost.
        set_current_state(TASK_IDLE);
        arch_local_irq_enable();
        schedule();
    }
}

// Concurrency management, from schedule() for tasks with PF_WQ_WORKER.

void worker_note_sleeping(task_struct *task)
{
    auto *worker = static_cast<kworker *>(kthread_data(task));
    // A kworker with a WORKER_NOT_RUNNING bit was never in the count, so there is nothing to take
    // out.
    if (worker->flags & WORKER_NOT_RUNNING || worker->sleeping)
        return;
    worker->sleeping = 1;
    irq_save_guard irq;
    kworker_pool *pool = worker->pool;
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
        kworker_wake_first_idle(pool);
}

// Undoes worker_note_sleeping. Without the sleeping mark nothing was subtracted, so nothing is
// added.
void worker_mark_running(task_struct *task)
{
    auto *worker = static_cast<kworker *>(kthread_data(task));
    if (!worker->sleeping)
        return;
    if (!(worker->flags & WORKER_NOT_RUNNING))
        atomic_inc(&worker->pool->nr_running);
    worker->sleeping = 0;
}

// Rescuers.

static int kworker_rescuer_fn(void *arg)
{
    auto *rescuer = static_cast<kworker *>(arg);
    workqueue *wq = rescuer->rescue_wq;
    list_head *scheduled = &rescuer->scheduled;
    set_user_nice(get_current(), RESCUER_NICE_LEVEL);
    set_pf_worker(true);
    for (;;) {
        set_current_state(TASK_IDLE);
        // Read before the maydays are served, so help asked for before the stop request is still
        // given before the thread exits.
        bool should_stop = kthread_should_stop();
        arch_local_irq_disable();
        while (!list_empty(&wq->maydays)) {
            pool_workqueue *pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
            kworker_pool *pool = pwq->pool;
            // kworker_attach may sleep on a mutex, so the task must not still be in TASK_IDLE.
            __set_current_state(TASK_RUNNING);
            list_del_init(&pwq->mayday_node);
            arch_local_irq_enable();
            kworker_attach(rescuer, pool);
            arch_local_irq_disable();
            WARN_ON_ONCE(!list_empty(scheduled));
            bool first = true;
            work_item *work, *n;
            // Takes only items of this pool_workqueue. move_linked_works moves linked items along
            // and sets n past them, so the walk does not follow a moved entry onto the other list.
            list_for_each_entry_safe(work, n, &pool->worklist, entry) {
                if (get_work_pwq(work) == pwq) {
                    // Only taking the head of the worklist counts as progress of the pool.
                    if (first)
                        pool->watchdog_ts = jiffies;
                    move_linked_works(work, scheduled, &n);
                }
                first = false;
            }
            if (!list_empty(scheduled)) {
                kworker_process_scheduled(rescuer);
                // Served again without waiting for the next mayday.
                if (pwq->nr_active && need_to_create_worker(pool) && wq->rescuer &&
                    list_empty(&pwq->mayday_node)) {
                    // Takes a new reference for the new entry, as the put below drops the one from
                    // this round. Adding at the tail gives other waiting pool_workqueues their
                    // turn first.
                    pwq_get(pwq);
                    list_add_tail(&pwq->mayday_node, &wq->maydays);
                }
            }
            pwq_put(pwq);
            // Items of other workqueues may still be pending, so the pool is handed back to an
            // idle kworker if there is one.
            if (need_more_worker(pool))
                kworker_wake_first_idle(pool);
            arch_local_irq_enable();
            // Detaching comes last, because being attached is what keeps the pool from being freed
            // while it is used above.
            kworker_detach(rescuer);
            arch_local_irq_disable();
        }
        arch_local_irq_enable();
        if (should_stop) {
            __set_current_state(TASK_RUNNING);
            set_pf_worker(false);
            return 0;
        }
        WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
        schedule();
    }
}

// Returns 0 without a rescuer unless WQ_MEM_RECLAIM is set, so wq->rescuer has to be checked
// before use. On failure nothing is left behind.
int workqueue_rescuer_init(workqueue *wq)
{
    if (!(wq->flags & WQ_MEM_RECLAIM))
        return 0;
    kworker *rescuer = kworker_alloc();
    if (!rescuer)
        return -ENOMEM;
    rescuer->rescue_wq = wq;
    task_struct *task = kthread_create_on_node(kworker_rescuer_fn, rescuer, NUMA_NO_NODE, "%s", wq->name);
    if (IS_ERR(task)) {
        kfree(rescuer);
        return (int)PTR_ERR(task);
    }
    rescuer->task = task;
    // Set before the thread runs; kworker_rescuer_fn checks it when deciding whether to serve a
    // pool again.
    wq->rescuer = rescuer;
    kthread_bind_to_mask(task, wq_possible_cpus);
    wake_up_process(task);
    return 0;
}

bool worker_self_is_rescuer()
{
    kworker *worker = current_wq_worker();
    return worker && worker->rescue_wq;
}

// Unbound pools and attributes.

wq_pool_attrs *wq_attrs_alloc()
{
    auto *attrs = static_cast<wq_pool_attrs *>(kzalloc(sizeof(wq_pool_attrs), GFP_KERNEL));
    if (attrs)
        attrs->cpumask = wq_possible_cpus;
    return attrs;
}

void wq_attrs_free(wq_pool_attrs *attrs) { kfree(attrs); }

// Uses just the fields that wqattrs_equal compares, so equal attributes land in the same bucket.
static u32 wqattrs_hash(const wq_pool_attrs *attrs)
{
    u32 h = (u32)attrs->nice * 0x9e3779b9u ^ (u32)attrs->cpumask;
    return h * 0x61c88647u >> 26;
}

static bool wqattrs_equal(const wq_pool_attrs *a, const wq_pool_attrs *b)
{
    return a->nice == b->nice && a->cpumask == b->cpumask;
}

// Expects zeroed memory, since fields such as nr_workers and manager are not set here. Allocating
// the attributes is the only step that can fail, and on failure pool->attrs is null.
static int kworker_pool_init(kworker_pool *pool)
{
    pool->cpu = -1;
    pool->node = NUMA_NO_NODE;
    // -1 tells kworker_pool_put that there is no id to give back.
    pool->id = -1;
    pool->flags = POOL_DISASSOCIATED;
    pool->watchdog_ts = jiffies;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &b : pool->busy_hash)
        b.first = nullptr;
    timer_setup(&pool->idle_timer, kworker_idle_timeout, TIMER_FLAG_DEFERRABLE);
    timer_setup(&pool->mayday_timer, kworker_mayday_timer_fn, 0);
    INIT_LIST_HEAD(&pool->workers);
    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    atomic_set(&pool->nr_running, 0);
    pool->attrs = wq_attrs_alloc();
    return pool->attrs ? 0 : -ENOMEM;
}

static int kworker_pool_assign_id(kworker_pool *pool)
{
    // The upper bound is exclusive, so WORK_OFFQ_POOL_NONE is never given to a pool.
    int ret = idr_alloc(&kworker_pool_ids, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
    if (ret >= 0)
        pool->id = ret;
    return ret < 0 ? ret : 0;
}

static void rcu_free_pool(rcu_callback_node *rcu)
{
    kworker_pool *pool = container_of(rcu, kworker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    wq_attrs_free(pool->attrs);
    kfree(pool);
}

// wq_pool_mutex held.
void kworker_pool_put(kworker_pool *pool)
{
    if (--pool->refcnt)
        return;
    if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist)))
        return;
    // The id and the hash link are checked because kworker_pool_get_unbound also comes here with a
    // pool that was only partly set up.
    if (pool->id >= 0)
        idr_remove(&kworker_pool_ids, (unsigned long)pool->id);
    if (!hlist_unhashed(&pool->hash_node))
        hlist_del_init(&pool->hash_node);

    // Become the manager so that nobody creates workers meanwhile.
    for (;;) {
        arch_local_irq_disable();
        if (!(pool->flags & POOL_MANAGER_ACTIVE))
            break;
        // The waiter and its state are set before interrupts are enabled, so the manager can't
        // finish in between without waking it. The loop ends with interrupts still disabled.
        WRITE_ONCE(manager_wait.task, get_current());
        set_current_state(TASK_UNINTERRUPTIBLE);
        arch_local_irq_enable();
        schedule();
    }
    WRITE_ONCE(manager_wait.task, nullptr);
    __set_current_state(TASK_RUNNING);
    pool->flags |= POOL_MANAGER_ACTIVE;
    while (!list_empty(&pool->idle_list))
        kworker_destroy(list_first_entry(&pool->idle_list, kworker, entry));
    WARN_ON(pool->nr_workers || pool->nr_idle);
    arch_local_irq_enable();

    // The kworkers marked above stay on the list until their threads have run and detached.
    // Setting the completion under the mutex makes sure the last one to detach sees it.
    mutex_lock(&wq_attach_mutex);
    DECLARE_COMPLETION(detach_completion);
    bool wait = !list_empty(&pool->workers);
    if (wait)
        pool->detach_completion = &detach_completion;
    mutex_unlock(&wq_attach_mutex);
    if (wait)
        wait_for_completion(&detach_completion);

    timer_delete_sync(&pool->idle_timer);
    timer_delete_sync(&pool->mayday_timer);
    call_rcu(&pool->rcu, rcu_free_pool);
}

// Returns a pool with a reference for the caller, shared if the attributes match one that exists.
// Needs wq_pool_mutex, which guards the hash and the counts.
kworker_pool *kworker_pool_get_unbound(const wq_pool_attrs *attrs)
{
    u32 hash = wqattrs_hash(attrs);
    kworker_pool *pool;
    hlist_for_each_entry(pool, &unbound_pool_hash[hash], hash_node) {
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }
    pool = static_cast<kworker_pool *>(kzalloc(sizeof(kworker_pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    if (kworker_pool_init(pool) < 0) {
        // attrs is null here, which kfree accepts.
        wq_attrs_free(pool->attrs);
        kfree(pool);
        return nullptr;
    }
    pool->attrs->nice = attrs->nice;
    pool->attrs->cpumask = attrs->cpumask;
    pool->attrs->no_numa = 0;
    if (kworker_pool_assign_id(pool) < 0)
        goto fail;
    // Before wq_online no kworker can be made; workqueue_start_workers later gives one to each
    // pool in the hash.
    if (wq_online && !kworker_create(pool))
        goto fail;
    hlist_add_head(&pool->hash_node, &unbound_pool_hash[hash]);
    return pool;
fail:
    // Drops the only reference, which frees whatever was set up so far.
    kworker_pool_put(pool);
    return nullptr;
}

// Gives an unbound workqueue a new pool_workqueue on a pool with the wanted attributes. All that
// can fail is done before the workqueue's slots change, so on an error they still point to the old
// one. Needs wq_pool_mutex held.
int wq_apply_attrs_locked(workqueue *wq, const wq_pool_attrs *attrs)
{
    if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
        return -EINVAL;
    // The first call, while no pool_workqueue is linked, is allowed for ordered workqueues too. A
    // later one can leave items on the old and the new pool_workqueue at once, so order is no
    // longer kept: explicitly ordered ones are refused and others lose the flag.
    if (!list_empty(&wq->pwqs)) {
        if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
            return -EINVAL;
        wq->flags &= ~__WQ_ORDERED;
    }
    wq_pool_attrs new_attrs = *attrs;
    new_attrs.cpumask &= wq_unbound_cpumask;
    // If nothing of the request is left, the whole unbound mask is used. With a global mask of
    // 0x1, a request of 0x2 gives 0 and falls back to 0x1.
    if (!new_attrs.cpumask)
        new_attrs.cpumask = wq_unbound_cpumask;
    kworker_pool *pool = kworker_pool_get_unbound(&new_attrs);
    if (!pool)
        return -ENOMEM;
    auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        kworker_pool_put(pool);
        return -ENOMEM;
    }
    pwq_init(pwq, wq, pool);
    // The node table holds the same pool_workqueue.
    pwq->refcnt++;

    mutex_lock(&wq->mutex);
    *wq->unbound_attrs = *attrs;
    wq->unbound_attrs->cpumask &= wq_possible_cpus;
    pwq_link(pwq);
    pool_workqueue *old_node, *old_dfl;
    {
        // Both slots change with interrupts disabled, so no code on this CPU sees one new and one
        // old.
        irq_save_guard irq;
        old_node = wq->numa_pwq_tbl[0];
        wq->numa_pwq_tbl[0] = pwq;
        old_dfl = wq->dfl_pwq;
        wq->dfl_pwq = pwq;
    }
    mutex_unlock(&wq->mutex);
    // Each slot held its own reference, so both are dropped, even if they were the same
    // pool_workqueue.
    pwq_put_unlocked(old_node);
    pwq_put_unlocked(old_dfl);
    return 0;
}

// Only CPU 0 is possible: a mask of 3 is cut to 1, while 2 leaves nothing and gives -EINVAL.
[[nodiscard]] int workqueue_set_unbound_mask(unsigned long mask)
{
    mask &= wq_possible_cpus;
    if (!mask)
        return -EINVAL;
    int ret = 0;
    mutex_lock(&wq_pool_mutex);
    if (mask != wq_unbound_cpumask) {
        unsigned long saved = wq_unbound_cpumask;
        wq_unbound_cpumask = mask;
        workqueue *wq;
        list_for_each_entry(wq, &workqueues, list) {
            // Explicitly ordered workqueues are skipped because wq_apply_attrs_locked would refuse
            // them.
            if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED_EXPLICIT))
                continue;
            wq_pool_attrs attrs = *wq->unbound_attrs;
            if (wq_apply_attrs_locked(wq, &attrs) < 0) {
                wq_unbound_cpumask = saved;
                ret = -ENOMEM;
                break;
            }
        }
    }
    mutex_unlock(&wq_pool_mutex);
    return ret;
}

// The files of a workqueue's device: show functions fill buf, store
// functions return the byte count or an error.

ssize_t wq_per_cpu_show(workqueue *wq, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", !(wq->flags & WQ_UNBOUND));
}

ssize_t wq_max_active_show(workqueue *wq, char *buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", wq->saved_max_active); }

ssize_t wq_max_active_store(workqueue *wq, const char *buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1 || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(wq, val);
    return (ssize_t)count;
}

// Prints the node and its pool's id, such as "0:2", or "0:-1" while the node has no
// pool_workqueue.
ssize_t wq_pool_ids_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    pool_workqueue *pwq = wq->numa_pwq_tbl[0];
    int written = scnprintf(buf, PAGE_SIZE, "%s%d:%d\n", "", 0, pwq ? pwq->pool->id : -1);
    mutex_unlock(&wq->mutex);
    return written;
}

ssize_t wq_nice_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return written;
}

// Shared by the nice, cpumask and numa files. change edits a copy, so input it rejects leaves the
// workqueue untouched. The mutex is held from the copy to the apply, so two writers can't
// overwrite each other's field.
static ssize_t wq_attrs_store(workqueue *wq, size_t count, int (*change)(wq_pool_attrs *attrs, const char *buf),
                              const char *buf)
{
    mutex_lock(&wq_pool_mutex);
    wq_pool_attrs attrs = *wq->unbound_attrs;
    int ret = change(&attrs, buf);
    if (!ret)
        ret = wq_apply_attrs_locked(wq, &attrs);
    mutex_unlock(&wq_pool_mutex);
    return ret ? ret : (ssize_t)count;
}

static int nice_change(wq_pool_attrs *attrs, const char *buf)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1 || val < -20 || val > 19)
        return -EINVAL;
    attrs->nice = val;
    return 0;
}

// Reads hexadecimal and takes any value; wq_apply_attrs_locked narrows it later.
static int cpumask_change(wq_pool_attrs *attrs, const char *buf)
{
    unsigned long mask;
    if (kstrtoul(buf, 16, &mask))
        return -EINVAL;
    attrs->cpumask = mask;
    return 0;
}

// The file shows the opposite of the field: writing 1 stores no_numa = 0, and writing 0 stores 1.
static int numa_change(wq_pool_attrs *attrs, const char *buf)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1)
        return -EINVAL;
    attrs->no_numa = !val;
    return 0;
}

ssize_t wq_nice_store(workqueue *wq, const char *buf, size_t count) { return wq_attrs_store(wq, count, nice_change, buf); }

ssize_t wq_cpumask_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%*pb\n", 1, &wq->unbound_attrs->cpumask);
    mutex_unlock(&wq->mutex);
    return written;
}

ssize_t wq_cpumask_store(workqueue *wq, const char *buf, size_t count)
{
    return wq_attrs_store(wq, count, cpumask_change, buf);
}

ssize_t wq_numa_show(workqueue *wq, char *buf)
{
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
    mutex_unlock(&wq->mutex);
    return written;
}

ssize_t wq_numa_store(workqueue *wq, const char *buf, size_t count) { return wq_attrs_store(wq, count, numa_change, buf); }

ssize_t wq_unbound_cpumask_show(char *buf)
{
    mutex_lock(&wq_pool_mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%*pb\n", 1, &wq_unbound_cpumask);
    mutex_unlock(&wq_pool_mutex);
    return written;
}

// Takes no lock itself, as workqueue_set_unbound_mask takes wq_pool_mutex.
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
    unsigned long mask;
    if (kstrtoul(buf, 16, &mask))
        return -EINVAL;
    int ret = workqueue_set_unbound_mask(mask);
    return ret ? ret : (ssize_t)count;
}

// Kworker names and descriptions.

void set_worker_desc(const char *fmt, ...)
{
    kworker *worker = current_wq_worker();
    if (!worker)
        return;
    va_list args;
    va_start(args, fmt);
    (void)vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
    va_end(args);
}

// Adds the description to the task name, with "+" while an item runs and "-" after it:
// "kworker/0:1" becomes "kworker/0:1+events".
void worker_comm_format(char *buf, size_t size, task_struct *task)
{
    int off = (int)strscpy(buf, task->comm, size);
    // strscpy returns a negative value when the name was cut, so there is no room to add anything.
    if (off < 0)
        return;
    mutex_lock(&wq_attach_mutex);
    if (task->flags & PF_WQ_WORKER) {
        auto *worker = static_cast<kworker *>(kthread_data(task));
        if (worker && worker->desc[0]) {
            if (worker->current_work)
                scnprintf(buf + off, size - (size_t)off, "+%s", worker->desc);
            else
                scnprintf(buf + off, size - (size_t)off, "-%s", worker->desc);
        }
    }
    mutex_unlock(&wq_attach_mutex);
}

// Takes no locks and reads through copy_from_kernel_nofault, so a bad pointer on the way does not
// fault. Each step is taken only if the pointer before it was read as non-null.
void worker_info_print(const char *log_lvl, task_struct *task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return;
    auto *worker = static_cast<kworker *>(kthread_data_probe(task));
    work_func_t fn = nullptr;
    pool_workqueue *pwq = nullptr;
    workqueue *wq = nullptr;
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    (void)copy_from_kernel_nofault(&fn, &worker->current_func, sizeof(fn));
    (void)copy_from_kernel_nofault(&pwq, &worker->current_pwq, sizeof(pwq));
    if (pwq)
        (void)copy_from_kernel_nofault(&wq, &pwq->wq, sizeof(wq));
    if (wq)
        (void)copy_from_kernel_nofault(name, wq->name, sizeof(name) - 1);
    (void)copy_from_kernel_nofault(desc, worker->desc, sizeof(desc) - 1);
    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %ps", log_lvl, name, reinterpret_cast<void *>(fn));
        if (strcmp(name, desc))
            pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

// Dumps.

static void kworker_pool_info_print(kworker_pool *pool)
{
    pr_cont(" cpus=%*pbl", 1, &pool->attrs->cpumask);
    if (pool->node != NUMA_NO_NODE)
        pr_cont(" node=%d", pool->node);
    pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

static void pr_cont_work(bool comma, work_item *work)
{
    if (task_struct *waiter = barrier_waiter(work))
        pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(waiter));
    else
        pr_cont("%s %ps", comma ? "," : "", reinterpret_cast<void *>(work->func));
}

// Needs interrupts disabled, as in workqueues_dump_busy. The pool's hash and worklist are shared
// with other workqueues, so each is filtered by pwq, with a first pass to see whether the heading
// is needed.
void pwq_dump(pool_workqueue *pwq)
{
    kworker_pool *pool = pwq->pool;
    pr_info("  pwq %d:", pool->id);
    kworker_pool_info_print(pool);
    pr_cont(" active=%d/%d refcnt=%d%s\n", pwq->nr_active, pwq->max_active, pwq->refcnt,
            !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");
    bool has_in_flight = false;
    for (auto &bucket : pool->busy_hash) {
        kworker *worker;
        hlist_for_each_entry(worker, &bucket, hentry)
            if (worker->current_pwq == pwq)
                has_in_flight = true;
    }
    if (has_in_flight) {
        bool comma = false;
        pr_info("    in-flight:");
        for (auto &bucket : pool->busy_hash) {
            kworker *worker;
            hlist_for_each_entry(worker, &bucket, hentry) {
                if (worker->current_pwq != pwq)
                    continue;
                pr_cont("%s %d%s:%ps", comma ? "," : "", task_pid_nr(worker->task),
                        worker->rescue_wq ? "(RESCUER)" : "", reinterpret_cast<void *>(worker->current_func));
                work_item *work;
                list_for_each_entry(work, &worker->scheduled, entry)
                    if (task_struct *waiter = barrier_waiter(work))
                        pr_cont(" BAR(%d)", task_pid_nr(waiter));
                comma = true;
            }
        }
        pr_cont("\n");
    }
    bool has_pending = false;
    work_item *work;
    list_for_each_entry(work, &pool->worklist, entry)
        if (get_work_pwq(work) == pwq)
            has_pending = true;
    if (has_pending) {
        bool comma = false;
        pr_info("    pending:");
        list_for_each_entry(work, &pool->worklist, entry) {
            if (get_work_pwq(work) != pwq)
                continue;
            pr_cont_work(comma, work);
            // No comma after a linked item, so it prints together with what follows it: " a
            // BAR(12), b" for item a, its barrier, and a separate item b.
            comma = !(__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_LINKED);
        }
        pr_cont("\n");
    }
    if (!list_empty(&pwq->inactive_works)) {
        bool comma = false;
        pr_info("    inactive:");
        list_for_each_entry(work, &pwq->inactive_works, entry) {
            pr_cont_work(comma, work);
            comma = !(__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_LINKED);
        }
        pr_cont("\n");
    }
}

// Called for each pool id; returning 0 keeps the walk going. A pool whose kworkers are all idle is
// skipped.
static int dump_pool(int, void *p, void *)
{
    auto *pool = static_cast<kworker_pool *>(p);
    irq_save_guard irq;
    if (pool->nr_workers == pool->nr_idle)
        return 0;
    pr_info("pool %d:", pool->id);
    kworker_pool_info_print(pool);
    // An empty worklist counts as 0 seconds hung, however old watchdog_ts is.
    pr_cont(" hung=%lus workers=%d",
            list_empty(&pool->worklist) ? 0UL : (jiffies - pool->watchdog_ts) / HZ, pool->nr_workers);
    if (pool->manager)
        pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
    bool first = true;
    kworker *worker;
    list_for_each_entry(worker, &pool->idle_list, entry) {
        pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(worker->task));
        first = false;
    }
    pr_cont("\n");
    return 0;
}

// Prints only workqueues with active or inactive items, then the pools. Interrupts are disabled
// for one pool_workqueue at a time, not for the whole dump.
void workqueues_dump_busy()
{
    pr_info("Showing busy workqueues and worker pools:\n");
    workqueue *wq;
    list_for_each_entry(wq, &workqueues, list) {
        bool idle = true;
        pool_workqueue *pwq;
        for_each_pwq(pwq, wq)
            if (pwq->nr_active || !list_empty(&pwq->inactive_works))
                idle = false;
        if (idle)
            continue;
        pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
        for_each_pwq(pwq, wq) {
            irq_save_guard irq;
            if (pwq->nr_active || !list_empty(&pwq->inactive_works))
                pwq_dump(pwq);
        }
    }
    (void)idr_for_each(&kworker_pool_ids, dump_pool, nullptr);
}

// Start-up.

void workqueue_boot_init()
{
    wq_unbound_cpumask = wq_possible_cpus;
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue), SLAB_PANIC,
                                  nullptr);
    BUG_ON(!pwq_cache);
    idr_init(&kworker_pool_ids);
    for (int i = 0; i < 2; i++) {
        kworker_pool *pool = &cpu_worker_pools[i];
        BUG_ON(kworker_pool_init(pool));
        // Replaces the unbound defaults from kworker_pool_init. Index 0 is the normal pool and
        // index 1 the high priority one.
        pool->cpu = 0;
        pool->node = 0;
        pool->attrs->cpumask = 1;
        pool->attrs->nice = i ? HIGHPRI_NICE_LEVEL : 0;
        mutex_lock(&wq_pool_mutex);
        BUG_ON(kworker_pool_assign_id(pool));
        mutex_unlock(&wq_pool_mutex);
    }
    for (int i = 0; i < 2; i++) {
        unbound_std_wq_attrs[i] = wq_attrs_alloc();
        ordered_wq_attrs[i] = wq_attrs_alloc();
        BUG_ON(!unbound_std_wq_attrs[i] || !ordered_wq_attrs[i]);
        unbound_std_wq_attrs[i]->nice = ordered_wq_attrs[i]->nice = i ? HIGHPRI_NICE_LEVEL : 0;
        ordered_wq_attrs[i]->no_numa = 1;
    }
    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
           !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

// Runs once threads can be created. It makes up for what was left out earlier: rescuers of
// existing workqueues and a first kworker for each pool.
void workqueue_start_workers()
{
    mutex_lock(&wq_pool_mutex);
    for (auto &pool : cpu_worker_pools)
        pool.node = 0;
    workqueue *wq;
    // A missing rescuer only gives a warning, whereas a pool without its first kworker stops the
    // start-up below.
    list_for_each_entry(wq, &workqueues, list)
        WARN(workqueue_rescuer_init(wq), "workqueue: failed to create early rescuer for %s", wq->name);
    mutex_unlock(&wq_pool_mutex);

    for (auto &pool : cpu_worker_pools) {
        // Cleared before the first kworker attaches, or it would get WORKER_UNBOUND and never
        // count in nr_running.
        pool.flags &= ~POOL_DISASSOCIATED;
        BUG_ON(!kworker_create(&pool));
    }
    for (auto &bucket : unbound_pool_hash) {
        kworker_pool *pool;
        hlist_for_each_entry(pool, &bucket, hash_node)
            BUG_ON(!kworker_create(pool));
    }
    // Set last: from now on kworker_pool_get_unbound creates the first kworker of a new pool
    // itself.
    wq_online = true;
}
