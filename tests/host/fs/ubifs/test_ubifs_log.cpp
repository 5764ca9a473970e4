// The log over a mkfs.ubifs image: references per LEB, mapping new buds,
// the commit-start section, bud bytes across a commit, consolidation.
#include <algorithm>
#include "tnc_test.h"

namespace {

// Brings an image to the state the cases start from: journal heads set up, bud limits out of the
// way, log replayed, and the recorded flash operations cleared so that op_index finds just what a
// case did itself.
struct log_fs : image_tnc {
    explicit log_fs(const char *name = "small-lzo.img", int leb_size = 126976, int min_io = 2048)
        : image_tnc(name, leb_size, min_io)
    {
        EXPECT_EQ(ubifs_test_jheads_setup(c), 0);
        // 2^40 bytes is far more than these volumes hold, so bud size alone cannot force a commit
        // unless a case lowers the limit itself.
        c->max_bud_bytes = 1LL << 40;
        c->bg_bud_bytes = 1LL << 40;
        c->min_log_bytes = c->leb_size;
        // As mount leaves it: the log replayed, its head after mkfs's
        // commit start.
        EXPECT_EQ(ubifs_journal_replay(c), 0) << seam_log();
        // With the defaults the 32-byte commit start is padded to one 2048-byte unit, so the first
        // new reference goes to offset 2048.
        EXPECT_EQ(c->lhead_offs, ALIGN(+UBIFS_CS_NODE_SZ, c->min_io_size));
        fs.vol.log.clear();
    }
    // Node types and reference targets in one log LEB.
    std::vector<std::pair<int, int>> log_nodes(int lnum)
    {
        // The list holds plain integers because the scanned nodes are freed before returning. A
        // node that is no reference gets the target -1.
        std::vector<std::pair<int, int>> out;
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 0);
        // ASSERT_ macros return without a value and cannot be used in a function returning a
        // vector, hence the explicit check before the node list is walked.
        EXPECT_FALSE(IS_ERR(sleb));
        if (IS_ERR(sleb))
            return out;
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            int target = -1;
            if (snod->type == UBIFS_REF_NODE)
                target = static_cast<int>(le32_to_cpu(static_cast<ubifs_ref_node *>(snod->node)->lnum));
            out.push_back({snod->type, target});
        }
        ubifs_scan_free(sleb);
        return out;
    }
    // Gives the position of the first equal operation, or the log's size if there is none. Callers
    // must therefore compare with the size before they trust an order between two positions.
    size_t op_index(const fake_ubi_op &op)
    {
        return std::find(fs.vol.log.begin(), fs.vol.log.end(), op) - fs.vol.log.begin();
    }
};

} // namespace

TEST(UbifsLog, a_log_leb_holds_62_references_and_new_buds_at_0_are_mapped_first)
{
    log_fs t;
    ubifs_fs_info *c = t.c;
    ASSERT_EQ(c->ref_node_aligned, 2048);
    int first = c->lhead_lnum;
    int target = c->main_first;
    // Fill the head LEB, then count a whole fresh one.
    while (c->lhead_lnum == first)
        ASSERT_EQ(ubifs_log_ref_bud(t.c, 1, target++, 2048), 0) << seam_log();
    // The call that ended the loop has already put one reference into the new LEB, so the count
    // starts at 1.
    int fresh = c->lhead_lnum, in_fresh = 1;
    EXPECT_EQ(c->lhead_offs, 2048);
    while (c->lhead_lnum == fresh) {
        ASSERT_EQ(ubifs_log_ref_bud(t.c, 1, target++, 2048), 0);
        in_fresh++;
    }
    // The last call went to the next LEB.
    EXPECT_EQ(in_fresh - 1, 62);
    auto nodes = t.log_nodes(fresh);
    EXPECT_EQ(static_cast<int>(nodes.size()), 62);
    // Each bud starts at 2048 and so adds 126976 - 2048 = 124928 bytes. The run makes 61 + 1 + 62
    // = 124 buds: the first LEB has one unit less for references because of its commit start.
    EXPECT_EQ(c->bud_bytes, static_cast<long long>(target - c->main_first) * (c->leb_size - 2048));
}

TEST(UbifsLog, bud_at_offset_0_is_mapped_before_its_reference)
{
    log_fs t;
    ubifs_fs_info *c = t.c;
    int l0 = c->leb_cnt - 1, l1 = c->leb_cnt - 2;
    int head = c->lhead_lnum, offs = c->lhead_offs;
    ASSERT_EQ(ubifs_log_ref_bud(c, 2, l0, 0), 0);
    // UBI may erase an unmapped LEB late, so after a power cut old contents could show up in it.
    // Mapping the LEB before its reference is on flash keeps replay from reading them as journal
    // data.
    size_t map = t.op_index({fake_ubi_op::map, l0, 0, 0});
    size_t write = t.op_index({fake_ubi_op::write, head, offs, 2048});
    ASSERT_LT(map, t.fs.vol.log.size());
    ASSERT_LT(write, t.fs.vol.log.size());
    EXPECT_LT(map, write);
    t.fs.vol.log.clear();
    ASSERT_EQ(ubifs_log_ref_bud(c, 2, l1, 4096), 0);
    // An index equal to the log's size means no map was recorded: a bud that starts past offset 0
    // is in a LEB already in use.
    EXPECT_EQ(t.op_index({fake_ubi_op::map, l1, 0, 0}), t.fs.vol.log.size());
    EXPECT_EQ(ubifs_bud_wbuf(c, l0), &c->journal_heads[2].wbuf);
    EXPECT_EQ(ubifs_bud_wbuf(c, c->main_first), nullptr);
    // No room for more buds: a commit is required first.
    c->max_bud_bytes = c->bud_bytes;
    EXPECT_EQ(ubifs_log_ref_bud(c, 2, l1 - 1, 0), -EAGAIN);
    EXPECT_EQ(c->cmt_state, COMMIT_NEEDED);
}

TEST(UbifsLog, commit_releases_buds_and_shrinks_bud_bytes)
{
    log_fs t;
    ubifs_fs_info *c = t.c;
    ubifs_dbg_global.chk_gen = 1;
    int a = c->leb_cnt - 1, b = c->leb_cnt - 2, d = c->leb_cnt - 3;
    ASSERT_EQ(ubifs_lprops_change_one(c, a, c->leb_size, 0, LPROPS_TAKEN, 0, 0), 0);
    ASSERT_EQ(ubifs_lprops_change_one(c, b, c->leb_size, 0, LPROPS_TAKEN, 0, 0), 0);
    ASSERT_EQ(ubifs_log_ref_bud(c, 1, a, 0), 0);
    ASSERT_EQ(ubifs_log_ref_bud(c, 2, b, 0), 0);
    // A bud counts from its start to the end of its LEB, so two starting at 0 make 253952 bytes.
    ASSERT_EQ(c->bud_bytes, 2LL * c->leb_size);
    // Head 1 still writes a, 4096 bytes in; head 2 moved to d and sits at
    // its end; the GC head has no LEB.
    ASSERT_EQ(ubifs_wbuf_position(&c->journal_heads[1].wbuf, a, 4096), 0);
    ASSERT_EQ(ubifs_wbuf_position(&c->journal_heads[2].wbuf, d, c->leb_size), 0);
    int old_tail = c->ltail_lnum, new_tail;
    c->cmt_no++;
    ASSERT_EQ(ubifs_log_commit_start(c, &new_tail), 0) << seam_log();
    // The new tail holds the commit start and one reference. Head 2 has no room left in d, so
    // there is nothing to refer to for it.
    auto nodes = t.log_nodes(new_tail);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].first, UBIFS_CS_NODE);
    // The unary plus yields an int, so that the pair has the same type as the entries of nodes.
    EXPECT_EQ(nodes[1], std::make_pair(+UBIFS_REF_NODE, a));
    // The one-LEB reserve set at mount is given up while the commit runs, and is back after the
    // commit's end.
    EXPECT_EQ(c->min_log_bytes, 0);
    // What head 1 wrote before 4096 belongs to the commit, so its bud shrinks to the rest of the
    // LEB, while b leaves the bud tree.
    EXPECT_EQ(ubifs_search_bud(c, a)->start, 4096);
    EXPECT_EQ(ubifs_search_bud(c, b), nullptr);
    ASSERT_EQ(ubifs_log_commit_end(c, new_tail), 0) << seam_log();
    // 253952 bytes less the whole of b and the first 4096 of a leaves 122880.
    EXPECT_EQ(c->bud_bytes, c->leb_size - 4096LL);
    EXPECT_EQ(c->ltail_lnum, new_tail);
    EXPECT_EQ(c->min_log_bytes, c->leb_size);
    ASSERT_EQ(ubifs_log_commit_done(c, old_tail), 0);
    EXPECT_TRUE(list_empty(&c->old_buds));
    ubifs_leb_props lp;
    ASSERT_EQ(ubifs_lprops_read_one(c, b, &lp), 0);
    EXPECT_FALSE(lp.flags & LPROPS_TAKEN);
    // The log is circular: after log_last_lnum the walk goes on at UBIFS_LOG_LNUM. It stops before
    // the new tail, which must stay mapped.
    for (int l = old_tail; l != new_tail; l = l == c->log_last_lnum ? UBIFS_LOG_LNUM : l + 1)
        EXPECT_FALSE(t.fs.vol.mapped[l]) << l;
    ubifs_dbg_global.chk_gen = 0;
}

// Packed references take the room padded ones did only when a reference
// fills its unit: the NOR volume's 8-byte units.
TEST(UbifsLog, full_log_of_distinct_references_cannot_consolidate)
{
    log_fs t("nor.img", 130944, 1);
    ASSERT_EQ(t.c->ref_node_aligned, UBIFS_REF_NODE_SZ);
    ubifs_fs_info *c = t.c;
    // Without the reserve, references can fill the log to its last LEB before -EAGAIN ends the
    // loop.
    c->min_log_bytes = 0;
    int target = c->main_first, err;
    while ((err = ubifs_log_ref_bud(c, 1, target, 2048)) == 0)
        target++;
    ASSERT_EQ(err, -EAGAIN);
    ASSERT_LT(ubifs_log_empty_bytes(c), c->ref_node_aligned);
    int head = c->lhead_lnum, offs = c->lhead_offs;
    seam_log_clear();
    // Each reference names a different LEB, so dropping duplicates frees nothing. The refusal must
    // leave the head where it was.
    EXPECT_EQ(ubifs_log_consolidate(c), -EINVAL);
    EXPECT_TRUE(ubifs_log_has("log is too full"));
    EXPECT_EQ(c->lhead_lnum, head);
    EXPECT_EQ(c->lhead_offs, offs);
    seam_log_clear();
}

TEST(UbifsLog, repeated_references_consolidate_into_fewer_lebs)
{
    log_fs t;
    ubifs_fs_info *c = t.c;
    ASSERT_GE(c->log_lebs, 3);
    // The tail's commit start, then 100 references naming 3 LEBs.
    std::vector<u8> ref(c->ref_node_aligned, 0);
    int written = 0;
    while (written < 100) {
        // The first LEB takes 61 references after its commit start and the second the other 39, so
        // the head ends one LEB past the tail.
        if (c->lhead_offs > c->leb_size - c->ref_node_aligned) {
            c->lhead_lnum++;
            c->lhead_offs = 0;
        }
        std::fill(ref.begin(), ref.end(), 0);
        auto *r = reinterpret_cast<ubifs_ref_node *>(ref.data());
        r->ch.node_type = UBIFS_REF_NODE;
        r->lnum = cpu_to_le32(c->main_first + written % 3);
        r->offs = cpu_to_le32(2048);
        r->jhead = cpu_to_le32(1);
        // Written straight to the log, past ubifs_log_ref_bud, so that LEBs can be named
        // repeatedly without adding buds.
        ASSERT_EQ(ubifs_node_write(c, ref.data(), UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs), 0);
        c->lhead_offs += c->ref_node_aligned;
        written++;
    }
    int old_head = c->lhead_lnum;
    ASSERT_NE(old_head, c->ltail_lnum);
    ASSERT_EQ(ubifs_log_consolidate(c), 0) << seam_log();
    EXPECT_EQ(c->lhead_lnum, c->ltail_lnum);
    auto nodes = t.log_nodes(c->ltail_lnum);
    std::vector<std::pair<int, int>> expect = {{UBIFS_CS_NODE, -1}};
    for (int i = 0; i < 3; i++)
        expect.push_back({UBIFS_REF_NODE, c->main_first + i});
    EXPECT_EQ(nodes, expect);
    // Consolidation packs the nodes without padding between them: 32 + 3 * 64 = 224 bytes, rounded
    // up to one 2048-byte unit.
    EXPECT_EQ(c->lhead_offs, ALIGN(32 + 3 * 64, c->min_io_size));
    for (int l = c->ltail_lnum + 1; l <= old_head; l++)
        EXPECT_FALSE(t.fs.vol.mapped[l]) << l;
}

// A cut at each reference write of a run of new buds, writing nothing,
// a torn reference or the whole unit: the next instance replays with
// recovery and knows every bud whose reference was written before the cut.
TEST(UbifsLog, power_cut_while_adding_buds_is_recovered_by_replay)
{
    constexpr int buds = 6;
    for (int prefix : {0, 40, 2048}) {
        for (long cut = 1; cut <= buds; cut++) {
            SCOPED_TRACE(std::to_string(prefix) + " bytes at program " + std::to_string(cut));
            std::vector<int> done;
            std::vector<u8> bytes;
            {
                log_fs t;
                ubifs_fs_info *c = t.c;
                t.fs.vol.cut_at = cut;
                t.fs.vol.cut_prefix = prefix;
                for (int i = 0; i < buds; i++) {
                    int l = c->leb_cnt - 1 - i;
                    if (ubifs_log_ref_bud(c, 1 + i % 2, l, 0))
                        break;
                    done.push_back(l);
                }
                // The programs counted are the reference writes, one per bud, so the call that
                // meets the cut fails and those before it succeed. Mapping the LEBs does not
                // count.
                EXPECT_EQ(static_cast<long>(done.size()), cut - 1);
                bytes = t.fs.vol.image();
            }
            // A plain image_tnc, since log_fs would replay at once without need_recovery and
            // expect the head right after the commit start.
            image_tnc after(std::move(bytes));
            ubifs_fs_info *c = after.c;
            ASSERT_EQ(ubifs_test_jheads_setup(c), 0);
            c->max_bud_bytes = 1LL << 40;
            c->need_recovery = 1;
            seam_log_clear();
            ASSERT_EQ(ubifs_journal_replay(c), 0) << seam_log();
            for (int l : done)
                EXPECT_NE(ubifs_search_bud(c, l), nullptr) << l;
            int known = 0;
            for (rb_node *p = rb_first(&c->buds); p; p = rb_next(p))
                known++;
            EXPECT_GE(known, static_cast<int>(done.size()));
            // With a prefix of 2048 the reference reached flash whole although its call failed, so
            // replay may know one bud more than the caller does.
            EXPECT_LE(known, static_cast<int>(done.size()) + 1);
            EXPECT_EQ(c->lhead_offs % c->min_io_size, 0);
            // One unit for the commit start and one per known bud: with 5 known the head is at
            // 2048 * 6 = 12288. A torn reference must not move it further.
            EXPECT_EQ(c->lhead_offs, c->min_io_size * (1 + known));
            seam_log_clear();
        }
    }
}
