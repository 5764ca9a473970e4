// The master node: validation, growth, the two copies and their writes.
#include <functional>
#include "ubifs_test.h"

namespace {

// Room for 62 master node slots of 2048 bytes, the last at offset 124928.
constexpr int LEB = 126976;

// Superblock and geometry of a fixture on 40 LEBs, master not yet read.
struct master_fs : ubifs_image_fs {
    explicit master_fs(const char *name = "small-lzo.img", int lebs = 40) : ubifs_image_fs(name, lebs)
    {
        EXPECT_EQ(ubifs_superblock_read(c), 0);
        EXPECT_EQ(ubifs_test_sb_geometry(c), 0);
    }
    // Changes the one copy that mkfs.ubifs writes into each master LEB.
    void mutate(const std::function<void(ubifs_mst_node *)> &f)
    {
        // Both copies get the same change. If only one were altered, the read would meet
        // disagreeing copies instead of reaching the check under test.
        for (int lnum = 1; lnum <= 2; lnum++) {
            auto *mst = reinterpret_cast<ubifs_mst_node *>(leb(lnum));
            ASSERT_EQ(le32_to_cpu(mst->ch.magic), UBIFS_MAGIC_WORD);
            // Nothing may follow the first slot, or the node changed here would not be the newest
            // one.
            ASSERT_EQ(leb(lnum)[2048], 0xFF);
            f(mst);
            // Without a fresh CRC the node would be rejected as corrupt before its fields are
            // validated.
            ubifs_test_recrc(mst);
        }
    }
};

} // namespace

TEST(UbifsMaster, each_validation_check_by_one_mutated_field)
{
    using M = ubifs_mst_node;
    // Each change must pass all checks that come before its own. Case 18 fails on alignment with a
    // total_dirty of 4, while case 20 uses main_lebs times the LEB size, a multiple of 8, and so
    // gets as far as the check on the sum. Number 13 needs the big model and follows after the
    // loop.
    struct {
        int number;
        std::function<void(M *, ubifs_fs_info *)> change;
    } cases[] = {
        {1, [](M *m, ubifs_fs_info *) { m->ch.sqnum = cpu_to_le64(0xFFFFFFFFFF000000ULL); }},
        {2, [](M *m, ubifs_fs_info *) { m->cmt_no = cpu_to_le64(1ULL << 40); }},
        {3, [](M *m, ubifs_fs_info *) { m->highest_inum = cpu_to_le64(0xFFFFFF00); }},
        {4, [](M *m, ubifs_fs_info *) { m->log_lnum = cpu_to_le32(2); }},
        {5, [](M *m, ubifs_fs_info *c) { m->root_lnum = cpu_to_le32(c->main_first - 1); }},
        {6, [](M *m, ubifs_fs_info *) { m->root_len = cpu_to_le32(40); }},
        {7, [](M *m, ubifs_fs_info *) { m->gc_lnum = cpu_to_le32(40); }},
        {8, [](M *m, ubifs_fs_info *) { m->ihead_offs = cpu_to_le32(8); }},
        {9, [](M *m, ubifs_fs_info *) { m->index_size = cpu_to_le64(4); }},
        {10, [](M *m, ubifs_fs_info *c) { m->lpt_lnum = cpu_to_le32(c->lpt_first - 1); }},
        {11, [](M *m, ubifs_fs_info *) { m->nhead_offs = cpu_to_le32(8); }},
        {12, [](M *m, ubifs_fs_info *) { m->ltab_offs = cpu_to_le32(LEB); }},
        {14, [](M *m, ubifs_fs_info *) { m->lscan_lnum = cpu_to_le32(0); }},
        {15, [](M *m, ubifs_fs_info *) { m->empty_lebs = cpu_to_le32(0x7FFFFFF); }},
        {16, [](M *m, ubifs_fs_info *) { m->idx_lebs = cpu_to_le32(0x7FFFFFF); }},
        {17, [](M *m, ubifs_fs_info *) { m->total_free = cpu_to_le64(4); }},
        {18, [](M *m, ubifs_fs_info *) { m->total_dirty = cpu_to_le64(4); }},
        {19, [](M *m, ubifs_fs_info *) { m->total_used = cpu_to_le64(4); }},
        {20, [](M *m, ubifs_fs_info *c) { m->total_dirty = cpu_to_le64(c->main_lebs * (u64)LEB); }},
        {21, [](M *m, ubifs_fs_info *c) { m->total_dead = cpu_to_le64(c->main_lebs * (u64)LEB); }},
        {22, [](M *m, ubifs_fs_info *) { m->total_dead = cpu_to_le64(4); }},
        {23, [](M *m, ubifs_fs_info *) { m->total_dark = cpu_to_le64(4); }},
    };
    for (auto &t : cases) {
        // A new fixture for each case, so that mutations do not add up.
        master_fs fs;
        fs.mutate([&](M *m) { t.change(m, fs.c); });
        seam_log_clear();
        EXPECT_EQ(ubifs_master_read(fs.c), -EINVAL) << t.number;
        // The newline ends the number: without it, "error 2" would also be found in "error 20".
        std::string want = "bad master node at offset 0 error " + std::to_string(t.number) + "\n";
        EXPECT_TRUE(ubifs_log_has(want.c_str())) << t.number << seam_log();
        seam_log_clear();
    }
    // The lsave position is checked in the big model only.
    master_fs big("big.img", 100);
    ASSERT_TRUE(big.c->big_lpt);
    big.mutate([](M *m) { m->lsave_offs = cpu_to_le32(LEB); });
    seam_log_clear();
    EXPECT_EQ(ubifs_master_read(big.c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("bad master node at offset 0 error 13\n"));
    seam_log_clear();
    // The same bad offset is accepted here, as the small model has no lsave table.
    master_fs small;
    small.mutate([](M *m) { m->lsave_offs = cpu_to_le32(LEB); });
    EXPECT_EQ(ubifs_master_read(small.c), 0) << seam_log();
}

TEST(UbifsMaster, leb_count_of_the_node_against_the_mount)
{
    master_fs fs;
    // One more than the 40 LEBs of the mount, so the node describes space that the volume does not
    // have.
    fs.mutate([](ubifs_mst_node *m) { m->leb_cnt = cpu_to_le32(41); });
    seam_log_clear();
    EXPECT_EQ(ubifs_master_read(fs.c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("bad leb_cnt on master node"));
    seam_log_clear();
}

TEST(UbifsMaster, copies_are_appended_then_both_lebs_restart)
{
    master_fs fs;
    ASSERT_EQ(ubifs_master_read(fs.c), 0) << seam_log();
    EXPECT_EQ(fs.c->master_offs, 0);
    std::vector<fake_ubi_op> want;
    // The image's copy fills slot 0, so appending covers the 61 offsets from 2048 to 124928, with
    // LEB 1 written before LEB 2 each time.
    for (int offs = 2048; offs <= 124928; offs += 2048) {
        want.push_back({fake_ubi_op::write, 1, offs, 2048});
        want.push_back({fake_ubi_op::write, 2, offs, 2048});
    }
    // LEB 1 is unmapped and rewritten before LEB 2 is touched, so one of the two holds a whole
    // master node at any moment.
    want.push_back({fake_ubi_op::unmap, 1, 0, 0});
    want.push_back({fake_ubi_op::write, 1, 0, 2048});
    want.push_back({fake_ubi_op::unmap, 2, 0, 0});
    want.push_back({fake_ubi_op::write, 2, 0, 2048});
    // Each call adds two operations, except the last with its two extra unmaps: 126 / 2 - 1 = 62
    // calls, which are 61 appends and one restart.
    for (size_t i = 0; i < want.size() / 2 - 1; i++)
        ASSERT_EQ(ubifs_master_write(fs.c), 0);
    EXPECT_EQ(fs.vol.log, want);
    // The two copies differ in their headers only, and read back.
    EXPECT_FALSE(ubifs_master_nodes_differ(fs.leb(1), fs.leb(2)));
    // The first 24 bytes are the common header, whose sequence number and CRC change with each
    // write.
    EXPECT_NE(memcmp(fs.leb(1), fs.leb(2), 24), 0);
    master_fs again;
    // Handing over the flash contents and the mapping to a fixture with nothing read yet acts as a
    // remount.
    again.vol.lebs = fs.vol.lebs;
    again.vol.mapped = fs.vol.mapped;
    EXPECT_EQ(ubifs_master_read(again.c), 0) << seam_log();
    EXPECT_EQ(again.c->master_offs, 0);
    EXPECT_EQ(again.c->lst.total_free, fs.c->lst.total_free);
}

TEST(UbifsMaster, disagreeing_copies_go_to_recovery)
{
    master_fs fs;
    ASSERT_EQ(ubifs_master_read(fs.c), 0);
    // Both LEBs now hold copies at 0 and 2048, so offset 4096 is the next free slot.
    ASSERT_EQ(ubifs_master_write(fs.c), 0);
    // A third copy in LEB 1 only: the cut came before LEB 2's.
    memcpy(fs.leb(1) + 4096, fs.leb(1) + 2048, 2048);
    master_fs later;
    later.vol.lebs = fs.vol.lebs;
    later.vol.mapped = fs.vol.mapped;
    seam_log_clear();
    // LEB 1 is written first, so being one copy ahead is what a cut between the two writes leaves,
    // and the mount succeeds.
    EXPECT_EQ(ubifs_master_read(later.c), 0);
    EXPECT_TRUE(ubifs_log_has("recovered master node from LEB 1"));
    seam_log_clear();
    // A foreign node as the newest node of a master LEB.
    master_fs foreign;
    auto n = ubifs_test_node(UBIFS_INO_NODE, 160);
    memcpy(foreign.leb(1) + 2048, n.data(), n.size());
    // Padding the other 1888 bytes completes the write unit, so the scan finds a well-formed LEB
    // and only the node type is wrong.
    ubifs_pad_gap(foreign.c, foreign.leb(1) + 2048 + 160, 2048 - 160);
    EXPECT_EQ(ubifs_master_read(foreign.c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("unexpected node type 0 master LEB 1:2048"));
    seam_log_clear();
}
