// LEB properties accounting: the dead and dark space of a LEB's free and
// dirty bytes.
#include "ubifs.h"
#include <morvu/bitops.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/mm_util.h>

// Room left for at most a data-node header and 8 bytes of data is dark.
int ubifs_calc_dark_space(const ubifs_fs_info *c, int spc)
{
    // Free and dirty sizes are kept in multiples of 8, so their sum must be one too.
    ubifs_assert(const_cast<ubifs_fs_info *>(c), !(spc & 7));
    if (spc < c->dark_wm)
        return spc;
    // Just above the watermark, the dark part is lowered so that the rest can still take one
    // minimal write. If that write is 56 bytes and dark_wm is 8192, a space of 8200 gives 8144
    // dark and 56 usable, while 8248 gives the full 8192 dark and again 56 usable.
    if (spc - c->dark_wm < UBIFS_DATA_NODE_SZ + 8)
        return spc - (UBIFS_DATA_NODE_SZ + 8);
    return c->dark_wm;
}

// Works out the category from the values alone, without looking at where the LEB is filed. The
// order of the tests matters: a taken LEB is never offered to anyone, and a wholly empty or
// reclaimable LEB must be caught before the partial cases, which it could also satisfy.
int ubifs_lprops_categorize(const ubifs_fs_info *c, const ubifs_leb_props *lprops)
{
    if (lprops->flags & LPROPS_TAKEN)
        return LPROPS_UNCAT;
    if (lprops->free == c->leb_size) {
        ubifs_assert(const_cast<ubifs_fs_info *>(c), !(lprops->flags & LPROPS_INDEX));
        return LPROPS_EMPTY;
    }
    if (lprops->free + lprops->dirty == c->leb_size)
        return lprops->flags & LPROPS_INDEX ? LPROPS_FRDI_IDX : LPROPS_FREEABLE;
    if (lprops->flags & LPROPS_INDEX) {
        // An index LEB whose reclaimable space could not hold even the smallest index node is not
        // worth collecting and stays uncategorized.
        if (lprops->dirty + lprops->free >= c->min_idx_node_sz)
            return LPROPS_DIRTY_IDX;
    } else {
        // A data LEB counts as dirty only if its dirty space reaches dead_wm and exceeds its free
        // space. With dead_wm 64, dirty 400 and free 300 is LPROPS_DIRTY, while dirty 300 and free
        // 400 falls through to LPROPS_FREE.
        if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free)
            return LPROPS_DIRTY;
        if (lprops->free > 0)
            return LPROPS_FREE;
    }
    return LPROPS_UNCAT;
}

namespace {

// The value each heap is ordered by, greatest at the root. It must agree with the field that makes
// a LEB useful in that category, so a change to any of these fields calls for a heap adjustment.
int heap_key(const ubifs_leb_props *lp, int cat)
{
    switch (cat) {
    case LPROPS_FREE: return lp->free;
    case LPROPS_DIRTY_IDX: return lp->free + lp->dirty;
    default: return lp->dirty;
    }
}

// Keeps the rule that arr[i]->hpos == i, by which a record finds its own heap slot without a
// search.
void heap_swap(ubifs_lprops_heap *heap, int a, int b)
{
    ubifs_leb_props *t = heap->arr[a];
    heap->arr[a] = heap->arr[b];
    heap->arr[b] = t;
    heap->arr[a]->hpos = a;
    heap->arr[b]->hpos = b;
}

// Equal keys never move up.
void heap_move_up(ubifs_lprops_heap *heap, ubifs_leb_props *lp, int cat)
{
    // The parent of slot i is (i - 1) / 2. An entry at slot 5 with key 90 under keys 70 at slot 2
    // and 80 at slot 0 is swapped twice and ends at the root.
    int hpos = lp->hpos;
    int key = heap_key(lp, cat);
    while (hpos) {
        int ppos = (hpos - 1) / 2;
        if (heap_key(heap->arr[ppos], cat) >= key)
            return;
        heap_swap(heap, hpos, ppos);
        hpos = ppos;
    }
}

// Restores the order after the key at hpos has changed either way. Only one direction can be
// needed: an entry greater than its parent is also at least as great as everything below it, so
// moving up is enough.
void heap_adjust(ubifs_lprops_heap *heap, ubifs_leb_props *lp, int hpos, int cat)
{
    int key = heap_key(lp, cat);
    if (hpos && key > heap_key(heap->arr[(hpos - 1) / 2], cat)) {
        heap_move_up(heap, lp, cat);
        return;
    }
    for (;;) {
        int l = 2 * hpos + 1, r = l + 1;
        if (l >= heap->cnt)
            return;
        int lkey = heap_key(heap->arr[l], cat);
        if (key < lkey) {
            // The greater child is promoted, since it becomes the parent of the other. With key 10
            // over children 30 and 50, the 50 goes up.
            int to = (r < heap->cnt && heap_key(heap->arr[r], cat) > lkey) ? r : l;
            heap_swap(heap, hpos, to);
            hpos = to;
            continue;
        }
        if (r < heap->cnt && key < heap_key(heap->arr[r], cat)) {
            heap_swap(heap, hpos, r);
            hpos = r;
            continue;
        }
        return;
    }
}

// The heap self-check; add_pos is the entry just added, whose category
// bits are not set yet (-1 for none).
void heap_check(ubifs_fs_info *c, ubifs_lprops_heap *heap, int cat, int add_pos)
{
    // Runs only with the general or the lprops checks on. The err values 1 to 6 tell which rule
    // failed: category bits, stored position, lookup failure, a different record, the same record
    // twice, or the same LEB twice.
    if (!ubifs_dbg_is_chk_gen(c) && !ubifs_dbg_is_chk_lprops(c))
        return;
    int i, err = 0;
    for (i = 0; i < heap->cnt && !err; i++) {
        ubifs_leb_props *lprops = heap->arr[i];
        if (i != add_pos && (lprops->flags & LPROPS_CAT_MASK) != cat) {
            err = 1;
            break;
        }
        if (lprops->hpos != i) {
            err = 2;
            break;
        }
        // The heap has to point at the very record the LEB properties tree holds; a pointer to a
        // superseded copy would carry the right LEB number but stale values.
        ubifs_leb_props *lp = ubifs_lpt_lookup_clean(c, lprops->lnum);
        if (IS_ERR(lp)) {
            ubifs_err(c, "cannot read properties of LEB %d, error %d", lprops->lnum, static_cast<int>(PTR_ERR(lp)));
            err = 3;
            break;
        }
        if (lprops != lp) {
            ubifs_err(c, "lprops %zx lp %zx lprops->lnum %d lp->lnum %d", reinterpret_cast<size_t>(lprops),
                      reinterpret_cast<size_t>(lp), lprops->lnum, lp->lnum);
            err = 4;
            break;
        }
        for (int j = 0; j < i; j++) {
            if (heap->arr[j] == lprops) {
                err = 5;
                break;
            }
            if (heap->arr[j]->lnum == lprops->lnum) {
                err = 6;
                break;
            }
        }
    }
    if (!err)
        return;
    ubifs_err(c, "failed cat %d hpos %d err %d", cat, i, err);
    dump_stack();
    ubifs_dump_lprops_heap(c, heap, cat);
}

// False when the heap is full and the LEB is not worth a place in it.
bool heap_add(ubifs_fs_info *c, ubifs_leb_props *lp, int cat)
{
    // Heap categories are numbered from 1, hence the cat - 1 index here and in the other heap
    // users.
    ubifs_lprops_heap *heap = &c->lprops_heaps[cat - 1];
    if (heap->cnt < heap->capacity) {
        lp->hpos = heap->cnt++;
        heap->arr[lp->hpos] = lp;
        heap_move_up(heap, lp, cat);
        heap_check(c, heap, cat, lp->hpos);
        return true;
    }
    // A victim among the last half, picked from the address.
    int cpos = static_cast<int>(((reinterpret_cast<unsigned long>(lp) >> 4) & 127) + 127);
    // The mask gives 0 to 127, so cpos lies between 127 and 254, and a full heap must have at
    // least 255 entries for this to hold.
    ubifs_assert(c, cpos >= 0 && cpos < heap->cnt);
    ubifs_leb_props *victim = heap->arr[cpos];
    // A tie goes to the entry already there. A newcomer that wins has a key above the victim's and
    // therefore above any child's, so afterwards it can only need to move up.
    if (heap_key(lp, cat) <= heap_key(victim, cat)) {
        heap_check(c, heap, cat, -1);
        return false;
    }
    // The victim is still filed, now on the uncategorized list, so in_a_category_cnt does not
    // change for it.
    victim->flags &= ~LPROPS_CAT_MASK;
    list_add(&victim->list, &c->uncat_list);
    lp->hpos = cpos;
    heap->arr[cpos] = lp;
    heap_move_up(heap, lp, cat);
    heap_check(c, heap, cat, lp->hpos);
    return true;
}

// The last entry fills the hole, and as it comes from another branch it may belong higher or lower
// than the removed one, so heap_adjust looks both ways. Removing the last entry itself leaves
// nothing to reorder.
void heap_remove(ubifs_fs_info *c, ubifs_leb_props *lp, int cat)
{
    ubifs_lprops_heap *heap = &c->lprops_heaps[cat - 1];
    int hpos = lp->hpos;
    ubifs_assert(c, hpos >= 0 && hpos < heap->cnt);
    ubifs_assert(c, heap->arr[hpos] == lp);
    heap->cnt--;
    if (hpos < heap->cnt) {
        heap->arr[hpos] = heap->arr[heap->cnt];
        heap->arr[hpos]->hpos = hpos;
        heap_adjust(heap, heap->arr[hpos], hpos, cat);
    }
    heap_check(c, heap, cat, -1);
}

} // namespace

// For a record that stays in its heap with a new key; lp->hpos must be its current slot.
void ubifs_lprops_heap_adjust_at(ubifs_lprops_heap *heap, ubifs_leb_props *lp, int cat)
{
    heap_adjust(heap, lp, lp->hpos, cat);
}

// Files the record and then writes the category into its flags, so the two agree when it returns.
// The record must not be filed anywhere at this point, because its list links and hpos are
// overwritten.
void ubifs_lprops_add_to_category(ubifs_fs_info *c, ubifs_leb_props *lprops, int cat)
{
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        if (heap_add(c, lprops, cat))
            break;
        // A LEB turned away by a full heap is filed as uncategorized, and cat is changed so that
        // the flags set below say so as well.
        cat = LPROPS_UNCAT;
        [[fallthrough]];
    case LPROPS_UNCAT:
        list_add(&lprops->list, &c->uncat_list);
        break;
    case LPROPS_EMPTY:
        list_add(&lprops->list, &c->empty_list);
        break;
    case LPROPS_FREEABLE:
        list_add(&lprops->list, &c->freeable_list);
        c->freeable_cnt++;
        break;
    case LPROPS_FRDI_IDX:
        list_add(&lprops->list, &c->frdi_idx_list);
        break;
    default:
        ubifs_assert(c, 0);
        return;
    }
    lprops->flags = (lprops->flags & ~LPROPS_CAT_MASK) | cat;
    c->in_a_category_cnt++;
    ubifs_assert(c, c->in_a_category_cnt <= c->main_lebs);
}

// cat must name the container the record is in now, because that alone selects how it is unlinked.
// The flags keep the old category until ubifs_lprops_add_to_category sets the new one.
void ubifs_lprops_remove_from_category(ubifs_fs_info *c, ubifs_leb_props *lprops, int cat)
{
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        heap_remove(c, lprops, cat);
        break;
    case LPROPS_FREEABLE:
        c->freeable_cnt--;
        ubifs_assert(c, c->freeable_cnt >= 0);
        [[fallthrough]];
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FRDI_IDX:
        list_del(&lprops->list);
        break;
    default:
        ubifs_assert(c, 0);
        return;
    }
    c->in_a_category_cnt--;
    ubifs_assert(c, c->in_a_category_cnt >= 0);
}

// Puts a new copy of a record in the old one's place. The slot or list position comes from the old
// record and the category from the new. Nothing is re-sorted or recounted, so the copy must carry
// the same values and the same hpos.
void ubifs_lprops_replace_category(ubifs_fs_info *c, ubifs_leb_props *old_lprops, ubifs_leb_props *new_lprops)
{
    int cat = new_lprops->flags & LPROPS_CAT_MASK;
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        c->lprops_heaps[cat - 1].arr[old_lprops->hpos] = new_lprops;
        break;
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FREEABLE:
    case LPROPS_FRDI_IDX:
        list_replace(&old_lprops->list, &new_lprops->list);
        break;
    default:
        ubifs_assert(c, 0);
    }
}

// Gives an uncategorized LEB another chance at its proper place, for instance after a full heap
// refused it or evicted it. If the heap is still full and the LEB does not win a slot, it ends up
// on the uncategorized list again.
void ubifs_lprops_ensure_category(ubifs_fs_info *c, ubifs_leb_props *lprops)
{
    int cat = lprops->flags & LPROPS_CAT_MASK;
    if (cat != LPROPS_UNCAT || (lprops->flags & LPROPS_TAKEN))
        return;
    cat = ubifs_lprops_categorize(c, lprops);
    if (cat == LPROPS_UNCAT)
        return;
    ubifs_lprops_remove_from_category(c, lprops, LPROPS_UNCAT);
    ubifs_lprops_add_to_category(c, lprops, cat);
}

namespace {

// Steps back from the record to slot 0 of its node's array and from there to the node itself. With
// a fanout of 4 and main_first 10, LEB 17 is at slot 7 & 3 = 3. The record must therefore sit in a
// pnode; a private copy of the properties would lead to a wrong address.
ubifs_lpt_pnode *pnode_of(const ubifs_fs_info *c, const ubifs_leb_props *lp)
{
    int slot = (lp->lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1);
    return container_of(const_cast<ubifs_leb_props *>(lp - slot), ubifs_lpt_pnode, lprops);
}

// What a LEB adds to the dead, dark and used totals.
void account(ubifs_fs_info *c, const ubifs_leb_props *lp, int sign)
{
    // Called with -1 before a change and +1 after it, so the totals shift by the difference. With
    // LEBs of 1000 bytes, a data LEB whose free plus dirty goes from 600 to 500 first takes 400
    // from total_used, then adds 500.
    if ((lp->flags & LPROPS_TAKEN) && lp->free == c->leb_size)
        c->lst.taken_empty_lebs += sign;
    // Index LEBs add nothing to the dead, dark and used totals, though their free and dirty bytes
    // are counted by ubifs_lprops_change.
    if (lp->flags & LPROPS_INDEX)
        return;
    int spc = lp->free + lp->dirty;
    if (spc < c->dead_wm)
        c->lst.total_dead += sign * spc;
    else
        c->lst.total_dark += sign * ubifs_calc_dark_space(c, spc);
    c->lst.total_used += sign * (c->leb_size - spc);
}

} // namespace

// Sets new values for one LEB and brings the totals and its category into line. free and dirty are
// absolute, with LPROPS_NC leaving a value as it is. The caller holds lp_mutex and must go on with
// the pointer returned, which can differ from lp; it can also be an error pointer, in which case
// no total has changed.
const ubifs_leb_props *ubifs_lprops_change(ubifs_fs_info *c, const ubifs_leb_props *lp, int free, int dirty,
                                           int flags, int idx_gc_cnt)
{
    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    ubifs_assert(c, c->freeable_cnt >= 0 && c->freeable_cnt <= c->main_lebs);
    ubifs_assert(c, c->lst.taken_empty_lebs >= 0 && c->lst.taken_empty_lebs <= c->lst.empty_lebs);
    ubifs_assert(c, !(c->lst.total_free & 7) && !(c->lst.total_dirty & 7));
    ubifs_assert(c, !(c->lst.total_dead & 7) && !(c->lst.total_dark & 7));
    ubifs_assert(c, !(c->lst.total_used & 7));
    ubifs_assert(c, free == LPROPS_NC || free >= 0);
    ubifs_assert(c, dirty == LPROPS_NC || dirty >= 0);

    ubifs_lpt_pnode *pnode = pnode_of(c, lp);
    ubifs_leb_props *lprops;
    // A node that is not dirty, or is marked for copy on write, may not be changed in place, so
    // the record is looked up again in a form that may be.
    if (!test_bit(DIRTY_CNODE, &pnode->flags) || test_bit(COW_CNODE, &pnode->flags)) {
        lprops = ubifs_lpt_lookup_dirty(c, lp->lnum);
        if (IS_ERR(lprops))
            return lprops;
    } else {
        lprops = const_cast<ubifs_leb_props *>(lp);
    }
    ubifs_assert(c, !(lprops->free & 7) && !(lprops->dirty & 7));

    // Both the old category and the old contribution have to be taken before any field changes;
    // afterwards they could no longer be worked out.
    int old_cat = lprops->flags & LPROPS_CAT_MASK;
    account(c, lprops, -1);
    if (free != LPROPS_NC) {
        // Rounding up keeps the totals multiples of 8, which the assertions above demand on the
        // next call.
        free = ALIGN(free, 8);
        c->lst.total_free += free - lprops->free;
        // empty_lebs moves only when the LEB crosses into or out of being wholly free; setting a
        // free LEB free again leaves it alone.
        if (free == c->leb_size && lprops->free != c->leb_size)
            c->lst.empty_lebs++;
        else if (lprops->free == c->leb_size && free != c->leb_size)
            c->lst.empty_lebs--;
        lprops->free = free;
    }
    if (dirty != LPROPS_NC) {
        dirty = ALIGN(dirty, 8);
        c->lst.total_dirty += dirty - lprops->dirty;
        lprops->dirty = dirty;
    }
    if (flags != LPROPS_NC) {
        if ((lprops->flags & LPROPS_INDEX) && !(flags & LPROPS_INDEX))
            c->lst.idx_lebs--;
        else if (!(lprops->flags & LPROPS_INDEX) && (flags & LPROPS_INDEX))
            c->lst.idx_lebs++;
        lprops->flags = flags;
    }
    account(c, lprops, 1);

    // The container is the one the old category put the LEB in.
    int new_cat = ubifs_lprops_categorize(c, lprops);
    // The flags passed in may have replaced the category bits, so they are put back even when the
    // category is the same. In a heap category the key may have changed, and the entry has to find
    // its place again.
    if (new_cat == old_cat) {
        lprops->flags = (lprops->flags & ~LPROPS_CAT_MASK) | old_cat;
        if (new_cat == LPROPS_DIRTY || new_cat == LPROPS_DIRTY_IDX || new_cat == LPROPS_FREE)
            ubifs_lprops_heap_adjust_at(&c->lprops_heaps[new_cat - 1], lprops, new_cat);
    } else {
        ubifs_lprops_remove_from_category(c, lprops, old_cat);
        ubifs_lprops_add_to_category(c, lprops, new_cat);
    }
    c->idx_gc_cnt += idx_gc_cnt;
    return lprops;
}

// Sets absolute values under lp_mutex. A flag in both flags_set and flags_clean ends up cleared,
// because the clearing is applied last.
int ubifs_lprops_change_one(ubifs_fs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                            int idx_gc_cnt)
{
    mutex_lock(&c->lp_mutex);
    int err = 0;
    const ubifs_leb_props *lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (!IS_ERR(lp)) {
        int flags = (lp->flags | flags_set) & ~flags_clean;
        lp = ubifs_lprops_change(c, lp, free, dirty, flags, idx_gc_cnt);
    }
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        ubifs_err(c, "cannot change properties of LEB %d, error %d", lnum, err);
    }
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
    return err;
}

int ubifs_lprops_update_one(ubifs_fs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean)
{
    mutex_lock(&c->lp_mutex);
    int err = 0;
    const ubifs_leb_props *lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (!IS_ERR(lp)) {
        int flags = (lp->flags | flags_set) & ~flags_clean;
        // Unlike in ubifs_lprops_change_one, dirty is an amount to add to the stored value, so 0
        // leaves it unchanged and a negative number lowers it. free is still absolute or
        // LPROPS_NC.
        lp = ubifs_lprops_change(c, lp, free, lp->dirty + dirty, flags, 0);
    }
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        ubifs_err(c, "cannot update properties of LEB %d, error %d", lnum, err);
    }
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
    return err;
}

// Hands out a copy made under lp_mutex, so the caller can use it after the lock is dropped without
// seeing later changes. On failure *lp is left untouched.
int ubifs_lprops_read_one(ubifs_fs_info *c, int lnum, ubifs_leb_props *lp)
{
    mutex_lock(&c->lp_mutex);
    int err = 0;
    const ubifs_leb_props *lpp = ubifs_lpt_lookup_clean(c, lnum);
    if (IS_ERR(lpp)) {
        err = static_cast<int>(PTR_ERR(lpp));
        ubifs_err(c, "cannot read properties of LEB %d, error %d", lnum, err);
    } else {
        *lp = *lpp;
    }
    mutex_unlock(&c->lp_mutex);
    return err;
}

void ubifs_lprops_stats_get(ubifs_fs_info *c, ubifs_lprops_stats *lst) { *lst = c->lst; }

// The root of this heap is the LEB with the most free space among those filed there; null means
// that the heap is empty, not that no LEB has free space.
const ubifs_leb_props *ubifs_lprops_fast_free(ubifs_fs_info *c)
{
    ubifs_lprops_heap *heap = &c->lprops_heaps[LPROPS_FREE - 1];
    return heap->cnt ? heap->arr[0] : nullptr;
}

namespace {

const ubifs_leb_props *first_of(list_head *head)
{
    return list_empty(head) ? nullptr : list_first_entry(head, ubifs_leb_props, list);
}

// Stops at the first record that does not belong on the list. empty asks for a wholly free LEB,
// otherwise free plus dirty must fill it; a taken LEB is wrong on any of the lists checked.
int list_check(ubifs_fs_info *c, list_head *head, const char *name, bool want_index, bool empty)
{
    ubifs_leb_props *lp;
    list_for_each_entry(lp, head, list) {
        bool whole = empty ? lp->free == c->leb_size : lp->free + lp->dirty == c->leb_size;
        if (!whole) {
            ubifs_err(c, "non-%s LEB %d on %s list (free %d dirty %d flags %d)", empty ? "empty" : "freeable",
                      lp->lnum, name, lp->free, lp->dirty, lp->flags);
            return -EINVAL;
        }
        if (lp->flags & LPROPS_TAKEN) {
            ubifs_err(c, "taken LEB %d on %s list (free %d dirty %d flags %d)", lp->lnum, name, lp->free,
                      lp->dirty, lp->flags);
            return -EINVAL;
        }
        if (want_index && !(lp->flags & LPROPS_INDEX)) {
            ubifs_err(c, "non-index LEB %d on %s list (free %d dirty %d flags %d)", lp->lnum, name, lp->free,
                      lp->dirty, lp->flags);
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

const ubifs_leb_props *ubifs_lprops_fast_empty(ubifs_fs_info *c) { return first_of(&c->empty_list); }
const ubifs_leb_props *ubifs_lprops_fast_freeable(ubifs_fs_info *c) { return first_of(&c->freeable_list); }
const ubifs_leb_props *ubifs_lprops_fast_frdi_idx(ubifs_fs_info *c) { return first_of(&c->frdi_idx_list); }

// Checks the containers from their own side: what is on the lists, whether the two stored counts
// match the list lengths, and whether each heap entry knows its slot. It does not compare heap
// keys, so a wrongly ordered heap passes.
int ubifs_lprops_check_categories(ubifs_fs_info *c)
{
    int err = list_check(c, &c->empty_list, "empty", false, true);
    if (!err)
        err = list_check(c, &c->freeable_list, "freeable", false, false);
    if (!err)
        err = list_check(c, &c->frdi_idx_list, "frdi_idx", true, false);
    if (err)
        return err;
    int n = 0;
    list_head *pos;
    list_for_each(pos, &c->freeable_list)
        n++;
    if (n != c->freeable_cnt) {
        ubifs_err(c, "freeable list count %d expected %d", n, c->freeable_cnt);
        return -EINVAL;
    }
    n = 0;
    list_for_each(pos, &c->idx_gc)
        n++;
    if (n != c->idx_gc_cnt) {
        ubifs_err(c, "idx_gc list count %d expected %d", n, c->idx_gc_cnt);
        return -EINVAL;
    }
    for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
        ubifs_lprops_heap *heap = &c->lprops_heaps[i];
        for (int j = 0; j < heap->cnt; j++) {
            ubifs_leb_props *lp = heap->arr[j];
            if (!lp) {
                ubifs_err(c, "null ptr in LPT heap cat %d", i + 1);
                return -EINVAL;
            }
            if (lp->hpos != j) {
                ubifs_err(c, "bad ptr in LPT heap cat %d", i + 1);
                return -EINVAL;
            }
            if (lp->flags & LPROPS_TAKEN) {
                ubifs_err(c, "taken LEB in LPT heap cat %d", i + 1);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Tells whether this very record, not just its LEB number, is in the container for cat. A heap is
// answered by one look at hpos, while a list has to be walked.
bool ubifs_lprops_filed(ubifs_fs_info *c, const ubifs_leb_props *lp, int cat)
{
    const list_head *head;
    switch (cat) {
    case LPROPS_UNCAT: head = &c->uncat_list; break;
    case LPROPS_EMPTY: head = &c->empty_list; break;
    case LPROPS_FREEABLE: head = &c->freeable_list; break;
    case LPROPS_FRDI_IDX: head = &c->frdi_idx_list; break;
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE: {
        const ubifs_lprops_heap *heap = &c->lprops_heaps[cat - 1];
        return lp->hpos >= 0 && lp->hpos < heap->cnt && heap->arr[lp->hpos] == lp;
    }
    default: return false;
    }
    const ubifs_leb_props *p;
    list_for_each_entry(p, head, list)
        if (p == lp)
            return true;
    return false;
}

namespace {

// What the tree scan carries from one callback to the next: the recomputed totals and the buffer
// into which each LEB is read.
struct check_state {
    ubifs_lprops_stats lst;
    void *buf;
    // A scan found corruption: the dumps follow once lp_mutex is free.
    bool unclean;
};

bool is_list_cat(int cat)
{
    return cat == LPROPS_UNCAT || cat == LPROPS_EMPTY || cat == LPROPS_FREEABLE || cat == LPROPS_FRDI_IDX;
}

// What one LEB of these values adds to the totals, as the change
// operation counts it.
void sum_leb(const ubifs_fs_info *c, ubifs_lprops_stats *lst, int free, int dirty, int flags)
{
    // Follows the same rules as account and the totals in ubifs_lprops_change, and must be changed
    // along with them, or the check reports differences that are not there. taken_empty_lebs is
    // neither summed nor compared.
    if (free == c->leb_size)
        lst->empty_lebs++;
    if (flags & LPROPS_INDEX)
        lst->idx_lebs++;
    lst->total_free += free;
    lst->total_dirty += dirty;
    if (flags & LPROPS_INDEX)
        return;
    int spc = free + dirty;
    if (spc < c->dead_wm)
        lst->total_dead += spc;
    else
        lst->total_dark += ubifs_calc_dark_space(c, spc);
    lst->total_used += c->leb_size - spc;
}

// Checks one LEB's stored properties against its category, its container and the nodes found on
// flash, then adds it to the totals. Any mismatch ends the whole scan with an error.
int check_cb(ubifs_fs_info *c, const ubifs_leb_props *lp, int in_tree, void *data)
{
    auto *st = static_cast<check_state *>(data);
    int cat = lp->flags & LPROPS_CAT_MASK;
    // An uncategorized LEB is not compared, because a full heap may have refused or evicted it
    // although its values fit another category.
    if (cat != LPROPS_UNCAT) {
        int want = ubifs_lprops_categorize(c, lp);
        if (cat != want) {
            ubifs_err(c, "bad LEB category %d expected %d", cat, want);
            return -EINVAL;
        }
    }
    if (in_tree && !ubifs_lprops_filed(c, lp, cat)) {
        if (is_list_cat(cat))
            ubifs_err(c, "bad LPT list (category %d)", cat);
        else
            ubifs_err(c, "bad LPT heap (category %d)", cat);
        return -EINVAL;
    }
    // An empty LEB is counted from its stored values without being read, as nothing in it is live.
    // It adds nothing to total_used.
    if (lp->free == c->leb_size) {
        st->lst.empty_lebs++;
        st->lst.total_free += c->leb_size;
        st->lst.total_dark += ubifs_calc_dark_space(c, c->leb_size);
        return LPT_SCAN_CONTINUE;
    }
    // The same holds for a data LEB that is wholly free or dirty; its old nodes no longer matter.
    // Index LEBs in that state go on to be scanned.
    if (lp->free + lp->dirty == c->leb_size && !(lp->flags & LPROPS_INDEX)) {
        st->lst.total_free += lp->free;
        st->lst.total_dirty += lp->dirty;
        st->lst.total_dark += ubifs_calc_dark_space(c, c->leb_size);
        return LPT_SCAN_CONTINUE;
    }

    int lnum = lp->lnum, err = 0;
    ubifs_scanned_leb *sleb = ubifs_leb_scan(c, lnum, 0, st->buf, 0);
    if (IS_ERR(sleb)) {
        err = static_cast<int>(PTR_ERR(sleb));
        if (err == -EUCLEAN)
            st->unclean = true;
        return err;
    }
    // -1 stands for no node seen yet; the first node decides whether the LEB is treated as an
    // index LEB.
    int is_idx = -1, used = 0, free, dirty;
    ubifs_scanned_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        cond_resched();
        if (is_idx == -1)
            is_idx = snod->type == UBIFS_IDX_NODE;
        if (is_idx && snod->type != UBIFS_IDX_NODE) {
            ubifs_err(c, "indexing node in data LEB %d:%d", lnum, snod->offs);
            err = -EINVAL;
            goto out;
        }
        int live;
        if (snod->type == UBIFS_IDX_NODE) {
            auto *idx = static_cast<ubifs_idx_node *>(snod->node);
            ubifs_key key;
            // An index node has no key slot of its own, so it is looked up by the key of its first
            // branch, which follows that branch's fixed part, together with its level.
            key_read(idx->branches + UBIFS_BRANCH_SZ, &key);
            live = ubifs_tnc_node_is_live(c, &key, le16_to_cpu(idx->level), lnum, snod->offs, 1);
        } else {
            live = ubifs_tnc_node_is_live(c, &snod->key, 0, lnum, snod->offs, 0);
        }
        if (live < 0) {
            err = live;
            goto out;
        }
        // Only nodes the index still refers to count as used, with the padding up to 8 bytes that
        // follows each.
        if (live)
            used += ALIGN(snod->len, 8);
    }
    if (is_idx == -1)
        is_idx = 0;
    // What lies beyond the last node is free, and what lies before it but is not live is dirty.
    // With a LEB of 1000 bytes, an end point of 600 and 400 bytes used, free is 400 and dirty 200.
    free = c->leb_size - sleb->endpt;
    dirty = sleb->endpt - used;
    if (free > c->leb_size || free < 0 || dirty > c->leb_size || dirty < 0) {
        ubifs_err(c, "bad calculated accounting for LEB %d: free %d, dirty %d", lnum, free, dirty);
        err = -EINVAL;
        goto out;
    }
    if (lp->free + lp->dirty == c->leb_size && free + dirty == c->leb_size &&
        ((is_idx && !(lp->flags & LPROPS_INDEX)) || (!is_idx && free == c->leb_size) || lp->free == c->leb_size)) {
        // Nothing live either way: the stored split stands.
        free = lp->free;
        dirty = lp->dirty;
        is_idx = (lp->flags & LPROPS_INDEX) != 0;
    }
    if (is_idx && lp->free + lp->dirty == free + dirty && lnum != c->ihead_lnum) {
        // Index nodes freed since the last commit are counted only at the next.
        free = lp->free;
        dirty = lp->dirty;
    }
    // From here the computed and stored values must agree exactly, apart from the cases settled
    // above where the stored split was taken over.
    if (lp->free != free || lp->dirty != dirty)
        goto bad;
    if (is_idx && !(lp->flags & LPROPS_INDEX)) {
        if (free != c->leb_size) {
            ubifs_err(c, "indexing node without indexing flag");
            goto bad;
        }
    }
    if (!is_idx && (lp->flags & LPROPS_INDEX)) {
        ubifs_err(c, "data node with indexing flag");
        goto bad;
    }
    // Only a LEB that passed is added, and the scanned result is released on this path as on the
    // failing ones.
    sum_leb(c, &st->lst, free, dirty, lp->flags);
    ubifs_scan_free(sleb);
    return LPT_SCAN_CONTINUE;
bad:
    ubifs_err(c, "bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum, lp->free,
              lp->dirty, lp->flags, free, dirty);
    ubifs_leb_dump(c, lnum);
    err = -EINVAL;
out:
    ubifs_scan_free(sleb);
    return err;
}

} // namespace

// Recomputes all LEB properties from flash and compares them with the running totals. It reads
// every LEB in the main area that is not plainly empty or reclaimable, so it does nothing unless
// the lprops checks are switched on.
int ubifs_lprops_check(ubifs_fs_info *c)
{
    if (!ubifs_dbg_is_chk_lprops(c))
        return 0;
    // The scan reads the flash, so nodes still held in write buffers would be missed and their
    // LEBs reported as wrong. The buffers are flushed before lp_mutex is taken, each under its own
    // lock.
    if (c->journal_heads) {
        for (int i = 0; i < c->jhead_cnt; i++) {
            ubifs_write_buffer *wbuf = &c->journal_heads[i].wbuf;
            mutex_lock(&wbuf->io_mutex);
            int err = ubifs_wbuf_flush(wbuf);
            mutex_unlock(&wbuf->io_mutex);
            if (err)
                return err;
        }
    }
    check_state st = {};
    st.buf = kvmalloc(c->leb_size, GFP_NOFS);
    if (!st.buf)
        return -ENOMEM;
    mutex_lock(&c->lp_mutex);
    int err = ubifs_lpt_scan(c, c->main_first, c->leb_cnt - 1, check_cb, &st);
    // check_cb either continues or fails and never ends the scan early with success, so -ENOSPC
    // here means that the whole range was gone through.
    if (err == -ENOSPC)
        err = 0;
    const ubifs_lprops_stats *l = &st.lst;
    if (!err && (l->empty_lebs != c->lst.empty_lebs || l->idx_lebs != c->lst.idx_lebs ||
                 l->total_free != c->lst.total_free || l->total_dirty != c->lst.total_dirty ||
                 l->total_used != c->lst.total_used)) {
        ubifs_err(c, "bad overall accounting");
        ubifs_err(c, "calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  l->empty_lebs, l->idx_lebs, l->total_free, l->total_dirty, l->total_used);
        ubifs_err(c, "read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  c->lst.empty_lebs, c->lst.idx_lebs, c->lst.total_free, c->lst.total_dirty, c->lst.total_used);
        err = -EINVAL;
    }
    // Dead and dark space are compared separately, because these two also depend on the watermarks
    // and can be wrong while the plain totals match.
    if (!err && (l->total_dead != c->lst.total_dead || l->total_dark != c->lst.total_dark)) {
        ubifs_err(c, "bad dead/dark space accounting");
        ubifs_err(c, "calculated: total_dead %lld, total_dark %lld", l->total_dead, l->total_dark);
        ubifs_err(c, "read from lprops: total_dead %lld, total_dark %lld", c->lst.total_dead, c->lst.total_dark);
        err = -EINVAL;
    }
    if (!err)
        err = ubifs_lprops_check_categories(c);
    mutex_unlock(&c->lp_mutex);
    // The dumps wait until lp_mutex has been released, which is why check_cb only sets a flag.
    if (st.unclean) {
        ubifs_dump_all_leb_props(c);
        ubifs_dump_budget_info(c, &c->bi);
    }
    kvfree(st.buf);
    return err;
}
