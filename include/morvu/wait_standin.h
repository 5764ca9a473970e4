// Sleeping pieces used before the scheduler provides them.
#pragma once
#include <morvu/spinlock.h>
#include <morvu/list.h>

#include <morvu/wait.h>

#define HZ 100

inline void __init_waitqueue_head(wait_queue_head *wq, const char *, void *) { init_waitqueue_head(wq); }
long io_schedule_timeout(long ticks);

struct mutex {
    unsigned int locked;
};
#define DEFINE_MUTEX(name) mutex name = { 0 }
inline void mutex_lock(mutex *m) { m->locked = 1; }
inline void mutex_unlock(mutex *m) { m->locked = 0; }
