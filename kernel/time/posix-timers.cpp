// POSIX clocks by id and the per-process timers of timer_create: the clock
// tables of the ordinary clocks, the timer hash, the high-resolution timer
// operations, expiry, re-arm on delivery and deletion.
#include <morvu/posix-timers.h>
#include <morvu/alarmtimer.h>
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include <morvu/timex.h>
#include <morvu/time.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/pid.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

// Each clock is a table of function pointers; clockid_to_kclock turns a clock id into one, and the
// clock calls go through it, an absent entry giving an error. posix_timer_create allocates and
// hashes a timer, which lookups accept once it is on its process's list. posix_timer_lookup
// returns it with interrupts masked until posix_timer_unlock. Expiry sends a signal and normally
// leaves the timer stopped; posix_timer_signal_rearm restarts a periodic one, using
// it_requeue_pending to tell whether the signal still belongs to the current setting. Cancelling
// can answer TIMER_RETRY, so setting and deleting loop.
extern const posix_clock_ops clock_realtime;
extern const posix_clock_ops clock_monotonic;

namespace {

kmem_cache *posix_timers_cache;
// One table serves all processes, which is why an entry matches on the owning signal group as well
// as the id.
constinit hlist_head posix_timers_hashtable[1u << POSIX_TIMER_HASH_BITS] = {};

// Timer lookup and the timer's own lock: interrupts masked.
struct timer_lock {
    // Interrupt state saved by a successful posix_timer_lookup; it means nothing after a failed
    // one, which has already restored it.
    unsigned long flags;
};

// Both callers mask interrupts around the walk, so the chain cannot change under it from an
// interrupt on this CPU.
posix_timer *posix_timers_find(hlist_head *head, signal_group *sig, int id)
{
    hlist_node *pos;
    hlist_for_each(pos, head)
    {
        posix_timer *t = container_of(pos, posix_timer, t_hash);
        if (t->it_signal == sig && t->it_id == id)
            return t;
    }
    return nullptr;
}

// The group's address is mixed into the hash, so the same id in different processes tends to land
// in different buckets.
hlist_head *posix_timer_bucket(signal_group *sig, int id)
{
    return &posix_timers_hashtable[posix_timer_hash_bucket((uintptr_t)sig, id)];
}

// The process's next free id, hashed under it; -EAGAIN when all are taken.
int posix_timer_add(posix_timer *timer)
{
    signal_group *sig = get_current()->signal;
    // Tries every id from 0 to S32_MAX at most once, starting at the process's counter, which
    // wraps to 0 after S32_MAX. Interrupts are masked per try, not for the whole search, so a long
    // run of taken ids does not hold them off.
    for (u32 cnt = 0; cnt <= (u32)S32_MAX; cnt++) {
        irq_save_guard irq;
        int id = posix_timer_next_id(&sig->next_posix_timer_id);
        hlist_head *head = posix_timer_bucket(sig, id);
        if (!posix_timers_find(head, sig, id)) {
            // The owner is set at once so the id is taken; lookups also
            // need the timer on the process list, which comes last.
            timer->it_signal = sig;
            timer->it_id = id;
            hlist_add_head(&timer->t_hash, head);
            return id;
        }
    }
    return -EAGAIN;
}

// Runs after an RCU grace period, so a reader that still holds the timer from before its removal
// does not see the memory reused.
void posix_timer_free_rcu(rcu_callback_node *rcu)
{
    kmem_cache_free(posix_timers_cache, container_of(rcu, posix_timer, rcu));
}

// Undoes whatever part of the setup was reached, so it also serves a half-built timer: the zeroed
// fields of posix_timer_create read as unhashed and as having no pid. Unhashing comes first and
// the deferred free last, so no new lookup finds a timer whose signal entry is gone. The timer
// must already be stopped or never armed.
void posix_timer_release(posix_timer *tmr)
{
    {
        irq_save_guard irq;
        if (!hlist_unhashed(&tmr->t_hash))
            hlist_del_init(&tmr->t_hash);
    }
    if (tmr->it_pid)
        put_pid(tmr->it_pid);
    if (tmr->sigq)
        timer_sigqueue_free(tmr->sigq);
    call_rcu(&tmr->rcu, posix_timer_free_rcu);
}

// The timer of this process with the id, locked; null when none.
posix_timer *posix_timer_lookup(int id, timer_lock *lk)
{
    // The id counter never yields a negative number, so such an id is refused before interrupts
    // are touched.
    if (id < 0)
        return nullptr;
    signal_group *sig = get_current()->signal;
    lk->flags = arch_local_irq_save();
    posix_timer *t = posix_timers_find(posix_timer_bucket(sig, id), sig, id);
    // The list test hides a timer that has its id but is still being created, and one already
    // taken off by deletion. On success interrupts stay masked and the caller must call
    // posix_timer_unlock; on null they are already restored and it must not.
    if (t && t->it_signal == sig && !list_empty(&t->list))
        return t;
    arch_local_irq_restore(lk->flags);
    return nullptr;
}

void posix_timer_unlock(timer_lock *lk) { arch_local_irq_restore(lk->flags); }

// Unlocks, waits for a running callback and looks the timer up again.
posix_timer *posix_timer_wait_running(posix_timer *timer, int id, timer_lock *lk)
{
    // The clock table is read while the timer is still locked, since the arm operation can change
    // it. Callers must go on with the returned pointer, not their old one: the timer may have been
    // deleted in the gap, which gives null.
    const posix_clock_ops *kc = timer->kclock;
    posix_timer_unlock(lk);
    if (kc->timer_wait_op)
        kc->timer_wait_op(timer);
    return posix_timer_lookup(id, lk);
}

// Clocks 0, 1, 7 and 11 and the coarse and raw ones.

int posix_hrt_getres(s32, timespec64 *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = (s32)hrtimer_resolution;
    return 0;
}

// Coarse clocks advance once a tick, so their resolution is the tick length: at HZ 250 it is
// 4000000 ns.
int posix_coarse_getres(s32, timespec64 *tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = (s32)(NSEC_PER_SEC / HZ);
    return 0;
}

int posix_get_realtime_timespec(s32, timespec64 *tp)
{
    ktime_get_real_ts64(tp);
    return 0;
}
ktime_t posix_get_realtime_ktime(s32) { return ktime_get_real(); }

int posix_clock_realtime_set(s32, const timespec64 *tp) { return settimeofday_common(tp, nullptr); }
int posix_clock_realtime_adj(s32, kernel_timex *t) { return adjtimex_apply(t); }

int posix_get_monotonic_timespec(s32, timespec64 *tp)
{
    ktime_get_ts64(tp);
    return 0;
}
ktime_t posix_get_monotonic_ktime(s32) { return ktime_get(); }

int posix_get_monotonic_raw(s32, timespec64 *tp)
{
    ktime_get_raw_ts64(tp);
    return 0;
}

int posix_get_realtime_coarse(s32, timespec64 *tp)
{
    ktime_get_coarse_real_ts64(tp);
    return 0;
}

int posix_get_monotonic_coarse(s32, timespec64 *tp)
{
    ktime_get_coarse_ts64(tp);
    return 0;
}

ktime_t posix_get_boottime_ktime(s32) { return ktime_get_boottime(); }
int posix_get_boottime_timespec(s32, timespec64 *tp)
{
    *tp = ns_to_timespec64(ktime_get_boottime());
    return 0;
}

ktime_t posix_get_tai_ktime(s32) { return ktime_get_clocktai(); }
int posix_get_tai_timespec(s32, timespec64 *tp)
{
    *tp = ns_to_timespec64(ktime_get_clocktai());
    return 0;
}

hrtimer_restart posix_timer_expired(hr_timer *t);

// Gives the timer a valid, unarmed state, so that a cancel or a remaining-time query before the
// first setting works. posix_hrt_arm initialises it again with the mode actually asked for.
int posix_hrt_timer_init(posix_timer *timer)
{
    hrtimer_init(&timer->it.real, timer->it_clock, HRM_ABS);
    return 0;
}

// Moves the expiry past the present in whole intervals, counting them, before starting. With a 10
// ms interval and an expiry 35 ms ago, the forward steps 4 times to 5 ms ahead; added to the
// starting -1 this gives 3 overruns, as the first expiry is the signal itself. Called with the
// timer stopped and a nonzero interval.
void posix_hrt_rearm(posix_timer *timr)
{
    hr_timer *t = &timr->it.real;
    timr->it_overrun += (s64)hrtimer_forward(t, hrtimer_cb_get_time(t), timr->it_interval);
    hrtimer_start(t, hrtimer_get_expires(t), HRM_ABS);
}

s64 posix_hrt_forward(posix_timer *timr, ktime_t now)
{
    return (s64)hrtimer_forward(&timr->it.real, now, timr->it_interval);
}

// Zero or negative once the expiry has passed; posix_hrt_timer_get turns that into what the user
// sees.
ktime_t posix_hrt_remaining(posix_timer *timr, ktime_t now) { return hrtimer_get_expires(&timr->it.real) - now; }

int posix_hrt_try_cancel(posix_timer *timr) { return hrtimer_try_to_cancel(&timr->it.real); }

void posix_hrt_arm(posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
    hr_timer *t = &timr->it.real;
    unsigned mode = absolute ? HRM_ABS : HRM_REL;
    // A relative real-time timer runs on the monotonic clock, so a clock
    // change does not move it; the id the user sees stays 0.
    if (timr->it_clock == CLOCK_REALTIME)
        timr->kclock = absolute ? &clock_realtime : &clock_monotonic;
    // Initialised anew at each setting because the mode helps choose the clock base, which must
    // agree with the table picked above: reads of the remaining time go through that table.
    hrtimer_init(t, timr->it_clock, mode);
    t->function = posix_timer_expired;
    // A relative time is turned into an absolute one on the timer's own base, so the start below
    // always uses absolute mode. The saturating add keeps a huge request from wrapping into the
    // past.
    if (!absolute)
        expires = ktime_add_safe(expires, hrtimer_cb_get_time(t));
    // Set even for SIGEV_NONE, whose timer is never started: timer_gettime works out the remaining
    // time from this value alone.
    hrtimer_set_expires(t, expires);
    if (!sigev_none)
        hrtimer_start(t, expires, HRM_ABS);
}

// High-resolution timers wait for nothing here, so for them posix_timer_wait_running amounts to an
// unlock followed by a fresh lookup.
void posix_hrt_wait_noop(posix_timer *) {}

int posix_hrt_sleep(s32 which, int flags, const timespec64 *tsave)
{
    ktime_t texp = timespec64_to_ktime(*tsave);
    return (int)hr_nanosleep(texp, (flags & TIMER_ABSTIME) ? HRM_ABS : HRM_REL, which);
}

// Once the signal is sent the timer stays stopped, periodic or not; a periodic one is restarted by
// posix_timer_signal_rearm, so a slow receiver is not flooded. Only a periodic timer whose signal
// is ignored restarts itself here.
hrtimer_restart posix_timer_expired(hr_timer *t)
{
    posix_timer *timr = container_of(t, posix_timer, it.real);
    timr->it_active = 0;
    int si_private = 0;
    // The step makes the counter odd, which marks a signal as pending, and the signal carries the
    // same number. A one-shot timer sends 0 and needs no re-arm.
    if (timr->it_interval)
        si_private = ++timr->it_requeue_pending;
    if (!posix_timer_send_signal(timr, si_private) || !timr->it_interval)
        return HRTIMER_NORESTART;
    // Ignored: keep the timer running so a handler installed later sees
    // it, but no faster than one tick.
    ktime_t now = hrtimer_cb_get_time(t);
    // Forwarding from one tick ahead sets the lower bound. At HZ 100 with a 1 ms interval, a timer
    // due just now is moved 11 ms on and 11 periods are added to the overrun count.
    if (timr->it_interval < (s64)(NSEC_PER_SEC / HZ))
        now = ktime_add_safe(now, NSEC_PER_SEC / HZ);
    timr->it_overrun += (s64)hrtimer_forward(t, now, timr->it_interval);
    // Makes the counter even again: no signal was queued, so no delivery will come to re-arm this
    // timer.
    ++timr->it_requeue_pending;
    timr->it_active = 1;
    return HRTIMER_RESTART;
}

} // namespace

const posix_clock_ops clock_realtime = {
    .res_read = posix_hrt_getres,
    .time_write = posix_clock_realtime_set,
    .time_read = posix_get_realtime_timespec,
    .ktime_read = posix_get_realtime_ktime,
    .time_adjust = posix_clock_realtime_adj,
    .timer_init_op = posix_hrt_timer_init,
    .sleep_op = posix_hrt_sleep,
    .timer_set_op = posix_hrt_timer_set,
    .timer_del_op = posix_hrt_timer_del,
    .timer_get_op = posix_hrt_timer_get,
    .timer_rearm_op = posix_hrt_rearm,
    .timer_forward_op = posix_hrt_forward,
    .timer_remaining_op = posix_hrt_remaining,
    .timer_try_cancel_op = posix_hrt_try_cancel,
    .timer_arm_op = posix_hrt_arm,
    .timer_wait_op = posix_hrt_wait_noop,
};

// The time can be read but not set or adjusted. clock_settime on it gives -EINVAL, while
// clock_adjtime gives -EOPNOTSUPP.
const posix_clock_ops clock_monotonic = {
    .res_read = posix_hrt_getres,
    .time_read = posix_get_monotonic_timespec,
    .ktime_read = posix_get_monotonic_ktime,
    .timer_init_op = posix_hrt_timer_init,
    .sleep_op = posix_hrt_sleep,
    .timer_set_op = posix_hrt_timer_set,
    .timer_del_op = posix_hrt_timer_del,
    .timer_get_op = posix_hrt_timer_get,
    .timer_rearm_op = posix_hrt_rearm,
    .timer_forward_op = posix_hrt_forward,
    .timer_remaining_op = posix_hrt_remaining,
    .timer_try_cancel_op = posix_hrt_try_cancel,
    .timer_arm_op = posix_hrt_arm,
    .timer_wait_op = posix_hrt_wait_noop,
};

namespace {

// Read-only clock: with no timer_init_op or sleep_op, timer_create and clock_nanosleep on it
// return -EOPNOTSUPP. The two coarse clocks below behave alike.
constexpr posix_clock_ops clock_monotonic_raw = {
    .res_read = posix_hrt_getres,
    .time_read = posix_get_monotonic_raw,
};

constexpr posix_clock_ops clock_realtime_coarse = {
    .res_read = posix_coarse_getres,
    .time_read = posix_get_realtime_coarse,
};

constexpr posix_clock_ops clock_monotonic_coarse = {
    .res_read = posix_coarse_getres,
    .time_read = posix_get_monotonic_coarse,
};

constexpr posix_clock_ops clock_boottime = {
    .res_read = posix_hrt_getres,
    .time_read = posix_get_boottime_timespec,
    .ktime_read = posix_get_boottime_ktime,
    .timer_init_op = posix_hrt_timer_init,
    .sleep_op = posix_hrt_sleep,
    .timer_set_op = posix_hrt_timer_set,
    .timer_del_op = posix_hrt_timer_del,
    .timer_get_op = posix_hrt_timer_get,
    .timer_rearm_op = posix_hrt_rearm,
    .timer_forward_op = posix_hrt_forward,
    .timer_remaining_op = posix_hrt_remaining,
    .timer_try_cancel_op = posix_hrt_try_cancel,
    .timer_arm_op = posix_hrt_arm,
    .timer_wait_op = posix_hrt_wait_noop,
};

constexpr posix_clock_ops clock_tai = {
    .res_read = posix_hrt_getres,
    .time_read = posix_get_tai_timespec,
    .ktime_read = posix_get_tai_ktime,
    .timer_init_op = posix_hrt_timer_init,
    .sleep_op = posix_hrt_sleep,
    .timer_set_op = posix_hrt_timer_set,
    .timer_del_op = posix_hrt_timer_del,
    .timer_get_op = posix_hrt_timer_get,
    .timer_rearm_op = posix_hrt_rearm,
    .timer_forward_op = posix_hrt_forward,
    .timer_remaining_op = posix_hrt_remaining,
    .timer_try_cancel_op = posix_hrt_try_cancel,
    .timer_arm_op = posix_hrt_arm,
    .timer_wait_op = posix_hrt_wait_noop,
};

// Indexed by clock id, so the order is fixed by the user interface. Id 10 has no clock and is
// treated like an unknown one; 8 and 9 share a table, whose functions get the id to tell them
// apart.
constexpr const posix_clock_ops *posix_clocks[12] = {
    &clock_realtime,        &clock_monotonic, &clock_process, &clock_thread, &clock_monotonic_raw,
    &clock_realtime_coarse, &clock_monotonic_coarse, &clock_boottime, &alarm_clock, &alarm_clock,
    nullptr,                &clock_tai,
};

const posix_clock_ops *clockid_to_kclock(s32 id)
{
    // Negative ids are not table indexes: their low bits tell a dynamic clock from a CPU-time
    // clock. This test must come first, as the unsigned range check below would reject them.
    if (id < 0)
        return (id & CPUCLOCK_CLOCK_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
    if ((u32)id >= sizeof(posix_clocks) / sizeof(posix_clocks[0]))
        return nullptr;
    return posix_clocks[id];
}

} // namespace

// Returns TIMER_RETRY when the callback is running; the caller must then unlock, wait and call
// again. The timer must be locked.
int posix_hrt_timer_set(posix_timer *timr, int flags, const itimerspec64 *nw, itimerspec64 *old)
{
    const posix_clock_ops *kc = timr->kclock;
    // Read before anything is torn down, because the interval and expiry it reports are cleared or
    // replaced below.
    if (old)
        kc->timer_get_op(timr, old);
    // No re-arm while the old setting is torn down.
    timr->it_interval = 0;
    if (kc->timer_try_cancel_op(timr) < 0)
        return TIMER_RETRY;
    timr->it_active = 0;
    // Clears the pending mark and moves to a new number, so a signal queued under the old setting
    // no longer matches at delivery. A pending 5 becomes 6, and the next periodic expiry uses 7,
    // so the late signal carrying 5 re-arms nothing.
    timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timr->it_overrun_last = 0;
    // A zero first expiry disarms the timer; the interval in the request is then ignored and stays
    // 0.
    if (!nw->it_value.tv_sec && !nw->it_value.tv_nsec)
        return 0;
    timr->it_interval = timespec64_to_ktime(nw->it_interval);
    ktime_t expires = timespec64_to_ktime(nw->it_value);
    bool sigev_none = timr->it_sigev_notify == SIGEV_NONE;
    kc->timer_arm_op(timr, expires, flags & TIMER_ABSTIME, sigev_none);
    // SIGEV_NONE timers count as inactive because nothing runs for them; posix_hrt_timer_get
    // recognises them by their notify mode instead.
    timr->it_active = !sigev_none;
    return 0;
}

// Clears the interval before cancelling, so a callback that is already running finds nothing to
// repeat. On TIMER_RETRY the timer may still be running and must not be released.
int posix_hrt_timer_del(posix_timer *timer)
{
    const posix_clock_ops *kc = timer->kclock;
    timer->it_interval = 0;
    if (kc->timer_try_cancel_op(timer) < 0)
        return TIMER_RETRY;
    timer->it_active = 0;
    return 0;
}

// Writes only the fields that are not zero, so the caller must hand in a cleared struct. A
// disarmed timer returns early and reads as all zero. It can also change the timer, since missed
// periods are counted here.
void posix_hrt_timer_get(posix_timer *timr, itimerspec64 *cur)
{
    const posix_clock_ops *kc = timr->kclock;
    bool sig_none = timr->it_sigev_notify == SIGEV_NONE;
    ktime_t iv = timr->it_interval;
    if (iv)
        cur->it_interval = ns_to_timespec64(iv);
    else if (!timr->it_active && !sig_none)
        return;
    ktime_t now = kc->ktime_read(timr->it_clock);
    // A periodic timer whose signal is queued, or one without a signal,
    // has its missed periods counted now.
    if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || sig_none))
        timr->it_overrun += kc->timer_forward_op(timr, now);
    ktime_t remaining = kc->timer_remaining_op(timr, now);
    // A due timer reports 1 ns rather than 0, because 0 would read as disarmed. An expired
    // one-shot SIGEV_NONE timer has no signal to wait for and does read 0.
    if (remaining <= 0) {
        // Due but its signal not yet handled.
        if (!sig_none)
            cur->it_value.tv_nsec = 1;
    } else {
        cur->it_value = ns_to_timespec64(remaining);
    }
}

// True means the signal was not queued because it is ignored, which is what posix_timer_expired
// restarts for; success and failure both give false.
bool posix_timer_send_signal(posix_timer *timr, int si_private)
{
    sigqueue *q = timr->sigq;
    // The count is reset only when the entry is not already queued, so an undelivered signal keeps
    // what it has gathered.
    if (list_empty(&q->list))
        q->info.timer.overrun = 0;
    q->info.timer.sys_private = si_private;
    int type = (timr->it_sigev_notify & SIGEV_THREAD_ID) ? PIDTYPE_SEND_PID : PIDTYPE_SEND_TGID;
    return timer_signal_send(q, timr->it_pid, type) > 0;
}

// Works on the current process, as the lookup does. A timer deleted since the signal was queued is
// simply not found, and the siginfo is left as it was.
void posix_timer_signal_rearm(kernel_siginfo *info)
{
    timer_lock lk;
    posix_timer *timr = posix_timer_lookup(info->timer.tid, &lk);
    if (!timr)
        return;
    // Equal numbers mean the timer has not been set again since this signal was sent. Otherwise a
    // stale signal would start a second run of the new setting.
    if (timr->it_interval && timr->it_requeue_pending == info->timer.sys_private) {
        timr->kclock->timer_rearm_op(timr);
        timr->it_active = 1;
        // Freezes the count for timer_getoverrun and starts the next one at -1, so the coming
        // expiry itself is not counted as missed.
        timr->it_overrun_last = timr->it_overrun;
        timr->it_overrun = -1;
        ++timr->it_requeue_pending;
        // Added in 64 bits and capped, because the siginfo field is an int: a sum of 3000000000 is
        // reported as 2147483647.
        s64 ov = timr->it_overrun_last + info->timer.overrun;
        info->timer.overrun = ov > S32_MAX ? S32_MAX : (int)ov;
    }
    posix_timer_unlock(&lk);
}

void posix_timers_init()
{
    // SLAB_PANIC stops the boot if the cache cannot be made, so later allocations need not check
    // for it.
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(posix_timer), 0, SLAB_PANIC, nullptr);
    hrtimer_init(&init_signals.real_timer, CLOCK_MONOTONIC, HRM_REL);
    init_signals.real_timer.function = itimer_real_expired;
}

namespace {

// The id is reserved early, but the timer joins the process list last, so no lookup returns it
// while its fields are still being filled in. Errors after the id is taken go through
// posix_timer_release, which gives back the id, pid and signal entry.
int posix_timer_create(s32 which_clock, const sigevent_user *event, int __user *created_timer_id)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_init_op)
        return -EOPNOTSUPP;
    auto *nt = static_cast<posix_timer *>(kmem_cache_alloc(posix_timers_cache, GFP_KERNEL));
    if (!nt)
        return -EAGAIN;
    memset(nt, 0, sizeof(*nt));
    // Needed although the memory is zeroed: a list head of null pointers does not test as empty,
    // and a lookup would take the unfinished timer for a live one.
    INIT_LIST_HEAD(&nt->list);
    nt->sigq = timer_sigqueue_alloc();
    if (!nt->sigq) {
        kmem_cache_free(posix_timers_cache, nt);
        return -EAGAIN;
    }
    int new_timer_id = posix_timer_add(nt);
    if (new_timer_id < 0) {
        nt->it_signal = nullptr;
        posix_timer_release(nt);
        return new_timer_id;
    }
    nt->it_clock = which_clock;
    nt->kclock = kc;
    // The first expiry brings this to 0, so only the periods after it count as overruns.
    nt->it_overrun = -1;

    task_struct *curr = get_current();
    int err = 0;
    if (event) {
        // A thread notification names only a thread of the caller's process.
        task_struct *rtn = nullptr;
        if (event->sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID)) {
            rtn = pid_task(find_vpid(event->sigev_notify_thread_id), PIDTYPE_PID);
            if (rtn && rtn->signal != curr->signal)
                rtn = nullptr;
        }
        err = sigevent_check(event, rtn != nullptr);
        if (err)
            goto out;
        // Takes a reference on the pid, dropped in posix_timer_release. Without a named thread the
        // signal goes to the process as a whole.
        nt->it_pid = rtn ? get_task_pid(rtn, PIDTYPE_PID) : get_task_pid(curr, PIDTYPE_TGID);
        nt->it_sigev_notify = event->sigev_notify;
        nt->sigq->info.si_signo = event->sigev_signo;
        nt->sigq->info.timer.value = event->sigev_value;
    } else {
        // With no event given, the default is SIGALRM to the process, carrying the timer id as its
        // value.
        nt->it_sigev_notify = SIGEV_SIGNAL;
        nt->sigq->info.si_signo = SIGALRM;
        nt->sigq->info.timer.value = (u32)new_timer_id;
        nt->it_pid = get_task_pid(curr, PIDTYPE_TGID);
    }
    nt->sigq->info.timer.tid = new_timer_id;
    nt->sigq->info.si_code = SI_TIMER;

    // Done while the timer is still hidden, so a bad pointer needs no more than a release, with
    // nothing armed yet.
    if (_copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        err = -EFAULT;
        goto out;
    }
    err = kc->timer_init_op(nt);
    if (err)
        goto out;
    {
        irq_save_guard irq;
        nt->it_signal = curr->signal;
        list_add(&nt->list, &curr->signal->posix_timers);
    }
    return 0;
out:
    posix_timer_release(nt);
    return err;
}

int posix_timer_settime(int timer_id, int flags, const itimerspec64 *new_spec, itimerspec64 *old_spec)
{
    // Cleared first because the get operation leaves a disarmed timer's fields untouched.
    if (old_spec)
        memset(old_spec, 0, sizeof(*old_spec));
    timer_lock lk;
    posix_timer *timr = posix_timer_lookup(timer_id, &lk);
    if (!timr)
        return -EINVAL;
    for (;;) {
        // Read again on each pass, as setting a real-time timer can switch its table between two
        // passes.
        const posix_clock_ops *kc = timr->kclock;
        int error;
        if (WARN_ON_ONCE(!kc || !kc->timer_set_op))
            error = -EINVAL;
        else
            error = kc->timer_set_op(timr, flags, new_spec, old_spec);
        if (error != TIMER_RETRY) {
            posix_timer_unlock(&lk);
            return error;
        }
        // The first pass has already stored the old setting and set the interval to 0; a second
        // read would overwrite it with that half-cleared state.
        old_spec = nullptr;
        timr = posix_timer_wait_running(timr, timer_id, &lk);
        if (!timr)
            return -EINVAL;
    }
}

int posix_timer_gettime(int timer_id, itimerspec64 *setting)
{
    memset(setting, 0, sizeof(*setting));
    timer_lock lk;
    posix_timer *timr = posix_timer_lookup(timer_id, &lk);
    if (!timr)
        return -EINVAL;
    const posix_clock_ops *kc = timr->kclock;
    int ret = 0;
    if (WARN_ON_ONCE(!kc || !kc->timer_get_op))
        ret = -EINVAL;
    else
        kc->timer_get_op(timr, setting);
    posix_timer_unlock(&lk);
    return ret;
}

int posix_timer_delete_op(posix_timer *timer)
{
    const posix_clock_ops *kc = timer->kclock;
    if (WARN_ON_ONCE(!kc || !kc->timer_del_op))
        return -EINVAL;
    return kc->timer_del_op(timer);
}

bool itimerspec_valid(const itimerspec64 &it)
{
    return timespec64_valid(&it.it_interval) && timespec64_valid(&it.it_value);
}

// Both halves must be valid even when the first expiry is zero and the interval will not be used.
// A bad value gives -EINVAL before the timer is looked up or changed.
long do_timer_settime(int id, int flags, const itimerspec64 &nw, itimerspec64 *old)
{
    if (!itimerspec_valid(nw))
        return -EINVAL;
    return posix_timer_settime(id, flags, &nw, old);
}

} // namespace

long timer_create_syscall(s32 which_clock, const sigevent_user __user *timer_event_spec, int __user *created_timer_id)
{
    if (timer_event_spec) {
        sigevent_user event;
        if (_copy_from_user(&event, timer_event_spec, sizeof(event)))
            return -EFAULT;
        return posix_timer_create(which_clock, &event, created_timer_id);
    }
    return posix_timer_create(which_clock, nullptr, created_timer_id);
}

long timer_settime_syscall(int timer_id, int flags, const old_itimerspec32 __user *nw, old_itimerspec32 __user *old)
{
    if (!nw)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_old_itimerspec32(&new_spec, nw))
        return -EFAULT;
    long error = do_timer_settime(timer_id, flags, new_spec, old ? &old_spec : nullptr);
    // The old setting is copied out after the change, so a bad pointer here returns -EFAULT with
    // the new setting already in force.
    if (!error && old && put_old_itimerspec32(&old_spec, old))
        error = -EFAULT;
    return error;
}

long timer_settime64_syscall(int timer_id, int flags, const kernel_itimerspec __user *nw, kernel_itimerspec __user *old)
{
    if (!nw)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_itimerspec64(&new_spec, nw))
        return -EFAULT;
    long error = do_timer_settime(timer_id, flags, new_spec, old ? &old_spec : nullptr);
    if (!error && old && put_itimerspec64(&old_spec, old))
        error = -EFAULT;
    return error;
}

long timer_gettime_syscall(int timer_id, old_itimerspec32 __user *setting)
{
    itimerspec64 cur;
    int ret = posix_timer_gettime(timer_id, &cur);
    if (!ret && put_old_itimerspec32(&cur, setting))
        ret = -EFAULT;
    return ret;
}

long timer_gettime64_syscall(int timer_id, kernel_itimerspec __user *setting)
{
    itimerspec64 cur;
    int ret = posix_timer_gettime(timer_id, &cur);
    if (!ret && put_itimerspec64(&cur, setting))
        ret = -EFAULT;
    return ret;
}

// Reports the count frozen at the last re-arm on delivery, not the one now growing; a new setting
// puts it back to 0. Values above S32_MAX are capped.
long timer_getoverrun_syscall(int timer_id)
{
    timer_lock lk;
    posix_timer *timr = posix_timer_lookup(timer_id, &lk);
    if (!timr)
        return -EINVAL;
    s64 ov = timr->it_overrun_last;
    posix_timer_unlock(&lk);
    return ov > S32_MAX ? S32_MAX : (long)ov;
}

long timer_delete_syscall(int timer_id)
{
    timer_lock lk;
    posix_timer *timer = posix_timer_lookup(timer_id, &lk);
    if (!timer)
        return -EINVAL;
    // The timer must be stopped before it leaves the list. Between tries it is unlocked, so
    // another thread may delete it first; that shows as null and gives -EINVAL.
    while (posix_timer_delete_op(timer) == TIMER_RETRY) {
        timer = posix_timer_wait_running(timer, timer_id, &lk);
        if (!timer)
            return -EINVAL;
    }
    // From here lookups fail on both the owner and the list test, though the timer stays hashed
    // until the release, which runs unlocked.
    list_del_init(&timer->list);
    timer->it_signal = nullptr;
    posix_timer_unlock(&lk);
    posix_timer_release(timer);
    return 0;
}

// Acts on the given task's group, so it walks the list itself; posix_timer_lookup sees only the
// current process.
void posix_timers_delete_all(task_struct *tsk)
{
    signal_group *sig = tsk->signal;
    if (list_empty(&sig->posix_timers))
        return;
    list_head timers;
    {
        irq_save_guard irq;
        INIT_LIST_HEAD(&timers);
        // Moves the whole list to a private head in one step, leaving the process's list empty;
        // the loop then takes the first timer until none is left.
        list_splice_init(&sig->posix_timers, &timers);
    }
    while (!list_empty(&timers)) {
        posix_timer *timer = container_of(timers.next, posix_timer, list);
        {
            irq_save_guard irq;
            while (posix_timer_delete_op(timer) == TIMER_RETRY) {
                if (timer->kclock->timer_wait_op)
                    timer->kclock->timer_wait_op(timer);
            }
            list_del_init(&timer->list);
            timer->it_signal = nullptr;
        }
        posix_timer_release(timer);
    }
}

// Clock calls.

namespace {

long do_clock_settime(s32 which_clock, const timespec64 &ts)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->time_write)
        return -EINVAL;
    return kc->time_write(which_clock, &ts);
}

long do_clock_gettime(s32 which_clock, timespec64 *ts)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->time_read)
        return -EINVAL;
    return kc->time_read(which_clock, ts);
}

long do_clock_getres(s32 which_clock, timespec64 *ts)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->res_read)
        return -EINVAL;
    return kc->res_read(which_clock, ts);
}

// Writes the error only when it returns null, so callers may leave it unset and read it only then.
// An unknown clock gives -EINVAL, a known one that cannot sleep -EOPNOTSUPP.
const posix_clock_ops *clock_sleep_ops(s32 which_clock, long *err)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    if (!kc) {
        *err = -EINVAL;
        return nullptr;
    }
    if (!kc->sleep_op) {
        *err = -EOPNOTSUPP;
        return nullptr;
    }
    return kc;
}

long do_clock_nanosleep(const posix_clock_ops *kc, s32 which_clock, int flags, const timespec64 &t, void *rmtp,
                        bool time32)
{
    if (!timespec64_valid(&t))
        return -EINVAL;
    // Must come before the sleep, which is not given the user's buffer. An absolute sleep has no
    // remaining time to report, so its buffer is dropped; time32 tells which layout the buffer
    // has.
    nanosleep_restart_prepare((flags & TIMER_ABSTIME) ? nullptr : rmtp, time32);
    return kc->sleep_op(which_clock, flags, &t);
}

} // namespace

long clock_settime_syscall(s32 which_clock, const old_timespec32 __user *tp)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    // Checked before the copy so that a clock that cannot be set gives -EINVAL even with a bad
    // pointer.
    if (!kc || !kc->time_write)
        return -EINVAL;
    timespec64 ts;
    if (get_old_timespec32(&ts, tp))
        return -EFAULT;
    return do_clock_settime(which_clock, ts);
}

long clock_settime64_syscall(s32 which_clock, const kernel_timespec __user *tp)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->time_write)
        return -EINVAL;
    timespec64 ts;
    if (get_timespec64(&ts, tp))
        return -EFAULT;
    return do_clock_settime(which_clock, ts);
}

long clock_gettime_syscall(s32 which_clock, old_timespec32 __user *tp)
{
    timespec64 ts;
    long err = do_clock_gettime(which_clock, &ts);
    if (!err && put_old_timespec32(&ts, tp))
        err = -EFAULT;
    return err;
}

long clock_gettime64_syscall(s32 which_clock, kernel_timespec __user *tp)
{
    timespec64 ts;
    long err = do_clock_gettime(which_clock, &ts);
    if (!err && put_timespec64(&ts, tp))
        err = -EFAULT;
    return err;
}

long clock_getres_syscall(s32 which_clock, old_timespec32 __user *tp)
{
    timespec64 ts;
    long err = do_clock_getres(which_clock, &ts);
    // A null result pointer is allowed: the call then only tells whether the clock exists.
    if (!err && tp && put_old_timespec32(&ts, tp))
        err = -EFAULT;
    return err;
}

long clock_getres64_syscall(s32 which_clock, kernel_timespec __user *tp)
{
    timespec64 ts;
    long err = do_clock_getres(which_clock, &ts);
    if (!err && tp && put_timespec64(&ts, tp))
        err = -EFAULT;
    return err;
}

long clock_nanosleep_syscall(s32 which_clock, int flags, const old_timespec32 __user *rqtp, old_timespec32 __user *rmtp)
{
    long err;
    // The clock is judged before the request is read, so its error wins over -EFAULT; the time
    // itself is validated last.
    const posix_clock_ops *kc = clock_sleep_ops(which_clock, &err);
    if (!kc)
        return err;
    timespec64 t;
    if (get_old_timespec32(&t, rqtp))
        return -EFAULT;
    return do_clock_nanosleep(kc, which_clock, flags, t, rmtp, true);
}

long clock_nanosleep64_syscall(s32 which_clock, int flags, const kernel_timespec __user *rqtp, kernel_timespec __user *rmtp)
{
    long err;
    const posix_clock_ops *kc = clock_sleep_ops(which_clock, &err);
    if (!kc)
        return err;
    timespec64 t;
    if (get_timespec64(&t, rqtp))
        return -EFAULT;
    return do_clock_nanosleep(kc, which_clock, flags, t, rmtp, false);
}

namespace {

long do_clock_adjtime(s32 which_clock, kernel_timex *ktx)
{
    const posix_clock_ops *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->time_adjust)
        return -EOPNOTSUPP;
    return kc->time_adjust(which_clock, ktx);
}

} // namespace

long clock_adjtime_syscall(s32 which_clock, old_timex32 __user *utx)
{
    kernel_timex ktx;
    if (timex32_from_user(&ktx, utx))
        return -EFAULT;
    long err = do_clock_adjtime(which_clock, &ktx);
    // A result of zero or more is success, and the structure is then copied back, since the
    // adjustment also reports the clock's state through it. On an error the user's copy is left
    // alone.
    if (err >= 0 && timex32_to_user(utx, &ktx))
        return -EFAULT;
    return err;
}

long clock_adjtime64_syscall(s32 which_clock, kernel_timex __user *utx)
{
    kernel_timex ktx;
    if (_copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    long err = do_clock_adjtime(which_clock, &ktx);
    if (err >= 0 && _copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}
