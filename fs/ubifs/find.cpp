// Choosing LEBs for the journal heads, garbage collection and the index
// commit: the category containers first, a scan of the LEB properties
// tree only when they offer nothing.
#include "ubifs.h"
#include <morvu/sort.h>

namespace {

// Carries the request into a scan callback and the answer back: callbacks read the limits and set
// lnum when they accept a LEB. idx_cb and dirty_idx_cb touch lnum alone, so their callers fill the
// rest with zeros.
struct scan_data {
    int min_space;
    int pick_free;
    int lnum;
    int exclude_index;
};

// Clamped at zero, since the index may already fill more LEBs than its minimum: min_idx_lebs 10
// and idx_lebs 7 give 3, while 7 and 10 give 0.
int reserved_idx_lebs(const ubifs_fs_info *c)
{
    int r = c->bi.min_idx_lebs - c->lst.idx_lebs;
    return r > 0 ? r : 0;
}

// The sum includes LEBs waiting on idx_gc, which cannot be written yet, so a positive result does
// not promise an empty LEB right now. Callers must still cope with a null from the fast lookups.
int usable_lebs(const ubifs_fs_info *c)
{
    return c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
}

bool worth_keeping(ubifs_fs_info *c, const ubifs_leb_props *lp)
{
    int cat = lp->flags & LPROPS_CAT_MASK;
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE: {
        // The heap categories count from 1 and the array from 0, hence the subtraction here and
        // wherever a heap is chosen by its LPROPS_ constant. A full heap still lets a record stay
        // if its reclaimable space reaches dark_wm.
        const ubifs_lprops_heap *heap = &c->lprops_heaps[cat - 1];
        return heap->cnt < heap->capacity || lp->free + lp->dirty >= c->dark_wm;
    }
    case LPROPS_EMPTY:
        // With 5 empty, 2 freeable and 1 taken the sum is 6, so the record is kept if lsave_cnt is
        // 8 but not if it is 6.
        return c->lst.empty_lebs + c->freeable_cnt - c->lst.taken_empty_lebs < c->lsave_cnt;
    case LPROPS_FREEABLE:
    case LPROPS_FRDI_IDX:
        return true;
    default:
        return false;
    }
}

// The common start of the callbacks: taken LEBs are passed over.
int cb_start(ubifs_fs_info *c, const ubifs_leb_props *lp, int in_tree)
{
    return !in_tree && worth_keeping(c, lp) ? LPT_SCAN_KEEP : LPT_SCAN_CONTINUE;
}

// Asks to keep the record whatever worth_keeping said, because the caller looks this LEB up and
// changes it right after the scan.
int found(scan_data *d, const ubifs_leb_props *lp)
{
    d->lnum = lp->lnum;
    return LPT_SCAN_KEEP | LPT_SCAN_DONE;
}

int dirty_cb(ubifs_fs_info *c, const ubifs_leb_props *lp, int in_tree, void *arg)
{
    auto *d = static_cast<scan_data *>(arg);
    if (lp->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    int ret = cb_start(c, lp, in_tree);
    int spc = lp->free + lp->dirty;
    if (spc < d->min_space || (d->exclude_index && (lp->flags & LPROPS_INDEX)))
        return ret;
    // A LEB without live data qualifies through pick_free alone; others need dead_wm bytes that
    // are really dirty, as moving nodes reclaims no free space. With leb_size 1000 and dead_wm
    // 100, free 600 and dirty 50 is refused despite the sum of 650.
    if ((spc == c->leb_size && d->pick_free) || (spc < c->leb_size && lp->dirty >= c->dead_wm))
        return found(d, lp);
    return ret;
}

int free_cb(ubifs_fs_info *c, const ubifs_leb_props *lp, int in_tree, void *arg)
{
    auto *d = static_cast<scan_data *>(arg);
    if (lp->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    int ret = cb_start(c, lp, in_tree);
    if (lp->flags & LPROPS_INDEX || lp->free < d->min_space)
        return ret;
    if (!d->pick_free && lp->free == c->leb_size)
        return ret;
    // Freeable LEBs are for garbage collection.
    if (lp->free + lp->dirty == c->leb_size && lp->dirty > 0)
        return ret;
    return found(d, lp);
}

int idx_cb(ubifs_fs_info *c, const ubifs_leb_props *lp, int in_tree, void *arg)
{
    auto *d = static_cast<scan_data *>(arg);
    if (lp->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    int ret = cb_start(c, lp, in_tree);
    if (lp->flags & LPROPS_INDEX || lp->free + lp->dirty != c->leb_size)
        return ret;
    return found(d, lp);
}

// Also called directly on records already in memory, with in_tree 1, so that one test serves the
// heap, the lists and the scan.
int dirty_idx_cb(ubifs_fs_info *c, const ubifs_leb_props *lp, int in_tree, void *arg)
{
    auto *d = static_cast<scan_data *>(arg);
    if (lp->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    int ret = cb_start(c, lp, in_tree);
    if (!(lp->flags & LPROPS_INDEX) || lp->free + lp->dirty < c->min_idx_node_sz)
        return ret;
    return found(d, lp);
}

// A scan from after lscan_lnum round to it; the LEB found moves it.
int scan_for(ubifs_fs_info *c, ubifs_lpt_scan_callback cb, scan_data *d)
{
    // Starting from -1 makes the range assertion below trip if a scan reports success without any
    // callback having accepted a LEB.
    d->lnum = -1;
    int err = ubifs_lpt_scan(c, -1, c->lscan_lnum, cb, d);
    if (err)
        return err;
    ubifs_assert(c, d->lnum >= c->main_first && d->lnum < c->leb_cnt);
    c->lscan_lnum = d->lnum;
    return 0;
}

// Flags are added to those already set, never cleared. Callers go on with the returned pointer,
// which can be an error value, and not with the one they passed in.
const ubifs_leb_props *take(ubifs_fs_info *c, const ubifs_leb_props *lp, int free, int dirty, int flags)
{
    return ubifs_lprops_change(c, lp, free, dirty, lp->flags | flags, 0);
}

void unlock_lp(ubifs_fs_info *c)
{
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
}

// The heaps' candidates for garbage collection.
const ubifs_leb_props *dirty_from_heaps(ubifs_fs_info *c, int min_space, int exclude)
{
    const ubifs_leb_props *idx = nullptr, *data = nullptr;
    ubifs_lprops_heap *h = &c->lprops_heaps[LPROPS_DIRTY_IDX - 1];
    // Only the top of each heap is looked at, so a null result means that the tops did not
    // qualify, not that no entry would. An index LEB must also be at least half reclaimable.
    if (!exclude && h->cnt) {
        const ubifs_leb_props *t = h->arr[0];
        if (t->free + t->dirty >= min_space && t->free + t->dirty >= c->half_leb_bytes)
            idx = t;
    }
    h = &c->lprops_heaps[LPROPS_DIRTY - 1];
    if (h->cnt && h->arr[0]->free + h->arr[0]->dirty >= min_space)
        data = h->arr[0];
    if (idx && data)
        return data->free + data->dirty > idx->free + idx->dirty ? data : idx;
    return idx ? idx : data;
}

} // namespace

int ubifs_pick_dirty_leb(ubifs_fs_info *c, ubifs_leb_props *ret_lp, int min_space, int pick_free)
{
    // The value 2 bars index LEBs from the start. With 0 or 1 they are barred only while the index
    // holds no more LEBs than its minimum.
    int exclude = pick_free == 2 ? 1 : 0, err = 0;
    const ubifs_leb_props *lp = nullptr;
    mutex_lock(&c->lp_mutex);
    if (pick_free) {
        int reserved = 0;
        if (c->bi.min_idx_lebs >= c->lst.idx_lebs) {
            reserved = c->bi.min_idx_lebs - c->lst.idx_lebs;
            exclude = 1;
        }
        // LEBs without live data are handed out only while more are usable than the index has
        // reserved. With 3 reserved and 3 usable none is given, and pick_free drops to 0 so that a
        // later scan refuses them too.
        if (reserved < usable_lebs(c)) {
            lp = ubifs_lprops_fast_empty(c);
            if (!lp)
                lp = ubifs_lprops_fast_freeable(c);
        } else {
            pick_free = 0;
        }
    } else if (c->bi.min_idx_lebs >= c->lst.idx_lebs) {
        exclude = 1;
    }
    if (!lp) {
        lp = dirty_from_heaps(c, min_space, exclude);
        if (lp)
            ubifs_assert(c, lp->free + lp->dirty >= c->dead_wm);
    }
    if (!lp) {
        ubifs_lprops_heap *h = &c->lprops_heaps[LPROPS_FREE - 1];
        // The whole heap is walked, because an entry further down may have the dirty space that
        // the first one lacks.
        for (int i = 0; i < h->cnt && !lp; i++)
            if (h->arr[i]->free + h->arr[i]->dirty >= min_space && h->arr[i]->dirty >= c->dead_wm)
                lp = h->arr[i];
    }
    if (!lp) {
        ubifs_leb_props *u;
        list_for_each_entry(u, &c->uncat_list, list) {
            if (u->flags & LPROPS_TAKEN || (exclude && (u->flags & LPROPS_INDEX)))
                continue;
            if (u->free + u->dirty >= min_space && u->dirty >= c->dead_wm) {
                lp = u;
                break;
            }
        }
    }
    if (!lp) {
        // Once the whole tree is in memory its records sit in the category containers, so a scan
        // would find nothing new.
        if (c->pnodes_in_memory >= c->pnode_cnt) {
            err = -ENOSPC;
            goto out;
        }
        scan_data d = {min_space, pick_free, -1, exclude};
        err = scan_for(c, dirty_cb, &d);
        if (err)
            goto out;
        // The scan yields only a number; this lookup turns it into a record that may be changed.
        lp = ubifs_lpt_lookup_dirty(c, d.lnum);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(c, lp->lnum == d.lnum && lp->free + lp->dirty >= min_space);
        ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
        ubifs_assert(c, !exclude || !(lp->flags & LPROPS_INDEX));
        ubifs_assert(c, lp->dirty >= c->dead_wm || (pick_free && lp->free + lp->dirty == c->leb_size));
    }
    // LPROPS_NC leaves the space counts alone. The taken flag must be set before the mutex is
    // dropped, or another picker could choose the same LEB.
    lp = take(c, lp, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN);
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        goto out;
    }
    *ret_lp = *lp;
out:
    unlock_lp(c);
    return err;
}

// Returns a LEB number and sets *offs to where its free space starts: leb_size 1000 with 300 free
// gives 700. A nonzero squeeze fills partly used LEBs before opening an empty one; zero prefers
// the empty one.
int ubifs_pick_free_space(ubifs_fs_info *c, int min_space, int *offs, int squeeze)
{
    int pick_free = 0, lnum = -1, err = 0;
    const ubifs_leb_props *lp = nullptr;
    mutex_lock(&c->lp_mutex);
    // Both tests are needed: usable_lebs also counts freeable and idx_gc LEBs, so a margin over
    // the reserve does not mean that an empty LEB exists.
    if (reserved_idx_lebs(c) < usable_lebs(c) && c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
        pick_free = 1;
        c->lst.taken_empty_lebs++;
    }
    const ubifs_leb_props *top = ubifs_lprops_fast_free(c);
    if (squeeze && top && top->free >= min_space)
        lp = top;
    if (!lp && pick_free)
        lp = ubifs_lprops_fast_empty(c);
    if (!lp && !squeeze && top && top->free >= min_space)
        lp = top;
    if (!lp) {
        ubifs_lprops_heap *h = &c->lprops_heaps[LPROPS_DIRTY - 1];
        for (int i = 0; i < h->cnt && !lp; i++)
            if (h->arr[i]->free >= min_space)
                lp = h->arr[i];
    }
    if (!lp) {
        ubifs_leb_props *u;
        list_for_each_entry(u, &c->uncat_list, list) {
            if (!(u->flags & (LPROPS_TAKEN | LPROPS_INDEX)) && u->free >= min_space) {
                lp = u;
                break;
            }
        }
    }
    if (!lp) {
        if (c->pnodes_in_memory >= c->pnode_cnt) {
            err = -ENOSPC;
            goto out;
        }
        scan_data d = {min_space, pick_free, -1, 0};
        err = scan_for(c, free_cb, &d);
        if (err)
            goto out;
        lp = ubifs_lpt_lookup_dirty(c, d.lnum);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(c, lp->free >= min_space && !(lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)));
    }
    lp = take(c, lp, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN);
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        goto out;
    }
    lnum = lp->lnum;
    *offs = c->leb_size - lp->free;
// The provisional count is undone on failure too; otherwise each failed call would lower
// usable_lebs by one for good.
out:
    if (pick_free)
        c->lst.taken_empty_lebs--;
    unlock_lp(c);
    if (err)
        return err;
    // A wholly free LEB may still be mapped to old contents, which must go before anything is
    // written from offset 0. The taken flag keeps the LEB ours although the mutex is already
    // released.
    if (*offs == 0) {
        err = ubifs_unmap_leb(c, lnum);
        if (err)
            return err;
    }
    ubifs_assert(c, *offs <= c->leb_size - min_space);
    return lnum;
}

int ubifs_pick_idx_leb(ubifs_fs_info *c)
{
    int lnum = -1, err = 0;
    mutex_lock(&c->lp_mutex);
    const ubifs_leb_props *lp = ubifs_lprops_fast_empty(c);
    if (!lp)
        lp = ubifs_lprops_fast_freeable(c);
    if (!lp) {
        // Gives up only if every LEB is categorised and no untaken empty one is counted. Otherwise
        // a scan may still turn up an empty or freeable LEB.
        if (c->in_a_category_cnt == c->main_lebs && c->lst.empty_lebs - c->lst.taken_empty_lebs <= 0) {
            err = -ENOSPC;
            goto out;
        }
        ubifs_assert(c, c->freeable_cnt == 0);
        scan_data d = {0, 0, -1, 0};
        err = scan_for(c, idx_cb, &d);
        if (err)
            goto out;
        lp = ubifs_lpt_lookup_dirty(c, d.lnum);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(c, lp->free + lp->dirty == c->leb_size && !(lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)));
    }
    // A freeable LEB is recorded as entirely free here although its old contents are still mapped;
    // the unmap below makes that true.
    lp = take(c, lp, c->leb_size, 0, LPROPS_TAKEN | LPROPS_INDEX);
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        goto out;
    }
    lnum = lp->lnum;
out:
    unlock_lp(c);
    if (err)
        return err;
    err = ubifs_unmap_leb(c, lnum);
    // The caller never gets this LEB, so both flags are removed or it would stay out of use. The
    // unmap error is the one reported.
    if (err) {
        (void)ubifs_lprops_change_one(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
        return err;
    }
    return lnum;
}

int ubifs_dirty_idx_snapshot_take(ubifs_fs_info *c)
{
    ubifs_lprops_heap *h = &c->lprops_heaps[LPROPS_DIRTY_IDX - 1];
    int cnt = h->cnt;
    memcpy(c->dirty_idx.arr, h->arr, sizeof(void *) * cnt);
    // Ascending order puts the most reclaimable LEB last, where ubifs_pick_dirty_idx_leb starts:
    // sums 300, 900 and 500 become 300, 500, 900, and 900 is used first.
    sort(c->dirty_idx.arr, cnt, sizeof(void *),
         [](const void *a, const void *b) {
             auto *x = *static_cast<ubifs_leb_props *const *>(a);
             auto *y = *static_cast<ubifs_leb_props *const *>(b);
             int kx = x->free + x->dirty, ky = y->free + y->dirty;
             return kx < ky ? -1 : kx > ky ? 1 : 0;
         },
         nullptr);
    // The snapshot keeps LEB numbers: the records may move.
    for (int i = 0; i < cnt; i++) {
        // Pointer slots hold plain integers from here on, so nothing may dereference them; the
        // reader casts them back.
        int lnum = c->dirty_idx.arr[i]->lnum;
        c->dirty_idx.arr[i] = reinterpret_cast<ubifs_leb_props *>(static_cast<long>(lnum));
    }
    c->dirty_idx.cnt = cnt;
    return 0;
}

// Tries the snapshot, then the containers and the tree, then LEBs already collected on idx_gc.
// Only -ENOSPC leads on to that last source; other errors end the search.
int ubifs_pick_dirty_idx_leb(ubifs_fs_info *c)
{
    int err = -ENOSPC, lnum = -1;
    mutex_lock(&c->lp_mutex);
    while (c->dirty_idx.cnt) {
        lnum = static_cast<int>(reinterpret_cast<long>(c->dirty_idx.arr[--c->dirty_idx.cnt]));
        const ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, lnum);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            goto out;
        }
        // The snapshot can be out of date: a LEB may since have been taken or have left the index.
        // Such entries are dropped, not put back.
        if ((lp->flags & LPROPS_TAKEN) || !(lp->flags & LPROPS_INDEX))
            continue;
        lp = take(c, lp, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(c, (lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX));
        err = 0;
        goto out;
    }
    {
        scan_data d = {0, 0, -1, 0};
        const ubifs_leb_props *pick = nullptr;
        ubifs_lprops_heap *h = &c->lprops_heaps[LPROPS_DIRTY_IDX - 1];
        for (int i = 0; i < h->cnt && !pick; i++)
            if (dirty_idx_cb(c, h->arr[i], 1, &d) & LPT_SCAN_DONE)
                pick = h->arr[i];
        ubifs_leb_props *u;
        if (!pick) {
            list_for_each_entry(u, &c->frdi_idx_list, list) {
                if (dirty_idx_cb(c, u, 1, &d) & LPT_SCAN_DONE) {
                    pick = u;
                    break;
                }
            }
        }
        if (!pick) {
            list_for_each_entry(u, &c->uncat_list, list) {
                if (dirty_idx_cb(c, u, 1, &d) & LPT_SCAN_DONE) {
                    pick = u;
                    break;
                }
            }
        }
        if (pick) {
            d.lnum = pick->lnum;
            err = 0;
        } else if (c->pnodes_in_memory >= c->pnode_cnt) {
            err = -ENOSPC;
        } else {
            err = ubifs_lpt_scan(c, -1, c->lscan_lnum, dirty_idx_cb, &d);
        }
        if (!err) {
            c->lscan_lnum = d.lnum;
            const ubifs_leb_props *lp = ubifs_lpt_lookup_dirty(c, d.lnum);
            if (IS_ERR(lp)) {
                err = static_cast<int>(PTR_ERR(lp));
                goto out;
            }
            ubifs_assert(c, lp->free + lp->dirty >= c->min_idx_node_sz);
            ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
            ubifs_assert(c, (lp->flags & LPROPS_INDEX));
            lp = take(c, lp, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN);
            if (IS_ERR(lp)) {
                err = static_cast<int>(PTR_ERR(lp));
                goto out;
            }
            lnum = d.lnum;
        }
    }
    if (err == -ENOSPC) {
        int l = ubifs_gc_idx_leb_take(c);
        if (l >= 0) {
            const ubifs_leb_props *lp = ubifs_lpt_lookup_dirty(c, l);
            if (IS_ERR(lp)) {
                err = static_cast<int>(PTR_ERR(lp));
                goto out;
            }
            // The LEB is still marked taken from its collection. The index flag cleared then is
            // set again, and -1 balances the 1 added to idx_gc_cnt when it was queued.
            lp = ubifs_lprops_change(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_INDEX, -1);
            if (IS_ERR(lp)) {
                err = static_cast<int>(PTR_ERR(lp));
                goto out;
            }
            lnum = l;
            err = 0;
        } else {
            err = l;
        }
    }
out:
    unlock_lp(c);
    return err ? err : lnum;
}

// Releases the entries from ileb_nxt on: with ileb_nxt 3 and ileb_cnt 5, entries 3 and 4. A
// failure does not stop the loop, so the rest are still released, and the first error is returned.
int ubifs_idx_lebs_give_back(ubifs_fs_info *c)
{
    int err = 0;
    for (int i = c->ileb_nxt; i < c->ileb_cnt; i++) {
        int e = ubifs_lprops_change_one(c, c->ilebs[i], LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
        if (e && !err)
            err = e;
    }
    return err;
}
