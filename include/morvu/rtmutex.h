// Priority-inheritance mutexes: the owner runs at the priority of its most
// urgent waiter, carried along chains of owners blocked on further such
// mutexes; waiters are served by priority. The wait lock and the tasks' PI
// locks are interrupt masking and have no storage.
#pragma once
#include <morvu/types.h>
#include <morvu/rbtree.h>
#include <morvu/compiler.h>
#include <morvu/hrtimer.h>

struct task_struct;
struct wakeq;

struct pi_mutex {
    rb_root_cached waiters;     // by priority, the top waiter leftmost
    unsigned long owner;        // the task, with bit 0x1 while it has waiters; 0 free
};

// On the sleeper's stack; a node points to itself while unlinked.
struct pi_mutex_waiter {
    rb_node tree_entry;         // in the lock's waiters
    rb_node pi_tree_entry;      // in the owner's top waiters
    task_struct *task;
    pi_mutex *lock;
    int prio;
    u64 deadline;
};

constexpr unsigned long RT_MUTEX_HAS_WAITERS = 0x1;

// The most owners one chain walk visits (sysctl "max_lock_depth").
extern int max_lock_depth;

void __rt_mutex_init(pi_mutex *m, const char *name, void *key);
#define rt_mutex_init(m) __rt_mutex_init((m), #m, nullptr)
#define PI_MUTEX_INITIALIZER { RB_ROOT_CACHED, 0 }
void rt_mutex_destroy(pi_mutex *m);
inline bool rt_mutex_is_locked(const pi_mutex *m) { return __atomic_load_n(&m->owner, __ATOMIC_RELAXED) != 0; }

void rt_mutex_lock(pi_mutex *m);
[[nodiscard]] int rt_mutex_lock_interruptible(pi_mutex *m);
// 0, -EINTR, -ETIMEDOUT (the sleeper's expiry, started absolute) or
// -EDEADLK.
[[nodiscard]] int rt_mutex_timed_lock(pi_mutex *m, hr_sleeper *timeout);
// 1 when taken. Not from hard-interrupt context or while serving softirqs.
[[nodiscard]] int rt_mutex_trylock(pi_mutex *m);
void rt_mutex_unlock(pi_mutex *m);

void rtmutex_waiter_init(pi_mutex_waiter *w);
// After a priority change of p: re-walk the chain above it.
void rtmutex_adjust_pi_task(task_struct *p);

// For the PI futexes: acting for another task.
void rtmutex_init_proxy_owned(pi_mutex *m, task_struct *owner);
void rtmutex_proxy_release(pi_mutex *m);
int rtmutex_proxy_start_locked(pi_mutex *m, pi_mutex_waiter *w, task_struct *task);
int rtmutex_proxy_start(pi_mutex *m, pi_mutex_waiter *w, task_struct *task);
int rtmutex_proxy_wait(pi_mutex *m, hr_sleeper *timeout, pi_mutex_waiter *w);
bool rtmutex_proxy_cleanup(pi_mutex *m, pi_mutex_waiter *w);
task_struct *rtmutex_next_owner(pi_mutex *m);
int rtmutex_futex_trylock(pi_mutex *m);
int rtmutex_futex_trylock_locked(pi_mutex *m);
bool rtmutex_futex_unlock_locked(pi_mutex *m, wakeq *wake);
void rtmutex_futex_unlock(pi_mutex *m);
void rtmutex_post_unlock(wakeq *wake);

// The steps the lock operations are built from; interrupts masked unless
// said otherwise.
enum class chain_walk { minimum, full };
bool rtmutex_try_acquire(pi_mutex *m, task_struct *task, pi_mutex_waiter *w);
// May unmask interrupts around the chain walk.
int rtmutex_block_on(pi_mutex *m, pi_mutex_waiter *w, task_struct *task, chain_walk mode);
void rtmutex_waiter_remove(pi_mutex *m, pi_mutex_waiter *w);
// Called with interrupts enabled and a reference on task, which it drops.
int rtmutex_chain_adjust(task_struct *task, chain_walk mode, pi_mutex *start_lock, pi_mutex *next_lock,
                         pi_mutex_waiter *start_waiter, task_struct *top_task);
int rtmutex_sleep_loop(pi_mutex *m, unsigned int state, hr_sleeper *timeout, pi_mutex_waiter *w);
int rtmutex_slow_lock(pi_mutex *m, unsigned int state, hr_sleeper *timeout, chain_walk mode);
void rtmutex_pick_next_owner(wakeq *wake, pi_mutex *m);
