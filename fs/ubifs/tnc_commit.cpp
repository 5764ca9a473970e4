// Index commit: every dirty znode becomes a new index node, children
// before parents, written where no node of the last committed index lies.
// Phase one (journal stopped, tnc_mutex held) fixes the ring of dirty
// znodes and lays every node out; phase two (journal running) writes the
// nodes exactly where the layout put them. Journal writers copy any znode
// marked ZN_COW meanwhile instead of changing it.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/sched.h>
#include <morvu/bitops.h>
#include <morvu/random.h>

namespace {

// Length of an index node on flash, without rounding. Positions advance by ALIGN(len, 8) instead,
// so a node of 188 bytes occupies 192.
int idx_node_len(const ubifs_fs_info *c, int child_cnt)
{
    return UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len + c->hash_len) * child_cnt;
}

// The first dirty znode of zn's subtree in post-order, or none.
znode *first_dirty(znode *zn)
{
    // The search relies on each ancestor of a dirty znode being dirty too. A clean child ends the
    // look into its subtree, so a dirty znode below a clean one would be missed and never
    // committed.
    if (!zn)
        return nullptr;
    for (;;) {
        if (zn->level == 0)
            return ubifs_zn_dirty(zn) ? zn : nullptr;
        znode *child = nullptr;
        for (int i = 0; i < zn->child_cnt; i++) {
            znode *z = zn->zbranch[i].znode;
            if (z && ubifs_zn_dirty(z)) {
                child = z;
                break;
            }
        }
        if (!child)
            return ubifs_zn_dirty(zn) ? zn : nullptr;
        zn = child;
    }
}

// Post-order successor of zn: the deepest first dirty znode under the next dirty sibling, or the
// parent once no dirty sibling is left. Null means zn was the root, which comes last.
znode *next_dirty(znode *zn)
{
    znode *parent = zn->parent;
    if (!parent)
        return nullptr;
    for (int n = zn->iip + 1; n < parent->child_cnt; n++) {
        znode *z = parent->zbranch[n].znode;
        if (z && ubifs_zn_dirty(z))
            return first_dirty(z);
    }
    // Returned without testing its dirty flag, since a dirty child implies a dirty parent.
    return parent;
}

// The ring of dirty znodes through cnext; returns the member count.
int ring_build(ubifs_fs_info *c)
{
    // For a dirty root over two dirty leaves A and B the ring is A, B, root and back to A, with a
    // count of 3. A lone dirty root points to itself. Walkers therefore detect the end by cnext ==
    // commit_list, not by null.
    znode *zn = first_dirty(c->zroot.znode);
    c->commit_list = zn;
    c->layout_next = zn;
    if (!zn)
        return 0;
    int cnt = 0;
    for (;;) {
        // A member still marked ZN_COW would belong to a commit that has not finished, and
        // relinking its cnext would break that ring.
        ubifs_assert(c, !ubifs_zn_cow(zn));
        __atomic_fetch_or(&zn->flags, 1UL << ZN_COW, __ATOMIC_RELAXED);
        zn->first_key_moved = 0;
        if (zn->parent) {
            // Parent and slot are recorded as they stand now, so that set_position() can find the
            // branch that refers to this member. A null commit_parent stands for the root, whose
            // branch is c->zroot.
            zn->commit_parent = zn->parent;
            zn->commit_iip = zn->iip;
        } else {
            zn->commit_parent = nullptr;
            zn->commit_iip = 0;
        }
        cnt++;
        znode *next = next_dirty(zn);
        if (!next) {
            zn->cnext = c->commit_list;
            break;
        }
        zn->cnext = next;
        zn = next;
    }
    ubifs_assert(c, cnt == atomic_read(&c->dirty_zn_cnt));
    return cnt;
}

// Empty LEBs for n nodes beyond what fits behind the index head.
int lebs_needed(const ubifs_fs_info *c, int n)
{
    // Counts with the largest node size, so the result errs on the high side. With leb_size
    // 126976, ihead_offs 124928 and a maximum of 192, ten nodes fit behind the head and 661 in an
    // empty LEB; for n = 700, 690 remain and need 2 LEBs.
    int behind = (c->leb_size - c->ihead_offs) / c->max_idx_node_sz;
    n -= behind;
    if (n <= 0)
        return 0;
    int per_leb = c->leb_size / c->max_idx_node_sz;
    return (n + per_leb - 1) / per_leb;
}

int lebs_reserve(ubifs_fs_info *c, int cnt)
{
    c->ileb_cnt = lebs_needed(c, cnt);
    c->ileb_nxt = 0;
    if (!c->ileb_cnt)
        return 0;
    c->ilebs = static_cast<int *>(kmalloc_array(c->ileb_cnt, sizeof(int), GFP_NOFS));
    if (!c->ilebs)
        return -ENOMEM;
    for (int i = 0; i < c->ileb_cnt; i++) {
        // A failure here keeps the LEBs already picked. On -ENOSPC gap_layout() goes on with that
        // smaller ileb_cnt and has to place only what those LEBs cannot hold.
        int lnum = ubifs_pick_idx_leb(c);
        if (lnum < 0) {
            // The ones taken so far go back with the unused remainder.
            c->ileb_cnt = i;
            return lnum;
        }
        c->ilebs[i] = lnum;
    }
    return 0;
}

// Records the position in the znode and in the branch pointing to it. As children come before
// parents in the ring, a parent's node is built only after its dirty children's branches hold
// their new positions. The index size grows by the rounded length.
void set_position(ubifs_fs_info *c, znode *zn, int lnum, int offs, int len)
{
    zn->lnum = lnum;
    zn->offs = offs;
    zn->len = len;
    zbranch *zbr = zn->commit_parent ? &zn->commit_parent->zbranch[zn->commit_iip] : &c->zroot;
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
    c->calc_idx_sz += ALIGN(len, 8);
}

// Algorithm of the normal layout: members from layout_next at the index
// head, then in the reserved LEBs, in write units of buf_len.
int layout_at_head(ubifs_fs_info *c)
{
    // Null when the gaps took the whole ring; the planned head is then the present one. Otherwise
    // layout_next stays where it is, because the second phase starts writing from that same
    // member.
    znode *zn = c->layout_next;
    c->planned_ihead_lnum = c->ihead_lnum;
    c->planned_ihead_offs = c->ihead_offs;
    if (!zn)
        return 0;
    int buf_len = ALIGN(c->max_idx_node_sz, c->min_io_size);
    int lnum = c->ihead_lnum, buf_offs = c->ihead_offs;
    int used = 0, avail = buf_len;
    // With no room for even the first node behind the head, lnum = -1 makes the loop start in a
    // reserved LEB.
    if (buf_offs + idx_node_len(c, zn->child_cnt) > c->leb_size)
        lnum = -1;
    // Dry run of the write loop in ubifs_idx_commit_end(). Both must make the same choices about
    // buffer fill, padding and LEB changes, or the position check there fails; change them
    // together.
    for (;;) {
        int len = idx_node_len(c, zn->child_cnt);
        if (lnum == -1) {
            if (c->ileb_nxt >= c->ileb_cnt) {
                ubifs_err(c, "out of space");
                return -ENOSPC;
            }
            lnum = c->ilebs[c->ileb_nxt++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        set_position(c, zn, lnum, buf_offs + used, len);
        atomic_dec(&c->dirty_zn_cnt);
        int wlen = used + len;
        used += ALIGN(len, 8);
        avail -= ALIGN(len, 8);

        znode *next = zn->cnext == c->commit_list ? nullptr : zn->cnext;
        int next_len = next ? idx_node_len(c, next->child_cnt) : 0;
        int blen;
        if (next && buf_offs + used + next_len <= c->leb_size) {
            if (avail > 0) {
                zn = next;
                continue;
            }
            // The buffer is full and more follows in this LEB, so exactly buf_len goes out and the
            // excess stays. With buf_len 2048 and nodes of 192, the eleventh brings used to 2112;
            // 2048 are written and 64 carried over, so the next node lands at buf_offs + 64.
            blen = buf_len;
        } else {
            // Last write in this LEB, either because the ring ends or because the next node does
            // not fit. It is rounded up to the minimum I/O unit, and blen - used is accounted as
            // dirt: a single 188-byte node in a 2048-byte unit leaves 1856.
            blen = ALIGN(wlen, c->min_io_size);
        }
        buf_offs += blen;
        if (next) {
            if (buf_offs + next_len > c->leb_size) {
                int err = ubifs_lprops_update_one(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
                if (err)
                    return err;
                lnum = -1;
            }
            used -= blen;
            // Padding made the write longer than the nodes in it, so nothing is carried over.
            if (used < 0)
                used = 0;
            avail = buf_len - used;
            zn = next;
            continue;
        }
        int err = ubifs_lprops_update_one(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
        if (err)
            return err;
        break;
    }
    // The second phase must end at exactly this position before it moves the real head there.
    c->planned_ihead_lnum = lnum;
    c->planned_ihead_offs = buf_offs;
    ubifs_assert(c, atomic_read(&c->dirty_zn_cnt) == 0);
    return 0;
}

// Builds zn's index node at buf; -EINVAL for a branch with no position.
int idx_node_build(ubifs_fs_info *c, znode *zn, void *buf)
{
    // Runs in the first phase for gap nodes and in the second for the rest. The second runs
    // without tnc_mutex, so it depends on ZN_COW keeping the znode's contents unchanged.
    auto *idx = static_cast<ubifs_idx_node *>(buf);
    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = cpu_to_le16(static_cast<u16>(zn->child_cnt));
    idx->level = cpu_to_le16(static_cast<u16>(zn->level));
    u8 *p = idx->branches;
    int br_len = UBIFS_BRANCH_SZ + c->key_len + c->hash_len;
    for (int i = 0; i < zn->child_cnt; i++, p += br_len) {
        const zbranch *zbr = &zn->zbranch[i];
        auto *br = reinterpret_cast<ubifs_branch *>(p);
        memset(br, 0, br_len);
        key_write(&zbr->key, br->key);
        br->lnum = cpu_to_le32(static_cast<u32>(zbr->lnum));
        br->offs = cpu_to_le32(static_cast<u32>(zbr->offs));
        br->len = cpu_to_le32(static_cast<u32>(zbr->len));
        // LEB 0 holds the superblock, so a zero lnum cannot refer to a node; it or a zero length
        // means the child was never given a position.
        if (!zbr->lnum || !zbr->len) {
            ubifs_err(c, "bad ref in znode");
            ubifs_znode_dump(c, zn);
            if (zn->level && zbr->znode)
                ubifs_znode_dump(c, zbr->znode);
            return -EINVAL;
        }
    }
    int len = idx_node_len(c, zn->child_cnt);
    ubifs_node_prepare(c, idx, len, 0);
    return 0;
}

// Looks up a position in the tree ordered by LEB, then by offset. A hit means the last committed
// index may still refer to that node, so its space must not be overwritten.
bool in_old_idx(const ubifs_fs_info *c, int lnum, int offs)
{
    const rb_node *p = c->old_idx_tree.rb_node;
    while (p) {
        auto *o = rb_entry(p, ubifs_old_idx_pos, rb);
        if (lnum != o->lnum)
            p = lnum < o->lnum ? p->rb_left : p->rb_right;
        else if (offs != o->offs)
            p = offs < o->offs ? p->rb_left : p->rb_right;
        else
            return true;
    }
    return false;
}

// Places members from layout_next into one gap of the LEB being rebuilt
// and builds their nodes there; returns how many were placed.
int gap_fill(ubifs_fs_info *c, int lnum, int gap_start, int gap_end, int *dirt)
{
    ubifs_assert(c, (gap_end & 7) == 0);
    ubifs_assert(c, gap_end >= gap_start);
    if (gap_end == gap_start)
        return 0;
    u8 *buf = static_cast<u8 *>(c->ileb_buf);
    int pos = gap_start, written = 0;
    while (c->layout_next) {
        znode *zn = c->layout_next;
        int len = idx_node_len(c, zn->child_cnt);
        // Since pos and gap_end are multiples of 8, a length below the remaining space still fits
        // after rounding: 84 bytes in a gap of 88 take all 88. The ring order is kept, so a member
        // that does not fit ends the filling even if a later one would fit.
        if (len >= gap_end - pos)
            break;
        int err = idx_node_build(c, zn, buf + pos);
        if (err)
            return err;
        // The committed position is in use until this commit ends.
        err = ubifs_old_idx_add_znode(c, zn);
        set_position(c, zn, lnum, pos, len);
        atomic_dec(&c->dirty_zn_cnt);
        ubifs_assert(c, ubifs_zn_dirty(zn));
        ubifs_assert(c, ubifs_zn_cow(zn));
        // ZN_DIRTY goes first, and the release order makes sure that whoever sees ZN_COW cleared
        // also sees ZN_DIRTY cleared. In the reverse order the znode could pass for a dirty one
        // that needs no copy, though its node is already built.
        __atomic_fetch_and(&zn->flags, ~(1UL << ZN_DIRTY), __ATOMIC_RELEASE);
        __atomic_fetch_and(&zn->flags, ~(1UL << ZN_COW), __ATOMIC_RELEASE);
        pos += ALIGN(len, 8);
        written++;
        c->layout_next = zn->cnext == c->commit_list ? nullptr : zn->cnext;
        // The error from recording the old position waits until position, counter, flags and
        // layout_next agree again.
        if (err)
            return err;
    }
    int pad_end = gap_end;
    // In the last gap only the current I/O unit is padded and the remainder stays free. With pos
    // 5000 and a unit of 2048, ileb_len becomes 6144 and 1144 bytes are dirt. An inner gap is
    // padded to its end, up to the next kept node.
    if (gap_end == c->leb_size) {
        c->ileb_len = ALIGN(pos, c->min_io_size);
        pad_end = c->ileb_len;
    }
    ubifs_pad_gap(c, buf + pos, pad_end - pos);
    *dirt += pad_end - pos;
    return written;
}

// One index LEB with much obsolete space rebuilt around the nodes still in
// use; returns the nodes placed in it.
int gap_leb_layout(ubifs_fs_info *c, int *p)
{
    int lnum = ubifs_pick_dirty_idx_leb(c);
    if (lnum < 0)
        return lnum;
    *p = lnum;
    c->ileb_len = 0;
    // The scan fills ileb_buf with the LEB's contents. Kept nodes remain at their offsets there
    // while gap_fill() overwrites only the space between them, so existing references to them stay
    // valid.
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->ileb_buf, 0);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));
    int gap_start = 0, dirt = 0, total = 0, err;
    ubifs_scanned_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        ubifs_assert(c, snod->type == UBIFS_IDX_NODE);
        auto *idx = static_cast<ubifs_idx_node *>(snod->node);
        ubifs_key key;
        // The first branch's key, together with the level and position, identifies the node for
        // the lookup in the tree.
        key_read(idx->branches + UBIFS_BRANCH_SZ, &key);
        int level = le16_to_cpu(idx->level);
        int in_use = ubifs_tnc_index_node_state(c, &key, level, lnum, snod->offs);
        if (in_use < 0) {
            ubifs_scan_free(sleb);
            return in_use;
        }
        bool old = !in_use && in_old_idx(c, lnum, snod->offs);
        // Skipping leaves gap_start alone, so neighbouring obsolete nodes merge into one gap. With
        // kept nodes at 0 and 384, each 188 long, and an obsolete one at 192, the gap runs from
        // 192 to 384.
        if (!in_use && !old)
            continue;
        // Rewritten or superseded by this commit: obsolete once it ends.
        if (in_use == 1 || old)
            dirt += ALIGN(snod->len, 8);
        int placed = gap_fill(c, lnum, gap_start, snod->offs, &dirt);
        if (placed < 0) {
            ubifs_scan_free(sleb);
            return placed;
        }
        total += placed;
        gap_start = ALIGN(snod->offs + snod->len, 8);
    }
    ubifs_scan_free(sleb);
    // Needed when the last kept node reaches the end of the LEB: gap_fill() then returns at once
    // for the empty gap and does not set ileb_len.
    c->ileb_len = c->leb_size;
    int placed = gap_fill(c, lnum, gap_start, c->leb_size, &dirt);
    if (placed < 0)
        return placed;
    total += placed;
    // Nothing was placed, so the LEB is not rewritten. Its properties are corrected only if they
    // describe it as wholly free.
    if (!total) {
        ubifs_leb_props lp;
        err = ubifs_lprops_read_one(c, lnum, &lp);
        if (!err && lp.free == c->leb_size)
            err = ubifs_lprops_change_one(c, lnum, c->leb_size - c->ileb_len, dirt, 0, 0, 0);
        return err ? err : 0;
    }
    err = ubifs_lprops_change_one(c, lnum, c->leb_size - c->ileb_len, dirt, 0, 0, 0);
    if (!err)
        err = ubifs_change_leb(c, lnum, c->ileb_buf, c->ileb_len);
    return err ? err : total;
}

// Without enough empty LEBs, obsolete space of index LEBs takes the nodes.
int gap_layout(ubifs_fs_info *c, int cnt)
{
    // One slot more than the known index LEBs leaves room for the closing -1.
    int known = c->lst.idx_lebs, p = 0, needed;
    c->gap_lebs = static_cast<int *>(kmalloc_array(known + 1, sizeof(int), GFP_NOFS));
    if (!c->gap_lebs)
        return -ENOMEM;
    do {
        ubifs_assert(c, p < c->lst.idx_lebs);
        int written = gap_leb_layout(c, &c->gap_lebs[p]);
        if (written < 0) {
            if (written != -ENOSPC) {
                kfree(c->gap_lebs);
                c->gap_lebs = nullptr;
                return written;
            }
            if (!ubifs_dbg_is_chk_index(c)) {
                ubifs_warn(c, "out of space");
                ubifs_dump_budget_info(c, &c->bi);
                ubifs_dump_all_leb_props(c);
            }
            // Running out of index LEBs is not fatal here. layout_at_head() still tries with the
            // reserved LEBs and reports -ENOSPC itself if they do not suffice.
            break;
        }
        p++;
        cnt -= written;
        // Rebuilding stops as soon as the reserved LEBs can hold the rest. In the example at
        // lebs_needed(), with one LEB reserved, placing 40 of the 700 nodes is enough: 660 less
        // the 10 behind the head fit in one LEB.
        needed = lebs_needed(c, cnt);
        if (needed > c->ileb_cnt && p >= known && known < c->lst.idx_lebs) {
            known = c->lst.idx_lebs;
            int *grown = static_cast<int *>(krealloc(c->gap_lebs, (known + 1) * sizeof(int), GFP_NOFS));
            if (!grown) {
                kfree(c->gap_lebs);
                c->gap_lebs = nullptr;
                return -ENOMEM;
            }
            c->gap_lebs = grown;
        }
    } while (needed > c->ileb_cnt && p < known);
    // Ends the list for ubifs_idx_commit_end(); after -ENOSPC it also overwrites a slot that may
    // have been filled for the failed LEB.
    c->gap_lebs[p] = -1;
    return 0;
}

// Drops only the list of reserved LEBs. The znodes are unlinked separately at the end of the
// second phase.
void ring_release(ubifs_fs_info *c)
{
    kfree(c->ilebs);
    c->ilebs = nullptr;
    c->ileb_cnt = c->ileb_nxt = 0;
}

} // namespace

// First phase. On success zroot receives the root position of the new index, although the nodes
// outside the gaps are not written yet; ubifs_idx_commit_end() must follow to write them and
// dissolve the ring.
int ubifs_idx_commit_start(ubifs_fs_info *c, zbranch *zroot)
{
    // The index check walks the tree, which tnc_mutex guards.
    mutex_lock(&c->tnc_mutex);
    int err = ubifs_check_tnc(c, 1);
    if (err) {
        mutex_unlock(&c->tnc_mutex);
        return err;
    }
    int cnt = ring_build(c);
    if (!cnt) {
        // Nothing dirty: the committed root stays.
        *zroot = c->zroot;
        mutex_unlock(&c->tnc_mutex);
        ubifs_old_idx_destroy(c);
        goto sizes;
    }
    err = lebs_reserve(c, cnt);
    // The self-check exercises the gap layout one commit in eight.
    if (err == -ENOSPC || (!err && ubifs_dbg_is_chk_index(c) && !(prandom_u32() & 7)))
        err = gap_layout(c, cnt);
    if (!err)
        err = layout_at_head(c);
    if (err) {
        int err1 = ubifs_idx_lebs_give_back(c);
        (void)err1;
        ring_release(c);
        mutex_unlock(&c->tnc_mutex);
        return err;
    }
    // The layout may have used fewer LEBs than reserved, as the estimate assumed nodes of the
    // largest size.
    err = ubifs_idx_lebs_give_back(c);
    ubifs_old_idx_destroy(c);
    *zroot = c->zroot;
    // The root branch is copied before the unlock, because tree changes made afterwards belong to
    // the next commit.
    mutex_unlock(&c->tnc_mutex);
    if (err)
        return err;
    err = ubifs_dirty_idx_snapshot_take(c);
    if (err)
        return err;
sizes:
    ubifs_assert(c, c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    // Each ring member has its position by now, so calc_idx_sz already describes the new index and
    // the budget switches to it before the nodes are written.
    c->bi.old_idx_sz = static_cast<unsigned long long>(c->calc_idx_sz);
    c->bi.uncommitted_idx = 0;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    return 0;
}

// Second phase. It writes the members the gaps did not take, moves the index head and dissolves
// the ring. tnc_mutex is held only for the last step, so the tree stays usable during the writes.
int ubifs_idx_commit_end(ubifs_fs_info *c)
{
    if (!c->commit_list)
        return 0;
    int err = 0;
    if (c->gap_lebs) {
        // LPROPS_NC leaves free and dirty space as the layout recorded them; only the LPROPS_TAKEN
        // flag is dropped.
        for (int i = 0; c->gap_lebs[i] != -1 && !err; i++)
            err = ubifs_lprops_change_one(c, c->gap_lebs[i], LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        kfree(c->gap_lebs);
        c->gap_lebs = nullptr;
        if (err)
            return err;
    }
    int buf_len = ALIGN(c->max_idx_node_sz, c->min_io_size);
    u8 *buf = static_cast<u8 *>(c->idx_write_buf);
    int lnum = c->ihead_lnum, buf_offs = c->ihead_offs;
    int used = 0, avail = buf_len;
    znode *zn = c->layout_next;
    if (!zn)
        goto ring_end;
    // The reserved LEBs are used again in the order the layout took them.
    c->ileb_nxt = 0;
    if (buf_offs + idx_node_len(c, zn->child_cnt) > c->leb_size) {
        err = ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err)
            return err;
        lnum = -1;
    }
    for (;;) {
        cond_resched();
        int len = idx_node_len(c, zn->child_cnt);
        // Building before the LEB change below is sound because used is already 0 whenever lnum is
        // -1. A node may start just below buf_len and run past it, so the buffer has to be larger
        // than buf_len.
        err = idx_node_build(c, zn, buf + used);
        if (err)
            return err;
        if (lnum == -1) {
            lnum = c->ilebs[c->ileb_nxt++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        if (lnum != zn->lnum || buf_offs + used != zn->offs || len != zn->len) {
            ubifs_err(c, "inconsistent znode posn");
            return -EINVAL;
        }
        // The link is read before the flags are cleared, and zn is not touched afterwards in this
        // loop. The next member still carries ZN_COW, so its child_cnt is stable.
        znode *next = zn->cnext == c->commit_list ? nullptr : zn->cnext;
        // From here the member belongs to the journal again.
        __atomic_fetch_and(&zn->flags, ~(1UL << ZN_DIRTY), __ATOMIC_RELEASE);
        __atomic_fetch_and(&zn->flags, ~(1UL << ZN_COW), __ATOMIC_RELEASE);

        int wlen = used + len;
        used += ALIGN(len, 8);
        avail -= ALIGN(len, 8);
        int next_len = next ? idx_node_len(c, next->child_cnt) : 0;
        int nxt_offs = buf_offs + used + next_len;
        int blen;
        if (next && nxt_offs <= c->leb_size) {
            if (avail > 0) {
                zn = next;
                continue;
            }
            blen = buf_len;
        } else {
            wlen = ALIGN(wlen, 8);
            blen = ALIGN(wlen, c->min_io_size);
            ubifs_pad_gap(c, buf + wlen, blen - wlen);
        }
        // The node was built as a copy in buf, so the journal may already be changing the znode
        // while this write runs.
        err = ubifs_write_leb(c, lnum, buf, buf_offs, blen);
        if (err)
            return err;
        buf_offs += blen;
        if (!next)
            break;
        if (nxt_offs > c->leb_size) {
            err = ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
            if (err)
                return err;
            lnum = -1;
        }
        used -= blen;
        if (used < 0)
            used = 0;
        avail = buf_len - used;
        // Moves the part beyond this write to the front, 64 bytes in the example at
        // layout_at_head(), where it opens the next write.
        memmove(buf, buf + blen, used);
        zn = next;
    }
    if (lnum != c->planned_ihead_lnum || buf_offs != c->planned_ihead_offs) {
        ubifs_err(c, "inconsistent ihead");
        return -EINVAL;
    }
    c->ihead_lnum = lnum;
    c->ihead_offs = buf_offs;

ring_end:
    // Covers all ring members, including those placed in gaps. They count as clean only from here,
    // though the dirty counter dropped during layout.
    mutex_lock(&c->tnc_mutex);
    zn = c->commit_list;
    do {
        znode *next = zn->cnext;
        // Obsolete members are freed only now because the ring ran through them; next is fetched
        // before the kfree.
        if (ubifs_zn_obsolete(zn)) {
            kfree(zn);
        } else {
            zn->cnext = nullptr;
            atomic_inc(&c->clean_zn_cnt);
            atomic_inc(&ubifs_global_clean_zn_cnt);
        }
        zn = next;
    } while (zn != c->commit_list);
    c->commit_list = nullptr;
    c->layout_next = nullptr;
    mutex_unlock(&c->tnc_mutex);
    ring_release(c);
    return 0;
}
