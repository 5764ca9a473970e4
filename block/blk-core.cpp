// The block core: queue life, queue entry, bio submission with its checks,
// task plugs, the status table and the per-partition statistics.
#include <morvu/backing-dev.h>
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/idr.h>
#include <morvu/init.h>
#include <morvu/jiffies.h>
#include <morvu/mmzone.h>
#include <morvu/pagemap.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/writeback.h>
#include <morvu/random.h>
#include "blk.h"
#include "blk-throttle.h"

constinit workqueue *kblockd_workqueue;
constinit kmem_cache *blk_requestq_cachep;
constinit dentry *blk_debugfs_root;
constinit int block_dump = 0;
static constinit DEFINE_IDA(blk_queue_ida);

constinit ratelimit_record blk_bad_sector_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
constinit ratelimit_record blk_req_error_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void blk_queue_flag_set(unsigned flag, request_queue *q) { __atomic_or_fetch(&q->queue_flags, 1ul << flag, __ATOMIC_SEQ_CST); }
void blk_queue_flag_clear(unsigned flag, request_queue *q)
{
    __atomic_and_fetch(&q->queue_flags, ~(1ul << flag), __ATOMIC_SEQ_CST);
}
bool blk_queue_flag_test_and_set(unsigned flag, request_queue *q)
{
    return __atomic_fetch_or(&q->queue_flags, 1ul << flag, __ATOMIC_SEQ_CST) & (1ul << flag);
}

const blk_status_entry blk_status_table[blk_sts_max + 1] = {
    {0, ""},
    {-EOPNOTSUPP, "operation not supported"},
    {-ETIMEDOUT, "timeout"},
    {-ENOSPC, "critical space allocation"},
    {-ENOLINK, "recoverable transport"},
    {-EREMOTEIO, "critical target"},
    {-EBADE, "critical nexus"},
    {-ENODATA, "critical medium"},
    {-EILSEQ, "protection"},
    {-ENOMEM, "kernel resource"},
    {-EIO, "I/O"},
    {-EREMCHG, "dm internal retry"},
    {-EAGAIN, "nonblocking retry"},
    {-EBUSY, "device resource"},
    {0, nullptr},
    {-ETOOMANYREFS, "open zones exceeded"},
    {-EOVERFLOW, "active zones exceeded"},
};
static_assert(sizeof(blk_status_table) / sizeof(blk_status_table[0]) == 17);

int blk_status_to_errno(blk_status_code status)
{
    if (WARN_ON_ONCE(status > blk_sts_max))
        return -EIO;
    return blk_status_table[status].errno_value;
}

blk_status_code errno_to_blk_status(int errno_value)
{
    for (unsigned i = 0; i <= blk_sts_max; i++)
        if (blk_status_table[i].errno_value == errno_value)
            return (blk_status_code)i;
    return blk_sts_ioerr;
}

namespace {

constexpr const char *op_names[req_op_last + 1] = {
    "READ", "WRITE", "FLUSH", "DISCARD", nullptr, "SECURE_ERASE", nullptr, "WRITE_SAME", nullptr, "WRITE_ZEROES",
    "ZONE_OPEN", "ZONE_CLOSE", "ZONE_FINISH", "ZONE_APPEND", nullptr, "ZONE_RESET", nullptr, "ZONE_RESET_ALL",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "SCSI_IN", "SCSI_OUT", "DRV_IN", "DRV_OUT",
};
static_assert(sizeof(op_names) / sizeof(op_names[0]) == 36);
constexpr bool const_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}
static_assert(const_streq(op_names[req_op_zone_append], "ZONE_APPEND") && const_streq(op_names[req_op_scsi_in], "SCSI_IN") &&
              const_streq(op_names[req_op_write_zeroes], "WRITE_ZEROES"));

} // namespace

const char *blk_op_str(unsigned op)
{
    if (op <= req_op_last && op_names[op])
        return op_names[op];
    return "UNKNOWN";
}

bool kblockd_schedule_work(work_item *work) { return queue_work_on(WORK_CPU_UNBOUND, kblockd_workqueue, work); }

bool kblockd_mod_delayed_work_on(int cpu, delayed_work_item *dwork, unsigned long delay)
{
    return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

void blk_io_schedule() { io_schedule_timeout(LONG_MAX); }

// Queue entry and freezing.

void queue_usage_released(percpu_ref *ref)
{
    request_queue *q = container_of(ref, request_queue, usage_counter);
    wake_up_all(&q->freeze_wait);
}

namespace {

inline bool queue_usage_tryget(request_queue *q, bool pm)
{
    bool ok = false;
    rcu_read_lock();
    if (percpu_ref_tryget_live(&q->usage_counter)) {
        if (pm || !atomic_read(&q->pm_only))
            ok = true;
        else
            percpu_ref_put(&q->usage_counter);
    }
    rcu_read_unlock();
    return ok;
}

// The waiting side of queue_usage_enter, out of line so that the entry
// itself needs no frame for the wait entry.
noinline int queue_usage_enter_wait(request_queue *q, unsigned flags)
{
    const bool pm = flags & blk_mq_req_pm;
    for (;;) {
        if (queue_usage_tryget(q, pm))
            return 0;
        if (flags & blk_mq_req_nowait)
            return -EBUSY;
        wait_entry w;
        init_wait_entry(&w, 0);
        for (;;) {
            prepare_to_wait(&q->freeze_wait, &w, TASK_UNINTERRUPTIBLE);
            if ((!READ_ONCE(q->freeze_depth) && (pm || !atomic_read(&q->pm_only))) || blk_queue_dying(q))
                break;
            schedule();
        }
        finish_wait(&q->freeze_wait, &w);
        if (blk_queue_dying(q))
            return -ENODEV;
    }
}

} // namespace

int queue_usage_enter(request_queue *q, unsigned flags)
{
    if (likely(queue_usage_tryget(q, flags & blk_mq_req_pm)))
        return 0;
    return queue_usage_enter_wait(q, flags);
}

__unguarded void queue_usage_exit(request_queue *q) { percpu_ref_put(&q->usage_counter); }

void blk_set_pm_only(request_queue *q) { atomic_inc(&q->pm_only); }

void blk_clear_pm_only(request_queue *q)
{
    int pm_only = atomic_dec_return(&q->pm_only);
    WARN_ON_ONCE(pm_only < 0);
    if (pm_only == 0)
        wake_up_all(&q->freeze_wait);
}

void queue_timeout_timer_fired(wheel_timer *t)
{
    request_queue *q = container_of(t, request_queue, timeout_timer);
    kblockd_schedule_work(&q->timeout_work);
}

void queue_timeout_work_noop(work_item *) {}

// Queue life.

request_queue *blk_alloc_queue(int node)
{
    auto *q = static_cast<request_queue *>(kmem_cache_alloc(blk_requestq_cachep, GFP_KERNEL | __GFP_ZERO));
    if (!q)
        return nullptr;
    q->last_merge = nullptr;
    q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
    if (q->id < 0)
        goto fail_q;
    // A split's front part shares the vectors of the bio it was cut from:
    // the set needs no vector pool (two 3 KB tables per queue).
    if (bioset_init(&q->split_set, 2, 0, 0))
        goto fail_id;
    q->backing_dev = bdi_alloc(node);
    if (!q->backing_dev)
        goto fail_split;
    q->stats = queue_stats_alloc();
    if (!q->stats)
        goto fail_bdi;
    q->node = node;
    atomic_set(&q->nr_active_requests_shared, 0);
    timer_setup(&q->backing_dev->laptop_timer, laptop_mode_timer_fire, 0);
    timer_setup(&q->timeout_timer, queue_timeout_timer_fired, 0);
    INIT_WORK(&q->timeout_work, queue_timeout_work_noop);
    INIT_LIST_HEAD(&q->ioc_links);
    INIT_LIST_HEAD(&q->group_list);
    INIT_LIST_HEAD(&q->tag_set_link);
    INIT_LIST_HEAD(&q->spare_hw_queues);
    INIT_LIST_HEAD(&q->requeue_list);
    spin_lock_init(&q->requeue_lock);
    spin_lock_init(&q->queue_lock);
    kobject_init(&q->kobj, &queue_kobj_type);
    mutex_init(&q->debug_dir_mutex);
    mutex_init(&q->attr_mutex);
    mutex_init(&q->dir_mutex);
    init_waitqueue_head(&q->freeze_wait);
    mutex_init(&q->freeze_lock);
    if (percpu_ref_init(&q->usage_counter, queue_usage_released, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
        goto fail_stats;
    if (blkcg_queue_setup(q))
        goto fail_ref;
    blk_queue_dma_alignment(q, 511);
    blk_set_default_limits(&q->limits);
    q->nr_requests = 128;
    return q;

fail_ref:
    percpu_ref_exit(&q->usage_counter);
fail_stats:
    queue_stats_free(q->stats);
fail_bdi:
    bdi_put(q->backing_dev);
fail_split:
    bioset_exit(&q->split_set);
fail_id:
    ida_free(&blk_queue_ida, (unsigned)q->id);
fail_q:
    kmem_cache_free(blk_requestq_cachep, q);
    return nullptr;
}

// The last step of queue release, after a grace period.
void queue_free_after_grace(rcu_callback_node *head)
{
    request_queue *q = container_of(head, request_queue, rcu);
    percpu_ref_exit(&q->usage_counter);
    kmem_cache_free(blk_requestq_cachep, q);
}

void queue_id_release(request_queue *q) { ida_free(&blk_queue_ida, (unsigned)q->id); }

bool blk_get_queue(request_queue *q)
{
    if (blk_queue_dying(q))
        return false;
    kobject_get(&q->kobj);
    return true;
}

void blk_put_queue(request_queue *q) { kobject_put(&q->kobj); }

void blk_set_queue_dying(request_queue *q)
{
    blk_queue_flag_set(qflag_dying, q);
    blk_freeze_queue_start(q);
    if (queue_is_mq(q))
        wake_waiters(q);
    wake_up_all(&q->freeze_wait);
}

void blk_sync_queue(request_queue *q)
{
    timer_delete_sync(&q->timeout_timer);
    cancel_work_sync(&q->timeout_work);
}

void blk_cleanup_queue(request_queue *q)
{
    WARN_ON_ONCE(blk_queue_flag_test(qflag_registered, q));
    blk_set_queue_dying(q);
    blk_queue_flag_set(qflag_nomerges, q);
    blk_queue_flag_set(qflag_no_extended_merges, q);
    freeze_queue(q);
    qos_exit_all(q);
    blk_queue_flag_set(qflag_dead, q);
    timer_delete_sync(&q->backing_dev->laptop_timer);
    blk_sync_queue(q);
    if (queue_is_mq(q))
        blk_mq_queue_exit(q);
    mutex_lock(&q->attr_mutex);
    if (q->elevator)
        sched_free_requests(q);
    mutex_unlock(&q->attr_mutex);
    blk_put_queue(q);
}

// Submission.

namespace {

void bio_end_with(bio *b, blk_status_code status)
{
    b->status = status;
    bio_endio(b);
}

noinline void handle_bad_sector(bio *b, u64 limit)
{
    char buf[disk_name_len];
    if (!__ratelimit(&blk_bad_sector_rs))
        return;
    printk(KERN_INFO "attempt to access beyond end of device\n%s: rw=%d, want=%llu, limit=%llu\n", bio_devname(b, buf),
           (int)b->opf, (unsigned long long)bio_end_sector(b), (unsigned long long)limit);
}

// A write to a read-only device is reported and ended without touching
// the device; an empty flush passes silently.
noinline void warn_read_only(bio *b, disk_part *part)
{
    char buf[disk_name_len];
    printk(KERN_WARNING "Trying to write to read-only block-device %s (partno %d)\n", bio_devname(b, buf),
           part->partno);
}

bool bio_check_ro(bio *b, disk_part *part)
{
    if (!op_is_write(b->opf) || !part->policy)
        return true;
    if (op_is_flush(b->opf) && !bio_sectors(b))
        return true;
    warn_read_only(b, part);
    return !bio_sectors(b);
}

// The read-only test's answer without a call: true when the bio passes
// at once, false when the whole check must decide.
[[gnu::always_inline]] inline bool bio_check_ro_quick(u32 opf, const disk_part *part)
{
    return !op_is_write(opf) || !part->policy;
}

// The read-only check on the operation word at hand: only a write to a
// read-only part takes the whole check.
[[gnu::always_inline]] inline bool bio_check_ro_in(bio *b, u32 opf, disk_part *part)
{
    return bio_check_ro_quick(opf, part) || bio_check_ro(b, part);
}

bool bio_check_eod_wide(bio *b, u64 limit)
{
    const u64 n = bio_sectors(b);
    if (n && limit && (n > limit || b->iter.sector > limit - n)) {
        handle_bad_sector(b, limit);
        return false;
    }
    return true;
}

// The end-of-device test's answer without a call, for a device and a
// start below 2^32 sectors, as nearly every one is: the end in one sum,
// and one that neither wraps nor passes the limit is in range. True when
// the bio is in range so, false when the whole test must decide (an empty
// bio or an unknown size passes that one too).
[[gnu::always_inline]] inline bool bio_check_eod_quick(const bio *b, u64 limit)
{
    const u64 sector = b->iter.sector;
    if ((sector | limit) >> 32)
        return false;
    const u32 n = bio_sectors(b), lim = (u32)limit, last = (u32)sector + n;
    return last <= lim && last >= (u32)sector;
}

// The test in single words, in line, and any other bio the general one.
[[gnu::always_inline]] inline bool bio_check_eod(bio *b, u64 limit)
{
    if (likely(bio_check_eod_quick(b, limit)))
        return true;
    return bio_check_eod_wide(b, limit);
}

[[gnu::always_inline]] inline bool bio_op_supported(request_queue *q, bio *b)
{
    // Reads and writes: every queue takes them.
    if (likely(bio_op(b) <= req_op_write))
        return true;
    switch (bio_op(b)) {
    case req_op_discard:
        return blk_queue_flag_test(qflag_discard, q);
    case req_op_secure_erase:
        return blk_queue_flag_test(qflag_secure_erase, q);
    case req_op_write_same:
        return q->limits.max_write_same_sectors;
    case req_op_write_zeroes:
        return q->limits.max_write_zeroes_sectors;
    default:
        return !op_is_zone(b->opf);
    }
}

// The bio's queue could not be entered at once: wait for it (unless the bio
// may not wait), or end the bio.
static noinline bool bio_queue_enter_slow(request_queue *q, bio *b)
{
    const bool nowait = b->opf & op_nowait;
    if (!queue_usage_enter(q, nowait ? blk_mq_req_nowait : 0))
        return true;
    if (nowait && !blk_queue_dying(q)) {
        bio_set_flag(b, bio_flag_quiet);
        bio_end_with(b, blk_sts_again);
    } else {
        bio_end_with(b, blk_sts_ioerr);
    }
    return false;
}

// Any entry but the usual one: a queue in atomic mode, dying or frozen,
// or one let in only for power management.
static noinline bool bio_queue_enter_general(request_queue *q, bio *b)
{
    if (likely(queue_usage_tryget(q, false)))
        return true;
    return bio_queue_enter_slow(q, b);
}

static noinline bool bio_queue_enter_pm_only(request_queue *q, bio *b)
{
    percpu_ref_put(&q->usage_counter);
    return bio_queue_enter_slow(q, b);
}

// Enters the bio's queue; a failure ends the bio. A live queue in per-CPU
// mode is entered with one reference taken, in line; the reference comes
// first and the power-management test after, as in the general entry; a
// set test gives the reference back and the bio to the wait.
[[gnu::always_inline]] inline bool bio_queue_enter_in(request_queue *q, bio *b)
{
    const unsigned long p = READ_ONCE(q->usage_counter.percpu_count_ptr);
    if (unlikely(p & __PERCPU_REF_ATOMIC_DEAD))
        return bio_queue_enter_general(q, b);
    __percpu_ref_counter_add(reinterpret_cast<unsigned long *>(p), 1);
    if (likely(!atomic_read(&q->pm_only)))
        return true;
    return bio_queue_enter_pm_only(q, b);
}

// The entry of the loops that take queued bios one at a time.
__unguarded bool bio_queue_enter(request_queue *q, bio *b) { return bio_queue_enter_in(q, b); }

// The bios queued while an earlier one was submitted, in order, and the
// end of the task's submission. Out of line: the usual submission queues
// none, and its frame keeps nothing for the loop, not even the lists,
// which the task's word still points at.
noinline blk_qc submit_bio_mq_queued(blk_qc ret)
{
    bio_fifo *lists = get_current()->bio_list;
    while (bio *b = bio_fifo_pop(&lists[0])) {
        request_queue *q = b->disk->queue;
        if (bio_queue_enter(q, b))
            ret = blk_mq_bio_submit(b);
    }
    get_current()->bio_list = nullptr;
    return ret;
}

// The task is read again from its register after the calls, which return
// to the same task, so that no register of the frame keeps a copy. q is
// the bio's queue, as the checks read it.
[[gnu::always_inline]] inline blk_qc submit_bio_mq_loop(bio *b, request_queue *q)
{
    // Nothing here copies a list whole: their heads make them empty.
    bio_fifo lists[2];
    bio_fifo_init_head(&lists[0]);
    bio_fifo_init_head(&lists[1]);
    get_current()->bio_list = lists;
    blk_qc ret = blk_qc_none;
    if (likely(bio_queue_enter_in(q, b)))
        ret = blk_mq_bio_submit(b);
    // The queued bios' way ends the submission itself.
    if (unlikely(!bio_fifo_empty(&lists[0])))
        return submit_bio_mq_queued(ret);
    get_current()->bio_list = nullptr;
    return ret;
}

blk_qc submit_one(bio *b, request_queue *q)
{
    if (b->disk->ops && b->disk->ops->submit_bio) {
        blk_qc ret = b->disk->ops->submit_bio(b);
        queue_usage_exit(q);
        return ret;
    }
    return blk_mq_bio_submit(b);
}

// Stacked drivers submit from their submit operation: what they queue is
// taken lowest level first, and nothing nests. Out of line: its lists and
// loop would take registers of the usual submission's frame.
noinline blk_qc submit_bio_stack_loop(bio *b)
{
    task_struct *t = get_current();
    bio_fifo lists[2];
    bio_fifo_init(&lists[0]);
    bio_fifo_init(&lists[1]);
    t->bio_list = lists;
    blk_qc ret = blk_qc_none;
    BUG_ON(b->next);
    do {
        request_queue *q = b->disk->queue;
        if (!bio_queue_enter(q, b))
            continue;
        lists[1] = lists[0];
        bio_fifo_init(&lists[0]);
        ret = submit_one(b, q);
        bio_fifo lower, same;
        bio_fifo_init(&lower);
        bio_fifo_init(&same);
        while (bio *nb = bio_fifo_pop(&lists[0]))
            bio_fifo_add(nb->disk->queue == q ? &same : &lower, nb);
        lists[0] = lower;
        bio_fifo_merge(&lists[0], &same);
        bio_fifo_merge(&lists[0], &lists[1]);
    } while ((b = bio_fifo_pop(&lists[0])));
    t->bio_list = nullptr;
    return ret;
}

// The task's first submission gives it an I/O context; failure is
// tolerated. Out of line: the usual task has one.
noinline void submission_ioc_create(request_queue *q)
{
    (void)ioc_create_for_task(get_current(), GFP_ATOMIC, q->node);
}

// What the checks leave a bio to: nothing (it has ended or waits), the
// queue's requests, or its driver's own submission.
enum submit_path { submit_none, submit_requests, submit_stacked };

// The checks and the submission in line: each submission runs them once,
// and the driver's submission operation is looked at once.
[[gnu::always_inline]] inline submit_path check_before_submit(bio *b, request_queue *q)
{
    gendisk *disk = b->disk;
    blk_status_code status = blk_sts_ioerr;
    // The operation word is read once: the checks' own changes are stored
    // as they are made, and nothing they call changes it.
    u32 opf = b->opf;

    // The task is read from its register at each use: the calls between
    // return to it, and no register of the frame need keep a copy.
    if (task_plug *plug = get_current()->plug; plug && plug->nowait) {
        opf |= op_nowait;
        b->opf = opf;
    }
    if ((opf & op_nowait) && !blk_queue_flag_test(qflag_nowait, q)) {
        status = blk_sts_notsupp;
        goto end_io;
    }
    // A whole-disk read, or a write to a writable disk, inside a disk and
    // at a start below 2^32 sectors passes the next checks without a call.
    // Any other bio takes them in full, and past their calls the word and
    // the disk are read again, so that no register of the frame keeps
    // them: the word holds every change the checks made.
    if (likely(!b->partno && bio_check_ro_quick(opf, &disk->whole_part) &&
               bio_check_eod_quick(b, get_capacity(disk))))
        goto checked;
    if (b->partno) {
        disk_part *part = disk_part_peek(disk, b->partno);
        if (!part || !bio_check_ro_in(b, b->opf, part))
            goto end_io;
        if (bio_sectors(b)) {
            if (!bio_check_eod(b, part->nr_sects))
                goto end_io;
            b->iter.sector += part->start_sect;
        }
        b->partno = 0;
    } else {
        if (!bio_check_ro_in(b, opf, &disk->whole_part) || !bio_check_eod(b, get_capacity(b->disk)))
            goto end_io;
    }
    opf = b->opf;
    disk = b->disk;
checked:
    // A plain read or write without flush or poll flags meets none of the
    // three next tests: one test of the flags settles it.
    static_assert(req_op_read == 0 && req_op_write == 1);
    if (unlikely(opf & (op_flush_flags | op_hipri | (req_op_mask & ~req_op_write)))) {
        if (op_is_flush(opf) && !blk_queue_flag_test(qflag_write_cache, q)) {
            opf &= ~op_flush_flags;
            b->opf = opf;
            if (!bio_sectors(b)) {
                status = blk_sts_ok;
                goto end_io;
            }
        }
        // Only a polled bio can lose its flag: the usual one writes nothing.
        if ((opf & op_hipri) && !blk_queue_flag_test(qflag_poll, q)) {
            opf &= ~op_hipri;
            b->opf = opf;
        }
        if (!bio_op_supported(q, b)) {
            status = blk_sts_notsupp;
            goto end_io;
        }
    }
    if (!get_current()->ioc) {
        submission_ioc_create(q);
        opf = b->opf;
        disk = b->disk;
    }
    if (!throttle_bio_passes(b, opf)) {
        if (throttle_bio(b))
            return submit_none;
        disk = b->disk;
    }
    // The trace flag with the throttle's, in one store: the accounting
    // reads neither.
    bio_set_flag(b, bio_flag_trace_completion);
    // The driver's operation is looked at before the accounting's call, so
    // that only the bio and its queue are kept across it. A bio for
    // requests is stamped where its request starts, by the same clock read.
    if (disk->ops && disk->ops->submit_bio) {
        blkcg_bio_account(b);
        bio_issue_stamp_set(b);
        return submit_stacked;
    }
    blkcg_bio_account(b);
    return submit_requests;

end_io:
    bio_end_with(b, status);
    return submit_none;
}

} // namespace

bool bio_check_before_submit(bio *b) { return check_before_submit(b, b->disk->queue) != submit_none; }

__unguarded blk_qc submit_bio_noacct(bio *b)
{
    // The checks change neither the bio's disk nor its queue.
    request_queue *q = b->disk->queue;
    const submit_path path = check_before_submit(b, q);
    if (path == submit_none)
        return blk_qc_none;
    task_struct *t = get_current();
    if (t->bio_list) {
        bio_fifo_add(&t->bio_list[0], b);
        return blk_qc_none;
    }
    if (path == submit_stacked)
        return submit_bio_stack_loop(b);
    return submit_bio_mq_loop(b, q);
}

namespace {

noinline void dump_submission(bio *b, unsigned count)
{
    char buf[disk_name_len];
    task_struct *t = get_current();
    printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", t->comm, task_pid_nr(t),
           op_is_write(b->opf) ? "WRITE" : "READ", (unsigned long long)b->iter.sector, bio_devname(b, buf), count);
}

noinline blk_qc submit_bio_dumped(bio *b, unsigned count)
{
    dump_submission(b, count);
    return submit_bio_noacct(b);
}

// The submission's page events, then the block core. The rare calls
// before it are out of line, so that the usual one needs no frame.
// A read or write carries its sectors' worth whenever it has a size: the
// other operations' classes are tested only for them.
[[gnu::always_inline]] inline blk_qc submit_bio_counted(bio *b)
{
    const u32 op = bio_op(b);
    static_assert(req_op_read == 0 && req_op_write == 1);
    unsigned count;
    if (likely(op <= req_op_write)) {
        if (!b->iter.size)
            return submit_bio_noacct(b);
        count = bio_sectors(b);
    } else {
        if (!bio_carries_data(b))
            return submit_bio_noacct(b);
        if (op == req_op_write_same) {
            request_queue *q = b->disk->queue;
            count = q && q->limits.logical_block_size ? q->limits.logical_block_size >> 9 : 1;
        } else {
            count = bio_sectors(b);
        }
    }
    count_vm_events(op_is_write(b->opf) ? PGPGOUT : PGPGIN, count);
    if (unlikely(block_dump))
        return submit_bio_dumped(b, count);
    return submit_bio_noacct(b);
}

noinline blk_qc submit_bio_punted(bio *b) { return blkcg_bio_punt(b) ? blk_qc_none : submit_bio_counted(b); }

// A bio to punt, or of any operation but a read or write.
noinline blk_qc submit_bio_general(bio *b)
{
    if (b->opf & op_cgroup_punt)
        return submit_bio_punted(b);
    return submit_bio_counted(b);
}

} // namespace

// A read or write not to punt, the usual bio, is told by one test of its
// operation word and counted here.
__unguarded blk_qc submit_bio(bio *b)
{
    const u32 opf = b->opf;
    static_assert(req_op_read == 0 && req_op_write == 1);
    if (unlikely(opf & (op_cgroup_punt | (req_op_mask & ~req_op_write))))
        return submit_bio_general(b);
    // Each way ends in a call of its own, which keeps the bio in its
    // argument register.
    const u32 size = b->iter.size;
    if (!size)
        return submit_bio_noacct(b);
    count_vm_events(op_is_write(opf) ? PGPGOUT : PGPGIN, size >> 9);
    if (unlikely(block_dump))
        return submit_bio_dumped(b, bio_sectors(b));
    return submit_bio_noacct(b);
}

// Plugging.

void blk_start_plug(task_plug *plug)
{
    task_struct *t = get_current();
    if (t->plug)
        return;
    INIT_LIST_HEAD(&plug->mq_list);
    INIT_LIST_HEAD(&plug->cb_list);
    plug->rq_count = 0;
    plug->multiple_queues = 0;
    plug->nowait = 0;
    t->plug = plug;
}

bool blk_plug_has_work(const task_plug *plug) { return !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list); }

plug_callback *blk_check_plugged(plug_cb_fn cb_fn, void *data, int size)
{
    task_plug *plug = get_current()->plug;
    if (!plug)
        return nullptr;
    for (plug_callback *cb : list_items(&plug->cb_list, &plug_callback::list))
        if (cb->callback == cb_fn && cb->data == data)
            return cb;
    BUG_ON(size < (int)sizeof(plug_callback));
    auto *cb = static_cast<plug_callback *>(kzalloc((size_t)size, GFP_ATOMIC));
    if (!cb)
        return nullptr;
    cb->callback = cb_fn;
    cb->data = data;
    list_add(&cb->list, &plug->cb_list);
    return cb;
}

void blk_plug_flush_list(task_plug *plug, bool from_schedule)
{
    while (!list_empty(&plug->cb_list)) {
        LIST_HEAD(callbacks);
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            plug_callback *cb = container_of(callbacks.next, plug_callback, list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
    if (!list_empty(&plug->mq_list))
        mq_plug_list_flush(plug, from_schedule);
}

void blk_finish_plug(task_plug *plug)
{
    task_struct *t = get_current();
    if (plug != t->plug)
        return;
    blk_plug_flush_list(plug, false);
    t->plug = nullptr;
}

// Requests.

request *blk_get_request(request_queue *q, u32 opf, unsigned flags)
{
    WARN_ON_ONCE(opf & op_nowait);
    WARN_ON_ONCE(flags & ~(blk_mq_req_nowait | blk_mq_req_pm));
    request *rq = blk_mq_alloc_request(q, opf, flags);
    if (!IS_ERR(rq) && q->mq_ops->init_passthrough_request)
        q->mq_ops->init_passthrough_request(rq);
    return rq;
}

void blk_put_request(request *rq) { blk_mq_free_request(rq); }

void blk_rq_init(request_queue *q, request *rq)
{
    memset(rq, 0, sizeof(*rq));
    rq->queue = q;
    rq->tag = -1;
    rq->sched_tag = -1;
    rq->sector = ~0ull;
    INIT_LIST_HEAD(&rq->queue_link);
    INIT_HLIST_NODE(&rq->hash_link);
    RB_CLEAR_NODE(&rq->sort_node);
    rq->start_time_ns = ktime_get_ns();
    rq->part = nullptr;
}

u32 blk_rq_cur_bytes(const request *rq)
{
    if (!rq->bio)
        return 0;
    if (!bio_carries_data(rq->bio))
        return rq->bio->iter.size;
    return bio_iter_page_vec(rq->bio->vecs, rq->bio->iter).len;
}

void print_req_error(request *rq, blk_status_code status, const char *caller)
{
    if (WARN_ON_ONCE(status > blk_sts_max))
        return;
    if (!__ratelimit(&blk_req_error_rs))
        return;
    printk(KERN_ERR "%s: %s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n", caller,
           blk_status_table[status].name, rq->disk ? rq->disk->disk_name : "?", (unsigned long long)rq->sector,
           req_op(rq), blk_op_str(req_op(rq)), rq->op_flags & ~req_op_mask, rq->phys_segments, rq->ioprio >> 13);
}

namespace {

unsigned long part_io_acct_start(disk_part *part, unsigned sectors, unsigned op)
{
    const int group = op_stat_group(op);
    const unsigned long now = jiffies;
    part_busy_ticks_update(part, now, false);
    for (disk_part *p = part;; p = whole_of(p)) {
        part_stats(p)->ios[group]++;
        part_stats(p)->sectors[group] += sectors;
        __atomic_add_fetch(&part_stats(p)->in_flight[op_is_write(op)], 1, __ATOMIC_RELAXED);
        if (!p->partno)
            break;
    }
    return now;
}

void part_io_acct_end(disk_part *part, unsigned op, unsigned long start)
{
    const int group = op_stat_group(op);
    const unsigned long now = jiffies;
    part_busy_ticks_update(part, now, true);
    for (disk_part *p = part;; p = whole_of(p)) {
        part_stats(p)->nsecs[group] += (u64)jiffies_to_usecs((u32)(now - start)) * 1000;
        __atomic_sub_fetch(&part_stats(p)->in_flight[op_is_write(op)], 1, __ATOMIC_RELAXED);
        if (!p->partno)
            break;
    }
}

} // namespace

void part_stat_merge(disk_part *part, int group)
{
    part_stats(part)->merges[group]++;
    if (part->partno)
        part_stats(whole_of(part))->merges[group]++;
}

void part_stat_flush(disk_part *part, u64 nsecs)
{
    part_stats(part)->ios[3]++;
    part_stats(part)->nsecs[3] += nsecs;
}

unsigned long disk_start_io_acct(gendisk *disk, unsigned sectors, unsigned op)
{
    return part_io_acct_start(&disk->whole_part, sectors, op);
}

void disk_end_io_acct(gendisk *disk, unsigned op, unsigned long start) { part_io_acct_end(&disk->whole_part, op, start); }

unsigned long part_start_io_acct(gendisk *disk, disk_part **part, bio *b)
{
    *part = disk_part_by_sector(disk, b->iter.sector);
    return part_io_acct_start(*part, bio_sectors(b), bio_op(b));
}

void part_end_io_acct(disk_part *part, bio *b, unsigned long start)
{
    part_io_acct_end(part, bio_op(b), start);
    disk_part_ref_put(part);
}

void request_acct_start(request *rq) { rq_acct_start(rq); }

void request_acct_done(request *rq, u64 now) { rq_acct_done(rq, now); }

void blk_dump_rq_flags(request *rq, const char *msg)
{
    printk(KERN_INFO "%s: dev %s: flags=%llx\n", msg, rq->disk ? rq->disk->disk_name : "?",
           (unsigned long long)rq->op_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
           blk_rq_cur_bytes(rq) >> 9);
    printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
}

void blk_steal_bios(bio_fifo *list, request *rq)
{
    if (rq->bio) {
        if (list->tail)
            list->tail->next = rq->bio;
        else
            list->head = rq->bio;
        list->tail = rq->biotail;
        rq->bio = nullptr;
        rq->biotail = nullptr;
    }
    rq->data_len = 0;
}

void rq_flush_dcache_pages(request *rq)
{
    for (bio *b = rq->bio; b; b = b->next) {
        bio_vector bv;
        bio_iter it;
        bio_for_each_segment(bv, b, it)
            flush_dcache_page(bv.page);
    }
}

int blk_lld_busy(request_queue *q)
{
    if (queue_is_mq(q) && q->mq_ops->is_busy)
        return q->mq_ops->is_busy(q);
    return 0;
}

unsigned blk_rq_err_bytes(const request *rq)
{
    if (!(rq->state_flags & rqf::mixed_merge))
        return blk_rq_bytes(rq);
    const u32 ff = rq->op_flags & op_failfast_mask;
    unsigned bytes = 0;
    for (bio *b = rq->bio; b; b = b->next) {
        if ((b->opf & ff) != ff)
            break;
        bytes += b->iter.size;
    }
    BUG_ON(blk_rq_bytes(rq) && !bytes);
    return bytes;
}

void blk_rq_unprep_clone(request *rq)
{
    while (bio *b = rq->bio) {
        rq->bio = b->next;
        bio_put(b);
    }
}

int blk_rq_prep_clone(request *rq, request *src, bio_set *bs, gfp_t gfp, bio_clone_cb cb, void *data)
{
    if (!bs)
        bs = &fs_bio_set;
    for (bio *sb = src->bio; sb; sb = sb->next) {
        bio *nb = bio_clone_fast(sb, gfp, bs);
        if (!nb || (cb && cb(nb, sb, data))) {
            if (nb)
                bio_put(nb);
            blk_rq_unprep_clone(rq);
            return -ENOMEM;
        }
        if (rq->bio) {
            rq->biotail->next = nb;
            rq->biotail = nb;
        } else {
            rq->bio = rq->biotail = nb;
        }
        nb = nullptr;
    }
    rq->sector = src->sector;
    rq->data_len = src->data_len;
    if (src->state_flags & rqf::special_payload) {
        rq->state_flags |= rqf::special_payload;
        rq->special_vec = src->special_vec;
    }
    rq->phys_segments = src->phys_segments;
    rq->ioprio = src->ioprio;
    return 0;
}

blk_status_code blk_insert_cloned_request(request_queue *q, request *rq)
{
    unsigned limit;
    switch (req_op(rq)) {
    case req_op_discard:
    case req_op_secure_erase:
        limit = min(q->limits.max_discard_sectors, 0x7fffffu);
        break;
    case req_op_write_same:
        limit = q->limits.max_write_same_sectors;
        break;
    case req_op_write_zeroes:
        limit = q->limits.max_write_zeroes_sectors;
        break;
    default:
        limit = q->limits.max_sectors;
    }
    if (blk_rq_sectors(rq) > limit) {
        if (!limit)
            return blk_sts_notsupp;
        printk(KERN_ERR "%s: over max size limit. (%u > %u)\n", "blk_cloned_rq_check_limits", blk_rq_sectors(rq),
               limit);
        return blk_sts_ioerr;
    }
    rq->phys_segments = (u16)recount_segments(rq);
    if (rq->phys_segments > q->limits.max_segments) {
        printk(KERN_ERR "%s: over max segments limit. (%hu > %hu)\n", "blk_cloned_rq_check_limits", rq->phys_segments,
               q->limits.max_segments);
        return blk_sts_ioerr;
    }
    if (rq->state_flags & rqf::io_stat)
        request_acct_start(rq);
    return blk_mq_request_issue_directly(rq, true);
}

// The block device start-up: the work queue of deferred block work, the
// queue cache and the debugfs root.
void block_core_start()
{
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_workqueue)
        panic("Failed to create kblockd\n");
    blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(request_queue), 0, SLAB_PANIC, nullptr);
    blk_debugfs_root = debugfs_create_dir("block", nullptr);
}
