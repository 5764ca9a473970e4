// Stand-in for the high-resolution timers: started timers wait in one list
// ordered by expiry and run when the tick passes it.
#include <morvu/hrtimer_standin.h>
#include <morvu/sched.h>
#include <morvu/sched_clock.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>

namespace {
// Starting a timer inserts it into a singly linked list sorted by hard expiry, and
// hrtimer_standin_run takes timers off the head once their soft expiry is reached and calls their
// functions. A timer leaves the list before its function runs, and running points to it meanwhile,
// which is how cancelling and the active check recognise a callback in progress. The entry points
// that change the list hold irq_save_guard, and dequeue and enqueue rely on that.
constinit hr_timer *queue_head;
constinit hr_timer *running;

void dequeue(hr_timer *timer)
{
    for (hr_timer **pp = &queue_head; *pp; pp = &(*pp)->next) {
        if (*pp == timer) {
            *pp = timer->next;
            break;
        }
    }
    timer->next = nullptr;
    timer->state = HRTIMER_STATE_INACTIVE;
}

// Equal expiries keep the order in which they were started.
void enqueue(hr_timer *timer)
{
    hr_timer **pp = &queue_head;
    while (*pp && (*pp)->expires <= timer->expires)
        pp = &(*pp)->next;
    timer->next = *pp;
    *pp = timer;
    timer->state = HRTIMER_STATE_ENQUEUED;
}

ktime_t add_safe(ktime_t a, ktime_t b)
{
    ktime_t r;
    if (__builtin_add_overflow(a, b, &r) || r < 0)
        return KTIME_MAX;
    return r;
}
} // namespace

// The timer must not be queued: clearing next here would cut off the timers behind it.
void hrtimer_init(hr_timer *timer, int clock, unsigned mode)
{
    timer->expires = 0;
    timer->soft_expires = 0;
    timer->function = nullptr;
    timer->next = nullptr;
    timer->clock = clock;
    timer->mode = mode;
    timer->state = HRTIMER_STATE_INACTIVE;
}

static hrtimer_restart sleeper_wake(hr_timer *timer)
{
    // The cast holds only while timer is the first member of hr_sleeper.
    auto *sl = reinterpret_cast<hr_sleeper *>(timer);
    task_struct *task = sl->task;
    // Cleared before the wakeup, so that the woken task finds null here as the mark of expiry.
    sl->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(hr_sleeper *sl, int clock, unsigned mode)
{
    hrtimer_init(&sl->timer, clock, mode);
    sl->timer.function = sleeper_wake;
    sl->task = get_current();
}

ktime_t hrtimer_cb_get_time(const hr_timer *) { return (ktime_t)sched_clock(); }

void hrtimer_start_range_ns(hr_timer *timer, ktime_t tim, u64 range_ns, unsigned mode)
{
    irq_save_guard irq;
    if (hrtimer_is_queued(timer))
        dequeue(timer);
    if (mode & HRM_REL)
        tim = add_safe(tim, hrtimer_cb_get_time(timer));
    timer->soft_expires = tim;
    timer->expires = add_safe(tim, (ktime_t)range_ns);
    enqueue(timer);
}

void hrtimer_sleeper_start_expires(hr_sleeper *sl, unsigned mode)
{
    ktime_t soft = sl->timer.soft_expires;
    // The stored expiry counts as absolute: with HRM_REL left in, the current time would be added
    // to it.
    hrtimer_start_range_ns(&sl->timer, soft, (u64)(sl->timer.expires - soft), mode & ~HRM_REL);
}

int hrtimer_try_to_cancel(hr_timer *timer)
{
    irq_save_guard irq;
    if (hrtimer_is_queued(timer)) {
        dequeue(timer);
        return 1;
    }
    return running == timer ? -1 : 0;
}

// One processor: a running callback is the caller's own context.
int hrtimer_cancel(hr_timer *timer) { return hrtimer_try_to_cancel(timer) == 1; }

bool hrtimer_active(const hr_timer *timer) { return hrtimer_is_queued(timer) || running == timer; }

// With expiry 100, now 350 and interval 100, two whole intervals move the expiry to 300 and the
// last step to 400, so 3 is returned.
u64 hrtimer_forward(hr_timer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - timer->expires;
    if (delta < 0)
        return 0;
    if (WARN_ON(hrtimer_is_queued(timer)))
        return 0;
    if (interval < 1)
        interval = 1;
    u64 orun = 1;
    if (delta >= interval) {
        orun = (u64)(delta / interval);
        timer->expires += interval * (s64)orun;
        timer->soft_expires += interval * (s64)orun;
        if (timer->expires > now)
            return orun;
        orun++;
    }
    timer->expires = add_safe(timer->expires, interval);
    timer->soft_expires = add_safe(timer->soft_expires, interval);
    return orun;
}

void hrtimer_standin_run(ktime_t now)
{
    irq_save_guard irq;
    while (queue_head && queue_head->soft_expires <= now) {
        hr_timer *timer = queue_head;
        dequeue(timer);
        running = timer;
        hrtimer_restart r = timer->function ? timer->function(timer) : HRTIMER_NORESTART;
        // A restarting callback has to move its expiry past now, or this loop runs it again at
        // once. If it started the timer itself, the timer is already queued and must not be
        // inserted twice.
        if (r == HRTIMER_RESTART && !hrtimer_is_queued(timer))
            enqueue(timer);
        running = nullptr;
    }
}

void hrtimer_standin_clear()
{
    irq_save_guard irq;
    while (queue_head)
        dequeue(queue_head);
    running = nullptr;
}
