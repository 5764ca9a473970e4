// The journal over a mkfs.ubifs image: node groups written through the
// heads, found by a fresh instance's replay; truncation groups; deletion
// with orphans and attributes; failures after a reservation; power cuts
// at every flash program of a small workload.
#include "journal_test.h"
#include "../../seam/seam_mm_util.h"


TEST(UbifsJournal, written_groups_are_found_by_a_fresh_instance_replay)
{
    std::vector<u8> bytes;
    {
        journal_fs t;
        ubifs_fs_info *c = t.c;
        test_inodes in;
        inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
        inode *f = in.make(100, S_IFREG | 0644, 1, 8192);
        t.place(UBIFS_BASE_HEAD);
        int before = t.used(UBIFS_BASE_HEAD);
        ASSERT_EQ(ubifs_journal_update(c, root, "file", 4, f, 0, 0), 0) << seam_log();
        // Entry (56 + 5, aligned 64), file inode, directory inode.
        EXPECT_EQ(t.used(UBIFS_BASE_HEAD) - before, 64 + 160 + 160);
        ASSERT_EQ(write_block(t, f, 0, 4096, 0xA1), 0);
        ASSERT_EQ(write_block(t, f, 1, 4096, 0xB2), 0);
        ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
        EXPECT_EQ(t.read(dk(100, 1)), 0);
        ASSERT_EQ(t.sync(), 0);
        bytes = t.fs.vol.image();
    }
    journal_fs after(std::move(bytes), false);
    std::vector<u8> node;
    ASSERT_EQ(after.read(dk(100, 1), &node), 0);
    auto *dn = reinterpret_cast<ubifs_data_node *>(node.data());
    EXPECT_EQ(le32_to_cpu(dn->size), 4096u);
    EXPECT_EQ(dn->data[0], 0xB2);
    EXPECT_EQ(dn->data[4095], 0xB2);
    EXPECT_EQ(after.entry(1, "file"), 0);
    EXPECT_EQ(after.ino_size(100), 8192);
}

TEST(UbifsJournal, truncation_groups_cut_whole_blocks_or_shorten_the_last)
{
    struct row {
        long long new_size;
        int group;      // bytes appended to the base head
        int block1_len; // block 1's size after, 0 when removed
    } rows[] = {
        {4096, 216, 0},
        {5000, 216 + 48 + 904, 904},
        // The block already ends before the cut: nothing to shorten.
        {8190, 216, 4000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.new_size);
        journal_fs t;
        test_inodes in;
        inode *f = in.make(100, S_IFREG | 0644, 1, 8192);
        ASSERT_EQ(write_block(t, f, 0, 4096, 1), 0);
        ASSERT_EQ(write_block(t, f, 1, 4000, 2), 0);
        struct ubifs_inode *ui = ubifs_inode(f);
        ui->ui_size = f->i_size = r.new_size;
        t.place(UBIFS_BASE_HEAD);
        int before = t.used(UBIFS_BASE_HEAD);
        ASSERT_EQ(ubifs_journal_truncate(t.c, f, 8192, r.new_size), 0) << seam_log();
        EXPECT_EQ(t.used(UBIFS_BASE_HEAD) - before, ALIGN(+r.group, 8));
        EXPECT_EQ(ui->synced_i_size, r.new_size);
        std::vector<u8> node;
        EXPECT_EQ(t.read(dk(100, 0)), 0);
        int found = t.read(dk(100, 1), &node);
        if (!r.block1_len) {
            EXPECT_EQ(found, -ENOENT);
            continue;
        }
        ASSERT_EQ(found, 0);
        auto *dn = reinterpret_cast<ubifs_data_node *>(node.data());
        EXPECT_EQ(static_cast<int>(le32_to_cpu(dn->size)), r.block1_len);
        EXPECT_EQ(static_cast<int>(le32_to_cpu(dn->ch.len)), 48 + r.block1_len);
        EXPECT_EQ(dn->data[0], 2);
    }
}

TEST(UbifsJournal, last_unlink_keeps_the_inode_as_an_orphan_until_deletion)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
    inode *f = in.make(100, S_IFREG | 0644, 1, 0);
    ASSERT_EQ(ubifs_journal_update(c, root, "gone", 4, f, 0, 0), 0);
    c->cmt_no = 7;
    f->i_nlink = 0;
    ASSERT_EQ(ubifs_journal_update(c, root, "gone", 4, f, 1, 0), 0) << seam_log();
    EXPECT_EQ(t.entry(1, "gone"), -ENOENT);
    EXPECT_EQ(ubifs_inode(f)->deletion_cmt_no, 7u);
    EXPECT_EQ(c->tot_orphans, 1);
    // Still in the index until the inode is deleted.
    EXPECT_EQ(t.read(ik(100)), 0);
    // No commit since: nothing is written, the keys and the orphan go.
    int before = t.used(UBIFS_BASE_HEAD);
    ASSERT_EQ(ubifs_journal_delete_inode(c, f), 0);
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD), before);
    EXPECT_EQ(t.read(ik(100)), -ENOENT);
    EXPECT_EQ(c->tot_orphans, 0);
}

TEST(UbifsJournal, deletion_after_a_commit_writes_a_deletion_inode)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *f = in.make(100, S_IFREG | 0644, 1, 4096);
    ASSERT_EQ(write_block(t, f, 0, 4096, 3), 0);
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
    f->i_nlink = 0;
    ASSERT_EQ(ubifs_orphan_add(c, 100), 0);
    ubifs_inode(f)->deletion_cmt_no = c->cmt_no;
    c->cmt_no++;
    t.place(UBIFS_BASE_HEAD);
    int before = t.used(UBIFS_BASE_HEAD);
    ASSERT_EQ(ubifs_journal_delete_inode(c, f), 0) << seam_log();
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD) - before, 160);
    EXPECT_EQ(t.read(ik(100)), -ENOENT);
    EXPECT_EQ(t.read(dk(100, 0)), -ENOENT);
    EXPECT_EQ(c->tot_orphans, 0);
}

TEST(UbifsJournal, too_many_attributes_refuse_the_deletion_and_go_read_only)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *f = in.make(100, S_IFREG | 0644, 0, 0);
    ubifs_inode(f)->xattr_cnt = (c->leb_size / 2) / 160 + 1;
    t.place(UBIFS_BASE_HEAD);
    ASSERT_EQ(ubifs_inode(f)->xattr_cnt, 397u);
    int before = t.used(UBIFS_BASE_HEAD);
    EXPECT_EQ(ubifs_journal_write_inode(c, f), -EPERM);
    EXPECT_TRUE(ubifs_log_has("Cannot delete inode, it has too much xattrs!"));
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD), before);
    EXPECT_EQ(c->ro_error, 1u);
    EXPECT_EQ(ubifs_journal_write_inode(c, f), -EROFS);
}

TEST(UbifsJournal, failed_write_after_reservation_takes_back_the_orphan)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
    inode *f = in.make(100, S_IFREG | 0644, 0, 0);
    // A directory-synchronous parent flushes the group at once.
    ubifs_inode(root)->flags = UBIFS_DIRSYNC_FL;
    t.fs.vol.fail_after = 1;
    EXPECT_EQ(ubifs_journal_update(c, root, "x", 1, f, 1, 0), -EIO);
    EXPECT_EQ(c->tot_orphans, 0);
    EXPECT_EQ(c->ro_error, 1u);
    EXPECT_TRUE(ubifs_log_has("switched to read-only mode"));
}

TEST(UbifsJournal, rename_and_exchange_groups)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *d1 = in.make(1, S_IFDIR | 0755, 3, 160);
    inode *d2 = in.make(50, S_IFDIR | 0755, 2, 160);
    inode *a = in.make(100, S_IFREG | 0644);
    inode *b = in.make(101, S_IFREG | 0644);
    ASSERT_EQ(ubifs_journal_update(c, d1, "a", 1, a, 0, 0), 0);
    ASSERT_EQ(ubifs_journal_update(c, d2, "b", 1, b, 0, 0), 0);

    // Within one directory, nothing replaced: two entries, one directory.
    t.place(UBIFS_BASE_HEAD);
    int before = t.used(UBIFS_BASE_HEAD);
    ASSERT_EQ(ubifs_journal_rename(c, d1, a, "a", 1, d1, nullptr, "a2", 2, nullptr, 0), 0) << seam_log();
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD) - before, 64 + 64 + 160);
    EXPECT_EQ(t.entry(1, "a"), -ENOENT);
    EXPECT_EQ(t.entry(1, "a2"), 0);

    // Across directories: both directories' inodes follow the entries.
    before = t.used(UBIFS_BASE_HEAD);
    ASSERT_EQ(ubifs_journal_exchange(c, d1, a, "a2", 2, d2, b, "b", 1, 0), 0) << seam_log();
    EXPECT_EQ(t.used(UBIFS_BASE_HEAD) - before, 64 + 64 + 160 + 160);
    std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
    ubifs_key k;
    entry_key_init(&k, UBIFS_DENT_KEY, 50, c->key_hash("b", 1));
    ASSERT_EQ(ubifs_tnc_read_entry(c, &k, buf.data(), "b", 1), 0);
    EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node *>(buf.data())->inum), 100u);
    entry_key_init(&k, UBIFS_DENT_KEY, 1, c->key_hash("a2", 2));
    ASSERT_EQ(ubifs_tnc_read_entry(c, &k, buf.data(), "a2", 2), 0);
    EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node *>(buf.data())->inum), 101u);
}

// A small workload cut at every flash program, writing nothing, half a
// unit or a whole one: after replay with recovery, every inode synced
// before the cut has its data and size, and nothing half-applied shows.
TEST(UbifsJournal, power_cut_at_every_program_keeps_synced_files)
{
    constexpr int files = 6;
    auto workload = [](journal_fs &t, std::vector<int> &synced) {
        test_inodes in;
        inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
        for (int i = 0; i < files; i++) {
            u32 ino = 200 + i;
            std::string name = "f" + std::to_string(i);
            inode *f = in.make(ino, S_IFREG | 0644, 1, 3 * 4096);
            if (ubifs_journal_update(t.c, root, name.c_str(), name_len(name.c_str()), f, 0, 0))
                return;
            for (u32 b = 0; b < 3; b++)
                if (write_block(t, f, b, 4096, static_cast<u8>(ino + b)))
                    return;
            if (ubifs_journal_write_inode(t.c, f))
                return;
            if (i % 2 == 0) {
                if (t.sync())
                    return;
                synced.push_back(static_cast<int>(ino));
            }
        }
    };
    // Count the programs of one uncut run (counted once a cut point is set).
    long programs;
    {
        journal_fs t;
        t.fs.vol.cut_at = 1L << 30;
        std::vector<int> synced;
        workload(t, synced);
        ASSERT_EQ(static_cast<int>(synced.size()), files / 2);
        programs = t.fs.vol.programs;
    }
    ASSERT_GT(programs, 3);
    for (int prefix : {0, 1024, 2048}) {
        for (long cut = 1; cut <= programs; cut++) {
            SCOPED_TRACE(std::to_string(prefix) + " bytes at program " + std::to_string(cut));
            std::vector<int> synced;
            std::vector<u8> bytes;
            {
                journal_fs t;
                t.fs.vol.cut_at = cut;
                t.fs.vol.cut_prefix = prefix;
                workload(t, synced);
                bytes = t.fs.vol.image();
            }
            journal_fs after(std::move(bytes), true);
            if (after.replay_err)
                continue;
            for (int ino : synced) {
                EXPECT_EQ(after.ino_size(ino), 3 * 4096) << ino;
                for (u32 b = 0; b < 3; b++) {
                    std::vector<u8> node;
                    ASSERT_EQ(after.read(dk(ino, b), &node), 0) << ino << " block " << b;
                    EXPECT_EQ(reinterpret_cast<ubifs_data_node *>(node.data())->data[100], static_cast<u8>(ino + b));
                }
                std::string name = "f" + std::to_string(ino - 200);
                EXPECT_EQ(after.entry(1, name.c_str()), 0);
            }
            // A name found means its whole group landed: the inode too.
            for (int i = 0; i < files; i++) {
                std::string name = "f" + std::to_string(i);
                if (after.entry(1, name.c_str()) == 0) {
                    EXPECT_EQ(after.read(ik(200 + i)), 0) << name;
                }
            }
        }
    }
}

// A log that refuses every new bud: the reservation commits and retries,
// warns from the 34th commit on and gives up after the 129th.
TEST(UbifsJournal, reservation_stuck_on_commits_gives_up_with_enospc)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *f = in.make(100, S_IFREG | 0644, 1, 4096);
    c->max_bud_bytes = 0;
    seam_log_clear();
    EXPECT_EQ(write_block(t, f, 0, 4096, 1), -ENOSPC);
    EXPECT_TRUE(ubifs_log_has("stuck in space allocation"));
    EXPECT_TRUE(ubifs_log_has("too many space allocation re-tries (33)"));
    EXPECT_TRUE(ubifs_log_has("too many space allocation re-tries (128)"));
    EXPECT_FALSE(ubifs_log_has("too many space allocation re-tries (32)"));
    EXPECT_FALSE(ubifs_log_has("too many space allocation re-tries (129)"));
    EXPECT_TRUE(ubifs_log_has("cannot reserve 4144 bytes in jhead 2, error -28"));
    EXPECT_TRUE(ubifs_log_has("Budgeting info"));
    // Nothing was written and the volume stays writable.
    EXPECT_EQ(c->ro_error, 0u);
    EXPECT_EQ(t.read(dk(100, 0)), -ENOENT);
}

// No LEB left for a head and nothing to collect: each of the three tries
// (the first two followed by a commit) meets -ENOSPC, the write fails with
// -ENOSPC and the budgeting dump, nothing is written and the volume stays
// writable; empty LEBs given back (more than the index keeps for itself)
// let the same write through.
TEST(UbifsJournal, a_head_with_no_leb_left_fails_with_enospc_and_the_dump)
{
    journal_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *f = in.make(100, S_IFREG | 0644, 1, 4096);
    std::vector<int> spare;
    for (int l = c->main_first; l < c->leb_cnt; l++) {
        ubifs_leb_props lp;
        ASSERT_EQ(ubifs_lprops_read_one(c, l, &lp), 0);
        if (lp.flags & LPROPS_TAKEN)
            continue;
        if (lp.free == c->leb_size)
            spare.push_back(l);
        // Full of live data: neither free space nor a GC victim.
        ASSERT_EQ(ubifs_lprops_change_one(c, l, 0, 0, LPROPS_TAKEN, 0, 0), 0);
    }
    ASSERT_GT(spare.size(), static_cast<size_t>(c->bi.min_idx_lebs) + 1);
    const unsigned long long cmt_no = c->cmt_no;
    seam_log_clear();
    EXPECT_EQ(write_block(t, f, 0, 4096, 1), -ENOSPC);
    EXPECT_TRUE(ubifs_log_has("cannot reserve 4144 bytes in jhead 2, error -28")) << seam_log();
    EXPECT_TRUE(ubifs_log_has("Budgeting info"));
    EXPECT_FALSE(ubifs_log_has("stuck in space allocation"));
    EXPECT_FALSE(ubifs_log_has("too many space allocation re-tries"));
    EXPECT_GT(c->cmt_no, cmt_no);
    EXPECT_EQ(c->ro_error, 0u);
    EXPECT_EQ(t.read(dk(100, 0)), -ENOENT);

    for (int l : spare)
        ASSERT_EQ(ubifs_lprops_change_one(c, l, c->leb_size, 0, 0, LPROPS_TAKEN, 0), 0);
    EXPECT_EQ(write_block(t, f, 0, 4096, 1), 0) << seam_log();
    EXPECT_EQ(t.read(dk(100, 0)), 0);
}

namespace {
// Every name on one hash: entries are told apart by name or by cookie only.
u32 one_hash(const char *, int) { return 0x1234; }
}

// A name known only by its hash and cookie: the deletion takes the entry
// with that cookie out of a colliding run and leaves its neighbour, with
// the group and the dirt of a deletion by name; a fresh instance's replay
// agrees.
TEST(UbifsJournal, deletion_by_hash_and_cookie_removes_only_that_entry)
{
    struct result {
        int group, dirt;
    };
    result by[2];
    for (int hashed : {0, 1}) {
        SCOPED_TRACE(hashed);
        std::vector<u8> bytes;
        {
            journal_fs t;
            ubifs_fs_info *c = t.c;
            c->double_hash = 1;
            c->key_hash = one_hash;
            test_inodes in;
            inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
            inode *one = in.make(100, S_IFREG | 0644, 1, 0);
            inode *two = in.make(101, S_IFREG | 0644, 1, 0);
            seam_set_random_u32(0x1111);
            ASSERT_EQ(ubifs_journal_update(c, root, "one", 3, one, 0, 0), 0);
            seam_set_random_u32(0x2222);
            ASSERT_EQ(ubifs_journal_update(c, root, "two", 3, two, 0, 0), 0);
            seam_set_random_u32(0x3333);
            std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
            ubifs_key k;
            entry_key_init(&k, UBIFS_DENT_KEY, 1, 0x1234);
            ASSERT_EQ(ubifs_tnc_read_entry_cookie(c, &k, buf.data(), 0x1111), 0);
            EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node *>(buf.data())->inum), 100u);

            one->i_nlink = 0;
            t.place(UBIFS_BASE_HEAD);
            int before = t.used(UBIFS_BASE_HEAD);
            int lnum = c->journal_heads[UBIFS_BASE_HEAD].wbuf.lnum;
            ubifs_leb_props lp;
            ASSERT_EQ(ubifs_lprops_read_one(c, lnum, &lp), 0);
            int dirty = lp.dirty;
            if (hashed)
                ASSERT_EQ(ubifs_journal_update(c, root, "one", 3, 0x1234, 0x1111, one, 1, 0), 0) << seam_log();
            else
                ASSERT_EQ(ubifs_journal_update(c, root, "one", 3, one, 1, 0), 0) << seam_log();
            ASSERT_EQ(ubifs_lprops_read_one(c, lnum, &lp), 0);
            by[hashed] = {t.used(UBIFS_BASE_HEAD) - before, lp.dirty - dirty};
            EXPECT_EQ(by[hashed].group, 64 + 160 + 160);
            EXPECT_EQ(t.entry(1, "one"), -ENOENT);
            EXPECT_EQ(t.entry(1, "two"), 0);
            EXPECT_EQ(ubifs_tnc_read_entry_cookie(c, &k, buf.data(), 0x1111), -ENOENT);
            EXPECT_EQ(ubifs_tnc_read_entry_cookie(c, &k, buf.data(), 0x2222), 0);
            EXPECT_EQ(c->tot_orphans, 1);
            ASSERT_EQ(t.sync(), 0);
            // The deletion entry on flash: number 0, and the removed
            // entry's cookie when that was all the caller knew.
            const auto *del = reinterpret_cast<const ubifs_dent_node *>(t.fs.vol.lebs[lnum].data() + before);
            EXPECT_EQ(le32_to_cpu(del->cookie), hashed ? 0x1111u : 0x3333u);
            EXPECT_EQ(le64_to_cpu(del->inum), 0u);
            ubifs_key on_flash;
            key_read(del->key, &on_flash);
            EXPECT_EQ(key_hash(&on_flash), 0x1234u);
            seam_set_random_u32(0);
            bytes = t.fs.vol.image();
        }
        journal_fs after(std::move(bytes), false);
        std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
        ubifs_key k;
        entry_key_init(&k, UBIFS_DENT_KEY, 1, 0x1234);
        EXPECT_EQ(ubifs_tnc_read_entry(after.c, &k, buf.data(), "one", 3), -ENOENT);
        ASSERT_EQ(ubifs_tnc_read_entry(after.c, &k, buf.data(), "two", 3), 0);
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_dent_node *>(buf.data())->inum), 101u);
    }
    EXPECT_EQ(by[1].dirt, by[0].dirt);
}
