// Timer descriptors: a high-resolution or alarm timer whose expiries are
// counted and read as a 64-bit number, optionally cancelled when the real
// clock is set.
#include <morvu/timerfd.h>
#include <morvu/posix-timers.h>
#include <morvu/alarmtimer.h>
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include <morvu/anon_inodes.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/poll.h>
#include <morvu/wait.h>
#include <morvu/seq_file.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/rcupdate.h>
#include <morvu/irqflags.h>
#include <morvu/time.h>
#include <morvu/errno.h>
#include <uapi/errno.h>

namespace {

constexpr int TFD_TIMER_ABSTIME = 1;
constexpr int TFD_TIMER_CANCEL_ON_SET = 2;
constexpr int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
constexpr int TFD_CREATE_FLAGS = (int)(open_cloexec | open_nonblock);

// One instance backs one descriptor. No lock is held anywhere: the expiry callback, the clock-set
// walk and the system calls share these fields by keeping local interrupts off while they touch
// them.
struct timerfd_state {
    // The clockid, fixed at creation, decides which member is live, so code tests isalarm() before
    // touching either.
    union {
        hr_timer tmr;
        alarm_timer alarm;
    } t;
    ktime_t tintv;
    // Otherwise the real-clock offset last seen, which the clock-set walk compares with the
    // current one.
    ktime_t moffs; // KTIME_MAX: the clock was set
    wait_queue wqh;
    // Expiries not yet read. A clock set also raises it, so that sleepers and poll notice the
    // change.
    u64 ticks;
    int clockid;
    // Set by the callback and cleared by read, gettime and a new setting. While it is set, a
    // periodic timer is not queued and must be forwarded before it runs again.
    u16 expired;
    u16 settime_flags;
    rcu_callback_node rcu;
    list_head clist;
    // True exactly while clist is linked into timerfd_clockset_list.
    bool might_cancel;
};

constinit list_head timerfd_clockset_list = {&timerfd_clockset_list, &timerfd_clockset_list};

bool isalarm(const timerfd_state *ctx)
{
    return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

// Anything but the real-time alarm clock maps to the boot-time type, so callers check isalarm()
// first.
int alarm_type_of(int clockid) { return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME; }

void timerfd_wake(timerfd_state *ctx) { __wake_up(&ctx->wqh, TASK_NORMAL, 1, reinterpret_cast<void *>((uintptr_t)POLLIN)); }

// Counts a single expiry even for a periodic timer, because both callbacks decline to restart.
// Later periods raise no interrupts until a read or gettime works out by arithmetic how many went
// by.
void timerfd_triggered(timerfd_state *ctx)
{
    irq_save_guard irq;
    ctx->expired = 1;
    ctx->ticks++;
    timerfd_wake(ctx);
}

hrtimer_restart timerfd_tmrproc(hr_timer *htmr)
{
    timerfd_triggered(container_of(htmr, timerfd_state, t.tmr));
    return HRTIMER_NORESTART;
}

alarmtimer_restart timerfd_alarmproc(alarm_timer *alarm, ktime_t)
{
    timerfd_triggered(container_of(alarm, timerfd_state, t.alarm));
    return ALARMTIMER_NORESTART;
}

// Converting monotonic zero yields the offset itself, a value that changes when the real clock is
// set.
ktime_t real_offset() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

void timerfd_remove_cancel(timerfd_state *ctx)
{
    irq_save_guard irq;
    if (ctx->might_cancel) {
        ctx->might_cancel = false;
        list_del_init(&ctx->clist);
    }
}

// Reports a clock change once: storing the fresh offset consumes the KTIME_MAX mark. Callers keep
// interrupts off so that a new mark cannot slip in between the test and the store.
bool timerfd_canceled(timerfd_state *ctx)
{
    if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
        return false;
    ctx->moffs = real_offset();
    return true;
}

void timerfd_setup_cancel(timerfd_state *ctx, int flags)
{
    // Only an absolute timer on a real clock can be upset by a clock set. Any other setting drops
    // a registration left by an earlier call.
    if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) && (flags & TFD_TIMER_ABSTIME) &&
        (flags & TFD_TIMER_CANCEL_ON_SET)) {
        irq_save_guard irq;
        // Setting the timer again may find it already registered, and adding a linked node twice
        // would corrupt the list.
        if (!ctx->might_cancel) {
            ctx->might_cancel = true;
            list_add(&ctx->clist, &timerfd_clockset_list);
        }
    } else {
        timerfd_remove_cancel(ctx);
    }
}

// An expired timer that was not restarted has a negative remainder, reported as 0: one that fired
// 5 ms ago gives 0, not -5000000 ns.
ktime_t timerfd_get_remaining(timerfd_state *ctx)
{
    ktime_t remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alarm) : hrtimer_get_remaining(&ctx->t.tmr);
    return remaining < 0 ? 0 : remaining;
}

// A periodic timer that expired is moved past now; the intervals it
// skipped, less the one already counted.
u64 timerfd_forward_restart(timerfd_state *ctx)
{
    // With a 10 ms interval, an expiry at 100 ms and now at 135 ms, forwarding moves the expiry to
    // 140 ms and gives 4. The callback counted the one at 100, so 3 is returned for 110, 120 and
    // 130.
    u64 n;
    if (isalarm(ctx)) {
        n = alarm_forward_now(&ctx->t.alarm, ctx->tintv);
        alarm_restart(&ctx->t.alarm);
    } else {
        n = hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
        // The stored expiry is an absolute time by now, even if the timer was first armed with a
        // relative one.
        hrtimer_start(&ctx->t.tmr, hrtimer_get_expires(&ctx->t.tmr), HRM_ABS);
    }
    return n - 1;
}

// Reinitialises the timer in place, so the caller must have cancelled it and must keep interrupts
// off throughout.
int timerfd_setup(timerfd_state *ctx, int flags, const itimerspec64 *ktmr)
{
    unsigned htmode = (flags & TFD_TIMER_ABSTIME) ? HRM_ABS : HRM_REL;
    ktime_t texp = timespec64_to_ktime(ktmr->it_value);
    ctx->expired = 0;
    ctx->ticks = 0;
    ctx->tintv = timespec64_to_ktime(ktmr->it_interval);
    if (isalarm(ctx)) {
        alarm_init(&ctx->t.alarm, alarm_type_of(ctx->clockid), timerfd_alarmproc);
    } else {
        hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
        hrtimer_set_expires(&ctx->t.tmr, texp);
        ctx->t.tmr.function = timerfd_tmrproc;
    }
    // A zero it_value disarms: the timer stays initialised but is not queued.
    if (texp != 0) {
        if (isalarm(ctx)) {
            if (flags & TFD_TIMER_ABSTIME)
                alarm_start(&ctx->t.alarm, texp);
            else
                alarm_start_relative(&ctx->t.alarm, texp);
        } else {
            hrtimer_start_range_ns(&ctx->t.tmr, texp, 0, htmode);
        }
        // The timer has already been started here, so -ECANCELED reports a clock change without
        // undoing the new setting.
        if (timerfd_canceled(ctx))
            return -ECANCELED;
    }
    ctx->settime_flags = (u16)(flags & TFD_SETTIME_FLAGS);
    return 0;
}

int timerfd_file_release(inode *, file *f)
{
    auto *ctx = static_cast<timerfd_state *>(f->private_data);
    // Teardown order matters: off the list first, so the clock-set walk cannot reach the state,
    // then the timer stopped, so no callback can use it, and only then the deferred free.
    timerfd_remove_cancel(ctx);
    if (isalarm(ctx))
        alarm_cancel(&ctx->t.alarm);
    else
        hrtimer_cancel(&ctx->t.tmr);
    call_rcu(&ctx->rcu, [](rcu_callback_node *r) { kfree(container_of(r, timerfd_state, rcu)); });
    return 0;
}

unsigned int timerfd_file_poll(file *f, poll_request *req)
{
    auto *ctx = static_cast<timerfd_state *>(f->private_data);
    // Registering before testing ticks means an expiry in between still wakes the poller.
    poll_wait(f, &ctx->wqh, req);
    irq_save_guard irq;
    return ctx->ticks ? POLLIN : 0;
}

ssize_t timerfd_file_read(file *f, char *buf, size_t count, loff_t *)
{
    auto *ctx = static_cast<timerfd_state *>(f->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    ssize_t res = 0;
    u64 ticks = 0;
    // Interrupts stay off from this test until the task is on the wait queue, and again while the
    // count is taken and cleared, so no expiry is lost.
    unsigned long flags = arch_local_irq_save();
    if (!ctx->ticks) {
        if (f->f_oflags & open_nonblock) {
            res = -EAGAIN;
        } else {
            wait_entry w;
            init_wait_entry(&w, 0);
            for (;;) {
                // Queued before ticks is tested again, so a wakeup that comes before schedule()
                // still makes the task runnable.
                prepare_to_wait(&ctx->wqh, &w, TASK_INTERRUPTIBLE);
                if (ctx->ticks)
                    break;
                if (signal_pending(get_current())) {
                    res = -ERESTARTSYS;
                    break;
                }
                arch_local_irq_restore(flags);
                schedule();
                flags = arch_local_irq_save();
            }
            finish_wait(&ctx->wqh, &w);
        }
    }
    // A clock change cancels the timer until the next read.
    if (timerfd_canceled(ctx)) {
        // The clock set raised ticks only to wake the reader. Zeroing it skips the block below, so
        // the change is not returned as an expiry.
        ctx->ticks = 0;
        ctx->expired = 0;
        res = -ECANCELED;
    }
    if (ctx->ticks) {
        ticks = ctx->ticks;
        // In the 10 ms example above, 1 counted plus 3 skipped makes the read return 4, and the
        // timer is queued again for 140 ms.
        if (ctx->expired && ctx->tintv)
            ticks += timerfd_forward_restart(ctx);
        ctx->expired = 0;
        ctx->ticks = 0;
    }
    // The copy to user space may fault and sleep, so it works from the local count with interrupts
    // restored.
    arch_local_irq_restore(flags);
    if (ticks)
        res = _copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : (ssize_t)sizeof(ticks);
    return res;
}

void timerfd_fdinfo_show(seq_file *m, file *f)
{
    auto *ctx = static_cast<timerfd_state *>(f->private_data);
    timespec64 value, interval;
    u64 ticks;
    unsigned flags;
    {
        irq_save_guard irq;
        value = ns_to_timespec64(timerfd_get_remaining(ctx));
        interval = ns_to_timespec64(ctx->tintv);
        ticks = ctx->ticks;
        flags = ctx->settime_flags;
    }
    seq_printf(m,
               "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
               ctx->clockid, (unsigned long long)ticks, flags, (unsigned long long)value.tv_sec,
               (unsigned long long)value.tv_nsec, (unsigned long long)interval.tv_sec,
               (unsigned long long)interval.tv_nsec);
}

constexpr file_operations timerfd_fops = {
    .read = timerfd_file_read,
    .poll = timerfd_file_poll,
    .release = timerfd_file_release,
    .fdinfo_show = timerfd_fdinfo_show,
};

// The timer descriptor behind fd, with its file word for fdput.
timerfd_state *timerfd_fget(int fd, unsigned long *word, int *err)
{
    *word = __fdget((unsigned)fd);
    file *f = fdword_file(*word);
    if (!f) {
        *err = -EBADF;
        return nullptr;
    }
    // The operations table identifies the file type; only after this match may private_data be
    // taken as a timerfd_state. On success the caller owes an fdput() of the word, on failure
    // nothing.
    if (f->f_ops != &timerfd_fops) {
        fdput(*word);
        *err = -EINVAL;
        return nullptr;
    }
    return static_cast<timerfd_state *>(f->private_data);
}

bool itimerspec64_valid(const itimerspec64 &it)
{
    return timespec64_valid(&it.it_value) && timespec64_valid(&it.it_interval);
}

int do_timerfd_settime(int ufd, int flags, const itimerspec64 *nw, itimerspec64 *old)
{
    if ((flags & ~TFD_SETTIME_FLAGS) || !itimerspec64_valid(*nw))
        return -EINVAL;
    unsigned long word;
    int err = 0;
    timerfd_state *ctx = timerfd_fget(ufd, &word, &err);
    if (!ctx)
        return err;
    // Checked here as well as at creation, since the descriptor may be used by a task other than
    // its creator.
    if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
        fdput(word);
        return -EPERM;
    }
    timerfd_setup_cancel(ctx, flags);
    unsigned long irqf;
    // A negative result means the callback is running; restoring interrupts between tries lets it
    // finish. The loop ends with interrupts off, and they stay off until the new setting is in
    // place.
    for (;;) {
        irqf = arch_local_irq_save();
        int r = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
        if (r >= 0)
            break;
        arch_local_irq_restore(irqf);
    }
    // Moves the old expiry past now without queueing it, so the old value is the time to the next
    // period: 5 ms in the example above, rather than 0.
    if (ctx->expired && ctx->tintv) {
        if (isalarm(ctx))
            alarm_forward_now(&ctx->t.alarm, ctx->tintv);
        else
            hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
    }
    // Must come before timerfd_setup(), which overwrites both the expiry and the interval.
    old->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
    old->it_interval = ns_to_timespec64(ctx->tintv);
    int ret = timerfd_setup(ctx, flags, nw);
    arch_local_irq_restore(irqf);
    fdput(word);
    return ret;
}

int do_timerfd_gettime(int ufd, itimerspec64 *t)
{
    unsigned long word;
    int err = 0;
    timerfd_state *ctx = timerfd_fget(ufd, &word, &err);
    if (!ctx)
        return err;
    {
        irq_save_guard irq;
        if (ctx->expired && ctx->tintv) {
            // Clearing this as the skipped periods are added keeps the next read from counting
            // them again.
            ctx->expired = 0;
            ctx->ticks += timerfd_forward_restart(ctx);
        }
        t->it_value = ns_to_timespec64(timerfd_get_remaining(ctx));
        t->it_interval = ns_to_timespec64(ctx->tintv);
    }
    fdput(word);
    return 0;
}

} // namespace

long timerfd_create_syscall(int clockid, int flags)
{
    if (flags & ~TFD_CREATE_FLAGS)
        return -EINVAL;
    if (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
        clockid != CLOCK_BOOTTIME && clockid != CLOCK_BOOTTIME_ALARM)
        return -EINVAL;
    if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
        return -EPERM;
    auto *ctx = static_cast<timerfd_state *>(kzalloc(sizeof(timerfd_state), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    init_waitqueue_head(&ctx->wqh);
    ctx->clockid = clockid;
    INIT_LIST_HEAD(&ctx->clist);
    if (isalarm(ctx)) {
        alarm_init(&ctx->t.alarm, alarm_type_of(clockid), timerfd_alarmproc);
    } else {
        // Initialised though not armed, so that settime, gettime and release can work on a timer
        // that was never set.
        hrtimer_init(&ctx->t.tmr, clockid, HRM_ABS);
        ctx->t.tmr.function = timerfd_tmrproc;
    }
    ctx->moffs = real_offset();
    int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, (int)open_read_write | (flags & TFD_CREATE_FLAGS));
    // Without a descriptor no release will run, so the state is freed here; otherwise the file
    // owns it.
    if (ufd < 0)
        kfree(ctx);
    return ufd;
}

long timerfd_settime_syscall(int ufd, int flags, const old_itimerspec32 __user *utmr, old_itimerspec32 __user *otmr)
{
    itimerspec64 nw, old;
    if (get_old_itimerspec32(&nw, utmr))
        return -EFAULT;
    int ret = do_timerfd_settime(ufd, flags, &nw, &old);
    if (ret)
        return ret;
    // The old value is optional. The new setting is already in force here, so -EFAULT does not
    // undo it.
    if (otmr && put_old_itimerspec32(&old, otmr))
        return -EFAULT;
    return 0;
}

long timerfd_settime64_syscall(int ufd, int flags, const kernel_itimerspec __user *utmr, kernel_itimerspec __user *otmr)
{
    itimerspec64 nw, old;
    if (get_itimerspec64(&nw, utmr))
        return -EFAULT;
    int ret = do_timerfd_settime(ufd, flags, &nw, &old);
    if (ret)
        return ret;
    if (otmr && put_itimerspec64(&old, otmr))
        return -EFAULT;
    return 0;
}

long timerfd_gettime_syscall(int ufd, old_itimerspec32 __user *otmr)
{
    itimerspec64 kotmr;
    int ret = do_timerfd_gettime(ufd, &kotmr);
    if (ret)
        return ret;
    return put_old_itimerspec32(&kotmr, otmr) ? -EFAULT : 0;
}

long timerfd_gettime64_syscall(int ufd, kernel_itimerspec __user *otmr)
{
    itimerspec64 kotmr;
    int ret = do_timerfd_gettime(ufd, &kotmr);
    if (ret)
        return ret;
    return put_itimerspec64(&kotmr, otmr) ? -EFAULT : 0;
}

void timerfd_notify_clock_set()
{
    ktime_t moffs = real_offset();
    irq_save_guard irq;
    list_head *pos;
    for (pos = timerfd_clockset_list.next; pos != &timerfd_clockset_list; pos = pos->next) {
        timerfd_state *ctx = container_of(pos, timerfd_state, clist);
        // Timers whose recorded offset still matches are left alone. One already marked differs
        // too, so two sets before a read raise ticks twice but give a single -ECANCELED.
        if (ctx->moffs != moffs) {
            ctx->moffs = KTIME_MAX;
            ctx->ticks++;
            timerfd_wake(ctx);
        }
    }
}
