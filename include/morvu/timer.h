// Timers with an expiry in jiffies, run from the TIMER softirq. Adding,
// changing and removing take constant time; long timeouts lose precision
// in proportion to their length.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/jiffies.h>

struct wheel_timer {
    hlist_node entry; // back-pointer empty while not pending
    u32 expires;
    void (*function)(wheel_timer *t);
    u32 flags;
};

constexpr u32 TIMER_CPUMASK = 0x0003ffff;
constexpr u32 TIMER_FLAG_MIGRATING = 0x00040000;
constexpr u32 TIMER_FLAG_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_FLAG_PINNED = 0x00100000;
constexpr u32 TIMER_FLAG_IRQSAFE = 0x00200000;
constexpr u32 TIMER_INIT_FLAGS = TIMER_FLAG_DEFERRABLE | TIMER_FLAG_PINNED | TIMER_FLAG_IRQSAFE;
constexpr u32 TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xffc00000;

// A removed timer's next pointer.
#define TIMER_ENTRY_POISON (reinterpret_cast<hlist_node *>(0x122))

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), u32 flags, const char *name, void *key);
inline void timer_setup(wheel_timer *timer, void (*func)(wheel_timer *), u32 flags)
{
    init_timer_key(timer, func, flags, nullptr, nullptr);
}
inline bool timer_pending(const wheel_timer *timer) { return !hlist_unhashed(&timer->entry); }

int mod_timer(wheel_timer *timer, u32 expires);
int mod_timer_pending(wheel_timer *timer, u32 expires);
int timer_reduce(wheel_timer *timer, u32 expires);
void add_timer(wheel_timer *timer);
void add_timer_on(wheel_timer *timer, int cpu);
int del_timer(wheel_timer *timer);
int try_to_del_timer_sync(wheel_timer *timer);
int timer_delete_sync(wheel_timer *timer);

void timer_wheel_boot_init();
// The jiffy at which the wheel next has work (read by the tick).
u32 timer_wheel_next_expiry();

// Sleeping with a timeout in jiffies; the caller has set the task state.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void msleep(u32 msecs);
u32 msleep_interruptible(u32 msecs);
void usleep_range(unsigned long min, unsigned long max);
