// The LPT commit: dirty cnodes laid out at commit start, written at commit
// end after the writers were let go, obsolete LPT LEBs reclaimed after it,
// and, in the big model, LPT garbage collection.
#include "ubifs.h"
#include <morvu/bitops.h>
#include <morvu/crc16.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/bug.h>

namespace {

bool is_pnode(const ubifs_lpt_cnode *cn) { return cn->level == 0; }

void add_pnode_dirt(ubifs_fs_info *c, ubifs_lpt_pnode *pnode)
{
    ubifs_lpt_add_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

// Post-order, left to right, dirty cnodes only.
void collect(ubifs_fs_info *c, ubifs_lpt_cnode *cn, ubifs_lpt_cnode **first, ubifs_lpt_cnode **last, int *cnt)
{
    if (!is_pnode(cn)) {
        auto *nn = reinterpret_cast<ubifs_lpt_nnode *>(cn);
        for (auto &br : nn->nbranch)
            if (br.cnode && test_bit(DIRTY_CNODE, &br.cnode->flags))
                collect(c, br.cnode, first, last, cnt);
    }
    ubifs_assert(c, !test_bit(COW_CNODE, &cn->flags));
    set_bit(COW_CNODE, &cn->flags);
    if (*last)
        (*last)->cnext = cn;
    else
        *first = cn;
    *last = cn;
    (*cnt)++;
}

// The next LPT LEB after lnum, wrapping.
int next_lpt(const ubifs_fs_info *c, int lnum) { return lnum >= c->lpt_last ? c->lpt_first : lnum + 1; }

int leb_alloc(ubifs_fs_info *c, int *lnum)
{
    int l = *lnum;
    for (int n = 0; n < c->lpt_lebs; n++) {
        l = next_lpt(c, l);
        ubifs_ltab_entry *e = &c->ltab[l - c->lpt_first];
        if (!e->tgc && !e->cmt && e->free == c->leb_size) {
            e->cmt = 1;
            *lnum = l;
            return 0;
        }
    }
    return -ENOSPC;
}

int leb_realloc(ubifs_fs_info *c, int *lnum)
{
    int l = *lnum;
    for (int n = 0; n < c->lpt_lebs; n++) {
        l = next_lpt(c, l);
        ubifs_ltab_entry *e = &c->ltab[l - c->lpt_first];
        if (e->cmt) {
            e->cmt = 0;
            *lnum = l;
            return 0;
        }
    }
    return -ENOSPC;
}

int node_len(const ubifs_fs_info *c, const ubifs_lpt_cnode *cn) { return is_pnode(cn) ? c->pnode_sz : c->nnode_sz; }

// Where the node's position is kept: its parent's branch, or the root's.
void set_position(ubifs_fs_info *c, ubifs_lpt_cnode *cn, int lnum, int offs)
{
    if (cn->parent) {
        cn->parent->nbranch[cn->iip].lnum = lnum;
        cn->parent->nbranch[cn->iip].offs = offs;
    } else {
        c->lpt_lnum = lnum;
        c->lpt_offs = offs;
    }
}

void close_leb(ubifs_fs_info *c, int lnum, int offs)
{
    int a = ALIGN(offs, c->min_io_size);
    ubifs_ltab_entry *e = &c->ltab[lnum - c->lpt_first];
    e->free = c->leb_size - a;
    e->dirty += a - offs;
}

void out_of_space(ubifs_fs_info *c, const char *what, int lnum, int offs, int len, int done_ltab, int done_lsave)
{
    ubifs_err(c, "LPT out of space%s at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", what, lnum, offs, len,
              done_ltab, done_lsave);
    ubifs_dump_lpt_geometry(c);
    dump_stack();
}

int layout(ubifs_fs_info *c)
{
    int lnum = c->nhead_lnum, offs = c->nhead_offs, len = 0, err;
    int done_lsave = !c->big_lpt, done_ltab = 0;
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
        done_lsave = 1;
    }
    if (offs + c->ltab_sz <= c->leb_size) {
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
        done_ltab = 1;
    }
    ubifs_lpt_cnode *cn = c->lpt_commit_list;
    do {
        len = node_len(c, cn);
        if (is_pnode(cn))
            c->dirty_pn_cnt--;
        else
            c->dirty_nn_cnt--;
        while (offs + len > c->leb_size) {
            close_leb(c, lnum, offs);
            err = leb_alloc(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
            ubifs_assert(c, lnum >= c->lpt_first && lnum <= c->lpt_last);
            if (!done_lsave) {
                c->lsave_lnum = lnum;
                c->lsave_offs = offs;
                offs += c->lsave_sz;
                done_lsave = 1;
                continue;
            }
            if (!done_ltab) {
                c->ltab_lnum = lnum;
                c->ltab_offs = offs;
                offs += c->ltab_sz;
                done_ltab = 1;
                continue;
            }
            break;
        }
        set_position(c, cn, lnum, offs);
        offs += len;
        cn = cn->cnext;
    } while (cn && cn != c->lpt_commit_list);

    if (!done_lsave) {
        len = c->lsave_sz;
        if (offs + len > c->leb_size) {
            close_leb(c, lnum, offs);
            err = leb_alloc(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
        }
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += len;
        done_lsave = 1;
    }
    if (!done_ltab) {
        len = c->ltab_sz;
        if (offs + len > c->leb_size) {
            close_leb(c, lnum, offs);
            err = leb_alloc(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
        }
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += len;
        done_ltab = 1;
    }
    close_leb(c, lnum, offs);
    return 0;
no_space:
    out_of_space(c, "", lnum, offs, len, done_ltab, done_lsave);
    return err;
}

// Writes buf[from, offs) rounded up to the unit, 0xFF in the gap.
int write_span(ubifs_fs_info *c, u8 *buf, int lnum, int from, int offs)
{
    if (offs == from)
        return 0;
    int alen = ALIGN(offs, c->min_io_size);
    memset(buf + offs, 0xFF, alen - offs);
    return ubifs_write_leb(c, lnum, buf + from, from, alen - from);
}

void mark_dirty_path(ubifs_fs_info *c, ubifs_lpt_nnode *nnode)
{
    for (; nnode; nnode = nnode->parent) {
        if (test_and_set_bit(DIRTY_CNODE, &nnode->flags))
            break;
        c->dirty_nn_cnt++;
        ubifs_lpt_add_nnode_dirt(c, nnode);
    }
}

// Every written pnode of the tree, with its ancestors, becomes dirty.
int dirty_whole_tree(ubifs_fs_info *c, ubifs_lpt_nnode *nnode)
{
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        if (!nnode->nbranch[i].lnum && !nnode->nbranch[i].cnode)
            continue;
        if (nnode->level > 1) {
            ubifs_lpt_nnode *child = ubifs_lpt_get_nnode(c, nnode, i);
            if (IS_ERR(child))
                return static_cast<int>(PTR_ERR(child));
            int err = dirty_whole_tree(c, child);
            if (err)
                return err;
        } else {
            ubifs_lpt_pnode *pnode = ubifs_lpt_get_pnode(c, nnode, i);
            if (IS_ERR(pnode))
                return static_cast<int>(PTR_ERR(pnode));
            ubifs_lpt_pnode_mark_dirty(c, pnode);
        }
    }
    return 0;
}

void tgc_start(ubifs_fs_info *c)
{
    for (int i = 0; i < c->lpt_lebs; i++) {
        ubifs_ltab_entry *e = &c->ltab[i];
        if (i + c->lpt_first == c->nhead_lnum)
            continue;
        if (e->dirty > 0 && e->free + e->dirty == c->leb_size) {
            e->tgc = 1;
            e->free = c->leb_size;
            e->dirty = 0;
        }
    }
}

int tgc_end(ubifs_fs_info *c)
{
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (!c->ltab[i].tgc)
            continue;
        int err = ubifs_unmap_leb(c, i + c->lpt_first);
        if (err)
            return err;
        c->ltab[i].tgc = 0;
    }
    return 0;
}

void fill_lsave(ubifs_fs_info *c)
{
    if (!(c->lpt_dirty_flags & LPT_FLAG_LSAVE_DIRTY)) {
        c->lpt_dirty_flags |= LPT_FLAG_LSAVE_DIRTY;
        ubifs_lpt_add_dirt(c, c->lsave_lnum, c->lsave_sz);
    }
    int cnt = 0;
    ubifs_leb_props *lp;
    list_head *heads[] = {&c->empty_list, &c->freeable_list, &c->frdi_idx_list};
    for (list_head *head : heads) {
        list_for_each_entry(lp, head, list) {
            if (cnt >= c->lsave_cnt)
                break;
            c->lsave[cnt++] = lp->lnum;
        }
    }
    const int cats[] = {LPROPS_DIRTY_IDX, LPROPS_DIRTY, LPROPS_FREE};
    for (int cat : cats) {
        ubifs_lprops_heap *h = &c->lprops_heaps[cat - 1];
        for (int i = 0; i < h->cnt && cnt < c->lsave_cnt; i++)
            c->lsave[cnt++] = h->arr[i]->lnum;
    }
    for (; cnt < c->lsave_cnt; cnt++)
        c->lsave[cnt] = c->main_first;
}

} // namespace

void ubifs_lpt_pnode_mark_dirty(ubifs_fs_info *c, ubifs_lpt_pnode *pnode)
{
    if (test_and_set_bit(DIRTY_CNODE, &pnode->flags))
        return;
    c->dirty_pn_cnt++;
    add_pnode_dirt(c, pnode);
    mark_dirty_path(c, pnode->parent);
}

void ubifs_lpt_nnode_mark_dirty(ubifs_fs_info *c, ubifs_lpt_nnode *nnode) { mark_dirty_path(c, nnode); }

bool ubifs_lpt_needs_full_write(const ubifs_fs_info *c)
{
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        const ubifs_ltab_entry *e = &c->ltab[i];
        if (i + c->lpt_first == c->nhead_lnum)
            free += c->leb_size - c->nhead_offs;
        else if (e->free == c->leb_size || e->free + e->dirty == c->leb_size)
            free += c->leb_size;
    }
    return free <= 2 * c->lpt_sz;
}

int ubifs_lpt_commit_begin(ubifs_fs_info *c)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    if (c->lpt_free_check_pending) {
        c->lpt_free_check_pending = 0;
        while (ubifs_lpt_needs_full_write(c)) {
            mutex_unlock(&c->lp_mutex);
            err = ubifs_lpt_gc(c);
            if (err)
                return err;
            mutex_lock(&c->lp_mutex);
        }
    }
    tgc_start(c);
    if (!c->dirty_pn_cnt)
        goto out;
    if (!c->big_lpt && ubifs_lpt_needs_full_write(c)) {
        err = dirty_whole_tree(c, c->lpt_root);
        if (err)
            goto out;
        tgc_start(c);
    }
    if (c->big_lpt)
        fill_lsave(c);
    if (c->lpt_root && test_bit(DIRTY_CNODE, &c->lpt_root->flags)) {
        ubifs_lpt_cnode *first = nullptr, *last = nullptr;
        int cnt = 0;
        collect(c, reinterpret_cast<ubifs_lpt_cnode *>(c->lpt_root), &first, &last, &cnt);
        last->cnext = first;
        c->lpt_commit_list = first;
        ubifs_assert(c, cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
        ubifs_assert(c, cnt != 0);
        err = layout(c);
        if (err)
            goto out;
    }
    memcpy(c->ltab_commit_copy, c->ltab, sizeof(ubifs_ltab_entry) * c->lpt_lebs);
    c->lpt_dirty_flags &= ~(LPT_FLAG_LTAB_DIRTY | LPT_FLAG_LSAVE_DIRTY);
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

int ubifs_lpt_commit_write(ubifs_fs_info *c)
{
    if (!c->lpt_commit_list)
        return 0;
    u8 *buf = static_cast<u8 *>(c->lpt_leb_buf);
    int lnum = c->nhead_lnum, offs = c->nhead_offs, from = offs, len = 0, err;
    int done_lsave = !c->big_lpt, done_ltab = 0;
    if (offs == 0) {
        err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
    }
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        ubifs_lpt_pack_lsave(c, buf + offs, c->lsave);
        offs += c->lsave_sz;
        done_lsave = 1;
    }
    if (offs + c->ltab_sz <= c->leb_size) {
        ubifs_lpt_pack_ltab(c, buf + offs, c->ltab_commit_copy);
        offs += c->ltab_sz;
        done_ltab = 1;
    }
    ubifs_lpt_cnode *cn = c->lpt_commit_list;
    do {
        len = node_len(c, cn);
        while (offs + len > c->leb_size) {
            err = write_span(c, buf, lnum, from, offs);
            if (err)
                return err;
            err = leb_realloc(c, &lnum);
            if (err)
                goto no_space;
            offs = from = 0;
            ubifs_assert(c, lnum >= c->lpt_first && lnum <= c->lpt_last);
            err = ubifs_unmap_leb(c, lnum);
            if (err)
                return err;
            if (!done_lsave) {
                ubifs_lpt_pack_lsave(c, buf + offs, c->lsave);
                offs += c->lsave_sz;
                done_lsave = 1;
                continue;
            }
            if (!done_ltab) {
                ubifs_lpt_pack_ltab(c, buf + offs, c->ltab_commit_copy);
                offs += c->ltab_sz;
                done_ltab = 1;
                continue;
            }
            break;
        }
        if (is_pnode(cn))
            ubifs_lpt_pack_pnode(c, buf + offs, reinterpret_cast<ubifs_lpt_pnode *>(cn));
        else
            ubifs_lpt_pack_nnode(c, buf + offs, reinterpret_cast<ubifs_lpt_nnode *>(cn));
        // Clean first: a writer that then sees the node not commit-owned
        // also sees it clean and dirties it again.
        clear_bit(DIRTY_CNODE, &cn->flags);
        clear_bit(COW_CNODE, &cn->flags);
        offs += len;
        cn = cn->cnext;
    } while (cn != c->lpt_commit_list);

    for (int which = 0; which < 2; which++) {
        bool lsave = which == 0;
        if (lsave ? done_lsave : done_ltab)
            continue;
        len = lsave ? c->lsave_sz : c->ltab_sz;
        if (offs + len > c->leb_size) {
            err = write_span(c, buf, lnum, from, offs);
            if (err)
                return err;
            err = leb_realloc(c, &lnum);
            if (err)
                goto no_space;
            offs = from = 0;
            err = ubifs_unmap_leb(c, lnum);
            if (err)
                return err;
        }
        if (lsave)
            ubifs_lpt_pack_lsave(c, buf + offs, c->lsave);
        else
            ubifs_lpt_pack_ltab(c, buf + offs, c->ltab_commit_copy);
        offs += len;
        (lsave ? done_lsave : done_ltab) = 1;
    }
    err = write_span(c, buf, lnum, from, offs);
    if (err)
        return err;
    c->nhead_lnum = lnum;
    c->nhead_offs = ALIGN(offs, c->min_io_size);

    mutex_lock(&c->lp_mutex);
    cn = c->lpt_commit_list;
    do {
        ubifs_lpt_cnode *next = cn->cnext;
        if (test_bit(OBSOLETE_CNODE, &cn->flags))
            kfree(cn);
        else
            cn->cnext = nullptr;
        cn = next;
    } while (cn != c->lpt_commit_list);
    c->lpt_commit_list = nullptr;
    mutex_unlock(&c->lp_mutex);
    return 0;
no_space:
    out_of_space(c, " mismatch", lnum, offs, len, done_ltab, done_lsave);
    return err;
}

int ubifs_lpt_commit_finish(ubifs_fs_info *c)
{
    mutex_lock(&c->lp_mutex);
    int err = tgc_end(c);
    if (err)
        goto out;
    while (c->big_lpt && ubifs_lpt_needs_full_write(c)) {
        mutex_unlock(&c->lp_mutex);
        err = ubifs_lpt_gc(c);
        if (err)
            return err;
        mutex_lock(&c->lp_mutex);
    }
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

int ubifs_lpt_is_node(const ubifs_fs_info *c, const u8 *buf, int len)
{
    if (len < 3)
        return 0;
    int type = buf[2] & 15;
    int sizes[] = {c->pnode_sz, c->nnode_sz, c->ltab_sz, c->lsave_sz};
    if (type >= UBIFS_LPT_NODE_CNT)
        return 0;
    int sz = sizes[type];
    if (!sz || sz > len)
        return 0;
    u16 crc = static_cast<u16>(buf[0] | (buf[1] << 8));
    return crc == crc16(0xFFFF, buf + 2, sz - 2);
}

namespace {

// The nnode with this number, loading its path; its branch position.
int nnode_live(ubifs_fs_info *c, int num, int lnum, int offs)
{
    if (!c->lpt_root) {
        int err = ubifs_lpt_read_nnode(c, nullptr, 0);
        if (err)
            return err;
    }
    ubifs_lpt_nnode *nnode = c->lpt_root, *parent = nullptr;
    int iip = 0;
    // The digits below the leading 1, lowest first, are the path.
    int top = 31 - __builtin_clz(static_cast<unsigned>(num ? num : 1));
    for (int shift = 0; shift < top; shift += UBIFS_LPT_FANOUT_SHIFT) {
        if (nnode->level <= 1)
            return 0;
        iip = (num >> shift) & (UBIFS_LPT_FANOUT - 1);
        parent = nnode;
        nnode = ubifs_lpt_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return static_cast<int>(PTR_ERR(nnode));
    }
    int blnum = parent ? parent->nbranch[iip].lnum : c->lpt_lnum;
    int boffs = parent ? parent->nbranch[iip].offs : c->lpt_offs;
    if (blnum == lnum && boffs == offs)
        mark_dirty_path(c, nnode);
    return 0;
}

} // namespace

int ubifs_lpt_gc(ubifs_fs_info *c)
{
    int lnum = -1, best = 0;
    mutex_lock(&c->lp_mutex);
    for (int i = 0; i < c->lpt_lebs; i++) {
        const ubifs_ltab_entry *e = &c->ltab[i];
        ubifs_assert(c, !e->tgc);
        if (i + c->lpt_first == c->nhead_lnum || e->free + e->dirty == c->leb_size)
            continue;
        if (e->dirty > best) {
            best = e->dirty;
            lnum = i + c->lpt_first;
        }
    }
    mutex_unlock(&c->lp_mutex);
    if (lnum == -1)
        return -ENOSPC;
    u8 *buf = static_cast<u8 *>(c->lpt_leb_buf);
    int err = ubifs_read_leb(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        return err;
    int offs = 0, len = c->leb_size;
    while (len > 0) {
        if (!ubifs_lpt_is_node(c, buf + offs, len)) {
            int pad = c->min_io_size == 1 ? 0 : ALIGN(offs + 1, c->min_io_size) - offs;
            if (c->min_io_size == 1 || offs % c->min_io_size == 0)
                break;
            offs += pad;
            len -= pad;
            continue;
        }
        const u8 *p = buf + offs + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        int type = static_cast<int>(ubifs_lpt_unpack_bits(c, &p, &pos, UBIFS_LPT_TYPE_BITS));
        int num = 0;
        if (type == UBIFS_LPT_PNODE || type == UBIFS_LPT_NNODE)
            num = static_cast<int>(ubifs_lpt_unpack_bits(c, &p, &pos, c->pcnt_bits));
        int sizes[] = {c->pnode_sz, c->nnode_sz, c->ltab_sz, c->lsave_sz};
        int node_sz = sizes[type];
        ubifs_assert(c, node_sz != 0);
        mutex_lock(&c->lp_mutex);
        switch (type) {
        case UBIFS_LPT_PNODE: {
            ubifs_lpt_pnode *pnode = ubifs_lpt_pnode_at(c, num);
            if (IS_ERR(pnode)) {
                err = static_cast<int>(PTR_ERR(pnode));
                break;
            }
            const ubifs_lpt_branch *br = &pnode->parent->nbranch[pnode->iip];
            if (br->lnum == lnum && br->offs == offs)
                ubifs_lpt_pnode_mark_dirty(c, pnode);
            break;
        }
        case UBIFS_LPT_NNODE:
            err = nnode_live(c, num, lnum, offs);
            break;
        case UBIFS_LPT_LTAB:
            if (lnum == c->ltab_lnum && offs == c->ltab_offs && !(c->lpt_dirty_flags & LPT_FLAG_LTAB_DIRTY)) {
                c->lpt_dirty_flags |= LPT_FLAG_LTAB_DIRTY;
                ubifs_lpt_add_dirt(c, c->ltab_lnum, c->ltab_sz);
            }
            break;
        default:
            if (lnum == c->lsave_lnum && offs == c->lsave_offs && !(c->lpt_dirty_flags & LPT_FLAG_LSAVE_DIRTY)) {
                c->lpt_dirty_flags |= LPT_FLAG_LSAVE_DIRTY;
                ubifs_lpt_add_dirt(c, c->lsave_lnum, c->lsave_sz);
            }
            break;
        }
        mutex_unlock(&c->lp_mutex);
        if (err)
            return err;
        offs += node_sz;
        len -= node_sz;
    }
    return 0;
}
