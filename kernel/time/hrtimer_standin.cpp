// Stand-in for the high-resolution timers: records are set up but never
// started, so every timer is inactive.
#include <morvu/hrtimer_standin.h>

void hrtimer_init(hr_timer *timer, int clock, unsigned mode)
{
    timer->expires = 0;
    timer->function = nullptr;
    timer->clock = clock;
    timer->mode = mode;
    timer->state = 0;
}

bool hrtimer_active(const hr_timer *timer) { return timer->state != 0; }

int hrtimer_cancel(hr_timer *timer)
{
    int was = timer->state != 0;
    timer->state = 0;
    return was;
}

void hrtimer_start(hr_timer *timer, s64 ns, unsigned mode)
{
    timer->expires = ns;
    timer->mode = mode;
}
