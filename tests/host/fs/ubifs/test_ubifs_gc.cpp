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

namespace {

// Where the index has a key's node, and the key's branch for entries.
std::pair<int, int> where(ubifs_fs_info *c, const ubifs_key &k)
{
    for (const auto &b : tnc_test_leaves(c))
        if (keys_eq(&b.key, &k))
            return {b.lnum, b.offs};
    return {-1, -1};
}

// The base head moves to offset 0 of an empty LEB unless it is there
// already, so that what follows is alone in its LEB.
void fresh_base_bud(gc_fs &t)
{
    ubifs_fs_info *c = t.c;
    ubifs_write_buffer *w = &c->journal_heads[UBIFS_BASE_HEAD].wbuf;
    if (w->lnum != -1 && w->offs + w->used == 0)
        return;
    EXPECT_EQ(ubifs_jhead_reserve(c, UBIFS_BASE_HEAD, c->leb_size), 0);
    mutex_unlock(&w->io_mutex);
    up_read(&c->commit_sem);
    EXPECT_EQ(w->offs + w->used, 0);
}

// The base head leaves its LEB for a fresh one, and a commit releases the
// old bud: it can then be collected. Returns the old LEB.
int retire_base_bud(gc_fs &t)
{
    ubifs_fs_info *c = t.c;
    int lnum = c->journal_heads[UBIFS_BASE_HEAD].wbuf.lnum;
    fresh_base_bud(t);
    EXPECT_NE(c->journal_heads[UBIFS_BASE_HEAD].wbuf.lnum, lnum);
    EXPECT_EQ(t.sync(), 0);
    EXPECT_EQ(ubifs_commit_run(c), 0) << seam_log();
    return lnum;
}

// Collects one LEB as the victim search would hand it over: taken.
int collect(gc_fs &t, int lnum, ubifs_leb_props *lp)
{
    ubifs_fs_info *c = t.c;
    EXPECT_EQ(ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
    EXPECT_EQ(ubifs_lprops_read_one(c, lnum, lp), 0);
    ubifs_write_buffer *gcw = &c->journal_heads[UBIFS_GC_HEAD].wbuf;
    down_read(&c->commit_sem);
    mutex_lock(&gcw->io_mutex);
    int ret = ubifs_gc_leb(c, lp);
    mutex_unlock(&gcw->io_mutex);
    up_read(&c->commit_sem);
    return ret;
}

int empty_leb(ubifs_fs_info *c, int not1, int not2)
{
    for (int l = c->leb_cnt - 1; l >= c->main_first; l--) {
        ubifs_leb_props lp;
        EXPECT_EQ(ubifs_lprops_read_one(c, l, &lp), 0);
        if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN) && l != not1 && l != not2)
            return l;
    }
    return -1;
}

} // namespace

// The non-data nodes of a victim move longest inode first, then entries.
// With the GC head's room cut: a 300-byte inode that does not fit is
// skipped and a smaller one still moves; a 160-byte one that does not fit
// ends the pass, even with an entry behind it that would fit. The rest
// goes to the next GC LEB in sorted order; the truncation node is dropped;
// the emptied victim becomes the new reserve.
TEST(UbifsGc, nondata_nodes_sorted_skipped_or_ending_the_pass)
{
    struct row {
        int room;                       // left in the GC head's LEB
        std::vector<u32> first, second; // inode numbers (0: the entry) per GC LEB, in order
    } rows[] = {
        {248, {501}, {502, 500, 1, 503, 0}},
        {144, {}, {502, 501, 500, 1, 503, 0}},
        // A whole LEB: everything moves, sorted.
        {126976, {502, 501, 500, 1, 503, 0}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.room);
        gc_fs t;
        ubifs_fs_info *c = t.c;
        test_inodes in;
        inode *root = in.make(1, S_IFDIR | 0755, 2, 160);
        inode *a = in.make(500, S_IFREG | 0644, 1, 0);
        inode *b = in.make(501, S_IFREG | 0644, 1, 0);
        inode *cc = in.make(502, S_IFREG | 0644, 1, 0);
        inode *tr = in.make(503, S_IFREG | 0644, 1, 8192);
        static u8 inline_data[140];
        ubifs_inode(b)->data_len = 40;
        ubifs_inode(b)->inline_data = inline_data;
        ubifs_inode(cc)->data_len = 140;
        ubifs_inode(cc)->inline_data = inline_data;
        fresh_base_bud(t);
        ASSERT_EQ(t.used(UBIFS_BASE_HEAD), 0);
        // Victim, in scan order: entry, 500 (160), root (160), 501 (200),
        // 502 (300), 503 (160) and its truncation node.
        ASSERT_EQ(ubifs_journal_update(c, root, "name", 4, a, 0, 0), 0);
        ASSERT_EQ(ubifs_journal_write_inode(c, b), 0);
        ASSERT_EQ(ubifs_journal_write_inode(c, cc), 0);
        ubifs_inode(tr)->ui_size = tr->i_size = 4096;
        ASSERT_EQ(ubifs_journal_truncate(c, tr, 8192, 4096), 0);
        int victim = retire_base_bud(t);

        // The GC head at its LEB's last unit, holding a pad up to the room
        // asked for, with another empty LEB as the reserve for the next switch.
        ubifs_write_buffer *gcw = &c->journal_heads[UBIFS_GC_HEAD].wbuf;
        int g = c->gc_lnum;
        int next = empty_leb(c, g, victim);
        ASSERT_GE(next, 0);
        ASSERT_EQ(ubifs_lprops_change_one(c, next, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
        mutex_lock(&gcw->io_mutex);
        ASSERT_EQ(c->leb_size, 126976);
        int start = r.room > c->min_io_size ? 0 : c->leb_size - c->min_io_size;
        ASSERT_EQ(ubifs_log_ref_bud(c, UBIFS_GC_HEAD, g, start), 0);
        ASSERT_EQ(ubifs_wbuf_position(gcw, g, start), 0);
        int pad = c->leb_size - start - r.room;
        if (pad) {
            std::vector<u8> p(pad);
            ubifs_pad_gap(c, p.data(), pad);
            ASSERT_EQ(ubifs_wbuf_append(gcw, p.data(), pad), 0);
        }
        mutex_unlock(&gcw->io_mutex);
        c->gc_lnum = next;
        ASSERT_EQ(c->leb_size - gcw->offs - gcw->used, r.room);

        ubifs_leb_props lp;
        if (r.second.empty()) {
            // No second GC LEB was needed: the reserve stays.
            EXPECT_EQ(collect(t, victim, &lp), 0) << seam_log(); // LEB_FREED
            EXPECT_EQ(c->gc_lnum, next);
            EXPECT_FALSE(t.fs.vol.mapped[victim]);
        } else {
            EXPECT_EQ(collect(t, victim, &lp), 2) << seam_log(); // LEB_RETAINED
            EXPECT_EQ(c->gc_lnum, victim);
        }
        ASSERT_EQ(ubifs_lprops_read_one(c, victim, &lp), 0);
        EXPECT_EQ(lp.free, c->leb_size);

        ubifs_key dent = ek(1, c->key_hash("name", 4));
        std::map<int, u32> in_g, in_next; // by offset
        for (u32 ino : {0u, 1u, 500u, 501u, 502u, 503u}) {
            auto [lnum, offs] = where(c, ino ? ik(ino) : dent);
            ASSERT_TRUE(lnum == g || lnum == next) << ino << " at " << lnum;
            (lnum == g ? in_g : in_next)[offs] = ino;
        }
        std::vector<u32> got_g, got_next;
        for (auto &p : in_g)
            got_g.push_back(p.second);
        for (auto &p : in_next)
            got_next.push_back(p.second);
        EXPECT_EQ(got_g, r.first);
        EXPECT_EQ(got_next, r.second);

        // Only the live nodes moved: no truncation node in either LEB.
        mutex_lock(&gcw->io_mutex);
        ASSERT_EQ(ubifs_wbuf_flush(gcw), 0);
        mutex_unlock(&gcw->io_mutex);
        for (int l : {g, next}) {
            ubifs_scanned_leb *sleb = ubifs_leb_scan(c, l, l == g ? start : 0, c->sbuf, 0);
            ASSERT_FALSE(IS_ERR(sleb)) << l;
            ubifs_scanned_node *sn;
            list_for_each_entry(sn, &sleb->nodes, list) EXPECT_NE(sn->type, UBIFS_TRUN_NODE);
            ubifs_scan_free(sleb);
        }
        for (u32 ino : {1u, 500u, 501u, 502u, 503u})
            EXPECT_EQ(t.read(ik(ino)), 0) << ino;
        EXPECT_EQ(t.entry(1, "name"), 0);
    }
}

// A victim with nothing live is unmapped unread once the other heads are
// on flash; an index LEB is not copied: its nodes are dirtied and it waits
// on idx_gc until a commit has written them elsewhere.
TEST(UbifsGc, dirty_and_index_victims)
{
    gc_fs t;
    ubifs_fs_info *c = t.c;
    test_inodes in;
    inode *f = in.make(600, S_IFREG | 0644, 1, 0);
    fresh_base_bud(t);
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
    int victim = retire_base_bud(t);
    // Obsolete the last live node there; leave unflushed data on a head.
    ASSERT_EQ(ubifs_journal_write_inode(c, f), 0);
    ASSERT_EQ(write_block(t, f, 0, 100, 1), 0);
    ubifs_leb_props lp;
    ASSERT_EQ(ubifs_lprops_read_one(c, victim, &lp), 0);
    ASSERT_EQ(lp.free + lp.dirty, c->leb_size);
    ASSERT_GT(c->journal_heads[UBIFS_DATA_HEAD].wbuf.used, 0);
    int reads = t.fs.vol.reads;
    EXPECT_EQ(collect(t, victim, &lp), 0); // LEB_FREED
    EXPECT_EQ(t.fs.vol.reads, reads);
    EXPECT_FALSE(t.fs.vol.mapped[victim]);
    EXPECT_EQ(c->journal_heads[UBIFS_DATA_HEAD].wbuf.used, 0);
    EXPECT_EQ(c->journal_heads[UBIFS_BASE_HEAD].wbuf.used, 0);
    ASSERT_EQ(ubifs_lprops_read_one(c, victim, &lp), 0);
    EXPECT_EQ(lp.free, c->leb_size);

    // The committed index's LEB, once the index head has left it: a
    // commit of the root alone with no room behind the head.
    int idx = c->ihead_lnum;
    ASSERT_EQ(c->zroot.lnum, idx);
    ASSERT_EQ(ubifs_lprops_read_one(c, idx, &lp), 0);
    ASSERT_EQ(ubifs_lprops_change_one(c, idx, 0, lp.dirty + lp.free, 0, 0, 0), 0);
    c->ihead_offs = c->leb_size;
    mutex_lock(&c->tnc_mutex);
    ASSERT_NE(ubifs_znode_dirty_path(c, c->zroot.znode), nullptr);
    mutex_unlock(&c->tnc_mutex);
    ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
    ASSERT_NE(c->ihead_lnum, idx);
    ASSERT_EQ(ubifs_lprops_read_one(c, idx, &lp), 0);
    ASSERT_TRUE(lp.flags & LPROPS_INDEX);
    ASSERT_FALSE(lp.flags & LPROPS_TAKEN);
    // Its other index nodes are still in use: the collector must keep them.
    tnc_test_leaves(c);
    int in_idx = 0;
    for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z))
        in_idx += z->lnum == idx;
    ASSERT_GT(in_idx, 0);
    ubifs_write_buffer *gcw = &c->journal_heads[UBIFS_GC_HEAD].wbuf;
    int gc_used = gcw->offs + gcw->used;
    int gc_leb = gcw->lnum;
    ASSERT_EQ(atomic_read(&c->dirty_zn_cnt), 0);
    EXPECT_EQ(collect(t, idx, &lp), 1); // LEB_FREED_IDX
    EXPECT_GT(atomic_read(&c->dirty_zn_cnt), 0);
    int dirtied = 0;
    for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z))
        dirtied += z->lnum == idx && ubifs_zn_dirty(z);
    EXPECT_EQ(dirtied, in_idx);
    EXPECT_EQ(gcw->lnum, gc_leb);
    EXPECT_EQ(gcw->offs + gcw->used, gc_used);
    ASSERT_FALSE(list_empty(&c->idx_gc));
    EXPECT_EQ(list_first_entry(&c->idx_gc, ubifs_gc_idx_record, list)->lnum, idx);
    ASSERT_EQ(ubifs_lprops_read_one(c, idx, &lp), 0);
    EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
    EXPECT_FALSE(lp.flags & LPROPS_INDEX);
    EXPECT_TRUE(t.fs.vol.mapped[idx]);

    ASSERT_EQ(ubifs_commit_run(c), 0) << seam_log();
    for (znode *z = ubifs_znode_postorder_first(c->zroot.znode); z; z = ubifs_znode_postorder_next(z))
        EXPECT_NE(z->lnum, idx);
    EXPECT_TRUE(list_empty(&c->idx_gc));
    EXPECT_FALSE(t.fs.vol.mapped[idx]);
    ASSERT_EQ(ubifs_lprops_read_one(c, idx, &lp), 0);
    EXPECT_FALSE(lp.flags & LPROPS_TAKEN);
    EXPECT_EQ(lp.free, c->leb_size);
    EXPECT_EQ(t.read(ik(1)), 0);
    EXPECT_EQ(t.read(ik(600)), 0);
}
