// The commit state requests: which states each request moves, and that a
// background request wakes nobody unless it moved the state.
#include "ubifs_test.h"

TEST(UbifsCommit, state_requests_follow_the_transition_table)
{
    struct step {
        int from;
        int bg, require, gc; // the state after each request
        int gc_says;
    };
    constexpr step table[] = {
        {COMMIT_IDLE, COMMIT_BG_REQUESTED, COMMIT_NEEDED, COMMIT_IDLE, 0},
        {COMMIT_BG_REQUESTED, COMMIT_BG_REQUESTED, COMMIT_NEEDED, COMMIT_NEEDED, 1},
        {COMMIT_NEEDED, COMMIT_NEEDED, COMMIT_NEEDED, COMMIT_NEEDED, 1},
        {COMMIT_RUNNING_BG, COMMIT_RUNNING_BG, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_BG, 0},
        {COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, COMMIT_RUNNING_NEEDED, 0},
        {COMMIT_BROKEN, COMMIT_BROKEN, COMMIT_BROKEN, COMMIT_BROKEN, 0},
    };
    ubifs_test_fs fs(8, 126976, 2048, 2048);
    ubifs_fs_info *c = fs.c;
    for (const auto &t : table) {
        SCOPED_TRACE(t.from);
        c->cmt_state = t.from;
        c->bgt_wakeup_pending = 0;
        ubifs_commit_request_bg(c);
        EXPECT_EQ(c->cmt_state, t.bg);
        // No thread exists: nothing is marked for it.
        EXPECT_EQ(c->bgt_wakeup_pending, 0u);
        c->cmt_state = t.from;
        ubifs_commit_require(c);
        EXPECT_EQ(c->cmt_state, t.require);
        c->cmt_state = t.from;
        EXPECT_EQ(ubifs_commit_gc_should(c), t.gc_says);
        EXPECT_EQ(c->cmt_state, t.gc);
    }
}

#include "journal_test.h"

namespace {

// A file of three blocks in the root directory, written through the journal.
void three_blocks(journal_fs &t, u32 ino, const char *name)
{
    test_inodes in;
    inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
    inode *f = in.make(ino, S_IFREG | 0644, 1, 3 * 4096);
    ASSERT_EQ(ubifs_journal_update(t.c, root, name, name_len(name), f, 0, 0), 0) << seam_log();
    for (u32 b = 0; b < 3; b++)
        ASSERT_EQ(write_block(t, f, b, 4096, static_cast<u8>(ino + b)), 0);
    ASSERT_EQ(ubifs_journal_write_inode(t.c, f), 0);
}

} // namespace

// The index, LPT and master written by a commit describe the volume alone:
// an instance that reads only the master node and the index (no replay)
// finds every node, and the log holds nothing after the commit start.
TEST(UbifsCommit, committed_index_is_found_without_replay)
{
    std::vector<u8> bytes;
    unsigned long long cmt_no;
    {
        journal_fs t;
        ubifs_fs_info *c = t.c;
        three_blocks(t, 100, "a");
        three_blocks(t, 101, "b");
        cmt_no = c->cmt_no;
        int old_root_lnum = c->zroot.lnum, old_root_offs = c->zroot.offs;
        ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
        EXPECT_EQ(c->cmt_no, cmt_no + 1);
        EXPECT_EQ(c->cmt_state, COMMIT_IDLE);
        EXPECT_EQ(atomic_read(&c->dirty_zn_cnt), 0);
        EXPECT_FALSE(c->zroot.lnum == old_root_lnum && c->zroot.offs == old_root_offs);
        EXPECT_EQ(tnc_test_check(c), "");
        // The volume keeps working after the commit.
        three_blocks(t, 102, "c");
        ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
        bytes = t.fs.vol.image();
    }
    image_tnc after(std::move(bytes));
    ubifs_fs_info *c = after.c;
    EXPECT_EQ(c->cmt_no, cmt_no + 2);
    for (u32 ino : {100u, 101u, 102u}) {
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        ubifs_key k = ik(ino);
        EXPECT_EQ(ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr), 0) << ino;
        for (u32 b = 0; b < 3; b++) {
            k = dk(ino, b);
            ASSERT_EQ(ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr), 0) << ino << " " << b;
            EXPECT_EQ(reinterpret_cast<ubifs_data_node *>(buf.data())->data[7], static_cast<u8>(ino + b));
        }
    }
    // The mkfs files are still there too.
    std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
    ubifs_key root = ik(1);
    EXPECT_EQ(ubifs_tnc_read_leaf(c, &root, buf.data(), nullptr, nullptr), 0);
    EXPECT_EQ(tnc_test_check(c), "");
}

TEST(UbifsCommit, idle_commit_writes_nothing_and_keeps_the_number)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    // Mounting left the LEB properties dirty: the first commit writes them.
    ASSERT_EQ(ubifs_commit_run(c), 0);
    unsigned long long cmt_no = c->cmt_no;
    t.fs.vol.log.clear();
    ASSERT_EQ(ubifs_commit_run(c), 0);
    EXPECT_TRUE(t.fs.vol.log.empty());
    EXPECT_EQ(c->cmt_no, cmt_no);
    EXPECT_EQ(c->cmt_state, COMMIT_IDLE);
}

TEST(UbifsCommit, failed_commit_breaks_every_later_one)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    three_blocks(t, 100, "a");
    t.fs.vol.fail_after = 1;
    int err = ubifs_commit_run(c);
    EXPECT_EQ(err, -EIO);
    EXPECT_TRUE(ubifs_log_has("commit failed, error -5")) << seam_log();
    EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
    EXPECT_EQ(c->ro_error, 1u);
    EXPECT_EQ(ubifs_commit_run(c), -EROFS);
    c->cmt_state = COMMIT_BROKEN;
    ubifs_commit_require(c);
    EXPECT_EQ(ubifs_commit_run(c), -EROFS);
}

// A cut at each program of a commit: the next instance finds the synced
// files through the old index and the journal, or through the new index.
TEST(UbifsCommit, power_cut_during_a_commit_keeps_synced_files)
{
    auto prepare = [](journal_fs &t) {
        three_blocks(t, 100, "a");
        three_blocks(t, 101, "b");
        ASSERT_EQ(t.sync(), 0);
    };
    long programs;
    {
        journal_fs t;
        prepare(t);
        t.fs.vol.cut_at = 1L << 30;
        ASSERT_EQ(ubifs_commit_run(t.c), 0);
        programs = t.fs.vol.programs;
    }
    ASSERT_GT(programs, 4);
    for (int prefix : {0, 1024, 2048}) {
        for (long cut = 1; cut <= programs; cut++) {
            SCOPED_TRACE(std::to_string(prefix) + " bytes at program " + std::to_string(cut));
            std::vector<u8> bytes;
            {
                journal_fs t;
                prepare(t);
                t.fs.vol.cut_at = cut;
                t.fs.vol.cut_prefix = prefix;
                EXPECT_NE(ubifs_commit_run(t.c), 0);
                bytes = t.fs.vol.image();
            }
            journal_fs after(std::move(bytes), true);
            for (u32 ino : {100u, 101u}) {
                EXPECT_EQ(after.ino_size(ino), 3 * 4096) << ino;
                for (u32 b = 0; b < 3; b++) {
                    std::vector<u8> node;
                    ASSERT_EQ(after.read(dk(ino, b), &node), 0) << ino << " " << b;
                    EXPECT_EQ(reinterpret_cast<ubifs_data_node *>(node.data())->data[9], static_cast<u8>(ino + b));
                }
            }
            EXPECT_EQ(after.entry(1, "a"), 0);
            EXPECT_EQ(after.entry(1, "b"), 0);
        }
    }
}

// The old-index check walks the index of the previous commit after the new
// one is written: intact it passes and remembers the new root; a root of
// another level or sequence number, or a damaged node, fails the commit
// with the error number.
TEST(UbifsCommit, old_index_check_reports_its_error_number)
{
    struct row {
        const char *what;
        int error;
        void (*damage)(journal_fs &t);
    } rows[] = {
        {"intact", 0, [](journal_fs &) {}},
        {"root level", 2, [](journal_fs &t) { t.c->old_zroot_level++; }},
        {"root sequence number", 3, [](journal_fs &t) { t.c->old_zroot_sqnum--; }},
        {"branch count", 1,
         [](journal_fs &t) {
             u8 *node = t.fs.leb(t.c->old_zroot.lnum) + t.c->old_zroot.offs;
             reinterpret_cast<ubifs_idx_node *>(node)->child_cnt = cpu_to_le16(0);
             ubifs_test_recrc(node);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        journal_fs t;
        ubifs_dbg_global.chk_index = 1;
        three_blocks(t, 100, "a");
        ASSERT_EQ(ubifs_commit_run(t.c), 0) << seam_log();
        EXPECT_EQ(t.c->old_zroot.lnum, t.c->zroot.lnum);
        EXPECT_EQ(t.c->old_zroot.offs, t.c->zroot.offs);
        r.damage(t);
        three_blocks(t, 101, "b");
        seam_log_clear();
        int err = ubifs_commit_run(t.c);
        ubifs_dbg_global.chk_index = 0;
        if (!r.error) {
            EXPECT_EQ(err, 0) << seam_log();
            continue;
        }
        EXPECT_EQ(err, -EINVAL);
        EXPECT_TRUE(ubifs_log_has(("failed, error " + std::to_string(r.error)).c_str())) << seam_log();
        EXPECT_TRUE(ubifs_log_has("dumping index node"));
        EXPECT_EQ(t.c->cmt_state, COMMIT_BROKEN);
    }
}

// With the index self-check on, one commit in eight lays nodes into the
// gaps of index LEBs and replaces such a LEB in one atomic change; the old
// index stays readable for the check, and the result reads back.
TEST(UbifsCommit, gap_layout_keeps_the_old_index_and_reads_back)
{
    std::vector<u8> bytes;
    int changes = 0;
    {
        journal_fs t;
        ubifs_fs_info *c = t.c;
        ubifs_dbg_global.chk_index = 1;
        test_inodes in;
        inode *f = in.make(600, S_IFREG | 0644, 1, 64 * 4096);
        ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
        for (int round = 0; round < 48 && !HasFatalFailure(); round++) {
            for (u32 b = 0; b < 64; b += 1 + round % 5)
                ASSERT_EQ(write_block(t, f, b, 512, static_cast<u8>(b + round)), 0);
            t.fs.vol.log.clear();
            ASSERT_EQ(ubifs_commit_run(c), 0) << "round " << round << seam_log();
            for (const fake_ubi_op &op : t.fs.vol.log)
                changes += op.op == fake_ubi_op::change;
            EXPECT_EQ(tnc_test_check(c), "");
        }
        ubifs_dbg_global.chk_index = 0;
        bytes = t.fs.vol.image();
    }
    EXPECT_GT(changes, 0);
    image_tnc after(std::move(bytes));
    for (u32 b = 0; b < 64; b++) {
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        ubifs_key k = dk(600, b);
        ASSERT_EQ(ubifs_tnc_read_leaf(after.c, &k, buf.data(), nullptr, nullptr), 0) << b;
    }
    EXPECT_EQ(tnc_test_check(after.c), "");
}
