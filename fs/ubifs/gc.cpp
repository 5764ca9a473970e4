// Garbage collection: the nodes a dirty LEB still holds move to the GC
// head, the index is re-pointed to the copies, and the LEB is unmapped.
// Index LEBs are not copied: their nodes are dirtied for the next commit,
// and the LEB waits on idx_gc until that commit ends. The collector holds
// the GC head's io_mutex throughout and is entered with commit_sem held
// for reading.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/list_sort.h>
#include <morvu/sched.h>

namespace {

// LEB_FREED can be used at once, LEB_FREED_IDX must wait for a commit, and LEB_RETAINED has become
// the reserve in c->gc_lnum. None is negative, which leaves negative results for error codes.
enum { LEB_FREED, LEB_FREED_IDX, LEB_RETAINED };

ubifs_write_buffer *gc_wbuf(ubifs_fs_info *c) { return &c->journal_heads[UBIFS_GC_HEAD].wbuf; }

// Every head except the GC head, flushed.
int gc_sync_wbufs(ubifs_fs_info *c)
{
    for (int i = 0; i < c->jhead_cnt; i++) {
        // The collector already holds the GC head's io_mutex, so locking it again here would
        // deadlock. That buffer is flushed separately.
        if (i == UBIFS_GC_HEAD)
            continue;
        ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
        mutex_lock(&wbuf->io_mutex);
        int err = ubifs_wbuf_flush(wbuf);
        mutex_unlock(&wbuf->io_mutex);
        if (err)
            return err;
    }
    return 0;
}

// The GC head moves into the reserve; a new reserve comes from the next
// LEB this collector empties.
int gc_head_switch(ubifs_fs_info *c)
{
    ubifs_write_buffer *wbuf = gc_wbuf(c);
    int gc_lnum = c->gc_lnum;
    ubifs_assert(c, gc_lnum != -1);
    // The flush must come first: the buffer may hold the only other copies of nodes whose
    // originals still lie in gc_lnum, and the unmap destroys those.
    int err = ubifs_wbuf_flush(wbuf);
    if (!err)
        err = ubifs_unmap_leb(c, gc_lnum);
    // The log must name the LEB before nodes are written to it, or a replay after an unclean stop
    // would not look there.
    if (!err)
        err = ubifs_log_ref_bud(c, UBIFS_GC_HEAD, gc_lnum, 0);
    if (err)
        return err;
    c->gc_lnum = -1;
    return ubifs_wbuf_position(wbuf, gc_lnum, 0);
}

// Sorting by inode number and then block puts the blocks of a file next to each other in the new
// LEB, where they can be read in sequence.
int gc_data_cmp(void *, const list_head *a, const list_head *b)
{
    if (a == b)
        return 0;
    cond_resched();
    auto *sa = list_entry(a, ubifs_scanned_node, list);
    auto *sb = list_entry(b, ubifs_scanned_node, list);
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib)
        return ia > ib ? 1 : -1;
    u32 ba = key_block(&sa->key), bb = key_block(&sb->key);
    if (ba != bb)
        return ba > bb ? 1 : -1;
    return 0;
}

// For inode nodes a of length 160 and b of length 300 the result is 140, so b goes first.
// gc_move_nodes relies on this order when it stops early.
int gc_nondata_cmp(void *, const list_head *a, const list_head *b)
{
    if (a == b)
        return 0;
    cond_resched();
    auto *sa = list_entry(a, ubifs_scanned_node, list);
    auto *sb = list_entry(b, ubifs_scanned_node, list);
    bool ino_a = sa->type == UBIFS_INO_NODE, ino_b = sb->type == UBIFS_INO_NODE;
    // Inode nodes first, longer ones before shorter.
    if (ino_a && ino_b)
        return sb->len - sa->len;
    if (ino_a)
        return -1;
    if (ino_b)
        return 1;
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib)
        return ia > ib ? 1 : -1;
    u32 ha = key_hash(&sa->key), hb = key_hash(&sb->key);
    if (ha != hb)
        return ha > hb ? 1 : -1;
    return 0;
}

int gc_move_node(ubifs_fs_info *c, ubifs_scanned_leb *sleb, ubifs_scanned_node *snod, ubifs_write_buffer *wbuf)
{
    // The target is worked out before the append, which advances the buffer: offs 4096 and used
    // 200 place the copy at 4296.
    int new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_append(wbuf, snod->node, snod->len);
    if (err)
        return err;
    err = ubifs_tnc_move_leaf(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
    // The node leaves the list even if re-pointing failed. After a failed append it stays listed,
    // and ubifs_scan_free releases it.
    list_del(&snod->list);
    kfree(snod);
    return err;
}

int gc_move_nodes(ubifs_fs_info *c, ubifs_scanned_leb *sleb)
{
    ubifs_write_buffer *wbuf = gc_wbuf(c);
    int err;
    if (wbuf->lnum == -1) {
        err = gc_head_switch(c);
        if (err)
            return err;
    }

    LIST_HEAD(nondata);
    // Ends up as the length of the shortest live node; with less room than this, no remaining node
    // can fit.
    int min = INT_MAX;
    ubifs_scanned_node *snod, *tmp;
    list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
        ubifs_assert(c, snod->type == UBIFS_INO_NODE || snod->type == UBIFS_DATA_NODE ||
                            snod->type == UBIFS_DENT_NODE || snod->type == UBIFS_XENT_NODE ||
                            snod->type == UBIFS_TRUN_NODE || snod->type == UBIFS_AUTH_NODE);
        // The index has no entry for these two types, so there is nothing to re-point and they are
        // dropped uncopied.
        if (snod->type == UBIFS_TRUN_NODE || snod->type == UBIFS_AUTH_NODE) {
            list_del(&snod->list);
            kfree(snod);
            continue;
        }
        int kt = key_type(&snod->key);
        ubifs_assert(c, kt == UBIFS_INO_KEY || kt == UBIFS_DATA_KEY || kt == UBIFS_DENT_KEY || kt == UBIFS_XENT_KEY);
        // A node the index no longer refers to at this very place is dead. Leaving it behind is
        // what gains space.
        err = ubifs_tnc_node_is_live(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
        if (err < 0)
            goto out;
        if (!err) {
            list_del(&snod->list);
            kfree(snod);
            continue;
        }
        if (snod->len < min)
            min = snod->len;
        if (kt != UBIFS_DATA_KEY)
            list_move_tail(&snod->list, &nondata);
    }
    list_sort(nullptr, &sleb->nodes, gc_data_cmp);
    list_sort(nullptr, &nondata, gc_nondata_cmp);
    err = ubifs_check_data_nodes_order(c, &sleb->nodes);
    if (!err)
        err = ubifs_check_nondata_nodes_order(c, &nondata);
    if (err)
        goto out;

    // Each pass fills the current LEB before switching. One switch is enough, since the nodes of a
    // single LEB fit in one fresh LEB; a second would find no reserve and trip the assertion in
    // gc_head_switch.
    for (;;) {
        // Data nodes are never skipped: the first that does not fit waits.
        list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
            if (snod->len > c->leb_size - wbuf->offs - wbuf->used)
                break;
            err = gc_move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }
        list_for_each_entry_safe(snod, tmp, &nondata, list) {
            // With leb_size 1000, offs 600 and used 250 there are 150 bytes left; if the shortest
            // node has 160, the walk ends here.
            int avail = c->leb_size - wbuf->offs - wbuf->used;
            if (avail < min)
                break;
            if (snod->len > avail) {
                // Entries and bare inodes are the smallest: nothing later fits.
                if (key_type(&snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ)
                    break;
                continue;
            }
            err = gc_move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }
        if (list_empty(&sleb->nodes) && list_empty(&nondata))
            return 0;
        err = gc_head_switch(c);
        if (err)
            goto out;
    }
out:
    // The nondata list head is on the stack, so nodes left on it would leak. Back on sleb they are
    // released by ubifs_scan_free.
    list_splice_tail(&nondata, &sleb->nodes);
    return err;
}

void gc_seq_advance(ubifs_fs_info *c, int lnum)
{
    // Readers without a lock see the LEB before the count.
    __atomic_store_n(&c->gced_lnum, lnum, __ATOMIC_RELEASE);
    __atomic_fetch_add(&c->gc_seq, 1, __ATOMIC_RELEASE);
}

} // namespace

int ubifs_gc_leb(ubifs_fs_info *c, const ubifs_leb_props *lp)
{
    ubifs_write_buffer *wbuf = gc_wbuf(c);
    int lnum = lp->lnum, err;
    ubifs_assert(c, c->gc_lnum != -1 || wbuf->offs + wbuf->used == 0 || c->need_recovery);
    ubifs_assert(c, c->gc_lnum != lnum);
    ubifs_assert(c, wbuf->lnum != lnum);

    if (lp->free + lp->dirty == c->leb_size) {
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
        // A node still buffered in another head may be what made this LEB's contents obsolete.
        // Unmapping before it reaches the flash could lose both versions in a power cut.
        if (lp->free != c->leb_size) {
            err = gc_sync_wbufs(c);
            if (err)
                return err;
            err = ubifs_lprops_change_one(c, lnum, c->leb_size, 0, 0, 0, 0);
            if (err)
                return err;
        }
        err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            return LEB_RETAINED;
        }
        return LEB_FREED;
    }

    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));
    ubifs_assert(c, !list_empty(&sleb->nodes));
    auto *snod = list_first_entry(&sleb->nodes, ubifs_scanned_node, list);

    if (snod->type == UBIFS_IDX_NODE) {
        // Allocated before any node is dirtied, so that running out of memory leaves the index
        // untouched.
        auto *rec = static_cast<ubifs_gc_idx_record *>(kmalloc(sizeof(ubifs_gc_idx_record), GFP_NOFS));
        if (!rec) {
            err = -ENOMEM;
            goto out;
        }
        list_for_each_entry(snod, &sleb->nodes, list) {
            ubifs_assert(c, snod->type == UBIFS_IDX_NODE);
            auto *idx = static_cast<ubifs_idx_node *>(snod->node);
            ubifs_key key;
            // An index node is found again by the key of its first branch together with its level
            // and position.
            key_read(idx->branches + UBIFS_BRANCH_SZ, &key);
            int level = le16_to_cpu(idx->level);
            err = ubifs_tnc_dirty_index_node(c, &key, level, lnum, snod->offs);
            if (err) {
                kfree(rec);
                goto out;
            }
        }
        rec->lnum = lnum;
        // Stays 0 until ubifs_gc_commit_start raises it, so that ubifs_gc_commit_end passes over a
        // LEB collected after the commit it is finishing had begun.
        rec->unmap = 0;
        list_add(&rec->list, &c->idx_gc);
        // Stays taken: usable only after the next commit.
        err = ubifs_lprops_change_one(c, lnum, c->leb_size, 0, 0, LPROPS_INDEX, 1);
        if (!err)
            err = LEB_FREED_IDX;
        goto out;
    }

    err = gc_move_nodes(c, sleb);
    if (!err)
        err = gc_sync_wbufs(c);
    if (!err)
        err = ubifs_lprops_change_one(c, lnum, c->leb_size, 0, 0, 0, 0);
    // Done on failure as well, because some nodes may already have moved, and before the old LEB
    // is unmapped.
    gc_seq_advance(c, lnum);
    if (err)
        goto out;
    // A retained LEB is not unmapped here, as the copies may still be in the buffer.
    // gc_head_switch, or the end of ubifs_gc_run, flushes first and unmaps then.
    if (c->gc_lnum == -1) {
        c->gc_lnum = lnum;
        err = LEB_RETAINED;
    } else {
        err = ubifs_wbuf_flush(wbuf);
        if (!err)
            err = ubifs_unmap_leb(c, lnum);
        if (!err)
            err = LEB_FREED;
    }
out:
    ubifs_scan_free(sleb);
    return err;
}

int ubifs_gc_run(ubifs_fs_info *c, int anyway)
{
    // The trylock can succeed only if nobody holds commit_sem, which breaks the rule that callers
    // hold it for reading.
    if (down_write_trylock(&c->commit_sem)) {
        up_write(&c->commit_sem);
        ubifs_err(c, "commit lock is not locked!\n");
        ubifs_assert(c, 0);
    }
    ubifs_assert(c, !c->ro_media && !c->ro_mount);
    if (ubifs_commit_gc_should(c))
        return -EAGAIN;

    ubifs_write_buffer *wbuf = gc_wbuf(c);
    mutex_lock(&wbuf->io_mutex);
    if (c->ro_error) {
        mutex_unlock(&wbuf->io_mutex);
        return -EROFS;
    }
    ubifs_assert(c, !wbuf->used);

    int min_space = c->dead_wm, ret = 0, err;
    ubifs_leb_props lp;
    // True while an error exit would have to give the picked LEB back.
    bool victim = false;
    for (int i = 0;; i++) {
        cond_resched();
        if (ubifs_commit_gc_should(c)) {
            ret = -EAGAIN;
            break;
        }
        // From the sixth round on, a waiting index LEB is reason enough to ask for a commit, whose
        // end releases it. -EAGAIN tells the caller to try again afterwards.
        if (i > 4 && !list_empty(&c->idx_gc)) {
            ubifs_commit_require(c);
            ret = -EAGAIN;
            break;
        }
        // Rounds 0 to 32 may run, so a single call handles at most 33 LEBs.
        if (i > 32) {
            ret = -ENOSPC;
            break;
        }
        ret = ubifs_pick_dirty_leb(c, &lp, min_space, anyway ? 0 : 1);
        if (ret)
            break;
        victim = true;
        // A head without a LEB counts as having no room. If 100 bytes were free before and the
        // head then moved to a fresh LEB of 1000 and wrote 300, 700 against 100 is progress.
        int space_before = wbuf->lnum == -1 ? 0 : c->leb_size - wbuf->offs - wbuf->used;
        ret = ubifs_gc_leb(c, &lp);
        if (ret < 0) {
            // Not a failure, so the file system stays writable; but the taken flag must be
            // cleared, or the LEB could not be picked again.
            if (ret == -EAGAIN) {
                err = ubifs_lprops_change_one(c, lp.lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
                if (err)
                    ret = err;
                victim = false;
                break;
            }
            goto out;
        }
        victim = false;
        if (ret == LEB_FREED) {
            ret = lp.lnum;
            break;
        }
        if (ret == LEB_FREED_IDX)
            continue;
        ubifs_assert(c, ret == LEB_RETAINED);
        int space_after = c->leb_size - wbuf->offs - wbuf->used;
        if (space_after > space_before) {
            // Progress: ask for less next time.
            min_space >>= 1;
            if (min_space < c->dead_wm)
                min_space = c->dead_wm;
            continue;
        }
        if (i < 4)
            continue;
        // Stuck: prefer dirtier LEBs.
        min_space <<= 1;
        // The limit stays between the two watermarks: with dead_wm 100 and dark_wm 600, 150 halves
        // to 100 rather than 75, and 400 doubles to 600 rather than 800.
        if (min_space > c->dark_wm)
            min_space = c->dark_wm;
    }
    // Space does exist but is tied up on idx_gc until a commit ends, so the answer becomes a
    // retry.
    if (ret == -ENOSPC && !list_empty(&c->idx_gc)) {
        ubifs_commit_require(c);
        ret = -EAGAIN;
    }
    // The reserve may hold the originals of nodes just copied, so its unmap has to follow the
    // flush. The flush also leaves the buffer empty, as the assertion on the next entry expects.
    err = ubifs_wbuf_flush(wbuf);
    if (!err && c->gc_lnum != -1)
        err = ubifs_unmap_leb(c, c->gc_lnum);
    if (err) {
        ret = err;
        goto out;
    }
    mutex_unlock(&wbuf->io_mutex);
    return ret;

// Reached when collecting or the final flush and unmap failed, so index and flash may disagree;
// hence the switch to read-only mode. Running out of space and retries are ordinary results and
// leave by the other exit.
out:
    ubifs_assert(c, ret < 0);
    ubifs_assert(c, ret != -ENOSPC && ret != -EAGAIN);
    (void)ubifs_wbuf_flush(wbuf);
    ubifs_enter_ro_mode(c, ret);
    mutex_unlock(&wbuf->io_mutex);
    if (victim)
        (void)ubifs_lprops_change_one(c, lp.lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    return ret;
}

int ubifs_gc_commit_start(ubifs_fs_info *c)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    const ubifs_leb_props *lp;
    while ((lp = ubifs_lprops_fast_freeable(c))) {
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
        err = ubifs_unmap_leb(c, lp->lnum);
        if (err)
            goto out;
        // Recording the LEB as fully free takes it out of the freeable category, so the next
        // lookup yields another one and the loop ends.
        lp = ubifs_lprops_change(c, lp, c->leb_size, 0, lp->flags, 0);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
    }

    // Collected before this commit: their nodes are unused once it ends.
    ubifs_gc_idx_record *rec;
    list_for_each_entry(rec, &c->idx_gc, list)
        rec->unmap = 1;

    while ((lp = ubifs_lprops_fast_frdi_idx(c))) {
        rec = static_cast<ubifs_gc_idx_record *>(kmalloc(sizeof(*rec), GFP_NOFS));
        if (!rec) {
            err = -ENOMEM;
            goto out;
        }
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(c, lp->flags & LPROPS_INDEX);
        // These are the flags ubifs_gc_leb leaves on a collected index LEB, so ubifs_gc_commit_end
        // can treat both kinds alike. The index on flash may still refer to the LEB, which is why
        // it is queued and not unmapped.
        int flags = (lp->flags | LPROPS_TAKEN) & ~LPROPS_INDEX;
        lp = ubifs_lprops_change(c, lp, c->leb_size, 0, flags, 1);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            kfree(rec);
            goto out;
        }
        ubifs_assert(c, lp->flags & LPROPS_TAKEN);
        ubifs_assert(c, !(lp->flags & LPROPS_INDEX));
        rec->lnum = lp->lnum;
        rec->unmap = 1;
        list_add(&rec->list, &c->idx_gc);
    }
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

int ubifs_gc_commit_end(ubifs_fs_info *c)
{
    int err = 0;
    ubifs_write_buffer *wbuf = &c->journal_heads[UBIFS_GC_HEAD].wbuf;
    mutex_lock(&wbuf->io_mutex);
    ubifs_gc_idx_record *rec, *tmp;
    list_for_each_entry_safe(rec, tmp, &c->idx_gc, list) {
        if (!rec->unmap)
            continue;
        // Unmapped before the taken flag is cleared, since from then on a picker may choose the
        // LEB. On an error the record stays on the list.
        err = ubifs_unmap_leb(c, rec->lnum);
        if (err)
            break;
        err = ubifs_lprops_change_one(c, rec->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, -1);
        if (err)
            break;
        list_del(&rec->list);
        kfree(rec);
    }
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

// Frees only the record. The LEB is still marked taken and counted in idx_gc_cnt, and the caller
// has to settle both. Records are added at the head, so the newest comes first.
int ubifs_gc_idx_leb_take(ubifs_fs_info *c)
{
    if (list_empty(&c->idx_gc))
        return -ENOSPC;
    auto *rec = list_first_entry(&c->idx_gc, ubifs_gc_idx_record, list);
    int lnum = rec->lnum;
    list_del(&rec->list);
    kfree(rec);
    return lnum;
}

void ubifs_gc_idx_list_free(ubifs_fs_info *c)
{
    while (!list_empty(&c->idx_gc)) {
        auto *rec = list_first_entry(&c->idx_gc, ubifs_gc_idx_record, list);
        // Lowered by hand because no properties are changed here: the LEBs are neither unmapped
        // nor released.
        c->idx_gc_cnt -= 1;
        list_del(&rec->list);
        kfree(rec);
    }
}
