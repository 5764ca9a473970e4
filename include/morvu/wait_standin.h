// Wait queues and sleeping locks used before the scheduler provides them.
#pragma once
#include <morvu/spinlock.h>
#include <morvu/list.h>

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define HZ 100

struct wait_queue_entry;
using wait_queue_func_t = int (*)(wait_queue_entry *entry, unsigned int mode, int flags, void *key);

struct wait_queue_entry {
    unsigned int flags;
    void *private_data;
    wait_queue_func_t func;
    list_head entry;
};

struct wait_queue_head {
    spinlock_t lock;
    list_head head;
    const char *name;
};

void __init_waitqueue_head(wait_queue_head *wq, const char *name, void *key);
void init_wait_entry(wait_queue_entry *entry, int flags);
void prepare_to_wait(wait_queue_head *wq, wait_queue_entry *entry, int state);
void finish_wait(wait_queue_head *wq, wait_queue_entry *entry);
void __wake_up(wait_queue_head *wq, unsigned int mode, int nr_exclusive, void *key);
long io_schedule_timeout(long ticks);

struct mutex {
    unsigned int locked;
};
#define DEFINE_MUTEX(name) mutex name = { 0 }
inline void mutex_lock(mutex *m) { m->locked = 1; }
inline void mutex_unlock(mutex *m) { m->locked = 0; }
