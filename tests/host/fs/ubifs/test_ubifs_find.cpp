// Choosing LEBs: the containers first, the LPT scan last.
#include "ubifs_test.h"

namespace {

constexpr int LEB = 126976;

// A default file system; with load set every pnode is in memory.
struct find_fs : ubifs_test_fs {
    explicit find_fs(bool load) : ubifs_test_fs(60, LEB, 2048, 2048)
    {
        c->volume_empty = 1;
        EXPECT_EQ(ubifs_superblock_read(c), 0);
        EXPECT_EQ(ubifs_test_sb_geometry(c), 0);
        EXPECT_EQ(ubifs_master_read(c), 0);
        EXPECT_EQ(ubifs_lpt_setup(c, 1, 0), 0);
        for (int l = c->main_first; load && l < c->leb_cnt; l++) {
            EXPECT_FALSE(IS_ERR(ubifs_lpt_lookup_clean(c, l)));
        }
        // The new file system's own index LEB stays out of the way.
        EXPECT_EQ(ubifs_lprops_change_one(c, c->main_first, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
        vol.log.clear();
        seam_log_clear();
    }
    void set(int lnum, int free, int dirty, int flags = 0)
    {
        EXPECT_EQ(ubifs_lprops_change_one(c, lnum, free, dirty, flags, 0, 0), 0);
    }
    ubifs_leb_props props(int lnum)
    {
        ubifs_leb_props lp;
        EXPECT_EQ(ubifs_lprops_read_one(c, lnum, &lp), 0);
        return lp;
    }
};

} // namespace

TEST(UbifsFind, garbage_collection_choices)
{
    {
        // The index is short of LEBs: no empty or freeable LEB, no index LEB.
        find_fs fs(true);
        ubifs_fs_info *c = fs.c;
        int idx = c->main_first + 5, data = c->main_first + 6;
        fs.set(idx, 0, LEB - 2048, LPROPS_INDEX);
        fs.set(data, 0, 8192);
        c->bi.min_idx_lebs = 1000;
        ubifs_leb_props lp;
        ASSERT_EQ(ubifs_pick_dirty_leb(c, &lp, 8, 1), 0);
        EXPECT_EQ(lp.lnum, data);
        EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
        EXPECT_TRUE(fs.props(data).flags & LPROPS_TAKEN);
    }
    {
        // A dirty index LEB qualifies from half a LEB of space on.
        for (int spc : {LEB / 2, LEB / 2 - 2048}) {
            find_fs fs(true);
            ubifs_fs_info *c = fs.c;
            int idx = c->main_first + 5;
            fs.set(idx, 0, spc, LPROPS_INDEX);
            c->bi.min_idx_lebs = 0;
            ubifs_leb_props lp;
            int err = ubifs_pick_dirty_leb(c, &lp, 8, 0);
            if (spc >= c->half_leb_bytes) {
                ASSERT_EQ(err, 0);
                EXPECT_EQ(lp.lnum, idx);
            } else {
                EXPECT_EQ(err, -ENOSPC);
            }
        }
    }
    {
        // With free LEBs allowed, an empty one comes first.
        find_fs fs(true);
        ubifs_leb_props lp;
        ASSERT_EQ(ubifs_pick_dirty_leb(fs.c, &lp, 8, 1), 0);
        EXPECT_EQ(lp.free, LEB);
        EXPECT_EQ(fs.c->lst.taken_empty_lebs, 1);
    }
}

TEST(UbifsFind, free_space_for_journal_heads)
{
    {
        // Squeeze prefers a partly used LEB over an empty one.
        find_fs fs(true);
        ubifs_fs_info *c = fs.c;
        // The root inode's LEB is the partly used one.
        int part = c->main_first + 1;
        int offs = -1;
        EXPECT_EQ(ubifs_pick_free_space(c, 4096, &offs, 1), part);
        EXPECT_EQ(offs, 2048);
        EXPECT_TRUE(fs.vol.log.empty() || fs.vol.log.back().op != fake_ubi_op::unmap);
        // Without squeeze an empty LEB is taken, and unmapped first.
        int lnum = ubifs_pick_free_space(c, 4096, &offs, 0);
        ASSERT_GE(lnum, c->main_first);
        EXPECT_EQ(offs, 0);
        EXPECT_EQ(fs.vol.log.back(), (fake_ubi_op{fake_ubi_op::unmap, lnum, 0, 0}));
        EXPECT_EQ(c->lst.taken_empty_lebs, 1);
    }
    {
        // A scan never gives a freeable LEB with dirt to a journal head.
        find_fs fs(false);
        ubifs_fs_info *c = fs.c;
        int freeable = c->main_first + 12;
        fs.set(freeable, 4096, LEB - 4096);
        fs.set(c->main_first + 1, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN);
        c->bi.min_idx_lebs = 1000;
        int offs = -1;
        EXPECT_EQ(ubifs_pick_free_space(c, 4096, &offs, 0), -ENOSPC);
        EXPECT_FALSE(fs.props(freeable).flags & LPROPS_TAKEN);
        // The scan kept the LEBs worth keeping.
        EXPECT_EQ(c->pnodes_in_memory, c->pnode_cnt);
        // Garbage collection takes LEBs without used space.
        ubifs_leb_props lp;
        c->bi.min_idx_lebs = 0;
        ASSERT_EQ(ubifs_pick_dirty_leb(c, &lp, 8, 1), 0);
        EXPECT_EQ(lp.free + lp.dirty, LEB);
    }
}

TEST(UbifsFind, index_lebs)
{
    find_fs fs(true);
    ubifs_fs_info *c = fs.c;
    int lnum = ubifs_pick_idx_leb(c);
    ASSERT_GE(lnum, c->main_first);
    ubifs_leb_props lp = fs.props(lnum);
    EXPECT_EQ(lp.free, LEB);
    EXPECT_EQ(lp.flags & (LPROPS_TAKEN | LPROPS_INDEX), LPROPS_TAKEN | LPROPS_INDEX);
    EXPECT_EQ(fs.vol.log.back(), (fake_ubi_op{fake_ubi_op::unmap, lnum, 0, 0}));

    // The snapshot hands out the dirtiest index LEBs first.
    int a = c->main_first + 20, b = c->main_first + 21;
    fs.set(a, 0, 4096, LPROPS_INDEX);
    fs.set(b, 0, 16384, LPROPS_INDEX);
    ASSERT_EQ(ubifs_dirty_idx_snapshot_take(c), 0);
    EXPECT_EQ(ubifs_pick_dirty_idx_leb(c), b);
    EXPECT_EQ(ubifs_pick_dirty_idx_leb(c), a);
    // Then the containers; then the garbage collector's LEBs (none here).
    EXPECT_EQ(ubifs_pick_dirty_idx_leb(c), -ENOSPC);

    c->ilebs = new int[2]{a, b};
    c->ileb_cnt = 2;
    c->ileb_nxt = 0;
    EXPECT_EQ(ubifs_idx_lebs_give_back(c), 0);
    EXPECT_EQ(fs.props(a).flags & (LPROPS_TAKEN | LPROPS_INDEX), 0);
    delete[] c->ilebs;
    c->ilebs = nullptr;
    EXPECT_EQ(ubifs_lprops_check_categories(c), 0);
}
