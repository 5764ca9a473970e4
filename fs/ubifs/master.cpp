// The master node: two copies in LEBs 1 and 2, appended one aligned slot at
// a time, read and checked at mount and written at every state change.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// The newest copy of each master LEB must be a master node at the same
// offset with the same contents; -EUCLEAN hands over to recovery.
int scan_for_master(ubifs_fs_info *c)
{
    int lnum = UBIFS_MST_LNUM, offs = 0, nodes_cnt;
    ubifs_scanned_node *snod;
    // Both scans load into the same c->sbuf, so nothing found in the first LEB may be used after
    // the second scan starts unless it has been copied out.
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));
    nodes_cnt = sleb->nodes_cnt;
    // An empty first LEB is not rejected here. The second LEB is still scanned, and the count
    // check after it turns either outcome into -EUCLEAN: two empty LEBs, or one empty and one
    // filled.
    if (nodes_cnt > 0) {
        // Slots are appended in rising offsets, so the last node on the list is the newest.
        snod = list_last_entry(&sleb->nodes, ubifs_scanned_node, list);
        if (snod->type != UBIFS_MST_NODE)
            goto out_dump;
        // Keeps the first copy beyond the next scan. It serves as the reference for the comparison
        // below and, on success, is the node that ubifs_master_read() unpacks.
        memcpy(c->master_node, snod->node, snod->len);
        offs = snod->offs;
    }
    ubifs_scan_free(sleb);

    sleb = ubifs_leb_scan(c, lnum + 1, 0, c->sbuf, 1);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));
    if (sleb->nodes_cnt != nodes_cnt || !sleb->nodes_cnt)
        goto out;
    snod = list_last_entry(&sleb->nodes, ubifs_scanned_node, list);
    if (snod->type != UBIFS_MST_NODE)
        goto out_dump;
    // Equal contents are not enough. The offset must match too, because ubifs_master_write()
    // derives one next slot from c->master_offs and uses it for both LEBs.
    if (snod->offs != offs || ubifs_master_nodes_differ(c->master_node, snod->node))
        goto out;
    c->master_offs = offs;
    ubifs_scan_free(sleb);
    return 0;

out:
    ubifs_scan_free(sleb);
    return -EUCLEAN;
out_dump:
    // Reached from either scan, so sleb->lnum tells which LEB held the foreign node. The result is
    // -EINVAL, which the caller does not pass on to recovery.
    ubifs_err(c, "unexpected node type %d master LEB %d:%d", snod->type, sleb->lnum, snod->offs);
    ubifs_scan_free(sleb);
    return -EINVAL;
}

// Checks the values unpacked into c, not the raw node, so ubifs_master_read() must fill them
// first. The first failing test picks the number that is logged; callers see just -EINVAL.
int validate_master(const ubifs_fs_info *c)
{
    // The cast comes before the multiplication to keep it in 64 bits: 20000 LEBs of 131072 bytes
    // make 2621440000, more than a signed 32-bit int holds.
    long long main_sz = static_cast<long long>(c->main_lebs) * c->leb_size;
    const ubifs_lprops_stats &lst = c->lst;
    int err;

    if (c->last_sqnum >= SQNUM_WATERMARK) {
        err = 1;
        goto out;
    }
    if (c->cmt_no >= c->last_sqnum) {
        err = 2;
        goto out;
    }
    if (c->highest_inum >= INUM_WATERMARK) {
        err = 3;
        goto out;
    }
    if (c->lhead_lnum < UBIFS_LOG_LNUM || c->lhead_lnum > c->log_last_lnum || c->lhead_offs < 0 ||
        c->lhead_offs >= c->leb_size || c->lhead_offs % c->min_io_size) {
        err = 4;
        goto out;
    }
    // The index root must lie in the main area on an 8-byte boundary. Offset 4100 fails, since
    // 4100 & 7 is 4.
    if (c->zroot.lnum >= c->leb_cnt || c->zroot.lnum < c->main_first || c->zroot.offs >= c->leb_size ||
        c->zroot.offs < 0 || c->zroot.offs & 7) {
        err = 5;
        goto out;
    }
    if (c->zroot.len < c->node_len_rules[UBIFS_IDX_NODE].min_len ||
        c->zroot.len > c->node_len_rules[UBIFS_IDX_NODE].max_len) {
        err = 6;
        goto out;
    }
    if (c->gc_lnum >= c->leb_cnt || c->gc_lnum < c->main_first) {
        err = 7;
        goto out;
    }
    // Unlike the log head, this offset may equal leb_size, which describes a head LEB that is
    // completely full.
    if (c->ihead_lnum >= c->leb_cnt || c->ihead_lnum < c->main_first || c->ihead_offs % c->min_io_size ||
        c->ihead_offs < 0 || c->ihead_offs > c->leb_size || c->ihead_offs & 7) {
        err = 8;
        goto out;
    }
    if (c->bi.old_idx_sz & 7 || static_cast<long long>(c->bi.old_idx_sz) >= main_sz) {
        err = 9;
        goto out;
    }
    // The start offset alone does not suffice: a whole nnode must fit before the end of the LEB.
    // The ltab and lsave checks below follow the same pattern with their own sizes.
    if (c->lpt_lnum < c->lpt_first || c->lpt_lnum > c->lpt_last || c->lpt_offs < 0 ||
        c->lpt_offs + c->nnode_sz > c->leb_size) {
        err = 10;
        goto out;
    }
    if (c->nhead_lnum < c->lpt_first || c->nhead_lnum > c->lpt_last || c->nhead_offs < 0 ||
        c->nhead_offs % c->min_io_size || c->nhead_offs > c->leb_size) {
        err = 11;
        goto out;
    }
    if (c->ltab_lnum < c->lpt_first || c->ltab_lnum > c->lpt_last || c->ltab_offs < 0 ||
        c->ltab_offs + c->ltab_sz > c->leb_size) {
        err = 12;
        goto out;
    }
    // The lsave position is checked just for the big LPT model; otherwise its values are ignored.
    if (c->big_lpt && (c->lsave_lnum < c->lpt_first || c->lsave_lnum > c->lpt_last || c->lsave_offs < 0 ||
                       c->lsave_offs + c->lsave_sz > c->leb_size)) {
        err = 13;
        goto out;
    }
    if (c->lscan_lnum < c->main_first || c->lscan_lnum >= c->leb_cnt) {
        err = 14;
        goto out;
    }
    // At least two main LEBs must be non-empty: with 100 main LEBs, 98 empty ones pass and 99
    // fail.
    if (lst.empty_lebs < 0 || lst.empty_lebs > c->main_lebs - 2) {
        err = 15;
        goto out;
    }
    if (lst.idx_lebs < 0 || lst.idx_lebs > c->main_lebs - 1) {
        err = 16;
        goto out;
    }
    if (lst.total_free < 0 || lst.total_free > main_sz || lst.total_free & 7) {
        err = 17;
        goto out;
    }
    if (lst.total_dirty < 0 || (lst.total_dirty & 7)) {
        err = 18;
        goto out;
    }
    if (lst.total_used < 0 || (lst.total_used & 7)) {
        err = 19;
        goto out;
    }
    // The three totals were each shown to be non-negative above, so a negative one cannot hide an
    // excess in another.
    if (lst.total_free + lst.total_dirty + lst.total_used > main_sz) {
        err = 20;
        goto out;
    }
    if (lst.total_dead + lst.total_dark + lst.total_used + static_cast<long long>(c->bi.old_idx_sz) > main_sz) {
        err = 21;
        goto out;
    }
    // Dead space, like dark space below, is a part of the free and dirty space and not an addition
    // to it, hence the bound by their sum.
    if (lst.total_dead < 0 || lst.total_dead > lst.total_free + lst.total_dirty || lst.total_dead & 7) {
        err = 22;
        goto out;
    }
    if (lst.total_dark < 0 || lst.total_dark > lst.total_free + lst.total_dirty || lst.total_dark & 7) {
        err = 23;
        goto out;
    }
    return 0;

out:
    ubifs_err(c, "bad master node at offset %d error %d", c->master_offs, err);
    ubifs_node_dump(c, c->master_node);
    return -EINVAL;
}

} // namespace

// Returns 0 when the copies match. The common header is left out because its sequence number
// differs between two writes of the same node, and the HMAC field because it covers that header;
// the bytes before and after the HMAC are compared separately.
int ubifs_master_nodes_differ(const void *m1, const void *m2)
{
    const u8 *a = static_cast<const u8 *>(m1), *b = static_cast<const u8 *>(m2);
    constexpr int skip = UBIFS_MST_HMAC_OFFS, skip_end = UBIFS_MST_HMAC_OFFS + UBIFS_MAX_HMAC_LEN;
    return memcmp(a + UBIFS_CH_SZ, b + UBIFS_CH_SZ, skip - UBIFS_CH_SZ) ||
           memcmp(a + skip_end, b + skip_end, UBIFS_MST_NODE_SZ - skip_end);
}

// Must succeed before ubifs_master_write(), which relies on the c->master_node and c->master_offs
// set up here. On later errors the buffer stays attached to c.
int ubifs_master_read(ubifs_fs_info *c)
{
    c->master_node = static_cast<ubifs_mst_node *>(kzalloc(c->master_node_aligned, GFP_KERNEL));
    if (!c->master_node)
        return -ENOMEM;
    int err = scan_for_master(c);
    if (err) {
        // Recovery is tried for -EUCLEAN alone. If it succeeds, mounting goes on with the contents
        // of c->master_node.
        if (err == -EUCLEAN)
            err = ubifs_master_recover(c);
        if (err)
            return err;
    }

    ubifs_mst_node *mst = c->master_node;
    // Changes the copy in memory; the flash sees the cleared flag at the next master write.
    mst->flags &= cpu_to_le32(~UBIFS_MST_RCVRY);
    c->last_sqnum = le64_to_cpu(mst->ch.sqnum);
    c->highest_inum = le64_to_cpu(mst->highest_inum);
    c->cmt_no = le64_to_cpu(mst->cmt_no);
    c->zroot.lnum = static_cast<int>(le32_to_cpu(mst->root_lnum));
    c->zroot.offs = static_cast<int>(le32_to_cpu(mst->root_offs));
    c->zroot.len = static_cast<int>(le32_to_cpu(mst->root_len));
    c->lhead_lnum = static_cast<int>(le32_to_cpu(mst->log_lnum));
    c->gc_lnum = static_cast<int>(le32_to_cpu(mst->gc_lnum));
    c->ihead_lnum = static_cast<int>(le32_to_cpu(mst->ihead_lnum));
    c->ihead_offs = static_cast<int>(le32_to_cpu(mst->ihead_offs));
    c->bi.old_idx_sz = le64_to_cpu(mst->index_size);
    c->calc_idx_sz = c->bi.old_idx_sz;
    c->lpt_lnum = static_cast<int>(le32_to_cpu(mst->lpt_lnum));
    c->lpt_offs = static_cast<int>(le32_to_cpu(mst->lpt_offs));
    c->nhead_lnum = static_cast<int>(le32_to_cpu(mst->nhead_lnum));
    c->nhead_offs = static_cast<int>(le32_to_cpu(mst->nhead_offs));
    c->ltab_lnum = static_cast<int>(le32_to_cpu(mst->ltab_lnum));
    c->ltab_offs = static_cast<int>(le32_to_cpu(mst->ltab_offs));
    c->lsave_lnum = static_cast<int>(le32_to_cpu(mst->lsave_lnum));
    c->lsave_offs = static_cast<int>(le32_to_cpu(mst->lsave_offs));
    c->lscan_lnum = static_cast<int>(le32_to_cpu(mst->lscan_lnum));
    c->lst.empty_lebs = static_cast<int>(le32_to_cpu(mst->empty_lebs));
    c->lst.idx_lebs = static_cast<int>(le32_to_cpu(mst->idx_lebs));
    c->lst.total_free = static_cast<long long>(le64_to_cpu(mst->total_free));
    c->lst.total_dirty = static_cast<long long>(le64_to_cpu(mst->total_dirty));
    c->lst.total_used = static_cast<long long>(le64_to_cpu(mst->total_used));
    c->lst.total_dead = static_cast<long long>(le64_to_cpu(mst->total_dead));
    c->lst.total_dark = static_cast<long long>(le64_to_cpu(mst->total_dark));
    if (mst->flags & cpu_to_le32(UBIFS_MST_NO_ORPHS))
        c->no_orphans = 1;

    int node_leb_cnt = static_cast<int>(le32_to_cpu(mst->leb_cnt));
    if (node_leb_cnt != c->leb_cnt) {
        // A volume that has grown since the last master write is adopted by counting the new LEBs
        // as empty. Growing from 100 to 110 LEBs adds 10 empty LEBs, 10 * leb_size free bytes and
        // 10 * dark_wm dark bytes. Shrinking is refused.
        int growth = c->leb_cnt - node_leb_cnt;
        if (c->leb_cnt < node_leb_cnt || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
            ubifs_err(c, "bad leb_cnt on master node");
            ubifs_node_dump(c, mst);
            return -EINVAL;
        }
        c->lst.empty_lebs += growth;
        c->lst.total_free += growth * static_cast<long long>(c->leb_size);
        c->lst.total_dark += growth * static_cast<long long>(c->dark_wm);
        // The node is updated along with c so that the next master write records the new size and
        // the growth is not added again at a later mount.
        mst->leb_cnt = cpu_to_le32(c->leb_cnt);
        mst->empty_lebs = cpu_to_le32(c->lst.empty_lebs);
        mst->total_free = cpu_to_le64(c->lst.total_free);
        mst->total_dark = cpu_to_le64(c->lst.total_dark);
    }

    // Runs after the growth adjustment, so the adjusted totals are what gets checked.
    err = validate_master(c);
    if (err)
        return err;
    return ubifs_old_index_check_save(c);
}

// Writes the node to both LEBs, one after the other. If the second write never completes, the
// copies disagree and the next scan reports -EUCLEAN. Apart from highest_inum, callers must have
// updated the node's fields beforehand.
int ubifs_master_write(ubifs_fs_info *c)
{
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (c->ro_error)
        return -EROFS;
    int lnum = UBIFS_MST_LNUM, offs = c->master_offs + c->master_node_aligned, err;
    // With 2048-byte slots in a 126976-byte LEB, the last slot starts at 124928. The next offset,
    // 126976, leaves no room, so the LEB is unmapped and writing restarts at 0.
    if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
        err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
        offs = 0;
    }
    // Set before the writes, so after a failed attempt the next call moves on to a fresh slot and
    // does not reuse this one.
    c->master_offs = offs;
    c->master_node->highest_inum = cpu_to_le64(c->highest_inum);
    err = ubifs_node_write_auth(c, c->master_node, UBIFS_MST_NODE_SZ, lnum, offs, UBIFS_MST_HMAC_OFFS);
    if (err)
        return err;
    lnum++;
    // The second LEB is unmapped only once the first holds the new node. Unmapping both up front
    // would leave a moment with no master node on flash.
    if (offs == 0) {
        err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
    }
    return ubifs_node_write_auth(c, c->master_node, UBIFS_MST_NODE_SZ, lnum, offs, UBIFS_MST_HMAC_OFFS);
}
