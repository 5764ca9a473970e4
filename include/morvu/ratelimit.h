// Rate limiting of events (mostly log messages): at most burst events per
// interval, with one report per interval of how many were suppressed.
#pragma once
#include <morvu/spinlock.h>
#include <morvu/jiffies.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

// The owner reports the suppressed count itself.
#define RATELIMIT_MSG_ON_RELEASE 0x1u

struct ratelimit_record {
    spinlock_t lock;
    int interval;
    int burst;
    int printed;
    int missed;
    unsigned long begin;
    unsigned long flags;
};
using ratelimit_state = ratelimit_record;

#define RATELIMIT_STATE_INIT(interval_init, burst_init) \
    ratelimit_record{ { 0 }, (interval_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
    ratelimit_record name = RATELIMIT_STATE_INIT(interval_init, burst_init)

inline void ratelimit_state_init(ratelimit_record *rs, int interval, int burst)
{
    *rs = RATELIMIT_STATE_INIT(interval, burst);
}

inline void ratelimit_set_flags(ratelimit_record *rs, unsigned long flags) { rs->flags = flags; }

int ___ratelimit(ratelimit_record *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
