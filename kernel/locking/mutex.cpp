// Sleeping mutexes and wound-wait mutexes. One processor and no kernel
// preemption: a task that cannot take the mutex queues and sleeps at once,
// and the waiter list changes only in tasks running here, which give up the
// processor only where they sleep. The owner word is still changed only by
// atomic operations.
#include <morvu/mutex.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

namespace {

unsigned long owner_word(const sleep_mutex *m) { return __atomic_load_n(&m->owner, __ATOMIC_RELAXED); }

bool owner_cmpxchg(sleep_mutex *m, unsigned long *old, unsigned long val)
{
    return __atomic_compare_exchange_n(&m->owner, old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

void owner_flags_set(sleep_mutex *m, unsigned long flags) { __atomic_or_fetch(&m->owner, flags, __ATOMIC_RELAXED); }
void owner_flags_clear(sleep_mutex *m, unsigned long flags)
{
    __atomic_and_fetch(&m->owner, ~flags, __ATOMIC_RELAXED);
}

unsigned long task_word(const task_struct *t) { return reinterpret_cast<unsigned long>(t); }

// Taken by the current task, or handed to it and waiting to be picked up.
bool mutex_try_acquire(sleep_mutex *m)
{
    unsigned long curr = task_word(get_current());
    unsigned long owner = owner_word(m);
    for (;;) {
        unsigned long task = owner & ~MUTEX_FLAGS;
        if (task && (task != curr || !(owner & MUTEX_FLAG_PICKUP)))
            return false;
        if (owner_cmpxchg(m, &owner, curr | (owner & MUTEX_FLAG_WAITERS)))
            return true;
    }
}

bool waiter_is_first(const sleep_mutex *m, const mutex_waiter_entry *w) { return m->waiters.next == &w->link; }

// The waiter leaves the list; the last one out clears every flag, so that
// later unlocks take the fast path again.
void waiter_remove(sleep_mutex *m, mutex_waiter_entry *w)
{
    list_del(&w->link);
    if (list_empty(&m->waiters))
        owner_flags_clear(m, MUTEX_FLAGS);
}

bool ctx_younger(const ww_acquire_context *a, const ww_acquire_context *b) { return (s32)(a->stamp - b->stamp) > 0; }

// Run by a new holder: tells a waiter that must back off.
void ww_mutex_notify_waiters(ww_sleep_mutex *ww, ww_acquire_context *ctx)
{
    mutex_waiter_entry *cur;
    list_for_each_entry(cur, &ww->base.waiters, link) {
        if (!cur->ww_ctx)
            continue;
        if (ctx->is_wait_die) {
            if (cur->ww_ctx->acquired > 0 && ctx_younger(cur->ww_ctx, ctx))
                wake_up_process(cur->task);
            return;
        }
        task_struct *owner = mutex_owner(&ww->base);
        if (owner && cur->ww_ctx->acquired > 0 && ctx_younger(ctx, cur->ww_ctx)) {
            ctx->wounded = 1;
            if (owner != get_current())
                wake_up_process(owner);
            return;
        }
    }
}

void ww_mutex_account(ww_sleep_mutex *ww, ww_acquire_context *ctx)
{
    if (!ctx)
        return;
    ctx->acquired++;
    ww->ctx = ctx;
}

// Places a context's waiter among the others in stamp order; waiters
// without a context keep their places. -EDEADLK when a wait-die context
// that holds locks finds an older one waiting: it dies without queueing.
int ww_waiter_queue(ww_sleep_mutex *ww, mutex_waiter_entry *w, ww_acquire_context *ctx)
{
    list_head *head = &ww->base.waiters;
    list_head *pos = head;
    for (list_head *l = head->prev; l != head; l = l->prev) {
        mutex_waiter_entry *cur = container_of(l, mutex_waiter_entry, link);
        if (!cur->ww_ctx)
            continue;
        if (ctx_younger(ctx, cur->ww_ctx)) {
            if (ctx->is_wait_die && ctx->acquired > 0)
                return -EDEADLK;
            break;
        }
        pos = l;
        if (ctx->is_wait_die && cur->ww_ctx->acquired > 0 && ctx_younger(cur->ww_ctx, ctx))
            wake_up_process(cur->task);
    }
    list_add_tail(&w->link, pos);
    return 0;
}

// -EDEADLK when the waiter must back off rather than sleep on.
int ww_waiter_must_back_off(ww_sleep_mutex *ww, mutex_waiter_entry *w, ww_acquire_context *ctx)
{
    if (!ctx || !ctx->acquired)
        return 0;
    if (!ctx->is_wait_die)
        return ctx->wounded ? -EDEADLK : 0;
    if (ww->ctx && ctx_younger(ctx, ww->ctx))
        return -EDEADLK;
    for (list_head *l = w->link.prev; l != &ww->base.waiters; l = l->prev)
        if (container_of(l, mutex_waiter_entry, link)->ww_ctx)
            return -EDEADLK;
    return 0;
}

// ww is null for a plain mutex.
int __sched mutex_lock_slow(sleep_mutex *m, unsigned int state, ww_sleep_mutex *ww, ww_acquire_context *ctx)
{
    task_struct *curr = get_current();
    if (ww && ctx) {
        if (ww->ctx == ctx)
            return -EALREADY;
        // A context that holds nothing starts fresh.
        if (!ctx->acquired)
            ctx->wounded = 0;
    }
    if (mutex_try_acquire(m)) {
        if (ww) {
            ww_mutex_account(ww, ctx);
            if (ctx && (owner_word(m) & MUTEX_FLAG_WAITERS))
                ww_mutex_notify_waiters(ww, ctx);
        }
        return 0;
    }
    // The wait lock would be taken here; it costs nothing on one processor.
    if (mutex_try_acquire(m)) {
        if (ww) {
            if (ctx)
                ww_mutex_notify_waiters(ww, ctx);
            ww_mutex_account(ww, ctx);
        }
        return 0;
    }

    mutex_waiter_entry w = {{}, curr, ctx};
    if (ww && ctx) {
        int err = ww_waiter_queue(ww, &w, ctx);
        if (err)
            return err;
    } else {
        list_add_tail(&w.link, &m->waiters);
    }
    if (waiter_is_first(m, &w))
        owner_flags_set(m, MUTEX_FLAG_WAITERS);
    if (ww && ctx && !ctx->is_wait_die) {
        // Wound a younger holder that keeps an older context waiting.
        task_struct *owner = mutex_owner(m);
        if (ww->ctx && owner && ctx->acquired > 0 && ctx_younger(ww->ctx, ctx)) {
            ww->ctx->wounded = 1;
            if (owner != curr)
                wake_up_process(owner);
        }
    }
    set_current_state(state);

    int err = 0;
    for (;;) {
        if (mutex_try_acquire(m))
            break;
        if (signal_pending_state(state, curr)) {
            err = -EINTR;
            break;
        }
        if (ww) {
            err = ww_waiter_must_back_off(ww, &w, ctx);
            if (err)
                break;
        }
        schedule_with_preempt_off();
        // The die and wound rules may have moved it: look again each time.
        if (waiter_is_first(m, &w))
            owner_flags_set(m, MUTEX_FLAG_HANDOFF);
        set_current_state(state);
        if (mutex_try_acquire(m))
            break;
    }
    set_current_state(TASK_RUNNING);
    if (!err && ww && ctx && !ctx->is_wait_die && !waiter_is_first(m, &w))
        ww_mutex_notify_waiters(ww, ctx);
    waiter_remove(m, &w);
    if (!err && ww)
        ww_mutex_account(ww, ctx);
    return err;
}

noinline void __sched mutex_unlock_slow(sleep_mutex *m)
{
    unsigned long owner = owner_word(m);
    for (;;) {
        if (owner & MUTEX_FLAG_HANDOFF)
            break;
        if (owner_cmpxchg(m, &owner, owner & MUTEX_FLAGS)) {
            if (!(owner & MUTEX_FLAG_WAITERS))
                return;
            break;
        }
    }
    wakeq wake;
    wakeq_init(&wake);
    task_struct *next = nullptr;
    if (!list_empty(&m->waiters)) {
        next = list_first_entry(&m->waiters, mutex_waiter_entry, link)->task;
        wakeq_add_task(&wake, next);
    }
    if (owner & MUTEX_FLAG_HANDOFF) {
        // Nobody can take it in between: try-acquire fails while pick-up
        // names another task.
        unsigned long val;
        do {
            val = task_word(next) | (owner & MUTEX_FLAG_WAITERS);
            if (next)
                val |= MUTEX_FLAG_PICKUP;
        } while (!owner_cmpxchg(m, &owner, val));
    }
    wakeq_wake_all(&wake);
}

int mutex_lock_fast(sleep_mutex *m)
{
    unsigned long expected = 0;
    return __atomic_compare_exchange_n(&m->owner, &expected, task_word(get_current()), false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

} // namespace

void __mutex_init(sleep_mutex *lock, const char *, void *)
{
    __atomic_store_n(&lock->owner, 0ul, __ATOMIC_RELAXED);
    INIT_LIST_HEAD(&lock->waiters);
}

__unguarded void __sched mutex_lock(sleep_mutex *lock)
{
    if (likely(mutex_lock_fast(lock)))
        return;
    (void)mutex_lock_slow(lock, TASK_UNINTERRUPTIBLE, nullptr, nullptr);
}

int __sched mutex_lock_interruptible(sleep_mutex *lock)
{
    if (likely(mutex_lock_fast(lock)))
        return 0;
    return mutex_lock_slow(lock, TASK_INTERRUPTIBLE, nullptr, nullptr);
}

int __sched mutex_lock_killable(sleep_mutex *lock)
{
    if (likely(mutex_lock_fast(lock)))
        return 0;
    return mutex_lock_slow(lock, TASK_KILLABLE, nullptr, nullptr);
}

void __sched mutex_lock_io(sleep_mutex *lock)
{
    bool token = iowait_sleep_prepare();
    mutex_lock(lock);
    iowait_sleep_finish(token);
}

int mutex_trylock(sleep_mutex *lock) { return mutex_try_acquire(lock) ? 1 : 0; }

int mutex_trylock_recursive(sleep_mutex *lock)
{
    if (mutex_owner(lock) == get_current())
        return 2;
    return mutex_trylock(lock);
}

__unguarded void __sched mutex_unlock(sleep_mutex *lock)
{
    unsigned long expected = task_word(get_current());
    if (likely(__atomic_compare_exchange_n(&lock->owner, &expected, 0ul, false, __ATOMIC_RELEASE,
                                           __ATOMIC_RELAXED)))
        return;
    mutex_unlock_slow(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, sleep_mutex *lock)
{
    // Decrement unless it is 1.
    int c = atomic_read(cnt);
    while (c != 1) {
        if (__atomic_compare_exchange_n(&cnt->counter, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return 0;
    }
    mutex_lock(lock);
    if (atomic_dec_and_test(cnt))
        return 1;
    mutex_unlock(lock);
    return 0;
}

namespace {

int __sched ww_mutex_lock_common(ww_sleep_mutex *ww, ww_acquire_context *ctx, unsigned int state)
{
    if (mutex_lock_fast(&ww->base)) {
        ww_mutex_account(ww, ctx);
        if (ctx && (owner_word(&ww->base) & MUTEX_FLAG_WAITERS))
            ww_mutex_notify_waiters(ww, ctx);
        return 0;
    }
    return mutex_lock_slow(&ww->base, state, ww, ctx);
}

} // namespace

int __sched ww_mutex_lock(ww_sleep_mutex *lock, ww_acquire_context *ctx)
{
    return ww_mutex_lock_common(lock, ctx, TASK_UNINTERRUPTIBLE);
}

int __sched ww_mutex_lock_interruptible(ww_sleep_mutex *lock, ww_acquire_context *ctx)
{
    return ww_mutex_lock_common(lock, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(ww_sleep_mutex *lock)
{
    if (lock->ctx) {
        if (lock->ctx->acquired)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}
