// LEB properties accounting: the dead and dark space of a LEB's free and
// dirty bytes.
#include "ubifs.h"

// Room left for at most a data-node header and 8 bytes of data is dark.
int ubifs_calc_dark_space(const ubifs_fs_info *c, int spc)
{
    ubifs_assert(const_cast<ubifs_fs_info *>(c), !(spc & 7));
    if (spc < c->dark_wm)
        return spc;
    if (spc - c->dark_wm < UBIFS_DATA_NODE_SZ + 8)
        return spc - (UBIFS_DATA_NODE_SZ + 8);
    return c->dark_wm;
}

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
        if (lprops->dirty + lprops->free >= c->min_idx_node_sz)
            return LPROPS_DIRTY_IDX;
    } else {
        if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free)
            return LPROPS_DIRTY;
        if (lprops->free > 0)
            return LPROPS_FREE;
    }
    return LPROPS_UNCAT;
}

namespace {

int heap_key(const ubifs_leb_props *lp, int cat)
{
    switch (cat) {
    case LPROPS_FREE: return lp->free;
    case LPROPS_DIRTY_IDX: return lp->free + lp->dirty;
    default: return lp->dirty;
    }
}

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

// False when the heap is full and the LEB is not worth a place in it.
bool heap_add(ubifs_fs_info *c, ubifs_leb_props *lp, int cat)
{
    ubifs_lprops_heap *heap = &c->lprops_heaps[cat - 1];
    if (heap->cnt < heap->capacity) {
        lp->hpos = heap->cnt++;
        heap->arr[lp->hpos] = lp;
        heap_move_up(heap, lp, cat);
        return true;
    }
    // A victim among the last half, picked from the address.
    int cpos = static_cast<int>(((reinterpret_cast<unsigned long>(lp) >> 4) & 127) + 127);
    ubifs_assert(c, cpos >= 0 && cpos < heap->cnt);
    ubifs_leb_props *victim = heap->arr[cpos];
    if (heap_key(lp, cat) <= heap_key(victim, cat))
        return false;
    victim->flags &= ~LPROPS_CAT_MASK;
    list_add(&victim->list, &c->uncat_list);
    lp->hpos = cpos;
    heap->arr[cpos] = lp;
    heap_move_up(heap, lp, cat);
    return true;
}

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
}

} // namespace

void ubifs_lprops_add_to_category(ubifs_fs_info *c, ubifs_leb_props *lprops, int cat)
{
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        if (heap_add(c, lprops, cat))
            break;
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
