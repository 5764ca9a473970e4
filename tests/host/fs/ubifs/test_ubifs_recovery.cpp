// Master node recovery: which copy survives a cut in each master LEB
// layout, and what is written back.
#include "ubifs_test.h"

namespace {

// One layout of the two master LEBs and its expected outcome. Slots count in units of the aligned
// master node size, so slot 5 starts at five times that size. LEB 0 never holds a master node,
// which leaves 0 free to mean failure.
struct master_case {
    const char *what;
    std::vector<int> leb1, leb2; // slots holding a copy
    int torn1;                   // slot of LEB 1 holding a torn copy, -1 none
    int from;                    // LEB recovered from, 0: failure
};

} // namespace

TEST(UbifsRecovery, master_node_chosen_by_slot_layout)
{
    // Yields 0 to n - 1: slots(5) fills slots 0 to 4 and leaves slot 5 for the torn copy.
    auto slots = [](int n) {
        std::vector<int> v;
        for (int i = 0; i < n; i++)
            v.push_back(i);
        return v;
    };
    // The outcomes follow from the write order, LEB 1 before LEB 2. LEB 1 may be one copy ahead,
    // or empty once LEB 2 is full, as it is unmapped only when no slot is left. An empty LEB 1
    // beside a LEB 2 with a free slot, or a LEB 1 that lags behind, cannot come from a cut and
    // must fail.
    const master_case cases[] = {
        {"torn sixth copy in LEB 1", slots(5), slots(5), 5, 1},
        {"LEB 1 empty, LEB 2 full", {}, slots(62), -1, 2},
        {"LEB 1 empty, one slot free in LEB 2", {}, slots(61), -1, 0},
        {"LEB 1 ahead by one", slots(3), slots(2), -1, 1},
        {"LEB 1 behind", slots(2), slots(3), -1, 0},
    };
    std::vector<u8> good;
    {
        ubifs_image_fs fs("small-lzo.img");
        ASSERT_EQ(ubifs_superblock_read(fs.c), 0);
        ASSERT_EQ(ubifs_test_sb_geometry(fs.c), 0);
        ASSERT_EQ(ubifs_master_read(fs.c), 0);
        good.assign(fs.leb(1), fs.leb(1) + fs.c->master_node_aligned);
    }
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        ubifs_image_fs fs("small-lzo.img");
        ubifs_fs_info *c = fs.c;
        ASSERT_EQ(ubifs_superblock_read(c), 0);
        ASSERT_EQ(ubifs_test_sb_geometry(c), 0);
        int z = c->master_node_aligned;
        for (int l = 1; l <= 2; l++) {
            std::fill(fs.vol.lebs[l].begin(), fs.vol.lebs[l].end(), 0xFF);
            for (int s : l == 1 ? t.leb1 : t.leb2)
                std::copy(good.begin(), good.end(), fs.leb(l) + s * z);
            fs.vol.mapped[l] = !(l == 1 ? t.leb1 : t.leb2).empty();
        }
        if (t.torn1 >= 0) {
            // The 64 bytes include the whole common header, so the slot starts like a real node,
            // but zeros follow up to byte 200 and erased bytes after that.
            std::copy(good.begin(), good.begin() + 64, fs.leb(1) + t.torn1 * z);
            std::fill(fs.leb(1) + t.torn1 * z + 64, fs.leb(1) + t.torn1 * z + 200, 0);
            fs.vol.mapped[1] = true;
        }
        seam_log_clear();
        int err = ubifs_master_read(c);
        if (!t.from) {
            EXPECT_EQ(err, -EINVAL);
            EXPECT_TRUE(ubifs_log_has("failed to recover master node")) << seam_log();
            seam_log_clear();
            continue;
        }
        ASSERT_EQ(err, 0) << seam_log();
        std::string msg = "recovered master node from LEB " + std::to_string(t.from);
        EXPECT_TRUE(ubifs_log_has(msg.c_str())) << seam_log();
        // Both LEBs now hold that node alone, flagged as recovered.
        std::vector<u8> flagged = good;
        auto *fm = reinterpret_cast<ubifs_mst_node *>(flagged.data());
        // The CRC can stay stale, since the comparison below ignores the common header that holds
        // it.
        fm->flags |= cpu_to_le32(UBIFS_MST_RCVRY);
        for (int l = 1; l <= 2; l++) {
            auto *m = reinterpret_cast<ubifs_mst_node *>(fs.leb(l));
            EXPECT_TRUE(le32_to_cpu(m->flags) & UBIFS_MST_RCVRY) << l;
            EXPECT_FALSE(ubifs_master_nodes_differ(m, flagged.data())) << l;
            EXPECT_EQ(fs.leb(l)[z], 0xFF) << l;
        }
        // The recovery flag belongs to the copies on flash; the node in memory goes on without it.
        EXPECT_FALSE(le32_to_cpu(c->master_node->flags) & UBIFS_MST_RCVRY);
        seam_log_clear();
    }
}

TEST(UbifsRecovery, read_only_recovery_keeps_the_node_for_the_remount)
{
    ubifs_image_fs fs("small-lzo.img");
    ubifs_fs_info *c = fs.c;
    ASSERT_EQ(ubifs_superblock_read(c), 0);
    ASSERT_EQ(ubifs_test_sb_geometry(c), 0);
    // LEB 1 written, LEB 2 not yet.
    std::copy(fs.leb(1), fs.leb(1) + c->master_node_aligned, fs.leb(1) + c->master_node_aligned);
    auto before = fs.vol.lebs;
    c->ro_mount = 1;
    ASSERT_EQ(ubifs_master_read(c), 0) << seam_log();
    // A read-only mount may not repair the flash, so the recovered node is kept in memory instead.
    EXPECT_EQ(fs.vol.lebs, before);
    ASSERT_NE(c->rcvrd_mst_node, nullptr);
    // The dirty flag makes the rest of the mount treat the filesystem as not cleanly unmounted.
    EXPECT_TRUE(le32_to_cpu(c->master_node->flags) & UBIFS_MST_DIRTY);
    c->ro_mount = 0;
    // Once writable, the kept node goes to both LEBs from offset 0, which also removes LEB 1's
    // second copy, and the pointer is cleared.
    ASSERT_EQ(ubifs_master_write_deferred(c), 0);
    EXPECT_EQ(c->rcvrd_mst_node, nullptr);
    EXPECT_TRUE(le32_to_cpu(reinterpret_cast<ubifs_mst_node *>(fs.leb(2))->flags) & UBIFS_MST_RCVRY);
    EXPECT_EQ(fs.leb(1)[c->master_node_aligned], 0xFF);
    seam_log_clear();
}

// The index head after a cut: a torn write behind it is cut off, a head
// at offset 0 with a torn first write unmaps the LEB.
TEST(UbifsRecovery, index_and_lpt_heads_lose_torn_writes)
{
    ubifs_image_fs fs("small-lzo.img");
    ubifs_fs_info *c = fs.c;
    ASSERT_EQ(ubifs_superblock_read(c), 0);
    ASSERT_EQ(ubifs_test_sb_geometry(c), 0);
    ASSERT_EQ(ubifs_master_read(c), 0);
    // The LPT must be set up first, because the recovery below examines the LPT head as well as
    // the index head.
    ASSERT_EQ(ubifs_lpt_setup(c, 1, 1), 0);
    int ih = c->ihead_lnum, io = c->ihead_offs;
    ASSERT_LT(io, c->leb_size);
    auto before = fs.vol.lebs[ih];
    // These bytes are neither erased space nor the start of a valid node, as after an interrupted
    // write.
    std::fill(fs.leb(ih) + io, fs.leb(ih) + io + 100, 0x5A);
    // Nothing torn behind the LPT head: its LEB stays as it is.
    auto lpt_before = fs.vol.lebs[c->nhead_lnum];
    fs.vol.log.clear();
    ASSERT_EQ(ubifs_heads_recover(c, c->sbuf), 0) << seam_log();
    EXPECT_EQ(fs.vol.lebs[ih], before);
    EXPECT_EQ(fs.vol.lebs[c->nhead_lnum], lpt_before);
    // A single operation shows that only the index LEB was repaired. With data below the head the
    // LEB is replaced by its intact part; with the head at 0 there is nothing to keep and
    // unmapping is enough.
    ASSERT_EQ(fs.vol.log.size(), 1u);
    EXPECT_EQ(fs.vol.log[0].op, io ? fake_ubi_op::change : fake_ubi_op::unmap);
}
