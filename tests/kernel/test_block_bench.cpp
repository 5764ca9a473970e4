// The block hot paths in guest instructions: a 4 KiB read by
// submit_bio_wait on the "null" test disk (no plug, no scheduler) with its
// parts measured one by one, the same read through the BLOCK softirq, and
// a write merged into a plugged request.
#include <morvu/badblocks.h>
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/completion.h>
#include <morvu/err.h>
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include "ktest_block.h"
#include "ktest_threads.h"
#include "../../block/blk.h"

using ktest_block::pages;

namespace {

// Every figure comes from five batches of 32 operations, and the disk tests check a total of 5 *
// 32 = 160 completions against these two constants.
constexpr unsigned rounds = 32, batches = 5;

// Builds the bio from scratch each time, so static bios can serve batch after batch: whatever the
// last run left in the iterator, status or end_io is gone.
void prepare_read(bio *b, bio_vector *vec, block_device *bdev, page *pg)
{
    bio_init(b, vec, 1);
    __bio_add_page(b, pg, 4096, 0);
    bio_set_device(b, bdev);
    b->opf = req_op_read;
    b->iter.sector = 64;
}

// Returns the smallest batch time divided over count operations. Taking the minimum drops batches
// that an interrupt or a cold cache made longer. Setup runs before the clock is read and after()
// once the time is taken, so neither counts; count must match the number of operations timed()
// performs.
template <typename Setup, typename Timed, typename After>
unsigned long best_of(Setup setup, Timed timed, After after, unsigned count = rounds)
{
    unsigned long best = ~0ul;
    for (unsigned n = 0; n < batches; n++) {
        setup();
        const unsigned long t0 = ktest::tb();
        timed();
        best = min(best, ktest::tb() - t0);
        after();
    }
    return ktest::per_op(best, count);
}

// From submit_bio_wait's call to its return, the read done: the bios are
// built before each batch is timed.
unsigned long round_trip(ktd::disk *d, page *pg)
{
    // Static keeps 32 bios and their vectors off the kernel stack. Both round-trip tests share
    // them, which works because each batch prepares them again.
    static bio b[rounds];
    static bio_vector vec[rounds];
    return best_of(
        [&] {
            for (unsigned i = 0; i < rounds; i++)
                prepare_read(&b[i], &vec[i], &d->bdev, pg);
        },
        [&] {
            for (auto &x : b)
                (void)submit_bio_wait(&x);
        },
        [] {});
}

// Leaves the bio alone on completion: the bios are static, so there is no allocation to give back.
void nothing(bio *) {}

// A registered queue counts its users per CPU (registration switches the
// counter); the bench disk is not registered, so switch it the same way.
void registered(ktd::disk *d) { percpu_ref_switch_to_percpu(&d->q->usage_counter); }

} // namespace

KTEST(block_bench, a_null_disk_round_trip_and_its_parts)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.unlogged = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    registered(d);
    pages p;
    const unsigned long total = round_trip(d, p.pg);
    KT_EXPECT_EQ(d->completions, batches * rounds);

    // Submission and its checks.
    static bio b[rounds];
    static bio_vector vec[rounds];
    // The bios are checked but not submitted, so this figure holds no queue or driver work.
    const unsigned long checks = best_of(
        [&] {
            for (unsigned i = 0; i < rounds; i++)
                prepare_read(&b[i], &vec[i], &d->bdev, p.pg);
        },
        [&] {
            for (unsigned i = 0; i < rounds; i++)
                (void)bio_check_before_submit(&b[i]);
        },
        [] {});
    // Each enter is paired with its exit in the same turn, so the queue's user count ends where it
    // began and the queue can still be torn down.
    const unsigned long entry = best_of([] {},
                                        [&] {
                                            for (unsigned i = 0; i < rounds; i++) {
                                                (void)queue_usage_enter(d->q, 0);
                                                queue_usage_exit(d->q);
                                            }
                                        },
                                        [] {});
    static request *rqs[rounds];
    // All 32 requests of a batch are held together and freed in after(), outside the timed span,
    // so the figure is allocation alone.
    const unsigned long alloc = best_of([] {},
                                        [&] {
                                            for (auto &rq : rqs)
                                                rq = blk_mq_alloc_request(d->q, req_op_read, 0);
                                        },
                                        [&] {
                                            for (auto rq : rqs)
                                                blk_mq_free_request(rq);
                                        });
    // Requests are filled in by hand and started without going to the driver, so only the ending
    // is timed. Ending a request also gives it back, hence the empty after().
    const unsigned long completion = best_of(
        [&] {
            for (unsigned i = 0; i < rounds; i++) {
                prepare_read(&b[i], &vec[i], &d->bdev, p.pg);
                b[i].end_io = nothing;
                rqs[i] = blk_mq_alloc_request(d->q, req_op_read, 0);
                // Head and tail are the same bio, a list of one. The data_len set below equals
                // that bio's 4096 bytes, so a single end finishes both the bio and the request.
                rqs[i]->bio = rqs[i]->biotail = &b[i];
                rqs[i]->sector = 64;
                rqs[i]->data_len = 4096;
                rqs[i]->disk = d->gd;
                blk_mq_start_request(rqs[i]);
            }
        },
        [&] {
            for (auto rq : rqs)
                blk_mq_end_request(rq, blk_sts_ok);
        },
        [] {});
    static completion_event done[rounds];
    // complete() comes before the wait in the same task, so the wait finds the event already done
    // and does not sleep: the figure includes no task switch.
    const unsigned long wake = best_of(
        [&] {
            for (auto &e : done)
                init_completion(&e);
        },
        [&] {
            for (auto &e : done) {
                complete(&e);
                wait_for_completion_io(&e);
            }
        },
        [] {});
    // Each part alone; the stages of one round trip come from its trace.
    printk("bench: block 4 KiB read round trip on the null disk %lu instructions; parts alone: checks %lu, "
           "queue entry+exit %lu, request alloc %lu, completion %lu, wait and wake %lu\n",
           total, checks, entry, alloc, completion, wake);
    ktd::destroy(d);
}

KTEST(block_bench, a_round_trip_through_the_block_softirq)
{
    ktd::config c;
    // The mode is the only setting that differs from the null disk test, so the difference between
    // the two printed totals is the price of completing through the softirq.
    c.how = ktd::mode::irq;
    c.unlogged = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    registered(d);
    pages p;
    const unsigned long total = round_trip(d, p.pg);
    KT_EXPECT_EQ(d->completions, batches * rounds);
    printk("bench: block 4 KiB read round trip through the BLOCK softirq %lu instructions\n", total);
    ktd::destroy(d);
}

KTEST(block_bench, sequential_writes_merged_under_one_plug)
{
    ktd::config c;
    c.how = ktd::mode::null;
    // A full batch is 32 * 4096 bytes = 256 sectors, well below this limit, so request size does
    // not stop a merge.
    c.max_hw_sectors = 2560;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    registered(d);
    pages p;
    static bio b[rounds];
    static bio_vector vec[rounds];
    task_plug plug;
    unsigned long best = ~0ul;
    for (unsigned n = 0; n < batches; n++) {
        for (unsigned i = 0; i < rounds; i++) {
            bio_init(&b[i], &vec[i], 1);
            __bio_add_page(&b[i], p.pg, 4096, 0);
            bio_set_device(&b[i], &d->bdev);
            b[i].opf = req_op_write;
            // 4096 bytes are 8 sectors, so each write starts where the one before it ends: bio 1
            // at sector 8, bio 31 at 248. This lets each one join the back of the plugged request.
            b[i].iter.sector = 8 * i;
            b[i].end_io = nothing;
        }
        blk_start_plug(&plug);
        // The first write has nothing to merge with and creates the request, so it goes in before
        // the clock starts. That leaves 31 merges timed, which is why the result is divided by
        // rounds - 1.
        submit_bio(&b[0]);
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 1; i < rounds; i++)
            submit_bio(&b[i]);
        best = min(best, ktest::tb() - t0);
        KT_EXPECT_EQ(plug.rq_count, 1);
        blk_finish_plug(&plug);
    }
    // One logged request per batch, five in all, confirms at the disk that the 32 writes arrived
    // merged. This needs the log, so unlogged is not set here.
    KT_EXPECT_EQ(d->nlog, batches);
    printk("bench: block plugged 4 KiB write merged into the plug's request %lu instructions\n",
           ktest::per_op(best, rounds - 1));
    ktd::destroy(d);
}

KTEST(block_bench, a_bad_block_check_over_a_full_list)
{
    static badblocks bb;
    KT_REQUIRE(badblocks_init(&bb, 1) == 0);
    // Ranges of 8 sectors start 64 apart, and the gaps keep them from joining, so each takes an
    // entry of its own until the table is full. Odd entries are set as acknowledged, even ones are
    // not.
    for (unsigned i = 0; i < MAX_BADBLOCKS; i++)
        KT_REQUIRE(badblocks_set(&bb, (u64)i * 64, 8, i & 1) == 0);
    KT_REQUIRE(bb.count == MAX_BADBLOCKS);
    u64 first = 0;
    int len = 0;
    int rv = 0;
    const unsigned long t = ktest::smallest_per_op(batches, rounds, [&] {
        // The query covers sectors 19268 to 19283. Entry 301 covers 19264 to 19271 and overlaps
        // it; entry 302 starts at 19328, beyond it. Since 301 is odd, the hit is acknowledged and
        // gives 1, with the entry's own start and length, not the overlap's.
        rv = badblocks_check(&bb, 301 * 64 + 4, 16, &first, &len);
    });
    KT_EXPECT_EQ(rv, 1);
    KT_EXPECT(first == 301 * 64 && len == 8);
    printk("bench: badblocks_check over 512 entries %lu instructions\n", t);
    badblocks_exit(&bb);
}
