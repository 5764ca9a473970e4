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

constinit unsigned long load_avgs[3] = {};
constinit atomic_t load_active_tasks = {0};
constinit unsigned long load_sample_time;

void load_average_tick(sched_runqueue *rq)
{
    if (time_before(jiffies, rq->load_sample_time))
        return;
    long active = (long)rq->nr_running + (long)(int)rq->nr_uninterruptible;
    if (active != rq->load_last_active) {
        atomic_add((int)(active - rq->load_last_active), &load_active_tasks);
        rq->load_last_active = active;
    }
    rq->load_sample_time += LOAD_FREQ;
}

static unsigned long load_decay(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

void load_average_update()
{
    if (time_before(jiffies, load_sample_time + 10))
        return;
    long active = atomic_read(&load_active_tasks);
    unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
    load_avgs[0] = load_decay(load_avgs[0], EXP_1, a);
    load_avgs[1] = load_decay(load_avgs[1], EXP_5, a);
    load_avgs[2] = load_decay(load_avgs[2], EXP_15, a);
    load_sample_time += LOAD_FREQ;
}

void load_averages_get(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (load_avgs[i] + offset) << shift;
}
