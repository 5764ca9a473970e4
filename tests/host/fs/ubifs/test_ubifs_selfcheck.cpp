// The directory, synced-size and free-space checks over a mkfs.ubifs
// image: a planted wrong size or link count is reported, the truth passes,
// and nothing is checked while the switch is off.
#include "tnc_test.h"

namespace {

// Loads the root directory's inode from the image's index, copies its mode, size and link count
// into an in-memory inode and switches the checks on. Each test first lets a consistent state
// pass, then plants a wrong value and expects -EINVAL with a matching message. The switch is a
// global that outlives the fixture, so the destructor clears it for the tests that follow.
struct check_fs : image_tnc {
    // The root directory as its inode node records it.
    struct ubifs_inode root {};
    check_fs()
    {
        std::vector<u8> buf(UBIFS_MAX_INO_NODE_SZ);
        ubifs_key k = ik(1);
        EXPECT_EQ(ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr), 0);
        auto *ino = reinterpret_cast<ubifs_ino_node *>(buf.data());
        root.vfs_inode.i_ino = 1;
        root.vfs_inode.i_mode = static_cast<umode_t>(le32_to_cpu(ino->mode));
        root.vfs_inode.i_size = static_cast<loff_t>(le64_to_cpu(ino->size));
        root.vfs_inode.i_nlink = le32_to_cpu(ino->nlink);
        ubifs_dbg_global.chk_gen = 1;
    }
    ~check_fs() { ubifs_dbg_global.chk_gen = 0; }
};

TEST(UbifsSelfCheck, a_directory_must_match_its_entries)
{
    check_fs t;
    inode *dir = &t.root.vfs_inode;
    ASSERT_TRUE(S_ISDIR(dir->i_mode));
    EXPECT_EQ(ubifs_check_dir(t.c, dir), 0) << seam_log();
    dir->i_size += 8;
    seam_log_clear();
    EXPECT_EQ(ubifs_check_dir(t.c, dir), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("directory inode 1 has size")) << seam_log();
    // The size is put back first, so the next failure can come from the link count alone.
    dir->i_size -= 8;
    dir->i_nlink++;
    seam_log_clear();
    EXPECT_EQ(ubifs_check_dir(t.c, dir), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("directory inode 1 has nlink")) << seam_log();
    // The link count is still one too high here; the check passes because the switch is off.
    ubifs_dbg_global.chk_gen = 0;
    EXPECT_EQ(ubifs_check_dir(t.c, dir), 0);
}

TEST(UbifsSelfCheck, a_clean_file_must_have_its_size_on_flash)
{
    check_fs t;
    struct ubifs_inode ui {};
    mutex_init(&ui.ui_mutex);
    ui.vfs_inode.i_ino = 70;
    ui.vfs_inode.i_mode = S_IFREG | 0644;
    ui.ui_size = ui.synced_i_size = 5000;
    EXPECT_EQ(ubifs_check_synced_size(t.c, &ui.vfs_inode), 0);
    // Sizes that differ are accepted while the inode is dirty, and refused once dirty is cleared.
    ui.ui_size = 6000;
    ui.dirty = 1;
    EXPECT_EQ(ubifs_check_synced_size(t.c, &ui.vfs_inode), 0);
    ui.dirty = 0;
    seam_log_clear();
    EXPECT_EQ(ubifs_check_synced_size(t.c, &ui.vfs_inode), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("ui_size is 6000, synced_i_size is 5000, but inode is clean")) << seam_log();
}

TEST(UbifsSelfCheck, saved_free_space_must_not_change)
{
    check_fs t;
    t.c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(t.c);
    // The later checks compare with the figures saved here, so saving has to come before the
    // change.
    ubifs_save_space_info(t.c);
    EXPECT_EQ(ubifs_check_space_info(t.c), 0);
    // Space that a remount must not lose.
    t.c->lst.total_used += 4 * t.c->leb_size;
    seam_log_clear();
    EXPECT_EQ(ubifs_check_space_info(t.c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("free space changed from")) << seam_log();
    EXPECT_TRUE(ubifs_log_has("saved budgeting info dump"));
    // Takes the planted four LEBs back out before the fixture is torn down.
    t.c->lst.total_used -= 4 * t.c->leb_size;
}

} // namespace
