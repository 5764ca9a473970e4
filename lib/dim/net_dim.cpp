// The network tuner: throughput-driven, five profiles per period mode.
#include "dim_internal.h"

namespace {
// Searches the profiles for the best throughput, stepping one way while samples improve and
// turning when they do not. net_dim opens a measuring window, closes it once DIM_NEVENTS events
// have passed and hands the rates to net_dim_decision. A changed profile index schedules the work
// item and suspends measuring; otherwise a new window starts at once. The search rests by parking,
// either on a peak or edge or after TOO_TIRED steps.
constexpr u8 TOO_TIRED = 2 * NET_DIM_PARAMS_NUM_PROFILES;

constexpr dim_moderation rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 256, 0, 0}, {8, 256, 0, 0}, {64, 256, 0, 0}, {128, 256, 0, 0}, {256, 256, 0, 0}},
    {{2, 256, 0, 0}, {8, 128, 0, 0}, {16, 64, 0, 0}, {32, 64, 0, 0}, {64, 64, 0, 0}},
};
constexpr dim_moderation tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    {{1, 128, 0, 0}, {8, 128, 0, 0}, {32, 128, 0, 0}, {64, 128, 0, 0}, {128, 128, 0, 0}},
    {{5, 128, 0, 0}, {8, 64, 0, 0}, {16, 32, 0, 0}, {32, 32, 0, 0}, {64, 32, 0, 0}},
};

int net_dim_step(dim_context *dim)
{
    // With five profiles the limit is 10 steps; it is tested first, so an exhausted search does
    // not move.
    if (dim->tired == TOO_TIRED)
        return DIM_TOO_TIRED;
    switch (dim->tune_state) {
    case DIM_GOING_RIGHT:
        if (dim->profile_ix == NET_DIM_PARAMS_NUM_PROFILES - 1)
            return DIM_ON_EDGE;
        dim->profile_ix++;
        dim->steps_right++;
        break;
    case DIM_GOING_LEFT:
        if (dim->profile_ix == 0)
            return DIM_ON_EDGE;
        dim->profile_ix--;
        dim->steps_left++;
        break;
    default:
        break;
    }
    dim->tired++;
    return DIM_STEPPED;
}

void net_dim_exit_parking(dim_context *dim)
{
    // Goes left unless already at profile 0, so the step that follows cannot hit an edge.
    dim->tune_state = dim->profile_ix ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
    net_dim_step(dim);
}

int net_dim_stats_compare(const dim_stats_record *curr, const dim_stats_record *prev)
{
    // dim_significant_diff divides by its reference, so each earlier rate is tested for 0 first.
    // Bytes decide before packets, and packets before events. Against 1000, a rate of 1100 is the
    // same (10 percent) and 1110 is better.
    if (!prev->bpms)
        return curr->bpms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->bpms, prev->bpms))
        return curr->bpms > prev->bpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (!prev->ppms)
        return curr->ppms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->ppms, prev->ppms))
        return curr->ppms > prev->ppms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (!prev->epms)
        return DIM_STATS_SAME;
    // Fewer interrupts for the same traffic is better.
    if (dim_significant_diff(curr->epms, prev->epms))
        return curr->epms < prev->epms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    return DIM_STATS_SAME;
}

bool net_dim_decision(const dim_stats_record *curr, dim_context *dim)
{
    const u8 prev_state = dim->tune_state;
    const u8 prev_ix = dim->profile_ix;
    switch (dim->tune_state) {
    case DIM_PARKING_ON_TOP:
        if (net_dim_stats_compare(curr, &dim->prev_stats) != DIM_STATS_SAME)
            net_dim_exit_parking(dim);
        break;
    case DIM_PARKING_TIRED:
        // Counts down from the 10 that stopped the search, so the pause lasts ten decisions.
        dim->tired--;
        if (!dim->tired)
            net_dim_exit_parking(dim);
        break;
    default:
        if (net_dim_stats_compare(curr, &dim->prev_stats) != DIM_STATS_BETTER)
            dim_turn(dim);
        // A turn just made has zeroed the new direction's count, so this holds only when the
        // single step back proved better: left through 3, 2 and 1, back to 2, better, park at 2.
        if (dim_on_top(dim)) {
            dim_park_on_top(dim);
            break;
        }
        switch (net_dim_step(dim)) {
        case DIM_ON_EDGE:
            dim_park_on_top(dim);
            break;
        case DIM_TOO_TIRED:
            dim_park_tired(dim);
            break;
        }
        break;
    }
    // While the tuner stays parked on top, the reference remains the sample it parked with. Slow
    // drift therefore adds up until it passes 10 percent instead of being absorbed sample by
    // sample.
    if (prev_state != DIM_PARKING_ON_TOP || dim->tune_state != DIM_PARKING_ON_TOP)
        dim->prev_stats = *curr;
    return dim->profile_ix != prev_ix;
}

dim_moderation pick(const dim_moderation table[][NET_DIM_PARAMS_NUM_PROFILES], u8 mode, int ix)
{
    dim_moderation m = table[mode][ix];
    m.cq_period_mode = mode;
    return m;
}
} // namespace

dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix) { return pick(rx_profile, cq_period_mode, ix); }

dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
    return net_dim_get_rx_moderation(cq_period_mode, NET_DIM_DEFAULT_PROFILE_IX);
}

dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix) { return pick(tx_profile, cq_period_mode, ix); }

dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
    return net_dim_get_tx_moderation(cq_period_mode, NET_DIM_DEFAULT_PROFILE_IX);
}

void net_dim(dim_context *dim, dim_sample_record end_sample)
{
    dim_stats_record curr_stats;
    switch (dim->state) {
    case DIM_MEASURE_IN_PROGRESS:
        // The u16 cast keeps the count right when the event counter wraps: 5 after 65530 is 11
        // events.
        if ((u16)(end_sample.event_ctr - dim->start_sample.event_ctr) < DIM_NEVENTS)
            return;
        // Under a microsecond there is nothing to decide on: keep measuring
        // from the same start.
        if (!dim_calc_stats(&dim->start_sample, &end_sample, &curr_stats))
            return;
        if (net_dim_decision(&curr_stats, dim)) {
            // Set before the work is queued, so this store cannot overwrite a state the work has
            // already changed.
            dim->state = DIM_APPLY_NEW_PROFILE;
            schedule_work(&dim->work);
            return;
        }
        [[fallthrough]];
    case DIM_START_MEASURE:
        dim_sample_set(end_sample.event_ctr, end_sample.pkt_ctr, end_sample.byte_ctr, 0, &dim->start_sample);
        dim->state = DIM_MEASURE_IN_PROGRESS;
        return;
    default: // the driver is applying a profile
        return;
    }
}
