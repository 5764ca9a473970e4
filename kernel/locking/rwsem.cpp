// Reader-writer semaphores. The count word says who holds the lock and
// whether anyone waits; the waiter list changes with interrupts masked and
// wake-ups are collected on a wake list and issued once they are enabled.
// Readers are granted in groups of at most 256, even those queued behind a
// writer; writers take the lock themselves, one at a time in queue order.
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

namespace {

constexpr int RWSEM_WAITING_FOR_WRITE = 0;
constexpr int RWSEM_WAITING_FOR_READ = 1;
constexpr unsigned int RWSEM_MAX_READERS_WOKEN = 256;

enum class wake_type { any, readers, read_owned };

u32 count_read(const rw_sem *sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED); }
u32 count_add_return(rw_sem *sem, u32 v) { return __atomic_add_fetch(&sem->count, v, __ATOMIC_ACQ_REL); }
u32 count_fetch_add(rw_sem *sem, u32 v) { return __atomic_fetch_add(&sem->count, v, __ATOMIC_ACQ_REL); }
bool count_cmpxchg(rw_sem *sem, u32 *old, u32 val)
{
    return __atomic_compare_exchange_n(&sem->count, old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

void owner_set_reader(rw_sem *sem, task_struct *t)
{
    WRITE_ONCE(sem->owner, reinterpret_cast<unsigned long>(t) | RWSEM_READER_OWNED);
}
void owner_set_writer(rw_sem *sem) { WRITE_ONCE(sem->owner, reinterpret_cast<unsigned long>(get_current())); }

rw_sem_waiter *first_waiter(rw_sem *sem) { return list_first_entry(&sem->waiters, rw_sem_waiter, link); }
bool waiter_is_first(rw_sem *sem, const rw_sem_waiter *w) { return sem->waiters.next == &w->link; }

// Interrupts masked, the waiter list not empty.
void rw_sem_mark_wake(rw_sem *sem, wake_type type, wakeq *wake)
{
    rw_sem_waiter *waiter = first_waiter(sem);
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        // The writer takes the lock itself when it runs.
        if (type == wake_type::any)
            wakeq_add_task(wake, waiter->task);
        return;
    }
    if (count_read(sem) & RWSEM_FLAG_READFAIL)
        return;
    u32 granted = 0;
    if (type != wake_type::read_owned) {
        // Grant one hold in advance, so that a writer cannot slip in.
        granted = RWSEM_READER_BIAS;
        u32 old = count_fetch_add(sem, granted);
        if (old & RWSEM_WRITER_LOCKED) {
            // A writer got in first. A reader that has waited past its tick
            // claims the hand-off.
            u32 adjust = -RWSEM_READER_BIAS;
            if (!(old & RWSEM_FLAG_HANDOFF) && time_after(jiffies, waiter->timeout))
                adjust += RWSEM_FLAG_HANDOFF;
            count_add_return(sem, adjust);
            return;
        }
        owner_set_reader(sem, waiter->task);
    }

    LIST_HEAD(wlist);
    unsigned int woken = 0;
    rw_sem_waiter *tmp;
    list_for_each_entry_safe(waiter, tmp, &sem->waiters, link) {
        if (waiter->type == RWSEM_WAITING_FOR_WRITE)
            continue;
        list_move_tail(&waiter->link, &wlist);
        if (++woken >= RWSEM_MAX_READERS_WOKEN)
            break;
    }
    u32 adjust = woken * RWSEM_READER_BIAS - granted;
    if (list_empty(&sem->waiters))
        adjust -= RWSEM_FLAG_WAITERS;
    if (woken && (count_read(sem) & RWSEM_FLAG_HANDOFF))
        adjust -= RWSEM_FLAG_HANDOFF;
    if (adjust)
        count_add_return(sem, adjust);

    list_for_each_entry_safe(waiter, tmp, &wlist, link) {
        task_struct *t = waiter->task;
        get_task_struct(t);
        // The grant: once the task field is clear, the sleeper may return
        // and its stack record vanish.
        __atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
        wakeq_add_task_consuming_ref(wake, t);
    }
}

// Out of line: keeps the wake list, and the stack check it brings, off
// the release fast paths.
noinline void rw_sem_wake(rw_sem *sem)
{
    wakeq wake;
    wakeq_init(&wake);
    {
        irq_save_guard irq;
        if (!list_empty(&sem->waiters))
            rw_sem_mark_wake(sem, wake_type::any, &wake);
    }
    wakeq_wake_all(&wake);
}

// The reader's bias is already in the count.
int __sched rw_sem_read_slow(rw_sem *sem, unsigned int state)
{
    task_struct *curr = get_current();
    wakeq wake;
    wakeq_init(&wake);
    rw_sem_waiter waiter = {{}, curr, RWSEM_WAITING_FOR_READ, jiffies + 1};
    u32 adjust = -RWSEM_READER_BIAS;
    arch_local_irq_disable();
    if (list_empty(&sem->waiters)) {
        if (!(count_read(sem) & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
            // Nobody in the way: the bias already holds the lock.
            arch_local_irq_enable();
            owner_set_reader(sem, curr);
            return 0;
        }
        adjust += RWSEM_FLAG_WAITERS;
    }
    list_add_tail(&waiter.link, &sem->waiters);
    u32 count = count_add_return(sem, adjust);
    if (!(count & RWSEM_LOCK_MASK) ||
        (!(count & RWSEM_WRITER_LOCKED) && (adjust & RWSEM_FLAG_WAITERS)))
        rw_sem_mark_wake(sem, wake_type::any, &wake);
    arch_local_irq_enable();
    wakeq_wake_all(&wake);

    for (;;) {
        set_current_state(state);
        if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
            break;
        if (signal_pending_state(state, curr)) {
            arch_local_irq_disable();
            if (!waiter.task) {
                arch_local_irq_enable();
                break;
            }
            list_del(&waiter.link);
            if (list_empty(&sem->waiters))
                __atomic_and_fetch(&sem->count, ~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), __ATOMIC_RELAXED);
            arch_local_irq_enable();
            set_current_state(TASK_RUNNING);
            return -EINTR;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    return 0;
}

int down_read_common(rw_sem *sem, unsigned int state)
{
    u32 count = count_add_return(sem, RWSEM_READER_BIAS);
    WARN_ON_ONCE(count & RWSEM_FLAG_READFAIL);
    if (unlikely(count & RWSEM_READ_FAILED_MASK))
        return rw_sem_read_slow(sem, state);
    owner_set_reader(sem, get_current());
    return 0;
}

// 0 not first, 1 first, 2 hand-off claimed.
bool rw_sem_try_write(rw_sem *sem, int wstate, const rw_sem_waiter *w)
{
    u32 count = count_read(sem);
    u32 val;
    do {
        bool handoff = count & RWSEM_FLAG_HANDOFF;
        if (handoff && wstate == 0)
            return false;
        if (count & RWSEM_LOCK_MASK) {
            if (handoff || wstate != 2)
                return false;
            val = count | RWSEM_FLAG_HANDOFF;
        } else {
            val = (count | RWSEM_WRITER_LOCKED) & ~RWSEM_FLAG_HANDOFF;
            if (list_is_singular(&sem->waiters) && sem->waiters.next == &w->link)
                val &= ~RWSEM_FLAG_WAITERS;
        }
    } while (!count_cmpxchg(sem, &count, val));
    // Only the claim was made: the lock is still held by others.
    if (val & RWSEM_FLAG_HANDOFF)
        return false;
    owner_set_writer(sem);
    return true;
}

int __sched rw_sem_write_slow(rw_sem *sem, unsigned int state)
{
    task_struct *curr = get_current();
    wakeq wake;
    wakeq_init(&wake);
    rw_sem_waiter waiter = {{}, curr, RWSEM_WAITING_FOR_WRITE, jiffies + 1};
    arch_local_irq_disable();
    int wstate = list_empty(&sem->waiters) ? 1 : 0;
    list_add_tail(&waiter.link, &sem->waiters);
    if (wstate) {
        __atomic_or_fetch(&sem->count, RWSEM_FLAG_WAITERS, __ATOMIC_RELAXED);
    } else {
        u32 count = count_read(sem);
        if (!(count & RWSEM_WRITER_LOCKED)) {
            // Readers holding the lock may be joined by the readers at the
            // head of the queue; a free lock goes to whoever is first.
            rw_sem_mark_wake(sem, (count & RWSEM_READER_MASK) ? wake_type::readers : wake_type::any, &wake);
            if (!wakeq_empty(&wake)) {
                arch_local_irq_enable();
                wakeq_wake_all(&wake);
                wakeq_init(&wake);
                arch_local_irq_disable();
            }
        }
    }
    set_current_state(state);
    for (;;) {
        if (rw_sem_try_write(sem, wstate, &waiter))
            break;
        arch_local_irq_enable();
        for (;;) {
            if (signal_pending_state(state, curr))
                goto out_nolock;
            schedule();
            set_current_state(state);
            if (wstate == 2)
                break;
            if (wstate == 0 && !waiter_is_first(sem, &waiter)) {
                if (!(count_read(sem) & RWSEM_LOCK_MASK))
                    break;
                continue;
            }
            if (!(count_read(sem) & RWSEM_LOCK_MASK)) {
                wstate = 1;
                break;
            }
            if (curr->prio < MAX_RT_PRIO || time_after(jiffies, waiter.timeout)) {
                wstate = 2;
                break;
            }
            wstate = 1;
        }
        arch_local_irq_disable();
    }
    set_current_state(TASK_RUNNING);
    list_del(&waiter.link);
    arch_local_irq_enable();
    return 0;

out_nolock:
    set_current_state(TASK_RUNNING);
    arch_local_irq_disable();
    list_del(&waiter.link);
    if (wstate == 2)
        count_add_return(sem, -RWSEM_FLAG_HANDOFF);
    if (list_empty(&sem->waiters))
        __atomic_and_fetch(&sem->count, ~RWSEM_FLAG_WAITERS, __ATOMIC_RELAXED);
    else
        rw_sem_mark_wake(sem, wake_type::any, &wake);
    arch_local_irq_enable();
    wakeq_wake_all(&wake);
    return -EINTR;
}

int down_write_common(rw_sem *sem, unsigned int state)
{
    u32 expected = 0;
    if (likely(__atomic_compare_exchange_n(&sem->count, &expected, RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED))) {
        owner_set_writer(sem);
        return 0;
    }
    return rw_sem_write_slow(sem, state);
}

} // namespace

void __init_rwsem(rw_sem *sem, const char *, void *)
{
    sem->count = 0;
    sem->owner = 0;
    INIT_LIST_HEAD(&sem->waiters);
}

void __sched down_read(rw_sem *sem) { (void)down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int __sched down_read_interruptible(rw_sem *sem) { return down_read_common(sem, TASK_INTERRUPTIBLE); }
int __sched down_read_killable(rw_sem *sem) { return down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(rw_sem *sem)
{
    u32 count = 0;
    do {
        if (count & RWSEM_READ_FAILED_MASK)
            return 0;
    } while (!count_cmpxchg(sem, &count, count + RWSEM_READER_BIAS));
    owner_set_reader(sem, get_current());
    return 1;
}

void up_read(rw_sem *sem)
{
    u32 count = count_add_return(sem, -RWSEM_READER_BIAS);
    // No holder left and someone waits.
    if (unlikely((count & ~0xfcu) == RWSEM_FLAG_WAITERS))
        rw_sem_wake(sem);
}

void __sched down_write(rw_sem *sem) { (void)down_write_common(sem, TASK_UNINTERRUPTIBLE); }
int __sched down_write_killable(rw_sem *sem) { return down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(rw_sem *sem)
{
    u32 expected = 0;
    if (!__atomic_compare_exchange_n(&sem->count, &expected, RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return 0;
    owner_set_writer(sem);
    return 1;
}

void up_write(rw_sem *sem)
{
    WRITE_ONCE(sem->owner, 0ul);
    u32 old = __atomic_fetch_sub(&sem->count, RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
    if (unlikely(old & RWSEM_FLAG_WAITERS))
        rw_sem_wake(sem);
}

void downgrade_write(rw_sem *sem)
{
    // Drops the writer bit and adds one reader in one step.
    u32 old = count_fetch_add(sem, RWSEM_READER_BIAS - RWSEM_WRITER_LOCKED);
    owner_set_reader(sem, get_current());
    if (!(old & RWSEM_FLAG_WAITERS))
        return;
    wakeq wake;
    wakeq_init(&wake);
    {
        irq_save_guard irq;
        if (!list_empty(&sem->waiters))
            rw_sem_mark_wake(sem, wake_type::read_owned, &wake);
    }
    wakeq_wake_all(&wake);
}
