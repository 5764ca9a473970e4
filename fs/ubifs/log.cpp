// The log: the buds the journal heads write into since the last commit.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

// Takes no lock and does not sleep: called from node reads.
ubifs_bud_record *ubifs_search_bud(ubifs_fs_info *c, int lnum)
{
    // The tree is ordered by LEB number and holds at most one bud per LEB, so a single descent
    // settles the lookup; falling off the tree means the LEB is not a bud.
    rb_node *p = c->buds.rb_node;
    while (p) {
        auto *bud = rb_entry(p, ubifs_bud_record, rb);
        if (lnum < bud->lnum)
            p = p->rb_left;
        else if (lnum > bud->lnum)
            p = p->rb_right;
        else
            return bud;
    }
    return nullptr;
}

// A null result means either that the journal heads are not set up or that lnum is no bud. A
// head's earlier buds stay in the tree until a commit starts, so the buffer returned may by now be
// on a different LEB from the one asked about.
ubifs_write_buffer *ubifs_bud_wbuf(ubifs_fs_info *c, int lnum)
{
    if (!c->journal_heads)
        return nullptr;
    ubifs_bud_record *bud = ubifs_search_bud(c, lnum);
    return bud ? &c->journal_heads[bud->jhead].wbuf : nullptr;
}

// Everything from the bud's start to the end of its LEB is charged to bud_bytes, written or not:
// with LEBs of 131072 bytes, a bud starting at 4096 costs 126976.
void ubifs_bud_add(ubifs_fs_info *c, ubifs_bud_record *bud)
{
    rb_node **p = &c->buds.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *b = rb_entry(parent, ubifs_bud_record, rb);
        ubifs_assert(c, bud->lnum != b->lnum);
        p = bud->lnum < b->lnum ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&bud->rb, parent, p);
    rb_insert_color(&bud->rb, &c->buds);
    // Without journal heads there is no list to join, which is accepted only while a read-only
    // mount replays the journal; such a bud is in the tree alone.
    if (c->journal_heads)
        list_add_tail(&bud->list, &c->journal_heads[bud->jhead].buds_list);
    else
        ubifs_assert(c, c->replaying && c->ro_mount);
    c->bud_bytes += c->leb_size - bud->start;
}

// The log is a ring, and the space left runs from the head forward to the start of the tail LEB.
// With four log LEBs of 100 bytes, the tail at LEB 3 and the head at LEB 4 offset 20, h is 420 and
// t is 300, which leaves 400 - 420 + 300 = 280.
long long ubifs_log_empty_bytes(const ubifs_fs_info *c)
{
    long long h = static_cast<long long>(c->lhead_lnum) * c->leb_size + c->lhead_offs;
    long long t = static_cast<long long>(c->ltail_lnum) * c->leb_size;
    if (h > t)
        return c->log_size_bytes - h + t;
    if (h < t)
        return t - h;
    // The positions coincide in two opposite cases: a head at offset 0 of the tail LEB means an
    // empty log, while a head at the very end of the LEB before the tail means a full one.
    return c->lhead_lnum != c->ltail_lnum ? 0 : c->log_size_bytes;
}

static int next_log_lnum(const ubifs_fs_info *c, int lnum)
{
    lnum++;
    return lnum > c->log_last_lnum ? UBIFS_LOG_LNUM : lnum;
}

// Neither checksum nor sequence number is set here; the callers pass the node on to
// ubifs_node_write or ubifs_node_prepare.
static void ref_node_fill(ubifs_ref_node *ref, int lnum, int offs, int jhead)
{
    ref->ch.node_type = UBIFS_REF_NODE;
    ref->lnum = cpu_to_le32(lnum);
    ref->offs = cpu_to_le32(offs);
    ref->jhead = cpu_to_le32(jhead);
}

// Called with the head's write-buffer I/O mutex held.
int ubifs_log_ref_bud(ubifs_fs_info *c, int jhead, int lnum, int offs)
{
    auto *bud = static_cast<ubifs_bud_record *>(kmalloc(sizeof(ubifs_bud_record), GFP_NOFS));
    auto *ref = static_cast<ubifs_ref_node *>(kzalloc(c->ref_node_aligned, GFP_NOFS));
    // Either allocation may have failed, and kfree ignores null, so both pointers can be released
    // without asking which.
    if (!bud || !ref) {
        kfree(bud);
        kfree(ref);
        return -ENOMEM;
    }
    mutex_lock(&c->log_mutex);
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    int err = -EROFS;
    if (c->ro_error)
        goto out;
    // The reference must leave min_log_bytes over; that is one whole LEB after
    // ubifs_log_commit_end, kept for the nodes the next commit start writes. On -EAGAIN nothing
    // has been recorded and the caller still has no bud.
    if (ubifs_log_empty_bytes(c) - c->ref_node_aligned < c->min_log_bytes ||
        c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
        ubifs_commit_require(c);
        err = -EAGAIN;
        goto out;
    }
    // Above this lower mark a commit is requested early, but the present bud still goes ahead.
    if (c->bud_bytes >= c->bg_bud_bytes && c->cmt_state == COMMIT_IDLE)
        ubifs_commit_request_bg(c);
    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    ref_node_fill(ref, lnum, offs, jhead);
    // No further aligned reference fits in this LEB. The head may not step into the tail LEB,
    // whose nodes are still part of the log.
    if (c->lhead_offs > c->leb_size - c->ref_node_aligned) {
        c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
        ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
        c->lhead_offs = 0;
    }
    // The LEB may hold nodes from an earlier trip round the ring, so it is unmapped before its
    // first write.
    if (c->lhead_offs == 0) {
        err = ubifs_unmap_leb(c, c->lhead_lnum);
        if (err)
            goto out;
    }
    // An unused bud LEB is mapped before the log refers to it. Otherwise, after a power cut, the
    // reference could lead to old contents that were unmapped but not yet erased.
    if (offs == 0) {
        err = ubifs_map_leb(c, lnum);
        if (err)
            goto out;
    }
    err = ubifs_node_write(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs);
    if (err)
        goto out;
    // The head offset and the bud tree change only after the write has succeeded. From here the
    // tree owns bud, so only ref is freed.
    c->lhead_offs += c->ref_node_aligned;
    ubifs_bud_add(c, bud);
    mutex_unlock(&c->log_mutex);
    kfree(ref);
    return 0;
out:
    mutex_unlock(&c->log_mutex);
    kfree(ref);
    kfree(bud);
    return err;
}

// Writers are blocked (commit_sem held for writing): no log lock.
int ubifs_log_commit_start(ubifs_fs_info *c, int *ltail_lnum)
{
    int err = ubifs_check_bud_bytes(c);
    if (err)
        return err;
    int max_len = ALIGN(UBIFS_CS_NODE_SZ + c->jhead_cnt * UBIFS_REF_NODE_SZ, c->min_io_size);
    auto *buf = static_cast<u8 *>(kzalloc(max_len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    auto *cs = reinterpret_cast<ubifs_cs_node *>(buf);
    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = cpu_to_le64(c->cmt_no);
    ubifs_node_prepare(c, cs, UBIFS_CS_NODE_SZ, 0);
    int len = UBIFS_CS_NODE_SZ;
    for (int i = 0; i < c->jhead_cnt; i++) {
        const ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        // A head with no LEB, or with a full one, will write nothing more there, so it gets no
        // reference and len can end below max_len.
        if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
            continue;
        auto *ref = reinterpret_cast<ubifs_ref_node *>(buf + len);
        ref_node_fill(ref, wbuf->lnum, wbuf->offs, i);
        ubifs_node_prepare(c, ref, UBIFS_REF_NODE_SZ, 0);
        len += UBIFS_REF_NODE_SZ;
    }
    ubifs_pad_gap(c, buf + len, ALIGN(len, c->min_io_size) - len);
    // The commit start node has to open a LEB, so a partly filled head LEB is left behind. The new
    // LEB is handed back as the future tail; ltail_lnum itself does not move until
    // ubifs_log_commit_end.
    if (c->lhead_offs) {
        c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
        ubifs_assert(c, c->lhead_lnum != c->ltail_lnum);
        c->lhead_offs = 0;
    }
    err = ubifs_unmap_leb(c, c->lhead_lnum);
    if (!err)
        err = ubifs_write_leb(c, c->lhead_lnum, buf, 0, ALIGN(len, c->min_io_size));
    if (err) {
        kfree(buf);
        return err;
    }
    *ltail_lnum = c->lhead_lnum;
    c->lhead_offs += ALIGN(len, c->min_io_size);
    ubifs_assert(c, c->lhead_offs < c->leb_size);

    ubifs_assert(c, list_empty(&c->old_buds));
    c->cmt_bud_bytes = 0;
    // A bud its head is still writing stays in the tree with its start moved up; finished ones
    // wait in old_buds. With LEBs of 1000 bytes, a finished bud from 0 gives 1000 and a current
    // one from 200 with the buffer at 600 gives 400, so cmt_bud_bytes becomes 1400.
    for (rb_node *p = rb_first(&c->buds); p;) {
        rb_node *next = rb_next(p);
        auto *bud = rb_entry(p, ubifs_bud_record, rb);
        const ubifs_write_buffer *wbuf = &c->journal_heads[bud->jhead].wbuf;
        if (wbuf->lnum == bud->lnum) {
            c->cmt_bud_bytes += wbuf->offs - bud->start;
            bud->start = wbuf->offs;
        } else {
            c->cmt_bud_bytes += c->leb_size - bud->start;
            rb_erase(p, &c->buds);
            list_move(&bud->list, &c->old_buds);
        }
        p = next;
    }
    // The commit's own nodes are written, so the reserve can be used by new references until
    // ubifs_log_commit_end sets it again.
    c->min_log_bytes = 0;
    kfree(buf);
    return 0;
}

int ubifs_log_commit_end(ubifs_fs_info *c, int ltail_lnum)
{
    mutex_lock(&c->log_mutex);
    c->ltail_lnum = ltail_lnum;
    c->min_log_bytes = c->leb_size;
    // The amount is subtracted rather than the total cleared, because buds added while the commit
    // ran must stay counted.
    c->bud_bytes -= c->cmt_bud_bytes;
    int err = ubifs_check_bud_bytes(c);
    if (!err)
        err = ubifs_master_write(c);
    mutex_unlock(&c->log_mutex);
    return err;
}

// Must follow ubifs_log_commit_end, as the loop below stops at the new tail. If a property change
// fails, that bud and those after it stay in old_buds and no log LEB is unmapped.
int ubifs_log_commit_done(ubifs_fs_info *c, int old_ltail_lnum)
{
    while (!list_empty(&c->old_buds)) {
        auto *bud = list_first_entry(&c->old_buds, ubifs_bud_record, list);
        int err = ubifs_lprops_change_one(c, bud->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            return err;
        list_del(&bud->list);
        kfree(bud);
    }
    mutex_lock(&c->log_mutex);
    int err = 0;
    for (int lnum = old_ltail_lnum; lnum != c->ltail_lnum; lnum = next_log_lnum(c, lnum)) {
        err = ubifs_unmap_leb(c, lnum);
        if (err)
            break;
    }
    mutex_unlock(&c->log_mutex);
    return err;
}

// The sum can match only outside a running commit: between its start and end, the bytes of
// old_buds are still in bud_bytes but their buds are on no head's list.
int ubifs_check_bud_bytes(ubifs_fs_info *c)
{
    if (!ubifs_dbg_is_chk_gen(c) || !c->journal_heads)
        return 0;
    long long sum = 0;
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_bud_record *bud;
        list_for_each_entry(bud, &c->journal_heads[i].buds_list, list) sum += c->leb_size - bud->start;
    }
    if (sum != c->bud_bytes) {
        ubifs_err(c, "bad bud_bytes %lld, calculated %lld", c->bud_bytes, sum);
        return -EINVAL;
    }
    return 0;
}

// LEB numbers already referred to while consolidating.
struct seen_lnum {
    rb_node rb;
    int lnum;
};

// Gives 1 when the number is new, 0 when it was there already, and -ENOMEM on failure.
static int seen_add(rb_root *root, int lnum)
{
    rb_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *s = rb_entry(parent, seen_lnum, rb);
        if (lnum == s->lnum)
            return 0;
        p = lnum < s->lnum ? &parent->rb_left : &parent->rb_right;
    }
    auto *s = static_cast<seen_lnum *>(kmalloc(sizeof(seen_lnum), GFP_NOFS));
    if (!s)
        return -ENOMEM;
    s->lnum = lnum;
    rb_link_node(&s->rb, parent, p);
    rb_insert_color(&s->rb, root);
    return 1;
}

static void seen_free(rb_root *root)
{
    // Postorder visits children before their parent, so nodes can be freed without rebalancing,
    // provided the next one is fetched first.
    rb_node *n = rb_first_postorder(root);
    while (n) {
        rb_node *next = rb_next_postorder(n);
        kfree(rb_entry(n, seen_lnum, rb));
        n = next;
    }
    *root = RB_ROOT;
}

static int log_copy_node(ubifs_fs_info *c, u8 *buf, int *lnum, int *offs, const void *node, int len)
{
    // When the node does not fit, the gathered LEB is padded and written whole, and filling
    // restarts at the next log LEB.
    if (len > c->leb_size - *offs) {
        int aligned = ALIGN(*offs, c->min_io_size);
        ubifs_pad_gap(c, buf + *offs, aligned - *offs);
        int err = ubifs_change_leb(c, *lnum, buf, aligned);
        if (err)
            return err;
        *lnum = next_log_lnum(c, *lnum);
        *offs = 0;
    }
    memcpy(buf + *offs, node, len);
    *offs += ALIGN(len, 8);
    return 0;
}

// Shortens the log by keeping the first commit start node and the first reference to each LEB,
// packed from the tail on.
int ubifs_log_consolidate(ubifs_fs_info *c)
{
    auto *buf = static_cast<u8 *>(kvmalloc(c->leb_size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    rb_root seen = RB_ROOT;
    int lnum = c->ltail_lnum, write_lnum = c->ltail_lnum, offs = 0, err = 0;
    bool first = true;
    for (;;) {
        ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 0);
        if (IS_ERR(sleb)) {
            err = static_cast<int>(PTR_ERR(sleb));
            goto out;
        }
        ubifs_scanned_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            bool copy = false;
            if (snod->type == UBIFS_REF_NODE) {
                auto *ref = static_cast<const ubifs_ref_node *>(snod->node);
                err = seen_add(&seen, static_cast<int>(le32_to_cpu(ref->lnum)));
                if (err < 0)
                    break;
                copy = err == 1;
                err = 0;
            } else if (snod->type == UBIFS_CS_NODE) {
                copy = first;
                first = false;
            }
            if (copy) {
                err = log_copy_node(c, buf, &write_lnum, &offs, snod->node, snod->len);
                if (err)
                    break;
            }
        }
        ubifs_scan_free(sleb);
        if (err)
            goto out;
        if (lnum == c->lhead_lnum)
            break;
        lnum = next_log_lnum(c, lnum);
    }
    if (offs) {
        int aligned = ALIGN(offs, c->min_io_size);
        ubifs_pad_gap(c, buf + offs, aligned - offs);
        err = ubifs_change_leb(c, write_lnum, buf, aligned);
        if (err)
            goto out;
        offs = aligned;
    }
    // Ending in the head LEB means no LEB was gained; the loop below would then go right round the
    // ring and unmap the whole log.
    if (write_lnum == c->lhead_lnum) {
        ubifs_err(c, "log is too full");
        err = -EINVAL;
        goto out;
    }
    for (lnum = write_lnum;;) {
        lnum = next_log_lnum(c, lnum);
        err = ubifs_unmap_leb(c, lnum);
        if (err || lnum == c->lhead_lnum)
            break;
    }
    // The head is pulled back only once every LEB after the new end, up to and including the old
    // head, is unmapped.
    if (!err) {
        c->lhead_lnum = write_lnum;
        c->lhead_offs = offs;
    }
out:
    seen_free(&seen);
    kvfree(buf);
    return err;
}
