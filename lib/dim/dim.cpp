// The state machine shared by the network and completion-queue tuners.
#include <morvu/dim.h>
#include <morvu/math64.h>

// Keeps the direction and step counts of a tuner that climbs through profiles, and turns two
// counter samples into rates per millisecond. dim_turn clears only the new direction's count, so
// dim_on_top can recognise a peak: two or more steps one way, then a single step back. Parking
// clears both counts.
bool dim_on_top(dim_context *dim)
{
    switch (dim->tune_state) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        return true;
    case DIM_GOING_RIGHT:
        return dim->steps_left > 1 && dim->steps_right == 1;
    default: // DIM_GOING_LEFT
        return dim->steps_right > 1 && dim->steps_left == 1;
    }
}

void dim_turn(dim_context *dim)
{
    switch (dim->tune_state) {
    case DIM_GOING_RIGHT:
        dim->tune_state = DIM_GOING_LEFT;
        dim->steps_left = 0;
        break;
    case DIM_GOING_LEFT:
        dim->tune_state = DIM_GOING_RIGHT;
        dim->steps_right = 0;
        break;
    default:
        break;
    }
}

void dim_park_on_top(dim_context *dim)
{
    dim->steps_right = 0;
    dim->steps_left = 0;
    // Gives the next search a full step budget; dim_park_tired leaves the count alone, because
    // net_dim_decision counts it down.
    dim->tired = 0;
    dim->tune_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(dim_context *dim)
{
    dim->steps_right = 0;
    dim->steps_left = 0;
    dim->tune_state = DIM_PARKING_TIRED;
}

namespace {
// ceil(count * 1000 / delta_us), formed in 64 bits so that a busy window
// does not wrap, and held to the record's signed range.
s32 rate_per_ms(u32 count, u32 delta_us)
{
    // One packet in 3000 us gives (1000 + 2999) / 3000 = 1, so a nonzero count never rates as 0.
    u64 r = div_u64((u64)count * 1000 + delta_us - 1, delta_us);
    return r > S32_MAX ? S32_MAX : (s32)r;
}
} // namespace

bool dim_calc_stats(const dim_sample_record *start, const dim_sample_record *end, dim_stats_record *stats)
{
    const u32 delta_us = (u32)div_u64(end->time - start->time, 1000);
    if (!delta_us)
        return false;
    // The counters are unsigned, so each difference stays right across one wrap.
    stats->ppms = rate_per_ms(end->pkt_ctr - start->pkt_ctr, delta_us);
    stats->bpms = rate_per_ms(end->byte_ctr - start->byte_ctr, delta_us);
    stats->epms = rate_per_ms(DIM_NEVENTS, delta_us);
    stats->cpms = rate_per_ms(end->comp_ctr - start->comp_ctr, delta_us);
    if (stats->epms) {
        u64 ratio = div_u64((u64)stats->cpms * 100, (u32)stats->epms);
        stats->cpe_ratio = ratio > S32_MAX ? S32_MAX : (s32)ratio;
    } else {
        stats->cpe_ratio = 0;
    }
    return true;
}
