// Reader-writer semaphores. Until the scheduler can put a task to sleep the
// locks only count their holders: with a single task and no preemption a
// contended acquisition can only be a locking bug.
#pragma once
#include <morvu/types.h>

struct rw_sem {
    int count; // 0x1 writer-locked, 0x100 per reader
    unsigned long owner;
};

#define RW_SEM_INITIALIZER(name) { 0, 0 }
#define DECLARE_RWSEM(name) rw_sem name = RW_SEM_INITIALIZER(name)

void down_read(rw_sem *sem);
// 1 when taken, 0 otherwise; never sleeps.
int down_read_trylock(rw_sem *sem);
void up_read(rw_sem *sem);
void down_write(rw_sem *sem);
void up_write(rw_sem *sem);
int down_read_killable(rw_sem *sem);
