// The memory controller's hot path in guest instructions: charging one
// page to a group below its limit, the path of every anonymous and
// page-cache fault of a task in a group (a stock hit nearly always); the
// effective protection of one group below a protected parent, which every
// reclaim pass works out for each group it visits; recording a new foreign
// writer, on the path of a page dirtied in another group's inode; a group's
// reclaim of 32 clean cache pages, as a charge at its memory.max runs it,
// alone on the node and beside a neighbour holding 8,000 pages; a writer's
// throttling pass in a group with its own dirty domain, ending in free run.
#include <morvu/backing-dev.h>
#include <morvu/err.h>
#include <morvu/gfp.h>
#include <morvu/ktest.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/blkdev.h>
#include <morvu/fs.h>
#include <morvu/writeback.h>
#include "ktest_pagecache.h"
#include "ktest_threads.h"
#include "ktest_block.h"
#include "ktest_rcu.h"
#include "ktest_wq.h"
#include "ktfs.h"

namespace {
constexpr unsigned rounds = 64, batches = 5;
template <typename Timed> unsigned long best_of(Timed timed) { return ktest::smallest_per_op(batches, rounds, timed); }
} // namespace

KTEST(memcg_bench, charge_page_below_the_limit)
{
    memcg_stock_drain();
    mem_cgroup *g = memcg_css_alloc(&root_memcg);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    // Each timed batch charges distinct pages, every one a stock hit as a
    // running task's faults nearly always are; the pages go back to the
    // stock by hand between batches, outside the count.
    constexpr unsigned per_batch = 16;
    static_assert(per_batch < memcg_charge_batch);
    page *pgs[per_batch] = {};
    unsigned have = 0;
    while (have < per_batch && (pgs[have] = alloc_page(GFP_KERNEL)))
        have++;
    KT_EXPECT_EQ(have, per_batch);
    task_struct *cur = get_current();
    memcg_attach_task(cur, g);
    int err = 0;
    auto give_back = [&] {
        for (unsigned i = 0; i < have; i++) {
            if (pgs[i]->mem_cgroup == g) {
                pgs[i]->mem_cgroup = nullptr;
                css_put(g);
                memcg_stock.nr_pages++;
            }
        }
    };
    if (have == per_batch) {
        // The first charge fills the stock: the rest of its batch stays.
        err |= memcg_charge_page(pgs[0], nullptr, GFP_KERNEL);
        give_back();
        unsigned long bare = ~0ul, best = ~0ul;
        for (unsigned b = 0; b < batches; b++) {
            unsigned long t0 = ktest::tb();
            for (unsigned i = 0; i < per_batch; i++)
                asm volatile("" ::"r"(pgs[i]) : "memory");
            unsigned long t = ktest::tb() - t0;
            if (t < bare)
                bare = t;
            t0 = ktest::tb();
            for (unsigned i = 0; i < per_batch; i++)
                err |= memcg_charge_page(pgs[i], nullptr, GFP_KERNEL);
            t = ktest::tb() - t0;
            if (t < best)
                best = t;
            for (unsigned i = 0; i < per_batch; i++)
                KT_EXPECT(pgs[i]->mem_cgroup == g);
            give_back();
        }
        KT_EXPECT_EQ(err, 0);
        KT_EXPECT_EQ(memcg_memory_usage(g), (unsigned long)memcg_charge_batch);
        printk("bench: memcg_charge_page in a group below its limit %lu instructions\n",
               ktest::per_op(best - bare, per_batch));
    }

    memcg_attach_task(cur, nullptr);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    for (unsigned i = 0; i < have; i++)
        __free_page(pgs[i]);
    memcg_css_offline(g);
    memcg_css_free(g);
}

namespace {
// Two online groups, the second below the first, both freed with the case.
struct group_pair {
    mem_cgroup *up = nullptr, *down = nullptr;
    bool make(ktest_ctx *kt)
    {
        up = memcg_css_alloc(&root_memcg);
        KT_EXPECT(!IS_ERR(up));
        if (IS_ERR(up)) {
            up = nullptr;
            return false;
        }
        KT_EXPECT_EQ(memcg_css_online(up), 0);
        down = memcg_css_alloc(up);
        KT_EXPECT(!IS_ERR(down));
        if (IS_ERR(down)) {
            down = nullptr;
            return false;
        }
        KT_EXPECT_EQ(memcg_css_online(down), 0);
        return true;
    }
    ~group_pair()
    {
        mem_cgroup *const order[] = {down, up};
        for (mem_cgroup *g : order) {
            if (g) {
                memcg_css_offline(g);
                memcg_css_free(g);
            }
        }
    }
};
} // namespace

KTEST(memcg_bench, effective_protection_of_a_group_below_a_protected_parent)
{
    group_pair gp;
    if (!gp.make(kt))
        return;
    // The parent holds 3,000 pages with low 2,000 and min 1,000, all of
    // them its child's; the child asks for more than its share.
    page_counter *c = &gp.down->memory;
    page_counter_store_min(&gp.up->memory, 1000);
    page_counter_store_low(&gp.up->memory, 2000);
    page_counter_store_min(c, 1500);
    page_counter_store_low(c, 2500);
    page_counter_add_pages(c, 3000);
    memcg_calc_protection(nullptr, gp.up);
    memcg_calc_protection(nullptr, gp.down);
    KT_EXPECT_EQ(c->eff_min, 1000ul);
    KT_EXPECT_EQ(c->eff_low, 2000ul);

    const unsigned long bare = best_of([&] { asm volatile("" ::: "memory"); });
    const unsigned long calc = best_of([&] { memcg_calc_protection(nullptr, gp.down); }) - bare;
    KT_EXPECT_EQ(c->eff_min, 1000ul);
    printk("bench: memcg_calc_protection of a group below a protected parent %lu instructions\n", calc);
    page_counter_sub_pages(c, 3000);
    page_counter_store_min(c, 0);
    page_counter_store_low(c, 0);
    page_counter_store_min(&gp.up->memory, 0);
    page_counter_store_low(&gp.up->memory, 0);
}

KTEST(memcg_bench, track_foreign_dirty_on_a_fresh_record)
{
    group_pair gp;
    if (!gp.make(kt))
        return;
    page *pg = alloc_page(GFP_KERNEL);
    KT_EXPECT(pg != nullptr);
    if (!pg)
        return;
    // A page of the child's dirtied for a context of the parent's.
    backing_dev_info bdi{};
    bdi_writeback wb{};
    bdi.bdi_id = 77;
    wb.owner_bdi = &bdi;
    wb.memcg_state = &gp.up->css;
    pg->mem_cgroup = gp.down;
    memcg_cgwb_frn *frn = gp.down->cgwb_frn;
    auto forget = [&] {
        for (int i = 0; i < memcg_cgwb_frn_count; i++)
            frn[i].bdi_id = 0, frn[i].memcg_id = 0, frn[i].at = 0;
    };
    forget();
    memcg_track_foreign_dirty(pg, &wb);
    KT_EXPECT_EQ(frn[0].bdi_id, 77ull);
    KT_EXPECT_EQ(frn[0].memcg_id, gp.up->id);
    const u64 stamped = frn[0].at;
    KT_EXPECT(stamped != 0);

    // The writer's next pages find their record stamped just now: the path
    // of every further page it dirties in that inode.
    const unsigned long bare = best_of([&] { asm volatile("" ::: "memory"); });
    const unsigned long fresh = best_of([&] { memcg_track_foreign_dirty(pg, &wb); }) - bare;
    KT_EXPECT_EQ(frn[0].at, stamped);
    // A group's first foreign page takes a new record.
    const unsigned long wiped = best_of(forget);
    const unsigned long taken = best_of([&] {
        forget();
        memcg_track_foreign_dirty(pg, &wb);
    }) - wiped;
    KT_EXPECT_EQ(frn[0].bdi_id, 77ull);
    printk("bench: memcg_track_foreign_dirty on a fresh record %lu instructions, taking a new one %lu\n", fresh,
           taken);
    forget();
    pg->mem_cgroup = nullptr;
    __free_page(pg);
}

namespace {
// Clean pages of m charged to the running task's group, from index first
// on; stops early, well before the watermarks, so that no reclaim outside
// the case's own takes any of them (a small machine holds fewer).
unsigned int fill_clean(address_space *m, unsigned long first, unsigned int n)
{
    const zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
    const long floor = (long)high_wmark_pages(z) + 2048;
    unsigned int got = 0;
    for (unsigned int i = 0; i < n; i++) {
        if (global_zone_page_state(NR_FREE_PAGES) < floor)
            break;
        page *pg = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
        if (!pg)
            break;
        if (add_to_page_cache_lru(pg, m, first + i, GFP_KERNEL)) {
            put_page(pg);
            break;
        }
        SetPageFlag(pg, PG_uptodate);
        unlock_page(pg);
        put_page(pg);
        got++;
    }
    lru_drain_local();
    return got;
}
} // namespace

KTEST(memcg_bench, reclaim_of_32_clean_pages_at_the_limit)
{
    memcg_stock_drain();
    group_pair own, other;
    if (!own.make(kt) || !other.make(kt))
        return;
    mem_cgroup *g = own.down, *n = other.down;
    static address_space mg, mn;
    ktest::mapping_setup(&mg);
    ktest::mapping_setup(&mn);
    task_struct *cur = get_current();
    // The group holds 16 MB, as a 16 MB memory.max would let it.
    constexpr unsigned int pages = 32, rounds_each = 5, held = 8000, size = 4096;
    unsigned long next = 0;
    // The smallest of five reclaims, each of a refilled group.
    auto best_reclaim = [&] {
        unsigned long best = ~0ul;
        for (unsigned int r = 0; r < rounds_each; r++) {
            memcg_attach_task(cur, g);
            const unsigned long have = mg.nrpages;
            if (have < size)
                next += fill_clean(&mg, next, (unsigned int)(size - have));
            memcg_attach_task(cur, nullptr);
            const unsigned long before = mg.nrpages;
            const unsigned long t0 = ktest::tb();
            const unsigned long got = memcg_reclaim_pages(g, pages, GFP_KERNEL, false);
            const unsigned long t = ktest::tb() - t0;
            KT_EXPECT(got >= pages && got < 2 * pages);
            KT_EXPECT_EQ(before - mg.nrpages, got);
            if (t < best)
                best = t;
        }
        return ktest::per_op(best, 1);
    };
    // The cache starts at index 4,096, so that its tree has the height the
    // refills past it give from the first reclaim on: every round walks the
    // same depth whatever ran before the case. A machine too small for the
    // group's 16 MB gives no figure.
    constexpr unsigned long base = 4096;
    memcg_attach_task(cur, g);
    next = base + fill_clean(&mg, base, size);
    memcg_attach_task(cur, nullptr);
    if (next - base < size) {
        printk("memcg_bench: %lu pages of cache fit, the reclaim figure needs %u\n", next - base, size);
        truncate_inode_pages(&mg, 0);
        memcg_stock_drain();
        return;
    }
    const unsigned long alone = best_reclaim();
    memcg_attach_task(cur, n);
    const unsigned int neighbour = fill_clean(&mn, 0, held);
    memcg_attach_task(cur, nullptr);
    const unsigned long beside = best_reclaim();
    // The neighbour gave nothing.
    KT_EXPECT_EQ(mn.nrpages, (unsigned long)neighbour);
    printk("bench: memcg reclaim of 32 clean pages at memory.max %lu instructions, beside a neighbour of %u pages "
           "%lu\n",
           alone, neighbour, beside);
    truncate_inode_pages(&mg, 0);
    truncate_inode_pages(&mn, 0);
    memcg_stock_drain();
    KT_EXPECT_EQ(memcg_memory_usage(g), 0ul);
    KT_EXPECT_EQ(memcg_memory_usage(n), 0ul);
}

KTEST(memcg_bench, throttle_pass_in_free_run_with_a_group_domain)
{
    // A writer in a group dirtying the block-device inode of a test disk:
    // its context is the group's, with the group's own domain; nothing is
    // dirty, so each pass ends in free run.
    static const char node[] = "/mcgthrottle";
    ktd::disk *d = ktfs::make_disk(node, ktd::mode::null, "mcgt0");
    KT_REQUIRE(d);
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ | FMODE_WRITE, nullptr);
    KT_EXPECT(!IS_ERR(b));
    mem_cgroup *g = IS_ERR(b) ? nullptr : memcg_css_alloc(&root_memcg);
    if (g && !IS_ERR(g) && !memcg_css_online(g)) {
        address_space *m = b->bd_inode->i_mapping;
        task_struct *cur = get_current();
        memcg_attach_task(cur, g);
        bdi_writeback *wb = wb_find_or_create_for_css(mapping_backing_dev(m), &g->css, GFP_KERNEL);
        KT_EXPECT(wb && memcg_wb_domain(wb) == &g->cgwb_domain);
        const int pause = cur->nr_dirtied_pause;
        // Every call is due its pass.
        const unsigned long bare = best_of([&] { cur->nr_dirtied = 1 << 20; });
        const unsigned long pass = best_of([&] {
            cur->nr_dirtied = 1 << 20;
            balance_dirty_pages_ratelimited(m);
        }) - bare;
        // Free run: the count starts again.
        KT_EXPECT_EQ(cur->nr_dirtied, 0);
        printk("bench: balance_dirty_pages free run with a group domain %lu instructions\n", pass);
        cur->nr_dirtied_pause = pause;
        if (wb)
            wb_put(wb);
        memcg_attach_task(cur, nullptr);
        // The context holds the group until its release work has run.
        memcg_css_offline(g);
        ktest::rcu_flush();
        ktest::wq_flush();
        memcg_css_free(g);
    } else if (g && !IS_ERR(g)) {
        memcg_css_free(g);
    }
    if (!IS_ERR(b))
        blkdev_put(b, FMODE_READ | FMODE_WRITE);
    ktfs::drop_disk(d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}
