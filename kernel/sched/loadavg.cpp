// The three load averages: every 5 s plus a tick the run queue folds its
// active count (runnable plus counted uninterruptible sleepers) into the
// global count, and ten ticks later the averages decay toward it. Fixed
// point with 11 fractional bits; sample times compare across the wrap.
#include "sched.h"
#include <morvu/jiffies.h>

constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;
constexpr unsigned FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long EXP_1 = 1884;
constexpr unsigned long EXP_5 = 2014;
constexpr unsigned long EXP_15 = 2037;

constinit unsigned long avenrun[3] = {};
constinit atomic_t calc_load_tasks = {0};
constinit unsigned long calc_load_update;

void load_average_tick(sched_runqueue *rq)
{
    if (time_before(jiffies, rq->calc_load_update))
        return;
    long active = (long)rq->nr_running + (long)(int)rq->nr_uninterruptible;
    if (active != rq->calc_load_active) {
        atomic_add((int)(active - rq->calc_load_active), &calc_load_tasks);
        rq->calc_load_active = active;
    }
    rq->calc_load_update += LOAD_FREQ;
}

static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

void load_average_update()
{
    if (time_before(jiffies, calc_load_update + 10))
        return;
    long active = atomic_read(&calc_load_tasks);
    unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, a);
    avenrun[1] = calc_load(avenrun[1], EXP_5, a);
    avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    calc_load_update += LOAD_FREQ;
}

void load_averages_get(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (avenrun[i] + offset) << shift;
}
