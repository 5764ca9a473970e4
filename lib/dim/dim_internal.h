// What the two tuners share besides the public state machine.
#pragma once
#include <morvu/dim.h>

enum { DIM_STATS_WORSE, DIM_STATS_SAME, DIM_STATS_BETTER };
enum { DIM_STEPPED, DIM_TOO_TIRED, DIM_ON_EDGE };

// More than 10 percent apart; ref is not 0.
inline bool dim_significant_diff(s32 val, s32 ref)
{
    s64 diff = (s64)val - ref;
    if (diff < 0)
        diff = -diff;
    return 100 * diff / ref > 10;
}

inline void dim_sample_set(u16 event_ctr, u32 packets, u32 bytes, u32 comps, dim_sample_record *s)
{
    s->time = (u64)ktime_get_ns();
    s->pkt_ctr = packets;
    s->byte_ctr = bytes;
    s->event_ctr = event_ctr;
    s->comp_ctr = comps;
}
