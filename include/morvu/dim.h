// Dynamic interrupt moderation: a tuner that walks a small table of
// coalescing profiles towards better throughput. The driver feeds it after
// each interrupt batch and applies a new profile from the work item, then
// sets state back to DIM_START_MEASURE. One context per queue, no locking.
#pragma once
#include <morvu/types.h>
#include <morvu/workqueue.h>
#include <morvu/timekeeping.h>

#define DIM_NEVENTS 64
#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEFAULT_PROFILE_IX 1
#define RDMA_DIM_PARAMS_NUM_PROFILES 9

// Period modes: the period starts from the event or from the completion.
#define DIM_CQ_PERIOD_MODE_START_FROM_EQE 0
#define DIM_CQ_PERIOD_MODE_START_FROM_CQE 1
#define DIM_CQ_PERIOD_NUM_MODES 2

// Context states.
#define DIM_START_MEASURE 0
#define DIM_MEASURE_IN_PROGRESS 1
#define DIM_APPLY_NEW_PROFILE 2

// Tuning states.
#define DIM_PARKING_ON_TOP 0
#define DIM_PARKING_TIRED 1
#define DIM_GOING_RIGHT 2
#define DIM_GOING_LEFT 3

struct dim_sample_record {
    u64 time; // monotonic nanoseconds
    u32 pkt_ctr;
    u32 byte_ctr;
    u16 event_ctr;
    u32 comp_ctr;
};

struct dim_stats_record {
    s32 ppms;
    s32 bpms;
    s32 epms;
    s32 cpms;
    s32 cpe_ratio; // completions per event, percent
};

struct dim_context {
    u8 state;
    dim_stats_record prev_stats;
    dim_sample_record start_sample;
    dim_sample_record measuring_sample;
    work_struct work;
    void *priv;
    u8 profile_ix;
    u8 mode;
    u8 tune_state;
    u8 steps_right;
    u8 steps_left;
    u8 tired;
};

struct dim_moderation {
    u16 usec;
    u16 pkts;
    u16 comps;
    u8 cq_period_mode;
};

bool dim_on_top(dim_context *dim);
void dim_turn(dim_context *dim);
void dim_park_on_top(dim_context *dim);
void dim_park_tired(dim_context *dim);
// Rates between two samples; false (nothing stored) when less than a
// microsecond passed.
bool dim_calc_stats(const dim_sample_record *start, const dim_sample_record *end, dim_stats_record *stats);

dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode);
dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode);
void net_dim(dim_context *dim, dim_sample_record end_sample);
void rdma_dim(dim_context *dim, u64 completions);
