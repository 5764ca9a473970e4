// Throttling over the test disk with real groups: limits written as the
// "max" and legacy files write them, a byte limit that lets the slice's
// budget through at once and holds the rest for the pending timers and the
// dispatch work, a limit change that releases held bios at once, and held
// bios that keep their group after its blkcg went offline.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/ktest.h>
#include <morvu/page_alloc.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/timer.h>
#include "ktest_blkcg.h"
#include "ktest_block.h"
#include "ktest_threads.h"
#include "../../block/blk-throttle.h"
#include "../../block/blkcg_internal.h"

using namespace ktest_block;

namespace {

constexpr unsigned nbios = 30;
int completed;
u32 done_at[nbios];

void read_done(bio *b)
{
    done_at[(unsigned long)b->private_data] = jiffies;
    bio_put(b);
    ktest::mark_done(&completed);
}

ktd::disk *registered_disk(const char *name)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 4096;
    c.name = name;
    return ktd::create(c);
}

void submit_reads(ktd::disk *d, blkcg *cg, page *pg, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        bio *b = ktest_blkcg::make_bio(d, cg, req_op_read, 8ull * i, 4096, pg);
        b->private_data = reinterpret_cast<void *>((unsigned long)i);
        b->end_io = read_done;
        submit_bio(b);
    }
}

int set_max(blkcg *cg, ktd::disk *d, const char *body)
{
    char in[96];
    return throttle_max_set(cg, ktest_blkcg::conf_text(in, sizeof(in), d, body));
}

// The "max" file's text for one blkcg.
const char *max_text(blkcg *cg, char *buf, size_t size)
{
    seq_file m{buf, size, 0};
    blkcg_print_blkgs(&m, cg, throttle_prfill_max, &throttle_policy, 0, false);
    buf[m.count < size ? m.count : size - 1] = 0;
    return buf;
}

} // namespace

KTEST(block_throttle, max_and_legacy_writes_store_and_print_the_limits)
{
    ktd::disk *d = registered_disk("ktth0");
    KT_REQUIRE(d);
    blkcg *cg = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(cg);
    char want[128], buf[256], in[96];
    KT_EXPECT_EQ(set_max(cg, d, "rbps=1048576"), 0);
    blkg *g = blkg_lookup(cg, d->q);
    KT_REQUIRE(g);
    snprintf(want, sizeof(want), "%s rbps=1048576 wbps=max riops=max wiops=max\n", blkg_device_name(g));
    KT_EXPECT_STREQ(max_text(cg, buf, sizeof(buf)), want);
    throttle_group *tg = blkg_to_tg(g);
    KT_EXPECT_EQ(tg->has_limits[0], 1);
    KT_EXPECT_EQ(tg->has_limits[1], 0);

    // Refused writes change nothing.
    struct {
        const char *body;
        int rv;
    } refused[] = {{"rbps=1", -EINVAL}, {"riops=1", -EINVAL}, {"rbps=0", -ERANGE}, {"rbps", -EINVAL},
                   {"speed=5", -EINVAL}, {"rbps=100k", -EINVAL}};
    for (auto &r : refused)
        KT_EXPECT_EQ(set_max(cg, d, r.body), r.rv);
    KT_EXPECT_STREQ(max_text(cg, buf, sizeof(buf)), want);

    // A later key keeps the earlier ones; a huge I/O rate is unlimited.
    KT_EXPECT_EQ(set_max(cg, d, "wiops=100 riops=4294967296"), 0);
    snprintf(want, sizeof(want), "%s rbps=1048576 wbps=max riops=max wiops=100\n", blkg_device_name(g));
    KT_EXPECT_STREQ(max_text(cg, buf, sizeof(buf)), want);
    KT_EXPECT_EQ(tg->has_limits[1], 1);
    KT_EXPECT_EQ(set_max(cg, d, "rbps=max wbps=max riops=max wiops=max"), 0);
    KT_EXPECT_STREQ(max_text(cg, buf, sizeof(buf)), "");
    KT_EXPECT_EQ(tg->has_limits[0], 0);

    // Legacy files set the effective limit only; 0 and too big mean unlimited.
    KT_EXPECT_EQ(throttle_conf_set(cg, ktest_blkcg::conf_text(in, sizeof(in), d, "5000"), CONF_RIOPS), 0);
    KT_EXPECT_EQ(tg->iops_limit[0], 5000u);
    KT_EXPECT_EQ(tg->iops_conf[0], THROTTLE_IOPS_UNLIMITED);
    seq_file m{buf, sizeof(buf), 0};
    blkcg_print_blkgs(&m, cg, [](seq_file *sf, blkg_pd *pd, int) {
        return __blkg_prfill_u64(sf, pd, reinterpret_cast<throttle_group *>(pd)->iops_limit[0]);
    }, &throttle_policy, 0, false);
    buf[m.count] = 0;
    snprintf(want, sizeof(want), "%s 5000\n", blkg_device_name(g));
    KT_EXPECT_STREQ(buf, want);
    KT_EXPECT_EQ(throttle_conf_set(cg, ktest_blkcg::conf_text(in, sizeof(in), d, "4294967296"), CONF_RIOPS), 0);
    KT_EXPECT_EQ(tg->iops_limit[0], THROTTLE_IOPS_UNLIMITED);
    KT_EXPECT_EQ(throttle_conf_set(cg, ktest_blkcg::conf_text(in, sizeof(in), d, "0"), CONF_RBPS), 0);
    KT_EXPECT_EQ(tg->bps_limit[0], THROTTLE_BPS_UNLIMITED);
    KT_EXPECT_EQ(throttle_conf_set(cg, ktest_blkcg::conf_text(in, sizeof(in), d, "x"), CONF_RBPS), -EINVAL);
    ktest_blkcg::offline(cg);
    ktd::destroy(d);
}

KTEST(block_throttle, a_byte_limit_passes_the_slice_budget_and_times_the_rest)
{
    ktd::disk *d = registered_disk("ktth1");
    KT_REQUIRE(d);
    pages pg;
    KT_REQUIRE(pg.pg);
    blkcg *cg = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(cg);
    completed = 0;
    // The write starts the group's slice: measure from before it.
    const u32 start = jiffies;
    KT_EXPECT_EQ(set_max(cg, d, "rbps=1048576"), 0);
    submit_reads(d, cg, pg.pg, nbios);
    const u32 submitted = jiffies;
    blkg *g = blkg_lookup(cg, d->q);
    KT_REQUIRE(g);
    throttle_group *tg = blkg_to_tg(g);
    // Held bios keep their group: one reference per listed source.
    KT_EXPECT(tg->holding.bio_count[0] > 0);
    ktest::idle_until(&completed, (int)nbios);
    // 25 x 4096 fit the first slice's 104857 bytes; the rest waited.
    unsigned early = 0;
    for (unsigned i = 0; i < nbios; i++)
        if (time_before_eq(done_at[i], submitted + 1))
            early++;
    if (submitted == start)
        KT_EXPECT_EQ(early, 25u);
    KT_EXPECT(time_after_eq(done_at[25], start + 11));
    for (unsigned i = 26; i < nbios; i++)
        KT_EXPECT(time_after_eq(done_at[i], done_at[i - 1]));
    queue_throttle *td = static_cast<queue_throttle *>(d->q->throttle_data);
    KT_EXPECT_EQ(td->held_bios[0], 0u);
    KT_EXPECT_EQ(tg->holding.bio_count[0], 0u);

    // Writes have no limit: they pass at once.
    bio *w = ktest_blkcg::make_bio(d, cg, req_op_write, 0, 4096, pg.pg);
    KT_EXPECT(!throttle_bio(w));
    KT_EXPECT(bio_flagged(w, bio_flag_throttled));
    bio_put(w);
    ktest_blkcg::offline(cg);
    ktd::destroy(d);
}

KTEST(block_throttle, lifting_a_limit_releases_held_bios_at_once_even_offline)
{
    ktd::disk *d = registered_disk("ktth2");
    KT_REQUIRE(d);
    pages pg;
    KT_REQUIRE(pg.pg);
    blkcg *top = ktest_blkcg::make(&blkcg_root), *leaf = ktest_blkcg::make(top);
    KT_REQUIRE(top && leaf);
    completed = 0;
    // Ten reads a second at the top: the second read waits a whole slice.
    const u32 start = jiffies;
    KT_EXPECT_EQ(set_max(top, d, "riops=10"), 0);
    submit_reads(d, leaf, pg.pg, 4);
    blkg *gl = blkg_lookup(leaf, d->q);
    KT_REQUIRE(gl);
    // The leaf has no limit of its own but inherits the top's.
    KT_EXPECT_EQ(blkg_to_tg(gl)->has_limits[0], 1);
    // Some are held: all four done means the host held the emulator back
    // past that slice.
    KT_EXPECT(completed < 4 || time_after_eq(jiffies, start + 10));
    // The leaf goes away while its bios wait: they still hold its group.
    ktest_blkcg::offline(leaf);
    KT_EXPECT(!blkg_lookup(leaf, d->q));
    KT_EXPECT(!gl->online);
    blkg *gt = blkg_lookup(top, d->q);
    KT_REQUIRE(gt);
    throttle_group *tt = blkg_to_tg(gt);
    queue_throttle *td = static_cast<queue_throttle *>(d->q->throttle_data);
    KT_EXPECT_EQ(set_max(top, d, "riops=max"), 0);
    const u32 after = jiffies;
    // Re-timed at once, not after the old limit's waits (up to 30 ticks):
    // the top is due by the change, and so is its queue's timer. When the
    // bios then complete is the host's doing as much as the kernel's.
    KT_EXPECT(time_before_eq(tt->dispatch_time, after));
    KT_EXPECT(!timer_pending(&td->top.pending_timer) || time_before_eq(td->top.pending_timer.expires, after));
    ktest::idle_until(&completed, 4);
    ktest_blkcg::offline(top);
    ktd::destroy(d);
}

KTEST(block_throttle, the_legacy_hierarchy_is_flat_and_counts_served_bios)
{
    ktd::disk *d = registered_disk("ktth3");
    KT_REQUIRE(d);
    pages pg;
    KT_REQUIRE(pg.pg);
    const bool was = blkcg_on_unified;
    // The disk's root group was made in the unified hierarchy: from the
    // change on it counts served bios too, and stops again after it.
    blkg_rwstat_sample root_served;
    auto *root_tg = blkg_to_tg(static_cast<blkg *>(d->q->root_group));
    // The root group's own count, without its descendants'.
    const auto root_reads = [&] {
        blkg_rwstat_read(&root_tg->served_ios, &root_served);
        return root_served.cnt[BLKG_RWSTAT_READ];
    };
    const auto root_read = [&] {
        bio *b = ktest_blkcg::make_bio(d, &blkcg_root, req_op_read, 0, 4096, pg.pg);
        KT_EXPECT_EQ(submit_bio_wait(b), 0);
        bio_put(b);
    };
    KT_REQUIRE(root_tg);
    const u64 before = root_reads();
    blkcg_policy_lock();
    blkcg_set_hierarchy(false);
    blkcg_policy_unlock();
    root_read();
    KT_EXPECT_EQ(root_reads(), before + 1);
    blkcg *top = ktest_blkcg::make(&blkcg_root), *leaf = ktest_blkcg::make(top);
    KT_REQUIRE(top && leaf);
    for (int i = 0; i < 2; i++) {
        bio *b = ktest_blkcg::make_bio(d, leaf, req_op_read, 8ull * i, 4096, pg.pg);
        KT_EXPECT_EQ(submit_bio_wait(b), 0);
        bio_put(b);
    }
    blkg *gl = blkg_lookup(leaf, d->q);
    KT_REQUIRE(gl);
    throttle_group *tl = blkg_to_tg(gl);
    queue_throttle *td = static_cast<queue_throttle *>(d->q->throttle_data);
    // Every group hangs under the top: the leaf's own limit is all it meets.
    KT_EXPECT(tl->holding.parent == &td->top);
    // The legacy root group is limited like any other.
    KT_EXPECT_EQ(throttle_bps_limit(blkg_to_tg(static_cast<blkg *>(d->q->root_group)), 0),
                 blkg_to_tg(static_cast<blkg *>(d->q->root_group))->bps_limit[0]);

    char buf[512], want[256];
    const char *name = blkg_device_name(gl);
    seq_file m{buf, sizeof(buf), 0};
    blkcg_print_blkgs(&m, leaf, blkg_prfill_rwstat, &throttle_policy, (int)offsetof(throttle_group, served_bytes),
                      true);
    buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = 0;
    snprintf(want, sizeof(want),
             "%s Read 8192\n%s Write 0\n%s Sync 8192\n%s Async 0\n%s Discard 0\n%s Total 8192\nTotal 8192\n", name,
             name, name, name, name, name);
    KT_EXPECT_STREQ(buf, want);
    // The recursive sum of the top takes in the leaf's bios.
    blkg_rwstat_sample sum;
    blkg *gt = blkg_lookup(top, d->q);
    KT_REQUIRE(gt);
    blkg_rwstat_recursive_sum(gt, &throttle_policy, (int)offsetof(throttle_group, served_ios), &sum);
    KT_EXPECT_EQ(sum.cnt[BLKG_RWSTAT_READ], 2ull);
    KT_EXPECT_EQ(sum.cnt[BLKG_RWSTAT_SYNC], 2ull);
    ktest_blkcg::offline(leaf);
    ktest_blkcg::offline(top);
    blkcg_policy_lock();
    blkcg_set_hierarchy(was);
    blkcg_policy_unlock();
    if (was) {
        root_read();
        KT_EXPECT_EQ(root_reads(), before + 1);
    }
    ktd::destroy(d);
}

// The submission's in-line pass test, then the call only when it refuses,
// against the call alone on a twin bio: the same answer, the same flags and
// the same charge, for a bio already passed, one without a group, one of an
// unlimited direction and one of a limited direction (the test refuses it).
KTEST(block_throttle, the_in_line_pass_test_and_the_call_agree_on_every_bio)
{
    ktd::disk *d = registered_disk("ktth4");
    KT_REQUIRE(d);
    pages pg;
    KT_REQUIRE(pg.pg);
    blkcg *cg = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(cg);
    // A limit no two reads reach: the limited read passes, charged.
    KT_EXPECT_EQ(set_max(cg, d, "riops=100000"), 0);
    const struct {
        u32 op;
        bool passed, grouped, refused;
    } cases[] = {
        {req_op_read, true, true, false},
        {req_op_read, false, false, false},
        {req_op_write, false, true, false},
        {req_op_read, false, true, true},
    };
    for (const auto &c : cases) {
        bio *x = ktest_blkcg::make_bio(d, cg, c.op, 0, 4096, pg.pg);
        bio *y = ktest_blkcg::make_bio(d, cg, c.op, 0, 4096, pg.pg);
        throttle_group *tg = blkg_to_tg(ktest_blkcg::group_of(x));
        KT_REQUIRE(tg && tg == blkg_to_tg(ktest_blkcg::group_of(y)));
        bio *const twins[] = {x, y};
        for (bio *b : twins) {
            if (c.passed)
                bio_set_flag(b, bio_flag_throttled);
            if (!c.grouped) {
                blkg_put(ktest_blkcg::group_of(b));
                b->blkg = nullptr;
            }
        }
        const int rw = op_is_write(c.op) ? 1 : 0;
        const u32 before = tg->ios_dispatched[rw];
        const bool passes = throttle_bio_passes(x, x->opf);
        KT_EXPECT_EQ(passes, !c.refused);
        const bool held_x = !passes && throttle_bio(x);
        const u32 after_x = tg->ios_dispatched[rw];
        const bool held_y = throttle_bio(y);
        KT_EXPECT(!held_x && !held_y);
        KT_EXPECT_EQ(x->flags, y->flags);
        // A bio of no group is left unmarked.
        KT_EXPECT_EQ(bio_flagged(x, bio_flag_throttled), c.passed || c.grouped);
        KT_EXPECT_EQ(after_x - before, tg->ios_dispatched[rw] - after_x);
        bio_put(x);
        bio_put(y);
    }
    ktest_blkcg::offline(cg);
    ktd::destroy(d);
}
