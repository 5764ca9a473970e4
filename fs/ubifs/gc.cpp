// Garbage collection's part in every commit: freeable data LEBs are
// unmapped at commit start, freeable index LEBs wait on idx_gc until the
// commit that no longer uses their nodes ends.
#include "ubifs.h"
#include <morvu/slab.h>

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
        c->idx_gc_cnt -= 1;
        list_del(&rec->list);
        kfree(rec);
    }
}
