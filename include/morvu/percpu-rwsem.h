// Per-CPU reader-writer semaphores: readers only count themselves while
// the gate is open; a writer closes the gate, which sends readers to a
// slow path that can block, and waits for the count to drain. One
// processor: the per-CPU counter exists once.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/atomic.h>
#include <morvu/wait.h>
#include <morvu/irqflags.h>
#include <morvu/rcu_sync.h>
#include <morvu/rcuwait.h>

struct percpu_rw_sem {
    rcu_sync_gate gate;
    u32 *read_count;
    rcuwait writer;
    wait_queue waiters;
    atomic_t block;     // a writer holds or is taking the lock
};

[[nodiscard]] int __percpu_init_rwsem(percpu_rw_sem *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(percpu_rw_sem *sem);
bool __percpu_down_read(percpu_rw_sem *sem, bool try_only);
void percpu_down_write(percpu_rw_sem *sem);
void percpu_up_write(percpu_rw_sem *sem);
// Callback of the waiters' entries (key: the semaphore): takes the lock for
// the sleeper; ends the walk at a writer or at a failed try.
int percpu_rw_sem_wake_callback(wait_entry *entry, unsigned int mode, int flags, void *key);

// May sleep when a writer is around.
// Readers and writers run in process context and nothing preempts the
// kernel: between the gate test and the count no writer can come, and no
// interrupt handler touches the count, so the fast paths mask nothing.
inline void percpu_down_read(percpu_rw_sem *sem)
{
    if (likely(rcu_sync_is_idle(&sem->gate))) {
        (*sem->read_count)++;
        barrier();
        return;
    }
    (void)__percpu_down_read(sem, false);
}

// The fast path alone: false (nothing taken) when a writer is around.
inline bool percpu_down_read_fast(percpu_rw_sem *sem)
{
    if (likely(rcu_sync_is_idle(&sem->gate))) {
        (*sem->read_count)++;
        barrier();
        return true;
    }
    return false;
}

inline bool percpu_down_read_trylock(percpu_rw_sem *sem)
{
    if (likely(rcu_sync_is_idle(&sem->gate))) {
        (*sem->read_count)++;
        barrier();
        return true;
    }
    return __percpu_down_read(sem, true);
}

inline void percpu_up_read(percpu_rw_sem *sem)
{
    if (likely(rcu_sync_is_idle(&sem->gate))) {
        barrier();
        (*sem->read_count)--;
        return;
    }
    {
        irq_save_guard g;
        (*sem->read_count)--;
    }
    (void)rcuwait_wake_up(&sem->writer);
}
