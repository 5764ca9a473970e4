// Replay over a mkfs.ubifs image with a journal written by hand: a bud
// named by a reference after the commit start, its nodes applied in
// sequence order, its properties and the log head; the log and bud
// errors that fail a mount.
#include "tnc_test.h"

namespace {

struct replay_fs : image_tnc {
    int bud;
    std::vector<u8> bud_buf, log_buf;
    int bud_len = 0;
    replay_fs()
    {
        EXPECT_EQ(ubifs_test_jheads_setup(c), 0);
        c->max_bud_bytes = 1LL << 40;
        bud = c->leb_cnt - 1;
        // Past every sequence number mkfs wrote, the commit start's too.
        c->last_sqnum += 1000;
        bud_buf.assign(c->leb_size, 0xFF);
        // The log LEB as mkfs wrote it: the commit start in the first unit.
        log_buf = fs.vol.lebs[c->lhead_lnum];
    }
    void add(std::vector<u8> node)
    {
        ubifs_node_prepare(c, node.data(), static_cast<int>(node.size()), 0);
        std::copy(node.begin(), node.end(), bud_buf.begin() + bud_len);
        bud_len += ALIGN(static_cast<int>(node.size()), 8);
    }
    void ref(int lnum, int offs, int jhead, int at)
    {
        std::vector<u8> r(c->ref_node_aligned, 0);
        auto *ref = reinterpret_cast<ubifs_ref_node *>(r.data());
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = cpu_to_le32(lnum);
        ref->offs = cpu_to_le32(offs);
        ref->jhead = cpu_to_le32(jhead);
        ubifs_node_prepare(c, ref, UBIFS_REF_NODE_SZ, 1);
        std::copy(r.begin(), r.end(), log_buf.begin() + at);
    }
    std::vector<u8> ino(u32 inum, u32 nlink, u64 size)
    {
        std::vector<u8> n(UBIFS_INO_NODE_SZ, 0);
        auto *i = reinterpret_cast<ubifs_ino_node *>(n.data());
        i->ch.node_type = UBIFS_INO_NODE;
        ubifs_key k = ik(inum);
        key_write_slot(&k, i->key);
        i->nlink = cpu_to_le32(nlink);
        i->size = cpu_to_le64(size);
        i->mode = cpu_to_le32(0100644);
        return n;
    }
    std::vector<u8> data(u32 inum, u32 block, int bytes)
    {
        std::vector<u8> n(UBIFS_DATA_NODE_SZ + bytes, 0x5A);
        auto *d = reinterpret_cast<ubifs_data_node *>(n.data());
        memset(d, 0, UBIFS_DATA_NODE_SZ);
        d->ch.node_type = UBIFS_DATA_NODE;
        ubifs_key k = dk(inum, block);
        key_write_slot(&k, d->key);
        d->size = cpu_to_le32(bytes);
        d->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
        return n;
    }
    std::vector<u8> trun(u32 inum, u64 old_size, u64 new_size)
    {
        std::vector<u8> n(UBIFS_TRUN_NODE_SZ, 0);
        auto *t = reinterpret_cast<ubifs_trun_node *>(n.data());
        t->ch.node_type = UBIFS_TRUN_NODE;
        t->inum = cpu_to_le32(inum);
        t->old_size = cpu_to_le64(old_size);
        t->new_size = cpu_to_le64(new_size);
        return n;
    }
    // Pads the bud to its next unit and puts both LEBs on the volume.
    void write()
    {
        int end = ALIGN(bud_len, c->min_io_size);
        ubifs_pad_gap(c, bud_buf.data() + bud_len, end - bud_len);
        bud_len = end;
        fs.vol.lebs[bud] = bud_buf;
        fs.vol.mapped[bud] = true;
        fs.vol.lebs[c->lhead_lnum] = log_buf;
    }
    int replay()
    {
        write();
        seam_log_clear();
        return ubifs_journal_replay(c);
    }
    int read(const ubifs_key &k)
    {
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        return ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr);
    }
};

} // namespace

TEST(UbifsReplay, a_bud_is_replayed_into_index_properties_and_head)
{
    replay_fs t;
    ubifs_fs_info *c = t.c;
    t.ref(t.bud, 0, UBIFS_DATA_HEAD, c->min_io_size);
    // Inode 100 written, deleted and created again; inode 101 written and
    // truncated from 8192 to 4096; a block far above 4 GiB.
    t.add(t.ino(100, 1, 4096));
    t.add(t.data(100, 0, 4096));
    t.add(t.ino(100, 0, 0));
    t.add(t.ino(100, 1, 10));
    t.add(t.ino(101, 1, 8192));
    t.add(t.data(101, 0, 4096));
    t.add(t.data(101, 1, 4096));
    t.add(t.trun(101, 8192, 4096));
    t.add(t.data(102, 1048576, 4096));
    ASSERT_EQ(t.replay(), 0) << seam_log();
    EXPECT_EQ(t.read(ik(100)), 0);
    // A later record of the inode is no deletion: the deletion is skipped.
    EXPECT_EQ(t.read(dk(100, 0)), 0);
    EXPECT_EQ(t.read(ik(101)), 0);
    EXPECT_EQ(t.read(dk(101, 0)), 0);
    EXPECT_EQ(t.read(dk(101, 1)), -ENOENT);
    EXPECT_EQ(t.read(dk(102, 1048576)), 0);
    EXPECT_EQ(c->highest_inum, 102u);
    ubifs_bud_record *b = ubifs_search_bud(c, t.bud);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->jhead, UBIFS_DATA_HEAD);
    EXPECT_EQ(c->lhead_offs, 2 * c->min_io_size);
    ubifs_leb_props lp;
    ASSERT_EQ(ubifs_lprops_read_one(c, t.bud, &lp), 0);
    EXPECT_EQ(lp.free, c->leb_size - t.bud_len);
    EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
    // Dirt: the padding and the two deletion nodes, then what the index
    // let go of: the first inode 100 node and block 1 of inode 101.
    int used = 4 * UBIFS_INO_NODE_SZ + 4 * (UBIFS_DATA_NODE_SZ + 4096) - UBIFS_INO_NODE_SZ;
    EXPECT_EQ(lp.dirty, t.bud_len - used + UBIFS_INO_NODE_SZ + UBIFS_DATA_NODE_SZ + 4096);
    EXPECT_EQ(c->journal_heads[UBIFS_DATA_HEAD].wbuf.lnum, t.bud);
    EXPECT_EQ(c->journal_heads[UBIFS_DATA_HEAD].wbuf.offs, t.bud_len);
    EXPECT_FALSE(c->replaying);
    EXPECT_EQ(tnc_test_check(c), "");
}

TEST(UbifsReplay, log_and_bud_errors_fail_with_their_messages)
{
    struct err_case {
        const char *what, *msg;
        int err;
    };
    const err_case cases[] = {
        {"wrong commit number", "has wrong commit number", -EINVAL},
        {"other head", "was already referred", -EINVAL},
        {"bad truncation", "bad truncation node", -EINVAL},
        {"same head again", nullptr, 0},
    };
    for (const auto &e : cases) {
        SCOPED_TRACE(e.what);
        replay_fs t;
        ubifs_fs_info *c = t.c;
        t.ref(t.bud, 0, UBIFS_BASE_HEAD, c->min_io_size);
        t.add(t.ino(100, 1, 0));
        std::string w = e.what;
        if (w == "wrong commit number")
            c->cmt_no += 1;
        if (w == "other head")
            t.ref(t.bud, 0, UBIFS_DATA_HEAD, 2 * c->min_io_size);
        if (w == "same head again")
            t.ref(t.bud, 0, UBIFS_BASE_HEAD, 2 * c->min_io_size);
        if (w == "bad truncation")
            t.add(t.trun(100, 4096, 4096));
        EXPECT_EQ(t.replay(), e.err);
        if (e.msg)
            EXPECT_TRUE(ubifs_log_has(e.msg)) << seam_log();
        else
            EXPECT_EQ(t.read(ik(100)), 0);
        EXPECT_FALSE(c->replaying);
    }
}

TEST(UbifsReplay, bud_at_0_with_stale_dirt_has_it_subtracted)
{
    replay_fs t;
    ubifs_fs_info *c = t.c;
    // The LEB was collected before it became a bud: its properties still
    // say 1000 free and the rest dirty.
    ASSERT_EQ(ubifs_lprops_change_one(c, t.bud, 1000 * 8, c->leb_size - 8000, 0, 0, 0), 0);
    t.ref(t.bud, 0, UBIFS_BASE_HEAD, c->min_io_size);
    t.add(t.ino(100, 1, 0));
    ASSERT_EQ(t.replay(), 0) << seam_log();
    ubifs_leb_props lp;
    ASSERT_EQ(ubifs_lprops_read_one(c, t.bud, &lp), 0);
    EXPECT_EQ(lp.free, c->leb_size - c->min_io_size);
    EXPECT_EQ(lp.dirty, c->min_io_size - UBIFS_INO_NODE_SZ);
}

// After an unclean stop the last bud of each head is recovered: a torn
// last write is cut off, an unfinished node group of a grouped head and
// every node of a torn GC-head unit are dropped, damage before the last
// write is corruption.
TEST(UbifsReplay, recovery_cuts_torn_tails_of_last_buds)
{
    enum shape { torn_node, open_group, torn_gc_unit, early_garbage };
    struct rec_case {
        const char *what;
        shape s;
        int err;
        std::vector<u32> kept, dropped; // inode keys
    };
    const rec_case cases[] = {
        {"torn last node", torn_node, 0, {100}, {101}},
        {"unfinished group", open_group, 0, {100}, {101, 102}},
        {"torn GC unit", torn_gc_unit, 0, {}, {101, 102}},
        {"garbage before the last write", early_garbage, -EUCLEAN, {}, {}},
    };
    for (const auto &e : cases) {
        SCOPED_TRACE(e.what);
        replay_fs t;
        ubifs_fs_info *c = t.c;
        c->need_recovery = 1;
        int head = e.s == torn_gc_unit ? UBIFS_GC_HEAD : UBIFS_BASE_HEAD;
        t.ref(t.bud, 0, head, c->min_io_size);
        auto tear = [&](std::vector<u8> node, int keep) {
            ubifs_node_prepare(c, node.data(), static_cast<int>(node.size()), 0);
            std::copy(node.begin(), node.begin() + keep, t.bud_buf.begin() + t.bud_len);
        };
        switch (e.s) {
        case torn_node:
            t.add(t.ino(100, 1, 0));
            t.add(t.data(100, 0, 4096));
            tear(t.ino(101, 1, 0), 100);
            break;
        case open_group: {
            t.add(t.ino(100, 1, 0));
            for (u32 i : {101u, 102u}) {
                int at = t.bud_len;
                t.add(t.ino(i, 1, 0));
                reinterpret_cast<ubifs_ch *>(t.bud_buf.data() + at)->group_type = UBIFS_IN_NODE_GROUP;
                ubifs_test_recrc(t.bud_buf.data() + at);
            }
            int end = ALIGN(t.bud_len, c->min_io_size);
            ubifs_pad_gap(c, t.bud_buf.data() + t.bud_len, end - t.bud_len);
            break;
        }
        case torn_gc_unit:
            // A fills the first unit; the second holds B and a torn C.
            t.add(t.data(100, 0, c->min_io_size - UBIFS_DATA_NODE_SZ));
            t.add(t.ino(101, 1, 0));
            tear(t.ino(102, 1, 0), 100);
            break;
        case early_garbage:
            t.add(t.ino(100, 1, 0));
            std::fill(t.bud_buf.begin() + t.bud_len, t.bud_buf.begin() + t.bud_len + 16, 0);
            t.bud_buf[2 * c->min_io_size] = 0x12;
            break;
        }
        t.fs.vol.lebs[t.bud] = t.bud_buf;
        t.fs.vol.mapped[t.bud] = true;
        t.fs.vol.lebs[c->lhead_lnum] = t.log_buf;
        seam_log_clear();
        EXPECT_EQ(ubifs_journal_replay(c), e.err) << seam_log();
        if (e.err) {
            EXPECT_TRUE(ubifs_log_has("corruption 0")) << seam_log();
            seam_log_clear();
            continue;
        }
        for (u32 i : e.kept)
            EXPECT_EQ(t.read(ik(i)), 0) << i;
        for (u32 i : e.dropped)
            EXPECT_EQ(t.read(ik(i)), -ENOENT) << i;
        if (e.s == torn_gc_unit) {
            EXPECT_EQ(t.read(dk(100, 0)), 0);
        }
        // The LEB now ends where the kept nodes end, padded to the unit.
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, t.bud, 0, c->sbuf, 0);
        ASSERT_FALSE(IS_ERR(sleb)) << seam_log();
        for (int i = sleb->endpt; i < c->leb_size; i++)
            ASSERT_EQ(t.fs.vol.lebs[t.bud][i], 0xFF) << i;
        ubifs_leb_props lp;
        ASSERT_EQ(ubifs_lprops_read_one(c, t.bud, &lp), 0);
        EXPECT_EQ(lp.free, c->leb_size - sleb->endpt);
        ubifs_scan_free(sleb);
        seam_log_clear();
    }
}

TEST(UbifsReplay, recovery_fixes_sizes_and_drops_data_without_an_inode)
{
    replay_fs t;
    ubifs_fs_info *c = t.c;
    c->need_recovery = 1;
    t.ref(t.bud, 0, UBIFS_DATA_HEAD, c->min_io_size);
    t.add(t.ino(100, 1, 4096));
    t.add(t.data(100, 0, 4096));
    t.add(t.data(100, 2, 1808));
    t.add(t.data(105, 0, 100));
    ASSERT_EQ(t.replay(), 0) << seam_log();
    ASSERT_EQ(ubifs_size_fixup(c, 1), 0) << seam_log();
    std::vector<u8> buf(UBIFS_MAX_INO_NODE_SZ);
    ubifs_key k = ik(100);
    ASSERT_EQ(ubifs_tnc_read_leaf(c, &k, buf.data(), nullptr, nullptr), 0);
    EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ino_node *>(buf.data())->size), 10000u);
    // The node on flash says so too, with a good CRC.
    std::vector<u8> again(UBIFS_MAX_INO_NODE_SZ);
    int lnum, offs;
    ASSERT_EQ(ubifs_tnc_read_leaf(c, &k, again.data(), &lnum, &offs), 0);
    ASSERT_EQ(ubifs_node_read_flash(c, again.data(), UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, lnum, offs), 0);
    EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ino_node *>(again.data())->size), 10000u);
    EXPECT_EQ(t.read(dk(105, 0)), -ENOENT);
    EXPECT_EQ(t.read(dk(100, 2)), 0);
    // Every record was handled and dropped.
    EXPECT_TRUE(RB_EMPTY_ROOT(&c->size_tree));
}

// A read-only recovery writes nothing and leaves the cut for the remount.
TEST(UbifsReplay, read_only_recovery_defers_the_cut_to_the_remount)
{
    replay_fs t;
    ubifs_fs_info *c = t.c;
    c->need_recovery = 1;
    t.ref(t.bud, 0, UBIFS_DATA_HEAD, c->min_io_size);
    t.add(t.ino(100, 1, 0));
    std::vector<u8> torn = t.ino(101, 1, 0);
    ubifs_node_prepare(c, torn.data(), static_cast<int>(torn.size()), 0);
    std::copy(torn.begin(), torn.begin() + 100, t.bud_buf.begin() + t.bud_len);
    t.fs.vol.lebs[t.bud] = t.bud_buf;
    t.fs.vol.mapped[t.bud] = true;
    t.fs.vol.lebs[c->lhead_lnum] = t.log_buf;
    c->ro_mount = 1;
    t.fs.vol.log.clear();
    ASSERT_EQ(ubifs_journal_replay(c), 0) << seam_log();
    EXPECT_TRUE(t.fs.vol.log.empty());
    EXPECT_EQ(t.read(ik(100)), 0);
    ASSERT_FALSE(list_empty(&c->unclean_leb_list));
    c->ro_mount = 0;
    ASSERT_EQ(ubifs_unclean_lebs_clean(c, c->sbuf), 0) << seam_log();
    EXPECT_TRUE(list_empty(&c->unclean_leb_list));
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, t.bud, 0, c->sbuf, 0);
    ASSERT_FALSE(IS_ERR(sleb)) << seam_log();
    EXPECT_EQ(sleb->nodes_cnt, 1);
    EXPECT_EQ(sleb->endpt, c->min_io_size);
    ubifs_scan_free(sleb);
}
