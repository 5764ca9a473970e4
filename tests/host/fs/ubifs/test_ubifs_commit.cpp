// The commit state requests: which states each request moves, and that a
// background request wakes nobody unless it moved the state.
#include <map>
#include <random>
#include <set>
#include <tuple>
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

// 10,000 random inserts, re-points and range removals of inode, data and
// entry keys against an ordered map, with a commit after every 2,500: the
// in-memory index agrees with the map and its clean and dirty counts are
// exact after every step checked, and an instance over the bytes the last
// commit left gives the same answers from the index on flash.
TEST(UbifsCommit, random_changes_survive_commits_and_a_rebuilt_instance)
{
    using model_t = std::map<std::pair<u32, u32>, std::pair<int, int>>;
    model_t model;
    std::vector<std::tuple<u32, u32, int, int>> image_leaves;
    std::vector<u8> bytes;
    std::mt19937 rng(7171);
    auto rnd_key = [&]() {
        u32 inum = 1000 + rng() % 60;
        switch (rng() % 3) {
        case 0:
            return ik(inum);
        case 1:
            return dk(inum, rng() % 40);
        default:
            return ek(inum, 3 + rng() % 50);
        }
    };
    // A length the index-node check accepts for the key's type.
    auto len_of = [](const ubifs_key &k) {
        switch (key_type(&k)) {
        case UBIFS_INO_KEY:
            return UBIFS_INO_NODE_SZ;
        case UBIFS_DATA_KEY:
            return UBIFS_DATA_NODE_SZ + 8;
        default:
            return UBIFS_DENT_NODE_SZ + 2;
        }
    };
    auto same = [&](ubifs_fs_info *c, const char *when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(tnc_test_check(c), "");
        // The image's own leaves (colliding names among them) stay as
        // they were; the rest is the map's.
        std::vector<std::tuple<u32, u32, int, int>> others;
        auto it = model.begin();
        for (const auto &b : tnc_test_leaves(c)) {
            if (key_inum(&b.key) < 1000) {
                others.emplace_back(b.key.u32s[0], b.key.u32s[1], b.lnum, b.offs);
                continue;
            }
            ASSERT_NE(it, model.end());
            ASSERT_EQ(kp(b.key), it->first);
            ASSERT_EQ(std::make_pair(b.lnum, b.offs), it->second);
            ++it;
        }
        ASSERT_EQ(it, model.end());
        ASSERT_EQ(others, image_leaves);
        ASSERT_EQ(tnc_test_check(c), "");
        for (int q = 0; q < 300; q++) {
            ubifs_key k = rnd_key();
            znode *zn;
            int n;
            ASSERT_EQ(ubifs_tnc_find_level0(c, &k, &zn, &n), static_cast<int>(model.count(kp(k))));
        }
    };
    {
        journal_fs t;
        ubifs_fs_info *c = t.c;
        for (const auto &b : tnc_test_leaves(c)) {
            ASSERT_LT(key_inum(&b.key), 1000u);
            image_leaves.emplace_back(b.key.u32s[0], b.key.u32s[1], b.lnum, b.offs);
        }
        ASSERT_GT(image_leaves.size(), 20u);
        // The leaves point into main LEBs the properties call full, so
        // the dirt of every re-point and removal has room to be counted.
        std::vector<int> full;
        for (int l = c->leb_cnt - 1; l >= c->main_first && full.size() < 12; l--) {
            ubifs_leb_props lp;
            ASSERT_EQ(ubifs_lprops_read_one(c, l, &lp), 0);
            if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN)) {
                ASSERT_EQ(ubifs_lprops_change_one(c, l, 0, 0, 0, 0, 0), 0);
                full.push_back(l);
            }
        }
        ASSERT_EQ(full.size(), 12u);
        unsigned long long first_cmt = c->cmt_no;
        for (int op = 0; op < 10000; op++) {
            unsigned what = rng() % 10;
            if (what < 6) {
                ubifs_key k = rnd_key();
                int lnum = full[rng() % full.size()];
                int offs = 8 * static_cast<int>(rng() % 15000);
                ASSERT_EQ(ubifs_tnc_insert_leaf(c, &k, lnum, offs, len_of(k)), 0) << seam_log();
                model[kp(k)] = {lnum, offs};
            } else if (what < 8) {
                ubifs_key k = rnd_key();
                ASSERT_EQ(ubifs_tnc_delete_key(c, &k), 0);
                model.erase(kp(k));
            } else {
                u32 inum = 1000 + rng() % 60;
                ubifs_key from, to;
                if (what == 8) {
                    lowest_ino_key(&from, inum);
                    highest_ino_key(&to, inum);
                } else {
                    from = dk(inum, rng() % 40);
                    to = dk(inum, key_block(&from) + rng() % 10);
                }
                ASSERT_EQ(ubifs_tnc_delete_range(c, &from, &to), 0);
                model.erase(model.lower_bound(kp(from)), model.upper_bound(kp(to)));
            }
            if (op % 500 == 499) {
                ASSERT_NO_FATAL_FAILURE(same(c, "between commits"));
            }
            if (op % 2500 != 2499)
                continue;
            unsigned long long cmt_no = c->cmt_no;
            ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
            EXPECT_EQ(c->cmt_no, cmt_no + 1);
            EXPECT_EQ(atomic_read(&c->dirty_zn_cnt), 0);
            ASSERT_NO_FATAL_FAILURE(same(c, "after a commit"));
        }
        EXPECT_EQ(c->cmt_no, first_cmt + 4);
        bytes = t.fs.vol.image();
    }
    // Dropped without a clean stop; the rebuilt instance loads every
    // znode from the committed index.
    journal_fs after(std::move(bytes), true);
    ASSERT_EQ(after.replay_err, 0);
    EXPECT_EQ(atomic_read(&after.c->dirty_zn_cnt), 0);
    ASSERT_NO_FATAL_FAILURE(same(after.c, "rebuilt"));
}

namespace {

std::set<int> taken_lebs(ubifs_fs_info *c)
{
    std::set<int> out;
    for (int l = c->main_first; l < c->leb_cnt; l++) {
        ubifs_leb_props lp;
        EXPECT_EQ(ubifs_lprops_read_one(c, l, &lp), 0);
        if (lp.flags & LPROPS_TAKEN)
            out.insert(l);
    }
    return out;
}

} // namespace

// Where the index head sends a commit's nodes: behind the head when they
// fit; into a reserved LEB, with the head LEB no longer taken, when the
// first does not; and a reserved LEB the nodes did not need is free again.
// A fresh instance finds the committed index in each case.
TEST(UbifsCommit, index_head_placement_and_reserved_lebs)
{
    struct row {
        const char *what;
        int room;   // bytes left behind the index head
        int dirty;  // znodes dirtied: the root alone, or paths to level 0
        bool moves; // the nodes go to a reserved LEB
    } rows[] = {
        {"only the root, behind the head", -1, 1, false},
        {"nothing fits behind the head", 0, 1, true},
        // Reserved for 11 nodes of the largest size, smaller ones fit.
        {"reserved LEB not needed", 2048, 11, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<u8> bytes;
        {
            journal_fs t;
            ubifs_fs_info *c = t.c;
            // Enough level-0 znodes to dirty.
            for (u32 i = 0; i < 20; i++) {
                std::string name = "f" + std::to_string(i);
                ASSERT_NO_FATAL_FAILURE(three_blocks(t, 200 + i, name.c_str()));
            }
            ASSERT_EQ(ubifs_commit_run(c), 0);
            int head = c->ihead_lnum;
            if (r.room >= 0) {
                // The rest of the head LEB went to index nodes since obsoleted.
                ubifs_leb_props lp;
                ASSERT_EQ(ubifs_lprops_read_one(c, head, &lp), 0);
                ASSERT_GE(lp.free, r.room);
                ASSERT_EQ(ubifs_lprops_change_one(c, head, r.room, lp.dirty + lp.free - r.room, 0, 0, 0), 0);
                c->ihead_offs = c->leb_size - r.room;
            }
            int head_offs = c->ihead_offs;
            tnc_test_leaves(c);
            int want_len = 0;
            mutex_lock(&c->tnc_mutex);
            if (r.dirty == 1) {
                ASSERT_NE(ubifs_znode_dirty_path(c, c->zroot.znode), nullptr);
            } else {
                auto levels = tnc_test_levels(c);
                for (znode *z : levels.back()) {
                    if (atomic_read(&c->dirty_zn_cnt) >= r.dirty)
                        break;
                    ASSERT_FALSE(IS_ERR_OR_NULL(ubifs_znode_dirty_path(c, z)));
                }
            }
            for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z))
                if (ubifs_zn_dirty(z))
                    want_len += ALIGN(UBIFS_IDX_NODE_SZ + z->child_cnt * (UBIFS_BRANCH_SZ + c->key_len), 8);
            mutex_unlock(&c->tnc_mutex);
            int dirty = atomic_read(&c->dirty_zn_cnt);
            if (r.dirty == 1) {
                ASSERT_EQ(dirty, 1);
            } else {
                ASSERT_GE(dirty, r.dirty);
            }
            if (r.room > 0) {
                // Reserved for the largest nodes, placed in what is behind.
                ASSERT_GT(dirty * c->max_idx_node_sz, r.room);
                ASSERT_LE(want_len, r.room);
            }
            std::set<int> taken = taken_lebs(c);
            int empty = c->lst.empty_lebs;
            t.fs.vol.log.clear();
            ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
            EXPECT_EQ(atomic_read(&c->dirty_zn_cnt), 0);
            std::vector<fake_ubi_op> idx_writes;
            for (const auto &op : t.fs.vol.log)
                if (op.op == fake_ubi_op::write && (op.lnum == head || op.lnum == c->ihead_lnum))
                    idx_writes.push_back(op);
            ASSERT_EQ(idx_writes.size(), 1u);
            if (r.moves) {
                EXPECT_NE(c->ihead_lnum, head);
                EXPECT_EQ(c->zroot.lnum, c->ihead_lnum);
                EXPECT_EQ(c->zroot.offs, 0);
                EXPECT_EQ(idx_writes[0], (fake_ubi_op{fake_ubi_op::write, c->ihead_lnum, 0, c->min_io_size}));
                std::set<int> after = taken_lebs(c);
                EXPECT_EQ(after.count(head), 0u);
                EXPECT_EQ(after.count(c->ihead_lnum), 1u);
                EXPECT_EQ(c->lst.empty_lebs, empty - 1);
            } else {
                EXPECT_EQ(c->ihead_lnum, head);
                EXPECT_EQ(c->zroot.lnum, head);
                EXPECT_EQ(idx_writes[0].offs, head_offs);
                EXPECT_EQ(c->ihead_offs, head_offs + ALIGN(want_len, c->min_io_size));
                if (r.dirty == 1) {
                    EXPECT_EQ(c->zroot.offs, head_offs);
                }
                // Nothing reserved stays taken or leaves the empty LEBs.
                EXPECT_EQ(taken_lebs(c), taken);
                EXPECT_EQ(c->lst.empty_lebs, empty);
            }
            bytes = t.fs.vol.image();
        }
        journal_fs after(std::move(bytes), false);
        ASSERT_EQ(after.replay_err, 0);
        ASSERT_EQ(tnc_test_check(after.c), "");
        EXPECT_GT(tnc_test_leaves(after.c).size(), 20u);
        EXPECT_EQ(after.read(ik(1)), 0);
    }
}
