// A group's dirty side on real groups: the records of writes into other
// groups' contexts (one per device and group, refreshed at most once per
// interval, the oldest idle one taken over and a record whose flush is in
// flight never), and the figures a throttling pass reads of a context's
// group: its dirty and writeback counts, the room its limits and its
// ancestors' leave, and its own background threshold.
#include <morvu/backing-dev.h>
#include <morvu/err.h>
#include <morvu/gfp.h>
#include <morvu/jiffies.h>
#include <morvu/ktest.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/page_counter.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/writeback.h>

namespace {

mem_cgroup *new_group(ktest_ctx *kt, mem_cgroup *parent)
{
    mem_cgroup *g = memcg_css_alloc(parent);
    KT_EXPECT(!IS_ERR(g));
    if (IS_ERR(g))
        return nullptr;
    KT_EXPECT_EQ(memcg_css_online(g), 0);
    return g;
}

void drop_group(mem_cgroup *g)
{
    if (!g)
        return;
    memcg_stock_drain();
    memcg_css_offline(g);
    memcg_css_free(g);
}

// A context of group g on a device numbered id: only what the records and
// the group figures read of it.
struct fake_context {
    backing_dev_info bdi;
    bdi_writeback wb;
    void make(u64 id, mem_cgroup *g)
    {
        bdi.bdi_id = id;
        wb.owner_bdi = &bdi;
        wb.memcg_state = &g->css;
    }
};

} // namespace

KTEST(memcg_dirty, foreign_records_are_reused_refreshed_once_a_second_and_the_oldest_idle_taken_over)
{
    constexpr int writers = memcg_cgwb_frn_count + 2;
    mem_cgroup *owner = new_group(kt, &root_memcg);
    mem_cgroup *w[writers] = {};
    for (mem_cgroup *&g : w)
        g = new_group(kt, &root_memcg);
    page *pg = alloc_page(GFP_KERNEL);
    KT_EXPECT(pg != nullptr);
    bool ready = owner && pg;
    for (mem_cgroup *g : w)
        ready = ready && g;
    // Off the stack and out of the image: a context is most of a kilobyte.
    auto *ctx = static_cast<fake_context *>(kzalloc(sizeof(fake_context) * (writers + 1), GFP_KERNEL));
    KT_EXPECT(ctx != nullptr);
    ready = ready && ctx;
    if (ready) {
        for (int i = 0; i < writers; i++)
            ctx[i].make(90, w[i]);
        memcg_cgwb_frn *frn = owner->cgwb_frn;
        // A page of the owner's dirtied for each writer's context.
        pg->mem_cgroup = owner;
        const u64 now = get_jiffies_64();
        memcg_track_foreign_dirty(pg, &ctx[0].wb);
        KT_EXPECT_EQ(frn[0].bdi_id, 90ull);
        KT_EXPECT_EQ(frn[0].memcg_id, w[0]->id);
        KT_EXPECT(frn[0].at >= now && frn[0].at <= get_jiffies_64());

        // The same pair finds its record; within the second its time stays.
        frn[0].at = get_jiffies_64() - HZ / 2;
        const u64 half = frn[0].at;
        memcg_track_foreign_dirty(pg, &ctx[0].wb);
        KT_EXPECT_EQ(frn[0].at, half);
        for (int i = 1; i < memcg_cgwb_frn_count; i++)
            KT_EXPECT_EQ(frn[i].memcg_id, 0);
        // Older than the second: stamped again, still one record.
        frn[0].at = get_jiffies_64() - 2 * HZ;
        memcg_track_foreign_dirty(pg, &ctx[0].wb);
        KT_EXPECT(frn[0].at >= get_jiffies_64() - 1);
        // Another device is another record.
        fake_context &other = ctx[writers];
        other.make(91, w[0]);
        memcg_track_foreign_dirty(pg, &other.wb);
        KT_EXPECT_EQ(frn[1].bdi_id, 91ull);
        KT_EXPECT_EQ(frn[1].memcg_id, w[0]->id);

        // Four records, none free: a new pair takes the oldest idle one.
        const u64 base = get_jiffies_64() - 10 * HZ;
        for (int i = 0; i < memcg_cgwb_frn_count; i++)
            frn[i] = {90, w[i]->id, base + (u64)(i == 2 ? 0 : 1 + i) * HZ, frn[i].done};
        memcg_track_foreign_dirty(pg, &ctx[memcg_cgwb_frn_count].wb);
        KT_EXPECT_EQ(frn[2].memcg_id, w[memcg_cgwb_frn_count]->id);
        KT_EXPECT(frn[2].at > base + 5 * HZ);
        // The oldest now is record 0, but its flush is in flight: record 1.
        frn[0].done.count = 2;
        memcg_track_foreign_dirty(pg, &ctx[memcg_cgwb_frn_count + 1].wb);
        KT_EXPECT_EQ(frn[0].memcg_id, w[0]->id);
        KT_EXPECT_EQ(frn[1].memcg_id, w[memcg_cgwb_frn_count + 1]->id);
        // Every record busy: the write is not recorded.
        for (int i = 0; i < memcg_cgwb_frn_count; i++)
            frn[i].done.count = 2;
        const memcg_cgwb_frn before = frn[3];
        memcg_track_foreign_dirty(pg, &ctx[1].wb);
        for (int i = 0; i < memcg_cgwb_frn_count; i++)
            KT_EXPECT(frn[i].memcg_id != w[1]->id);
        KT_EXPECT_EQ(frn[3].at, before.at);
        for (int i = 0; i < memcg_cgwb_frn_count; i++)
            frn[i].done.count = 1;

        // A page of the root group records nothing.
        memcg_cgwb_frn saved[memcg_cgwb_frn_count];
        for (int i = 0; i < memcg_cgwb_frn_count; i++)
            saved[i] = frn[i];
        pg->mem_cgroup = &root_memcg;
        memcg_track_foreign_dirty(pg, &ctx[5].wb);
        for (int i = 0; i < memcg_cgwb_frn_count; i++)
            KT_EXPECT(frn[i].at == saved[i].at && frn[i].memcg_id == saved[i].memcg_id);
        for (memcg_cgwb_frn &f : owner->cgwb_frn)
            f.bdi_id = 0, f.memcg_id = 0, f.at = 0;
        pg->mem_cgroup = nullptr;
    }
    kfree(ctx);
    if (pg)
        __free_page(pg);
    for (mem_cgroup *g : w)
        drop_group(g);
    drop_group(owner);
}

KTEST(memcg_dirty, a_context_group_reads_its_counts_and_the_room_its_limits_and_ancestors_leave)
{
    mem_cgroup *up = new_group(kt, &root_memcg);
    mem_cgroup *down = up ? new_group(kt, up) : nullptr;
    auto *two = static_cast<fake_context *>(kzalloc(2 * sizeof(fake_context), GFP_KERNEL));
    KT_EXPECT(two != nullptr);
    if (down && two) {
        fake_context &c = two[0], &root_group = two[1];
        c.make(92, down);
        root_group.make(92, &root_memcg);
        // A group's context has the group's domain; the device's own
        // context and a root group's have none.
        KT_EXPECT(memcg_wb_domain(&c.wb) == &down->cgwb_domain);
        KT_EXPECT(memcg_wb_domain(&root_group.wb) == nullptr);
        c.bdi.root_wb.owner_bdi = &c.bdi;
        KT_EXPECT(memcg_wb_domain(&c.bdi.root_wb) == nullptr);

        KT_EXPECT_EQ(page_counter_set_limit(&up->memory, 1000), 0);
        page_counter_add_pages(&down->memory, 300);
        memcg_lruvec_stat_add(down, NR_DIRTY, 5);
        memcg_lruvec_stat_add(down, NR_WRITEBACK, 3);
        unsigned long files, room, dirty, writeback;
        memcg_wb_stats(&c.wb, &files, &room, &dirty, &writeback);
        KT_EXPECT_EQ(dirty, 5ul);
        KT_EXPECT_EQ(writeback, 3ul);
        KT_EXPECT_EQ(room, 700ul); // the parent's max rules
        // The group's own high, lower: its room.
        WRITE_ONCE(down->memory.high, 500ul);
        memcg_wb_stats(&c.wb, &files, &room, &dirty, &writeback);
        KT_EXPECT_EQ(room, 200ul);
        // Above its high: no room, not a wrapped figure.
        WRITE_ONCE(down->memory.high, 100ul);
        memcg_wb_stats(&c.wb, &files, &room, &dirty, &writeback);
        KT_EXPECT_EQ(room, 0ul);
        WRITE_ONCE(down->memory.high, PAGE_COUNTER_MAX);
        page_counter_sub_pages(&down->memory, 300);

        // A group of 200 pages' room, no file pages: its thresholds come
        // of those 200 (background 10% of 200 is 19 pages), whatever the
        // node's dirty count. Its context is above background once its
        // dirty pages pass that, writeback not counted.
        KT_EXPECT_EQ(page_counter_set_limit(&up->memory, 200), 0);
        unsigned long bg, limit;
        global_dirty_thresholds(&bg, &limit);
        const bool node_quiet = global_node_page_state(NR_DIRTY) + 40 < (long)bg && !dirty_background_bytes &&
                                dirty_background_ratio == 10 && !vm_dirty_bytes;
        if (node_quiet) {
            KT_EXPECT(!wb_above_background_threshold(&c.wb)); // 5 dirty of 200
            memcg_lruvec_stat_add(down, NR_WRITEBACK, 30);
            KT_EXPECT(!wb_above_background_threshold(&c.wb)); // writeback is not dirt
            memcg_lruvec_stat_add(down, NR_DIRTY, 15);
            KT_EXPECT(wb_above_background_threshold(&c.wb)); // 20 dirty of 200
            memcg_lruvec_stat_add(down, NR_DIRTY, -15);
            memcg_lruvec_stat_add(down, NR_WRITEBACK, -30);
        } else {
            printk("memcg_dirty: the node's dirty figures leave no room for the background test\n");
        }
        memcg_lruvec_stat_add(down, NR_DIRTY, -5);
        memcg_lruvec_stat_add(down, NR_WRITEBACK, -3);
    }
    kfree(two);
    drop_group(down);
    drop_group(up);
}
