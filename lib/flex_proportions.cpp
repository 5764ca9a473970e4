// Flexible proportions. Aging halves the global count per period; counters
// catch up lazily by the periods they missed.
#include <morvu/flex_proportions.h>
#include <morvu/irqflags.h>

int fprop_global_setup(fprop_global_state *p)
{
    p->period = 0;
    // A period never has zero events, so a fraction is always defined.
    p->events = 1;
    p->sequence.sequence = 0;
    return 0;
}

void fprop_global_release(fprop_global_state *) {}

bool fprop_start_periods(fprop_global_state *p, int periods)
{
    irq_save_guard irq;
    if (p->events <= 1)
        return false;
    write_seqcount_begin(&p->sequence);
    const s64 events = p->events;
    if (periods < 64)
        p->events -= events - (events >> periods);
    else
        p->events -= events;
    p->period += (unsigned int)periods;
    write_seqcount_end(&p->sequence);
    return true;
}

int fprop_counter_init(fprop_counter *pl)
{
    pl->events = 0;
    pl->period = 0;
    return 0;
}

void fprop_counter_destroy(fprop_counter *) {}

void fprop_counter_catch_up(fprop_global_state *p, fprop_counter *pl)
{
    const unsigned int period = p->period;
    if (pl->period == period)
        return;
    irq_save_guard irq;
    if (pl->period >= period)
        return;
    const unsigned int d = period - pl->period;
    if (d >= 32)
        pl->events = 0;
    else
        pl->events >>= d;
    pl->period = period;
}

void fprop_counter_fraction(fprop_global_state *p, fprop_counter *pl, unsigned long *numerator,
                            unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;
    do {
        seq = read_seqcount_begin(&p->sequence);
        fprop_counter_catch_up(p, pl);
        num = pl->events;
        den = p->events;
    } while (read_seqcount_retry(&p->sequence, seq));
    // The fraction is at most 1 and the denominator never 0.
    if (den <= num)
        den = num ? num : 1;
    *denominator = (unsigned long)den;
    *numerator = (unsigned long)num;
}

void fprop_inc_percpu_capped(fprop_global_state *p, fprop_counter *pl, int max_frac)
{
    if (max_frac < (int)FPROP_FRAC_BASE) {
        unsigned long numerator, denominator;
        fprop_counter_fraction(p, pl, &numerator, &denominator);
        if ((u64)numerator > (((u64)denominator * (u64)max_frac) >> FPROP_FRAC_SHIFT))
            return;
    } else {
        fprop_counter_catch_up(p, pl);
    }
    irq_save_guard irq;
    pl->events++;
    p->events++;
}
