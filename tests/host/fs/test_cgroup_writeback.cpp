// The ownership vote of cgroup writeback over fake memory groups: the
// history of foreign winners, the switch it starts and what the switch
// moves, the in-flight limit, and the switch of an inode on a dying context.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/cgroup_writeback.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/mm.h>
#include <morvu/writeback.h>

// Runs the vote that decides which memory group's writeback context owns an inode, with a table of
// fake group operations behind it. Each test builds a voting_world, which sets up a device, a
// second context and an inode attached to the root context, then charges pages to groups by
// attach, account and detach. The outcome is read from the inode's history, winner and state bits,
// and run_switches completes a switch that was started. The fakes, the device pointer and the
// in-flight count are globals, so just one world may exist at a time.
void seam_rcu_quiescent();
unsigned int seam_workqueue_run();

namespace {

// Group 1 owns the root context, group 2 the other one.
backing_dev_info *fake_bdi;
bdi_writeback group2_wb;
// Set this after the voting_world is built, because its constructor clears it.
bool root_dying;
int puts;

bool fake_enabled(inode *) { return true; }
bdi_writeback *fake_wb_for_page(inode *in, page *) { return &inode_backing_dev(in)->root_wb; }
int fake_page_memcg_id(page *pg) { return (int)pg->index; } // the page's index names its group
int fake_wb_memcg_id(bdi_writeback *wb) { return wb == &group2_wb ? 2 : 1; }
bool fake_wb_dying(bdi_writeback *wb) { return root_dying && wb == &fake_bdi->root_wb; }
// While the root context is dying, group 1 resolves to group2_wb as well, so a switch for the
// inode's own group has a different context to move to. Ids other than 1 and 2 give null.
bdi_writeback *fake_wb_get_by_id(backing_dev_info *bdi, int id, bool)
{
    if (id == 2 || (id == 1 && root_dying))
        return &group2_wb;
    return id == 1 ? &bdi->root_wb : nullptr;
}
void fake_wb_put(bdi_writeback *) { puts++; }
unsigned long fake_wb_dirty_pages(bdi_writeback *) { return 40; }

constexpr cgwb_memcg_ops fake_memcg = {
    .enabled = fake_enabled,
    .wb_for_page = fake_wb_for_page,
    .page_memcg_id = fake_page_memcg_id,
    .wb_memcg_id = fake_wb_memcg_id,
    .wb_dying = fake_wb_dying,
    .wb_get_by_id = fake_wb_get_by_id,
    .wb_put = fake_wb_put,
    .wb_dirty_pages = fake_wb_dirty_pages,
};

constexpr super_ops plain_ops = {};

struct voting_world {
    super_block sb = {};
    inode in = {};
    page group_page[3] = {};

    voting_world()
    {
        // Static, so one workqueue serves the whole process; if making it fails, the next world
        // tries again.
        static bool wq_made;
        if (!wq_made)
            wq_made = writeback_switch_wq_init() == 0;
        fake_bdi = bdi_alloc(0);
        EXPECT_EQ(wb_setup(&group2_wb, fake_bdi, GFP_KERNEL), 0);
        // Slow writes: one writeback of 64 pages fills the five slots.
        fake_bdi->root_wb.avg_write_bw = 100;
        group2_wb.avg_write_bw = 100;
        sb.s_op = &plain_ops;
        sb.s_bdi = fake_bdi;
        sb.s_flags = SB_ACTIVE | SB_BORN;
        init_rwsem(&sb.s_umount);
        in.i_mode = S_IFREG;
        in.i_sb = &sb;
        in.i_mapping = &in.i_data;
        in.i_data.host = &in;
        xa_init(&in.i_data.i_pages);
        // An empty list head points to itself, so the zeroed heads must be initialised before
        // list_empty or list_del_init can work on them.
        INIT_LIST_HEAD(&in.i_io_list);
        INIT_LIST_HEAD(&in.i_wb_list);
        INIT_LIST_HEAD(&in.i_lru);
        atomic_set(&in.i_count, 2); // never the last reference here
        for (int i = 0; i < 3; i++)
            group_page[i].index = (unsigned long)i;
        root_dying = false;
        puts = 0;
        cgwb_memcg = &fake_memcg;
        __inode_attach_wb(&in, nullptr);
    }
    ~voting_world()
    {
        cgwb_memcg = nullptr;
        // The inode is a member of this object, so it has to leave whichever dirty list it is on
        // before the contexts and the object itself go away.
        list_del_init(&in.i_io_list);
        fake_bdi->total_write_bw = 0;
        wb_teardown(&group2_wb); // drops its device reference
        bdi_put(fake_bdi);
    }
    // One writeback of the inode whose pages belong to the given group.
    void writeback_by(int group, size_t pages)
    {
        writeback_control wbc{};
        wbc_attach_and_unlock_inode(&wbc, &in);
        // The group doubles as the index into group_page, so it must be 0 to 2.
        wbc_account_cgroup_owner(&wbc, &group_page[group], pages * 4096);
        wbc_detach_inode(&wbc);
    }
    // Completes pending switches: RCU goes first, then the queued work. Until this has run, the
    // inode keeps ISTATE_WB_SWITCH and its old context.
    void run_switches()
    {
        seam_rcu_quiescent();
        seam_workqueue_run();
    }
};

TEST(CgroupWriteback, foreign_majority_switches_the_inode)
{
    voting_world w;
    ASSERT_EQ(w.in.i_wb, &fake_bdi->root_wb);
    jiffies_64 = 5000;
    w.in.dirtied_when = 5000;
    // The inode starts out dirty on the root context's list, so that the switch has a list
    // position to move and not just the i_wb pointer.
    list_add(&w.in.i_io_list, &fake_bdi->root_wb.b_dirty);
    w.in.i_state |= ISTATE_DIRTY_PAGES;

    w.writeback_by(2, 64);
    EXPECT_EQ(w.in.i_wb_frn_history, 0x1f);
    EXPECT_EQ(w.in.i_wb_frn_winner, 2);
    EXPECT_FALSE(w.in.i_state & ISTATE_WB_SWITCH) << "five foreign slots are not a majority";

    w.writeback_by(2, 64);
    // The second round shifts the first five bits up and adds five more: 0x1f << 5 | 0x1f = 0x3ff,
    // ten foreign slots out of sixteen.
    EXPECT_EQ(w.in.i_wb_frn_history, 0x3ff);
    EXPECT_TRUE(w.in.i_state & ISTATE_WB_SWITCH);
    EXPECT_EQ(wb_switches_in_flight, 1);

    w.run_switches();
    EXPECT_EQ(w.in.i_wb, &group2_wb);
    EXPECT_FALSE(w.in.i_state & ISTATE_WB_SWITCH);
    EXPECT_EQ(wb_switches_in_flight, 0);
    EXPECT_EQ(w.in.i_wb_frn_history, 0);
    EXPECT_EQ(group2_wb.b_dirty.next, &w.in.i_io_list) << "on the new context's dirty list";
    EXPECT_TRUE(list_empty(&fake_bdi->root_wb.b_dirty));
}

TEST(CgroupWriteback, own_writes_only_shift_the_history)
{
    voting_world w;
    w.in.i_wb_frn_history = 0xffff;
    w.in.i_wb_frn_winner = 1;
    // Each round shifts in five zero bits for the inode's own group, and the 16-bit history drops
    // what overflows: 0xffff << 5 keeps 0xffe0, and the fourth shift clears the last bit.
    const u16 want[] = {0xffe0, 0xfc00, 0x8000, 0};
    for (u16 h : want) {
        w.writeback_by(1, 64);
        EXPECT_EQ(w.in.i_wb_frn_history, h);
        EXPECT_FALSE(w.in.i_state & ISTATE_WB_SWITCH) << "the inode already uses its winner's context";
    }
    EXPECT_EQ(wb_switches_in_flight, 0);
}

TEST(CgroupWriteback, small_winners_leave_the_history_alone)
{
    voting_world w;
    w.in.i_wb_frn_avg_time = 60000;
    w.in.i_wb_frn_history = 0x0f;
    w.writeback_by(2, 1); // far below an eighth of the average
    // The round adds no slots, yet its winner is still stored on the inode.
    EXPECT_EQ(w.in.i_wb_frn_history, 0x0f);
    EXPECT_EQ(w.in.i_wb_frn_winner, 2);
}

TEST(CgroupWriteback, no_switch_beyond_the_in_flight_limit)
{
    voting_world w;
    wb_switches_in_flight = 1025;
    // A full history keeps its majority after five more foreign slots, so just the limit can hold
    // the switch back.
    w.in.i_wb_frn_history = 0xffff;
    w.writeback_by(2, 64);
    EXPECT_FALSE(w.in.i_state & ISTATE_WB_SWITCH);
    wb_switches_in_flight = 1024;
    w.writeback_by(2, 64);
    EXPECT_TRUE(w.in.i_state & ISTATE_WB_SWITCH) << "the test comes before the count rises";
    EXPECT_EQ(wb_switches_in_flight, 1025);
    w.run_switches();
    EXPECT_EQ(wb_switches_in_flight, 1024);
    // The count is global and was raised by hand, and other tests expect it to start from zero.
    wb_switches_in_flight = 0;
}

TEST(CgroupWriteback, dying_context_switches_at_the_next_attach)
{
    voting_world w;
    root_dying = true;
    writeback_control wbc{};
    wbc_attach_and_unlock_inode(&wbc, &w.in);
    EXPECT_TRUE(w.in.i_state & ISTATE_WB_SWITCH);
    wbc_detach_inode(&wbc);
    w.run_switches();
    EXPECT_EQ(w.in.i_wb, &group2_wb);
    EXPECT_EQ(wb_switches_in_flight, 0);
}

TEST(CgroupWriteback, third_candidate_is_a_majority_vote)
{
    voting_world w;
    w.in.i_wb_frn_winner = 1; // the last candidate is the inode's own group
    writeback_control wbc{};
    wbc_attach_and_unlock_inode(&wbc, &w.in);
    page other = {};
    other.index = 7;
    // Three pages for group 2, then one for group 7, leave group 2 as candidate with 3 - 1 = 2
    // pages. The next four pages of group 7 exceed that and bring it to zero; only the charge
    // after that makes group 7 the candidate.
    wbc_account_cgroup_owner(&wbc, &w.group_page[2], 3 * 4096);
    wbc_account_cgroup_owner(&wbc, &other, 4096);
    EXPECT_EQ(wbc.wb_tcand_id, 2);
    EXPECT_EQ(wbc.wb_tcand_bytes, 2u * 4096);
    wbc_account_cgroup_owner(&wbc, &other, 4 * 4096);
    EXPECT_EQ(wbc.wb_tcand_bytes, 0u) << "never below zero";
    wbc_account_cgroup_owner(&wbc, &other, 4096);
    EXPECT_EQ(wbc.wb_tcand_id, 7);
    wbc_detach_inode(&wbc);
    EXPECT_EQ(w.in.i_wb_frn_winner, 7);
}

} // namespace
