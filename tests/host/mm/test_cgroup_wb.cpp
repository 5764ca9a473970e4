// Writeback contexts of memory groups on one device: made once on first
// use, found again with a reference, killed when the memory group or its
// I/O group goes offline or the device goes, never made again for an
// offline group, and freed with their last reference.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam_workqueue.h"
#include "support/percpu_fixture.h"
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/blk-cgroup.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_writeback.h>
#include <morvu/err.h>
#include <morvu/memcontrol.h>

// Declared here by hand; settle() calls it to let grace periods pass.
void seam_rcu_quiescent();

namespace {

// The contexts' references are per-CPU ones, over the real allocator.
struct device_world {
    // Members are destroyed after the destructor's body, so this memory is still there while the
    // device is put and its queued work runs.
    pa_memory mem;
    backing_dev_info *bdi = nullptr;
    // The live count is process-wide, so it is sampled before the world makes anything and tests
    // compare against the difference.
    int live_before = cgwb_live_count;
    int root_pins = 0;

    device_world()
    {
        // The reset comes before the new memory map, whose setup is handed the callback that
        // builds the per-CPU areas again.
        percpu_reset();
        mem.setup(16, [] { percpu_setup_areas(); });
        // One queue serves every world in the process. A failed setup leaves the flag false, so
        // the next world tries again.
        static bool queue_made;
        if (!queue_made)
            queue_made = cgwb_release_wq_setup() == 0;
        // As the core's start-up leaves the root I/O state.
        if (!blkcg_root.writeback_list.next)
            INIT_LIST_HEAD(&blkcg_root.writeback_list);
        if (!io_cgrp_subsys.id)
            io_cgrp_subsys.id = io_cgrp_id;
        // The root I/O state outlives a world, so it is hooked up and flagged only when the slot
        // is still empty; later worlds find it filled.
        if (!init_css_bundle.subsys[io_cgrp_id]) {
            init_css_bundle.subsys[io_cgrp_id] = blkcg_root_css;
            blkcg_root.css.flags |= CSS_UNCOUNTED;
        }
        // Read before any group context exists, so a test that makes one on the root I/O group
        // expects this value plus one.
        root_pins = atomic_read(&blkcg_root.online_pins);
        bdi = bdi_alloc(0);
        // Registered as far as contexts care: without a class device.
        set_bit(WB_registered, &bdi->root_wb.state_bits);
        // The root context goes on the list first: new ones are then found at the tail, and the
        // head points back at this one when they are gone.
        list_add_tail(&bdi->root_wb.bdi_link, &bdi->wb_contexts);
    }
    ~device_world()
    {
        bdi_put(bdi);
        settle();
    }
    // A kill takes effect after a grace period; the release then runs
    // from its queue and frees after another.
    static void settle()
    {
        seam_rcu_quiescent();
        // Repeated until the queue reports nothing run, since one work item may queue another.
        while (seam_workqueue_run())
            ;
        seam_rcu_quiescent();
    }
};

mem_cgroup *online_group(mem_cgroup *parent)
{
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. The caller must take the group offline and then free
    // it.
    mem_cgroup *m = memcg_css_alloc(parent);
    EXPECT_FALSE(IS_ERR(m));
    EXPECT_EQ(memcg_css_online(m), 0);
    return m;
}

// Only takes the group offline; its memory stays readable until memcg_css_free.
void remove_group(mem_cgroup *m) { memcg_css_offline(m); }

TEST(cgroup_wb, root_group_uses_the_root_context_without_a_reference)
{
    device_world w;
    EXPECT_EQ(wb_find_for_css(w.bdi, &root_memcg.css), &w.bdi->root_wb);
    EXPECT_EQ(wb_find_or_create_for_css(w.bdi, &root_memcg.css, GFP_KERNEL), &w.bdi->root_wb);
    EXPECT_EQ(w.bdi->root_wb.memcg_state, &root_memcg.css);
    EXPECT_EQ(w.bdi->root_wb.blkcg_state, blkcg_root_css);
    EXPECT_EQ(cgwb_live_count, w.live_before);
}

TEST(cgroup_wb, one_context_per_group_found_with_references_and_released_after_offline)
{
    device_world w;
    mem_cgroup *g = online_group(&root_memcg);
    EXPECT_EQ(wb_find_for_css(w.bdi, &g->css), nullptr) << "nothing before the first dirtying";
    bdi_writeback *wb = wb_find_or_create_for_css(w.bdi, &g->css, GFP_KERNEL);
    ASSERT_NE(wb, nullptr);
    ASSERT_NE(wb, &w.bdi->root_wb);
    EXPECT_EQ(cgwb_live_count, w.live_before + 1);
    // A successful lookup takes a reference too: the creation, this call and the next find make
    // the three that are put below.
    EXPECT_EQ(wb_find_or_create_for_css(w.bdi, &g->css, GFP_KERNEL), wb) << "made once";
    EXPECT_EQ(wb_find_for_css(w.bdi, &g->css), wb);
    EXPECT_TRUE(test_bit(WB_registered, &wb->state_bits));
    EXPECT_EQ(wb->memcg_state, &g->css);
    EXPECT_EQ(wb->blkcg_state, blkcg_root_css) << "a group outside the hierarchy writes for the root I/O group";
    EXPECT_EQ(g->cgwb_list.next, &wb->memcg_link);
    EXPECT_EQ(w.bdi->wb_contexts.prev, &wb->bdi_link);
    EXPECT_EQ(atomic_read(&blkcg_root.online_pins), w.root_pins + 1) << "the context pins its I/O group";
    EXPECT_EQ(radix_tree_lookup(&w.bdi->cgwb_index, (unsigned long)g->id), wb);

    // Saved first, so the index lookup after the offline does not depend on what that does to the
    // group's id.
    const int id = g->id;
    memcg_css_offline(g);
    EXPECT_TRUE(wb_cgroup_dying(wb));
    EXPECT_EQ(radix_tree_lookup(&w.bdi->cgwb_index, (unsigned long)id), nullptr);
    EXPECT_EQ(wb_find_for_css(w.bdi, &g->css), nullptr);
    EXPECT_EQ(wb_find_or_create_for_css(w.bdi, &g->css, GFP_KERNEL), nullptr) << "never made again when offline";
    // A closed list has a null next, whereas an open empty one points to itself.
    EXPECT_EQ(g->cgwb_list.next, nullptr) << "the group's list is closed";

    // Three references were handed out; the context lives until the last.
    wb_put(wb);
    wb_put(wb);
    // Two of three references are gone and the kill has taken effect, yet the last one keeps the
    // context counted as live.
    w.settle();
    EXPECT_EQ(cgwb_live_count, w.live_before + 1);
    wb_put(wb);
    w.settle();
    EXPECT_EQ(cgwb_live_count, w.live_before);
    EXPECT_EQ(w.bdi->wb_contexts.next, &w.bdi->root_wb.bdi_link) << "unlinked from the device";
    EXPECT_EQ(atomic_read(&blkcg_root.online_pins), w.root_pins);
    memcg_css_free(g);
}

TEST(cgroup_wb, the_memory_side_names_contexts_by_group_id_and_moves_a_dead_one_to_its_parent)
{
    device_world w;
    // The operations table is global: it is put back at the end for the tests that follow.
    const cgwb_memcg_ops *saved = cgwb_memcg;
    ASSERT_EQ(memcg_writeback_setup(), 0);
    mem_cgroup *parent = online_group(&root_memcg);
    mem_cgroup *child = online_group(parent);
    bdi_writeback *wb = cgwb_memcg->wb_get_by_id(w.bdi, child->id, true);
    ASSERT_NE(wb, nullptr);
    // With false this is a pure lookup, but it still takes a reference, hence the two puts below.
    EXPECT_EQ(cgwb_memcg->wb_get_by_id(w.bdi, child->id, false), wb);
    EXPECT_EQ(cgwb_memcg->wb_get_by_id(w.bdi, parent->id, false), nullptr) << "a lookup makes nothing";
    EXPECT_EQ(cgwb_memcg->wb_get_by_id(w.bdi, 0, true), &w.bdi->root_wb);
    EXPECT_EQ(cgwb_memcg->wb_memcg_id(wb), child->id);
    EXPECT_FALSE(cgwb_memcg->wb_dying(wb));

    remove_group(child);
    EXPECT_TRUE(cgwb_memcg->wb_dying(wb));
    EXPECT_EQ(cgwb_memcg->wb_memcg_id(wb), parent->id) << "its inodes move to the nearest online ancestor";
    cgwb_memcg->wb_put(wb);
    cgwb_memcg->wb_put(wb);
    w.settle();
    EXPECT_EQ(cgwb_live_count, w.live_before);
    // The parent goes offline only now, because the check on the dying context's id needs it
    // online as the nearest ancestor.
    remove_group(parent);
    memcg_css_free(child);
    memcg_css_free(parent);
    cgwb_memcg = saved;
}

TEST(cgroup_wb, io_group_offline_kills_its_contexts_and_a_changed_io_group_replaces_one)
{
    device_world w;
    cgroup_controller_state *io_css = blkcg_alloc_state(blkcg_root_css);
    ASSERT_FALSE(IS_ERR(io_css));
    // Parent and flags are filled in by hand before the online call.
    io_css->parent = blkcg_root_css;
    io_css->flags = CSS_UNCOUNTED | CSS_ONLINE;
    EXPECT_EQ(blkcg_state_online(io_css), 0);
    blkcg *io = css_to_blkcg(io_css);
    static cgroup cg{};
    mem_cgroup *g = online_group(&root_memcg);
    g->css.cgrp = &cg;

    // With no I/O state in the slot, the group's writeback falls back to the root I/O group.
    cg.subsys[io_cgrp_id] = nullptr;
    bdi_writeback *at_root = wb_find_or_create_for_css(w.bdi, &g->css, GFP_KERNEL);
    ASSERT_NE(at_root, nullptr);
    EXPECT_EQ(at_root->blkcg_state, blkcg_root_css);

    cg.subsys[io_cgrp_id] = io_css; // the io controller enabled for the group
    EXPECT_EQ(wb_find_for_css(w.bdi, &g->css), nullptr) << "a context of another I/O group is stale";
    bdi_writeback *wb = wb_find_or_create_for_css(w.bdi, &g->css, GFP_KERNEL);
    ASSERT_NE(wb, nullptr);
    EXPECT_NE(wb, at_root);
    EXPECT_EQ(wb->blkcg_state, io_css);
    EXPECT_TRUE(wb_cgroup_dying(at_root)) << "the stale one was killed";
    // One pin is from the I/O group being online, the other from its new context. The offline
    // below drops the first, leaving 1, and freeing the context drops the second, leaving 0.
    EXPECT_EQ(atomic_read(&io->online_pins), 2);
    wb_put(at_root); // the one reference handed out
    w.settle();
    EXPECT_EQ(cgwb_live_count, w.live_before + 1);

    blkcg_state_offline(io_css);
    EXPECT_TRUE(wb_cgroup_dying(wb));
    EXPECT_EQ(io->writeback_list.next, nullptr);
    EXPECT_EQ(atomic_read(&io->online_pins), 1) << "held by the context until it is freed";
    // The memory group is still online here, so the refusal comes from the I/O group alone.
    EXPECT_EQ(wb_find_or_create_for_css(w.bdi, &g->css, GFP_KERNEL), nullptr) << "an offline I/O group takes none";
    wb_put(wb);
    w.settle();
    EXPECT_EQ(cgwb_live_count, w.live_before);
    EXPECT_EQ(atomic_read(&io->online_pins), 0);
    EXPECT_EQ(atomic_read(&blkcg_root.online_pins), w.root_pins);
    // Unhooked first, so that the group's removal cannot reach the I/O state through the static
    // cgroup, whose slot still points to it.
    g->css.cgrp = nullptr;
    remove_group(g);
    memcg_css_free(g);
    blkcg_free_state(io_css);
}

TEST(cgroup_wb, a_device_going_away_kills_every_context)
{
    device_world w;
    mem_cgroup *a = online_group(&root_memcg), *b = online_group(&root_memcg);
    bdi_writeback *wa = wb_find_or_create_for_css(w.bdi, &a->css, GFP_KERNEL);
    bdi_writeback *wb = wb_find_or_create_for_css(w.bdi, &b->css, GFP_KERNEL);
    ASSERT_TRUE(wa && wb);
    // The device's memory stays until the destructor puts it, and the two references held here
    // keep both contexts readable for the checks below.
    bdi_deregister(w.bdi);
    EXPECT_TRUE(wb_cgroup_dying(wa) && wb_cgroup_dying(wb));
    EXPECT_FALSE(test_bit(WB_registered, &wa->state_bits)) << "stopped at once";
    // Empty means that the root context has left the list as well.
    EXPECT_TRUE(list_empty(&w.bdi->wb_contexts));
    // The group is still online, so it is the device that refuses a new context.
    EXPECT_EQ(wb_find_or_create_for_css(w.bdi, &a->css, GFP_KERNEL), nullptr);
    wb_put(wa);
    wb_put(wb);
    w.settle();
    EXPECT_EQ(cgwb_live_count, w.live_before);
    EXPECT_EQ(a->cgwb_list.next, &a->cgwb_list) << "the group's list stays open";
    // The groups are freed last, once no context that points to them is left.
    for (mem_cgroup *m : {a, b}) {
        remove_group(m);
        memcg_css_free(m);
    }
}

} // namespace
