// The superblock: its checks, format versions and flags, growth, write-back
// and the default file system of an empty volume.
#include <functional>
#include "ubifs_test.h"

namespace {

// The LEB size of the fixture and of the volumes made below. The messages in the first test give
// multiples of it in bytes: 2 * 126976 = 253952, 3 * 126976 = 380928, 30 * 126976 = 3809280.
constexpr int LEB = 126976;

// A 40-LEB volume from the lzo fixture whose superblock can be changed in place before it is read.
// Each case builds a new one, so a change never carries over into the next case.
struct sb_fs : ubifs_image_fs {
    sb_fs() : ubifs_image_fs("small-lzo.img", 40) {}
    ubifs_sb_node *sup() { return reinterpret_cast<ubifs_sb_node *>(leb(0)); }
    // Recomputes the CRC after the change; with the old one the read would stop at the damaged
    // node and not get to the check under test.
    void mutate(const std::function<void(ubifs_sb_node *)> &f)
    {
        f(sup());
        ubifs_test_recrc(sup());
    }
};

// Sums the properties of every pnode below an nnode of the LPT on flash.
void lpt_sum(ubifs_fs_info *c, fake_ubi_volume &vol, int lnum, int offs, int level, ubifs_lprops_stats *st,
             int *lebs)
{
    // Level 0 is a pnode and the levels above are nnodes, so a caller starts with the tree height
    // at the root. The function returns void because ASSERT_EQ needs that; a failed unpack ends
    // just this call, and the missing LEBs then show up in the caller's totals.
    if (level == 0) {
        ubifs_lpt_pnode pnode = {};
        ASSERT_EQ(ubifs_lpt_unpack_pnode(c, vol.lebs[lnum].data() + offs, &pnode), 0);
        for (auto &lp : pnode.lprops) {
            // The last pnode can have more slots than there are main LEBs left. The count is
            // shared by the whole walk, so the spare slots are not summed.
            if (*lebs >= c->main_lebs)
                return;
            (*lebs)++;
            st->total_free += lp.free;
            st->total_dirty += lp.dirty;
            // An index LEB is counted in idx_lebs but adds nothing to total_used, although its
            // free and dirty bytes are in the totals above.
            if (lp.flags & LPROPS_INDEX)
                st->idx_lebs++;
            else
                st->total_used += c->leb_size - lp.free - lp.dirty;
            if (lp.free == c->leb_size)
                st->empty_lebs++;
        }
        return;
    }
    ubifs_lpt_nnode nnode = {};
    ASSERT_EQ(ubifs_lpt_unpack_nnode(c, vol.lebs[lnum].data() + offs, &nnode), 0);
    // A branch with lnum 0 has no child: LEB 0 holds the superblock, so no LPT node can be there.
    for (auto &br : nnode.nbranch)
        if (br.lnum)
            lpt_sum(c, vol, br.lnum, br.offs, level - 1, st, lebs);
}

} // namespace

TEST(UbifsSuperblock, each_check_by_one_mutated_field)
{
    using S = ubifs_sb_node;
    // Where two checks are close, the values pass one to reach the other: leb_cnt 20 lies within
    // the 19 to 40 LEBs allowed, so max_leb_cnt 19 is what fails. time_gran is tried just outside
    // both ends of its range, at 0 and at 1000000001.
    struct {
        const char *message;
        std::function<void(S *)> change;
    } cases[] = {
        {"bad superblock, error 2", [](S *s) { s->key_hash = 5; }},
        {"unsupported key format", [](S *s) { s->key_fmt = 1; }},
        {"min. I/O unit mismatch: 4096 in superblock, 2048 real", [](S *s) { s->min_io_size = cpu_to_le32(4096); }},
        {"LEB size mismatch: 129024 in superblock, 126976 real", [](S *s) { s->leb_size = cpu_to_le32(129024); }},
        {"bad superblock, error 4", [](S *s) { s->log_lebs = cpu_to_le32(1); }},
        {"bad LEB count: 41 in superblock, 40 on UBI volume, 19 minimum required",
         [](S *s) { s->leb_cnt = s->max_leb_cnt = cpu_to_le32(41); }},
        {"max. LEB count 19 less than LEB count 20",
         [](S *s) { s->leb_cnt = cpu_to_le32(20), s->max_leb_cnt = cpu_to_le32(19); }},
        {"too small journal (253952 bytes), must be at least 380928 bytes",
         [](S *s) { s->max_bud_bytes = cpu_to_le64(2 * LEB); }},
        {"too large journal size (12697600 bytes), only 3809280 bytes available in the main area",
         [](S *s) { s->max_bud_bytes = cpu_to_le64(100 * LEB); }},
        {"bad superblock, error 9", [](S *s) { s->jhead_cnt = cpu_to_le32(2); }},
        {"bad superblock, error 10", [](S *s) { s->fanout = cpu_to_le32(2); }},
        {"bad superblock, error 11", [](S *s) { s->lsave_cnt = cpu_to_le32(100000); }},
        {"bad superblock, error 14", [](S *s) { s->rp_size = cpu_to_le64(1LL << 40); }},
        {"bad superblock, error 15", [](S *s) { s->time_gran = 0; }},
        {"bad superblock, error 15", [](S *s) { s->time_gran = cpu_to_le32(1000000001); }},
        {"bad superblock, error 16", [](S *s) { s->fmt_version = cpu_to_le32(5); }},
        {"on-flash format version 2 is not supported", [](S *s) { s->fmt_version = cpu_to_le32(2); }},
        {"Unknown feature flags found: 0x1", [](S *s) { s->flags |= cpu_to_le32(0x01); }},
        {"Unknown feature flags found: 0x40", [](S *s) { s->flags |= cpu_to_le32(0x40); }},
        {"file system contains encrypted files but UBIFS was built without crypto support.",
         [](S *s) { s->flags |= cpu_to_le32(0x10); }},
        {"authenticated FS found, but no key given", [](S *s) { s->flags |= cpu_to_le32(0x20); }},
    };
    for (auto &t : cases) {
        sb_fs fs;
        fs.mutate(t.change);
        // Cleared here so that the message has to come from this read.
        seam_log_clear();
        EXPECT_EQ(ubifs_superblock_read(fs.c), -EINVAL) << t.message;
        EXPECT_TRUE(ubifs_log_has(t.message)) << t.message << seam_log();
        seam_log_clear();
        // A refused superblock must leave the volume untouched.
        EXPECT_TRUE(fs.vol.log.empty());
    }
}

TEST(UbifsSuperblock, format_versions_and_compressor_bits)
{
    {
        sb_fs fs;
        // In the message w is fmt_version and r is ro_compat_version. A newer w alone gives
        // -EROFS, not -EINVAL, as the volume can still be mounted read-only.
        fs.mutate([](ubifs_sb_node *s) { s->fmt_version = cpu_to_le32(6); });
        EXPECT_EQ(ubifs_superblock_read(fs.c), -EROFS);
        EXPECT_TRUE(ubifs_log_has("on-flash format version is w6/r0, but software only supports up to version w5/r0"));
        EXPECT_TRUE(ubifs_log_has("only R/O mounting is possible"));
        seam_log_clear();
    }
    {
        // Version 6 read-only: accepted (it also needs the double hash).
        sb_fs fs;
        fs.mutate([](ubifs_sb_node *s) { s->fmt_version = cpu_to_le32(6), s->flags |= cpu_to_le32(0x08); });
        fs.c->ro_mount = 1;
        EXPECT_EQ(ubifs_superblock_read(fs.c), 0) << seam_log();
        EXPECT_TRUE(fs.c->ro_only_format);
    }
    {
        sb_fs fs;
        // A newer ro_compat_version rules out reading as well, so ro_mount does not help here.
        fs.mutate([](ubifs_sb_node *s) { s->fmt_version = cpu_to_le32(6), s->ro_compat_version = cpu_to_le32(1); });
        fs.c->ro_mount = 1;
        EXPECT_EQ(ubifs_superblock_read(fs.c), -EINVAL);
        seam_log_clear();
    }
    {
        sb_fs fs;
        // Version 5 goes with the double hash flag 0x08; without it the same version is "error 16"
        // in the test above.
        fs.mutate([](ubifs_sb_node *s) { s->fmt_version = cpu_to_le32(5), s->flags |= cpu_to_le32(0x08); });
        EXPECT_EQ(ubifs_superblock_read(fs.c), 0) << seam_log();
        EXPECT_TRUE(fs.c->double_hash);
    }
    {
        sb_fs fs;
        // An unknown compressor number is no error: 5 is binary 101, and its low two bits give 1.
        fs.mutate([](ubifs_sb_node *s) { s->default_compr = cpu_to_le16(5); });
        EXPECT_EQ(ubifs_superblock_read(fs.c), 0);
        EXPECT_EQ(fs.c->default_compr, 1);
    }
}

TEST(UbifsSuperblock, grown_superblock_is_written_back)
{
    // The image was made for fewer LEBs than the volume's 40. The read raises leb_cnt in memory
    // and marks the superblock dirty, but writes nothing: the single change of LEB 0 logged below
    // comes from the explicit write.
    sb_fs fs;
    ASSERT_EQ(ubifs_superblock_read(fs.c), 0);
    ASSERT_TRUE(fs.c->superblock_dirty);
    ASSERT_EQ(ubifs_superblock_write(fs.c, fs.c->sb_node_copy), 0);
    EXPECT_EQ(fs.vol.log, (std::vector<fake_ubi_op>{{fake_ubi_op::change, 0, 0, 4096}}));
    // The second volume starts from the written LEB 0 alone. Its leb_cnt is already 40, so nothing
    // grows and the superblock stays clean.
    ubifs_image_fs again(fs.vol.lebs[0], 40, LEB, 2048);
    ASSERT_EQ(ubifs_superblock_read(again.c), 0);
    EXPECT_FALSE(again.c->superblock_dirty);
    EXPECT_EQ(again.c->leb_cnt, 40);
}

TEST(UbifsSuperblock, default_file_system_of_an_empty_volume)
{
    // The last three columns are expected LEB counts. The third case differs from the first in the
    // version only, to show that version 4 gets the same layout without the double hash.
    struct {
        int lebs, version;
        int log, orph, buds;
    } cases[] = {
        {100, 5, 3, 2, 3},
        {17, 5, 2, 1, 3},
        {100, 4, 3, 2, 3},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.lebs);
        ubifs_test_fs fs(t.lebs, LEB, 2048, 2048);
        ubifs_fs_info *c = fs.c;
        c->volume_empty = 1;
        ubifs_default_version = t.version;
        seam_log_clear();
        ASSERT_EQ(ubifs_superblock_read(c), 0) << seam_log();
        // The version is a global; left at 4 by the last case, it would reach the tests that run
        // later.
        ubifs_default_version = 5;
        EXPECT_TRUE(ubifs_log_has("default file-system created"));
        EXPECT_EQ(c->log_lebs, t.log);
        EXPECT_EQ(c->orph_lebs, t.orph);
        EXPECT_EQ(c->max_bud_bytes, static_cast<long long>(t.buds) * LEB);
        // LEB 0 is the superblock and LEBs 1 and 2 the master copies, then comes the log: with 3
        // log LEBs the LPT starts at 6.
        EXPECT_EQ(c->lpt_first, 3 + t.log);
        EXPECT_EQ(c->jhead_cnt, 3);
        EXPECT_EQ(c->fanout, 8);
        EXPECT_EQ(c->fmt_version, t.version);
        EXPECT_EQ(c->double_hash, t.version > 4);
        EXPECT_EQ(c->leb_cnt, t.lebs);

        // The geometry has to be worked out between the two reads: the master's LEB numbers are
        // checked against it.
        ASSERT_EQ(ubifs_test_sb_geometry(c), 0);
        ASSERT_EQ(ubifs_master_read(c), 0) << seam_log();
        // The main area starts with three LEBs in a fixed order: the root index node, the root
        // inode, the LEB kept for garbage collection.
        EXPECT_EQ(c->zroot.lnum, c->main_first);
        // An index node with one branch: 28 bytes of header, 12 of branch and 8 of key.
        EXPECT_EQ(c->zroot.len, 48);
        EXPECT_EQ(c->gc_lnum, c->main_first + 2);
        EXPECT_EQ(c->highest_inum, 64u);
        EXPECT_EQ(c->cmt_no, 0u);

        std::vector<u8> idx(48);
        ASSERT_EQ(ubifs_node_read_flash(c, idx.data(), UBIFS_IDX_NODE, 48, c->main_first, 0), 0);
        auto *br = reinterpret_cast<ubifs_branch *>(idx.data() + UBIFS_IDX_NODE_SZ);
        EXPECT_EQ(static_cast<int>(le32_to_cpu(br->lnum)), c->main_first + 1);
        std::vector<u8> ino(160);
        ASSERT_EQ(ubifs_node_read_flash(c, ino.data(), UBIFS_INO_NODE, 160, c->main_first + 1, 0), 0);
        auto *in = reinterpret_cast<ubifs_ino_node *>(ino.data());
        // 0x41ED is octal 040755, a directory with mode 755; its two links are the usual ones of
        // an empty directory.
        EXPECT_EQ(le32_to_cpu(in->mode), 0x41EDu);
        EXPECT_EQ(le32_to_cpu(in->nlink), 2u);
        EXPECT_EQ(le64_to_cpu(in->creat_sqnum), 1u);
        EXPECT_EQ(le32_to_cpu(in->flags), UBIFS_COMPR_FL);
        std::vector<u8> cs(32);
        // The commit start must carry the master's commit number, or replay refuses the log.
        ASSERT_EQ(ubifs_node_read_flash(c, cs.data(), UBIFS_CS_NODE, 32, UBIFS_LOG_LNUM, 0), 0);
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_cs_node *>(cs.data())->cmt_no), 0u);

        // The LPT on flash adds up to the master's totals.
        ubifs_lprops_stats st = {};
        int lebs = 0;
        lpt_sum(c, fs.vol, c->lpt_lnum, c->lpt_offs, c->lpt_hght, &st, &lebs);
        // The walk has to reach every main LEB once, or equal sums would prove little.
        EXPECT_EQ(lebs, c->main_lebs);
        EXPECT_EQ(st.total_free, c->lst.total_free);
        EXPECT_EQ(st.total_dirty, c->lst.total_dirty);
        EXPECT_EQ(st.total_used, c->lst.total_used);
        EXPECT_EQ(st.idx_lebs, c->lst.idx_lebs);
        EXPECT_EQ(st.empty_lebs, c->lst.empty_lebs);
        ubifs_ltab_entry ltab[64];
        // Checked before the unpack, which fills one entry for each LPT LEB.
        ASSERT_LE(c->lpt_lebs, 64);
        ASSERT_EQ(ubifs_lpt_unpack_ltab(c, fs.leb(c->ltab_lnum) + c->ltab_offs, ltab), 0);
        // The table is indexed from the first LPT LEB. In the LEB being written, all space from
        // the head to the end is free.
        EXPECT_EQ(ltab[c->nhead_lnum - c->lpt_first].free, LEB - c->nhead_offs);
        seam_log_clear();
    }
}
