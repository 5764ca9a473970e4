// Garbage collection over a volume filled through the journal: half of
// every file rewritten, then collected until no victim is left; every live
// node still reads, here and after a fresh instance's replay.
#include <map>
#include "journal_test.h"

namespace {

struct gc_fs : journal_fs {
    gc_fs() { start_gc(); }
    explicit gc_fs(std::vector<u8> bytes) : journal_fs(std::move(bytes), false) { start_gc(); }
    // As mount leaves it: the reserve from the master node, taken.
    void start_gc()
    {
        ASSERT_EQ(ubifs_lprops_change_one(c, c->gc_lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
    }
    int gc(int anyway)
    {
        down_read(&c->commit_sem);
        int r = ubifs_gc_run(c, anyway);
        up_read(&c->commit_sem);
        return r;
    }
    int free_of(int lnum)
    {
        ubifs_leb_props lp;
        EXPECT_EQ(ubifs_lprops_read_one(c, lnum, &lp), 0);
        return lp.free;
    }
};

// Content byte of (file, block) at a generation.
u8 fill_of(u32 ino, u32 block, int gen) { return static_cast<u8>(ino * 7 + block * 3 + gen); }

} // namespace

TEST(UbifsGc, collecting_until_no_victim_keeps_every_live_node)
{
    constexpr int files = 10, blocks = 16;
    std::map<std::pair<u32, u32>, u8> want;
    std::vector<u8> bytes;
    {
        gc_fs t;
        ubifs_fs_info *c = t.c;
        test_inodes in;
        std::vector<inode *> f;
        for (int i = 0; i < files; i++)
            f.push_back(in.make(300 + i, S_IFREG | 0644, 1, blocks * 4096));
        auto write = [&](u32 i, u32 b, int gen) {
            std::vector<u8> data(4096, fill_of(300 + i, b, gen));
            ubifs_key k = dk(300 + i, b);
            ASSERT_EQ(ubifs_journal_write_data(c, f[i], &k, data.data(), 4096), 0) << seam_log();
            want[{300 + i, b}] = fill_of(300 + i, b, gen);
        };
        for (int i = 0; i < files; i++) {
            ASSERT_EQ(ubifs_journal_write_inode(c, f[i]), 0);
            for (int b = 0; b < blocks; b++)
                write(i, b, 0);
        }
        // Every other block rewritten: half of each old LEB becomes dirt.
        for (int i = 0; i < files; i++)
            for (int b = 0; b < blocks; b += 2)
                write(i, b, 1);
        // Buds stay taken until a commit makes them old buds.
        ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();

        int freed = 0;
        for (;;) {
            int lnum = t.gc(1);
            if (lnum < 0) {
                EXPECT_TRUE(lnum == -ENOSPC || lnum == -EAGAIN) << lnum;
                break;
            }
            freed++;
            EXPECT_FALSE(t.fs.vol.mapped[lnum]) << lnum;
            EXPECT_EQ(t.free_of(lnum), c->leb_size);
            // Budgeting hands a collected LEB back this way.
            ASSERT_EQ(ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0), 0);
            ASSERT_LT(freed, 100);
        }
        EXPECT_GE(freed, 2);
        EXPECT_NE(c->gc_lnum, -1);
        EXPECT_EQ(ubifs_lprops_check_categories(c), 0);
        for (auto &[key, fill] : want) {
            std::vector<u8> node;
            ASSERT_EQ(t.read(dk(key.first, key.second), &node), 0) << key.first << " " << key.second;
            auto *dn = reinterpret_cast<ubifs_data_node *>(node.data());
            ASSERT_EQ(dn->data[0], fill) << key.first << " " << key.second;
            ASSERT_EQ(dn->data[4095], fill);
        }
        ASSERT_EQ(t.sync(), 0);
        bytes = t.fs.vol.image();
    }
    // The moved nodes are in the GC head's buds: replay finds them.
    journal_fs after(std::move(bytes), false);
    for (auto &[key, fill] : want) {
        std::vector<u8> node;
        ASSERT_EQ(after.read(dk(key.first, key.second), &node), 0) << key.first << " " << key.second;
        ASSERT_EQ(reinterpret_cast<ubifs_data_node *>(node.data())->data[100], fill);
    }
}

// With the journal out of room, a reservation collects garbage instead of
// failing, and a commit afterwards frees the collected buds' references.
TEST(UbifsGc, journal_reservation_collects_and_commits)
{
    gc_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *f = in.make(400, S_IFREG | 0644, 1, 4096 * 8);
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
    // Far more than the volume holds, over 8 blocks: the journal must
    // collect its own dirt to go on.
    for (int round = 0; round < 400; round++) {
        for (u32 b = 0; b < 8; b++) {
            std::vector<u8> data(4096, fill_of(400, b, round));
            ubifs_key k = dk(400, b);
            ASSERT_EQ(ubifs_journal_write_data(c, f, &k, data.data(), 4096), 0) << "round " << round << seam_log();
        }
    }
    for (u32 b = 0; b < 8; b++) {
        std::vector<u8> node;
        ASSERT_EQ(t.read(dk(400, b), &node), 0);
        EXPECT_EQ(reinterpret_cast<ubifs_data_node *>(node.data())->data[1], fill_of(400, b, 399));
    }
    EXPECT_GT(c->cmt_no, 0u);
    EXPECT_EQ(c->ro_error, 0u);
}

// After an unclean stop the reserve is re-created: from a LEB collected
// into the GC head's bud when it has one, else from an empty LEB; every
// node still reads and the next instance finds them through the index.
TEST(UbifsGc, recovery_recreates_the_reserve)
{
    for (bool gc_first : {false, true}) {
        SCOPED_TRACE(gc_first ? "GC head in use" : "GC head unused");
        std::map<std::pair<u32, u32>, u8> want;
        std::vector<u8> bytes;
        {
            gc_fs t;
            ubifs_fs_info *c = t.c;
            test_inodes in;
            inode *f = in.make(500, S_IFREG | 0644, 1, 32 * 4096);
            ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
            for (int gen = 0; gen < 2; gen++)
                for (u32 b = 0; b < 32; b += 1 + gen) {
                    std::vector<u8> data(4096, fill_of(500, b, gen));
                    ubifs_key k = dk(500, b);
                    ASSERT_EQ(ubifs_journal_write_data(c, f, &k, data.data(), 4096), 0);
                    want[{500, b}] = fill_of(500, b, gen);
                }
            ASSERT_EQ(ubifs_commit_run(c), 0);
            if (gc_first) {
                // The one dirty LEB becomes the new reserve: nothing is
                // handed out, but the GC head now has a bud.
                int lnum = t.gc(1);
                ASSERT_EQ(lnum, -ENOSPC);
                ASSERT_NE(c->journal_heads[UBIFS_GC_HEAD].wbuf.lnum, -1);
            }
            ASSERT_EQ(t.sync(), 0);
            // No clean stop: the next instance recovers.
            bytes = t.fs.vol.image();
        }
        std::vector<u8> again;
        {
            journal_fs t(std::move(bytes), true);
            ubifs_fs_info *c = t.c;
            c->need_recovery = 1;
            ASSERT_EQ(ubifs_recovery_gc_commit(c), 0) << seam_log();
            c->need_recovery = 0;
            ASSERT_NE(c->gc_lnum, -1);
            EXPECT_FALSE(t.fs.vol.mapped[c->gc_lnum]);
            ubifs_leb_props lp;
            ASSERT_EQ(ubifs_lprops_read_one(c, c->gc_lnum, &lp), 0);
            EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
            EXPECT_FALSE(lp.flags & LPROPS_INDEX);
            for (auto &[key, fill] : want) {
                std::vector<u8> node;
                ASSERT_EQ(t.read(dk(key.first, key.second), &node), 0) << key.second;
                ASSERT_EQ(reinterpret_cast<ubifs_data_node *>(node.data())->data[5], fill);
            }
            again = t.fs.vol.image();
        }
        // The recovery committed: the index alone describes the files.
        image_tnc after(std::move(again));
        for (auto &[key, fill] : want) {
            std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
            ubifs_key k = dk(key.first, key.second);
            ASSERT_EQ(ubifs_tnc_read_leaf(after.c, &k, buf.data(), nullptr, nullptr), 0) << key.second;
            ASSERT_EQ(reinterpret_cast<ubifs_data_node *>(buf.data())->data[5], fill);
        }
    }
}
