// The three interval timers of a process (real, virtual and profiling)
// and the getitimer, setitimer and alarm calls.
#include <morvu/posix-timers.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/pid.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

// A running timer never reads as stopped: due but not yet handled is 1 us.
ktime_t itimer_get_remtime(const hr_timer *timer)
{
    ktime_t rem = hrtimer_get_remaining(timer);
    if (hrtimer_active(timer)) {
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    } else {
        // A stopped timer keeps its old expiry, so the difference computed above means nothing
        // here.
        rem = 0;
    }
    return rem;
}

// it[0] is an absolute expiry on the process CPU clock and 0 means stopped. With an expiry of 50
// ms and 30 ms used so far, 20 ms is reported.
void get_cpu_itimer(task_struct *tsk, int clock_id, itimerspec64 *value)
{
    irq_save_guard irq;
    u64 *it = tsk->signal->it_values[clock_id];
    u64 val = it[0];
    u64 interval = it[1];
    if (val) {
        u64 samples[CPUCLOCK_MAX];
        group_cputime_read(tsk, samples);
        u64 t = samples[clock_id];
        // An expiry the clock has already passed would wrap in the unsigned subtraction, so it
        // reads as one tick.
        val = val < t ? TICK_NSEC : val - t;
    }
    value->it_value = ns_to_timespec64((s64)val);
    value->it_interval = ns_to_timespec64((s64)interval);
}

int do_getitimer(int which, itimerspec64 *value)
{
    task_struct *tsk = get_current();
    switch (which) {
    case ITIMER_REAL: {
        // Held over both reads, so that the remaining time and the interval belong to the same
        // setting.
        irq_save_guard irq;
        value->it_value = ns_to_timespec64(itimer_get_remtime(&tsk->signal->real_timer));
        value->it_interval = ns_to_timespec64((s64)tsk->signal->it_real_incr);
        return 0;
    }
    case ITIMER_VIRTUAL:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        return 0;
    case ITIMER_PROF:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        return 0;
    default:
        return -EINVAL;
    }
}

// The old pair is read and the new one stored under one guard, so no tick sees half of a change.
// get_cpu_itimer subtracts the clock sample from it[0], so an absolute expiry has to end up there;
// nval goes to process_cpu_timer_update by address for that reason. A zero nval gets no extra tick
// and so stays the mark of a stopped timer.
void set_cpu_itimer(task_struct *tsk, int clock_id, const itimerspec64 *value, itimerspec64 *ovalue)
{
    u64 nval = (u64)timespec64_to_ktime(value->it_value);
    u64 ninterval = (u64)timespec64_to_ktime(value->it_interval);
    u64 oval, ointerval;
    {
        irq_save_guard irq;
        u64 *it = tsk->signal->it_values[clock_id];
        oval = it[0];
        ointerval = it[1];
        if (oval || nval) {
            // The tick that samples the clock runs at its end: one more.
            if (nval > 0)
                nval += TICK_NSEC;
            process_cpu_timer_update(tsk, clock_id, &nval, &oval);
        }
        it[0] = nval;
        it[1] = ninterval;
    }
    if (ovalue) {
        ovalue->it_value = ns_to_timespec64((s64)oval);
        ovalue->it_interval = ns_to_timespec64((s64)ointerval);
    }
}

// For the real timer the old value is read before the cancel, because a cancelled timer reads as
// zero. The guard lives inside the loop body, so each retry first restores the interrupt state and
// then reads the old value afresh.
int itimer_set(int which, const itimerspec64 *value, itimerspec64 *ovalue)
{
    task_struct *tsk = get_current();
    switch (which) {
    case ITIMER_REAL:
        for (;;) {
            irq_save_guard irq;
            hr_timer *timer = &tsk->signal->real_timer;
            if (ovalue) {
                ovalue->it_value = ns_to_timespec64(itimer_get_remtime(timer));
                ovalue->it_interval = ns_to_timespec64((s64)tsk->signal->it_real_incr);
            }
            if (hrtimer_try_to_cancel(timer) < 0)
                continue; // its callback runs: let it finish
            ktime_t expires = timespec64_to_ktime(value->it_value);
            if (expires != 0) {
                tsk->signal->it_real_incr = (u64)timespec64_to_ktime(value->it_interval);
                hrtimer_start(timer, expires, HRM_REL);
            } else {
                // A zero value stops the timer and drops the requested interval too, so a later
                // read returns zero for both.
                tsk->signal->it_real_incr = 0;
            }
            return 0;
        }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        return 0;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        return 0;
    default:
        return -EINVAL;
    }
}

int put_itimerval(itimerval32 __user *o, const itimerspec64 *i)
{
    // Nanoseconds are cut, not rounded, to microseconds: 1999 ns becomes 1.
    itimerval32 v = {(s32)i->it_interval.tv_sec, i->it_interval.tv_nsec / 1000, (s32)i->it_value.tv_sec,
                     i->it_value.tv_nsec / 1000};
    return _copy_to_user(o, &v, sizeof(v)) ? -EFAULT : 0;
}

} // namespace

hrtimer_restart itimer_real_expired(hr_timer *timer)
{
    // The timer is embedded in signal_group, so the owner follows from its address and the
    // callback needs no argument of its own.
    signal_group *sig = container_of(timer, signal_group, real_timer);
    // Re-armed when its signal is taken, not here.
    (void)kill_pid_info_send(SIGALRM, SEND_SIG_PRIV(), sig->pids[PIDTYPE_TGID]);
    return HRTIMER_NORESTART;
}

long getitimer_syscall(int which, itimerval32 __user *value)
{
    itimerspec64 get_buffer;
    int error = do_getitimer(which, &get_buffer);
    if (!error && put_itimerval(value, &get_buffer))
        error = -EFAULT;
    return error;
}

long setitimer_syscall(int which, const itimerval32 __user *value, itimerval32 __user *ovalue)
{
    itimerspec64 set_buffer, get_buffer;
    if (value) {
        itimerval32 v;
        if (_copy_from_user(&v, value, sizeof(v)))
            return -EFAULT;
        if (itimerval_to_spec(&v, &set_buffer))
            return -EINVAL;
    } else {
        // A null new value acts as an all-zero one and stops the timer.
        memset(&set_buffer, 0, sizeof(set_buffer));
        printk_once(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be "
                                 "removed\n",
                    get_current()->comm);
    }
    // The request is fully copied and checked before this call. The new setting is in force
    // afterwards, even if copying the old one out then fails with -EFAULT.
    int error = itimer_set(which, &set_buffer, ovalue ? &get_buffer : nullptr);
    if (error || !ovalue)
        return error;
    return put_itimerval(ovalue, &get_buffer);
}

// Shares the real timer with setitimer, so each replaces the other's setting. The interval stays
// zero, which makes the alarm fire once, and 0 seconds cancels a pending one.
long alarm_syscall(unsigned int seconds)
{
    itimerspec64 it_new = {}, it_old;
    it_new.it_value.tv_sec = seconds > (unsigned)S32_MAX ? S32_MAX : (s64)seconds;
    (void)itimer_set(ITIMER_REAL, &it_new, &it_old);
    return alarm_round_seconds(it_old.it_value.tv_sec, it_old.it_value.tv_nsec);
}
