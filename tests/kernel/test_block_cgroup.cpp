// Block cgroups over the test disk: the policy slots, groups found or made
// for a bio's blkcg, punting, the statistics with their flush up the tree,
// and the configuration prefix resolving to a disk and a group.
#include <morvu/bio.h>
#include <morvu/blk-cgroup.h>
#include <morvu/errno.h>
#include <morvu/ktest.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/timekeeping.h>
#include "ktest_blkcg.h"
#include "ktest_block.h"
#include "ktest_threads.h"
#include "../../block/blk-throttle.h"

using namespace ktest_block;

namespace {

blkg_pd *dummy_group_alloc(gfp_t, request_queue *, blkcg *) { return nullptr; }
void dummy_group_free(blkg_pd *) {}

ktd::disk *registered_disk(const char *name, bool parts = false)
{
    ktd::config c;
    c.register_disk = true;
    c.sectors = 4096;
    c.name = name;
    if (parts) {
        c.parts[0] = {64, 1024, false};
        c.parts[1] = {2048, 1024, false};
    }
    return ktd::create(c);
}

int completed;
void count_done(bio *b)
{
    bio_put(b);
    ktest::mark_done(&completed);
}

// The "stat" line of one group, or "" when it prints none.
const char *stat_line(blkg *g, char *buf, size_t size)
{
    seq_file m{buf, size, 0};
    irq_save_guard irq;
    if (!blkcg_print_stat_line(&m, g))
        return "";
    buf[m.count < size ? m.count : size - 1] = 0;
    return buf;
}

} // namespace

KTEST(block_cgroup, a_sixth_policy_is_refused_and_unpaired_hooks_too)
{
    blkcg_policy extra[BLKCG_MAX_POLS] = {};
    int registered = 0;
    const u64 seq = log_seq();
    int last = 0;
    // Throttling holds one slot already: the fifth registration here is the sixth policy.
    for (blkcg_policy &p : extra) {
        p.group_data_alloc = dummy_group_alloc;
        p.group_data_free = dummy_group_free;
        last = blkcg_policy_register(&p);
        if (last)
            break;
        registered++;
    }
    KT_EXPECT_EQ(registered, BLKCG_MAX_POLS - 1);
    KT_EXPECT_EQ(last, -ENOSPC);
    KT_EXPECT_EQ(ktest_log_count(seq, "blkcg_policy_register: BLKCG_MAX_POLS too small"), 1);
    for (int i = 0; i < registered; i++)
        blkcg_policy_unregister(&extra[i]);

    blkcg_policy odd = {};
    odd.group_data_alloc = dummy_group_alloc;
    KT_EXPECT_EQ(blkcg_policy_register(&odd), -ENOSPC);
    KT_EXPECT_EQ(throttle_policy.id, throttle_policy_id);
}

KTEST(block_cgroup, a_root_bio_takes_the_root_group_and_a_deep_one_makes_its_levels)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    request_queue *q = d->q;
    pages pg;
    KT_REQUIRE(pg.pg);
    bio *b = ktd::make_bio(d, req_op_read, 0, 4096, pg.pg);
    KT_EXPECT(b->blkg == q->root_group);
    bio_put(b);

    blkcg *top = ktest_blkcg::make(&blkcg_root), *mid = ktest_blkcg::make(top), *leaf = ktest_blkcg::make(mid);
    KT_REQUIRE(top && mid && leaf);
    KT_EXPECT(!blkg_lookup(top, q) && !blkg_lookup(mid, q));
    b = ktest_blkcg::make_bio(d, leaf, req_op_read, 0, 4096, pg.pg);
    blkg *g = ktest_blkcg::group_of(b);
    KT_REQUIRE(g);
    KT_EXPECT(g->cgroup == leaf);
    KT_EXPECT(g->parent == blkg_lookup(mid, q));
    KT_EXPECT(g->parent && g->parent->parent == blkg_lookup(top, q));
    KT_EXPECT(g->parent && g->parent->parent && g->parent->parent->parent == q->root_group);
    KT_EXPECT(g->online);
    // Every level got the queue's policy data.
    for (blkg *p = g; p; p = p->parent)
        KT_EXPECT(p->policy_data[throttle_policy_id]);
    bio_put(b);

    // Offline from the leaf up: unlinked only once no child pins them.
    ktest_blkcg::offline(leaf);
    KT_EXPECT(!blkg_lookup(leaf, q));
    KT_EXPECT(blkg_lookup(mid, q));
    ktest_blkcg::offline(mid);
    ktest_blkcg::offline(top);
    KT_EXPECT(!blkg_lookup(top, q));
    // A bio of an offline blkcg falls back to the closest ancestor's group.
    b = ktest_blkcg::make_bio(d, leaf, req_op_read, 0, 4096, pg.pg);
    KT_EXPECT(b->blkg == q->root_group);
    bio_put(b);
    ktd::destroy(d);
}

// A fresh bio's group comes from the submitter: a kernel thread's own
// blkcg first, else its bundle's io state; none, or the root's, is the
// queue's root group. A bio that has a group keeps its blkcg. The
// submitter's bundle and thread record are swapped in with interrupts off.
KTEST(block_cgroup, a_fresh_bio_takes_the_group_of_its_submitter)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    request_queue *q = d->q;
    blkcg *leaf = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(leaf);
    pages pg;
    KT_REQUIRE(pg.pg);
    // The leaf's group made here, so that the associations below only
    // find it.
    bio *first = ktest_blkcg::make_bio(d, leaf, req_op_read, 0, 0, pg.pg);
    KT_REQUIRE(ktest_blkcg::group_of(first) && ktest_blkcg::group_of(first)->cgroup == leaf);
    bio_put(first);
    task_struct *t = get_current();
    cgroup_css_bundle *real = t->cgroups;
    KT_REQUIRE(real);
    alignas(cgroup_css_bundle) unsigned char raw[sizeof(cgroup_css_bundle)];
    auto *fake = reinterpret_cast<cgroup_css_bundle *>(raw);
    kthread_control kc = {};
    // The root bundle's io state is the root blkcg's: its tasks' bios take
    // the root group, a thread record's blkcg still coming first.
    KT_EXPECT(init_css_bundle.subsys[io_cgrp_id] == &blkcg_root.css);
    struct {
        bool has_bundle;
        cgroup_controller_state *bundle_io, *thread_io;
        bool thread_record;
        blkcg *want; // null: the root group
        bool root_bundle = false;
    } cases[] = {
        {true, &leaf->css, nullptr, false, leaf},
        {true, &blkcg_root.css, nullptr, false, nullptr},
        {true, nullptr, nullptr, false, nullptr},
        {false, nullptr, nullptr, false, nullptr},
        {true, &blkcg_root.css, &leaf->css, true, leaf},
        {false, nullptr, &leaf->css, true, leaf},
        {true, &leaf->css, nullptr, true, leaf},
        {true, &blkcg_root.css, nullptr, true, nullptr},
        {true, nullptr, nullptr, false, nullptr, true},
        {true, nullptr, &leaf->css, true, leaf, true},
        {true, nullptr, nullptr, true, nullptr, true},
    };
    for (const auto &k : cases) {
        bio *b = bio_alloc(GFP_KERNEL, 1);
        KT_REQUIRE(b);
        b->disk = d->gd;
        memset(raw, 0, sizeof(raw));
        memcpy(fake->subsys, real->subsys, sizeof(fake->subsys));
        fake->subsys[io_cgrp_id] = k.bundle_io;
        kc.blkcg_css = reinterpret_cast<cgroup_subsys_state *>(k.thread_io);
        {
            irq_save_guard irq;
            kthread_control *own = t->kthread;
            const unsigned int flags = t->flags;
            t->cgroups = k.root_bundle ? &init_css_bundle : k.has_bundle ? fake : nullptr;
            t->kthread = k.thread_record ? &kc : nullptr;
            t->flags = k.thread_record ? flags | PF_KTHREAD : flags;
            bio_associate_blkg(b);
            t->cgroups = real;
            t->kthread = own;
            t->flags = flags;
        }
        blkg *g = ktest_blkcg::group_of(b);
        KT_REQUIRE(g);
        if (k.want)
            KT_EXPECT(g->cgroup == k.want && g != q->root_group);
        else
            KT_EXPECT(g == q->root_group);
        // Associated again, the bio keeps its blkcg's group.
        bio_associate_blkg(b);
        KT_EXPECT(ktest_blkcg::group_of(b) == g);
        bio_put(b);
    }
    // Without a disk there is no queue and no group to take, whatever the
    // submitter's blkcg.
    cgroup_controller_state *const ios[] = {&leaf->css, &blkcg_root.css};
    for (cgroup_controller_state *io : ios) {
        bio *b = bio_alloc(GFP_KERNEL, 1);
        KT_REQUIRE(b);
        memset(raw, 0, sizeof(raw));
        memcpy(fake->subsys, real->subsys, sizeof(fake->subsys));
        fake->subsys[io_cgrp_id] = io;
        {
            irq_save_guard irq;
            t->cgroups = fake;
            bio_associate_blkg(b);
            t->cgroups = real;
        }
        KT_EXPECT(!b->blkg);
        bio_put(b);
    }
    ktest_blkcg::offline(leaf);
    ktd::destroy(d);
}

KTEST(block_cgroup, a_punted_bio_goes_to_the_work_queue_only_below_the_root)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    blkcg *child = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(child);
    completed = 0;
    pages pg;
    KT_REQUIRE(pg.pg);
    bio *b = ktd::make_bio(d, req_op_read | op_cgroup_punt, 0, 4096, pg.pg);
    KT_EXPECT(!blkcg_bio_punt(b));
    KT_EXPECT(!(b->opf & op_cgroup_punt));
    bio_put(b);

    b = ktest_blkcg::make_bio(d, child, req_op_read | op_cgroup_punt, 0, 4096, pg.pg);
    blkg *g = ktest_blkcg::group_of(b);
    b->end_io = count_done;
    submit_bio(b);
    // Still waiting for the work queue: nothing ran in between.
    KT_EXPECT(g->punted_bios.head == b);
    KT_EXPECT_EQ(completed, 0);
    ktest::idle_until(&completed, 1);
    KT_EXPECT(bio_fifo_empty(&g->punted_bios));
    ktest_blkcg::offline(child);
    ktd::destroy(d);
}

KTEST(block_cgroup, stat_lines_count_reads_and_flushes_reach_every_ancestor)
{
    ktd::disk *d = registered_disk("ktcg0");
    KT_REQUIRE(d);
    blkcg *top = ktest_blkcg::make(&blkcg_root), *mid = ktest_blkcg::make(top), *leaf = ktest_blkcg::make(mid);
    KT_REQUIRE(top && mid && leaf);
    pages pg;
    KT_REQUIRE(pg.pg);
    for (int i = 0; i < 3; i++) {
        bio *b = ktest_blkcg::make_bio(d, leaf, req_op_read, 8ull * i, 4096, pg.pg);
        KT_EXPECT_EQ(submit_bio_wait(b), 0);
        bio_put(b);
    }
    request_queue *q = d->q;
    blkg *gl = blkg_lookup(leaf, q), *gm = blkg_lookup(mid, q), *gt = blkg_lookup(top, q);
    KT_REQUIRE(gl && gm && gt);
    char want[96], buf[160];
    snprintf(want, sizeof(want), "%s rbytes=12288 wbytes=0 rios=3 wios=0 dbytes=0 dios=0\n", blkg_device_name(gl));
    // Before a flush the counts sit in the per-CPU record.
    KT_EXPECT_STREQ(stat_line(gl, buf, sizeof(buf)), "");
    // Leaves first, as the statistics core flushes.
    blkcg_stat_flush(&leaf->css, 0);
    blkcg_stat_flush(&mid->css, 0);
    blkcg_stat_flush(&top->css, 0);
    KT_EXPECT_STREQ(stat_line(gl, buf, sizeof(buf)), want);
    KT_EXPECT_STREQ(stat_line(gm, buf, sizeof(buf)), want);
    KT_EXPECT_STREQ(stat_line(gt, buf, sizeof(buf)), want);
    // A second flush adds nothing twice.
    blkcg_stat_flush(&leaf->css, 0);
    blkcg_stat_flush(&mid->css, 0);
    KT_EXPECT_STREQ(stat_line(gm, buf, sizeof(buf)), want);
    // A line that does not fit is not printed cut short.
    KT_EXPECT_STREQ(stat_line(gl, buf, 20), "");

    KT_EXPECT_EQ(blkcg_stats_reset(&leaf->css, nullptr, 0), 0);
    KT_EXPECT_STREQ(stat_line(gl, buf, sizeof(buf)), "");
    ktest_blkcg::offline(leaf);
    ktest_blkcg::offline(mid);
    ktest_blkcg::offline(top);
    ktd::destroy(d);
}

KTEST(block_cgroup, the_device_prefix_finds_the_disk_and_makes_the_group)
{
    ktd::disk *d = registered_disk("ktcg1", true);
    KT_REQUIRE(d);
    blkcg *top = ktest_blkcg::make(&blkcg_root), *leaf = ktest_blkcg::make(top);
    KT_REQUIRE(top && leaf);
    char in[64];
    blkg_conf_state ctx;
    KT_REQUIRE(blkg_conf_prep(leaf, &throttle_policy, ktest_blkcg::conf_text(in, sizeof(in), d, "rbps=100"), &ctx) ==
               0);
    KT_EXPECT_STREQ(ctx.body, "rbps=100");
    KT_EXPECT(ctx.disk == d->gd);
    KT_EXPECT(ctx.group && ctx.group->cgroup == leaf);
    KT_EXPECT(ctx.group && ctx.group->parent == blkg_lookup(top, d->q));
    blkg_conf_finish(&ctx);

    struct {
        const char *body;
        int partno;
        int rv;
    } cases[] = {
        {"rbps=100", 1, -ENODEV}, // a partition
        {"", 0, 0},
    };
    for (auto &cs : cases) {
        int rv = blkg_conf_prep(leaf, &throttle_policy, ktest_blkcg::conf_text(in, sizeof(in), d, cs.body, cs.partno),
                                &ctx);
        KT_EXPECT_EQ(rv, cs.rv);
        if (!rv)
            blkg_conf_finish(&ctx);
    }
    strlcpy(in, "4095:1048575 rbps=1", sizeof(in));
    KT_EXPECT_EQ(blkg_conf_prep(leaf, &throttle_policy, in, &ctx), -ENODEV);
    dev_t devt = ktd::devt(d);
    snprintf(in, sizeof(in), "%u:%urbps=1", MAJOR(devt), MINOR(devt));
    KT_EXPECT_EQ(blkg_conf_prep(leaf, &throttle_policy, in, &ctx), -EINVAL);
    // A policy that is not on the queue.
    blkcg_policy other = {};
    other.id = BLKCG_MAX_POLS - 1;
    KT_EXPECT_EQ(blkg_conf_prep(leaf, &other, ktest_blkcg::conf_text(in, sizeof(in), d, "x"), &ctx), -EOPNOTSUPP);
    ktest_blkcg::offline(leaf);
    ktest_blkcg::offline(top);
    ktd::destroy(d);
}

namespace {

struct delay_run {
    blkcg *cg;
    request_queue *q;
    u32 slept;
    bool found_queue;
    int done;
};

// A kernel thread in the blkcg: its own task's delay is taken as it would
// be on the way back to user space.
int delayed_thread(void *arg)
{
    auto *r = static_cast<delay_run *>(arg);
    task_struct *t = get_current();
    t->kthread->blkcg_css = reinterpret_cast<cgroup_subsys_state *>(&r->cg->css);
    if (blk_get_queue(r->q)) {
        t->throttle_queue = r->q;
        const u32 start = jiffies;
        blkcg_throttle_current_task();
        r->slept = jiffies - start;
        r->found_queue = !t->throttle_queue;
    }
    t->kthread->blkcg_css = nullptr;
    ktest::mark_done(&r->done);
    return 0;
}

} // namespace

KTEST(block_cgroup, a_group_delay_is_slept_on_the_way_out_and_decays)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    pages pg;
    KT_REQUIRE(pg.pg);
    blkcg *cg = ktest_blkcg::make(&blkcg_root);
    KT_REQUIRE(cg);
    bio *b = ktest_blkcg::make_bio(d, cg, req_op_read, 0, 4096, pg.pg);
    blkg *g = ktest_blkcg::group_of(b);
    KT_REQUIRE(g && g->parent);
    bio_put(b);

    // 50 ms in force: the thread sleeps it before going on.
    const u64 now = ktime_get_ns();
    atomic64_set(&g->delay_window_start, (s64)now);
    atomic_set(&g->delay_mode, 1);
    blkcg_delay_add(g, now, 50000000ull);
    KT_EXPECT_EQ((u64)atomic64_read(&g->delay_ns), 50000000ull);
    delay_run r = {cg, d->q, 0, false, 0};
    KT_REQUIRE(!IS_ERR_OR_NULL(kthread_run(delayed_thread, &r, "ktblkcg_delay")));
    ktest::idle_until(&r.done, 1);
    KT_EXPECT(r.found_queue);
    KT_EXPECT(r.slept >= 5);
    KT_EXPECT(r.slept < 25);

    // Each window of more than a second takes off what the last one left:
    // the first only records it, the second clears it.
    blkcg_delay_add(g, now + 1500000000ull, 0);
    KT_EXPECT_EQ((u64)atomic64_read(&g->delay_ns), 50000000ull);
    KT_EXPECT_EQ(g->last_delay_ns, 50000000ull);
    blkcg_delay_add(g, now + 1700000000ull, 0); // inside the window: nothing
    KT_EXPECT_EQ((u64)atomic64_read(&g->delay_ns), 50000000ull);
    blkcg_delay_add(g, now + 3000000000ull, 0);
    KT_EXPECT_EQ((u64)atomic64_read(&g->delay_ns), 0ull);
    atomic_set(&g->delay_mode, 0);
    ktest_blkcg::offline(cg);
    ktd::destroy(d);
}
