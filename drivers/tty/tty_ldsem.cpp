// The discipline lock: a reader/writer lock that prefers writers and whose
// waits are time-limited. The count's low 16 bits are the holders; every
// waiting or holding writer and every queued reader adds the wait bias.
#include <morvu/tty.h>
#include <morvu/sched.h>
#include <morvu/timer.h>

// Implements a reader/writer lock on one atomic count, with two wait queues behind a spinlock. The
// fast paths add their bias to the count and look at the result; a failed attempt enters a slow
// path that trades its active unit for a queue entry and sleeps until woken or timed out. Readers
// are handed the lock by whoever wakes them, while a woken writer must still win it with its own
// attempt. Releases enter the wake code only when the count shows waiters. Queue entries live on
// the sleeper's stack, so each is unlinked before its owner returns.
struct ldisc_waiter {
    list_head list;
    task_struct *task;
};

static inline long ldsem_add(long delta, ldisc_semaphore *sem)
{
    return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST);
}

static inline bool ldsem_cmpxchg(long *old, long desired, ldisc_semaphore *sem)
{
    return __atomic_compare_exchange_n(&sem->count, old, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void ldisc_sem_init(ldisc_semaphore *sem)
{
    sem->count = LDSEM_UNLOCKED;
    spin_lock_init(&sem->wait_lock);
    sem->wait_readers = 0;
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

// Hands the lock to every queued reader unless a writer got in first.
static void ldsem_grant_readers(ldisc_semaphore *sem)
{
    // Swaps the wait bias of each queued reader for an active unit in one addition. With wait bias
    // W and three queued readers, 3W becomes 3 and the grant stands; one writer besides them
    // leaves W + 3, which is not positive, so the addition is taken back.
    long adjust = long(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    long count = ldsem_add(adjust, sem);
    if (count <= 0) {
        ldsem_add(-adjust, sem);
        return;
    }
    while (!list_empty(&sem->read_wait)) {
        ldisc_waiter *w = container_of(sem->read_wait.next, ldisc_waiter, list);
        list_del(&w->list);
        // The task pointer is copied first because clearing w->task lets the reader return, and
        // its stack entry is then gone. The task reference taken when queueing keeps the wake-up
        // valid even if the reader has already run on.
        task_struct *t = w->task;
        __atomic_store_n(&w->task, nullptr, __ATOMIC_RELEASE);
        wake_up_process(t);
        put_task_struct(t);
    }
    sem->wait_readers = 0;
}

// Wait lock held.
static void ldsem_wake(ldisc_semaphore *sem)
{
    // Only the first writer is woken, and it stays queued until it wins or times out. Readers get
    // their turn here only when no writer waits.
    if (!list_empty(&sem->write_wait)) {
        ldisc_waiter *w = container_of(sem->write_wait.next, ldisc_waiter, list);
        wake_up_process(w->task);
    } else if (!list_empty(&sem->read_wait)) {
        ldsem_grant_readers(sem);
    }
}

static int ldsem_down_read_slow(ldisc_semaphore *sem, long count, long timeout)
{
    long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    // Trade the failed read unit for the wait bias, unless the lock was
    // released meanwhile and our unit now holds it.
    do {
        // A positive count carries no wait bias, so the read unit added by the fast path is now a
        // real hold. A failed exchange reloads count, so each pass judges the current value.
        if (count > 0) {
            spin_unlock_irqrestore(&sem->wait_lock, flags);
            return 1;
        }
    } while (!ldsem_cmpxchg(&count, count + adjust, sem));
    count += adjust;

    ldisc_waiter w;
    list_add_tail(&w.list, &sem->read_wait);
    sem->wait_readers++;
    w.task = get_current();
    get_task_struct(w.task);
    // With no active holder left, no later release would wake this queue, so the new waiter does
    // it itself and may be granted the lock at once.
    if ((count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);

    for (;;) {
        // The state is set before the task pointer is tested, so a grant arriving between the test
        // and the sleep makes the task runnable again.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!__atomic_load_n(&w.task, __ATOMIC_ACQUIRE))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(TASK_RUNNING);
    if (!timeout && __atomic_load_n(&w.task, __ATOMIC_ACQUIRE)) {
        spin_lock_irqsave(&sem->wait_lock, flags);
        // A grant may land just as the time runs out. Granters clear the pointer under the wait
        // lock, so this second look decides: still set means withdraw and return 0, cleared means
        // the lock is held.
        if (w.task) {
            ldsem_add(-LDSEM_WAIT_BIAS, sem);
            sem->wait_readers--;
            list_del(&w.list);
            spin_unlock_irqrestore(&sem->wait_lock, flags);
            put_task_struct(w.task);
            return 0;
        }
        spin_unlock_irqrestore(&sem->wait_lock, flags);
    }
    return 1;
}

// One try of a waiting writer: keep the active unit only if it is alone.
static bool ldsem_write_try(ldisc_semaphore *sem)
{
    // The unit is added first and judged afterwards; if another holder shows in the low bits it is
    // taken back. The caller's wait bias stays in the count either way.
    long count = ldsem_add(LDSEM_ACTIVE_BIAS, sem);
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
        return true;
    ldsem_add(-LDSEM_ACTIVE_BIAS, sem);
    return false;
}

static int ldsem_down_write_slow(ldisc_semaphore *sem, long count, long timeout)
{
    // Only the active unit is given back. The wait bias from the fast path remains while the
    // writer waits, which holds off new readers.
    long adjust = -LDSEM_ACTIVE_BIAS;
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    do {
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            spin_unlock_irqrestore(&sem->wait_lock, flags);
            return 1;
        }
    } while (!ldsem_cmpxchg(&count, count + adjust, sem));

    ldisc_waiter w;
    w.task = get_current();
    list_add_tail(&w.list, &sem->write_wait);
    set_current_state(TASK_UNINTERRUPTIBLE);
    bool locked = false;
    for (;;) {
        if (!timeout)
            break;
        spin_unlock_irqrestore(&sem->wait_lock, flags);
        timeout = schedule_timeout(timeout);
        spin_lock_irqsave(&sem->wait_lock, flags);
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = ldsem_write_try(sem);
        if (locked)
            break;
    }
    if (!locked)
        ldsem_add(-LDSEM_WAIT_BIAS, sem);
    list_del(&w.list);
    // The last writer to give up must admit the readers queued behind it, as no release may follow
    // to wake them.
    if (!locked && list_empty(&sem->write_wait))
        ldsem_grant_readers(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    __set_current_state(TASK_RUNNING);
    return locked ? 1 : 0;
}

int ldisc_sem_down_read(ldisc_semaphore *sem, long timeout)
{
    long count = ldsem_add(LDSEM_READ_BIAS, sem);
    if (count > 0)
        return 1;
    return ldsem_down_read_slow(sem, count, timeout);
}

int ldisc_sem_read_trylock(ldisc_semaphore *sem)
{
    // No wait bias may be present, so a waiting or holding writer makes the attempt fail without
    // queueing.
    long count = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while (count >= 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
            return 1;
    }
    return 0;
}

int ldisc_sem_down_write(ldisc_semaphore *sem, long timeout)
{
    long count = ldsem_add(LDSEM_WRITE_BIAS, sem);
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
        return 1;
    return ldsem_down_write_slow(sem, count, timeout);
}

static void ldsem_wake_locked(ldisc_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    ldsem_wake(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void ldisc_sem_up_read(ldisc_semaphore *sem)
{
    long count = ldsem_add(-LDSEM_READ_BIAS, sem);
    // Only the last active holder wakes the queue, and only if a negative count shows waiters.
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake_locked(sem);
}

void ldisc_sem_up_write(ldisc_semaphore *sem)
{
    long count = ldsem_add(-LDSEM_WRITE_BIAS, sem);
    if (count < 0)
        ldsem_wake_locked(sem);
}
