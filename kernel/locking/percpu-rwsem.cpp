// Per-CPU reader-writer semaphores: the slow paths. A reader that meets a
// writer backs out its count and wakes the writer, so the writer's drain
// never waits for a reader that gave up. Process context.
#include <morvu/percpu-rwsem.h>
#include <morvu/percpu.h>
#include <morvu/sched.h>
#include <morvu/errno.h>

namespace {

// The count rises before block is read, so a writer that sets block afterwards still finds this
// reader in its drain.
bool percpu_rw_sem_read_try(percpu_rw_sem *sem)
{
    {
        // The increment is a plain read-modify-write; masking interrupts keeps it from being
        // split.
        irq_save_guard g;
        (*sem->read_count)++;
        if (!atomic_read(&sem->block))
            return true;
    }
    {
        irq_save_guard g;
        (*sem->read_count)--;
    }
    (void)rcuwait_wake_up(&sem->writer);
    return false;
}

bool percpu_rw_sem_write_try(percpu_rw_sem *sem)
{
    if (atomic_read(&sem->block))
        return false;
    // The exchange decides between competing writers: the one that gets 0 back owns block.
    return atomic_xchg(&sem->block, 1) == 0;
}

bool percpu_rw_sem_try(percpu_rw_sem *sem, bool reader)
{
    return reader ? percpu_rw_sem_read_try(sem) : percpu_rw_sem_write_try(sem);
}

} // namespace

// The wake-up walk takes the lock on the sleeper's behalf; a null task
// field tells the sleeper it holds the lock.
int percpu_rw_sem_wake_callback(wait_entry *entry, unsigned int, int, void *key)
{
    auto *sem = static_cast<percpu_rw_sem *>(key);
    bool reader = entry->flags & WQ_FLAG_CUSTOM;
    // A nonzero return ends the walk, as percpu_up_write asks for one exclusive wake-up. With
    // reader, reader, writer, reader queued, both leading readers are granted, the writer takes
    // block and returns 1, and the last reader stays queued.
    if (!percpu_rw_sem_try(sem, reader))
        return 1;
    auto *t = static_cast<task_struct *>(entry->task);
    // Once the task field is null the sleeper may return and its stack entry vanish, so the
    // reference is taken and the entry unlinked first.
    get_task_struct(t);
    list_del_init(&entry->link);
    smp_store_release(&entry->task, static_cast<void *>(nullptr));
    (void)wake_up_process(t);
    put_task_struct(t);
    return reader ? 0 : 1;
}

namespace {

void percpu_rw_sem_wait(percpu_rw_sem *sem, bool reader)
{
    wait_entry entry;
    entry.flags = 0;
    entry.task = get_current();
    entry.callback = percpu_rw_sem_wake_callback;
    INIT_LIST_HEAD(&entry.link);

    bool queued;
    {
        irq_save_guard g;
        // Trying again and queueing under one mask leaves no gap in which a release could miss
        // this waiter.
        queued = !percpu_rw_sem_try(sem, reader);
        if (queued) {
            entry.flags = reader ? WQ_FLAG_CUSTOM : 0;
            add_wait_queue_exclusive(&sem->waiters, &entry);
        }
    }
    if (queued) {
        for (;;) {
            // The state is set before the test, so a grant arriving in between makes schedule()
            // return instead of being lost.
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (!smp_load_acquire(&entry.task))
                break;
            schedule();
        }
    }
    __set_current_state(TASK_RUNNING);
}

} // namespace

int __percpu_init_rwsem(percpu_rw_sem *sem, const char *, void *)
{
    sem->read_count = static_cast<u32 *>(__alloc_percpu(sizeof(u32), alignof(u32)));
    if (!sem->read_count)
        return -ENOMEM;
    rcu_sync_gate_init(&sem->gate);
    sem->writer.task = nullptr;
    init_waitqueue_head(&sem->waiters);
    atomic_set(&sem->block, 0);
    return 0;
}

void percpu_free_rwsem(percpu_rw_sem *sem)
{
    if (!sem->read_count)
        return;
    rcu_sync_teardown(&sem->gate);
    free_percpu(sem->read_count);
    // Null makes a repeated free, or one after a failed init, return early.
    sem->read_count = nullptr;
}

bool __percpu_down_read(percpu_rw_sem *sem, bool try_only)
{
    if (percpu_rw_sem_read_try(sem))
        return true;
    if (try_only)
        return false;
    percpu_rw_sem_wait(sem, true);
    return true;
}

void percpu_down_write(percpu_rw_sem *sem)
{
    rcu_sync_writer_enter(&sem->gate);
    if (!percpu_rw_sem_write_try(sem))
        percpu_rw_sem_wait(sem, false);
    // Published before the count is tested, so a reader backing out finds the task to wake.
    WRITE_ONCE(sem->writer.task, get_current());
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(*sem->read_count))
            break;
        schedule();
    }
    WRITE_ONCE(sem->writer.task, nullptr);
    __set_current_state(TASK_RUNNING);
}

void percpu_up_write(percpu_rw_sem *sem)
{
    // Must precede the wake-up: the callback's try fails while block is 1.
    atomic_set(&sem->block, 0);
    __wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
    rcu_sync_writer_exit(&sem->gate);
}
