// Reader-writer semaphores: any number of readers or one writer, all in one
// atomic count word so that uncontended locking is one atomic operation.
// Waiters queue in arrival order; a first waiter that has waited longer than
// a tick may claim a hand-off, which stops newcomers from overtaking it.
// Process context only.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>

struct task_struct;

// The count word.
constexpr u32 RWSEM_WRITER_LOCKED = 0x1;
constexpr u32 RWSEM_FLAG_WAITERS = 0x2;
constexpr u32 RWSEM_FLAG_HANDOFF = 0x4;
constexpr u32 RWSEM_READER_BIAS = 0x100;
constexpr u32 RWSEM_FLAG_READFAIL = 0x80000000u; // the reader field overflowed
constexpr u32 RWSEM_READER_MASK = 0xffffff00u;
constexpr u32 RWSEM_LOCK_MASK = ~0xfeu;        // a writer or a reader holds or is counted
constexpr u32 RWSEM_READ_FAILED_MASK = 0x80000007u;
// Owner word while read-held: one reader's task plus this bit.
constexpr unsigned long RWSEM_READER_OWNED = 0x1;

struct rw_sem {
    u32 count;           // changed only atomically
    unsigned long owner; // informational only
    list_head waiters;   // rw_sem_waiter links, oldest first
};

// Lives on the sleeper's stack.
struct rw_sem_waiter {
    list_head link;
    task_struct *task; // cleared by the waker once a reader holds the lock
    int type;          // 0 writer, 1 reader
    unsigned long timeout;
};

#define RW_SEM_INITIALIZER(name) { 0, 0, LIST_HEAD_INIT((name).waiters) }
#define DECLARE_RWSEM(name) rw_sem name = RW_SEM_INITIALIZER(name)

void __init_rwsem(rw_sem *sem, const char *name, void *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)
inline bool rwsem_is_locked(const rw_sem *sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) & RWSEM_LOCK_MASK; }

void down_read(rw_sem *sem);
// 0, or -EINTR when a signal (a fatal one for the killable forms) ends the wait.
[[nodiscard]] int down_read_interruptible(rw_sem *sem);
[[nodiscard]] int down_read_killable(rw_sem *sem);
// 1 when taken, 0 otherwise; never sleeps.
int down_read_trylock(rw_sem *sem);
void up_read(rw_sem *sem);
void down_write(rw_sem *sem);
[[nodiscard]] int down_write_killable(rw_sem *sem);
int down_write_trylock(rw_sem *sem);
void up_write(rw_sem *sem);
// The writer becomes a reader; readers queued at the head get their holds.
void downgrade_write(rw_sem *sem);
