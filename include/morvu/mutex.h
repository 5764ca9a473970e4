// Sleeping mutexes: one owner, waiters sleep in arrival order, and a waiter
// that has slept while first in line gets the lock handed over. Process
// context only; never taken in interrupt or softirq context.
//
// Wound-wait mutexes add an acquire context with an age, so that code taking
// several locks of one class in no fixed order backs off (-EDEADLK) instead
// of deadlocking.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/atomic.h>

struct task_struct;
struct ww_acquire_context;

// Low bits of the owner word (task records are 8-byte aligned).
constexpr unsigned long MUTEX_FLAG_WAITERS = 0x1; // unlock must wake someone
constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x2; // the first waiter asks for the lock
constexpr unsigned long MUTEX_FLAG_PICKUP = 0x4;  // handed to the owner named, not yet taken
constexpr unsigned long MUTEX_FLAGS = 0x7;

struct sleep_mutex {
    unsigned long owner; // changed only atomically
    list_head waiters;   // mutex_waiter_entry links, oldest first
};

// Lives on the sleeping task's stack.
struct mutex_waiter_entry {
    list_head link;
    task_struct *task;
    ww_acquire_context *ww_ctx;
};

#define SLEEP_MUTEX_INITIALIZER(lockname) { 0, LIST_HEAD_INIT((lockname).waiters) }
#define DEFINE_MUTEX(mutexname) sleep_mutex mutexname = SLEEP_MUTEX_INITIALIZER(mutexname)

void __mutex_init(sleep_mutex *lock, const char *name, void *key = nullptr);
#define mutex_init(lock) __mutex_init((lock), #lock)

inline bool mutex_is_locked(const sleep_mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) >= 8; }
inline task_struct *mutex_owner(const sleep_mutex *lock)
{
    return reinterpret_cast<task_struct *>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~MUTEX_FLAGS);
}

void mutex_lock(sleep_mutex *lock);
// 0, or -EINTR when a signal (a fatal one for the killable form) ends the wait.
[[nodiscard]] int mutex_lock_interruptible(sleep_mutex *lock);
[[nodiscard]] int mutex_lock_killable(sleep_mutex *lock);
// A sleep here counts as waiting for I/O.
void mutex_lock_io(sleep_mutex *lock);
// 1 when taken, 0 otherwise; never sleeps.
int mutex_trylock(sleep_mutex *lock);
// 2 when the caller already owns the mutex.
int mutex_trylock_recursive(sleep_mutex *lock);
void mutex_unlock(sleep_mutex *lock);
// Decrements the counter; when that takes it to 0, returns 1 with the mutex
// held. Takes the mutex only when the counter is 1.
int atomic_dec_and_mutex_lock(atomic_t *cnt, sleep_mutex *lock);

struct ww_acquire_context {
    u32 stamp; // a larger stamp (signed difference) is younger
    u32 acquired;
    u16 wounded;
    u16 is_wait_die;
};

struct ww_sleep_mutex {
    sleep_mutex base;
    ww_acquire_context *ctx; // the holder's context, or null
};

// 0, -EALREADY when ctx holds the mutex already, -EDEADLK when ctx must
// release everything it holds and start again; ctx may be null.
[[nodiscard]] int ww_mutex_lock(ww_sleep_mutex *lock, ww_acquire_context *ctx);
[[nodiscard]] int ww_mutex_lock_interruptible(ww_sleep_mutex *lock, ww_acquire_context *ctx);
void ww_mutex_unlock(ww_sleep_mutex *lock);
