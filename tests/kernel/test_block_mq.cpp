// The multi-queue layer: tag sets and queues, requests, plugging and
// dispatch, completion through the BLOCK softirq, timeouts, freezing,
// polling and flush sequencing, all against the test disk.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/jiffies.h>
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include "ktest_block.h"
#include "ktest_rcu.h"
#include "../../block/blk.h"
#include "ktest_scratch.h"
#include "ktest_threads.h"

using ktest_block::log_seq;
using ktest_block::pages;

namespace {

// What a bio's end left behind. Tests zero it first and expect calls to be exactly 1, so a bio
// that never ends and one that ends twice both show. The record must outlive the bio, which holds
// a plain pointer to it.
struct end_record {
    unsigned calls;
    blk_status_code status;
    u16 flags;
};

void record_end_io(bio *b)
{
    // Status and flags are copied before the put, which may free the bio.
    auto *r = static_cast<end_record *>(b->private_data);
    r->calls++;
    r->status = b->status;
    r->flags = b->flags;
    bio_put(b);
}

// Submits a bio of len bytes of pg; its end is recorded and it is put.
blk_qc submit_async(ktd::disk *d, u32 op, u64 sector, page *pg, unsigned len, end_record *rec)
{
    bio *b = bio_alloc(GFP_KERNEL, len ? (len + 4095) / 4096 : 0);
    bio_set_device(b, &d->bdev);
    b->opf = op;
    b->iter.sector = sector;
    // The same page backs each piece, so one page serves a bio of any length; these tests look at
    // sizes and order, not at the data. For 131071 bytes the loop adds 31 full pages and one piece
    // of 4095 bytes.
    while (len) {
        unsigned n = min(len, 4096u);
        (void)bio_add_page(b, pg, n, 0);
        len -= n;
    }
    b->private_data = rec;
    b->end_io = record_end_io;
    return submit_bio(b);
}

// Sleeps one tick at a time, so the caller must be able to sleep. The condition is tried once more
// after the last tick, which means it may run again after being true and must not change anything.
template <typename Cond> bool wait_until(Cond cond, int ticks = 200)
{
    for (int i = 0; i < ticks && !cond(); i++)
        (void)schedule_timeout_uninterruptible(1);
    return cond();
}

// Takes the oldest held request away from the test disk, or gives null when none is held. The
// caller then owns its end: ktd::release_held no longer sees it, so it must be ended, requeued or
// put back with nheld raised again.
request *take_held(ktd::disk *d)
{
    if (list_empty(&d->held))
        return nullptr;
    request *rq = list_first_entry(&d->held, request, queue_link);
    list_del_init(&rq->queue_link);
    d->nheld--;
    return rq;
}

blk_mq_hw_queue *hq(ktd::disk *d) { return d->q->hw_queues[0]; }

blk_status_code end_at_once(blk_mq_hw_queue *, const queue_request_args *a)
{
    // A request has to be started before it may be ended, even when both happen inside the
    // driver's own call.
    blk_mq_start_request(a->rq);
    blk_mq_end_request(a->rq, blk_sts_ok);
    return blk_sts_ok;
}
// Looks at the depth the set has at the moment of the call, so the answer changes as the
// allocation lowers it: 10240 and 5120 are refused, 2560 is accepted.
int refuse_big_pools(blk_mq_tag_set *set, request *, unsigned, int) { return set->queue_depth > 2560 ? -ENOMEM : 0; }
int refuse_all(blk_mq_tag_set *, request *, unsigned, int) { return -ENOMEM; }
int refuse_hw_queue(blk_mq_hw_queue *, void *, unsigned) { return -ENOMEM; }

// The smallest set that can be allocated: one hardware queue, no driver data, no preferred memory
// node. It keeps the pointer to ops, so ops must outlive the set, and a later change to ops is
// seen by queues created afterwards.
blk_mq_tag_set bare_set(const blk_mq_ops *ops, u32 depth, u32 reserved)
{
    blk_mq_tag_set set = {};
    set.ops = ops;
    set.nr_hw_queues = 1;
    set.queue_depth = depth;
    set.reserved_tags = reserved;
    set.numa_node = -1;
    return set;
}

} // namespace

KTEST(block_mq, tag_set_checks_reduce_and_refuse_as_the_depth_asks)
{
    blk_mq_ops ops = {};
    ops.queue_request = end_at_once;
    blk_mq_tag_set s = bare_set(&ops, 1, 0);
    KT_EXPECT_EQ(blk_mq_alloc_tag_set(&s), 0);
    blk_mq_free_tag_set(&s);
    // With all four tags reserved none would be left for ordinary requests, so the set is refused.
    // Refused sets are not freed here; only the successful allocations are paired with a free.
    s = bare_set(&ops, 4, 4);
    KT_EXPECT_EQ(blk_mq_alloc_tag_set(&s), -EINVAL);
    s = bare_set(&ops, 8, 0);
    s.nr_maps = 4;
    KT_EXPECT_EQ(blk_mq_alloc_tag_set(&s), -EINVAL);
    s = bare_set(&ops, 8, 0);
    s.nr_hw_queues = 4;
    KT_EXPECT_EQ(blk_mq_alloc_tag_set(&s), 0);
    // The count is lowered in the set itself, and the caller reads the real number there.
    KT_EXPECT_EQ(s.nr_hw_queues, 1u);
    blk_mq_free_tag_set(&s);

    // A depth whose pools fit is kept as asked, without a message.
    u64 seq = log_seq();
    s = bare_set(&ops, 2560, 0);
    KT_EXPECT_EQ(blk_mq_alloc_tag_set(&s), 0);
    KT_EXPECT_EQ(s.queue_depth, 2560u);
    KT_EXPECT_EQ(ktest_log_count(seq, "blk-mq: reduced tag depth"), 0);
    blk_mq_free_tag_set(&s);

    // Above the cap the depth drops to 10240 first, then halves while the
    // pools fail. The driver refuses pools above 2560, so the depth reached
    // does not depend on the memory free (10240 requests need 2.5 MB, more
    // than a small machine has).
    ops.init_request = refuse_big_pools;
    seq = log_seq();
    s = bare_set(&ops, 20000, 0);
    KT_EXPECT_EQ(blk_mq_alloc_tag_set(&s), 0);
    KT_EXPECT_EQ(s.queue_depth, 2560u);
    KT_EXPECT_EQ(ktest_log_count(seq, "blk-mq: reduced tag depth to 10240"), 1);
    // The halving steps are summed up in one message naming the first and the last depth; the 5120
    // in between is not reported.
    KT_EXPECT_EQ(ktest_log_count(seq, "blk-mq: reduced tag depth (10240 -> 2560)"), 1);
    blk_mq_free_tag_set(&s);

    ops.init_request = refuse_all;
    seq = log_seq();
    s = bare_set(&ops, 64, 0);
    KT_EXPECT_EQ(blk_mq_alloc_tag_set(&s), -ENOMEM);
    // A failed allocation leaves no tag array behind, so there is nothing for the caller to free.
    KT_EXPECT(s.tags == nullptr);
    KT_EXPECT_EQ(ktest_log_count(seq, "blk-mq: failed to allocate request map"), 1);
}

KTEST(block_mq, queues_take_the_default_timeout_and_fail_with_their_hardware_queue)
{
    blk_mq_ops ops = {};
    ops.queue_request = end_at_once;
    blk_mq_tag_set s = bare_set(&ops, 16, 0);
    KT_REQUIRE(blk_mq_alloc_tag_set(&s) == 0);
    request_queue *q = blk_mq_init_queue(&s);
    KT_REQUIRE(!IS_ERR(q));
    KT_EXPECT_EQ(q->request_timeout, 3000u);
    KT_EXPECT(blk_queue_flag_test(qflag_io_stat, q) && blk_queue_flag_test(qflag_nowait, q));
    KT_EXPECT(!blk_queue_flag_test(qflag_poll, q));
    blk_cleanup_queue(q);
    // The set is already allocated; only the next queue meets the failing hook. The error comes
    // back encoded in the pointer, not as null, hence the IS_ERR checks.
    ops.init_hw_queue = refuse_hw_queue;
    q = blk_mq_init_queue(&s);
    KT_EXPECT_EQ(PTR_ERR(q), (long)-ENOMEM);
    // The set is still whole: a queue on it works once the driver does.
    ops.init_hw_queue = nullptr;
    q = blk_mq_init_queue(&s);
    KT_EXPECT(!IS_ERR(q));
    if (!IS_ERR(q))
        blk_cleanup_queue(q);
    blk_mq_free_tag_set(&s);
}

KTEST(block_mq, a_nowait_bio_on_an_exhausted_queue_ends_quietly_with_status_12)
{
    ktd::config c;
    c.depth = 1;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    // Holding the first write keeps the only tag of the queue in use for as long as the test needs
    // it.
    d->hold = true;
    pages p;
    end_record a = {}, b = {};
    submit_async(d, req_op_write, 0, p.pg, 4096, &a);
    KT_EXPECT_EQ(d->nheld, 1u);
    submit_async(d, req_op_write | op_nowait, 64, p.pg, 4096, &b);
    // The bio has ended by the time the submission returns: there was no sleep and no retry, and
    // only the first request is still with the driver.
    KT_EXPECT_EQ(b.calls, 1u);
    KT_EXPECT_EQ(b.status, blk_sts_again);
    KT_EXPECT(b.flags & (1u << bio_flag_quiet));
    // The held write must be ended before the disk is destroyed, and its good status shows that
    // the refused bio did not disturb it.
    ktd::release_held(d);
    KT_EXPECT_EQ(a.calls, 1u);
    KT_EXPECT_EQ(a.status, blk_sts_ok);
    ktd::destroy(d);
}

namespace {
// Shared between the test and its thread, and kept on the test's stack. The test may not return
// before done is set, because the thread still writes to the record until then.
struct tag_waiter {
    ktd::disk *d;
    page *pg;
    end_record rec;
    int done;
};
int submit_waiting_for_a_tag(void *arg)
{
    auto *w = static_cast<tag_waiter *>(arg);
    // With the only tag taken this call blocks, so done is marked only after the bio has been
    // given a tag and submitted.
    submit_async(w->d, req_op_write, 64, w->pg, 4096, &w->rec);
    ktest::mark_done(&w->done);
    do_exit(0);
}
} // namespace

// A bio that may wait sleeps for the one tag and goes on once it is freed.
KTEST(block_mq, a_blocking_bio_on_an_exhausted_queue_sleeps_until_a_tag_is_freed)
{
    ktd::config c;
    c.depth = 1;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    end_record a = {};
    submit_async(d, req_op_write, 0, p.pg, 4096, &a);
    KT_EXPECT_EQ(d->nheld, 1u);
    tag_waiter w = {d, p.pg, {}, 0};
    task_struct *t = ktest::thread_start(submit_waiting_for_a_tag, &w, "kttagwait");
    KT_REQUIRE(t);
    // Without waiting for the thread to sleep, the zero calls checked next would also be seen when
    // the thread had simply not run yet.
    ktest::idle_until_asleep(t);
    KT_EXPECT_EQ(w.rec.calls, 0u);
    KT_EXPECT_EQ(d->nheld, 1u);
    // Freeing the first request's tag lets the sleeper's request through.
    ktd::release_held(d);
    KT_EXPECT_EQ(a.calls, 1u);
    // The sleeper's request arrives from the other thread, so the count is read afresh on each
    // try. Since hold is still on, it stops at the driver and needs a second release.
    KT_EXPECT(wait_until([&] { return READ_ONCE(d->nheld) == 1u; }));
    ktd::release_held(d);
    // Keeps w alive until the thread is done with it.
    ktest::idle_until(&w.done, 1);
    KT_EXPECT_EQ(w.rec.calls, 1u);
    KT_EXPECT_EQ(w.rec.status, blk_sts_ok);
    ktd::destroy(d);
}

KTEST(block_mq, a_prepared_request_requeued_goes_straight_to_the_dispatch_list)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    end_record a = {};
    submit_async(d, req_op_write, 0, p.pg, 4096, &a);
    request *rq = take_held(d);
    KT_REQUIRE(rq);
    // The stopped queue keeps the requeued request on the dispatch list, where it can be looked
    // at; a running one would send it to the driver straight away.
    blk_mq_stop_hw_queue(hq(d));
    // Marks the request as already prepared by the driver, the state that sends it past the
    // ordinary insertion and onto the dispatch list.
    rq->state_flags |= rqf::dont_prep;
    blk_mq_requeue_request(rq, true);
    KT_EXPECT_EQ(rq->state, rq_idle);
    (void)flush_delayed_work(&d->q->requeue_work);
    // Flushing the requeue work moves the request at once, without waiting for its delay. The log
    // still has one entry, so the driver has not seen it a second time until the queue is started.
    KT_EXPECT(!list_empty(&hq(d)->dispatch) && list_first_entry(&hq(d)->dispatch, request, queue_link) == rq);
    KT_EXPECT_EQ(d->nlog, 1u);
    blk_mq_start_hw_queue(hq(d));
    KT_EXPECT_EQ(d->nlog, 2u);
    ktd::release_held(d);
    KT_EXPECT_EQ(a.calls, 1u);
    ktd::destroy(d);
}

KTEST(block_mq, the_33rd_plugged_request_flushes_the_32_before_it)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    end_record rec[33] = {};
    task_plug plug;
    blk_start_plug(&plug);
    // Each bio covers 8 sectors and the next starts 16 further on, so the gaps keep them from
    // merging and every bio adds a request to the plug.
    for (int i = 0; i < 32; i++)
        submit_async(d, req_op_write, (u64)i * 16, p.pg, 4096, &rec[i]);
    KT_EXPECT_EQ(d->nlog, 0u);
    KT_EXPECT_EQ(plug.rq_count, 32);
    submit_async(d, req_op_write, 32 * 16, p.pg, 4096, &rec[32]);
    KT_EXPECT_EQ(d->nlog, 32u);
    KT_EXPECT_EQ(plug.rq_count, 1);
    // The driver is told which request ends a batch. Only the 32nd, at index 31, may carry the
    // mark; an earlier one would announce the end too soon.
    bool marks = d->log[31].last;
    for (int i = 0; i < 31; i++)
        marks = marks && !d->log[i].last;
    KT_EXPECT(marks);
    blk_finish_plug(&plug);
    KT_EXPECT_EQ(d->nlog, 33u);
    KT_EXPECT_EQ(rec[32].calls, 1u);
    ktd::destroy(d);
}

KTEST(block_mq, a_plug_is_flushed_before_a_request_joins_one_of_128_kib)
{
    ktd::config c;
    c.how = ktd::mode::null;
    // Raised so that a bio of 256 sectors stays in one piece; split up, no single request in the
    // plug would reach 128 KiB.
    c.max_hw_sectors = 2560;
    c.sectors = 8192;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    end_record r[4] = {};
    task_plug plug;
    blk_start_plug(&plug);
    submit_async(d, req_op_write, 0, p.pg, 131072, &r[0]);
    KT_EXPECT_EQ(plug.rq_count, 1);
    // The bio is not next to the first one, so it needs a request of its own. The plug sends the
    // 131072-byte request first and then holds just the new one, which is why the log has one
    // entry before the plug is finished.
    submit_async(d, req_op_write, 1000, p.pg, 4096, &r[1]);
    KT_EXPECT_EQ(d->nlog, 1u);
    KT_EXPECT_EQ(d->log[0].len, 131072u);
    blk_finish_plug(&plug);
    ktd::log_clear(d);
    blk_start_plug(&plug);
    // One byte below the threshold, so the next bio joins the plug without a flush and both
    // requests wait for the end of it.
    submit_async(d, req_op_write, 2000, p.pg, 131071, &r[2]);
    submit_async(d, req_op_write, 3000, p.pg, 4096, &r[3]);
    KT_EXPECT_EQ(d->nlog, 0u);
    KT_EXPECT_EQ(plug.rq_count, 2);
    blk_finish_plug(&plug);
    KT_EXPECT_EQ(d->nlog, 2u);
    ktd::destroy(d);
}

// The plug's walk goes from its newest request back: a bio the last one
// does not take merges at the back or front of an earlier one, and one
// that fits none (or only one of another operation) starts a request.
KTEST(block_mq, a_plugged_bio_merges_into_an_earlier_request_when_the_last_refuses_it)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.sectors = 8192;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    struct step {
        u32 op;
        u64 sector;
        int rq_count;
        int into;        // the request (in plug order) that holds the bio
        u64 first_sector; // that request's start afterwards
        u32 len;          // and its length
    };
    // Each bio is 8 sectors long. The one at 8 starts where the first request ends, and the one at
    // 92 ends where the second begins, which moves that start from 100 to 92. After the write at
    // 16 the first request holds three bios, 12288 bytes.
    const step steps[] = {
        {req_op_write, 0, 1, 0, 0, 4096},
        {req_op_write, 100, 2, 1, 100, 4096},
        {req_op_write, 8, 2, 0, 0, 8192},     // back of the first
        {req_op_write, 92, 2, 1, 92, 8192},   // front of the second
        {req_op_read, 16, 3, 2, 16, 4096},    // the first is a write
        {req_op_write, 16, 3, 0, 0, 12288},   // past the read, back of the first
        {req_op_write, 500, 4, 3, 500, 4096}, // next to nothing
    };
    end_record rec[ARRAY_SIZE(steps)] = {};
    task_plug plug;
    blk_start_plug(&plug);
    for (unsigned i = 0; i < ARRAY_SIZE(steps); i++) {
        const step &s = steps[i];
        submit_async(d, s.op, s.sector, p.pg, 4096, &rec[i]);
        KT_EXPECT_EQ(plug.rq_count, s.rq_count);
        // Skipped requests are counted too, so n ends as the true length of the list and is
        // checked against the plug's own counter.
        int n = 0;
        request *rq;
        list_for_each_entry(rq, &plug.mq_list, queue_link) {
            if (n++ != s.into)
                continue;
            KT_EXPECT_EQ(blk_rq_pos(rq), s.first_sector);
            KT_EXPECT_EQ(blk_rq_bytes(rq), s.len);
            KT_EXPECT_EQ(req_op(rq), s.op);
        }
        KT_EXPECT_EQ(n, s.rq_count);
    }
    KT_EXPECT_EQ(d->nlog, 0u);
    blk_finish_plug(&plug);
    // Seven bios left four requests: three merged into earlier ones. The loop after it checks that
    // merged bios still get an end of their own.
    KT_EXPECT_EQ(d->nlog, 4u);
    for (const end_record &r : rec)
        KT_EXPECT(r.calls == 1 && r.status == blk_sts_ok);
    ktd::destroy(d);
}

// A plugged bio at the back of the newest request, under the queue rules
// that decide the merge: the sector and segment limits (a refusal marks the
// request), chunks, a virtual boundary, another fail-fast class (merged and
// marked mixed), a gap, a bio that refuses merging, a request that does, a
// read after the write, a QoS policy (told of the merge).
namespace {
// Counts merges reported to the policy below. It is shared by all cases and must be set to zero
// before each.
unsigned qos_merges;
void count_qos_merge(qos_policy *, request *, bio *) { qos_merges++; }
constexpr qos_ops merge_counting_qos = {nullptr, nullptr, count_qos_merge, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
} // namespace


KTEST(block_mq, a_plugged_back_merge_keeps_each_queue_limit)
{
    enum tweak { none, max_sectors_8, max_sectors_16, max_segments_1, chunk_64, chunk_8, boundary, qos };
    // The first bio covers sectors 0 to 7 and the second normally starts at 8; a count of 1 means
    // they merged. Together they are 16 sectors and two segments, so a limit of 8 sectors or of
    // one segment refuses them and a limit of 16 sectors does not. With chunks of 8 the second bio
    // begins a new chunk, with chunks of 64 both lie in the first. Page-sized pieces meet a
    // boundary mask of 4095 without a gap.
    const struct {
        tweak t;
        u32 flags;
        u64 sector;
        int rq_count;
        bool nomerge, mixed;
        u32 second_op = req_op_write, first_flags = 0;
    } cases[] = {
        {none, 0, 8, 2, true, false, req_op_write, op_nomerge},
        {none, 0, 8, 2, false, false, req_op_read},
        {qos, 0, 8, 1, false, false},
        {none, 0, 8, 1, false, false},           {max_sectors_8, 0, 8, 2, true, false},
        {max_sectors_16, 0, 8, 1, false, false}, {max_segments_1, 0, 8, 2, true, false},
        {chunk_64, 0, 8, 1, false, false},       {chunk_8, 0, 8, 2, true, false},
        {boundary, 0, 8, 1, false, false},       {none, failfast_dev, 8, 1, false, true},
        {none, 0, 16, 2, false, false},          {none, op_nomerge, 8, 2, false, false},
    };
    for (const auto &k : cases) {
        ktd::config c;
        c.how = ktd::mode::null;
        ktd::disk *d = ktd::create(c);
        KT_REQUIRE(d);
        // The limits are changed directly on the new queue, before any bio has been sent, so both
        // bios are judged by the same values.
        blk_limits &lim = d->q->limits;
        if (k.t == max_sectors_8 || k.t == max_sectors_16)
            lim.max_sectors = k.t == max_sectors_8 ? 8 : 16;
        else if (k.t == max_segments_1)
            lim.max_segments = 1;
        else if (k.t == chunk_64 || k.t == chunk_8)
            lim.chunk_sectors = k.t == chunk_64 ? 64 : 8;
        else if (k.t == boundary)
            lim.virt_boundary_mask = 4095;
        // The policy lives on the stack of one loop pass and the queue only links to it. It has to
        // be unhooked before the pass ends, and only after the plug is finished, when the requests
        // no longer need it.
        qos_policy policy = {&merge_counting_qos, nullptr, 0, nullptr};
        if (k.t == qos)
            qos_policy_add(d->q, &policy);
        qos_merges = 0;
        pages p;
        end_record rec[2] = {};
        task_plug plug;
        blk_start_plug(&plug);
        submit_async(d, req_op_write | k.first_flags, 0, p.pg, 4096, &rec[0]);
        submit_async(d, k.second_op | k.flags, k.sector, p.pg, 4096, &rec[1]);
        KT_EXPECT_EQ(plug.rq_count, k.rq_count);
        request *first = list_first_entry(&plug.mq_list, request, queue_link);
        KT_EXPECT_EQ(blk_rq_bytes(first), k.rq_count == 1 ? 8192u : 4096u);
        // The mark is found when a limit refused the merge or when the first bio brought it along.
        // A gap, a different operation or a second bio that refuses merging leaves the first
        // request open to later merges.
        KT_EXPECT_EQ(!!(first->op_flags & op_nomerge), k.nomerge);
        KT_EXPECT_EQ(!!(first->state_flags & rqf::mixed_merge), k.mixed);
        KT_EXPECT_EQ(qos_merges, k.t == qos ? 1u : 0u);
        blk_finish_plug(&plug);
        if (k.t == qos)
            d->q->qos_chain = nullptr;
        KT_EXPECT_EQ(d->nlog, (unsigned)k.rq_count);
        KT_EXPECT(rec[0].calls == 1 && rec[1].calls == 1);
        KT_EXPECT(rec[0].status == blk_sts_ok && rec[1].status == blk_sts_ok);
        ktd::destroy(d);
    }
}

// Plugged writes merged into one request by each of the plug's ways: at
// the back of the newest request by the plain merge (a bio of one page, and
// one of two, which goes the general way first) and at its front by the
// general walk. Each bio is stamped with its size and a time of its
// submission, and gives its queue entry back, whether the queue counts in
// atomic mode or per CPU.
KTEST(block_mq, plugged_merges_stamp_each_bio_and_give_its_queue_entry_back)
{
    // Merging gives back the queue entry of a bio that needs no request, and the counter behind it
    // works differently in its two modes, so the whole sequence runs once in each.
    static const bool modes[] = {false, true};
    for (bool percpu : modes) {
        ktd::config c;
        c.how = ktd::mode::null;
        ktd::disk *d = ktd::create(c);
        KT_REQUIRE(d);
        if (percpu)
            percpu_ref_switch_to_percpu(&d->q->usage_counter);
        pages p;
        // 108 continues 100, 116 continues 108, and 92 ends at 100, so the last one goes to the
        // front. The sum is 8 + 8 + 16 + 8 = 40 sectors, or 20480 bytes.
        const struct {
            u64 sector;
            unsigned len;
        } bios[] = {{100, 4096}, {108, 4096}, {116, 8192}, {92, 4096}};
        end_record rec[ARRAY_SIZE(bios)] = {};
        task_plug plug;
        blk_start_plug(&plug);
        const u64 t0 = ktime_get_ns();
        for (unsigned i = 0; i < ARRAY_SIZE(bios); i++)
            submit_async(d, req_op_write, bios[i].sector, p.pg, bios[i].len, &rec[i]);
        const u64 t1 = ktime_get_ns();
        KT_EXPECT_EQ(plug.rq_count, 1);
        request *rq = list_first_entry(&plug.mq_list, request, queue_link);
        KT_EXPECT_EQ(blk_rq_pos(rq), 92u);
        KT_EXPECT_EQ(blk_rq_bytes(rq), 20480u);
        // The request's bios by sector: 92, 100, 108, 116.
        static const unsigned sectors[] = {8, 8, 8, 16};
        unsigned n = 0;
        // The bound on n keeps the table index in range if the chain is longer than expected; the
        // count after the loop catches a shorter one.
        for (bio *b = rq->bio; b && n < ARRAY_SIZE(sectors); b = b->next, n++) {
            // The stamp packs the time in its low bits and the size in sectors above them, so each
            // part is masked or shifted out on its own.
            const u64 t = b->issue_stamp & bio_stamp_time_mask;
            KT_EXPECT(t > t0 && t < t1);
            KT_EXPECT_EQ((b->issue_stamp >> bio_stamp_size_shift) & 0xfff, (u64)sectors[n]);
        }
        KT_EXPECT_EQ(n, 4u);
        blk_finish_plug(&plug);
        KT_EXPECT_EQ(d->nlog, 1u);
        for (const end_record &r : rec)
            KT_EXPECT(r.calls == 1 && r.status == blk_sts_ok);
        // Every entry came back: a freeze finds the count at zero (a disk
        // left with a reference is not torn down: it would wait for it).
        blk_freeze_queue_start(d->q);
        // A per-CPU count has no total to compare with zero until it has been switched to atomic
        // mode, which takes a grace period; the flush waits for that.
        ktest::rcu_flush();
        const bool drained = percpu_ref_is_zero(&d->q->usage_counter);
        KT_EXPECT(drained);
        // Undoes the freeze started above whatever the result was, so that teardown begins with a
        // balanced freeze depth.
        blk_mq_unfreeze_queue(d->q);
        if (drained)
            ktd::destroy(d);
    }
}

// Each plugged bio merged at the back counts one merge in its direction's
// statistics group, reads and writes apart.
KTEST(block_mq, plugged_back_merges_count_in_their_direction)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    blk_queue_flag_set(qflag_io_stat, d->q);
    pages p;
    part_io_stats *st = d->gd->whole_part.io_stats;
    const struct {
        u32 op;
        unsigned bios;
    } cases[] = {{req_op_read, 3}, {req_op_write, 2}, {req_op_read, 2}};
    for (const auto &k : cases) {
        // The figures keep growing over the cases on this one disk, so each case copies them and
        // compares differences.
        const part_io_stats before = *st;
        end_record rec[3] = {};
        task_plug plug;
        blk_start_plug(&plug);
        for (unsigned i = 0; i < k.bios; i++)
            submit_async(d, k.op, 8 * i, p.pg, 4096, &rec[i]);
        KT_EXPECT_EQ(plug.rq_count, 1);
        blk_finish_plug(&plug);
        const unsigned g = k.op == req_op_write ? 1 : 0;
        // The first bio starts the request and is no merge: three reads count 2, two writes count
        // 1. The other direction and the third group must not move.
        KT_EXPECT_EQ(st->merges[g] - before.merges[g], (unsigned long)(k.bios - 1));
        KT_EXPECT_EQ(st->merges[1 - g], before.merges[1 - g]);
        KT_EXPECT_EQ(st->merges[2], before.merges[2]);
        for (unsigned i = 0; i < k.bios; i++)
            KT_EXPECT(rec[i].calls == 1 && rec[i].status == blk_sts_ok);
    }
    ktd::destroy(d);
}

KTEST(block_mq, flush_bios_are_neither_plugged_nor_merged_and_nomerges_stops_merging)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.write_cache = c.fua = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    end_record r[6] = {};
    task_plug plug;
    blk_start_plug(&plug);
    submit_async(d, req_op_write, 0, p.pg, 4096, &r[0]);
    // This write starts at sector 8, right where the plugged one ends, and the next one follows it
    // at 16. Both would be candidates for a merge, so the unchanged 4096 bytes of the plugged
    // request show that their flush flags kept them out.
    submit_async(d, req_op_write | op_fua, 8, p.pg, 4096, &r[1]);
    submit_async(d, req_op_write | op_preflush, 16, p.pg, 4096, &r[2]);
    KT_EXPECT_EQ(plug.rq_count, 1);
    request *plugged = list_first_entry(&plug.mq_list, request, queue_link);
    KT_EXPECT_EQ(plugged->data_len, 4096u);
    // Both finish before blk_finish_plug is called, so they did not depend on the plug being sent.
    KT_EXPECT(wait_until([&] { return r[1].calls && r[2].calls; }));
    blk_finish_plug(&plug);
    KT_EXPECT_EQ(r[0].calls, 1u);
    // Contiguous writes merge in the plug, unless merging is off.
    blk_start_plug(&plug);
    submit_async(d, req_op_write, 100, p.pg, 4096, &r[3]);
    submit_async(d, req_op_write, 108, p.pg, 4096, &r[4]);
    KT_EXPECT_EQ(plug.rq_count, 1);
    blk_finish_plug(&plug);
    // The same pattern of neighbouring writes as before, 200 and 208, now stays two requests.
    blk_queue_flag_set(qflag_nomerges, d->q);
    blk_start_plug(&plug);
    submit_async(d, req_op_write, 200, p.pg, 4096, &r[5]);
    submit_async(d, req_op_write, 208, p.pg, 4096, &r[0]);
    KT_EXPECT_EQ(plug.rq_count, 2);
    blk_finish_plug(&plug);
    ktd::destroy(d);
}

KTEST(block_mq, a_busy_driver_sees_the_request_again_at_once_or_after_the_resource_delay)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    end_record r[3] = {};
    // Busy on direct issue: back to the tail of the dispatch list, run again.
    const blk_status_code busy[] = {blk_sts_dev_resource};
    // The script gives the answers to the driver's next calls in order; once it is used up the
    // driver accepts again. One busy answer therefore makes two log entries, both within the
    // submission.
    ktd::script(d, busy);
    submit_async(d, req_op_write, 0, p.pg, 4096, &r[0]);
    KT_EXPECT_EQ(d->nlog, 2u);
    KT_EXPECT_EQ(r[0].calls, 1u);
    // Out of resources with the restart mark set: retried after a tick.
    ktd::log_clear(d);
    // Zero marks the driver as not busy, so the bio is issued directly. The first refusal is that
    // attempt and the second is the run of the dispatch list right after it; the third entry, at
    // least one tick later, succeeds.
    hq(d)->dispatch_busy = 0;
    const blk_status_code twice[] = {blk_sts_resource, blk_sts_resource};
    ktd::script(d, twice);
    submit_async(d, req_op_write, 64, p.pg, 4096, &r[1]);
    KT_EXPECT_EQ(d->nlog, 2u);
    KT_EXPECT_EQ(r[1].calls, 0u);
    KT_EXPECT(wait_until([&] { return r[1].calls == 1; }));
    KT_EXPECT(d->nlog == 3 && d->log[2].when - d->log[1].when >= 1);
    // From the software queues there is no restart mark: retried at once.
    ktd::log_clear(d);
    // A high busy value keeps the bio off the direct path, so it goes through the software queue.
    // The two log entries then carry the same tick.
    hq(d)->dispatch_busy = 16;
    const blk_status_code once[] = {blk_sts_resource};
    ktd::script(d, once);
    submit_async(d, req_op_write, 128, p.pg, 4096, &r[2]);
    KT_EXPECT(wait_until([&] { return r[2].calls == 1; }));
    KT_EXPECT(d->nlog == 2 && d->log[1].when == d->log[0].when);
    ktd::destroy(d);
}

KTEST(block_mq, one_run_hands_over_the_whole_software_queue_unless_the_driver_was_busy)
{
    ktd::config c;
    c.how = ktd::mode::null;
    // Deep enough for 70 requests to wait at once; with fewer tags the submitting loop would block
    // on the stopped queue.
    c.depth = 128;
    c.sectors = 8192;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    end_record r[70] = {};
    blk_mq_hw_queue *h = hq(d);
    blk_mq_stop_hw_queue(h);
    for (int i = 0; i < 70; i++)
        submit_async(d, req_op_write, (u64)i * 16, p.pg, 4096, &r[i]);
    KT_EXPECT_EQ(d->nlog, 0u);
    const u32 runs = h->run, big = h->dispatched[6];
    // The start runs the queue before it returns, so the log is complete on the next line. One
    // more run and one more count in slot 6 show a single hand-over of all 70, and only the last
    // request carries the end mark.
    blk_mq_start_hw_queue(h);
    KT_EXPECT_EQ(d->nlog, 70u);
    KT_EXPECT_EQ(h->run, runs + 1);
    KT_EXPECT_EQ(h->dispatched[6], big + 1);
    KT_EXPECT(d->log[69].last && !d->log[68].last);
    // A busy driver gets them one per call.
    ktd::log_clear(d);
    blk_mq_stop_hw_queue(h);
    for (int i = 0; i < 3; i++)
        submit_async(d, req_op_write, 4000 + (u64)i * 16, p.pg, 4096, &r[i]);
    // Set after the submissions and just before the start, so it governs this run. Three requests
    // then make three hand-overs of one, counted in slot 1, and each is the last of its own batch.
    h->dispatch_busy = 16;
    const u32 ones = h->dispatched[1];
    blk_mq_start_hw_queue(h);
    KT_EXPECT_EQ(d->nlog, 3u);
    KT_EXPECT_EQ(h->dispatched[1], ones + 3);
    KT_EXPECT(d->log[0].last && d->log[1].last && d->log[2].last);
    ktd::destroy(d);
}

KTEST(block_mq, a_zone_busy_answer_sets_one_request_aside_for_the_rest_of_the_run)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    end_record r[3] = {};
    // Stopping the queue collects all three requests first, so that one run meets the refusal with
    // others still behind it.
    blk_mq_stop_hw_queue(hq(d));
    for (int i = 0; i < 3; i++)
        submit_async(d, req_op_write, (u64)i * 16, p.pg, 4096, &r[i]);
    const blk_status_code zone[] = {blk_sts_zone_resource};
    ktd::script(d, zone);
    blk_mq_start_hw_queue(hq(d));
    KT_EXPECT(wait_until([&] { return r[0].calls == 1; }));
    KT_EXPECT_EQ(d->nlog, 4u);
    // The write at 0 is refused and put aside, 16 and 32 still go out in the same run, and 0 comes
    // back as the fourth entry. A refusal that ended the run would show 0 again before 16.
    KT_EXPECT(d->log[0].sector == 0 && d->log[1].sector == 16 && d->log[2].sector == 32 && d->log[3].sector == 0);
    KT_EXPECT(r[1].calls == 1 && r[2].calls == 1);
    ktd::destroy(d);
}

KTEST(block_mq, completions_before_the_softirq_raise_it_once_and_finish_in_order)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    end_record r[2] = {};
    submit_async(d, req_op_write, 0, p.pg, 4096, &r[0]);
    submit_async(d, req_op_write, 64, p.pg, 4096, &r[1]);
    request *r1 = take_held(d), *r2 = take_held(d);
    KT_REQUIRE(r1 && r2);
    const u32 block = 1u << BLOCK_SOFTIRQ;
    bool first_raised, second_raised;
    {
        irq_save_guard guard;
        // With interrupts off the softirq cannot run between these steps. Clearing its pending bit
        // before each completion shows which of the two raises it: the first finds the list empty
        // and raises, the second finds an entry waiting and does not.
        irq_stat.__softirq_pending &= ~block;
        blk_mq_complete_request(r1);
        first_raised = softirq_pending_mask() & block;
        irq_stat.__softirq_pending &= ~block;
        blk_mq_complete_request(r2);
        second_raised = softirq_pending_mask() & block;
    }
    KT_EXPECT(first_raised);
    KT_EXPECT(!second_raised);
    KT_EXPECT_EQ(d->completions, 0u);
    // The pending bit was cleared by hand above, so nothing would run the waiting completions
    // without this raise.
    softirq_raise(BLOCK_SOFTIRQ);
    KT_EXPECT(wait_until([&] { return d->completions == 2; }));
    // The requests are finished in the order in which they were completed, not newest first.
    KT_EXPECT(d->completed[0] == r1 && d->completed[1] == r2);
    KT_EXPECT(r[0].calls == 1 && r[1].calls == 1);
    // Both left the list reinitialised, and the list is empty again.
    KT_EXPECT(list_empty(&r1->done_link) && list_empty(&r2->done_link));
    KT_EXPECT(list_empty(&blk_done_list));
    ktd::destroy(d);
}

KTEST(block_mq, a_polled_request_is_finished_by_the_caller)
{
    // A queue without polling takes the polled flag off at submission.
    for (int i = 0; i < 2; i++) {
        // The first pass has a polling queue, the second does not; the same submission is compared
        // on both.
        const bool poll = i == 0;
        ktd::config c;
        c.how = ktd::mode::null;
        c.poll = poll;
        ktd::disk *d = ktd::create(c);
        KT_REQUIRE(d);
        KT_EXPECT_EQ(blk_queue_flag_test(qflag_poll, d->q), poll);
        d->hold = true;
        pages p;
        end_record r = {};
        submit_async(d, req_op_read | op_hipri, 0, p.pg, 4096, &r);
        request *rq = take_held(d);
        KT_REQUIRE(rq);
        KT_EXPECT_EQ((rq->op_flags & op_hipri) != 0, poll);
        if (poll) {
            // For a polled request the driver's completion runs inside this call, as the count on
            // the next line shows. The other pass ends its request directly, because a completion
            // there would be left to the softirq.
            blk_mq_complete_request(rq);
            KT_EXPECT_EQ(d->completions, 1u);
        } else {
            blk_mq_end_request(rq, blk_sts_ok);
        }
        KT_EXPECT_EQ(r.calls, 1u);
        ktd::destroy(d);
    }
}

// A submitted bio's request sits on the queues a request allocated for the
// same operation gets: reads, writes and polled reads of a disk with three
// maps (the submission maps once, for its merge test and its allocation).
KTEST(block_mq, a_submitted_bio_lands_where_an_allocation_of_its_operation_does)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.poll = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    static const u32 ops[] = {req_op_read, req_op_write, req_op_read | op_hipri};
    for (u32 op : ops) {
        end_record r = {};
        submit_async(d, op, 0, p.pg, 4096, &r);
        request *held = take_held(d);
        KT_REQUIRE(held);
        // The submitted request is still held here, so this is a second, separate request, and
        // equal queues come from the mapping and not from getting the same request back.
        request *alloc = blk_mq_alloc_request(d->q, op, 0);
        KT_REQUIRE(!IS_ERR(alloc));
        KT_EXPECT(held->hw_queue == alloc->hw_queue);
        KT_EXPECT(held->sw_queue == alloc->sw_queue);
        // This request was never started, so it is freed, while the submitted one has a bio to
        // finish and is ended.
        blk_mq_free_request(alloc);
        blk_mq_end_request(held, blk_sts_ok);
        KT_EXPECT_EQ(r.calls, 1u);
    }
    ktd::destroy(d);
}

KTEST(block_mq, an_expired_request_without_a_timeout_handler_gets_a_fresh_deadline)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    end_record r = {};
    submit_async(d, req_op_write, 0, p.pg, 4096, &r);
    // Only looks at the request and leaves it on the held list, so that ktd::release_held can end
    // it later.
    request *rq = list_first_entry(&d->held, request, queue_link);
    KT_EXPECT_EQ(rq->timeout, d->q->request_timeout);
    // Puts the deadline in the past and calls the scan by hand, so the test does not have to wait
    // out the 3000 ticks of the timeout.
    rq->deadline = jiffies - 1;
    blk_mq_timeout_work(&d->q->timeout_work);
    KT_EXPECT_EQ(rq->state, rq_in_flight);
    KT_EXPECT(!(rq->state_flags & rqf::timed_out));
    // A fresh deadline lies 3000 ticks ahead; 2900 leaves room for ticks that pass during the
    // scan.
    KT_EXPECT(time_after(rq->deadline, jiffies + 2900));
    KT_EXPECT(timer_pending(&d->q->timeout_timer));
    ktd::release_held(d);
    // With nothing in flight the scan leaves the timer unset.
    timer_delete_sync(&d->q->timeout_timer);
    blk_mq_timeout_work(&d->q->timeout_work);
    KT_EXPECT(!timer_pending(&d->q->timeout_timer));
    ktd::destroy(d);
}

KTEST_REPORTS(block_mq, an_unknown_timeout_answer_warns_once_and_rearms)
{
    ktd::config c;
    c.how = ktd::mode::null;
    // An answer outside those the timeout code knows. The handler is still called once, and the
    // request is treated as if it had asked for more time.
    c.timeout_answer = 2;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    end_record r = {};
    submit_async(d, req_op_write, 0, p.pg, 4096, &r);
    request *rq = list_first_entry(&d->held, request, queue_link);
    rq->deadline = jiffies - 1;
    // The expected warning has to be announced before the scan that causes it.
    KT_EXPECT_WARNING_FROM("block/blk-timeout.cpp");
    blk_mq_timeout_work(&d->q->timeout_work);
    KT_EXPECT_EQ(d->timeouts, 1u);
    KT_EXPECT(time_after(rq->deadline, jiffies + 2900));
    ktd::release_held(d);
    ktd::destroy(d);
}

KTEST(block_mq, aborting_a_completed_request_does_nothing)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.timeout_answer = blk_eh_reset_timer;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    end_record r = {};
    submit_async(d, req_op_write, 0, p.pg, 4096, &r);
    request *rq = list_first_entry(&d->held, request, queue_link);
    // Sets the state by hand to that of a request whose completion won the race against the abort.
    // The driver's timeout handler must then not be called.
    WRITE_ONCE(rq->state, rq_complete);
    blk_abort_request(rq);
    (void)flush_work(&d->q->timeout_work);
    KT_EXPECT_EQ(d->timeouts, 0u);
    // The same abort on a request in flight does reach the handler, which shows that the zero
    // above was due to the state. The state must also be right again for the request to be ended
    // below.
    WRITE_ONCE(rq->state, rq_in_flight);
    blk_abort_request(rq);
    (void)flush_work(&d->q->timeout_work);
    KT_EXPECT_EQ(d->timeouts, 1u);
    ktd::release_held(d);
    ktd::destroy(d);
}

KTEST(block_mq, nested_freezes_need_as_many_unfreezes)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    blk_mq_freeze_queue(d->q);
    blk_mq_freeze_queue(d->q);
    // Entering without waiting fails at once on a frozen queue; a waiting entry would sleep here
    // for good, as this same thread does the unfreezing.
    KT_EXPECT_EQ(queue_usage_enter(d->q, blk_mq_req_nowait), -EBUSY);
    blk_mq_unfreeze_queue(d->q);
    KT_EXPECT_EQ(queue_usage_enter(d->q, blk_mq_req_nowait), -EBUSY);
    blk_mq_unfreeze_queue(d->q);
    KT_EXPECT_EQ(queue_usage_enter(d->q, blk_mq_req_nowait), 0);
    // Gives back the entry just taken. Left in use, it would keep a later freeze of the queue from
    // finishing.
    queue_usage_exit(d->q);
    ktd::destroy(d);
}

KTEST_REPORTS(block_mq, an_unfreeze_without_a_freeze_warns_once)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    KT_EXPECT_WARNING_FROM("block/blk-mq.cpp");
    blk_mq_unfreeze_queue(d->q);
    KT_EXPECT_EQ(d->q->freeze_depth, -1);
    // The depth stays at -1 after the warning. It is put back to zero by hand so that later
    // freezes and unfreezes of the queue balance again.
    d->q->freeze_depth = 0;
    ktd::destroy(d);
}

KTEST(block_mq, the_first_adaptive_poll_installs_statistics_and_does_not_sleep)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.poll = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    // Zero selects the adaptive wait, which needs figures of earlier polls. None exist yet, so the
    // first poll turns their collection on and goes on without sleeping.
    d->q->poll_delay_ns = 0;
    pages p;
    end_record r = {};
    blk_qc cookie = submit_async(d, req_op_read | op_hipri, 0, p.pg, 4096, &r);
    KT_EXPECT(blk_qc_valid(cookie));
    KT_EXPECT(!blk_queue_flag_test(qflag_poll_stats, d->q));
    // The poll itself finishes the held read and reports one completion, which is why no release
    // follows.
    KT_EXPECT_EQ(blk_poll(d->q, cookie, false), 1);
    KT_EXPECT(blk_queue_flag_test(qflag_poll_stats, d->q));
    KT_EXPECT(!list_empty(&d->q->stats->callbacks));
    KT_EXPECT_EQ(hq(d)->poll_invoked, 1u);
    KT_EXPECT_EQ(r.calls, 1u);
    ktd::destroy(d);
}

KTEST(block_mq, preflush_and_fua_run_as_the_cache_and_fua_support_ask)
{
    KT_SCRATCH(char, buf, [4096]);
    ktd::config c;
    c.how = ktd::mode::null;
    c.write_cache = c.fua = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_write | op_preflush | op_fua, 0, buf, 4096), 0);
    // A device that knows FUA needs two requests: the flush, then the write with op_fua kept. The
    // preflush bit is gone from the write because that part is already done.
    KT_EXPECT_EQ(d->nlog, 2u);
    KT_EXPECT(op_code(d->log[0].op_flags) == req_op_flush && (d->log[0].op_flags & op_preflush));
    KT_EXPECT(op_code(d->log[1].op_flags) == req_op_write && (d->log[1].op_flags & op_fua) &&
              !(d->log[1].op_flags & op_preflush));
    ktd::destroy(d);

    c.fua = false;
    d = ktd::create(c);
    KT_REQUIRE(d);
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_write | op_preflush | op_fua, 0, buf, 4096), 0);
    // Without FUA the write goes out plain and a second flush after it takes over the duty, three
    // requests in the order flush, write, flush.
    KT_EXPECT_EQ(d->nlog, 3u);
    KT_EXPECT(op_code(d->log[0].op_flags) == req_op_flush);
    KT_EXPECT(op_code(d->log[1].op_flags) == req_op_write && !(d->log[1].op_flags & (op_fua | op_preflush)));
    KT_EXPECT(op_code(d->log[2].op_flags) == req_op_flush);
    ktd::destroy(d);
}

KTEST(block_mq, preflushes_queued_behind_a_flush_share_the_next_one)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.write_cache = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    end_record r[12] = {};
    // Counts over the whole log, so the numbers below are totals since the disk was created.
    auto flushes = [&] {
        unsigned n = 0;
        for (unsigned i = 0; i < d->nlog; i++)
            n += op_code(d->log[i].op_flags) == req_op_flush;
        return n;
    };
    submit_async(d, req_op_write | op_preflush, 0, p.pg, 4096, &r[0]);
    // The first flush is stopped at the driver. The ten writes sent next arrive while it is in
    // flight, too late to be covered by it.
    KT_EXPECT(wait_until([&] { return d->nheld == 1; }));
    KT_EXPECT_EQ(flushes(), 1u);
    for (int i = 1; i <= 10; i++)
        submit_async(d, req_op_write | op_preflush, (u64)i * 16, p.pg, 4096, &r[i]);
    (void)schedule_timeout_uninterruptible(2);
    // Two ticks pass to give a second flush the chance to appear; the single entry shows that the
    // ten are waiting.
    KT_EXPECT_EQ(d->nlog, 1u);
    // The flush ends: the first write's data goes out; the others wait for
    // it, the data that will soon need a flush of its own.
    ktd::release_held(d);
    KT_EXPECT(wait_until([&] { return d->nheld == 1; }));
    KT_EXPECT_EQ(d->nlog, 2u);
    KT_EXPECT_EQ(op_code(d->log[1].op_flags), req_op_write);
    // Past the pending timeout the next flush goes out with data in flight.
    flush_sequencer *fs = hq(d)->flush;
    // Moves the start of the wait 501 ticks back, so the timeout is over without the test sleeping
    // through it. The next submission makes the sequencer look again, and the driver then holds
    // the first write and the second flush.
    fs->pending_since = jiffies - 501;
    submit_async(d, req_op_write | op_preflush, 11 * 16, p.pg, 4096, &r[11]);
    KT_EXPECT(wait_until([&] { return d->nheld == 2; }));
    KT_EXPECT_EQ(flushes(), 2u);
    ktd::release_held(d);
    // The second flush served the ten waiting writes and the twelfth one together: 11 writes are
    // now held and the total is still two flushes for 12 bios.
    KT_EXPECT(wait_until([&] { return d->nheld == 11; }));
    KT_EXPECT_EQ(flushes(), 2u);
    ktd::release_held(d);
    bool all = true;
    for (auto &e : r)
        all = all && e.calls == 1 && e.status == blk_sts_ok;
    KT_EXPECT(all);
    ktd::destroy(d);
}

KTEST(block_mq, a_flush_sequence_request_inserted_at_the_tail_goes_first)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    request *r0 = blk_mq_alloc_request(d->q, req_op_write, 0);
    request *r1 = blk_mq_alloc_request(d->q, req_op_write, 0);
    KT_REQUIRE(!IS_ERR(r0) && !IS_ERR(r1));
    // The stopped queue leaves both requests on the dispatch list, so their order can be read.
    blk_mq_stop_hw_queue(hq(d));
    insert_dispatch(r0, false, false);
    r1->state_flags |= rqf::in_flush_seq;
    // The arguments ask for the tail, behind r0. The flush-sequence flag overrides that, because a
    // request of a running flush sequence must not wait behind ordinary ones.
    sched_insert(r1, false, false, false);
    KT_EXPECT(list_first_entry(&hq(d)->dispatch, request, queue_link) == r1);
    list_del_init(&r0->queue_link);
    list_del_init(&r1->queue_link);
    // Both requests are unlinked and the borrowed flag is cleared before they are freed. The queue
    // is started only afterwards, or it would dispatch requests that carry no bio.
    r1->state_flags &= ~rqf::in_flush_seq;
    blk_mq_free_request(r0);
    blk_mq_free_request(r1);
    blk_mq_start_hw_queue(hq(d));
    ktd::destroy(d);
}

// A read's bio stamp and its request's start are one clock read, and the
// disk's figures at its end come from that start.
KTEST(block_mq, disk_statistics_come_right_from_the_submission_clock_read)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    blk_queue_flag_set(qflag_io_stat, d->q);
    d->hold = true;
    pages p;
    part_io_stats *st = d->gd->whole_part.io_stats;
    const part_io_stats before = *st;
    end_record a = {};
    const u64 t0 = ktime_get_ns();
    submit_async(d, req_op_read, 8, p.pg, 4096, &a);
    const u64 t1 = ktime_get_ns();
    request *rq = take_held(d);
    KT_REQUIRE(rq && rq->bio);
    KT_EXPECT(rq->start_time_ns > t0 && rq->start_time_ns < t1);
    // The stamp keeps only the low bits of the time, so the request's start is masked the same way
    // before they are compared.
    KT_EXPECT_EQ(rq->bio->issue_stamp & bio_stamp_time_mask, rq->start_time_ns & bio_stamp_time_mask);
    KT_EXPECT_EQ((rq->bio->issue_stamp >> bio_stamp_size_shift) & 0xfff, 8u);
    const u64 start = rq->start_time_ns;
    const u64 t2 = ktime_get_ns();
    blk_mq_end_request(rq, blk_sts_ok);
    const u64 t3 = ktime_get_ns();
    KT_EXPECT_EQ(a.calls, 1u);
    KT_EXPECT_EQ(st->ios[0] - before.ios[0], 1ul);
    KT_EXPECT_EQ(st->sectors[0] - before.sectors[0], 8ul);
    const u64 took = st->nsecs[0] - before.nsecs[0];
    // The end is read somewhere between t2 and t3, so the recorded duration must lie between t2 -
    // start and t3 - start. A duration counted from any later clock read could fall below the
    // lower bound.
    KT_EXPECT(took >= t2 - start && took <= t3 - start);
    KT_EXPECT_EQ(st->ios[1], before.ios[1]);
    ktd::destroy(d);
}

// A freed request takes the restart mark it finds (and runs the queue);
// without one, nothing sets it.
KTEST(block_mq, a_freed_request_takes_the_restart_mark_it_finds)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    blk_mq_hw_queue *h = d->q->hw_queues[0];
    request *rq = blk_mq_alloc_request(d->q, req_op_read, 0);
    KT_REQUIRE(!IS_ERR(rq));
    blk_mq_free_request(rq);
    // A plain allocation and free must leave the mark clear; only then does the second half show
    // that the free takes a mark set by someone else.
    KT_EXPECT(!hctx_state_test(h, hq_sched_restart));
    rq = blk_mq_alloc_request(d->q, req_op_read, 0);
    KT_REQUIRE(!IS_ERR(rq));
    hctx_state_set(h, hq_sched_restart);
    blk_mq_free_request(rq);
    KT_EXPECT(!hctx_state_test(h, hq_sched_restart));
    ktd::destroy(d);
}

// A bio issued directly returns its request's cookie: the hardware
// queue's number and the driver tag.
KTEST(block_mq, a_directly_issued_bio_returns_its_requests_cookie)
{
    ktd::config c;
    c.how = ktd::mode::null;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    d->hold = true;
    pages p;
    // The requests are kept out of the held list until all three are checked, so that each
    // take_held returns the newest bio's request.
    request *rqs[3];
    for (unsigned i = 0; i < 3; i++) {
        bio *b = ktd::make_bio(d, req_op_read, 8 * i, 4096, p.pg);
        const blk_qc qc = submit_bio(b);
        // Each is still held: the next bio takes another tag.
        request *rq = rqs[i] = take_held(d);
        KT_REQUIRE(rq);
        KT_EXPECT(blk_qc_valid(qc) && !blk_qc_is_sched(qc));
        KT_EXPECT_EQ(blk_qc_tag(qc), (unsigned)rq->tag);
        KT_EXPECT_EQ(blk_qc_queue(qc), rq->hw_queue->queue_num);
    }
    KT_EXPECT(rqs[0]->tag != rqs[1]->tag && rqs[1]->tag != rqs[2]->tag);
    for (request *rq : rqs) {
        // take_held removed both the link and the count, so both are restored here;
        // ktd::release_held can then end the three reads and free their tags before teardown.
        list_add_tail(&rq->queue_link, &d->held);
        d->nheld++;
    }
    ktd::release_held(d);
    ktd::destroy(d);
}

// Contiguous plugged writes join the plug's request only within their
// class: metadata and swap I/O together, plain I/O apart from them. A
// pair of the same bits and a metadata-swap pair end alike: one request
// of both bios, its size, segments and one merge counted.
KTEST(block_mq, plugged_writes_merge_only_within_their_class)
{
    // All 16 ordered pairs are tried, each on a new disk. Ten end as one request: plain with
    // plain, and the nine pairs in which both have a flag. The six that pair plain with flagged
    // stay apart.
    const u32 flags[] = {0, op_meta, op_swap, op_meta | op_swap};
    for (u32 first : flags)
        for (u32 second : flags) {
            ktd::config c;
            c.how = ktd::mode::null;
            ktd::disk *d = ktd::create(c);
            KT_REQUIRE(d);
            blk_queue_flag_set(qflag_io_stat, d->q);
            part_io_stats *st = d->gd->whole_part.io_stats;
            const unsigned long merges = st->merges[1];
            // Compares only whether there are flags at all, not which: op_meta and op_swap give 0
            // == 0 and join, 0 and op_meta give 1 == 0 and do not.
            const bool joined = !first == !second;
            pages p;
            end_record rec[2] = {};
            task_plug plug;
            blk_start_plug(&plug);
            submit_async(d, req_op_write | first, 0, p.pg, 4096, &rec[0]);
            submit_async(d, req_op_write | second, 8, p.pg, 4096, &rec[1]);
            KT_EXPECT_EQ(plug.rq_count, joined ? 1 : 2);
            // The newest request is the merged one when the bios joined and the second bio's own
            // otherwise, so the same checks of size and segments fit both outcomes.
            request *rq = list_last_entry(&plug.mq_list, request, queue_link);
            KT_EXPECT_EQ(rq->data_len, joined ? 8192u : 4096u);
            KT_EXPECT_EQ(rq->phys_segments, joined ? 2 : 1);
            // A joined request has two different bios at its ends with the chain closed after the
            // second; a single bio is both the first and the last.
            KT_EXPECT(joined ? rq->bio != rq->biotail && rq->biotail->next == nullptr : rq->bio == rq->biotail);
            KT_EXPECT_EQ(st->merges[1] - merges, joined ? 1ul : 0ul);
            blk_finish_plug(&plug);
            KT_EXPECT_EQ(d->nlog, !first == !second ? 1u : 2u);
            KT_EXPECT(rec[0].calls == 1 && rec[1].calls == 1);
            ktd::destroy(d);
        }
}
