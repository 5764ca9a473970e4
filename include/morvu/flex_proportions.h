// Flexible proportions: each counter's share of recent events, with older
// periods weighing exponentially less. The caller keeps period changes
// from running in parallel.
#pragma once
#include <morvu/types.h>
#include <morvu/seqlock.h>

#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1u << FPROP_FRAC_SHIFT)

struct fprop_global_state {
    s64 events; // all events of the current aging
    unsigned int period;
    seqcount_t sequence; // odd while the period changes
};

// One event source; on this single-processor system one plain count.
struct fprop_counter {
    s64 events;
    unsigned int period; // the global period the count was last aged to
};

int fprop_global_setup(fprop_global_state *p);
void fprop_global_release(fprop_global_state *p);
bool fprop_start_periods(fprop_global_state *p, int periods);

int fprop_counter_init(fprop_counter *pl);
void fprop_counter_destroy(fprop_counter *pl);
void fprop_counter_catch_up(fprop_global_state *p, fprop_counter *pl);
void fprop_counter_fraction(fprop_global_state *p, fprop_counter *pl, unsigned long *numerator,
                            unsigned long *denominator);
// Counts the event unless the counter's share is above max_frac / 1024.
void fprop_inc_percpu_capped(fprop_global_state *p, fprop_counter *pl, int max_frac);
