// Inode write-back over a journal instance of a mkfs.ubifs image.
#include "journal_test.h"

// The super block's write-back of one inode: a dirty inode is written once
// and gives its budget back; written again, or clean, nothing is written.
TEST(UbifsJournal, a_dirty_inode_is_written_back_once_and_a_clean_one_never)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    c->bi.inode_budget = UBIFS_INODE_BUDGET;
    super_block sb{};
    sb.s_fs_info = c;
    struct ubifs_inode ui {};
    mutex_init(&ui.ui_mutex);
    ui.vfs_inode.i_sb = &sb;
    ui.vfs_inode.i_ino = 100;
    ui.vfs_inode.i_mode = S_IFREG | 0644;
    ui.vfs_inode.i_nlink = 1;
    inode *in = &ui.vfs_inode;
    t.place(UBIFS_BASE_HEAD);

    // Clean: nothing reaches the journal.
    int used = t.used(UBIFS_BASE_HEAD);
    EXPECT_EQ(ubifs_inode_write(in, nullptr), 0);
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD), used);
    EXPECT_EQ(t.read(ik(100)), -ENOENT);

    // Dirtied with its budget, as the dirtying calls do.
    ubifs_budget_request req{};
    req.dirtied_ino = 1;
    ASSERT_EQ(ubifs_budget_acquire(c, &req), 0);
    EXPECT_GT(c->bi.dd_growth, 0);
    mutex_lock(&ui.ui_mutex);
    ubifs_inode_mark_dirty(in, 0);
    mutex_unlock(&ui.ui_mutex);
    EXPECT_EQ(ubifs_inode_write(in, nullptr), 0) << seam_log();
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD) - used, UBIFS_INO_NODE_SZ);
    EXPECT_EQ(t.read(ik(100)), 0);
    EXPECT_FALSE(ui.dirty);
    EXPECT_EQ(c->bi.dd_growth, 0);

    // Once written it is clean: a second write-back writes nothing.
    used = t.used(UBIFS_BASE_HEAD);
    EXPECT_EQ(ubifs_inode_write(in, nullptr), 0);
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD), used);
    EXPECT_EQ(c->bi.dd_growth, 0);
    ASSERT_EQ(t.sync(), 0);
}
