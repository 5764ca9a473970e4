// The LEB-properties self-checks: each one passes on a sound volume and
// reports one planted fault per row with its message; and the dumps of
// the index, an inode, the live budget and the LPT LEBs.
#include "journal_test.h"

namespace {

// "chk_lprops" on for one volume.
struct lprops_checked {
    // Declare this after the volume fixture. Destruction runs in reverse order, so the checks are
    // off again before the volume is torn down, even when an ASSERT leaves the test early.
    ubifs_fs_info *c;
    explicit lprops_checked(ubifs_fs_info *fs) : c(fs) { c->dbg->chk_lprops = 1; }
    ~lprops_checked() { c->dbg->chk_lprops = 0; }
};

// Creates a file in the root directory, writes three 4096-byte blocks and then its inode again.
// The inode size is set to 12288 from the start, which matches the three blocks. It returns void
// because the ASSERT macros need that.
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

// The first main LEB of a category, with every pnode loaded.
ubifs_leb_props *first_of_cat(ubifs_fs_info *c, int cat)
{
    for (int l = c->main_first; l < c->leb_cnt; l++) {
        // The lookup loads a pnode where needed, but the walk ends at the first match. Tests that
        // need the whole tree in memory call load_all first.
        ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, l);
        // Taken LEBs are passed over, so a test does not alter one that is in use elsewhere.
        if (!IS_ERR(lp) && (lp->flags & LPROPS_CAT_MASK) == cat && !(lp->flags & LPROPS_TAKEN))
            return lp;
    }
    return nullptr;
}

// Once all pnodes are in memory, a planted change to a record stays in the tree and is seen by the
// check that follows.
void load_all(ubifs_fs_info *c)
{
    for (int l = c->main_first; l < c->leb_cnt; l++)
        ASSERT_FALSE(IS_ERR(ubifs_lpt_lookup_clean(c, l)));
}

struct fault {
    const char *name;
    // A plain function pointer, so the lambdas cannot capture anything and reach the volume
    // through their argument alone. A null pointer means that the test plants the fault itself.
    void (*plant)(ubifs_fs_info *);
    // A part of the expected log text, not the whole line.
    const char *message;
};

} // namespace

// Journal writes and two commits, each commit start running the full
// check and the LPT area checks: nothing is reported.
TEST(UbifsLptCheck, sound_volume_passes_through_commits)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    lprops_checked on(c);
    seam_log_clear();
    // The untouched volume must pass first, so that a later failure points to the writes or the
    // commits.
    EXPECT_EQ(ubifs_lprops_check(c), 0) << seam_log();
    three_blocks(t, 100, "a");
    three_blocks(t, 101, "b");
    ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
    three_blocks(t, 102, "c");
    ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
    EXPECT_EQ(ubifs_lprops_check(c), 0) << seam_log();
    EXPECT_EQ(ubifs_lpt_check_ltab(c), 0) << seam_log();
    EXPECT_EQ(ubifs_lpt_check_free_space(c), 0) << seam_log();
    // Looks for any logged error as well, which a check that returns 0 would not reveal.
    EXPECT_EQ(std::string(seam_log()).find("UBIFS error"), std::string::npos) << seam_log();
    // The commit start does run it.
    three_blocks(t, 103, "d");
    // The total is now 8 bytes above the sum over the LEBs. The commit must fail with the error of
    // the check it runs at its start.
    c->lst.total_free += 8;
    EXPECT_EQ(ubifs_commit_run(c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("bad overall accounting")) << seam_log();
}

TEST(UbifsLptCheck, full_check_reports_each_planted_fault)
{
    const fault rows[] = {
        {"total free", [](ubifs_fs_info *c) { c->lst.total_free += 8; }, "bad overall accounting"},
        {"empty count", [](ubifs_fs_info *c) { c->lst.empty_lebs--; }, "bad overall accounting"},
        {"dead space", [](ubifs_fs_info *c) { c->lst.total_dead += 8; }, "bad dead/dark space accounting"},
        {"stored dirt", nullptr, "bad accounting of LEB"},
        {"category", [](ubifs_fs_info *c) {
             // The flags are changed directly, so the LEB is labelled empty (4) while its free
             // space still makes it a free one (3).
             ubifs_leb_props *lp = first_of_cat(c, LPROPS_FREE);
             lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | LPROPS_EMPTY;
         },
         "bad LEB category 4 expected 3"},
        {"heap position", [](ubifs_fs_info *c) { first_of_cat(c, LPROPS_FREE)->hpos += 100; },
         "bad LPT heap (category 3)"},
        {"list", [](ubifs_fs_info *c) { list_del_init(&first_of_cat(c, LPROPS_EMPTY)->list); },
         "bad LPT list (category 4)"},
        {"freeable count", [](ubifs_fs_info *c) { c->freeable_cnt++; }, "freeable list count"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh volume for each row, because a planted fault stays in place and would show up in
        // the next one.
        journal_fs t;
        ubifs_fs_info *c = t.c;
        load_all(c);
        // The plants use the result of first_of_cat without a null test, so both categories must
        // have a LEB.
        ASSERT_TRUE(first_of_cat(c, LPROPS_FREE) && first_of_cat(c, LPROPS_EMPTY));
        lprops_checked on(c);
        if (row.plant) {
            row.plant(c);
        } else {
            // One obsolete inode node in an empty LEB: 2048 bytes of dirt,
            // 8 fewer recorded.
            int lnum = first_of_cat(c, LPROPS_EMPTY)->lnum;
            // Inode 999 is not in the index, so a scan of the LEB finds the node and counts it as
            // dirt.
            std::vector<u8> n = ubifs_test_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
            ubifs_key k = ik(999);
            key_write(&k, reinterpret_cast<ubifs_ino_node *>(n.data())->key);
            // The key lies in the part covered by the CRC, so the CRC is renewed after the key is
            // written; otherwise the scan would meet a damaged node.
            ubifs_test_recrc(n.data());
            memcpy(t.fs.leb(lnum), n.data(), n.size());
            // Padding fills the rest of the 2048-byte unit, so the scan sees valid nodes up to the
            // free space.
            ubifs_pad_gap(c, t.fs.leb(lnum) + n.size(), 2048 - static_cast<int>(n.size()));
            // The bytes were copied straight into the LEB, so the volume has to be told that it is
            // mapped.
            t.fs.vol.mapped[lnum] = true;
            // Recorded dirt is 2040 where the scan finds 2048. Going through the change operation
            // keeps the totals in c->lst in step, so just the comparison with the LEB contents can
            // fail.
            ASSERT_EQ(ubifs_lprops_change_one(c, lnum, c->leb_size - 2048, 2040, 0, 0, 0), 0);
        }
        seam_log_clear();
        EXPECT_EQ(ubifs_lprops_check(c), -EINVAL);
        EXPECT_TRUE(ubifs_log_has(row.message)) << seam_log();
    }
    // Off, nothing is looked at.
    journal_fs t;
    // The same skew as in the first row, this time with the checks off: the call returns 0.
    t.c->lst.total_free += 8;
    EXPECT_EQ(ubifs_lprops_check(t.c), 0);
}

TEST(UbifsLptCheck, cnode_check_reports_each_planted_fault)
{
    // The plants write fields directly and bypass the change operation, so heaps, lists and flags
    // no longer agree. In the last row an empty LEB loses 2048 of its 126976 free bytes, which
    // gives the 124928 in the message.
    const fault rows[] = {
        {"nnode number", [](ubifs_fs_info *c) { c->lpt_root->num = 3; }, "nnode num 3 expected 1 parent num 0 iip 0"},
        {"pnode number", [](ubifs_fs_info *c) { ubifs_lpt_pnode_at(c, 1)->num = 5; }, "pnode num 5 expected 1"},
        {"slot LEB", [](ubifs_fs_info *c) { ubifs_lpt_pnode_at(c, 0)->lprops[1].lnum++; }, "bad LEB number"},
        {"taken", [](ubifs_fs_info *c) { first_of_cat(c, LPROPS_FREE)->flags |= LPROPS_TAKEN; },
         "taken but not uncat 3"},
        {"index", [](ubifs_fs_info *c) { first_of_cat(c, LPROPS_FREE)->flags |= LPROPS_INDEX; }, "index but cat 3"},
        {"data", [](ubifs_fs_info *c) {
             // The category is swapped for the dirty index one while the index flag stays clear.
             ubifs_leb_props *lp = first_of_cat(c, LPROPS_FREE);
             lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | LPROPS_DIRTY_IDX;
         },
         "not index but cat 2"},
        {"unfiled", [](ubifs_fs_info *c) { list_del_init(&first_of_cat(c, LPROPS_EMPTY)->list); },
         "cat 4 not found in cat heap/list"},
        {"empty with data", [](ubifs_fs_info *c) { first_of_cat(c, LPROPS_EMPTY)->free -= 2048; }, "cat 4 free 124928"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        image_tnc t;
        ubifs_fs_info *c = t.c;
        load_all(c);
        lprops_checked on(c);
        auto *root = reinterpret_cast<ubifs_lpt_cnode *>(c->lpt_root);
        // The tree passes before the plant, so the failure after it comes from the plant alone.
        EXPECT_EQ(ubifs_lpt_check_cnodes(c, root, 0, 0), 0) << seam_log();
        row.plant(c);
        seam_log_clear();
        EXPECT_EQ(ubifs_lpt_check_cnodes(c, root, 0, 0), -EINVAL);
        EXPECT_TRUE(ubifs_log_has(row.message)) << seam_log();
    }
}

// The commit start runs the free-space and ltab checks first and stops.
TEST(UbifsLptCheck, area_checks_at_commit_start_report_each_planted_fault)
{
    // Each plant upsets one thing that the commit start compares: the room left in the LPT area,
    // the table entry of the LEB with the write head, or the bytes past that head.
    const fault rows[] = {
        {"no room", [](ubifs_fs_info *c) {
             // Marking all LPT LEBs this way takes them out of the available space, which is why
             // the message shows free 0.
             for (int i = 0; i < c->lpt_lebs; i++)
                 c->ltab[i].cmt = 1;
         },
         "LPT space error: free 0 lpt_sz"},
        {"free", [](ubifs_fs_info *c) { c->ltab[c->nhead_lnum - c->lpt_first].free -= 2048; },
         "invalid free space in LEB"},
        {"dirt", [](ubifs_fs_info *c) { c->ltab[c->nhead_lnum - c->lpt_first].dirty += 8; },
         "invalid dirty space in LEB"},
        {"empty space", [](ubifs_fs_info *) {}, "invalid empty space in LEB"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        image_tnc t;
        ubifs_fs_info *c = t.c;
        lprops_checked on(c);
        // This fault needs the flash bytes, which the fixture provides, so its plant function is
        // empty. The last byte of the head LEB becomes 0 where erased flash reads 0xFF.
        if (!strcmp(row.name, "empty space"))
            t.fs.leb(c->nhead_lnum)[c->leb_size - 1] = 0;
        row.plant(c);
        seam_log_clear();
        EXPECT_EQ(ubifs_lpt_commit_begin(c), -EINVAL);
        EXPECT_TRUE(ubifs_log_has(row.message)) << seam_log();
        // The start stopped before any node was queued for writing.
        EXPECT_EQ(c->lpt_commit_list, nullptr);
    }
}

TEST(UbifsLptCheck, size_check_compares_layout_writer_and_space)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    lprops_checked on(c);
    // The layout ends in the table are given relative to the current write head.
    int head = c->nhead_offs;
    struct step {
        int action, len;
    };
    // A null message marks a sequence that must pass. The second message is checked when one
    // failure is reported in two ways.
    struct row {
        const char *name;
        std::vector<step> steps;
        const char *message;
        const char *also = nullptr;
    };
    // In the sound row the layout adds 120 + 1928 = 2048, the distance the head moves, and the
    // writer repeats the same sizes. The writer row lays out 100 + 1948 = 2048 but writes 100 +
    // 3996 = 4096, so both the size and the final head differ.
    const row rows[] = {
        {"sound", {{LPT_CHK_START, 0}, {LPT_CHK_NODE, 120}, {LPT_CHK_PAD, 1928}, {LPT_CHK_LAYOUT_END, head + 2048},
                   {LPT_CHK_NODE, 120}, {LPT_CHK_PAD, 1928}, {LPT_CHK_WRITE_END, head + 2048}}, nullptr},
        {"space used", {{LPT_CHK_START, 0}, {LPT_CHK_NODE, 100}, {LPT_CHK_LAYOUT_END, head + 2048}},
         "LPT wrote 100 but space used was 2048"},
        {"writer", {{LPT_CHK_START, 0}, {LPT_CHK_NODE, 100}, {LPT_CHK_PAD, 1948}, {LPT_CHK_LAYOUT_END, head + 2048},
                    {LPT_CHK_NODE, 100}, {LPT_CHK_PAD, 3996}, {LPT_CHK_WRITE_END, head + 4096}},
         "LPT layout size 2048 but wrote 4096", "LPT new nhead offs: expected"},
        {"over lpt_sz", {{LPT_CHK_START, 0}, {LPT_CHK_LEB_END, c->leb_size - head}, {LPT_CHK_LEB_END, c->leb_size},
                         {LPT_CHK_LAYOUT_END, 0}},
         "but lpt_sz is"},
        {"nodes over the tree", {{LPT_CHK_START, 0}, {LPT_CHK_NODE, 2048}, {LPT_CHK_LAYOUT_END, head + 2048}},
         "LPT chk_lpt_sz 2048 + waste 0 exceeds"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        seam_log_clear();
        // Results are combined with OR: 0 leaves the value alone and -EINVAL stays -EINVAL, so a
        // failure in any step survives to the end.
        int err = 0;
        for (const step &s : r.steps)
            err |= ubifs_lpt_check_size(c, s.action, s.len);
        EXPECT_EQ(err, r.message ? -EINVAL : 0) << seam_log();
        if (r.message) {
            EXPECT_TRUE(ubifs_log_has(r.message)) << seam_log();
        }
        if (r.also) {
            EXPECT_TRUE(ubifs_log_has(r.also)) << seam_log();
        }
    }
    // One more dirty pnode than the tree has must be refused right at the start step.
    c->dirty_pn_cnt = c->pnode_cnt + 1;
    seam_log_clear();
    EXPECT_EQ(ubifs_lpt_check_size(c, LPT_CHK_START, 0), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("dirty pnodes")) << seam_log();
    // The count is put back, so it does not outlive the check.
    c->dirty_pn_cnt = 0;
}

// The heap check runs on every insertion and removal: a planted fault is
// reported with its number and the heap is dumped.
TEST(UbifsLptCheck, heap_check_reports_each_planted_fault)
{
    // Static, because a lambda without captures can still reach it, and the heap keeps a pointer
    // to it after the plant has returned.
    static ubifs_leb_props impostor;
    const fault rows[] = {
        {"category", [](ubifs_fs_info *c) {
             ubifs_leb_props *lp = c->lprops_heaps[LPROPS_FREE - 1].arr[0];
             lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | LPROPS_DIRTY;
         },
         "failed cat 3 hpos 0 err 1"},
        {"position", [](ubifs_fs_info *c) { c->lprops_heaps[LPROPS_FREE - 1].arr[0]->hpos = 7; },
         "failed cat 3 hpos 0 err 2"},
        {"other record", [](ubifs_fs_info *c) {
             // The copy has the same LEB number, category and position as the original. It differs
             // in its address alone, so the test against the record in the tree must catch it.
             impostor = *c->lprops_heaps[LPROPS_FREE - 1].arr[0];
             c->lprops_heaps[LPROPS_FREE - 1].arr[0] = &impostor;
         },
         "failed cat 3 hpos 0 err 4"},
    };
    for (bool removal : {false, true}) {
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(removal);
            image_tnc t;
            ubifs_fs_info *c = t.c;
            load_all(c);
            ubifs_lprops_heap *heap = &c->lprops_heaps[LPROPS_FREE - 1];
            // Three empty LEBs move to the free heap with 102400, 100352 and 98304 bytes free. The
            // checks are still off, and no fault is planted yet.
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(ubifs_lprops_change_one(c, first_of_cat(c, LPROPS_EMPTY)->lnum, 100 * 1024 - k * 2048, 0, 0,
                                                  0, 0),
                          0);
            ASSERT_GE(heap->cnt, 3);
            lprops_checked on(c);
            // The last entry is chosen before planting. With three or more entries it is not the
            // root, where the faults are planted, so the removal works on a different record.
            int in_heap = heap->arr[heap->cnt - 1]->lnum;
            row.plant(c);
            seam_log_clear();
            // An empty LEB joins the heap, or a heap LEB leaves it.
            if (removal)
                (void)ubifs_lprops_change_one(c, in_heap, c->leb_size, 0, 0, 0, 0);
            else
                (void)ubifs_lprops_change_one(c, first_of_cat(c, LPROPS_EMPTY)->lnum, 2048, 0, 0, 0, 0);
            // The return values above are ignored, because the heap check is judged by its log
            // messages.
            EXPECT_TRUE(ubifs_log_has(row.message)) << seam_log();
            EXPECT_TRUE(ubifs_log_has("start dumping heap cat 3")) << seam_log();
            // The heap still points at the copy, so the real record from the tree is put back
            // before the volume is torn down.
            if (!strcmp(row.name, "other record"))
                heap->arr[0] = ubifs_lpt_lookup_clean(c, impostor.lnum);
        }
    }
}

// A znode whose slot number is past its parent's branches is dumped
// without a position instead of reading beyond the parent.
TEST(UbifsDump, znode_with_a_corrupt_slot_has_no_position)
{
    mem_tnc t(8);
    ubifs_fs_info *c = t.c;
    znode *a = tnc_test_leaf_znode(c, {ik(1), ik(2)});
    znode *b = tnc_test_leaf_znode(c, {ik(5)});
    // The parent has two branches, with a in slot 0 and b in slot 1.
    t.set_root(tnc_test_parent(c, {a, b}));
    seam_log_clear();
    ubifs_znode_dump(c, b);
    // A valid slot gives the position from the parent's branch, which is all zeros for a znode
    // that was not written.
    EXPECT_TRUE(ubifs_log_has("LEB 0:0 len 0 parent")) << seam_log();
    // 2 is the first slot past the two branches, the larger values lie further out and -1 lies
    // below the range. All of them must print -1 for the position.
    for (int bad : {2, 8, 1000, -1}) {
        b->iip = bad;
        seam_log_clear();
        ubifs_znode_dump(c, b);
        EXPECT_TRUE(ubifs_log_has("LEB -1:-1 len -1 parent")) << seam_log();
    }
    // The proper slot is restored before the whole tree is dumped.
    b->iip = 1;
    seam_log_clear();
    // The tree dump walks shared znodes, so it runs with the TNC mutex held.
    mutex_lock(&c->tnc_mutex);
    ubifs_tnc_dump(c);
    mutex_unlock(&c->tnc_mutex);
    std::string log = seam_log();
    size_t l1 = log.find("== Level 1 =="), l0 = log.find("== Level 0 ==");
    EXPECT_NE(log.find("start dumping TNC tree"), std::string::npos) << log;
    ASSERT_NE(l1, std::string::npos) << log;
    ASSERT_NE(l0, std::string::npos) << log;
    // The dump goes from the root level down to the leaves.
    EXPECT_LT(l1, l0);
    // Level 0 has two znodes but gets one heading, because a heading is printed when the level
    // changes.
    EXPECT_EQ(log.find("== Level 0 ==", l0 + 1), std::string::npos) << log;
    EXPECT_NE(log.find("finish dumping TNC tree"), std::string::npos) << log;
}

TEST(UbifsDump, inode_with_its_entries_and_the_live_budget)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    three_blocks(t, 100, "a");
    test_inodes in;
    inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
    struct ubifs_inode *ui = ubifs_inode(root);
    // Distinct values, so the matching lines in the dump can be told apart from defaults.
    ui->creat_sqnum = 77;
    ui->data_len = 3;
    seam_log_clear();
    ubifs_inode_dump(c, root);
    std::string log = seam_log();
    // The dump also lists the directory's entries: the file "a" made above appears as number 2,
    // with a name length of 1.
    for (const char *line : {"Dump in-memory inode:", "\tinode          1\n", "\tsize           160\n",
                             "\tcreat_sqnum    77\n", "\tdata_len       3\n", "List of directory entries:",
                             "\t2: inode ", ", type file, len 1\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;

    seam_log_clear();
    // Passing the address of c->bi itself asks for the live budget, which adds the journal heads,
    // the buds and the predictions.
    ubifs_dump_budget_info(c, &c->bi);
    log = seam_log();
    for (const char *line : {"Budgeting info:", "\tfreeable_cnt ", "\tgc_lnum ", "\tjhead 1 (base)\t LEB ",
                             "\tbud LEB ", "\tcommit state 0\n", "Budgeting predictions:", "\tavailable: "})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    // A saved record has the common lines only.
    ubifs_budget_info saved = c->bi;
    seam_log_clear();
    // The copy holds the same values at another address, so the extra lines depend on which record
    // is passed and not on its contents.
    ubifs_dump_budget_info(c, &saved);
    EXPECT_TRUE(ubifs_log_has("dark_wm")) << seam_log();
    EXPECT_FALSE(ubifs_log_has("freeable_cnt"));
    EXPECT_FALSE(ubifs_log_has("Budgeting predictions"));
}

TEST(UbifsDump, lpt_lebs_item_by_item)
{
    for (const char *img : {"small-lzo.img", "big.img"}) {
        SCOPED_TRACE(img);
        ubifs_image_fs fs(img, 100);
        ubifs_fs_info *c = fs.c;
        ASSERT_EQ(ubifs_superblock_read(c), 0);
        ASSERT_EQ(ubifs_test_sb_geometry(c), 0);
        ASSERT_EQ(ubifs_master_read(c), 0);
        ASSERT_EQ(ubifs_lpt_setup(c, 1, 0), 0) << seam_log();
        // Both logs are cleared after setup, so the lines and volume operations counted below come
        // from the dump alone.
        fs.vol.log.clear();
        seam_log_clear();
        ubifs_lpt_dump_lebs(c);
        std::string log = seam_log();
        std::string want = "LEB " + std::to_string(c->ltab_lnum) + ":" + std::to_string(c->ltab_offs) + ", ltab\n";
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
        // The free bytes run from the write head to the end of its LEB.
        want = "LEB " + std::to_string(c->nhead_lnum) + ":" + std::to_string(c->nhead_offs) + ", free " +
               std::to_string(c->leb_size - c->nhead_offs) + " bytes\n";
        EXPECT_NE(log.find(want), std::string::npos) << want << log;
        // Node numbers are stored in the big model alone, so the small one prints the node type
        // without a number.
        EXPECT_NE(log.find(c->big_lpt ? ", pnode num 0\n" : ", pnode\n"), std::string::npos) << log;
        EXPECT_NE(log.find(c->big_lpt ? ", nnode num 1, " : ", nnode, "), std::string::npos) << log;
        // The table of saved LEB numbers exists just in the big model.
        if (c->big_lpt) {
            EXPECT_NE(log.find(", lsave len\n"), std::string::npos) << log;
        }
        EXPECT_NE(log.find("start dumping all LPT LEBs"), std::string::npos);
        EXPECT_NE(log.find("finish dumping all LPT LEBs"), std::string::npos);
        // The dump reads the LPT area but must not change it.
        EXPECT_EQ(fs.vol.log.size(), 0u);
    }
}
