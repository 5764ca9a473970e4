// What the block layer's units share among themselves (and with tests).
#pragma once
#include <morvu/blk-mq.h>
#include <morvu/jiffies.h>
#include <morvu/ratelimit.h>
#include <morvu/timer.h>

struct sg_entry;

// bio.cpp
unsigned bio_slab_table_size();
const char *bio_slab_table_name(unsigned i);
unsigned bio_slab_table_refs(unsigned i);
int bio_slab_table_index(const kmem_cache *s);
// The bio and vector caches and the file-system pool, made at start-up.
int bio_init_caches();

// blk-core.cpp
bool bio_check_before_submit(bio *b);
// Partition statistics, in line for the request paths: a partition's
// counts go to its disk's too.
inline part_io_stats *part_stats(disk_part *part) { return part->io_stats; }
inline disk_part *whole_of(disk_part *part) { return &part_to_disk(part)->whole_part; }
inline void part_stat_sectors_add(disk_part *part, int group, unsigned long n)
{
    part_stats(part)->sectors[group] += n;
    if (part->partno)
        part_stats(whole_of(part))->sectors[group] += n;
}
// The stamp's exchange only has to be whole against an interrupt on this
// one processor: it orders nothing, and so takes no barrier.
inline void part_busy_ticks_update(disk_part *part, unsigned long now, bool end)
{
    for (;;) {
        unsigned long stamp = READ_ONCE(part->stamp);
        if (stamp != now &&
            __atomic_compare_exchange_n(&part->stamp, &stamp, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            part_stats(part)->io_ticks += end ? now - stamp : 1;
        if (!part->partno)
            return;
        part = whole_of(part);
    }
}
// The bodies of request_acct_start and request_acct_done.
[[gnu::always_inline]] inline void rq_acct_start(request *rq)
{
    if (!rq->disk || !(rq->state_flags & rqf::io_stat))
        return;
    rq->part = disk_part_by_sector(rq->disk, rq->sector);
    part_busy_ticks_update(rq->part, jiffies, false);
}
[[gnu::always_inline]] inline void rq_acct_done(request *rq, u64 now)
{
    if (!rq->part || !rq->disk || !(rq->state_flags & rqf::io_stat) || (rq->state_flags & rqf::in_flush_seq))
        return;
    const int group = op_stat_group(rq->op_flags);
    part_busy_ticks_update(rq->part, jiffies, true);
    for (disk_part *p = rq->part;; p = whole_of(p)) {
        part_stats(p)->ios[group]++;
        part_stats(p)->nsecs[group] += now - rq->start_time_ns;
        if (!p->partno)
            break;
    }
    disk_part_ref_put(rq->part);
}
void queue_usage_released(percpu_ref *ref);
void queue_timeout_timer_fired(wheel_timer *t);
void queue_timeout_work_noop(work_item *work);
void queue_free_after_grace(rcu_callback_node *head);
void queue_id_release(request_queue *q);
void part_stat_merge(disk_part *part, int group);
void part_stat_flush(disk_part *part, u64 nsecs);
void print_req_error(request *rq, blk_status_code status, const char *caller);
extern ratelimit_record blk_bad_sector_rs;
extern ratelimit_record blk_req_error_rs;

// blk-sysfs.cpp
extern const kobject_type_ops queue_kobj_type;
void queue_kobj_release(kobject *kobj);
struct queue_attr_entry {
    attribute attr;
    ssize_t (*show)(request_queue *q, char *page);
    ssize_t (*store)(request_queue *q, const char *page, size_t count);
};
// The queue's attributes in directory order, and a lookup by name.
extern queue_attr_entry *const queue_attrs[];
extern const unsigned queue_attr_count;
queue_attr_entry *queue_attr_find(const char *name);
umode_t queue_attr_visible(request_queue *q, const queue_attr_entry *entry);

// blk-lib.cpp
[[nodiscard]] int blk_issue_write_zeroes(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop,
                                         unsigned flags);
[[nodiscard]] int blk_issue_zero_pages(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp, bio **biop);

// blk-settings.cpp
int blk_pfn_limits_init();

// blk-stat.cpp
queue_stat_set *queue_stats_alloc();
void queue_stats_free(queue_stat_set *stats);
void stat_add(request *rq, u64 now);
void stat_bucket_fold(io_stat_bucket *dst, const io_stat_bucket *src);
void stat_bucket_init(io_stat_bucket *b);

// blk-rq-qos.cpp
void rq_qos_throttle(request_queue *q, bio *b);
void rq_qos_track(request_queue *q, request *rq, bio *b);
void rq_qos_merge(request_queue *q, request *rq, bio *b);
void rq_qos_issue(request_queue *q, request *rq);
void rq_qos_requeue(request_queue *q, request *rq);
void rq_qos_done(request_queue *q, request *rq);
void rq_qos_done_bio(request_queue *q, bio *b);
void rq_qos_cleanup(request_queue *q, bio *b);
void rq_qos_queue_depth_changed(request_queue *q);
void qos_exit_all(request_queue *q);
void qos_policy_add(request_queue *q, qos_policy *p);

// blk-merge.cpp
struct queue_merge_limits;
unsigned max_size_at_offset(request_queue *q, u64 sector);
unsigned request_max_sectors(const request *rq, u64 sector);
unsigned request_max_segments(request_queue *q, const request *rq);
bool bio_would_gap(request_queue *q, request *rq, bio *prev, bio *next);
bool phys_mergeable(request_queue *q, const bio_vector *a, const bio_vector *b);
unsigned segment_size_at(request_queue *q, phys_addr_t addr);
bool split_segments(request_queue *q, const bio_vector *bv, unsigned *nsegs, unsigned *sectors, unsigned max_segs,
                    unsigned max_sectors);
// Where the queue limits cut the bio (0: not at all); segments of the
// first piece.
unsigned bio_split_position(request_queue *q, bio *b, unsigned *nr_segs);
void queue_split_general(bio **bp, unsigned *nr_segs);
// A read or write of one vector inside a page is never cut: one segment,
// in line.
// The test on the bio's queue q and its operation word opf, as read by
// the caller.
inline bool queue_split_plain(const request_queue *q, u32 opf, const bio *b)
{
    return op_code(opf) <= req_op_write && !q->limits.chunk_sectors && b->vcnt == 1 &&
           b->vecs[0].offset + b->vecs[0].len <= PAGE_SIZE;
}
inline void queue_split_counted(bio **bp, unsigned *nr_segs)
{
    const bio *b = *bp;
    if (likely(queue_split_plain(b->disk->queue, b->opf, b))) {
        *nr_segs = 1;
        return;
    }
    queue_split_general(bp, nr_segs);
}
unsigned recount_segments(request *rq);
bool rq_merge_ok(request *rq, bio *b);
int merge_position(request *rq, bio *b);
// bio_merge_result
constexpr int bio_merge_ok = 0;
constexpr int bio_merge_none = 1;
constexpr int bio_merge_failed = 2;
int bio_merge_into(request_queue *q, request *rq, bio *b, unsigned nr_segs, bool ask_sched);
bool bio_back_merge(request *rq, bio *b, unsigned nr_segs);
bool bio_front_merge(request *rq, bio *b, unsigned nr_segs);
bool bio_discard_merge(request_queue *q, request *rq, bio *b);
// After a failed merge, *same_queue_rq (when given) is a plugged request of
// q, if the walk met one; after a merge it means nothing.
bool plug_merge(request_queue *q, bio *b, unsigned nr_segs, request **same_queue_rq);
// The same for a plug whose request list the caller found not empty.
bool plug_merge_listed(task_plug *plug, request_queue *q, bio *b, unsigned nr_segs, request **same_queue_rq);
// The same once plug_back_merge_plain has refused the newest request.
bool plug_merge_listed_general(task_plug *plug, request_queue *q, bio *b, unsigned nr_segs,
                               request **same_queue_rq);
bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned nr_segs);
bool blk_mq_sched_try_merge(request_queue *q, bio *b, unsigned nr_segs, request **merged);
request *merge_requests(request_queue *q, request *rq, request *next);
int request_merge_try(request_queue *q, request *rq, request *next);
void mark_mixed_merge(request *rq);

// elevator.cpp
void elv_rqhash_add(request_queue *q, request *rq);
void elv_rqhash_del(request_queue *q, request *rq);
void elv_rqhash_reposition(request_queue *q, request *rq);
request *elv_rqhash_lookup(request_queue *q, u64 offset);
void elv_rb_add(rb_root *root, request *rq);
void elv_rb_del(rb_root *root, request *rq);
request *elv_rb_find(rb_root *root, u64 sector);
request *elv_rb_former_request(request_queue *q, request *rq);
request *elv_rb_latter_request(request_queue *q, request *rq);
bool elv_bio_merge_ok(request *rq, bio *b);
int elevator_merge_lookup(request_queue *q, request **req, bio *b);
bool elevator_insert_merge(request_queue *q, request *rq);
void elevator_merged_request(request_queue *q, request *rq, int kind);
void elevator_requests_merged(request_queue *q, request *rq, request *next);
request *elevator_next_request(request_queue *q, request *rq);
request *elevator_prev_request(request_queue *q, request *rq);
iosched_kind *elevator_type_lookup(const char *name, u32 required);
void elevator_init_default(request_queue *q);
[[nodiscard]] int iosched_switch(request_queue *q, iosched_kind *kind);
[[nodiscard]] int elevator_register_queue(request_queue *q, bool uevent);
void elevator_unregister_queue(request_queue *q);
void elevator_queue_exit(request_queue *q, iosched_queue *eq);
ssize_t elevator_sysfs_show(request_queue *q, char *page);
ssize_t elevator_sysfs_store(request_queue *q, const char *text, size_t count);

// blk-mq-tag.cpp
blk_mq_tag_table *tag_table_create(u32 depth, u32 reserved, int node, u32 flags);
void tag_table_free(blk_mq_tag_table *tags, u32 flags);
[[nodiscard]] int tag_set_shared_init(blk_mq_tag_set *set);
void tag_set_shared_free(blk_mq_tag_set *set);
void tag_set_shared_resize(blk_mq_tag_set *set, u32 depth);
bool tag_may_queue(blk_mq_hw_queue *h, sbitmap_queue *bt);
// In line: every request's free runs it.
inline void tag_put(blk_mq_tag_table *tags, blk_mq_sw_queue *ctx, unsigned tag)
{
    const unsigned cpu = ctx ? ctx->cpu : 0;
    if (tag >= tags->nr_reserved_tags) {
        unsigned real = tag - tags->nr_reserved_tags;
        BUG_ON(real >= tags->nr_tags);
        sbitmap_queue_clear(tags->tag_bitmap, real, cpu);
    } else {
        sbitmap_queue_clear(tags->reserved_bitmap, tag, cpu);
    }
}
// The driver tag of a request: taken when it has none, counted in flight
// on a shared set; a request holding its tag on a set of its own only
// records itself, in line.
bool driver_tag_assign(request *rq);
inline bool driver_tag_get(request *rq)
{
    blk_mq_hw_queue *h = rq->hw_queue;
    if (rq->tag == -1 || (h->flags & tagset_queue_shared))
        return driver_tag_assign(rq);
    h->tags->rq_by_tag[rq->tag] = rq;
    return true;
}
void driver_tag_put(request *rq);
void __driver_tag_put(blk_mq_hw_queue *h, request *rq);
void tag_mark_shared_busy(blk_mq_hw_queue *h);
// Only a queue of a shared set is marked.
inline void tag_mark_busy(blk_mq_hw_queue *h)
{
    if (h->flags & tagset_queue_shared)
        tag_mark_shared_busy(h);
}
void tag_mark_idle(blk_mq_hw_queue *h);
void tag_wake_all(blk_mq_tag_table *tags, bool include_reserved);
[[nodiscard]] int tag_depth_update(blk_mq_hw_queue *h, blk_mq_tag_table **slot, u32 depth, bool can_grow);
void queue_busy_tag_iter(request_queue *q, busy_hctx_iter_fn fn, void *data);
using pool_tag_iter_fn = bool (*)(request *rq, void *data, bool reserved);
void pool_tag_iter(blk_mq_tag_table *tags, pool_tag_iter_fn fn, void *data);
request *tag_find_and_get(blk_mq_tag_table *tags, unsigned tag);
inline atomic_t *hctx_active_count(blk_mq_hw_queue *h)
{
    return (h->flags & tagset_hctx_shared) ? &h->queue->nr_active_requests_shared : &h->nr_active;
}

// blk-mq.cpp
extern list_head blk_done_list;
blk_mq_tag_table *tag_set_table_build(blk_mq_tag_set *set, unsigned hctx_idx, u32 depth, u32 reserved, u32 flags);
void tag_set_table_free(blk_mq_tag_set *set, blk_mq_tag_table *tags, unsigned hctx_idx, u32 flags);
void tag_set_pool_free(blk_mq_tag_set *set, blk_mq_tag_table *tags, unsigned hctx_idx);
void blk_mq_queue_exit(request_queue *q);
void blk_mq_release(request_queue *q);
void put_rq_ref(request *rq);
void requeue_add(request *rq, bool at_head, bool kick);
void requeue_in_place(request *rq);
void insert_sw_queue(blk_mq_hw_queue *h, request *rq, bool at_head);
void insert_sw_queue_list(blk_mq_hw_queue *h, blk_mq_sw_queue *ctx, list_head *list);
void insert_dispatch(request *rq, bool at_head, bool run);
void try_issue_list_directly(blk_mq_hw_queue *h, list_head *list);
bool dispatch_list(blk_mq_hw_queue *h, list_head *list, unsigned nr_budgets);
void blk_mq_flush_busy_ctxs(blk_mq_hw_queue *h, list_head *list);
request *dequeue_from_sw_queue(blk_mq_hw_queue *h, blk_mq_sw_queue *start);
void dispatch_busy_update(blk_mq_hw_queue *h, bool busy);
unsigned dispatched_slot(unsigned queued);
inline blk_mq_hw_queue *blk_mq_map_queue(request_queue *, u32 op_flags, blk_mq_sw_queue *ctx)
{
    unsigned type = hctx_type_default;
    if (op_flags & op_hipri)
        type = hctx_type_poll;
    else if (op_code(op_flags) == req_op_read)
        type = hctx_type_read;
    return ctx->hw_queues[type];
}
inline blk_mq_sw_queue *blk_mq_current_ctx(request_queue *q) { return &q->sw_queues[0]; }
bool hctx_needs_run(blk_mq_hw_queue *h);
void hctx_run_delayed(blk_mq_hw_queue *h, bool async, unsigned long msecs);
void hctx_dispatch_lock(blk_mq_hw_queue *h, int *slot);
void hctx_dispatch_unlock(blk_mq_hw_queue *h, int slot);
void wake_waiters(request_queue *q);
void freeze_queue(request_queue *q);
extern u32 timeout_round_mask;
constexpr u32 timeout_max_ahead = 500; // ticks
// The request's deadline, and the queue's timer no later than it (in line:
// every request's start runs it).
inline void request_deadline_arm(request *rq)
{
    request_queue *q = rq->queue;
    if (!rq->timeout)
        rq->timeout = q->request_timeout;
    rq->state_flags &= ~rqf::timed_out;
    const u32 now = jiffies;
    const u32 deadline = now + rq->timeout;
    WRITE_ONCE(rq->deadline, deadline);
    u32 target = time_before(deadline, now + timeout_max_ahead) ? deadline : now + timeout_max_ahead;
    target += timeout_round_mask + 1;
    if (!timer_pending(&q->timeout_timer) || time_after_eq(q->timeout_timer.expires, target + 50))
        mod_timer(&q->timeout_timer, target);
}
void blk_mq_timeout_work(work_item *work);
void tag_set_add_queue(blk_mq_tag_set *set, request_queue *q);
void tag_set_del_queue(request_queue *q);
int poll_bucket_of(const request *rq);
void mq_sysfs_init(request_queue *q);
void mq_sysfs_deinit(request_queue *q);
void hw_queue_kobj_init(blk_mq_hw_queue *h);
[[nodiscard]] int mq_register_dev(device *dev, request_queue *q);
void mq_unregister_dev(device *dev, request_queue *q);
[[nodiscard]] int mq_sysfs_register(request_queue *q);
void mq_sysfs_unregister(request_queue *q);
void blk_mq_realloc_hw_queues(blk_mq_tag_set *set, request_queue *q);
void blk_mq_map_swqueue(request_queue *q);
int blk_mq_update_queue_map(blk_mq_tag_set *set);
srcu_domain *hctx_srcu(blk_mq_hw_queue *h);

// blk-flush.cpp
flush_sequencer *flush_sequencer_alloc(int node, unsigned cmd_size, gfp_t gfp);
void flush_sequencer_free(flush_sequencer *fs);
void blk_insert_flush(request *rq);
bool is_flush_rq(const request *rq);
u32 flush_policy(unsigned long qflags, const request *rq);

// blk-mq-sched.cpp
void blk_mq_sched_request_inserted(request *rq);
void blk_mq_sched_mark_restart_hctx(blk_mq_hw_queue *h);
// The mark is read before it is cleared: a queue without it (the usual
// case) takes no atomic operation.
inline void sched_restart(blk_mq_hw_queue *h)
{
    if (!hctx_state_test(h, hq_sched_restart) || !hctx_state_test_and_clear(h, hq_sched_restart))
        return;
    blk_mq_run_hw_queue(h, true);
}
void sched_dispatch(blk_mq_hw_queue *h);
bool sw_queue_bio_merge(request_queue *q, blk_mq_sw_queue *ctx, unsigned type, bio *b, unsigned nr_segs);
// In line: a software queue with nothing queued costs a submission two
// tests. Without a scheduler, *mapped is the hardware queue the bio maps
// to, for its request's allocation (left alone otherwise).
inline bool sched_bio_merge(request_queue *q, bio *b, unsigned nr_segs, blk_mq_hw_queue **mapped)
{
    iosched_queue *e = q->elevator;
    if (e && e->kind->ops.bio_merge)
        return e->kind->ops.bio_merge(q, b, nr_segs);
    blk_mq_sw_queue *ctx = blk_mq_current_ctx(q);
    blk_mq_hw_queue *h = blk_mq_map_queue(q, b->opf, ctx);
    if (!e)
        *mapped = h;
    const unsigned type = h->type;
    if (!(h->flags & tagset_should_merge) || list_empty(&ctx->rq_lists[type]))
        return false;
    return sw_queue_bio_merge(q, ctx, type, b, nr_segs);
}
bool blk_mq_sched_try_insert_merge(request_queue *q, request *rq);
void sched_insert(request *rq, bool at_head, bool run, bool async);
void sched_insert_list(blk_mq_hw_queue *h, blk_mq_sw_queue *ctx, list_head *list, bool async);
void sched_assign_ioc(request *rq);
[[nodiscard]] int sched_init(request_queue *q, iosched_kind *kind);
void sched_exit(request_queue *q, iosched_queue *eq);
void sched_free_requests(request_queue *q);
u32 sched_depth_for(u32 queue_depth);
inline bool queue_has_sched(const request_queue *q) { return q->elevator; }

// blk-mq-cpumap.cpp: nothing beyond blk-mq.h.

// blk-mq-sysfs.cpp
ssize_t hctx_cpu_list_show(blk_mq_hw_queue *h, char *page);

// Tags for a request (blk-mq-tag.cpp), in line: the common case, a free
// tag, takes no waiter record and no stack guard. Without a free one the
// waiter runs the queue and sleeps until one is; the hardware queue (and
// so the table) may change on the way.
int tag_get_wait(alloc_request_args *a, sbitmap_queue *bt);
inline blk_mq_tag_table *args_tags(const alloc_request_args *a)
{
    return queue_has_sched(a->queue) ? a->hw_queue->sched_tags : a->hw_queue->tags;
}
[[gnu::always_inline]] inline int try_get_tag(alloc_request_args *a, sbitmap_queue *bt)
{
    // Only a shared tag set has a fair share to check.
    if ((a->hw_queue->flags & tagset_queue_shared) && !queue_has_sched(a->queue) &&
        !(a->alloc_flags & alloc_reserved) && !tag_may_queue(a->hw_queue, bt))
        return -1;
    if (a->shallow_depth)
        return __sbitmap_queue_get_shallow(bt, a->shallow_depth);
    return __sbitmap_queue_get(bt);
}
[[gnu::always_inline]] inline int tag_get(alloc_request_args *a)
{
    blk_mq_tag_table *tags = args_tags(a);
    sbitmap_queue *bt;
    unsigned offset;
    if (a->alloc_flags & alloc_reserved) {
        if (WARN_ON_ONCE(!tags->nr_reserved_tags))
            return -1;
        bt = tags->reserved_bitmap;
        offset = 0;
    } else {
        bt = tags->tag_bitmap;
        offset = tags->nr_reserved_tags;
    }
    int tag = try_get_tag(a, bt);
    if (tag == -1) {
        if (a->alloc_flags & alloc_nowait)
            return -1;
        tag = tag_get_wait(a, bt);
        // The table of the queue the tag came from.
        tags = args_tags(a);
    }
    if (hctx_state_test(a->hw_queue, hq_inactive)) {
        tag_put(tags, a->sw_queue, (unsigned)tag + offset);
        return -1;
    }
    return tag + (int)offset;
}

// Merging: the usual back merge, in line for the submission.
// Both or neither of metadata and swap I/O (the two classes merge with
// each other); the usual case, neither, takes one compare.
inline bool cgroup_mergeable(const bio *a, const bio *b)
{
    const u32 x = a->opf & (op_meta | op_swap), y = b->opf & (op_meta | op_swap);
    return a->blkg == b->blkg && (x == y || (x && y));
}

// The merge statistic in line: each merged bio counts one in the
// request's statistics group.
[[gnu::always_inline]] inline void count_merge_in(request *rq, int group)
{
    disk_part *part = rq->part;
    if (!(rq->state_flags & rqf::io_stat) || !part)
        return;
    part_stats(part)->merges[group]++;
    if (part->partno)
        part_stats(whole_of(part))->merges[group]++;
}

// A back merge's end: the bio joins the request's tail and counts.
[[gnu::always_inline]] inline void back_merge_append_in(request *rq, bio *b, int group)
{
    rq->biotail->next = b;
    rq->biotail = b;
    b->next = nullptr;
    rq->data_len += b->iter.size;
    count_merge_in(rq, group);
}

// The usual merge at the back of the plug's newest request, without a
// call: a read or write of a queue without chunks, virtual boundary or QoS
// rules, inside the sector and segment limits, of the request's fail-fast
// class. Any other case is refused before anything changes, for the
// general walk to take from the start.
[[gnu::always_inline]] inline bool plug_back_merge_plain(request_queue *q, request *rq, bio *b, unsigned nr_segs)
{
    const u32 rq_opf = rq->op_flags, b_opf = b->opf;
    if (rq->queue != q)
        return false;
    // No chunks, virtual boundary or QoS rules: one test of the three.
    if (q->limits.chunk_sectors | q->limits.virt_boundary_mask | reinterpret_cast<uintptr_t>(q->qos_chain))
        return false;
    // The merge tests for a read or write, which is of no flush, zeroing,
    // append, write-same or passthrough class, in one test of the two
    // words: both are reads or writes, neither refuses merging, and both
    // have the same operation, fail-fast class and issue-as-root bits.
    // The request's issue-as-root bits are its first bio's class: it was
    // made from one, and only a bio of the same class joins it. Other bits
    // of one class are left to the general walk.
    static_assert(req_op_scsi_in > req_op_write && req_op_drv_in > req_op_write);
    if (((rq_opf | b_opf) & (op_nomerge_flags | (req_op_mask & ~req_op_write))) ||
        ((rq_opf ^ b_opf) & (req_op_write | op_failfast_mask | op_meta | op_swap)) ||
        (rq->state_flags & rqf::nomerge_flags) || rq->disk != b->disk || rq->bio->blkg != b->blkg ||
        rq->write_hint != b->write_hint || rq->ioprio != b->ioprio)
        return false;
    // The bio starts where the request ends: its distance from the
    // request's start, in the same 64-bit wrap as the end's sum, is the
    // request's length.
    if (b->iter.sector - blk_rq_pos(rq) != blk_rq_sectors(rq))
        return false;
    // The segments' sum is tested and stored as one value.
    const unsigned segs = rq->phys_segments + nr_segs;
    if (blk_rq_sectors(rq) + bio_sectors(b) > q->limits.max_sectors || segs > q->limits.max_segments)
        return false;
    // Merged: the caller reads the plugged request of the queue only after
    // a failed merge, so it is not noted.
    rq->phys_segments = (u16)segs;
    // A read or write: its statistics group is its direction.
    static_assert(req_op_read == 0 && req_op_write == 1);
    back_merge_append_in(rq, b, (int)(rq_opf & 1));
    return true;
}
