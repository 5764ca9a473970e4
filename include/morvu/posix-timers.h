// POSIX clocks and per-process timers: the clock tables by id, the timer
// records, CPU-time clocks and timers, and the interval timers.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/list.h>
#include <morvu/hrtimer.h>
#include <morvu/alarmtimer.h>
#include <morvu/rcupdate.h>
#include <morvu/time.h>
#if __has_include("host_names_signal.h")
#include "host_names_signal.h"
#endif

struct task_struct;
struct signal_group;
struct pid_object;
struct sigqueue;
struct kernel_siginfo;
struct kernel_timex;
struct kernel_timespec;
struct old_timespec32;
struct kernel_itimerspec;
struct old_itimerspec32;
struct old_timex32;
struct cpu_timer_bases;
struct restart_block;
struct device;

constexpr s32 CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr s32 CLOCK_THREAD_CPUTIME_ID = 3;
constexpr s32 CLOCK_MONOTONIC_RAW = 4;
constexpr s32 CLOCK_REALTIME_COARSE = 5;
constexpr s32 CLOCK_MONOTONIC_COARSE = 6;
constexpr int MAX_CLOCKS = 16;

constexpr int TIMER_ABSTIME = 1;

// Notification kinds of a sigevent.
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;

// The user's sigevent record.
struct sigevent_user {
    u32 sigev_value;
    int sigev_signo;
    int sigev_notify;
    int sigev_notify_thread_id;
    u8 unused[48];
};
static_assert(sizeof(sigevent_user) == 64);

// CPU-clock ids: the complemented pid above three bits, a thread bit and
// the kind.
constexpr int CPUCLOCK_PROF = 0;
constexpr int CPUCLOCK_VIRT = 1;
constexpr int CPUCLOCK_SCHED = 2;
constexpr int CPUCLOCK_MAX = 3;
constexpr int CLOCKFD = 3;
constexpr s32 CPUCLOCK_PERTHREAD_MASK = 4;
constexpr s32 CPUCLOCK_CLOCK_MASK = 3;
inline constexpr int cpuclock_pid(s32 clock) { return ~(clock >> 3); }
inline constexpr bool cpuclock_perthread(s32 clock) { return clock & CPUCLOCK_PERTHREAD_MASK; }
inline constexpr int cpuclock_which(s32 clock) { return clock & CPUCLOCK_CLOCK_MASK; }
inline constexpr s32 make_process_cpuclock(int pid, int kind) { return (s32)((u32)~pid << 3) | kind; }
inline constexpr s32 make_thread_cpuclock(int tid, int kind)
{
    return make_process_cpuclock(tid, kind) | CPUCLOCK_PERTHREAD_MASK;
}
inline constexpr int clockfd_to_fd(s32 clock) { return ~(clock >> 3); }
static_assert(make_process_cpuclock(0, CPUCLOCK_SCHED) == -6);
static_assert(make_thread_cpuclock(0, CPUCLOCK_SCHED) == -2);

// The CPU part of a timer.
struct cpu_timer {
    timerqueue_link node;
    timerqueue *head;
    pid_object *pid;
    list_head elist;
    int firing;
};

struct posix_clock_ops;

struct posix_timer {
    list_head list;
    hlist_node t_hash;
    const posix_clock_ops *kclock;
    s32 it_clock;
    int it_id;
    int it_active;
    s64 it_overrun;
    s64 it_overrun_last;
    int it_requeue_pending;
    int it_sigev_notify;
    s64 it_interval;
    signal_group *it_signal;
    pid_object *it_pid;
    task_struct *it_process; // the sleeper of a CPU-clock sleep
    sigqueue *sigq;
    union {
        hr_timer real;
        cpu_timer cpu;
        alarm_timer alarm;
    } it;
    rcu_callback_node rcu;
};

constexpr int TIMER_RETRY = 1;
constexpr int REQUEUE_PENDING = 1;

struct posix_clock_ops {
    int (*res_read)(s32 which, timespec64 *tp) = nullptr;
    int (*time_write)(s32 which, const timespec64 *tp) = nullptr;
    int (*time_read)(s32 which, timespec64 *tp) = nullptr;
    ktime_t (*ktime_read)(s32 which) = nullptr;
    int (*time_adjust)(s32 which, kernel_timex *tx) = nullptr;
    int (*timer_init_op)(posix_timer *timer) = nullptr;
    int (*sleep_op)(s32 which, int flags, const timespec64 *tp) = nullptr;
    int (*timer_set_op)(posix_timer *timer, int flags, const itimerspec64 *nw, itimerspec64 *old) = nullptr;
    int (*timer_del_op)(posix_timer *timer) = nullptr;
    void (*timer_get_op)(posix_timer *timer, itimerspec64 *cur) = nullptr;
    void (*timer_rearm_op)(posix_timer *timer) = nullptr;
    s64 (*timer_forward_op)(posix_timer *timer, ktime_t now) = nullptr;
    ktime_t (*timer_remaining_op)(posix_timer *timer, ktime_t now) = nullptr;
    int (*timer_try_cancel_op)(posix_timer *timer) = nullptr;
    void (*timer_arm_op)(posix_timer *timer, ktime_t expires, bool absolute, bool sigev_none) = nullptr;
    void (*timer_wait_op)(posix_timer *timer) = nullptr;
};

extern const posix_clock_ops clock_posix_cpu;
extern const posix_clock_ops clock_process;
extern const posix_clock_ops clock_thread;
extern const posix_clock_ops clock_posix_dynamic;
extern const posix_clock_ops alarm_clock;

// Shared by the clock kinds (kernel/time/posix-timers.cpp).
int posix_hrt_timer_set(posix_timer *timer, int flags, const itimerspec64 *nw, itimerspec64 *old);
int posix_hrt_timer_del(posix_timer *timer);
void posix_hrt_timer_get(posix_timer *timer, itimerspec64 *cur);
bool posix_timer_send_signal(posix_timer *timer, int si_private);
void posix_timer_signal_rearm(kernel_siginfo *info);
void posix_timers_delete_all(task_struct *tsk);
void posix_timers_init();
// Fills the sleep part of the restart record: no copy, or the remaining
// time in the 64-bit or 32-bit layout.
void nanosleep_restart_prepare(void *rmtp, bool time32);
// Whether the sleep's restart record asks for the remaining time, and
// writing it there (then -ERESTART_RESTARTBLOCK, or -EFAULT).
bool nanosleep_wants_remaining();
int nanosleep_remaining_copy(const timespec64 *ts);
// A sleep restarted through its own function with the clock and the
// absolute expiry kept in the record.
void nanosleep_restart_set(long (*fn)(restart_block *), s32 clockid, ktime_t expires);
s32 nanosleep_restart_clockid(const restart_block *rb);
ktime_t nanosleep_restart_expires(const restart_block *rb);

// Portable rules (kernel/time/posix-timer-math.cpp).
constexpr int POSIX_TIMER_HASH_BITS = 9;
u32 posix_timer_hash_bucket(uintptr_t sig, int id);
// The next id from the process counter, wrapping after 2^31 - 1.
int posix_timer_next_id(int *counter);
// New expiry after catching a periodic timer up to now; adds to *overrun.
u64 cpu_timer_catch_up(u64 expires, u64 interval, u64 now, s64 *overrun);
// A user sigevent's kind and signal: 0 or -EINVAL. A thread notification
// also needs its thread in the caller's process.
int sigevent_check(const sigevent_user *ev, bool thread_in_group);
// setitimer's record in nanosecond form: 0 or -EINVAL.
struct itimerval32;
int itimerval_to_spec(const itimerval32 *v, itimerspec64 *out);
// alarm()'s answer from the time left.
unsigned alarm_round_seconds(s64 sec, long nsec);

// CPU-time clocks (kernel/time/posix-cpu-timers.cpp).
void cpu_timers_tick_check();
void group_cpu_timers_init(signal_group *sig, u32 cpu_limit);
void cpu_rlimit_timer_update(task_struct *task, u64 rlim_new);
void process_cpu_timer_update(task_struct *task, int clkid, u64 *newval, u64 *oldval);
void group_cputime_read(task_struct *tsk, u64 *samples);
void thread_cpu_timers_detach(task_struct *tsk);
void group_cpu_timers_detach(signal_group *sig);

// Clocks offered by drivers as character devices (kernel/time/posix-clock.cpp).
struct file;
struct poll_request;
struct module;
struct posix_clock_dev;
struct posix_clock_dev_ops {
    module *owner = nullptr;
    int (*clock_adjtime)(posix_clock_dev *pc, kernel_timex *tx) = nullptr;
    int (*clock_gettime)(posix_clock_dev *pc, timespec64 *ts) = nullptr;
    int (*clock_getres)(posix_clock_dev *pc, timespec64 *ts) = nullptr;
    int (*clock_settime)(posix_clock_dev *pc, const timespec64 *ts) = nullptr;
    long (*ioctl)(posix_clock_dev *pc, unsigned int cmd, unsigned long arg) = nullptr;
    int (*open)(posix_clock_dev *pc, u32 f_mode) = nullptr;
    unsigned int (*poll)(posix_clock_dev *pc, file *f, poll_request *req) = nullptr;
    int (*release)(posix_clock_dev *pc) = nullptr;
    long (*read)(posix_clock_dev *pc, unsigned int flags, char __user *buf, size_t cnt) = nullptr;
};
[[nodiscard]] int posix_clock_register(posix_clock_dev *clk, device *dev);
void posix_clock_unregister(posix_clock_dev *clk);

// Interval timers (kernel/time/itimer.cpp).
constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;
struct itimerval32 {
    s32 interval_sec, interval_usec;
    s32 value_sec, value_usec;
};
static_assert(sizeof(itimerval32) == 16);
hrtimer_restart itimer_real_expired(hr_timer *timer);

// System calls.
long timer_create_syscall(s32 which_clock, const sigevent_user __user *timer_event_spec, int __user *created_timer_id);
long timer_settime_syscall(int timer_id, int flags, const old_itimerspec32 __user *nw, old_itimerspec32 __user *old);
long timer_settime64_syscall(int timer_id, int flags, const kernel_itimerspec __user *nw, kernel_itimerspec __user *old);
long timer_gettime_syscall(int timer_id, old_itimerspec32 __user *setting);
long timer_gettime64_syscall(int timer_id, kernel_itimerspec __user *setting);
long timer_getoverrun_syscall(int timer_id);
long timer_delete_syscall(int timer_id);
long clock_settime_syscall(s32 which_clock, const old_timespec32 __user *tp);
long clock_settime64_syscall(s32 which_clock, const kernel_timespec __user *tp);
long clock_gettime_syscall(s32 which_clock, old_timespec32 __user *tp);
long clock_gettime64_syscall(s32 which_clock, kernel_timespec __user *tp);
long clock_getres_syscall(s32 which_clock, old_timespec32 __user *tp);
long clock_getres64_syscall(s32 which_clock, kernel_timespec __user *tp);
long clock_nanosleep_syscall(s32 which_clock, int flags, const old_timespec32 __user *rqtp, old_timespec32 __user *rmtp);
long clock_nanosleep64_syscall(s32 which_clock, int flags, const kernel_timespec __user *rqtp, kernel_timespec __user *rmtp);
long clock_adjtime_syscall(s32 which_clock, old_timex32 __user *utx);
long clock_adjtime64_syscall(s32 which_clock, kernel_timex __user *utx);
long getitimer_syscall(int which, itimerval32 __user *value);
long setitimer_syscall(int which, const itimerval32 __user *value, itimerval32 __user *ovalue);
long alarm_syscall(unsigned int seconds);
