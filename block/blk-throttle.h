// Throttling records: one queue_throttle per queue, one throttle_group per
// block group, and the holding queues in which each level keeps bios.
// All of it is guarded by the queue lock, taken with interrupts masked.
#pragma once
#include <morvu/blk-cgroup.h>
#include <morvu/blk_types.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/timer.h>
#include <morvu/workqueue_types.h>

struct bio;
struct request_queue;
struct throttle_group;

inline constexpr u64 THROTTLE_BPS_UNLIMITED = ~0ull;
inline constexpr u32 THROTTLE_IOPS_UNLIMITED = ~0u;
inline constexpr u32 THROTTLE_SLICE = 10;    // ticks
inline constexpr int THROTTLE_GRP_QUANTUM = 8;
inline constexpr int THROTTLE_READ_QUANTUM = 6; // of the 8; writes get the rest
inline constexpr int THROTTLE_QUEUE_QUANTUM = 32;

inline constexpr u32 TG_IN_PENDING_TREE = 1u << 0;
inline constexpr u32 TG_WAS_EMPTY = 1u << 1;

struct holding_queue {
    holding_queue *parent;
    list_head source_lists[2];
    u32 bio_count[2];
    rb_root_cached pending_tree;
    u32 pending_count;
    u32 first_dispatch_time;
    wheel_timer pending_timer;
};

struct source_node {
    list_head link;
    bio_fifo bios;
    throttle_group *group;
};

struct queue_throttle {
    holding_queue top;
    request_queue *queue;
    u32 held_bios[2];
    u32 slice_ticks;
    work_item dispatch_work;
};

struct throttle_group {
    blkg_pd pd;
    rb_node pending_node;
    queue_throttle *owner;
    holding_queue holding;
    source_node own_nodes[2];
    source_node up_nodes[2];
    u32 dispatch_time;
    u32 flags;
    u8 has_limits[2];
    // Nonzero when a bio in the direction has more to do than pass: the
    // group has limits, or the legacy hierarchy counts served bios.
    u8 slow_path[2];
    u64 bps_limit[2];
    u64 bps_conf[2];
    u32 iops_limit[2];
    u32 iops_conf[2];
    u64 bytes_dispatched[2];
    u32 ios_dispatched[2];
    u32 slice_start[2];
    u32 slice_end[2];
    atomic_t split_ios[2];
    blkg_rwstat served_bytes;
    blkg_rwstat served_ios;
};

// The policy's slot in each group's policy data: registered first, at start-up.
inline constexpr int throttle_policy_id = 0;
extern blkcg_policy throttle_policy;

[[nodiscard]] int throttle_queue_setup(request_queue *q);
void throttle_queue_teardown(request_queue *q);
void throttle_queue_registered(request_queue *q);
void throttle_config_changed(throttle_group *tg);
// The legacy limit files, by the data word of their file record.
enum { CONF_RBPS, CONF_WBPS, CONF_RIOPS, CONF_WIOPS };
// What a write of "max" or of a legacy limit file does: 0 or the error.
[[nodiscard]] int throttle_max_set(blkcg *cg, char *buf);
[[nodiscard]] int throttle_conf_set(blkcg *cg, char *buf, int which);
inline throttle_group *blkg_to_tg(blkg *g)
{
    return g ? reinterpret_cast<throttle_group *>(g->policy_data[throttle_policy_id]) : nullptr;
}

// The usual bio, without a call: one already passed, one of no group or
// no throttle data, or one whose direction has nothing to do but pass
// (marked passed here). Any other needs throttle_bio. opf is the bio's
// operation word, as the caller holds it.
[[gnu::always_inline]] inline bool throttle_bio_passes(bio *b, u32 opf)
{
    if (b->flags & (1u << bio_flag_throttled))
        return true;
    throttle_group *tg = blkg_to_tg(static_cast<blkg *>(b->blkg));
    if (!tg)
        return true;
    if (tg->slow_path[op_is_write(opf) ? 1 : 0])
        return false;
    b->flags |= 1u << bio_flag_throttled;
    return true;
}

// Set up an unlinked group: unlimited, empty holding queue, parent level hq.
void throttle_group_prepare(throttle_group *tg, queue_throttle *owner, holding_queue *parent);
void throttle_queue_prepare(queue_throttle *td, request_queue *q);

// rate x ticks / HZ, exact; all ones when it does not fit 64 bits.
u64 throttle_rate_for_ticks(u64 rate, u32 ticks);
u64 throttle_bps_limit(const throttle_group *tg, int rw);
u32 throttle_iops_limit(const throttle_group *tg, int rw);
void throttle_update_has_limits(throttle_group *tg);
void throttle_hierarchy_changed(throttle_group *tg);

void throttle_start_new_slice(throttle_group *tg, int rw);
bool throttle_may_dispatch(throttle_group *tg, bio *b, u32 *wait);
void throttle_charge(throttle_group *tg, bio *b);
void throttle_trim_slice(throttle_group *tg, int rw);

void throttle_add_bio(bio *b, source_node *node, throttle_group *tg);
bio *throttle_pop_bio(list_head *list, throttle_group **release_to);
void throttle_enqueue_group(throttle_group *tg);
void throttle_dequeue_group(throttle_group *tg);
void throttle_update_dispatch_time(throttle_group *tg);
int throttle_dispatch_group(throttle_group *tg);
int throttle_select_dispatch(holding_queue *hq);
bool throttle_schedule_next(holding_queue *hq, bool force);
void throttle_pending_timer_fn(wheel_timer *t);
void throttle_dispatch_work(work_item *work);

// The body of a "max" write into v (read bps, write bps, read iops, write
// iops, unlimited as all ones): 0, -EINVAL or -ERANGE, v untouched on error.
[[nodiscard]] int throttle_max_parse(const char *body, u64 v[4]);
// The body of a legacy limit write: the limit (0 = unlimited), or -EINVAL.
[[nodiscard]] int throttle_conf_parse(const char *body, bool iops, u64 *limit);
u64 throttle_prfill_max(seq_file *sf, blkg_pd *pd, int unused);
