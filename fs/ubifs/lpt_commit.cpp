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
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/sort.h>

namespace {

// Level 0 is the bottom of the tree. The casts in this file rely on this test: level 0 is handled
// as ubifs_lpt_pnode, anything above it as ubifs_lpt_nnode.
bool is_pnode(const ubifs_lpt_cnode *cn) { return cn->level == 0; }

// Charges the pnode's size to the LEB that its parent's branch names, which is where the old copy
// lies. This has to happen before layout() overwrites the branch with the new position, or the
// dirt would go to the wrong LEB.
void add_pnode_dirt(ubifs_fs_info *c, ubifs_lpt_pnode *pnode)
{
    ubifs_lpt_add_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

// Post-order, left to right, dirty cnodes only.
void collect(ubifs_fs_info *c, ubifs_lpt_cnode *cn, ubifs_lpt_cnode **first, ubifs_lpt_cnode **last, int *cnt)
{
    // Skipping clean branches loses nothing, because mark_dirty_path() keeps the ancestors of a
    // dirty node dirty: below a clean nnode there is nothing to collect.
    if (!is_pnode(cn)) {
        auto *nn = reinterpret_cast<ubifs_lpt_nnode *>(cn);
        for (auto &br : nn->nbranch)
            if (br.cnode && test_bit(DIRTY_CNODE, &br.cnode->flags))
                collect(c, br.cnode, first, last, cnt);
    }
    // COW_CNODE marks the node as owned by the running commit. commit_write clears it once the
    // node is packed, so finding it set here would mean that the node is still on an earlier list.
    ubifs_assert(c, !test_bit(COW_CNODE, &cn->flags));
    set_bit(COW_CNODE, &cn->flags);
    // Appends at the tail and leaves the last cnext alone; commit_begin links it back to the first
    // node to form the ring that the later loops walk.
    if (*last)
        (*last)->cnext = cn;
    else
        *first = cn;
    *last = cn;
    (*cnt)++;
}

// The next LPT LEB after lnum, wrapping.
int next_lpt(const ubifs_fs_info *c, int lnum) { return lnum >= c->lpt_last ? c->lpt_first : lnum + 1; }

// Reserves the next wholly free LEB after *lnum by setting cmt. With LEBs 7 to 10 and *lnum 9 the
// order tried is 10, 7, 8, 9. On failure *lnum is unchanged, so the error report still names the
// LEB that ran full.
int leb_alloc(ubifs_fs_info *c, int *lnum)
{
    int l = *lnum;
    for (int n = 0; n < c->lpt_lebs; n++) {
        l = next_lpt(c, l);
        ubifs_ltab_entry *e = &c->ltab[l - c->lpt_first];
        // A LEB under tgc already reads as fully free in ltab, but its old contents stay until
        // tgc_end() unmaps it, so it must not be handed out in this commit.
        if (!e->tgc && !e->cmt && e->free == c->leb_size) {
            e->cmt = 1;
            *lnum = l;
            return 0;
        }
    }
    return -ENOSPC;
}

// Replays the choices of leb_alloc() for the write pass. Both start from the same head LEB and go
// round in the same order, so the cmt marks come up in the order they were set. Clearing the mark
// makes the next call move on to the next reserved LEB.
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
    // The parent of a dirty node is dirty as well, so it is written in the same commit and carries
    // the new position to flash.
    if (cn->parent) {
        cn->parent->nbranch[cn->iip].lnum = lnum;
        cn->parent->nbranch[cn->iip].offs = offs;
    } else {
        c->lpt_lnum = lnum;
        c->lpt_offs = offs;
    }
}

// Settles the ltab entry of a LEB that gets no more nodes in this commit. The padding up to the
// write unit counts as dirt, not as free space. With 131072-byte LEBs, 2048-byte units and offs
// 5000, a is 6144, free becomes 124928 and dirty grows by 1144. Dirt is added rather than set,
// since the head LEB may already hold some from earlier commits.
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
    ubifs_lpt_dump_lebs(c);
    dump_stack();
}

// The size check's accounting of one step (its result is kept apart).
void chk(ubifs_fs_info *c, int action, int len) { (void)ubifs_lpt_check_size(c, action, len); }

// Gives each listed node, the lsave table and the ltab table a flash position without writing
// anything. commit_write repeats the same decisions in the same order; a change to the placement
// here must be made there too, or the recorded positions will not match what lands on flash.
int layout(ubifs_fs_info *c)
{
    int lnum = c->nhead_lnum, offs = c->nhead_offs, len = 0, err;
    // In the small model lsave counts as done from the start, which switches off the lsave
    // branches below.
    int done_lsave = !c->big_lpt, done_ltab = 0;
    err = ubifs_lpt_check_size(c, LPT_CHK_START, 0);
    if (err)
        return err;
    // The tables go in front of the nodes if they still fit in the head LEB. Otherwise they wait
    // for the next LEB that is opened, or for the code after the node loop.
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
        done_lsave = 1;
        chk(c, LPT_CHK_NODE, c->lsave_sz);
    }
    if (offs + c->ltab_sz <= c->leb_size) {
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
        done_ltab = 1;
        chk(c, LPT_CHK_NODE, c->ltab_sz);
    }
    ubifs_lpt_cnode *cn = c->lpt_commit_list;
    do {
        len = node_len(c, cn);
        // The counters drop at layout time, while DIRTY_CNODE stays set until commit_write has
        // packed the node.
        if (is_pnode(cn))
            c->dirty_pn_cnt--;
        else
            c->dirty_nn_cnt--;
        // This is a loop because a table placed at the start of the new LEB takes room from the
        // node, so the fit must be tested again. With 16384-byte LEBs, offs 16200, a 300-byte node
        // and a pending 200-byte ltab, the ltab goes to offset 0 of the next LEB, offs becomes
        // 200, and the node then fits behind it.
        while (offs + len > c->leb_size) {
            chk(c, LPT_CHK_LEB_END, c->leb_size - offs);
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
                chk(c, LPT_CHK_NODE, c->lsave_sz);
                continue;
            }
            if (!done_ltab) {
                c->ltab_lnum = lnum;
                c->ltab_offs = offs;
                offs += c->ltab_sz;
                done_ltab = 1;
                chk(c, LPT_CHK_NODE, c->ltab_sz);
                continue;
            }
            // No table is left to place and offs is 0, so the node starts the new LEB.
            break;
        }
        set_position(c, cn, lnum, offs);
        offs += len;
        chk(c, LPT_CHK_NODE, len);
        cn = cn->cnext;
    } while (cn && cn != c->lpt_commit_list);

    // A table can still be pending here: the nodes may all have fitted in the head LEB, or lsave
    // took the start of a new LEB and the next node fitted behind it before ltab had its turn.
    if (!done_lsave) {
        len = c->lsave_sz;
        if (offs + len > c->leb_size) {
            chk(c, LPT_CHK_LEB_END, c->leb_size - offs);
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
        chk(c, LPT_CHK_NODE, len);
    }
    if (!done_ltab) {
        len = c->ltab_sz;
        if (offs + len > c->leb_size) {
            chk(c, LPT_CHK_LEB_END, c->leb_size - offs);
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
        chk(c, LPT_CHK_NODE, len);
    }
    // The last LEB gets its free and dirty figures now, so that the ltab copy taken after layout
    // already describes it as it will be once written. The head itself is moved only by
    // commit_write.
    close_leb(c, lnum, offs);
    chk(c, LPT_CHK_PAD, ALIGN(offs, c->min_io_size) - offs);
    return ubifs_lpt_check_size(c, LPT_CHK_LAYOUT_END, ALIGN(offs, c->min_io_size));
no_space:
    out_of_space(c, "", lnum, offs, len, done_ltab, done_lsave);
    return err;
}

// Writes buf[from, offs) rounded up to the unit, 0xFF in the gap.
int write_span(ubifs_fs_info *c, u8 *buf, int lnum, int from, int offs)
{
    // Nothing has been packed since the last write, for example when the head LEB had no room for
    // the first item.
    if (offs == from)
        return 0;
    // The start of the span is a unit boundary, being either 0 or the aligned head offset. With
    // from 2048, offs 5000 and 2048-byte units, bytes 5000 to 6143 are filled and 4096 bytes are
    // written at 2048.
    int alen = ALIGN(offs, c->min_io_size);
    memset(buf + offs, 0xFF, alen - offs);
    return ubifs_write_leb(c, lnum, buf + from, from, alen - from);
}

// Climbs to the root and stops at the first nnode that was dirty before, since its own ancestors
// were marked at that time. Each nnode is thus counted once, and its old copy is charged as dirt
// once.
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
        // A branch with neither a flash position nor a cached node has nothing below it.
        if (!nnode->nbranch[i].lnum && !nnode->nbranch[i].cnode)
            continue;
        // Nnodes are not marked here themselves; marking a pnode below them does that by way of
        // mark_dirty_path(). Level 1 nnodes have pnodes as children, which ends the recursion.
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

// Picks LEBs that hold nothing but dirt and free space and books them as empty, so the ltab
// written by this commit shows them so. They are not unmapped yet: nodes become dirt as soon as
// they change in memory, so the tree from the last commit may still point into these LEBs.
void tgc_start(ubifs_fs_info *c)
{
    for (int i = 0; i < c->lpt_lebs; i++) {
        ubifs_ltab_entry *e = &c->ltab[i];
        // The head LEB is left out because the commit goes on writing in it.
        if (i + c->lpt_first == c->nhead_lnum)
            continue;
        // Without the dirty test, LEBs that are already empty would be flagged and unmapped for
        // nothing.
        if (e->dirty > 0 && e->free + e->dirty == c->leb_size) {
            e->tgc = 1;
            e->free = c->leb_size;
            e->dirty = 0;
        }
    }
}

// The flag goes away only after a successful unmap, so a failure leaves the remaining LEBs flagged
// and out of reach of leb_alloc().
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
    // The lsave table is about to move, so its present copy becomes dirt. The flag prevents a
    // second charge when garbage collection has already made it.
    if (!(c->lpt_dirty_flags & LPT_FLAG_LSAVE_DIRTY)) {
        c->lpt_dirty_flags |= LPT_FLAG_LSAVE_DIRTY;
        ubifs_lpt_add_dirt(c, c->lsave_lnum, c->lsave_sz);
    }
    int cnt = 0;
    ubifs_leb_props *lp;
    // Fills the table with LEB numbers, lists first and heaps after them, until lsave_cnt is
    // reached. The break leaves just the inner loop; a following list then stops at its first
    // entry.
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
    // Unused slots repeat main_first so that the table holds a real LEB number throughout. With
    // 256 slots and 40 numbers found, the last 216 are main_first.
    for (; cnt < c->lsave_cnt; cnt++)
        c->lsave[cnt] = c->main_first;
}

} // namespace

// Requires lp_mutex, which the callers here hold. A pnode that is dirty already returns at once:
// its old copy is charged and its ancestors are marked, so repeating the work would count them
// twice.
void ubifs_lpt_pnode_mark_dirty(ubifs_fs_info *c, ubifs_lpt_pnode *pnode)
{
    if (test_and_set_bit(DIRTY_CNODE, &pnode->flags))
        return;
    c->dirty_pn_cnt++;
    add_pnode_dirt(c, pnode);
    mark_dirty_path(c, pnode->parent);
}

void ubifs_lpt_nnode_mark_dirty(ubifs_fs_info *c, ubifs_lpt_nnode *nnode) { mark_dirty_path(c, nnode); }

// Tells whether the space the next commits can use is down to twice the LPT size. LEBs made up of
// dirt and free space count in full, as tgc_start() can reclaim them; free space in partly used
// LEBs counts only for the head. With lpt_sz 10000, 16384-byte LEBs and 2000 bytes left in the
// head, one empty LEB gives 18384 and true, two give 34768 and false.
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

// Freezes the set of dirty nodes under lp_mutex: it reclaims, collects and lays out, leaving the
// ring in lpt_commit_list for commit_write. With no dirty pnodes it succeeds without making a
// list, and commit_write then returns at once.
int ubifs_lpt_commit_begin(ubifs_fs_info *c)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    // The checks must come before tgc_start(), which books LEBs as empty while their old nodes are
    // still on flash; the ltab check would report those as mismatches.
    err = ubifs_lpt_check_free_space(c);
    if (!err)
        err = ubifs_lpt_check_ltab(c);
    if (err)
        goto out;
    if (c->lpt_free_check_pending) {
        c->lpt_free_check_pending = 0;
        // ubifs_lpt_gc() takes lp_mutex itself, so it must be dropped around the call. That is
        // also why the error path returns directly instead of going through the unlock at out. The
        // loop ends when there is enough space or when gc finds no LEB to work on.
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
    // The small model rewrites its whole tree instead of collecting single LEBs. That turns the
    // old copies into dirt.
    if (!c->big_lpt && ubifs_lpt_needs_full_write(c)) {
        err = dirty_whole_tree(c, c->lpt_root);
        if (err)
            goto out;
        // Second pass, because dirtying the tree may have left more LEBs with nothing but dirt in
        // them.
        tgc_start(c);
    }
    if (c->big_lpt)
        fill_lsave(c);
    // A dirty node makes the path up to the root dirty, so the root's flag tells whether there is
    // anything to write.
    if (c->lpt_root && test_bit(DIRTY_CNODE, &c->lpt_root->flags)) {
        ubifs_lpt_cnode *first = nullptr, *last = nullptr;
        int cnt = 0;
        collect(c, reinterpret_cast<ubifs_lpt_cnode *>(c->lpt_root), &first, &last, &cnt);
        // Closes the ring: the loops over the list stop when they come back to lpt_commit_list,
        // not at a null pointer.
        last->cnext = first;
        c->lpt_commit_list = first;
        ubifs_assert(c, cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
        ubifs_assert(c, cnt != 0);
        err = layout(c);
        if (err)
            goto out;
    }
    // Taken after layout(), so it includes the new LEB figures and the reclaimed LEBs.
    // commit_write packs this copy without lp_mutex, while writers may already be adding dirt to
    // the live table.
    memcpy(c->ltab_commit_copy, c->ltab, sizeof(ubifs_ltab_entry) * c->lpt_lebs);
    // Both tables have new positions now, so the next change has to charge the new copies as dirt
    // again.
    c->lpt_dirty_flags &= ~(LPT_FLAG_LTAB_DIRTY | LPT_FLAG_LSAVE_DIRTY);
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

// Packs the laid out items into a one-LEB buffer and writes it out whenever a LEB is full. It
// works without lp_mutex until the list is taken apart, relying on COW_CNODE and on the table
// copies made at commit start.
int ubifs_lpt_commit_write(ubifs_fs_info *c)
{
    if (!c->lpt_commit_list)
        return 0;
    u8 *buf = static_cast<u8 *>(c->lpt_leb_buf);
    // An offset in buf equals the offset in the LEB. Bytes from `from` up to offs are packed but
    // not yet written.
    int lnum = c->nhead_lnum, offs = c->nhead_offs, from = offs, len = 0, err;
    int done_lsave = !c->big_lpt, done_ltab = 0;
    // A LEB that is filled from offset 0 is unmapped first to drop what it held before. The same
    // is done below for each LEB taken from the reserved ones.
    if (offs == 0) {
        err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
    }
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        ubifs_lpt_pack_lsave(c, buf + offs, c->lsave);
        offs += c->lsave_sz;
        done_lsave = 1;
        chk(c, LPT_CHK_NODE, c->lsave_sz);
    }
    if (offs + c->ltab_sz <= c->leb_size) {
        ubifs_lpt_pack_ltab(c, buf + offs, c->ltab_commit_copy);
        offs += c->ltab_sz;
        done_ltab = 1;
        chk(c, LPT_CHK_NODE, c->ltab_sz);
    }
    ubifs_lpt_cnode *cn = c->lpt_commit_list;
    do {
        len = node_len(c, cn);
        // Same tests in the same order as in layout(). The extra step is that the filled buffer
        // must reach flash before it is used again for the next LEB.
        while (offs + len > c->leb_size) {
            chk(c, LPT_CHK_LEB_END, c->leb_size - offs);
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
                chk(c, LPT_CHK_NODE, c->lsave_sz);
                continue;
            }
            if (!done_ltab) {
                ubifs_lpt_pack_ltab(c, buf + offs, c->ltab_commit_copy);
                offs += c->ltab_sz;
                done_ltab = 1;
                chk(c, LPT_CHK_NODE, c->ltab_sz);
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
        // The node's contents are in the buffer now and the commit no longer needs them. Its cnext
        // link stays in use until the list is taken apart below.
        clear_bit(COW_CNODE, &cn->flags);
        offs += len;
        chk(c, LPT_CHK_NODE, len);
        cn = cn->cnext;
    } while (cn != c->lpt_commit_list);

    // Writes the tables that found no place earlier, lsave before ltab as at the end of layout().
    for (int which = 0; which < 2; which++) {
        bool lsave = which == 0;
        if (lsave ? done_lsave : done_ltab)
            continue;
        len = lsave ? c->lsave_sz : c->ltab_sz;
        if (offs + len > c->leb_size) {
            chk(c, LPT_CHK_LEB_END, c->leb_size - offs);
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
        chk(c, LPT_CHK_NODE, len);
    }
    err = write_span(c, buf, lnum, from, offs);
    if (err)
        return err;
    chk(c, LPT_CHK_PAD, ALIGN(offs, c->min_io_size) - offs);
    // Compares the total size and the final head offset with those remembered from layout().
    err = ubifs_lpt_check_size(c, LPT_CHK_WRITE_END, ALIGN(offs, c->min_io_size));
    if (err)
        return err;
    // The head moves only after everything has been written. Until then it is the common starting
    // point of layout() and of this pass.
    c->nhead_lnum = lnum;
    c->nhead_offs = ALIGN(offs, c->min_io_size);

    // The links are shared with the writers' side, so the list is taken apart under lp_mutex.
    mutex_lock(&c->lp_mutex);
    cn = c->lpt_commit_list;
    do {
        ubifs_lpt_cnode *next = cn->cnext;
        // An obsolete node was kept just for this commit and is freed here. The link is read
        // beforehand, and the loop condition compares the address of the list head without
        // following it, so freeing the first node does no harm.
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

// Must follow the commit that made the reclaimed LEBs unneeded, since tgc_end() destroys their
// contents.
int ubifs_lpt_commit_finish(ubifs_fs_info *c)
{
    mutex_lock(&c->lp_mutex);
    int err = tgc_end(c);
    if (err)
        goto out;
    // Garbage collection prepares space for later commits. It only dirties live nodes; the LEB it
    // empties is reclaimed once they have been written elsewhere. As in commit_begin, gc needs
    // lp_mutex free, and its error path returns with the mutex already released.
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

// Decides from the bytes alone whether a node starts at buf: two CRC bytes, low byte first, then
// the type in the low four bits of the third. Erased flash reads as 0xFF, which gives type 15 and
// is turned down by the range test.
int ubifs_lpt_is_node(const ubifs_fs_info *c, const u8 *buf, int len)
{
    if (len < 3)
        return 0;
    int type = buf[2] & 15;
    int sizes[] = {c->pnode_sz, c->nnode_sz, c->ltab_sz, c->lsave_sz};
    if (type >= UBIFS_LPT_NODE_CNT)
        return 0;
    int sz = sizes[type];
    // The size check comes before the CRC so that the checksum does not run past the len bytes
    // left in the LEB.
    if (!sz || sz > len)
        return 0;
    u16 crc = static_cast<u16>(buf[0] | (buf[1] << 8));
    // The checksum covers the node without its own two bytes, hence sz - 2. Bytes 0x34 0x12 at the
    // start stand for 0x1234.
    return crc == crc16(0xFFFF, buf + 2, sz - 2);
}

namespace {

// The nnode with this number, loading its path; its branch position.
int nnode_live(ubifs_fs_info *c, int num, int lnum, int offs)
{
    // The root may not be in memory yet; it is read before the walk can start.
    if (!c->lpt_root) {
        int err = ubifs_lpt_read_nnode(c, nullptr, 0);
        if (err)
            return err;
    }
    ubifs_lpt_nnode *nnode = c->lpt_root, *parent = nullptr;
    int iip = 0;
    // The digits below the leading 1, lowest first, are the path.
    int top = 31 - __builtin_clz(static_cast<unsigned>(num ? num : 1));
    // Number 1 is the root: top is 0 and the loop does not run. With a fanout of 4, number 27 is
    // binary 1 10 11, so top is 4, and the path is branch 3 of the root, then branch 2 below it.
    for (int shift = 0; shift < top; shift += UBIFS_LPT_FANOUT_SHIFT) {
        // The number asks for more levels than the tree has, so the copy on flash cannot belong to
        // a current nnode and is passed over.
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
    // The copy is live only if the tree points at exactly this place. A copy found elsewhere was
    // replaced earlier and needs no move.
    if (blnum == lnum && boffs == offs)
        mark_dirty_path(c, nnode);
    return 0;
}

} // namespace

// Empties one LEB by marking its live nodes dirty, so that the next commit writes them elsewhere
// and what stays behind is all dirt for tgc_start(). It writes and unmaps nothing itself. It uses
// the same lpt_leb_buf as commit_write, so the two must not overlap; the callers here run it
// before or after the write.
int ubifs_lpt_gc(ubifs_fs_info *c)
{
    int lnum = -1, best = 0;
    mutex_lock(&c->lp_mutex);
    for (int i = 0; i < c->lpt_lebs; i++) {
        const ubifs_ltab_entry *e = &c->ltab[i];
        // Callers run gc before tgc_start() or after tgc_end(), so no LEB may be flagged at this
        // point.
        ubifs_assert(c, !e->tgc);
        // The head is still being filled, and a LEB without live nodes has nothing to move.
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
            // No node here means either padding or the end of the used part. Writes begin at unit
            // boundaries, so in the middle of a unit it is padding and the walk skips to the next
            // one; at a boundary it is free space and the walk ends.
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
        // Taken per node, so writers can get in between. Whether the node is live is judged under
        // the mutex, against the tree as it is now and not as it was when the LEB was read.
        mutex_lock(&c->lp_mutex);
        switch (type) {
        case UBIFS_LPT_PNODE: {
            ubifs_lpt_pnode *pnode = ubifs_lpt_pnode_at(c, num);
            if (IS_ERR(pnode)) {
                err = static_cast<int>(PTR_ERR(pnode));
                // Leaves just the switch; err is returned below, after the mutex has been
                // released.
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
            // The flag makes sure the current copy is charged as dirt once, even if the table was
            // marked before.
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

namespace {

int node_size(const ubifs_fs_info *c, int type)
{
    switch (type) {
    case UBIFS_LPT_PNODE: return c->pnode_sz;
    case UBIFS_LPT_NNODE: return c->nnode_sz;
    case UBIFS_LPT_LTAB: return c->ltab_sz;
    case UBIFS_LPT_LSAVE: return c->lsave_sz;
    default: return 0;
    }
}

// Bytes skipped to the next unit at offs, or 0 where the walk of an LPT
// LEB ends (the rest is free space).
int pad_to_unit(const ubifs_fs_info *c, int offs)
{
    if (c->min_io_size == 1 || offs % c->min_io_size == 0)
        return 0;
    return ALIGN(offs, c->min_io_size) - offs;
}

// Uses a buffer of its own because a dump can start in the middle of commit_write, which has
// packed nodes in lpt_leb_buf. GFP_NOFS keeps memory reclaim from calling back into the file
// system while its locks are held.
void dump_lpt_leb(const ubifs_fs_info *c, int lnum)
{
    pr_err("(pid %d) start dumping LEB %d\n", task_pid_nr(get_current()), lnum);
    u8 *buf = static_cast<u8 *>(kvmalloc(c->leb_size, GFP_NOFS));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to dump LPT");
        return;
    }
    int offs = 0, len = c->leb_size;
    if (ubifs_read_leb(c, lnum, buf, 0, c->leb_size, 1))
        goto out;
    while (len > 0) {
        if (!ubifs_lpt_is_node(c, buf + offs, len)) {
            int pad = pad_to_unit(c, offs);
            if (!pad) {
                pr_err("LEB %d:%d, free %d bytes\n", lnum, offs, len);
                break;
            }
            pr_err("LEB %d:%d, pad %d bytes\n", lnum, offs, pad);
            offs += pad;
            len -= pad;
            continue;
        }
        const u8 *p = buf + offs + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        int type = static_cast<int>(ubifs_lpt_unpack_bits(c, &p, &pos, UBIFS_LPT_TYPE_BITS));
        int num = 0;
        if (c->big_lpt && (type == UBIFS_LPT_PNODE || type == UBIFS_LPT_NNODE))
            num = static_cast<int>(ubifs_lpt_unpack_bits(c, &p, &pos, c->pcnt_bits));
        switch (type) {
        case UBIFS_LPT_PNODE:
            if (c->big_lpt)
                pr_err("LEB %d:%d, pnode num %d\n", lnum, offs, num);
            else
                pr_err("LEB %d:%d, pnode\n", lnum, offs);
            break;
        case UBIFS_LPT_NNODE: {
            ubifs_lpt_nnode nnode = {};
            // Unpacked into a local nnode, so the cached tree is not touched. If it fails, the
            // dump goes on with the next node, since the size follows from the type.
            int err = ubifs_lpt_unpack_nnode(c, buf + offs, &nnode);
            if (err) {
                pr_err("failed to unpack_node, error %d\n", err);
                break;
            }
            if (c->big_lpt)
                pr_err("LEB %d:%d, nnode num %d, ", lnum, offs, num);
            else
                pr_err("LEB %d:%d, nnode, ", lnum, offs);
            for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
                pr_cont("%d:%d%s", nnode.nbranch[i].lnum, nnode.nbranch[i].offs,
                        i < UBIFS_LPT_FANOUT - 1 ? ", " : "\n");
            break;
        }
        case UBIFS_LPT_LTAB: pr_err("LEB %d:%d, ltab\n", lnum, offs); break;
        case UBIFS_LPT_LSAVE: pr_err("LEB %d:%d, lsave len\n", lnum, offs); break;
        default:
            ubifs_err(c, "LPT node type %d not recognized", type);
            // An unknown type has size 0, and going on would keep the walk at the same offset for
            // ever.
            goto out;
        }
        offs += node_size(c, type);
        len -= node_size(c, type);
    }
out:
    pr_err("(pid %d) finish dumping LEB %d\n", task_pid_nr(get_current()), lnum);
    kvfree(buf);
}

} // namespace

void ubifs_lpt_dump_lebs(const ubifs_fs_info *c)
{
    pr_err("(pid %d) start dumping all LPT LEBs\n", task_pid_nr(get_current()));
    for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++)
        dump_lpt_leb(c, lnum);
    pr_err("(pid %d) finish dumping all LPT LEBs\n", task_pid_nr(get_current()));
}

// Debug check that at least one whole LPT fits into the space at hand. It is stricter than
// ubifs_lpt_needs_full_write(): LEBs full of dirt do not count, nor do those reserved or waiting
// to be unmapped.
int ubifs_lpt_check_free_space(ubifs_fs_info *c)
{
    if (!ubifs_dbg_is_chk_lprops(c))
        return 0;
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        const ubifs_ltab_entry *e = &c->ltab[i];
        if (e->tgc || e->cmt)
            continue;
        if (i + c->lpt_first == c->nhead_lnum)
            free += c->leb_size - c->nhead_offs;
        else if (e->free == c->leb_size)
            free += c->leb_size;
    }
    if (free >= c->lpt_sz)
        return 0;
    ubifs_err(c, "LPT space error: free %lld lpt_sz %lld", free, c->lpt_sz);
    ubifs_dump_lpt_geometry(c);
    ubifs_lpt_dump_lebs(c);
    dump_stack();
    return -EINVAL;
}

namespace {

// One current position of an LPT node and whether that node is dirty.
struct lpt_pos {
    int lnum;
    int offs;
    // Set if the cached node has changed, in which case the copy at this position is already
    // counted as dirt.
    bool dirty;
};

int pos_cmp(const lpt_pos *a, const lpt_pos *b)
{
    // Orders by LEB, then by offset. Sorting and the binary search must use the same order, which
    // is why pos_cmp_any() just forwards here.
    if (a->lnum != b->lnum)
        return a->lnum < b->lnum ? -1 : 1;
    return a->offs < b->offs ? -1 : a->offs > b->offs;
}

int pos_cmp_any(const void *a, const void *b)
{
    return pos_cmp(static_cast<const lpt_pos *>(a), static_cast<const lpt_pos *>(b));
}

void positions_collect(const ubifs_lpt_nnode *nnode, lpt_pos *pos, int *cnt)
{
    for (const auto &br : nnode->nbranch) {
        // LEB number 0 means the child has no copy on flash.
        if (br.lnum)
            pos[(*cnt)++] = {br.lnum, br.offs, br.cnode && test_bit(DIRTY_CNODE, &br.cnode->flags)};
        // Children of a level 1 nnode are pnodes, which have no branches to follow.
        if (br.cnode && nnode->level > 1)
            positions_collect(br.nnode, pos, cnt);
    }
}

// Dirt of one LPT LEB as read from flash, checked against its ltab entry.
int check_ltab_leb(ubifs_fs_info *c, int lnum, const lpt_pos *pos, int cnt)
{
    // Rebuilds the free and dirty figures of one LEB from its contents. If there is no memory the
    // check is skipped and reported as passed.
    u8 *buf = static_cast<u8 *>(kvmalloc(c->leb_size, GFP_NOFS));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for ltab checking");
        return 0;
    }
    int offs = 0, len = c->leb_size, dirty = 0;
    int err = ubifs_read_leb(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        goto out;
    while (len > 0) {
        if (!ubifs_lpt_is_node(c, buf + offs, len)) {
            int pad = pad_to_unit(c, offs);
            if (pad) {
                // Padding is dirt here because close_leb() books it that way.
                dirty += pad;
                offs += pad;
                len -= pad;
                continue;
            }
            // After the last node the LEB must still be erased up to its end.
            for (int j = offs; j < c->leb_size; j++) {
                if (buf[j] != 0xFF) {
                    ubifs_err(c, "invalid empty space in LEB %d at %d", lnum, j);
                    err = -EINVAL;
                    goto out;
                }
            }
            break;
        }
        int type = buf[offs + UBIFS_LPT_CRC_BYTES] & ((1 << UBIFS_LPT_TYPE_BITS) - 1);
        int sz = node_size(c, type);
        bool node_dirty;
        if (type == UBIFS_LPT_LTAB) {
            // Dirt is booked when the table is flagged, not when it is rewritten, so the current
            // copy counts as dirty from then on.
            node_dirty = lnum != c->ltab_lnum || offs != c->ltab_offs || (c->lpt_dirty_flags & LPT_FLAG_LTAB_DIRTY);
        } else if (type == UBIFS_LPT_LSAVE) {
            node_dirty =
                lnum != c->lsave_lnum || offs != c->lsave_offs || (c->lpt_dirty_flags & LPT_FLAG_LSAVE_DIRTY);
        } else {
            lpt_pos key = {lnum, offs, false};
            const lpt_pos *hit = static_cast<const lpt_pos *>(bsearch(&key, pos, cnt, sizeof(*pos), pos_cmp_any));
            // No hit means an outdated copy. A hit on a changed node counts too, because marking a
            // node dirty charges its old copy at once.
            node_dirty = !hit || hit->dirty;
        }
        if (node_dirty)
            dirty += sz;
        offs += sz;
        len -= sz;
    }
    // What the walk left over is the free space. A LEB with 5000 bytes of current nodes and
    // 2048-byte units ends at 6144; of 131072 bytes 124928 are left with 1144 dirty, the figures
    // close_leb() would have stored.
    if (len != c->ltab[lnum - c->lpt_first].free) {
        ubifs_err(c, "invalid free space in LEB %d (free %d, expected %d)", lnum, len,
                  c->ltab[lnum - c->lpt_first].free);
        err = -EINVAL;
    } else if (dirty != c->ltab[lnum - c->lpt_first].dirty) {
        ubifs_err(c, "invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty,
                  c->ltab[lnum - c->lpt_first].dirty);
        err = -EINVAL;
    }
out:
    kvfree(buf);
    return err;
}

} // namespace

int ubifs_lpt_check_ltab(ubifs_fs_info *c)
{
    if (!ubifs_dbg_is_chk_lprops(c))
        return 0;
    // One pnode covers UBIFS_LPT_FANOUT LEBs, rounded up: 1001 main LEBs with a fanout of 4 need
    // 251. Loading them brings their parents in too, so positions_collect() sees the whole tree.
    int cnt = (c->main_lebs + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    for (int i = 0; i < cnt; i++) {
        ubifs_lpt_pnode *pnode = ubifs_lpt_pnode_at(c, i);
        if (IS_ERR(pnode))
            return static_cast<int>(PTR_ERR(pnode));
        cond_resched();
    }
    int err = ubifs_lpt_check_cnodes(c, reinterpret_cast<ubifs_lpt_cnode *>(c->lpt_root), 0, 0);
    if (err)
        return err;
    // Every loaded node's flash position, the root's first.
    auto *pos = static_cast<lpt_pos *>(kvmalloc(sizeof(lpt_pos) * (c->nnode_cnt * UBIFS_LPT_FANOUT + 1), GFP_NOFS));
    if (!pos)
        return -ENOMEM;
    // An nnode adds at most UBIFS_LPT_FANOUT entries and the root one more, which is what the
    // array was sized for.
    int n = 0;
    pos[n++] = {c->lpt_lnum, c->lpt_offs, c->lpt_root && test_bit(DIRTY_CNODE, &c->lpt_root->flags)};
    if (c->lpt_root)
        positions_collect(c->lpt_root, pos, &n);
    // check_ltab_leb() finds positions by binary search, so the array has to be sorted first.
    sort_items(pos, n, pos_cmp);
    for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
        err = check_ltab_leb(c, lnum, pos, n);
        if (err) {
            ubifs_err(c, "failed at LEB %d", lnum);
            break;
        }
    }
    kvfree(pos);
    return err;
}

// Keeps running totals in the debug data over both passes of a commit. LPT_CHK_START clears them,
// the step actions add to them, and the two end actions judge the result, with len then being the
// new head offset.
int ubifs_lpt_check_size(ubifs_fs_info *c, int action, int len)
{
    ubifs_debug_info *d = c->dbg;
    if (!d || !ubifs_dbg_is_chk_lprops(c))
        return 0;
    int err = 0;
    switch (action) {
    case LPT_CHK_START:
        d->chk_lpt_sz = 0;
        d->chk_lpt_sz2 = 0;
        d->chk_lpt_lebs = 0;
        d->chk_lpt_wastage = 0;
        if (c->dirty_pn_cnt > c->pnode_cnt) {
            ubifs_err(c, "dirty pnodes %d exceed max %d", c->dirty_pn_cnt, c->pnode_cnt);
            err = -EINVAL;
        }
        if (c->dirty_nn_cnt > c->nnode_cnt) {
            ubifs_err(c, "dirty nnodes %d exceed max %d", c->dirty_nn_cnt, c->nnode_cnt);
            err = -EINVAL;
        }
        return err;
    case LPT_CHK_NODE:
        d->chk_lpt_sz += len;
        return 0;
    // The unused tail of a LEB counts as consumed and as wastage, and the number of LEBs left
    // behind goes up by one.
    case LPT_CHK_LEB_END:
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        d->chk_lpt_lebs++;
        return 0;
    case LPT_CHK_PAD:
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        return 0;
    default:
        break;
    }
    // Space between the old and the new head. With 16384-byte LEBs, a head at 10000, one LEB left
    // behind and a new offset of 4096 this is 10480: 6384 from the first LEB and 4096 from the
    // second.
    long long used = static_cast<long long>(d->chk_lpt_lebs) * c->leb_size + len - c->nhead_offs;
    // Upper bound for one commit: each pnode, each nnode and the tables written once. Wastage is
    // taken off before comparing, as it is not node data.
    long long most = static_cast<long long>(c->pnode_cnt) * c->pnode_sz +
                     static_cast<long long>(c->nnode_cnt) * c->nnode_sz + c->ltab_sz + (c->big_lpt ? c->lsave_sz : 0);
    if (d->chk_lpt_sz != used) {
        ubifs_err(c, "LPT wrote %lld but space used was %lld", d->chk_lpt_sz, used);
        err = -EINVAL;
    }
    if (d->chk_lpt_sz > c->lpt_sz) {
        ubifs_err(c, "LPT wrote %lld but lpt_sz is %lld", d->chk_lpt_sz, c->lpt_sz);
        err = -EINVAL;
    }
    if (action == LPT_CHK_WRITE_END) {
        if (d->chk_lpt_sz != d->chk_lpt_sz2) {
            ubifs_err(c, "LPT layout size %lld but wrote %lld", d->chk_lpt_sz2, d->chk_lpt_sz);
            err = -EINVAL;
        }
        if (len != d->new_nhead_offs) {
            ubifs_err(c, "LPT new nhead offs: expected %d was %d", d->new_nhead_offs, len);
            err = -EINVAL;
        }
    }
    if (d->chk_lpt_sz - d->chk_lpt_wastage > most) {
        ubifs_err(c, "LPT chk_lpt_sz %lld + waste %lld exceeds %lld", d->chk_lpt_sz, d->chk_lpt_wastage, most);
        err = -EINVAL;
    }
    if (err) {
        ubifs_dump_lpt_geometry(c);
        ubifs_lpt_dump_lebs(c);
        dump_stack();
    }
    // The totals move aside for the write pass to compare with, and the counters restart at zero
    // because commit_write does not send LPT_CHK_START.
    d->chk_lpt_sz2 = d->chk_lpt_sz;
    d->chk_lpt_sz = 0;
    d->chk_lpt_wastage = 0;
    d->chk_lpt_lebs = 0;
    d->new_nhead_offs = len;
    return err;
}
