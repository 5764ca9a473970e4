// Bio submission: the checks against the device, partition remapping,
// read-only devices, flushes without a cache, unsupported operations,
// stacked drivers, plugs and the completion of requests by bytes.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/ktest.h>
#include <morvu/mmzone.h>
#include <morvu/sched.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "ktest_block.h"
#include "ktest_rcu.h"
#include "../../block/blk.h"

using ktest_block::log_seq;
using ktest_block::pages;

namespace {

struct end_record {
    unsigned calls;
    blk_status_code status;
    u16 flags;
};

void record_end_io(bio *b)
{
    auto *r = static_cast<end_record *>(b->private_data);
    r->calls++;
    r->status = b->status;
    r->flags = b->flags;
}

bio *data_bio(block_device *bdev, u32 op, u64 sector, page *pg, unsigned len, end_record *rec)
{
    bio *b = bio_alloc(GFP_KERNEL, 1);
    bio_set_device(b, bdev);
    b->opf = op;
    b->iter.sector = sector;
    if (len)
        (void)bio_add_page(b, pg, len, 0);
    if (rec) {
        b->private_data = rec;
        b->end_io = record_end_io;
    }
    return b;
}

} // namespace

KTEST(block_submit, the_end_of_the_device_is_checked_once_and_reported)
{
    ktd::config c;
    c.sectors = 100;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    char buf[512] = {1};
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_write, 99, buf, 512), 0);
    // The report is rate-limited: start from a fresh limit, whatever other
    // refusals used of it, and leave it as it was.
    const ratelimit_record limit_before = blk_bad_sector_rs;
    ratelimit_state_init(&blk_bad_sector_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    u64 seq = log_seq();
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_write, 100, buf, 512), -EIO);
    blk_bad_sector_rs = limit_before;
    KT_EXPECT_EQ(ktest_log_count(seq, "attempt to access beyond end of device"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "ktd0: rw=2049, want=101, limit=100"), 1);
    KT_EXPECT_EQ(d->nlog, 1u);
    ktd::destroy(d);
}

// The end test at its edges on the whole disk and two partitions, the
// one-word test's neighbours among them: a start or a sum at or past 2^32,
// a sum that wraps past 2^64, a bio longer than the partition.
KTEST(block_submit, bios_at_the_edges_of_the_device_and_its_partitions)
{
    ktd::config c;
    c.sectors = 4096;
    c.parts[0] = {100, 100, false};
    c.parts[1] = {2048, 4, false};
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    KT_REQUIRE(p.pg);
    const struct {
        int bdev; // 0 the whole disk, else the partition's number
        u64 sector;
        unsigned len;
        bool fits;
    } cases[] = {
        {0, 4088, 4096, true},
        {0, 4089, 4096, false},
        {0, 4095, 512, true},
        {0, 4096, 512, false},
        {0, 0xffffffffull, 512, false},
        {0, 0xfffffffcull, 4096, false},
        {0, 1ull << 32, 512, false},
        {0, ~0ull - 3, 4096, false},
        {1, 92, 4096, true},
        {1, 93, 4096, false},
        {1, 0xffffff9cull, 512, false},
        {1, (1ull << 32) + 10, 512, false},
        {2, 0, 2048, true},
        {2, 1, 2048, false},
        {2, 0, 4096, false},
    };
    const u64 starts[] = {0, 100, 2048};
    // The refusals' reports leave the rate limit as other cases find it.
    const ratelimit_record limit_before = blk_bad_sector_rs;
    for (const auto &k : cases) {
        end_record rec = {};
        const unsigned before = d->nlog;
        block_device *bdev = k.bdev ? &d->part_bdev[k.bdev - 1] : &d->bdev;
        bio *b = data_bio(bdev, req_op_read, k.sector, p.pg, k.len, &rec);
        submit_bio(b);
        KT_EXPECT_EQ(rec.calls, 1u);
        bio_put(b);
        KT_EXPECT_EQ(rec.status, k.fits ? blk_sts_ok : blk_sts_ioerr);
        KT_EXPECT_EQ(d->nlog, before + (k.fits ? 1u : 0u));
        if (k.fits && d->nlog > before)
            KT_EXPECT_EQ(d->log[d->nlog - 1].sector, starts[k.bdev] + k.sector);
    }
    blk_bad_sector_rs = limit_before;
    ktd::destroy(d);
}

KTEST(block_submit, a_partition_bio_reaches_the_driver_remapped_to_the_whole_disk)
{
    ktd::config c;
    c.sectors = 4096;
    c.parts[0] = {100, 100, false};
    c.parts[1] = {2048, 1000, false};
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p;
    end_record rec = {};
    bio *b = data_bio(&d->part_bdev[1], req_op_write, 10, p.pg, 4096, &rec);
    KT_EXPECT_EQ(b->partno, 2);
    submit_bio(b);
    KT_EXPECT_EQ(rec.calls, 1u);
    KT_EXPECT_EQ(d->nlog, 1u);
    KT_EXPECT_EQ(d->log[0].sector, 2058ull);
    KT_EXPECT_EQ(b->partno, 0);
    bio_put(b);
    ktd::destroy(d);
}

KTEST(block_submit, a_write_to_a_read_only_partition_is_refused_and_leaves_the_data)
{
    ktd::config c;
    c.sectors = 1024;
    c.parts[0] = {100, 100, false};
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    char old[512], fresh[512], back[512];
    memset(old, 'o', sizeof(old));
    memset(fresh, 'n', sizeof(fresh));
    KT_EXPECT_EQ(ktd::rw(&d->part_bdev[0], req_op_write, 0, old, 512), 0);
    d->gd->part_table->part[1]->policy = 1;
    u64 seq = log_seq();
    KT_EXPECT_EQ(ktd::rw(&d->part_bdev[0], req_op_write, 0, fresh, 512), -EIO);
    KT_EXPECT_EQ(ktest_log_count(seq, "Trying to write to read-only block-device ktd0p1 (partno 1)"), 1);
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_read, 100, back, 512), 0);
    KT_EXPECT(!memcmp(back, old, 512));
    // An empty flush passes silently.
    seq = log_seq();
    end_record rec = {};
    bio *f = data_bio(&d->part_bdev[0], req_op_write | op_preflush, 0, nullptr, 0, &rec);
    submit_bio(f);
    KT_EXPECT_EQ(rec.calls, 1u);
    KT_EXPECT_EQ(rec.status, blk_sts_ok);
    KT_EXPECT_EQ(ktest_log_count(seq, "Trying to write"), 0);
    bio_put(f);
    ktd::destroy(d);
}

// Each also counts as page-in or page-out what it carries: a read or write
// its sectors, a write-same one logical block, a discard or flush nothing.
KTEST(block_submit, flushes_without_a_cache_end_at_once_and_unsupported_operations_fail)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    const unsigned long in0 = vm_event_states[PGPGIN], out0 = vm_event_states[PGPGOUT];
    KT_EXPECT_EQ(blkdev_issue_flush(&d->bdev, GFP_KERNEL), 0);
    KT_EXPECT_EQ(d->nlog, 0u);
    bio *b = bio_alloc(GFP_KERNEL, 0);
    bio_set_device(b, &d->bdev);
    b->opf = req_op_discard;
    b->iter.size = 4096;
    KT_EXPECT_EQ(submit_bio_wait(b), -EOPNOTSUPP);
    bio_put(b);
    KT_EXPECT_EQ(vm_event_states[PGPGIN] - in0, 0ul);
    KT_EXPECT_EQ(vm_event_states[PGPGOUT] - out0, 0ul);
    pages p;
    KT_REQUIRE(p.pg);
    // A bio to punt from the root group is submitted at once and counted
    // as any other. With the dump on, each bio that counts is reported with
    // its count; one that carries nothing is neither counted nor reported.
    const unsigned long same = d->q->limits.logical_block_size >> 9;
    const struct {
        u32 op;
        unsigned len;
        bool dump;
        unsigned long in, out;
    } counted[] = {
        {req_op_read, 4096, false, 8, 0},
        {req_op_write, 4096, false, 0, 8},
        {req_op_write_same, 4096, false, 0, same},
        {req_op_read | op_cgroup_punt, 4096, false, 8, 0},
        {req_op_write | op_cgroup_punt, 4096, true, 0, 8},
        {req_op_read, 4096, true, 8, 0},
        {req_op_write, 4096, true, 0, 8},
        {req_op_write_same, 4096, true, 0, same},
        {req_op_write | op_preflush, 0, true, 0, 0},
    };
    for (const auto &k : counted) {
        const unsigned long in = vm_event_states[PGPGIN], out = vm_event_states[PGPGOUT];
        const u64 seq = log_seq();
        block_dump = k.dump;
        b = data_bio(&d->bdev, k.op, 0, p.pg, k.len, nullptr);
        (void)submit_bio_wait(b);
        block_dump = 0;
        KT_EXPECT(!(b->opf & op_cgroup_punt));
        bio_put(b);
        KT_EXPECT_EQ(vm_event_states[PGPGIN] - in, k.in);
        KT_EXPECT_EQ(vm_event_states[PGPGOUT] - out, k.out);
        char want[64];
        snprintf(want, sizeof(want), "%s block 0 on %s (%lu sectors)", op_is_write(k.op) ? "WRITE" : "READ",
                 d->gd->disk_name, k.in + k.out);
        KT_EXPECT_EQ(ktest_log_count(seq, want), k.dump && k.len ? 1 : 0);
        KT_EXPECT_EQ(ktest_log_count(seq, " block 0 on "), k.dump && k.len ? 1 : 0);
    }
    const unsigned nlog = d->nlog;
    b = bio_alloc(GFP_KERNEL, 0);
    bio_set_device(b, &d->bdev);
    b->opf = req_op_zone_reset;
    KT_EXPECT_EQ(submit_bio_wait(b), -EOPNOTSUPP);
    bio_put(b);
    KT_EXPECT_EQ(d->nlog, nlog);
    ktd::destroy(d);
}

KTEST_REPORTS(block_submit, a_status_past_the_table_warns_once_and_maps_to_eio)
{
    KT_EXPECT_WARNING_FROM("block/blk-core.cpp");
    KT_EXPECT_EQ(blk_status_to_errno(17), -EIO);
    KT_EXPECT_EQ(blk_status_to_errno(17), -EIO);
    KT_EXPECT_EQ(blk_status_to_errno(14), 0);
}

namespace {

// A stacked disk: its submit operation sends two bios to the disk below
// and one to itself, and notes when it ran.
struct stacked {
    ktd::disk *lower;
    gendisk *gd;
    request_queue *q;
    block_device bdev;
    bool in_submit;
    bool nested;
    bool top_stamped;
    u32 self_seq;
    u32 submit_exit_seq;
    bio *top;
    pages buf{1};
};
stacked *stack_of;

void free_lower_bio(bio *b) { bio_put(b); }

blk_qc stacked_submit(bio *b)
{
    stacked *s = stack_of;
    if (s->in_submit)
        s->nested = true;
    s->in_submit = true;
    if (b == s->top) {
        // The driver's own submission gets the bio stamped and traced.
        s->top_stamped = (b->issue_stamp & bio_stamp_time_mask) && bio_flagged(b, bio_flag_trace_completion);
        for (int i = 0; i < 2; i++) {
            bio *l = bio_alloc(GFP_KERNEL, 1);
            bio_set_device(l, &s->lower->bdev);
            l->opf = req_op_write;
            l->iter.sector = (u64)i * 64;
            (void)bio_add_page(l, s->buf.pg, 4096, 0);
            l->end_io = free_lower_bio;
            submit_bio_noacct(l);
        }
        bio *self = bio_alloc(GFP_KERNEL, 0);
        bio_set_device(self, &s->bdev);
        self->opf = req_op_write | op_preflush;
        self->end_io = free_lower_bio;
        submit_bio_noacct(self);
        s->submit_exit_seq = ktd::next_seq();
    } else {
        s->self_seq = ktd::next_seq();
    }
    s->in_submit = false;
    bio_endio(b);
    return blk_qc_none;
}

constexpr blk_disk_ops stacked_ops = {.submit_bio = stacked_submit,
                                      .open = nullptr,
                                      .release = nullptr,
                                      .rw_page = nullptr,
                                      .ioctl = nullptr,
                                      .compat_ioctl = nullptr,
                                      .check_events = nullptr,
                                      .unlock_native_capacity = nullptr,
                                      .revalidate = nullptr,
                                      .getgeo = nullptr,
                                      .read_only_set = nullptr,
                                      .swap_slot_free_notify = nullptr,
                                      .report_zones = nullptr,
                                      .devnode = nullptr,
                                      .owner = nullptr,
                                      .pr_ops = nullptr};

} // namespace

KTEST(block_submit, a_stacked_driver_sees_lower_bios_run_first_and_never_nested)
{
    ktd::config c;
    ktd::disk *lower = ktd::create(c);
    KT_REQUIRE(lower);
    stacked s;
    s.lower = lower;
    s.in_submit = s.nested = s.top_stamped = false;
    s.self_seq = s.submit_exit_seq = 0;
    s.q = blk_alloc_queue(-1);
    s.gd = ktd::make_gendisk(s.q, 2048, "kts0", nullptr);
    s.gd->ops = &stacked_ops;
    blk_queue_write_cache(s.q, true, false);
    ktd::bdev_init(&s.bdev, s.gd, 0);
    stack_of = &s;
    end_record rec = {};
    s.top = bio_alloc(GFP_KERNEL, 0);
    bio_set_device(s.top, &s.bdev);
    s.top->opf = req_op_write | op_preflush;
    s.top->private_data = &rec;
    s.top->end_io = record_end_io;
    submit_bio(s.top);
    KT_EXPECT_EQ(rec.calls, 1u);
    KT_EXPECT(!s.nested);
    KT_EXPECT(s.top_stamped);
    KT_EXPECT_EQ(lower->nlog, 2u);
    KT_EXPECT(lower->log[0].seq > s.submit_exit_seq);
    KT_EXPECT(s.self_seq > lower->log[1].seq);
    bio_put(s.top);
    blk_cleanup_queue(s.q);
    ktd::free_gendisk(s.gd);
    ktd::destroy(lower);
}

KTEST(block_submit, a_nested_plug_keeps_the_outer_one_and_a_foreign_finish_does_nothing)
{
    task_struct *t = get_current();
    task_plug outer, inner;
    blk_start_plug(&outer);
    blk_start_plug(&inner);
    KT_EXPECT(t->plug == &outer);
    blk_finish_plug(&inner);
    KT_EXPECT(t->plug == &outer);
    blk_finish_plug(&outer);
    KT_EXPECT(t->plug == nullptr);
}

KTEST(block_submit, completing_bytes_ends_the_covered_bios_and_advances_the_next)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    request *rq = blk_mq_alloc_request(d->q, req_op_write, 0);
    KT_REQUIRE(!IS_ERR(rq));
    KT_EXPECT_EQ(rq->sector, ~0ull);
    KT_EXPECT_EQ(rq->data_len, 0u);
    pages p(1);
    end_record r1 = {}, r2 = {};
    bio *b1 = data_bio(&d->bdev, req_op_write, 0, p.pg, 2048, &r1);
    bio *b2 = data_bio(&d->bdev, req_op_write, 4, p.pg + 1, 4096, &r2);
    rq->bio = b1;
    b1->next = b2;
    rq->biotail = b2;
    rq->sector = 0;
    rq->data_len = 6144;
    KT_EXPECT(blk_update_request(rq, blk_sts_ok, 4096));
    KT_EXPECT_EQ(r1.calls, 1u);
    KT_EXPECT_EQ(r2.calls, 0u);
    KT_EXPECT(rq->bio == b2);
    KT_EXPECT_EQ(b2->iter.size, 2048u);
    KT_EXPECT_EQ(rq->data_len, 2048u);
    KT_EXPECT_EQ(rq->sector, 8ull);
    KT_EXPECT(!blk_update_request(rq, blk_sts_ok, 2048));
    KT_EXPECT_EQ(r2.calls, 1u);
    blk_mq_free_request(rq);
    bio_put(b1);
    bio_put(b2);
    ktd::destroy(d);
}

// A bio enters a live queue with one reference it gives back at the end;
// a queue let in only for power management, and a frozen one, turn a bio
// that may not wait away quietly with the reference given back. The same
// answers whether the queue counts per CPU (a registered disk's) or in
// atomic mode.
KTEST(block_submit, queue_entry_refuses_gated_queues_and_leaves_the_count_whole)
{
    static const bool modes[] = {false, true};
    for (bool registered : modes) {
        ktd::config c;
        c.register_disk = registered;
        ktd::disk *d = ktd::create(c);
        KT_REQUIRE(d);
        request_queue *q = d->q;
        // A registered disk's device lives in the bdev file system: the
        // case's own one on the same disk serves for both.
        block_device bdev{};
        ktd::bdev_init(&bdev, d->gd, 0);
        KT_EXPECT_EQ(!(q->usage_counter.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD), registered);
        pages pg;
        KT_REQUIRE(pg.pg);
        KT_REQUIRE(blk_queue_flag_test(qflag_nowait, q));
        enum { live, pm_only, frozen };
        static const int states[] = {live, pm_only, frozen, live};
        for (int state : states) {
            if (state == pm_only)
                blk_set_pm_only(q);
            else if (state == frozen)
                blk_freeze_queue_start(q);
            const unsigned logged = d->nlog;
            end_record rec = {};
            bio *b = data_bio(&bdev, req_op_write | op_nowait, 8, pg.pg, 4096, &rec);
            submit_bio(b);
            if (state == live) {
                KT_EXPECT_EQ(d->nlog, logged + 1);
            } else {
                KT_EXPECT_EQ(rec.calls, 1u);
                KT_EXPECT_EQ(rec.status, blk_sts_again);
                KT_EXPECT(rec.flags & (1u << bio_flag_quiet));
                KT_EXPECT_EQ(d->nlog, logged);
            }
            bio_put(b);
            if (state == pm_only)
                blk_clear_pm_only(q);
            else if (state == frozen)
                blk_mq_unfreeze_queue(q);
        }
        KT_EXPECT_EQ(!(q->usage_counter.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD), registered);
        // Every entry gave its reference back: a freeze finds the count at
        // zero (a disk left with a reference is not torn down: it would
        // wait for it).
        blk_freeze_queue_start(q);
        ktest::rcu_flush();
        const bool drained = percpu_ref_is_zero(&q->usage_counter);
        KT_EXPECT(drained);
        blk_mq_unfreeze_queue(q);
        if (drained)
            ktd::destroy(d);
    }
}

// A bio past the queue's size limit is cut at submission: the pieces
// queued behind the first run in order, each its own request, and the bio
// ends once, when the last piece has.
KTEST(block_submit, a_bio_past_the_size_limit_runs_as_pieces_in_order)
{
    ktd::config c;
    c.max_hw_sectors = 8;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages p(2);
    KT_REQUIRE(p.pg);
    for (unsigned i = 0; i < 4; i++)
        memset(p.mem(i), 'a' + (int)i, 4096);
    static constexpr u32 ops[] = {req_op_write, req_op_read};
    for (const u32 op : ops) {
        if (op == req_op_read)
            memset(p.mem(0), 0, 4 * 4096);
        const unsigned before = d->nlog;
        end_record rec = {};
        bio *b = data_bio(&d->bdev, op, 16, p.pg, 4 * 4096, &rec);
        KT_EXPECT_EQ(b->iter.size, 4u * 4096);
        submit_bio(b);
        KT_EXPECT_EQ(rec.calls, 1u);
        KT_EXPECT_EQ(rec.status, blk_sts_ok);
        bio_put(b);
        KT_EXPECT_EQ(d->nlog - before, 4u);
        for (unsigned i = 0; i < 4 && before + i < d->nlog; i++) {
            KT_EXPECT_EQ(d->log[before + i].sector, 16 + 8ull * i);
            KT_EXPECT_EQ(d->log[before + i].len, 4096u);
            KT_EXPECT_EQ(op_code(d->log[before + i].op_flags), op);
        }
    }
    for (unsigned i = 0; i < 4; i++)
        KT_EXPECT_EQ(p.mem(i)[4095], (char)('a' + i));
    ktd::destroy(d);
}

namespace {
int ref_releases;
void count_ref_release(percpu_ref *) { ref_releases++; }
} // namespace

// The block layer's references (queue entry, groups, partitions) change a
// per-CPU counter by one reservation pair: in each mode (per-CPU, atomic,
// killed with references still held) every step moves the count by one,
// and the last drop of a killed count releases it once.
KTEST(block_submit, block_reference_steps_count_in_every_mode)
{
    enum { percpu, atomic, killed };
    static const int modes[] = {percpu, atomic, killed};
    for (int mode : modes) {
        percpu_ref ref;
        const unsigned flags = mode == atomic ? PERCPU_REF_INIT_ATOMIC : 0;
        KT_REQUIRE(!percpu_ref_init(&ref, count_ref_release, flags, GFP_KERNEL));
        ref_releases = 0;
        const bool per_cpu = mode == percpu;
        const unsigned long base = per_cpu ? *__percpu_ref_counter(&ref) : 0;
        // The count the reference holds beyond the per-CPU base: the
        // initial one is in the atomic count until a kill drops it.
        auto held = [&]() -> long {
            if (per_cpu)
                return (long)(*__percpu_ref_counter(&ref) - base) + 1;
            return atomic_read(&ref.state->count);
        };
        for (int i = 0; i < 3; i++)
            percpu_ref_get(&ref);
        if (mode == killed) {
            percpu_ref_kill(&ref);
            ktest::rcu_flush();
        }
        KT_EXPECT_EQ(!(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD), per_cpu);
        KT_EXPECT_EQ(held(), mode == killed ? 3 : 4);
        percpu_ref_put(&ref);
        KT_EXPECT_EQ(held(), mode == killed ? 2 : 3);
        percpu_ref_put(&ref);
        KT_EXPECT_EQ(held(), mode == killed ? 1 : 2);
        KT_EXPECT_EQ(ref_releases, 0);
        if (mode == killed) {
            percpu_ref_put(&ref);
            KT_EXPECT_EQ(ref_releases, 1);
            KT_EXPECT(percpu_ref_is_zero(&ref));
        }
        percpu_ref_exit(&ref);
    }
}

// What the checks leave of the operation word, as the bio and the driver
// see it: a poll flag on a queue without polling is dropped, a plug that
// may not wait marks its bios, and a write to a read-only whole disk is
// refused (a read and an empty flush pass) with the word untouched.
KTEST(block_submit, the_checks_change_the_operation_word_only_where_they_must)
{
    static const bool polls[] = {false, true};
    for (bool poll : polls) {
        ktd::config c;
        c.poll = poll;
        ktd::disk *d = ktd::create(c);
        KT_REQUIRE(d);
        pages pg;
        KT_REQUIRE(pg.pg);
        const bool polled = blk_queue_flag_test(qflag_poll, d->q);
        KT_EXPECT_EQ(polled, poll);
        const struct {
            u32 op;
            bool nowait_plug, read_only;
            u32 want; // the word the bio keeps, and the driver logs if reached
            bool reaches;
            blk_status_code status;
        } cases[] = {
            {req_op_read | op_hipri, false, false, req_op_read | (polled ? op_hipri : 0), true, blk_sts_ok},
            {req_op_write | op_sync, true, false, req_op_write | op_sync | op_nowait, true, blk_sts_ok},
            {req_op_write | op_hipri, true, false, req_op_write | op_nowait | (polled ? op_hipri : 0), true,
             blk_sts_ok},
            {req_op_write, false, true, req_op_write, false, blk_sts_ioerr},
            {req_op_read, false, true, req_op_read, true, blk_sts_ok},
            {req_op_write | op_preflush, false, true, req_op_write, false, blk_sts_ok},
        };
        for (const auto &k : cases) {
            d->gd->whole_part.policy = k.read_only;
            const unsigned logged = d->nlog;
            const bool empty = k.op & op_preflush;
            end_record rec = {};
            bio *b = data_bio(&d->bdev, k.op, 8, pg.pg, empty ? 0 : 4096, &rec);
            const u64 seq = log_seq();
            task_plug plug;
            blk_start_plug(&plug);
            plug.nowait = k.nowait_plug;
            const blk_qc cookie = submit_bio(b);
            blk_finish_plug(&plug);
            if (!rec.calls && blk_qc_valid(cookie))
                (void)blk_poll(d->q, cookie, true);
            KT_EXPECT_EQ(rec.calls, 1u);
            KT_EXPECT_EQ(rec.status, k.status);
            const u32 keep = op_hipri | op_nowait | op_sync | req_op_mask;
            KT_EXPECT_EQ(b->opf & keep, k.want & keep);
            const bool reached = d->nlog > logged;
            KT_EXPECT_EQ(reached, k.reaches);
            if (reached)
                KT_EXPECT_EQ(d->log[d->nlog - 1].op_flags & keep, k.want & keep);
            const bool refused = k.read_only && op_is_write(k.op) && !empty;
            KT_EXPECT_EQ(ktest_log_count(seq, "Trying to write to read-only block-device"), refused ? 1 : 0);
            bio_put(b);
        }
        d->gd->whole_part.policy = 0;
        ktd::destroy(d);
    }
}
