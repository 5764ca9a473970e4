// Byte queue limits of a transmit queue: how many bytes may sit in the
// hardware ring, following the completion rate. The enqueue side runs in
// the transmit path, dql_completed in transmit completion; num_queued is
// the only field they share.
#pragma once
#include <morvu/types.h>
#include <morvu/bug.h>

#define DQL_MAX_OBJECT 0x0fffffffu
#define DQL_MAX_LIMIT 0x70000000u

struct dql_state {
    u32 num_queued;
    u32 adj_limit; // limit + num_completed
    u32 last_obj_cnt;
    u32 limit;
    u32 num_completed;
    u32 prev_ovlimit;
    u32 prev_num_queued;
    u32 prev_last_obj_cnt;
    u32 lowest_slack;
    u32 slack_start_time; // jiffies
    u32 max_limit;
    u32 min_limit;
    u32 slack_hold_time; // jiffies
};

inline void dql_queued(dql_state *dql, u32 count)
{
    BUG_ON(count > DQL_MAX_OBJECT);
    dql->last_obj_cnt = count;
    dql->num_queued += count;
}

// Bytes that may still be queued; negative: stop the queue.
inline int dql_avail(const dql_state *dql) { return (int)(dql->adj_limit - dql->num_queued); }

void dql_completed(dql_state *dql, u32 count);
void dql_reset(dql_state *dql);
void dql_init(dql_state *dql, u32 hold_time);
