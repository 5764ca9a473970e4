// Priority-inheritance mutexes. An uncontended lock or unlock is one
// compare-and-swap of the owner word. Contended, the locker queues a
// waiter by priority; the owner inherits the priority of its top waiter,
// and when the owner itself waits the boost is carried along the chain of
// owners, re-validated step by step since interrupts come back between
// steps. The walk also finds deadlocks. An unlocker with waiters de-boosts
// itself, leaves the word at "has waiters" and wakes the top waiter, which
// takes the lock in its own sleep loop.
#include <morvu/rtmutex.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/preempt.h>
#include <morvu/irqflags.h>

constinit int max_lock_depth = 1024;

namespace {

constinit int depth_reported_at;

inline task_struct *owner_of(const pi_mutex *m)
{
    return reinterpret_cast<task_struct *>(__atomic_load_n(&m->owner, __ATOMIC_RELAXED) & ~RT_MUTEX_HAS_WAITERS);
}

inline bool cas_owner(pi_mutex *m, unsigned long old, unsigned long val, int order)
{
    return __atomic_compare_exchange_n(&m->owner, &old, val, false, order, __ATOMIC_RELAXED);
}

// The release of the owner word. The kernel runs on one processor, which
// sees its own accesses in program order: there the ordering is the
// compiler's alone; host builds keep a fence.
inline bool cas_owner_release(pi_mutex *m, unsigned long old, unsigned long val)
{
    smp_mb();
    return cas_owner(m, old, val, __ATOMIC_RELAXED);
}

inline bool has_waiters(const pi_mutex *m) { return m->waiters.rb_leftmost != nullptr; }

inline pi_mutex_waiter *top_waiter(const pi_mutex *m)
{
    rb_node *n = rb_first_cached(&m->waiters);
    return n ? rb_entry(n, pi_mutex_waiter, tree_entry) : nullptr;
}

inline bool task_has_pi_waiters(const task_struct *p) { return p->pi_waiters.rb_leftmost != nullptr; }

inline pi_mutex_waiter *task_top_pi_waiter(const task_struct *p)
{
    return rb_entry(rb_first_cached(&p->pi_waiters), pi_mutex_waiter, pi_tree_entry);
}

inline void mark_waiters(pi_mutex *m) { __atomic_or_fetch(&m->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED); }

// The owner, with the has-waiters bit while the tree holds any.
inline void set_owner(pi_mutex *m, task_struct *owner)
{
    unsigned long val = reinterpret_cast<unsigned long>(owner);
    if (has_waiters(m))
        val |= RT_MUTEX_HAS_WAITERS;
    __atomic_store_n(&m->owner, val, __ATOMIC_RELAXED);
}

// A try leaves the bit set even when it finds nobody waiting.
inline void fixup_waiters_bit(pi_mutex *m)
{
    if (has_waiters(m))
        return;
    unsigned long owner = __atomic_load_n(&m->owner, __ATOMIC_RELAXED);
    if (owner & RT_MUTEX_HAS_WAITERS)
        __atomic_store_n(&m->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// Stronger first; deadline tasks of equal priority by deadline.
inline bool prio_less(int prio_a, u64 dl_a, int prio_b, u64 dl_b)
{
    if (prio_a < prio_b)
        return true;
    return dl_prio(prio_a) && prio_a == prio_b && (s64)(dl_a - dl_b) < 0;
}

inline bool prio_equal(int prio_a, u64 dl_a, int prio_b, u64 dl_b)
{
    if (prio_a != prio_b)
        return false;
    return !dl_prio(prio_a) || dl_a == dl_b;
}

inline bool waiter_equal_task(const pi_mutex_waiter *w, const task_struct *p)
{
    return prio_equal(w->prio, w->deadline, p->prio, p->dl.deadline);
}

// A new waiter goes after its equals.
bool waiter_less(const rb_node *a, const rb_node *b)
{
    auto *wa = rb_entry(a, pi_mutex_waiter, tree_entry);
    auto *wb = rb_entry(b, pi_mutex_waiter, tree_entry);
    return prio_less(wa->prio, wa->deadline, wb->prio, wb->deadline);
}

bool pi_waiter_less(const rb_node *a, const rb_node *b)
{
    auto *wa = rb_entry(a, pi_mutex_waiter, pi_tree_entry);
    auto *wb = rb_entry(b, pi_mutex_waiter, pi_tree_entry);
    return prio_less(wa->prio, wa->deadline, wb->prio, wb->deadline);
}

// waiter_node_erase's tree walk, apart: the lone waiter's removal then
// keeps no register across a call.
noinline void waiter_node_erase_walk(rb_node *n, rb_root_cached *tree)
{
    rb_erase_cached(n, tree);
    RB_CLEAR_NODE(n);
}

// A waiter's node out of its tree, and cleared. A first node has no left
// child: without a right one or a parent it is the only one (the usual
// lone waiter), and the tree is left empty with no walk.
__always_inline void waiter_node_erase(rb_node *n, rb_root_cached *tree)
{
    if (unlikely(tree->rb_leftmost != n || n->rb_right || rb_parent(n)))
        return waiter_node_erase_walk(n, tree);
    *tree = RB_ROOT_CACHED;
    RB_CLEAR_NODE(n);
}

void enqueue(pi_mutex *m, pi_mutex_waiter *w) { rb_add_cached(&w->tree_entry, &m->waiters, waiter_less); }

void dequeue(pi_mutex *m, pi_mutex_waiter *w)
{
    if (RB_EMPTY_NODE(&w->tree_entry))
        return;
    waiter_node_erase(&w->tree_entry, &m->waiters);
}

void enqueue_pi(task_struct *p, pi_mutex_waiter *w) { rb_add_cached(&w->pi_tree_entry, &p->pi_waiters, pi_waiter_less); }

void dequeue_pi(task_struct *p, pi_mutex_waiter *w)
{
    if (RB_EMPTY_NODE(&w->pi_tree_entry))
        return;
    waiter_node_erase(&w->pi_tree_entry, &p->pi_waiters);
}

void waiter_update_prio(pi_mutex_waiter *w, const task_struct *p)
{
    w->prio = p->prio;
    w->deadline = p->dl.deadline;
}

// The owner runs at the priority of its most urgent top waiter.
void adjust_prio(task_struct *p)
{
    task_struct *donor = task_has_pi_waiters(p) ? task_top_pi_waiter(p)->task : nullptr;
    rt_inherit_prio_set(p, donor);
}

inline pi_mutex *task_blocked_on_lock(const task_struct *p)
{
    return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

bool task_less_than_top(const task_struct *p, const pi_mutex_waiter *top)
{
    return prio_less(p->prio, p->dl.deadline, top->prio, top->deadline);
}

} // namespace

void __rt_mutex_init(pi_mutex *m, const char *, void *)
{
    m->waiters = RB_ROOT_CACHED;
    m->owner = 0;
}

void rt_mutex_destroy(pi_mutex *m) { WARN_ON_ONCE(rt_mutex_is_locked(m)); }

void rtmutex_waiter_init(pi_mutex_waiter *w)
{
    RB_CLEAR_NODE(&w->tree_entry);
    RB_CLEAR_NODE(&w->pi_tree_entry);
    w->task = nullptr;
    w->lock = nullptr;
    w->prio = 0;
    w->deadline = 0;
}

bool rtmutex_try_acquire(pi_mutex *m, task_struct *task, pi_mutex_waiter *w)
{
    // Every other locker now takes the slow path.
    mark_waiters(m);
    if (owner_of(m))
        return false;
    if (w) {
        if (w != top_waiter(m))
            return false;
        dequeue(m, w);
    } else if (has_waiters(m)) {
        if (!task_less_than_top(task, top_waiter(m)))
            return false;
    } else {
        set_owner(m, task);
        return true;
    }
    task->pi_blocked_on = nullptr;
    if (has_waiters(m))
        enqueue_pi(task, top_waiter(m));
    set_owner(m, task);
    return true;
}

int rtmutex_block_on(pi_mutex *m, pi_mutex_waiter *w, task_struct *task, chain_walk mode)
{
    task_struct *owner = owner_of(m);
    if (owner == task)
        return -EDEADLK;
    w->task = task;
    w->lock = m;
    waiter_update_prio(w, task);
    pi_mutex_waiter *old_top = has_waiters(m) ? top_waiter(m) : w;
    enqueue(m, w);
    task->pi_blocked_on = w;
    if (!owner)
        return 0;
    bool walk = false;
    if (w == top_waiter(m)) {
        dequeue_pi(owner, old_top);
        enqueue_pi(owner, w);
        adjust_prio(owner);
        walk = owner->pi_blocked_on != nullptr;
    } else {
        walk = mode == chain_walk::full;
    }
    pi_mutex *next_lock = task_blocked_on_lock(owner);
    if (!walk || !next_lock)
        return 0;
    get_task_struct(owner);
    arch_local_irq_enable();
    int ret = rtmutex_chain_adjust(owner, mode, m, next_lock, w, task);
    arch_local_irq_disable();
    return ret;
}

void rtmutex_waiter_remove(pi_mutex *m, pi_mutex_waiter *w)
{
    task_struct *curr = get_current();
    bool was_top = w == top_waiter(m);
    task_struct *owner = owner_of(m);
    dequeue(m, w);
    curr->pi_blocked_on = nullptr;
    if (!owner || !was_top)
        return;
    dequeue_pi(owner, w);
    if (has_waiters(m))
        enqueue_pi(owner, top_waiter(m));
    adjust_prio(owner);
    pi_mutex *next_lock = task_blocked_on_lock(owner);
    if (!next_lock)
        return;
    get_task_struct(owner);
    arch_local_irq_enable();
    (void)rtmutex_chain_adjust(owner, chain_walk::minimum, m, next_lock, nullptr, curr);
    arch_local_irq_disable();
}

// Each pass looks at one owner with interrupts masked and re-checks that
// the chain is still the one the caller saw. The reference on task is
// dropped exactly once on every way out.
int rtmutex_chain_adjust(task_struct *task, chain_walk mode, pi_mutex *start_lock, pi_mutex *next_lock,
                         pi_mutex_waiter *start_waiter, task_struct *top_task)
{
    const bool detect = mode == chain_walk::full;
    pi_mutex_waiter *top = start_waiter;
    bool requeue = true;
    int depth = 0;
    for (;;) {
        if (++depth > max_lock_depth) {
            // Once per limit: changing it re-arms the message.
            if (depth_reported_at != max_lock_depth) {
                depth_reported_at = max_lock_depth;
                printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)", max_lock_depth,
                       top_task->comm, top_task->pid);
            }
            put_task_struct(task);
            return -EDEADLK;
        }
        unsigned long flags = arch_local_irq_save();
        int ret = 0;
        pi_mutex_waiter *w = task->pi_blocked_on;
        if (!w || (start_waiter && !owner_of(start_lock)) || w->lock != next_lock)
            goto stop;
        if (top) {
            if (!task_has_pi_waiters(task))
                goto stop;
            if (top != task_top_pi_waiter(task)) {
                if (!detect)
                    goto stop;
                requeue = false;
            }
        }
        if (waiter_equal_task(w, task)) {
            if (!detect)
                goto stop;
            requeue = false;
        }
        {
            pi_mutex *lock = w->lock;
            if (lock == start_lock || owner_of(lock) == top_task) {
                ret = -EDEADLK;
                goto stop;
            }
            if (!requeue) {
                put_task_struct(task);
                task_struct *owner = owner_of(lock);
                if (!owner) {
                    arch_local_irq_restore(flags);
                    return 0;
                }
                task = owner;
                get_task_struct(task);
                next_lock = task_blocked_on_lock(task);
                top = top_waiter(lock);
                arch_local_irq_restore(flags);
                if (!next_lock)
                    break;
                continue;
            }
            pi_mutex_waiter *old_top = top_waiter(lock);
            dequeue(lock, w);
            waiter_update_prio(w, task);
            enqueue(lock, w);
            put_task_struct(task);
            task_struct *owner = owner_of(lock);
            if (!owner) {
                // The lock is between owners: a new top waiter must try.
                pi_mutex_waiter *new_top = top_waiter(lock);
                if (new_top != old_top)
                    wake_up_process(new_top->task);
                arch_local_irq_restore(flags);
                return 0;
            }
            task = owner;
            get_task_struct(task);
            if (w == top_waiter(lock)) {
                dequeue_pi(task, old_top);
                enqueue_pi(task, w);
                adjust_prio(task);
            } else if (old_top == w) {
                dequeue_pi(task, w);
                w = top_waiter(lock);
                enqueue_pi(task, w);
                adjust_prio(task);
            }
            next_lock = task_blocked_on_lock(task);
            top = top_waiter(lock);
            arch_local_irq_restore(flags);
            if (!next_lock || (!detect && w != top))
                break;
            continue;
        }
    stop:
        arch_local_irq_restore(flags);
        put_task_struct(task);
        return ret;
    }
    put_task_struct(task);
    return 0;
}

int rtmutex_sleep_loop(pi_mutex *m, unsigned int state, hr_sleeper *timeout, pi_mutex_waiter *w)
{
    task_struct *curr = get_current();
    int ret = 0;
    for (;;) {
        if (rtmutex_try_acquire(m, curr, w))
            break;
        if (state & TASK_INTERRUPTIBLE) {
            // The time-out wins over a signal.
            if (timeout && !timeout->task) {
                ret = -ETIMEDOUT;
                break;
            }
            if (signal_pending(curr)) {
                ret = -EINTR;
                break;
            }
        }
        arch_local_irq_enable();
        schedule();
        arch_local_irq_disable();
        set_current_state(state);
    }
    set_current_state(TASK_RUNNING);
    return ret;
}

int rtmutex_slow_lock(pi_mutex *m, unsigned int state, hr_sleeper *timeout, chain_walk mode)
{
    task_struct *curr = get_current();
    pi_mutex_waiter w;
    rtmutex_waiter_init(&w);
    unsigned long flags = arch_local_irq_save();
    if (rtmutex_try_acquire(m, curr, nullptr)) {
        arch_local_irq_restore(flags);
        return 0;
    }
    set_current_state(state);
    if (timeout)
        hrtimer_sleeper_start_expires(timeout, HRM_ABS);
    int ret = rtmutex_block_on(m, &w, curr, mode);
    if (!ret)
        ret = rtmutex_sleep_loop(m, state, timeout, &w);
    if (ret) {
        set_current_state(TASK_RUNNING);
        rtmutex_waiter_remove(m, &w);
    }
    fixup_waiters_bit(m);
    arch_local_irq_restore(flags);
    if (timeout)
        hrtimer_cancel(&timeout->timer);
    // An uninterruptible locker cannot report a deadlock, and returning
    // without the lock would run its critical section unlocked.
    if (ret == -EDEADLK && state == TASK_UNINTERRUPTIBLE) {
        WARN(1, "rtmutex deadlock detected\n");
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            schedule();
        }
    }
    return ret;
}

void rt_mutex_lock(pi_mutex *m)
{
    if (likely(cas_owner(m, 0, reinterpret_cast<unsigned long>(get_current()), __ATOMIC_ACQUIRE)))
        return;
    (void)rtmutex_slow_lock(m, TASK_UNINTERRUPTIBLE, nullptr, chain_walk::minimum);
}

int rt_mutex_lock_interruptible(pi_mutex *m)
{
    if (likely(cas_owner(m, 0, reinterpret_cast<unsigned long>(get_current()), __ATOMIC_ACQUIRE)))
        return 0;
    return rtmutex_slow_lock(m, TASK_INTERRUPTIBLE, nullptr, chain_walk::minimum);
}

int rt_mutex_timed_lock(pi_mutex *m, hr_sleeper *timeout)
{
    if (likely(cas_owner(m, 0, reinterpret_cast<unsigned long>(get_current()), __ATOMIC_ACQUIRE)))
        return 0;
    return rtmutex_slow_lock(m, TASK_INTERRUPTIBLE, timeout, chain_walk::minimum);
}

int rt_mutex_trylock(pi_mutex *m)
{
    if (WARN_ON_ONCE(in_irq() || in_serving_softirq()))
        return 0;
    task_struct *curr = get_current();
    if (likely(cas_owner(m, 0, reinterpret_cast<unsigned long>(curr), __ATOMIC_ACQUIRE)))
        return 1;
    if (owner_of(m))
        return 0;
    irq_save_guard irq;
    int ret = rtmutex_try_acquire(m, curr, nullptr);
    fixup_waiters_bit(m);
    return ret;
}

// dequeue_pi for the current task, read from its register at each use:
// no copy of it is kept across the calls.
static __always_inline void dequeue_pi_current(pi_mutex_waiter *w)
{
    if (RB_EMPTY_NODE(&w->pi_tree_entry))
        return;
    waiter_node_erase(&w->pi_tree_entry, &get_current()->pi_waiters);
}

// Returns the waiter to wake.
static __always_inline task_struct *next_owner_release(pi_mutex *m)
{
    pi_mutex_waiter *w = top_waiter(m);
    // De-boost before the waiter can run beside a task at its priority.
    dequeue_pi_current(w);
    adjust_prio(get_current());
    // No owner: only a task more urgent than the woken waiter may take
    // the lock before it.
    smp_store_release(&m->owner, RT_MUTEX_HAS_WAITERS);
    return w->task;
}

void rtmutex_pick_next_owner(wakeq *wake, pi_mutex *m) { wakeq_add_task(wake, next_owner_release(m)); }

// Apart from the fast path, which then keeps no frame.
static noinline void rt_mutex_unlock_slow(pi_mutex *m, unsigned long self)
{
    unsigned long flags = arch_local_irq_save();
    while (!has_waiters(m)) {
        // Only the bit is left: clear it and try again.
        __atomic_and_fetch(&m->owner, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
        arch_local_irq_restore(flags);
        if (cas_owner_release(m, self, 0))
            return;
        flags = arch_local_irq_save();
    }
    // One processor: while interrupts stay masked the waiter cannot leave
    // its sleep, so it is woken here, without a reference or a wake list.
    wake_up_process(next_owner_release(m));
    arch_local_irq_restore(flags);
}

void rt_mutex_unlock(pi_mutex *m)
{
    unsigned long self = reinterpret_cast<unsigned long>(get_current());
    if (likely(cas_owner_release(m, self, 0)))
        return;
    rt_mutex_unlock_slow(m, self);
}

void rtmutex_post_unlock(wakeq *wake) { wakeq_wake_all(wake); }

void rtmutex_adjust_pi_task(task_struct *p)
{
    unsigned long flags = arch_local_irq_save();
    pi_mutex_waiter *w = p->pi_blocked_on;
    if (!w || waiter_equal_task(w, p)) {
        arch_local_irq_restore(flags);
        return;
    }
    pi_mutex *next_lock = w->lock;
    arch_local_irq_restore(flags);
    get_task_struct(p);
    (void)rtmutex_chain_adjust(p, chain_walk::minimum, nullptr, next_lock, nullptr, p);
}

// Proxy and futex operations.

void rtmutex_init_proxy_owned(pi_mutex *m, task_struct *owner)
{
    __rt_mutex_init(m, nullptr, nullptr);
    set_owner(m, owner);
}

void rtmutex_proxy_release(pi_mutex *m) { set_owner(m, nullptr); }

int rtmutex_proxy_start_locked(pi_mutex *m, pi_mutex_waiter *w, task_struct *task)
{
    if (rtmutex_try_acquire(m, task, nullptr))
        return 1;
    int ret = rtmutex_block_on(m, w, task, chain_walk::full);
    // The owner let go while the chain was walked: the waiter sorts it out.
    if (ret && !owner_of(m))
        ret = 0;
    return ret;
}

int rtmutex_proxy_start(pi_mutex *m, pi_mutex_waiter *w, task_struct *task)
{
    irq_save_guard irq;
    int ret = rtmutex_proxy_start_locked(m, w, task);
    if (unlikely(ret))
        rtmutex_waiter_remove(m, w);
    return ret;
}

int rtmutex_proxy_wait(pi_mutex *m, hr_sleeper *timeout, pi_mutex_waiter *w)
{
    irq_save_guard irq;
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = rtmutex_sleep_loop(m, TASK_INTERRUPTIBLE, timeout, w);
    fixup_waiters_bit(m);
    return ret;
}

bool rtmutex_proxy_cleanup(pi_mutex *m, pi_mutex_waiter *w)
{
    irq_save_guard irq;
    task_struct *curr = get_current();
    (void)rtmutex_try_acquire(m, curr, w);
    bool cleanup = false;
    if (owner_of(m) != curr) {
        rtmutex_waiter_remove(m, w);
        cleanup = true;
    }
    fixup_waiters_bit(m);
    return cleanup;
}

task_struct *rtmutex_next_owner(pi_mutex *m)
{
    pi_mutex_waiter *w = top_waiter(m);
    return w ? w->task : nullptr;
}

int rtmutex_futex_trylock_locked(pi_mutex *m)
{
    int ret = rtmutex_try_acquire(m, get_current(), nullptr);
    fixup_waiters_bit(m);
    return ret;
}

int rtmutex_futex_trylock(pi_mutex *m)
{
    if (owner_of(m))
        return 0;
    irq_save_guard irq;
    return rtmutex_futex_trylock_locked(m);
}

bool rtmutex_futex_unlock_locked(pi_mutex *m, wakeq *wake)
{
    if (!has_waiters(m)) {
        __atomic_store_n(&m->owner, 0ul, __ATOMIC_RELEASE);
        return false;
    }
    rtmutex_pick_next_owner(wake, m);
    return true;
}

void rtmutex_futex_unlock(pi_mutex *m)
{
    wakeq wake;
    wakeq_init(&wake);
    bool post;
    {
        irq_save_guard irq;
        post = rtmutex_futex_unlock_locked(m, &wake);
    }
    if (post)
        rtmutex_post_unlock(&wake);
}
