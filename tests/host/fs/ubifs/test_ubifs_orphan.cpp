// Orphans: the limit, attribute children, deletion during a commit, the
// nodes a commit writes (appended, or the area rewritten), and the
// processing after an unclean stop.
#include "tnc_test.h"

namespace {

// An index in memory over a fake volume whose LEBs 4 and 5 are the
// orphan area.
struct orphan_fs : mem_tnc {
    orphan_fs() : mem_tnc(8)
    {
        c->orph_first = 4;
        c->orph_last = 5;
        c->orph_lebs = 2;
        c->cmt_no = 7;
        EXPECT_EQ(ubifs_orphans_mount(c, 0, 0), 0);
        fs.vol.log.clear();
    }
    int commit()
    {
        c->cmt_no++;
        int err = ubifs_orphan_commit_start(c);
        return err ? err : ubifs_orphan_commit_end(c);
    }
    // (commit number, inode numbers) of every orphan node in a LEB.
    std::vector<std::pair<u64, std::vector<u64>>> nodes(int lnum)
    {
        std::vector<std::pair<u64, std::vector<u64>>> out;
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 0);
        EXPECT_FALSE(IS_ERR(sleb));
        if (IS_ERR(sleb))
            return out;
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            auto *o = static_cast<ubifs_orph_node *>(snod->node);
            std::vector<u64> inos;
            for (int i = 0; i < (snod->len - UBIFS_ORPH_NODE_SZ) / 8; i++)
                inos.push_back(le64_to_cpu(o->inos[i]));
            out.push_back({le64_to_cpu(o->cmt_no), inos});
        }
        ubifs_scan_free(sleb);
        return out;
    }
    void put_orphan_node(int lnum, int offs, u64 cmt_no, std::vector<u64> inos)
    {
        int len = UBIFS_ORPH_NODE_SZ + 8 * static_cast<int>(inos.size());
        std::vector<u8> n = ubifs_test_node(UBIFS_ORPH_NODE, len);
        auto *o = reinterpret_cast<ubifs_orph_node *>(n.data());
        o->cmt_no = cpu_to_le64(cmt_no);
        for (size_t i = 0; i < inos.size(); i++)
            o->inos[i] = cpu_to_le64(inos[i]);
        ubifs_test_recrc(n.data());
        std::copy(n.begin(), n.end(), fs.vol.lebs[lnum].begin() + offs);
        int end = ALIGN(len, 8);
        ubifs_pad_gap(c, fs.vol.lebs[lnum].data() + offs + end, ALIGN(end, c->min_io_size) - end);
        fs.vol.mapped[lnum] = true;
    }
};

constexpr u64 LAST = 1ULL << 63;

void *xent_leaf(u32 owner, u32 hash, u32 inum, const char *name)
{
    int nlen = static_cast<int>(strlen(name));
    auto *d = static_cast<ubifs_dent_node *>(kzalloc(UBIFS_DENT_NODE_SZ + nlen + 1, GFP_KERNEL));
    d->ch.magic = cpu_to_le32(UBIFS_MAGIC_WORD);
    d->ch.node_type = UBIFS_XENT_NODE;
    d->ch.len = cpu_to_le32(UBIFS_DENT_NODE_SZ + nlen + 1);
    ubifs_key k;
    entry_key_init(&k, UBIFS_XENT_KEY, owner, hash);
    key_write_slot(&k, d->key);
    d->inum = cpu_to_le64(inum);
    d->nlen = cpu_to_le16(nlen);
    memcpy(d->name, name, nlen);
    return d;
}

} // namespace

TEST(UbifsOrphan, limit_children_and_deletion_during_a_commit)
{
    orphan_fs t;
    ubifs_fs_info *c = t.c;
    EXPECT_EQ(c->max_orphans, 2 * ((c->leb_size - 32) / 8) / 2);
    // Inode 20 with two attributes (inodes 30 and 31).
    ubifs_key x1, x2;
    entry_key_init(&x1, UBIFS_XENT_KEY, 20, 100);
    entry_key_init(&x2, UBIFS_XENT_KEY, 20, 200);
    znode *root = tnc_test_leaf_znode(c, {ik(1), ik(20), x1, x2});
    root->zbranch[2].leaf = xent_leaf(20, 100, 30, "user.a");
    root->zbranch[3].leaf = xent_leaf(20, 200, 31, "user.b");
    root->zbranch[2].len = root->zbranch[3].len = UBIFS_DENT_NODE_SZ + 7;
    t.set_root(root);
    ASSERT_EQ(ubifs_orphan_add(c, 20), 0);
    EXPECT_EQ(c->tot_orphans, 3);
    EXPECT_EQ(ubifs_orphan_add(c, 20), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("orphaned twice"));
    ubifs_orphan_delete(c, 20);
    EXPECT_EQ(c->tot_orphans, 0);
    EXPECT_EQ(c->new_orphans, 0);

    // The limit: the set stays as it was.
    c->max_orphans = 2;
    ASSERT_EQ(ubifs_orphan_add(c, 40), 0);
    ASSERT_EQ(ubifs_orphan_add(c, 41), 0);
    EXPECT_EQ(ubifs_orphan_add(c, 42), -ENFILE);
    EXPECT_EQ(c->tot_orphans, 2);
    c->max_orphans = 100;

    // Deleted while its commit writes it: kept to the commit's end.
    c->cmt_no++;
    ASSERT_EQ(ubifs_orphan_commit_start(c), 0);
    EXPECT_EQ(c->cmt_orphans, 2);
    EXPECT_FALSE(c->no_orphans);
    ubifs_orphan_delete(c, 40);
    ubifs_orphan_delete(c, 40);
    EXPECT_EQ(c->tot_orphans, 2);
    ASSERT_EQ(ubifs_orphan_commit_end(c), 0);
    EXPECT_EQ(c->tot_orphans, 1);
    auto n = t.nodes(4);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, 8 | LAST);
    EXPECT_EQ(n[0].second, (std::vector<u64>{40, 41}));
    seam_log_clear();
}

TEST(UbifsOrphan, commits_append_then_rewrite_the_area_when_full)
{
    orphan_fs t;
    ubifs_fs_info *c = t.c;
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(ubifs_orphan_add(c, 100 + i), 0);
    ASSERT_EQ(t.commit(), 0);
    ASSERT_EQ(ubifs_orphan_add(c, 200), 0);
    ASSERT_EQ(t.commit(), 0);
    auto n = t.nodes(4);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].first, 8 | LAST);
    EXPECT_EQ(n[1].first, 9 | LAST);
    EXPECT_EQ(n[1].second, (std::vector<u64>{200}));
    EXPECT_EQ(c->ohead_offs, 2 * c->min_io_size);

    // Room for 252 behind the head; 300 new ones rewrite the area.
    c->ohead_lnum = c->orph_last;
    c->ohead_offs = c->leb_size - c->min_io_size;
    t.fs.vol.log.clear();
    for (u32 i = 0; i < 300; i++)
        ASSERT_EQ(ubifs_orphan_add(c, 1000 + i), 0);
    ASSERT_EQ(t.commit(), 0) << seam_log();
    n = t.nodes(4);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, 10 | LAST);
    EXPECT_EQ(n[0].second.size(), 304u);
    EXPECT_EQ(t.fs.vol.log.front(), (fake_ubi_op{fake_ubi_op::change, 4, 0, 4096}));
    EXPECT_FALSE(t.fs.vol.mapped[5]);
    EXPECT_EQ(c->ohead_lnum, 4);
}

TEST(UbifsOrphan, unclean_mount_deletes_unlinked_orphans_and_stops_at_older_lebs)
{
    // An image index: inode 1 has links, inode 500 (added) has none.
    image_tnc t;
    ubifs_fs_info *c = t.c;
    int spare = c->leb_cnt - 1;
    std::vector<u8> ino = ubifs_test_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
    ubifs_key k500 = ik(500), d500 = dk(500, 0), k1 = ik(1);
    key_write_slot(&k500, reinterpret_cast<ubifs_ino_node *>(ino.data())->key);
    ubifs_test_recrc(ino.data());
    std::copy(ino.begin(), ino.end(), t.fs.vol.lebs[spare].begin());
    t.fs.vol.mapped[spare] = true;
    ASSERT_EQ(ubifs_tnc_insert_leaf(c, &k500, spare, 0, UBIFS_INO_NODE_SZ), 0);
    ASSERT_EQ(ubifs_tnc_insert_leaf(c, &d500, spare, 0, 0), 0);
    ASSERT_GE(c->orph_lebs, 1);
    {
        int len = UBIFS_ORPH_NODE_SZ + 16;
        std::vector<u8> n = ubifs_test_node(UBIFS_ORPH_NODE, len);
        auto *o = reinterpret_cast<ubifs_orph_node *>(n.data());
        o->cmt_no = cpu_to_le64(c->cmt_no | LAST);
        o->inos[0] = cpu_to_le64(1);
        o->inos[1] = cpu_to_le64(500);
        ubifs_test_recrc(n.data());
        auto &leb = t.fs.vol.lebs[c->orph_first];
        std::fill(leb.begin(), leb.end(), 0xFF);
        std::copy(n.begin(), n.end(), leb.begin());
        ubifs_pad_gap(c, leb.data() + len, c->min_io_size - len);
        t.fs.vol.mapped[c->orph_first] = true;
    }
    c->no_orphans = 0;
    ASSERT_EQ(ubifs_orphans_mount(c, 1, 0), 0) << seam_log();
    std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
    EXPECT_EQ(ubifs_tnc_read_leaf(c, &k1, buf.data(), nullptr, nullptr), 0);
    EXPECT_EQ(ubifs_tnc_read_leaf(c, &k500, buf.data(), nullptr, nullptr), -ENOENT);
    for (const auto &b : tnc_test_leaves(c))
        EXPECT_NE(key_inum(&b.key), 500u);
    // Both are dead orphans until the next commit's end.
    EXPECT_EQ(c->tot_orphans, 2);
    EXPECT_EQ(c->ohead_lnum, c->orph_first);
    EXPECT_EQ(c->ohead_offs, c->min_io_size);
}

TEST(UbifsOrphan, older_orphan_leb_ends_processing_and_disorder_fails)
{
    {
        orphan_fs t;
        t.put_orphan_node(4, 0, 5 | LAST, {7});
        t.put_orphan_node(5, 0, 3 | LAST, {8});
        ASSERT_EQ(ubifs_orphans_mount(t.c, 1, 1), 0) << seam_log();
        EXPECT_EQ(t.c->tot_orphans, 1);
        EXPECT_EQ(t.c->ohead_lnum, 4);
    }
    {
        orphan_fs t;
        t.put_orphan_node(4, 0, 5 | LAST, {7});
        t.put_orphan_node(4, 2048, 3 | LAST, {8});
        seam_log_clear();
        EXPECT_EQ(ubifs_orphans_mount(t.c, 1, 1), -EINVAL);
        EXPECT_TRUE(ubifs_log_has("out of order commit number 3 in orphan node at 4:2048"));
        seam_log_clear();
    }
}

TEST(UbifsOrphan, torn_orphan_node_is_recovered_at_an_unclean_mount)
{
    orphan_fs t;
    t.put_orphan_node(4, 0, 5 | LAST, {7});
    // The next commit's node, cut short: its bytes stop inside the unit.
    t.put_orphan_node(4, 2048, 6 | LAST, {8, 9});
    std::fill(t.fs.vol.lebs[4].begin() + 2048 + 40, t.fs.vol.lebs[4].begin() + 4096, 0xFF);
    // A second writable mount of the area: the first one's buffer goes.
    kfree(t.c->orph_buf);
    t.c->orph_buf = nullptr;
    seam_log_clear();
    ASSERT_EQ(ubifs_orphans_mount(t.c, 1, 0), 0) << seam_log();
    EXPECT_EQ(t.c->tot_orphans, 1);
    // The LEB now holds only the whole node.
    auto n = t.nodes(4);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].second, (std::vector<u64>{7}));
    EXPECT_EQ(t.c->ohead_offs, 2048);
    seam_log_clear();
}

// "chk_orphans": every inode without links in the index must be an
// orphan, in memory or in the orphan area.
TEST(UbifsOrphan, orphan_check_finds_an_unlinked_inode_missing_from_the_set)
{
    image_tnc t;
    ubifs_fs_info *c = t.c;
    const int spare = c->leb_cnt - 1;
    std::vector<u8> ino = ubifs_test_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
    ubifs_key k500 = ik(500);
    key_write_slot(&k500, reinterpret_cast<ubifs_ino_node *>(ino.data())->key);
    ubifs_test_recrc(ino.data());
    std::copy(ino.begin(), ino.end(), t.fs.vol.lebs[spare].begin());
    t.fs.vol.mapped[spare] = true;
    ASSERT_EQ(ubifs_tnc_insert_leaf(c, &k500, spare, 0, UBIFS_INO_NODE_SZ), 0);
    ASSERT_EQ(ubifs_orphans_mount(c, 0, 0), 0);

    const ubifs_debug_info saved = ubifs_dbg_global;
    // Off, nothing is checked.
    EXPECT_EQ(ubifs_check_orphans(c), 0);
    ubifs_dbg_global.chk_orph = 1;
    seam_log_clear();
    EXPECT_EQ(ubifs_check_orphans(c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("missing orphan, ino 500"));
    EXPECT_TRUE(ubifs_log_has("1 missing orphan(s)"));
    // The fixture's own inodes have links.
    const std::string log = seam_log();
    EXPECT_EQ(log.find("missing orphan, ino"), log.rfind("missing orphan, ino"));

    // In memory, then committed and gone from memory but still listed in
    // the area: both pass, and the commit's end runs the check itself.
    ASSERT_EQ(ubifs_orphan_add(c, 500), 0);
    EXPECT_EQ(ubifs_check_orphans(c), 0);
    c->cmt_no++;
    ASSERT_EQ(ubifs_orphan_commit_start(c), 0);
    ASSERT_EQ(ubifs_orphan_commit_end(c), 0) << seam_log();
    ubifs_orphan_delete(c, 500);
    EXPECT_EQ(c->tot_orphans, 0);
    seam_log_clear();
    EXPECT_EQ(ubifs_check_orphans(c), 0) << seam_log();
    // When the master says there are none, the area is not read.
    c->no_orphans = 1;
    EXPECT_EQ(ubifs_check_orphans(c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("missing orphan, ino 500"));
    ubifs_dbg_global = saved;
    seam_log_clear();
}
