// The LEB properties tree: geometry, the bit-packed nodes, the read side
// with its lookups, and the free-space fixup that walks it.
#include <algorithm>
#include "ubifs_test.h"
#include <morvu/crc16.h>

namespace {

// An independent little-endian bit writer for expected node bytes.
struct bits {
    std::vector<u8> b;
    // Counts bits after the two CRC bytes, so bit 0 is the lowest bit of b[2].
    int pos = 0;
    explicit bits(int size) : b(size, 0) {}
    // Appends the low n bits of v, lowest bit first. After a 4-bit type, a 15-bit field starts at
    // bit 4 of b[2] and ends at bit 2 of b[4]. Bits are only ever set, so the buffer has to start
    // zeroed.
    void put(u32 v, int n)
    {
        for (int i = 0; i < n; i++, pos++)
            if (v >> i & 1)
                b[2 + pos / 8] |= static_cast<u8>(1 << (pos % 8));
    }
    // Call this last: the CRC covers all bytes after the first two, including unused padding bits,
    // and is stored low byte first.
    std::vector<u8> done()
    {
        u16 crc = crc16(0xFFFF, b.data() + 2, b.size() - 2);
        b[0] = static_cast<u8>(crc);
        b[1] = static_cast<u8>(crc >> 8);
        return b;
    }
};

// Fills in the fields that the geometry calculation reads. The numbers must agree with each other:
// LPT LEBs 6 and 7 make two, and main LEBs 20 to 99 make 80.
void geometry_131072(ubifs_fs_info *c, bool big)
{
    c->leb_size = 131072;
    c->min_io_size = 2048;
    c->lpt_lebs = 2;
    c->leb_cnt = 100;
    // In the big model the volume may grow to 4000 LEBs, although 100 are present.
    c->max_leb_cnt = big ? 4000 : 100;
    c->main_lebs = 80;
    c->lsave_cnt = 4;
    c->big_lpt = big;
    c->lpt_first = 6;
    c->lpt_last = 7;
    c->main_first = 20;
    // This must follow the assignments, because the bit widths, node sizes and tree height are
    // derived from them.
    ubifs_lpt_geometry_calc(c);
}

// Superblock, master and the LPT read side of a fixture.
struct lpt_fs : ubifs_image_fs {
    // Loads the metadata in dependency order and leaves the pnodes unread, so tests can alter
    // branches or flash bytes before the first lookup.
    explicit lpt_fs(const char *name = "small-lzo.img", int lebs = 40) : ubifs_image_fs(name, lebs)
    {
        EXPECT_EQ(ubifs_superblock_read(c), 0);
        EXPECT_EQ(ubifs_test_sb_geometry(c), 0);
        EXPECT_EQ(ubifs_master_read(c), 0) << seam_log();
        EXPECT_EQ(ubifs_lpt_setup(c, 1, 0), 0) << seam_log();
    }
};

} // namespace

TEST(UbifsLpt, geometry_of_128k_lebs)
{
    ubifs_test_fs fs(20, 126976, 2048, 2048);
    geometry_131072(fs.c, false);
    // Free and dirty are stored in units of 8 bytes: 131072 / 8 is 16384, which needs 15 bits.
    // Offsets stay below 131072 and fit in 17 bits, while a byte count can equal 131072 and needs
    // 18.
    EXPECT_EQ(fs.c->space_bits, 15);
    EXPECT_EQ(fs.c->lpt_offs_bits, 17);
    EXPECT_EQ(fs.c->lpt_spc_bits, 18);
    // Two bits for two LEBs, because the value 2 must fit as well to mark a branch that was never
    // written.
    EXPECT_EQ(fs.c->lpt_lnum_bits, 2);
    // 16 CRC bits, 4 type bits and four times 15 + 15 + 1 bits make 144 bits, or 18 bytes. An
    // nnode has 16 + 4 + 4 * (2 + 17) = 96 bits, or 12 bytes.
    EXPECT_EQ(fs.c->pnode_sz, 18);
    EXPECT_EQ(fs.c->nnode_sz, 12);
    // 80 main LEBs at four per pnode give 20 pnodes. Two levels of nnodes reach just 16 pnodes, so
    // a third is needed.
    EXPECT_EQ(fs.c->pnode_cnt, 20);
    EXPECT_EQ(fs.c->lpt_hght, 3);
}

TEST(UbifsLpt, nodes_pack_to_hand_built_bytes_in_both_models)
{
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        ubifs_test_fs fs(20, 126976, 2048, 2048);
        ubifs_fs_info *c = fs.c;
        geometry_131072(c, big);

        ubifs_lpt_pnode pnode = {};
        pnode.num = 5;
        // Each row is free, dirty and index flag. The rows cover an empty LEB, a fully dirty one
        // and two mixed ones, one of them with the smallest dirty step of 8.
        int vals[4][3] = {{131072, 0, 0}, {2048, 4096, 1}, {0, 131072, 0}, {63488, 8, 1}};
        bits want(c->pnode_sz);
        want.put(UBIFS_LPT_PNODE, 4);
        if (big)
            want.put(5, c->pcnt_bits);
        for (int i = 0; i < 4; i++) {
            pnode.lprops[i].free = vals[i][0];
            pnode.lprops[i].dirty = vals[i][1];
            pnode.lprops[i].flags = vals[i][2] ? LPROPS_INDEX : 0;
            want.put(vals[i][0] / 8, 15);
            want.put(vals[i][1] / 8, 15);
            want.put(vals[i][2], 1);
        }
        // The buffer starts with a pattern instead of zeros, so a byte that the packer leaves
        // unwritten would differ from the expected node.
        std::vector<u8> got(c->pnode_sz, 0x77);
        ubifs_lpt_pack_pnode(c, got.data(), &pnode);
        EXPECT_EQ(got, want.done());
        ubifs_lpt_pnode back = {};
        ASSERT_EQ(ubifs_lpt_unpack_pnode(c, got.data(), &back), 0);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(back.lprops[i].free, vals[i][0]);
            EXPECT_EQ(back.lprops[i].dirty, vals[i][1]);
            // The flags also hold the category that unpacking worked out, so just the index bit is
            // compared.
            EXPECT_EQ(!!(back.lprops[i].flags & LPROPS_INDEX), !!vals[i][2]);
        }
        EXPECT_EQ(back.lprops[0].flags & LPROPS_CAT_MASK, LPROPS_EMPTY);
        // The node number is stored in the big model alone, so there is nothing to compare in the
        // small one.
        if (big) {
            EXPECT_EQ(back.num, 5);
        }

        ubifs_lpt_nnode nnode = {};
        nnode.num = 9;
        bits wn(c->nnode_sz);
        wn.put(UBIFS_LPT_NNODE, 4);
        if (big)
            wn.put(9, c->pcnt_bits);
        // In memory a branch holds an absolute LEB number, on flash one relative to lpt_first. LEB
        // 7 is thus stored as 1, and LEB 0, the mark for never written, as 2 and read back as 0.
        int br[4][2] = {{6, 0}, {7, 130000}, {0, 0}, {6, 18}};
        for (int i = 0; i < 4; i++) {
            nnode.nbranch[i].lnum = br[i][0];
            nnode.nbranch[i].offs = br[i][1];
            // A never-written branch is stored as lpt_lebs.
            wn.put(br[i][0] ? br[i][0] - 6 : 2, c->lpt_lnum_bits);
            wn.put(br[i][1], c->lpt_offs_bits);
        }
        std::vector<u8> gn(c->nnode_sz);
        ubifs_lpt_pack_nnode(c, gn.data(), &nnode);
        EXPECT_EQ(gn, wn.done());
        ubifs_lpt_nnode nback = {};
        ASSERT_EQ(ubifs_lpt_unpack_nnode(c, gn.data(), &nback), 0);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(nback.nbranch[i].lnum, br[i][0]);
            EXPECT_EQ(nback.nbranch[i].offs, br[i][1]);
        }

        // The table uses 18-bit fields because its sizes are whole byte counts and are not divided
        // by 8.
        ubifs_ltab_entry ltab[2] = {{131072, 0, 0, 0}, {4096, 2048, 0, 0}};
        bits wl(c->ltab_sz);
        wl.put(UBIFS_LPT_LTAB, 4);
        for (auto &e : ltab)
            wl.put(e.free, 18), wl.put(e.dirty, 18);
        std::vector<u8> gl(c->ltab_sz);
        ubifs_lpt_pack_ltab(c, gl.data(), ltab);
        EXPECT_EQ(gl, wl.done());

        // The numbers may repeat and come in any order; what counts is that each one lies from
        // main_first up to, but not including, max_leb_cnt.
        int lsave[4] = {20, 21, 99, 20};
        bits ws(c->lsave_sz);
        ws.put(UBIFS_LPT_LSAVE, 4);
        for (int l : lsave)
            ws.put(l, c->lnum_bits);
        std::vector<u8> gs(c->lsave_sz);
        ubifs_lpt_pack_lsave(c, gs.data(), lsave);
        EXPECT_EQ(gs, ws.done());
        int sback[4];
        ASSERT_EQ(ubifs_lpt_unpack_lsave(c, gs.data(), sback), 0);
        EXPECT_EQ(std::vector<int>(sback, sback + 4), std::vector<int>(lsave, lsave + 4));
        // The table is packed again with a matching CRC, so the refusal comes from the range
        // check: first the number just past the end, then 19, just below main_first.
        lsave[2] = c->max_leb_cnt;
        ubifs_lpt_pack_lsave(c, gs.data(), lsave);
        EXPECT_EQ(ubifs_lpt_unpack_lsave(c, gs.data(), sback), -EINVAL);
        lsave[2] = 19;
        ubifs_lpt_pack_lsave(c, gs.data(), lsave);
        EXPECT_EQ(ubifs_lpt_unpack_lsave(c, gs.data(), sback), -EINVAL);
    }
}

TEST(UbifsLpt, erased_and_damaged_nodes_are_refused)
{
    ubifs_test_fs fs(20, 126976, 2048, 2048);
    ubifs_fs_info *c = fs.c;
    geometry_131072(c, false);
    // With all bits set, the four type bits read as 15, which is not a pnode type.
    std::vector<u8> erased(c->pnode_sz, 0xFF);
    ubifs_lpt_pnode pnode = {};
    seam_log_clear();
    EXPECT_EQ(ubifs_lpt_unpack_pnode(c, erased.data(), &pnode), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("invalid type (15) in LPT node type 0"));
    std::vector<u8> n(c->pnode_sz);
    ubifs_lpt_pack_pnode(c, n.data(), &pnode);
    // One flipped bit in the property fields, past the type in byte 2, leaves the type valid, so
    // the CRC has to catch it.
    n[5] ^= 0x10;
    EXPECT_EQ(ubifs_lpt_unpack_pnode(c, n.data(), &pnode), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("invalid crc in LPT node: crc"));
    // Free plus dirty is 131080, 8 more than the LEB holds, so the entry is refused although its
    // CRC matches.
    ubifs_ltab_entry ltab[2] = {{131072, 8, 0, 0}, {0, 0, 0, 0}};
    std::vector<u8> l(c->ltab_sz);
    ubifs_lpt_pack_ltab(c, l.data(), ltab);
    EXPECT_EQ(ubifs_lpt_unpack_ltab(c, l.data(), ltab), -EINVAL);
    seam_log_clear();
}

// Sums the properties of all main LEBs and compares them with the totals that came from the master
// node.
TEST(UbifsLpt, properties_of_every_main_leb_add_up_to_the_master)
{
    for (const char *name : {"small-lzo.img", "small-f3.img", "big.img"}) {
        SCOPED_TRACE(name);
        lpt_fs fs(name, std::string(name) == "big.img" ? 100 : 40);
        ubifs_fs_info *c = fs.c;
        ubifs_lprops_stats st = {};
        for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
            ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, lnum);
            // An error comes back encoded in the pointer, so it must be ruled out before the
            // record is read.
            ASSERT_FALSE(IS_ERR(lp)) << lnum << seam_log();
            ASSERT_EQ(lp->lnum, lnum);
            st.total_free += lp->free;
            st.total_dirty += lp->dirty;
            // The used total covers data LEBs alone; an index LEB adds to idx_lebs instead.
            if (lp->flags & LPROPS_INDEX)
                st.idx_lebs++;
            else
                st.total_used += c->leb_size - lp->free - lp->dirty;
            if (lp->free == c->leb_size)
                st.empty_lebs++;
        }
        EXPECT_EQ(st.total_free, c->lst.total_free);
        EXPECT_EQ(st.total_dirty, c->lst.total_dirty);
        EXPECT_EQ(st.total_used, c->lst.total_used);
        EXPECT_EQ(st.idx_lebs, c->lst.idx_lebs);
        EXPECT_EQ(st.empty_lebs, c->lst.empty_lebs);
        // Every loaded LEB sits in one category.
        EXPECT_EQ(c->in_a_category_cnt, c->main_lebs);
        // Loading the whole tree reads the volume but does not change it.
        EXPECT_TRUE(fs.vol.log.empty());
    }
}

TEST(UbifsLpt, never_written_branches_and_bad_pnodes)
{
    lpt_fs fs;
    ubifs_fs_info *c = fs.c;
    // With height 2, each nnode under the root covers four pnodes, or 16 LEBs. The offset
    // main_first + 16 used below is therefore the first LEB under root branch 1.
    ASSERT_EQ(c->lpt_hght, 2);
    ASSERT_EQ(ubifs_lpt_read_nnode(c, nullptr, 0), 0);
    ubifs_lpt_nnode *root = c->lpt_root;
    // The last branch's subtree: never written, so empty and never read.
    ASSERT_EQ(root->nbranch[1].nnode, nullptr);
    // LEB number 0 marks the branch as never written. This works because the nnode is not in
    // memory yet; a loaded one would be used as it is.
    root->nbranch[1].lnum = 0;
    root->nbranch[1].offs = 0;
    fs.vol.reads = 0;
    int lnum = c->main_first + 16;
    ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, lnum);
    ASSERT_FALSE(IS_ERR(lp));
    EXPECT_EQ(lp->free, c->leb_size);
    EXPECT_EQ(lp->flags & LPROPS_CAT_MASK, LPROPS_EMPTY);
    // The nnode and the pnode are both made up in memory as fully free, without touching flash.
    EXPECT_EQ(fs.vol.reads, 0);

    // A pnode whose free space is 8-aligned but not a write unit.
    ubifs_lpt_nnode *n0 = ubifs_lpt_get_nnode(c, root, 0);
    ASSERT_FALSE(IS_ERR(n0));
    ubifs_lpt_pnode bad = {};
    for (auto &p : bad.lprops)
        p.free = c->leb_size;
    // 8 packs without loss and the CRC is right, so the refusal must come from the check against
    // the 2048-byte write unit.
    bad.lprops[2].free = 8;
    std::vector<u8> packed(c->pnode_sz);
    ubifs_lpt_pack_pnode(c, packed.data(), &bad);
    ubifs_lpt_branch *br = &n0->nbranch[0];
    ASSERT_NE(br->lnum, 0);
    // A pnode already in memory would hide the bytes planted on flash.
    ASSERT_EQ(br->pnode, nullptr);
    memcpy(fs.leb(br->lnum) + br->offs, packed.data(), c->pnode_sz);
    seam_log_clear();
    // LEB main_first + 2 is the slot holding the bad value, and reading it loads the whole pnode.
    lp = ubifs_lpt_lookup_clean(c, c->main_first + 2);
    EXPECT_EQ(PTR_ERR(lp), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("error -22 reading pnode at"));
    seam_log_clear();
}

TEST(UbifsLpt, free_space_fixup_rewrites_every_written_leb_once)
{
    lpt_fs fs("small-fixup.img");
    ubifs_fs_info *c = fs.c;
    ASSERT_TRUE(c->space_fixup);
    auto &log = fs.vol.log;
    // A change failing midway leaves the flag, and the next run redoes all.
    fs.vol.fail_after = 4;
    seam_log_clear();
    EXPECT_EQ(ubifs_free_space_fixup(c), -EIO);
    EXPECT_TRUE(c->space_fixup);
    EXPECT_EQ(log.size(), 4u);
    // The failed write left the file system in its read-only error state, which has to be lifted
    // before the second run can write.
    c->ro_error = 0;
    log.clear();
    seam_log_clear();
    ASSERT_EQ(ubifs_free_space_fixup(c), 0) << seam_log();
    EXPECT_TRUE(ubifs_log_has("start fixing up free space"));
    EXPECT_TRUE(ubifs_log_has("free space fixup complete"));
    EXPECT_FALSE(c->space_fixup);
    // The flag is cleared in the in-memory superblock copy, and the dirty mark says that this copy
    // still has to be written out.
    EXPECT_TRUE(c->superblock_dirty);
    EXPECT_FALSE(le32_to_cpu(c->sb_node_copy->flags) & UBIFS_FLG_SPACE_FIXUP);
    // Searches for an exact operation: kind, LEB, offset and length.
    auto has = [&](fake_ubi_op op) { return std::find(log.begin(), log.end(), op) != log.end(); };
    EXPECT_TRUE(has({fake_ubi_op::change, 1, 0, 2048}));
    EXPECT_TRUE(has({fake_ubi_op::change, 2, 0, 2048}));
    EXPECT_TRUE(has({fake_ubi_op::change, UBIFS_LOG_LNUM, 0, 2048}));
    // Apart from its first LEB, the log holds nothing to keep, so these LEBs are unmapped instead
    // of rewritten; the same goes for the orphan area.
    for (int l = UBIFS_LOG_LNUM + 1; l <= c->log_last_lnum; l++)
        EXPECT_TRUE(has({fake_ubi_op::unmap, l, 0, 0})) << l;
    for (int l = c->orph_first; l <= c->orph_last; l++)
        EXPECT_TRUE(has({fake_ubi_op::unmap, l, 0, 0})) << l;
    // Each change keeps exactly the written part of its LEB.
    for (auto &op : log) {
        if (op.op == fake_ubi_op::change) {
            // The first byte after the kept length must read as erased.
            EXPECT_EQ(fs.vol.lebs[op.lnum][op.len], 0xFF) << op.lnum;
        }
    }
    seam_log_clear();
}

namespace {

// Shared state for the scan callback. The default of -1 matches no LEB number, so a plain scan
// neither keeps a pnode nor stops.
struct scan_seen {
    std::vector<int> lnums;
    int keep_lnum = -1;
    int stop_lnum = -1;
};

// The result is a bit mask, so one LEB can ask for its pnode to be kept and for the scan to end.
int scan_record(ubifs_fs_info *, const ubifs_leb_props *lp, int, void *data)
{
    auto *seen = static_cast<scan_seen *>(data);
    seen->lnums.push_back(lp->lnum);
    int ret = LPT_SCAN_CONTINUE;
    if (lp->lnum == seen->keep_lnum)
        ret |= LPT_SCAN_KEEP;
    if (lp->lnum == seen->stop_lnum)
        ret |= LPT_SCAN_DONE;
    return ret;
}

} // namespace

TEST(UbifsLpt, scans_visit_every_leb_in_order_without_loading_the_tree)
{
    lpt_fs fs("big.img", 100);
    ubifs_fs_info *c = fs.c;
    scan_seen all;
    // The callback does not ask to stop here, so the scan runs out of LEBs and returns -ENOSPC,
    // the expected result.
    EXPECT_EQ(ubifs_lpt_scan(c, -1, c->leb_cnt - 1, scan_record, &all), -ENOSPC);
    ASSERT_EQ(static_cast<int>(all.lnums.size()), c->main_lebs);
    for (int i = 0; i < c->main_lebs; i++)
        ASSERT_EQ(all.lnums[i], c->main_first + i);
    // Pnodes read just for the scan are dropped again unless the callback asks to keep them.
    EXPECT_EQ(c->pnodes_in_memory, 0);

    // From the middle, wrapping to the start; stopping where asked.
    scan_seen wrap;
    int start = c->main_first + 10;
    wrap.stop_lnum = c->main_first + 3;
    wrap.keep_lnum = c->main_first + 12;
    // The end is the LEB just before the start, which allows a full circle. The callback stops it
    // early at main_first + 3.
    EXPECT_EQ(ubifs_lpt_scan(c, start, start - 1, scan_record, &wrap), 0);
    // Visited are main_lebs - 10 LEBs up to the end, then the four from main_first to main_first +
    // 3.
    ASSERT_EQ(static_cast<int>(wrap.lnums.size()), c->main_lebs - 10 + 4);
    EXPECT_EQ(wrap.lnums.front(), start);
    EXPECT_EQ(wrap.lnums.back(), c->main_first + 3);
    // The kept LEB's pnode is in the tree, with its LEBs categorized.
    EXPECT_EQ(c->pnodes_in_memory, 1);
    // Keeping one LEB keeps its whole pnode: offset 12 belongs to the pnode with offsets 12 to 15,
    // so four LEBs are categorized.
    EXPECT_EQ(c->in_a_category_cnt, 4);
    fs.vol.reads = 0;
    ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, c->main_first + 12);
    ASSERT_FALSE(IS_ERR(lp));
    // The lookup is served from the kept pnode in memory.
    EXPECT_EQ(fs.vol.reads, 0);
    EXPECT_EQ(ubifs_lprops_check_categories(c), 0);
}
