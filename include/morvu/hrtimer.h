// High-resolution timers: nanosecond expiries on the monotonic, real, boot
// and TAI clocks, run in hard-interrupt context or in the HRTIMER softirq.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/timerqueue.h>

struct task_struct;
struct restart_block;
struct old_timespec32;

// Clock ids (the values of the user interface).
constexpr s32 CLOCK_REALTIME = 0;
constexpr s32 CLOCK_MONOTONIC = 1;
constexpr s32 CLOCK_BOOTTIME = 7;
constexpr s32 CLOCK_TAI = 11;

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

// Modes.
constexpr unsigned HRM_ABS = 0x00;
constexpr unsigned HRM_REL = 0x01;
constexpr unsigned HRM_PINNED = 0x02;
constexpr unsigned HRM_SOFT = 0x04;
constexpr unsigned HRM_HARD = 0x08;

constexpr u8 HRTIMER_STATE_INACTIVE = 0;
constexpr u8 HRTIMER_STATE_ENQUEUED = 1;

struct hr_clock_base;

struct hr_timer {
    timerqueue_link node; // ordered by the hard expiry
    ktime_t soft_expires;
    hrtimer_restart (*function)(hr_timer *timer);
    hr_clock_base *base;
    u8 state;
    u8 is_rel;
    u8 is_soft;
    u8 is_hard;
};

struct hr_sleeper {
    hr_timer timer;
    task_struct *task;
};

struct hrtimer_cpu_state;

struct hr_clock_base {
    hrtimer_cpu_state *cpu_base;
    u32 index;
    s32 clockid;
    u32 running_seq;
    hr_timer *running;
    timerqueue active;
    ktime_t (*get_time)();
    ktime_t offset;
};

constexpr unsigned HRTIMER_BASE_MONOTONIC = 0;
constexpr unsigned HRTIMER_BASE_REALTIME = 1;
constexpr unsigned HRTIMER_BASE_BOOTTIME = 2;
constexpr unsigned HRTIMER_BASE_TAI = 3;
constexpr unsigned HRTIMER_BASE_SOFT = 4;
constexpr unsigned HRTIMER_MAX_CLOCK_BASES = 8;
constexpr u32 HRTIMER_ACTIVE_HARD = 0x0f;
constexpr u32 HRTIMER_ACTIVE_SOFT = 0xf0;

// Flag bits: the top byte, so that hres_active is the word's sign bit.
constexpr u32 HRS_HRES_ACTIVE = 0x80u << 24;
constexpr u32 HRS_IN_HRTIRQ = 0x40u << 24;
constexpr u32 HRS_HANG_DETECTED = 0x20u << 24;
constexpr u32 HRS_SOFTIRQ_ACTIVATED = 0x10u << 24;
constexpr u32 HRS_ONLINE = 0x08u << 24;

struct hrtimer_cpu_state {
    u32 cpu;
    u32 active_bases;
    u32 clock_was_set_seq;
    u32 flags;
    u32 nr_events;
    u16 nr_retries;
    u16 nr_hangs;
    u32 max_hang_time;
    ktime_t expires_next;
    hr_timer *next_timer;
    ktime_t softirq_expires_next;
    hr_timer *softirq_next_timer;
    hr_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
    // The monotonic clock of the hard expiry pass that runs, read once at
    // its start: its callbacks take it instead of reading the clock again.
    ktime_t expiry_now;
};

extern hrtimer_cpu_state hrtimer_bases;
extern u32 hrtimer_resolution;
extern bool hres_allowed;

void hrtimer_init(hr_timer *timer, s32 clock_id, unsigned mode);
void hrtimer_init_sleeper(hr_sleeper *sl, s32 clock_id, unsigned mode);
void hrtimer_start_range_ns(hr_timer *timer, ktime_t tim, u64 range_ns, unsigned mode);
inline void hrtimer_start(hr_timer *timer, ktime_t tim, unsigned mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
void hrtimer_sleeper_start_expires(hr_sleeper *sl, unsigned mode);
int hrtimer_try_to_cancel(hr_timer *timer);
int hrtimer_cancel(hr_timer *timer);
bool hrtimer_active(const hr_timer *timer);
u64 hrtimer_forward(hr_timer *timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const hr_timer *timer, bool adjust);
inline ktime_t hrtimer_get_remaining(const hr_timer *timer) { return __hrtimer_get_remaining(timer, false); }
inline bool hrtimer_is_queued(const hr_timer *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
inline ktime_t hrtimer_get_expires(const hr_timer *timer) { return timer->node.expires; }
inline ktime_t hrtimer_get_softexpires(const hr_timer *timer) { return timer->soft_expires; }
inline void hrtimer_set_expires(hr_timer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->soft_expires = time;
}
inline void hrtimer_set_expires_range_ns(hr_timer *timer, ktime_t time, u64 delta)
{
    timer->soft_expires = time;
    timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}

struct clock_event_dev;
void hrtimer_irq_handler(clock_event_dev *dev);
void hrtimer_boot_init();

// Sleeping on a timer; 0 when it expired, -EINTR when woken otherwise.
int schedule_hrtimeout_range_clock(const ktime_t *expires, u64 delta, unsigned mode, s32 clock_id);
int schedule_hrtimeout_range(const ktime_t *expires, u64 delta, unsigned mode);
int schedule_hrtimeout(const ktime_t *expires, unsigned mode);
long hr_nanosleep(ktime_t rqtp, unsigned mode, s32 clock_id);
long nanosleep_syscall(const old_timespec32 *rqtp, old_timespec32 *rmtp);

inline ktime_t hrtimer_cb_get_time(const hr_timer *timer) { return timer->base->get_time(); }
inline u64 hrtimer_forward_now(hr_timer *timer, ktime_t interval)
{
    return hrtimer_forward(timer, timer->base->get_time(), interval);
}
