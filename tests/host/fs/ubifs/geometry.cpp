// The geometry steps of the mount, for the tests of the flash format, I/O,
// scans, master node, superblock and LPT.
#include <climits>
#include <cstdlib>
#include "geometry.h"
#include <morvu/slab.h>
#include <morvu/mm_util.h>

// Uses only what the volume tells, so it runs before ubifs_test_sb_geometry, which needs leb_size
// from here and the superblock's values already in c.
void ubifs_test_early_geometry(ubifs_fs_info *c, fake_ubi_volume *v)
{
    c->ubi_volume = v->handle();
    ubi_get_volume_info(c->ubi_volume, &c->volume_info);
    c->leb_cnt = c->volume_info.leb_count;
    c->leb_size = c->volume_info.usable_leb_size;
    c->leb_start_offset = v->leb_start_offset;
    c->half_leb_bytes = c->leb_size / 2;
    // Units below 8 bytes are raised to 8, so a volume with 1-byte writes gets a shift of 3.
    c->min_io_size = v->min_io_size < 8 ? 8 : v->min_io_size;
    // Counting trailing zeros gives the logarithm only for a power of two: 2048 gives 11.
    c->min_io_shift = __builtin_ctz(c->min_io_size);
    // Kept at or above the raised minimum, so a maximum write is never smaller than a minimum one.
    c->max_write_size = v->max_write_size < c->min_io_size ? c->min_io_size : v->max_write_size;
    c->max_write_bits = __builtin_ctz(c->max_write_size);
    c->ref_node_aligned = ALIGN(+UBIFS_REF_NODE_SZ, c->min_io_size);
    c->master_node_aligned = ALIGN(+UBIFS_MST_NODE_SZ, c->min_io_size);

    // A rule is a pair of lowest and highest length; fixed-size nodes use the same number for
    // both.
    auto exact = [&](int type, int len) { c->node_len_rules[type] = {len, len}; };
    auto range = [&](int type, int lo, int hi) { c->node_len_rules[type] = {lo, hi}; };
    range(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, UBIFS_MAX_INO_NODE_SZ);
    range(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ);
    range(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ);
    range(UBIFS_XENT_NODE, UBIFS_XENT_NODE_SZ, UBIFS_MAX_XENT_NODE_SZ);
    exact(UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ);
    exact(UBIFS_PAD_NODE, UBIFS_PAD_NODE_SZ);
    exact(UBIFS_SB_NODE, UBIFS_SB_NODE_SZ);
    exact(UBIFS_MST_NODE, UBIFS_MST_NODE_SZ);
    exact(UBIFS_REF_NODE, UBIFS_REF_NODE_SZ);
    // Provisional: one branch with a key is the least, and the top stays open because fanout and
    // key length come from the superblock. ubifs_test_sb_geometry replaces the pair.
    range(UBIFS_IDX_NODE, UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_SK_LEN, INT_MAX);
    exact(UBIFS_CS_NODE, UBIFS_CS_NODE_SZ);
    // The lower bound leaves room for 8 bytes after the header, the upper is a whole LEB.
    range(UBIFS_ORPH_NODE, UBIFS_ORPH_NODE_SZ + 8, c->leb_size);
    range(UBIFS_AUTH_NODE, UBIFS_AUTH_NODE_SZ, UBIFS_MAX_AUTH_NODE_SZ);
    range(UBIFS_SIG_NODE, UBIFS_SIG_NODE_SZ, c->leb_size - UBIFS_SB_NODE_SZ);

    c->dead_wm = ALIGN(+UBIFS_DATA_NODE_SZ + 8, c->min_io_size);
    c->dark_wm = ALIGN(+UBIFS_MAX_NODE_SZ, c->min_io_size);
    // What is left at the end of a LEB once it is packed with data nodes of the largest size.
    c->leb_tail_waste = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    c->skip_data_crc = 1;
    c->assert_mode = 1;
    c->highest_inum = 64;
    // Head and tail start on the same LEB, the first of the log.
    c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
    c->gc_lnum = -1;
    // A list head must point to itself to count as empty; a zeroed one does not, which is why
    // ubifs_test_release also looks at next.
    INIT_LIST_HEAD(&c->old_buds);
    INIT_LIST_HEAD(&c->idx_gc);
    INIT_LIST_HEAD(&c->unclean_leb_list);
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    INIT_LIST_HEAD(&c->orphan_list);
    INIT_LIST_HEAD(&c->orphan_new_list);
    mutex_init(&c->lp_mutex);
    mutex_init(&c->tnc_mutex);
    mutex_init(&c->log_mutex);
    // Sized to hold one whole LEB; ubifs_test_release frees it.
    c->sbuf = kvzalloc(c->leb_size, GFP_KERNEL);
    (void)ubifs_debug_state_alloc(c);
}

int ubifs_test_sb_geometry(ubifs_fs_info *c)
{
    // Widened before multiplying: 20000 LEBs of 126976 bytes make 2539520000, past the range of
    // int.
    c->main_area_bytes = static_cast<long long>(c->main_lebs) * c->leb_size;
    // The smallest index node has one branch, the largest fanout branches, each with its key and
    // hash.
    int lo = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len + c->hash_len;
    int hi = UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len + c->hash_len) * c->fanout;
    c->node_len_rules[UBIFS_IDX_NODE] = {lo, hi};
    c->min_idx_node_sz = ALIGN(lo, 8);
    c->max_idx_node_sz = ALIGN(hi, 8);
    // Holds back room for one index node of the largest size.
    c->idx_leb_bytes = c->leb_size - c->max_idx_node_sz;
    c->znode_bytes = static_cast<int>(sizeof(znode) + c->fanout * sizeof(zbranch));
    // Allocated once, so a repeated call keeps the buffer it has.
    if (!c->dirty_path_buf) {
        c->dirty_path_buf = static_cast<int *>(kmalloc(sizeof(int) * UBIFS_DIRTY_PATH_LEVELS, GFP_KERNEL));
        c->dirty_path_len = UBIFS_DIRTY_PATH_LEVELS;
    }
    return ubifs_lpt_geometry_check(c);
}

int ubifs_test_jheads_setup(ubifs_fs_info *c)
{
    c->jhead_cnt = UBIFS_JHEAD_CNT;
    // Zeroed memory leaves null buffers in heads not yet set up, so ubifs_test_release can walk
    // all jhead_cnt entries after an early return. This array pairs with free, the buffers inside
    // it with kfree.
    c->journal_heads = static_cast<ubifs_journal_head *>(calloc(c->jhead_cnt, sizeof(ubifs_journal_head)));
    for (int i = 0; i < c->jhead_cnt; i++) {
        INIT_LIST_HEAD(&c->journal_heads[i].buds_list);
        int err = ubifs_wbuf_setup(c, &c->journal_heads[i].wbuf);
        if (err)
            return err;
        c->journal_heads[i].wbuf.jhead = i;
        c->journal_heads[i].grouped = 1;
    }
    // Must follow the loop, which marks all heads as grouped.
    c->journal_heads[UBIFS_GC_HEAD].wbuf.timer_off = 1;
    c->journal_heads[UBIFS_GC_HEAD].grouped = 0;
    return 0;
}

void ubifs_test_release(ubifs_fs_info *c)
{
    for (rb_node *p = rb_first(&c->buds); p;) {
        // The successor is fetched before the erase and kfree, since p cannot be followed
        // afterwards.
        rb_node *next = rb_next(p);
        rb_erase(p, &c->buds);
        kfree(rb_entry(p, ubifs_bud_record, rb));
        p = next;
    }
    // A null next means the list was never initialised, as when the early geometry did not run;
    // list_empty alone would take it for a filled list.
    while (c->old_buds.next && !list_empty(&c->old_buds)) {
        ubifs_bud_record *bud = list_first_entry(&c->old_buds, ubifs_bud_record, list);
        list_del(&bud->list);
        kfree(bud);
    }
    if (c->journal_heads) {
        for (int i = 0; i < c->jhead_cnt; i++) {
            // The timer is stopped before the buffer it belongs to is freed.
            hrtimer_cancel(&c->journal_heads[i].wbuf.timer);
            kfree(c->journal_heads[i].wbuf.buf);
            kfree(c->journal_heads[i].wbuf.ino_list);
        }
        free(c->journal_heads);
        // Cleared so that a second release skips this block.
        c->journal_heads = nullptr;
    }
    ubifs_orphans_release(c);
    ubifs_size_tree_free(c);
    while (c->unclean_leb_list.next && !list_empty(&c->unclean_leb_list)) {
        auto *u = list_first_entry(&c->unclean_leb_list, ubifs_unclean_leb_record, list);
        list_del(&u->list);
        kfree(u);
    }
    ubifs_tnc_teardown(c);
    kfree(c->dirty_path_buf);
    c->dirty_path_buf = nullptr;
    ubifs_lpt_release(c);
    kvfree(c->sbuf);
    kfree(c->master_node);
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    kfree(c->sb_node_copy);
    // kfree and kvfree accept null, so clearing the pointers keeps a repeated release from freeing
    // them twice.
    c->sbuf = nullptr;
    c->master_node = nullptr;
    c->sb_node_copy = nullptr;
    ubifs_debug_state_free(c);
}

