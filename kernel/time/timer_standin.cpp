// Stand-in for the timer wheel until the tick drives it: pending timers sit
// on one list, and timer_standin_run_due() runs those whose expiry jiffies
// has reached (tests and bring-up code call it).
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <morvu/irqflags.h>

namespace {
hlist_head pending_timers;
}

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), u32 flags, const char *, void *)
{
    INIT_HLIST_NODE(&timer->entry);
    timer->function = func;
    timer->flags = flags & (TIMER_FLAG_DEFERRABLE | TIMER_FLAG_PINNED | TIMER_FLAG_IRQSAFE);
}

int mod_timer(wheel_timer *timer, unsigned long expires)
{
    irq_save_guard g;
    int was = timer_pending(timer);
    if (!was)
        hlist_add_head(&timer->entry, &pending_timers);
    timer->expires = expires;
    return was;
}

int del_timer(wheel_timer *timer)
{
    irq_save_guard g;
    if (!timer_pending(timer))
        return 0;
    hlist_del_init(&timer->entry);
    return 1;
}

// Runs every due timer once; a timer re-armed by its callback waits for the
// next call.
void timer_standin_run_due()
{
    hlist_head due = {nullptr};
    {
        irq_save_guard g;
        hlist_node *n = pending_timers.first;
        while (n) {
            hlist_node *next = n->next;
            auto *t = hlist_entry(n, wheel_timer, entry);
            if (time_after_eq(jiffies, t->expires)) {
                hlist_del_init(n);
                hlist_add_head(n, &due);
            }
            n = next;
        }
    }
    while (due.first) {
        hlist_node *n = due.first;
        hlist_del_init(n);
        auto *t = hlist_entry(n, wheel_timer, entry);
        t->function(t);
    }
}
