// Sleeping mutexes. Until the scheduler can put a task to sleep the lock only
// records its holder; a contended acquisition is a locking bug.
#pragma once
#include <morvu/types.h>

struct sleep_mutex {
    unsigned long owner;
    const char *name;
};

#define SLEEP_MUTEX_INITIALIZER(lockname) { 0, #lockname }
#define DEFINE_MUTEX(mutexname) sleep_mutex mutexname = SLEEP_MUTEX_INITIALIZER(mutexname)

void __mutex_init(sleep_mutex *lock, const char *name);
#define mutex_init(lock) __mutex_init((lock), #lock)
void mutex_lock(sleep_mutex *lock);
void mutex_unlock(sleep_mutex *lock);
inline bool mutex_is_locked(const sleep_mutex *lock) { return lock->owner != 0; }
