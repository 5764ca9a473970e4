// Byte queue limits: raise the limit when the queue starved, lower it by
// the smallest slack seen once it was busy with slack for a hold time.
#include <morvu/dynamic_queue_limits.h>
#include <morvu/jiffies.h>
#include <morvu/compiler.h>

namespace {
// a - b when that is positive as a signed value, else 0.
u32 posdiff(u32 a, u32 b) { return (s32)(a - b) > 0 ? a - b : 0; }
bool after_eq(u32 a, u32 b) { return (s32)(a - b) >= 0; }
} // namespace

void dql_completed(dql_state *dql, u32 count)
{
    const u32 num_queued = READ_ONCE(dql->num_queued);
    BUG_ON(count > num_queued - dql->num_completed);

    const u32 completed = dql->num_completed + count;
    u32 limit = dql->limit;
    u32 ovlimit = posdiff(num_queued - dql->num_completed, limit);
    const u32 inprogress = num_queued - completed;
    const u32 prev_inprogress = dql->prev_num_queued - dql->num_completed;
    const bool all_prev_completed = after_eq(completed, dql->prev_num_queued);
    const u32 now = (u32)jiffies;

    if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
        // Starved: the queue ran dry while it had been held back.
        limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
        dql->slack_start_time = now;
        dql->lowest_slack = 0xffffffffu;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy over the whole interval: the excess is slack.
        u32 slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
        u32 slack_last_objs = dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
        if (slack_last_objs > slack)
            slack = slack_last_objs;
        if (slack < dql->lowest_slack)
            dql->lowest_slack = slack;
        if ((s32)(now - (dql->slack_start_time + dql->slack_hold_time)) > 0) {
            limit = posdiff(limit, dql->lowest_slack);
            dql->slack_start_time = now;
            dql->lowest_slack = 0xffffffffu;
        }
    }

    if (limit > dql->max_limit)
        limit = dql->max_limit;
    if (limit < dql->min_limit)
        limit = dql->min_limit;
    if (limit != dql->limit) {
        dql->limit = limit;
        ovlimit = 0;
    }
    dql->adj_limit = limit + completed;
    dql->prev_ovlimit = ovlimit;
    dql->prev_last_obj_cnt = dql->last_obj_cnt;
    dql->num_completed = completed;
    dql->prev_num_queued = num_queued;
}

void dql_reset(dql_state *dql)
{
    dql->limit = 0;
    dql->num_queued = 0;
    dql->num_completed = 0;
    dql->last_obj_cnt = 0;
    dql->prev_num_queued = 0;
    dql->prev_last_obj_cnt = 0;
    dql->prev_ovlimit = 0;
    dql->lowest_slack = 0xffffffffu;
    dql->slack_start_time = (u32)jiffies;
}

void dql_init(dql_state *dql, u32 hold_time)
{
    dql->max_limit = DQL_MAX_LIMIT;
    dql->min_limit = 0;
    dql->slack_hold_time = hold_time;
    dql_reset(dql);
}
