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
