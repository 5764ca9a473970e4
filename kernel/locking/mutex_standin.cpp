// Sleeping mutexes before the scheduler exists: nothing can wait.
#include <morvu/mutex.h>
#include <morvu/bug.h>

void __mutex_init(sleep_mutex *lock, const char *name)
{
    lock->owner = 0;
    lock->name = name;
}

void mutex_lock(sleep_mutex *lock)
{
    BUG_ON(lock->owner);
    lock->owner = 1;
}

void mutex_unlock(sleep_mutex *lock)
{
    BUG_ON(!lock->owner);
    lock->owner = 0;
}
