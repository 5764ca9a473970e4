// The completion-queue tuner: completion-driven, nine profiles, no parking
// by tiredness.
#include "dim_internal.h"

namespace {
// Tunes the profile by completion rate first and completions per event second. rdma_dim counts one
// event per call and adds the completions to a running sample kept in the context; once
// DIM_NEVENTS events have passed, it rates the window and lets rdma_dim_decision move the index. A
// changed index schedules the work item, otherwise the next window starts from the running sample.
int rdma_dim_stats_compare(const dim_stats_record *curr, const dim_stats_record *prev)
{
    if (!prev->cpms)
        return DIM_STATS_SAME;
    if (dim_significant_diff(curr->cpms, prev->cpms))
        return curr->cpms > prev->cpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (dim_significant_diff(curr->cpe_ratio, prev->cpe_ratio))
        return curr->cpe_ratio > prev->cpe_ratio ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    return DIM_STATS_SAME;
}

// At an edge the tuner turns instead of moving.
void rdma_dim_step(dim_context *dim)
{
    if (dim->tune_state == DIM_GOING_RIGHT) {
        if (dim->profile_ix == RDMA_DIM_PARAMS_NUM_PROFILES - 1) {
            dim_turn(dim);
            return;
        }
        dim->profile_ix++;
        dim->steps_right++;
    } else if (dim->tune_state == DIM_GOING_LEFT) {
        if (dim->profile_ix == 0) {
            dim_turn(dim);
            return;
        }
        dim->profile_ix--;
        dim->steps_left++;
    }
}

bool rdma_dim_decision(const dim_stats_record *curr, dim_context *dim)
{
    const u8 prev_ix = dim->profile_ix;
    if (dim->tune_state != DIM_PARKING_ON_TOP && dim->tune_state != DIM_PARKING_TIRED) {
        switch (rdma_dim_stats_compare(curr, &dim->prev_stats)) {
        case DIM_STATS_SAME:
            // cpe_ratio is completions per event times 100. At profile 4 the limit is 200, so two
            // completions per event or fewer send the tuner back to profile 0.
            if ((s64)curr->cpe_ratio <= 50 * (s64)prev_ix)
                dim->profile_ix = 0;
            break;
        case DIM_STATS_WORSE:
            // Turning first makes the step go back the way it came. At profile 0 while going
            // right, the step meets the edge and turns again, so the index stays.
            dim_turn(dim);
            rdma_dim_step(dim);
            break;
        default:
            rdma_dim_step(dim);
            break;
        }
    }
    dim->prev_stats = *curr;
    return dim->profile_ix != prev_ix;
}
} // namespace

void rdma_dim(dim_context *dim, u64 completions)
{
    dim_sample_record *curr = &dim->measuring_sample;
    dim_stats_record curr_stats;
    // The old counts are passed by value, so the same record can be both source and target.
    dim_sample_set((u16)(curr->event_ctr + 1), 0, 0, (u32)(curr->comp_ctr + completions), curr);
    switch (dim->state) {
    case DIM_MEASURE_IN_PROGRESS:
        if ((u32)curr->event_ctr - (u32)dim->start_sample.event_ctr < DIM_NEVENTS)
            return;
        if (!dim_calc_stats(&dim->start_sample, curr, &curr_stats))
            return;
        if (rdma_dim_decision(&curr_stats, dim)) {
            dim->state = DIM_APPLY_NEW_PROFILE;
            schedule_work(&dim->work);
            return;
        }
        [[fallthrough]];
    case DIM_START_MEASURE:
        dim->state = DIM_MEASURE_IN_PROGRESS;
        dim_sample_set(curr->event_ctr, 0, 0, curr->comp_ctr, &dim->start_sample);
        return;
    default:
        return;
    }
}
