// Time counters: a multiply, a shift and a mask per read, so drivers may
// stamp every packet with them.
#include <morvu/timecounter.h>

void timecounter_init(timecounter *tc, const cycle_counter *cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
    tc->mask = (1ULL << cc->shift) - 1;
    tc->frac = 0;
}

u64 timecounter_read(timecounter *tc)
{
    u64 now = tc->cc->read(tc->cc);
    u64 delta = (now - tc->cycle_last) & tc->cc->mask;
    u64 p = delta * tc->cc->mult + tc->frac;
    tc->frac = p & tc->mask;
    tc->cycle_last = now;
    tc->nsec += p >> tc->cc->shift;
    return tc->nsec;
}

u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp)
{
    const cycle_counter *cc = tc->cc;
    u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
    // More than half the counter's range ahead means behind.
    if (delta > cc->mask >> 1) {
        delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
        return tc->nsec - ((delta * cc->mult - tc->frac) >> cc->shift);
    }
    return tc->nsec + ((delta * cc->mult + tc->frac) >> cc->shift);
}
