// LPT commits: random property changes committed round after round, the
// tree dropped and read back from flash each time and compared with a
// model; trivial garbage collection, full rewrites and LPT GC.
#include <algorithm>
#include <random>
#include "ubifs_test.h"

namespace {

// Pairs a filesystem under test with a model of the properties each main LEB should have. change()
// alters both sides, commit() drives the begin, write and finish steps of one LPT commit and
// checks the LPT LEBs, and reload_and_compare() discards the tree and checks flash against the
// model. A reload must follow a commit, because it drops whatever exists only in memory.
struct commit_fs {
    std::unique_ptr<ubifs_image_fs> image;
    std::unique_ptr<ubifs_test_fs> plain;
    ubifs_test_fs *fs;
    ubifs_fs_info *c;
    struct model {
        int free, dirty, index;
    };
    std::vector<model> m;
    // Fixed seed: each run draws the same sequence of changes, so a failing round can be repeated.
    std::mt19937 rng{70};

    explicit commit_fs(bool big)
    {
        if (big) {
            image.reset(new ubifs_image_fs("big.img", 100));
            fs = image.get();
        } else {
            plain.reset(new ubifs_test_fs(60, 126976, 2048, 2048));
            fs = plain.get();
            fs->c->volume_empty = 1;
        }
        c = fs->c;
        // EXPECT, not ASSERT: gtest's fatal macros return from the function and cannot be used in
        // a constructor.
        EXPECT_EQ(ubifs_superblock_read(c), 0);
        EXPECT_EQ(ubifs_test_sb_geometry(c), 0);
        EXPECT_EQ(ubifs_master_read(c), 0);
        EXPECT_EQ(ubifs_lpt_setup(c, 1, 1), 0) << seam_log();
        EXPECT_TRUE(c->ltab && c->lpt_node_buf);
        m.resize(c->leb_cnt);
        for (int l = c->main_first; l < c->leb_cnt; l++) {
            ubifs_leb_props lp;
            EXPECT_EQ(ubifs_lprops_read_one(c, l, &lp), 0);
            m[l] = {lp.free, lp.dirty, !!(lp.flags & LPROPS_INDEX)};
        }
        fs->vol.log.clear();
    }

    void change(int n)
    {
        for (int i = 0; i < n; i++) {
            int l = c->main_first + static_cast<int>(rng() % c->main_lebs);
            // Whole 2048-byte units, from none to the full LEB: 126976 bytes give 63 outcomes, 0
            // to 62 units.
            int free = static_cast<int>(rng() % (c->leb_size / 2048 + 1)) * 2048;
            // Drawn from what free leaves over, so free + dirty cannot exceed the LEB. With free
            // at 124928 the 2048 bytes left allow 0 to 2048 in steps of 8; a wholly free LEB gets
            // 0.
            int dirty = static_cast<int>(rng() % ((c->leb_size - free) / 8 + 1)) * 8;
            int index = free < c->leb_size && rng() % 3 == 0;
            // The index flag is passed either to be set or to be cleared, so a LEB that was index
            // in an earlier round can stop being one.
            ASSERT_EQ(ubifs_lprops_change_one(c, l, free, dirty, index ? LPROPS_INDEX : 0, index ? 0 : LPROPS_INDEX, 0),
                      0);
            m[l] = {free, dirty, index};
        }
    }

    bool lpt_leb_mapped(int lnum) { return fs->vol.mapped[lnum]; }

    // One commit; checks the LPT LEBs against their ltab entries.
    void commit()
    {
        // Predicts the trivial garbage collection before the commit starts: LEBs other than the
        // head with no live bytes left, such as 4096 free and 122880 dirty out of 126976. Wholly
        // free LEBs are left out by dirty > 0.
        std::vector<int> obsolete;
        for (int i = 0; i < c->lpt_lebs; i++) {
            const ubifs_ltab_entry &e = c->ltab[i];
            if (i + c->lpt_first != c->nhead_lnum && e.dirty > 0 && e.free + e.dirty == c->leb_size)
                obsolete.push_back(i + c->lpt_first);
        }
        // Has to be asked before the begin step, which changes the state it depends on. A full
        // rewrite writes every pnode, so all of them must be in memory afterwards.
        bool full = !c->big_lpt && c->dirty_pn_cnt && ubifs_lpt_needs_full_write(c);
        ASSERT_EQ(ubifs_lpt_commit_begin(c), 0) << seam_log();
        for (int l : obsolete)
            ASSERT_TRUE(c->ltab[l - c->lpt_first].tgc) << l;
        if (full) {
            ASSERT_EQ(c->pnodes_in_memory, c->pnode_cnt);
        }
        // Until the commit completes, a power cut falls back to the previous tree, whose nodes may
        // lie in the LEBs marked here.
        ASSERT_EQ(ubifs_lpt_commit_write(c), 0) << seam_log();
        // Obsolete LEBs are unmapped only after the commit.
        for (int l : obsolete)
            ASSERT_EQ(std::count(fs->vol.log.begin(), fs->vol.log.end(), fake_ubi_op{fake_ubi_op::unmap, l, 0, 0}), 0);
        ASSERT_EQ(ubifs_lpt_commit_finish(c), 0) << seam_log();
        for (int l : obsolete) {
            ASSERT_FALSE(c->ltab[l - c->lpt_first].tgc);
            ASSERT_FALSE(lpt_leb_mapped(l));
        }
        EXPECT_EQ(c->dirty_pn_cnt, 0);
        EXPECT_EQ(c->dirty_nn_cnt, 0);
        for (int i = 0; i < c->lpt_lebs; i++) {
            const ubifs_ltab_entry &e = c->ltab[i];
            ASSERT_GE(e.free, 0);
            ASSERT_GE(e.dirty, 0);
            ASSERT_LE(e.free + e.dirty, c->leb_size);
            ASSERT_EQ(e.free % c->min_io_size, 0);
            const auto &leb = fs->vol.lebs[i + c->lpt_first];
            // The space counted as free must really be erased, or a later write would land on old
            // data. With 2048 free, bytes 124928 to 126975 are checked.
            for (int b = c->leb_size - e.free; b < c->leb_size; b++)
                ASSERT_EQ(leb[b], 0xFF) << "LPT LEB " << i + c->lpt_first << " at " << b;
        }
        fs->vol.log.clear();
    }

    // Drops the LPT from memory and reads it back from the new positions.
    void reload_and_compare()
    {
        ubifs_lpt_release(c);
        ASSERT_EQ(ubifs_lpt_setup(c, 1, 1), 0) << seam_log();
        for (int l = c->main_first; l < c->leb_cnt; l++) {
            ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, l);
            ASSERT_FALSE(IS_ERR(lp)) << l << seam_log();
            ASSERT_EQ(lp->free, m[l].free) << l;
            ASSERT_EQ(lp->dirty, m[l].dirty) << l;
            ASSERT_EQ(!!(lp->flags & LPROPS_INDEX), m[l].index) << l;
        }
        ASSERT_EQ(ubifs_lprops_check_categories(c), 0);
    }
};

} // namespace

// The LPT self-checks on: free space, ltab and size checks at every
// commit, the cnode check on every kept scan, the heap check on every
// insertion and removal.
struct lpt_checks_on {
    ubifs_fs_info *c;
    explicit lpt_checks_on(ubifs_fs_info *fs) : c(fs) { c->dbg->chk_lprops = 1; }
    ~lpt_checks_on() { c->dbg->chk_lprops = 0; }
};

TEST(UbifsLptCommit, rounds_of_changes_read_back_in_both_models)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        commit_fs t(big);
        // Declared after the fixture and so destroyed before it, while the filesystem its
        // destructor writes to still exists.
        lpt_checks_on checks(t.c);
        seam_log_clear();
        for (int round = 0; round < 1000; round++) {
            t.change(1 + static_cast<int>(t.rng() % 12));
            t.commit();
            t.reload_and_compare();
            // An ASSERT inside a fixture method leaves that method only, so the loop must look for
            // the failure itself.
            if (HasFatalFailure())
                return;
        }
        EXPECT_FALSE(ubifs_log_has("UBIFS error")) << seam_log();
    }
}

TEST(UbifsLptCommit, lpt_gc_moves_live_nodes_off_the_dirtiest_leb)
{
    commit_fs t(true);
    ubifs_fs_info *c = t.c;
    // Commit until the head has moved on and left a partly dirty LEB.
    int lnum = -1;
    for (int round = 0; round < 3000 && lnum == -1; round++) {
        t.change(8);
        t.commit();
        // Starting at 0 excludes LEBs without dirty space; the head and LEBs without live nodes
        // are skipped above, the latter being left to trivial collection.
        int best = 0;
        for (int i = 0; i < c->lpt_lebs; i++) {
            const ubifs_ltab_entry &e = c->ltab[i];
            if (i + c->lpt_first == c->nhead_lnum || e.free + e.dirty == c->leb_size)
                continue;
            if (e.dirty > best)
                best = e.dirty, lnum = i + c->lpt_first;
        }
    }
    ASSERT_NE(lnum, -1);
    ASSERT_EQ(ubifs_lpt_gc(c), 0);
    // This commit writes the live nodes elsewhere, leaving the old LEB with only free and dirty
    // space.
    t.commit();
    const ubifs_ltab_entry &e = c->ltab[lnum - c->lpt_first];
    EXPECT_EQ(e.free + e.dirty, c->leb_size);
    // Now the LEB counts as obsolete when the commit begins, so this second commit unmaps it and
    // its whole size becomes free.
    t.commit();
    EXPECT_EQ(c->ltab[lnum - c->lpt_first].free, c->leb_size);
    t.reload_and_compare();
}
