// The in-memory index: descents, copy-on-write against the committed
// index, insertion with splits, removal with collapse, range removal and
// the questions garbage collection and the commit ask about index nodes.
// Every operation runs under tnc_mutex; the ones named "Locks" take it.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>

// Maps keys to flash positions through a tree of znodes that hangs off c->zroot, where a branch
// holds a key, a position and, once loaded, the child. Lookups descend to level 0 and give back a
// znode and a slot; changes first make the path dirty, then edit branches in place, splitting or
// collapsing upwards as needed. Positions the committed index still uses, but which a search may
// no longer reach, go to c->old_idx_tree. Moves between clean and dirty adjust the per-filesystem
// counters and this total together.
constinit atomic_t ubifs_global_clean_zn_cnt = ATOMIC_INIT(0);

// A branch with length zero has no node on flash, so nothing is charged and lnum is not looked at.
static int add_dirt(ubifs_fs_info *c, int lnum, int dirty)
{
    if (!dirty)
        return 0;
    return ubifs_lprops_update_one(c, lnum, LPROPS_NC, dirty, 0, 0);
}

// The checker runs only while err is 0, so a real failure is not replaced by a complaint about a
// half-changed tree.
static void tnc_check(ubifs_fs_info *c, int *err)
{
    if (!*err)
        *err = ubifs_check_tnc(c, 0);
}

// Old-index records.

static bool old_idx_insert(ubifs_fs_info *c, ubifs_old_idx_pos *rec)
{
    rb_node **p = &c->old_idx_tree.rb_node, *parent = nullptr;
    // Records are ordered by lnum, then offs: (5, 4096) comes before (5, 8192), and both before
    // (6, 0). The walk ends with p at the empty link where rec belongs and parent at the node that
    // owns it.
    while (*p) {
        parent = *p;
        auto *o = rb_entry(parent, ubifs_old_idx_pos, rb);
        if (rec->lnum != o->lnum)
            p = rec->lnum < o->lnum ? &parent->rb_left : &parent->rb_right;
        else if (rec->offs != o->offs)
            p = rec->offs < o->offs ? &parent->rb_left : &parent->rb_right;
        else {
            // The function takes ownership of rec either way: it is linked into the tree or freed
            // here, so a caller must not touch it afterwards.
            ubifs_err(c, "old idx added twice!");
            kfree(rec);
            return false;
        }
    }
    rb_link_node(&rec->rb, parent, p);
    rb_insert_color(&rec->rb, &c->old_idx_tree);
    return true;
}

// Allocation is separate from insertion so that a caller can secure the memory before it changes
// anything. GFP_NOFS keeps memory reclaim from calling back into the filesystem while tnc_mutex is
// held.
static ubifs_old_idx_pos *old_idx_alloc(int lnum, int offs)
{
    auto *rec = static_cast<ubifs_old_idx_pos *>(kmalloc(sizeof(ubifs_old_idx_pos), GFP_NOFS));
    if (rec) {
        rec->lnum = lnum;
        rec->offs = offs;
    }
    return rec;
}

// Returns 0 for a duplicate as well, since the position is then already on record; only lack of
// memory is an error.
static int old_idx_add(ubifs_fs_info *c, int lnum, int offs)
{
    ubifs_old_idx_pos *rec = old_idx_alloc(lnum, offs);
    if (!rec)
        return -ENOMEM;
    old_idx_insert(c, rec);
    return 0;
}

// The root has no parent and hangs off c->zroot. For other znodes the answer is right only while
// parent and iip follow every move of a branch.
static zbranch *branch_of(ubifs_fs_info *c, znode *zn)
{
    return zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot;
}

int ubifs_old_idx_add_znode(ubifs_fs_info *c, znode *zn)
{
    zbranch *zbr = branch_of(c, zn);
    // A zero length means that no node was written for this branch, or that its position was
    // recorded and cleared earlier.
    if (!zbr->len)
        return 0;
    return old_idx_add(c, zbr->lnum, zbr->offs);
}

void ubifs_old_idx_destroy(ubifs_fs_info *c)
{
    // Postorder visits children before their parent, so nodes can be freed without rebalancing.
    // The successor has to be fetched before n is freed.
    rb_node *n = rb_first_postorder(&c->old_idx_tree);
    while (n) {
        rb_node *next = rb_next_postorder(n);
        kfree(rb_entry(n, ubifs_old_idx_pos, rb));
        n = next;
    }
    c->old_idx_tree = RB_ROOT;
}

// Copy-on-write and dirtying.

znode *ubifs_znode_make_dirty(ubifs_fs_info *c, zbranch *zbr)
{
    // The parent must already be dirty, because the copy path rewrites zbr inside it. Callers must
    // go on with the returned znode, which may not be the one they passed in.
    znode *zn = zbr->znode;
    if (!ubifs_zn_cow(zn)) {
        // An already dirty znode has had its counters and flash space settled; doing that again
        // would count them twice.
        if (test_and_set_bit(ZN_DIRTY, &zn->flags))
            return zn;
        atomic_inc(&c->dirty_zn_cnt);
        atomic_dec(&c->clean_zn_cnt);
        atomic_dec(&ubifs_global_clean_zn_cnt);
        // The node on flash is now out of date. For a length of 100, calc_idx_sz drops by 104, the
        // size rounded up to 8, while 100 bytes become dirt. The branch keeps its position, so a
        // later split or removal can still record it.
        c->calc_idx_sz -= ALIGN(zbr->len, 8);
        int err = add_dirt(c, zbr->lnum, zbr->len);
        if (err)
            return ERR_PTR<znode>(err);
        return zn;
    }

    // The commit is writing zn: change a copy, leave zn on the commit list.
    auto *copy = static_cast<znode *>(kmalloc(c->znode_bytes, GFP_NOFS));
    if (!copy)
        return ERR_PTR<znode>(-ENOMEM);
    memcpy(copy, zn, c->znode_bytes);
    // The copy is on no commit list, and its flags start again with DIRTY alone: an inherited COW
    // bit would force another copy at the next change.
    copy->cnext = nullptr;
    copy->flags = 1UL << ZN_DIRTY;
    if (zbr->len) {
        // The record is allocated before the accounting, so linking it in, the one step left after
        // add_dirt, has no allocation that could fail.
        ubifs_old_idx_pos *rec = old_idx_alloc(zbr->lnum, zbr->offs);
        if (!rec) {
            kfree(copy);
            return ERR_PTR<znode>(-ENOMEM);
        }
        c->calc_idx_sz -= ALIGN(zbr->len, 8);
        int err = add_dirt(c, zbr->lnum, zbr->len);
        if (err) {
            kfree(rec);
            kfree(copy);
            return ERR_PTR<znode>(err);
        }
        old_idx_insert(c, rec);
    }
    ubifs_assert(c, !ubifs_zn_obsolete(zn));
    // The tree no longer leads to zn. The flag tells whoever walks the commit list to free it
    // rather than keep it, as the teardown does.
    zn->flags |= 1UL << ZN_OBSOLETE;
    // Loaded children still point at zn and would climb into the obsolete znode. Level 0 branches
    // have no child znodes to turn.
    if (copy->level)
        for (int i = 0; i < copy->child_cnt; i++)
            if (copy->zbranch[i].znode)
                copy->zbranch[i].znode->parent = copy;
    zbr->znode = copy;
    // The copy has not been written, so its branch must not keep the position of the old node,
    // which is now in the old-index tree.
    zbr->lnum = zbr->offs = zbr->len = 0;
    atomic_inc(&c->dirty_zn_cnt);
    return copy;
}

// Works from the top down, because replacing a znode by a copy rewrites its branch in the parent,
// which must be dirty first. The climb stores slot numbers rather than pointers, since copies may
// take the place of the znodes by the time the way down is retraced. The result is the current
// znode for zn, or an error.
znode *ubifs_znode_dirty_path(ubifs_fs_info *c, znode *zn)
{
    ubifs_assert(c, c->zroot.znode);
    int root_level = c->zroot.znode->level;
    // The climb stores one slot per level, so root_level entries are enough. Old contents are of
    // no use, which is why the buffer is freed before the new one is allocated.
    if (root_level > UBIFS_DIRTY_PATH_LEVELS) {
        kfree(c->dirty_path_buf);
        c->dirty_path_buf = static_cast<int *>(kmalloc(sizeof(int) * root_level, GFP_NOFS));
        c->dirty_path_len = c->dirty_path_buf ? root_level : 0;
        if (!c->dirty_path_buf)
            return ERR_PTR<znode>(-ENOMEM);
    }
    int *path = c->dirty_path_buf;
    int p = 0;
    if (root_level) {
        while (zn->parent) {
            ubifs_assert(c, p < root_level);
            path[p++] = zn->iip;
            // A dirty znode has dirty ancestors, and a parent that is off the commit list can be
            // edited in place, so nothing higher up needs work.
            if (!zn->parent->cnext && ubifs_zn_dirty(zn))
                break;
            zn = zn->parent;
        }
    }
    // Take a leaf in slot 1 of a znode that is itself in slot 3 of the root: path is {1, 3} and p
    // is 2. The first round dirties the root, the second its slot 3 and the third slot 1 below
    // that, where p reaches 0 and the loop ends.
    for (;;) {
        znode *zp = zn->parent;
        if (zp) {
            ubifs_assert(c, path[p - 1] >= 0);
            ubifs_assert(c, path[p - 1] < zp->child_cnt);
            zn = ubifs_znode_make_dirty(c, &zp->zbranch[path[--p]]);
        } else {
            ubifs_assert(c, zn == c->zroot.znode);
            zn = ubifs_znode_make_dirty(c, &c->zroot);
        }
        if (IS_ERR(zn) || !p)
            break;
        ubifs_assert(c, path[p - 1] >= 0);
        ubifs_assert(c, path[p - 1] < zn->child_cnt);
        zn = zn->zbranch[path[p - 1]].znode;
    }
    return zn;
}

// Descents.

static znode *child_get(ubifs_fs_info *c, znode *zn, int n)
{
    zbranch *zbr = &zn->zbranch[n];
    if (zbr->znode)
        return zbr->znode;
    return ubifs_znode_load(c, zbr, zn, n);
}

static znode *root_get(ubifs_fs_info *c)
{
    if (c->zroot.znode)
        return c->zroot.znode;
    return ubifs_znode_load(c, &c->zroot, nullptr, 0);
}

// Climbs until a branch lies to the right, then goes down the leftmost side to level 0. A start of
// -1 is valid and gives slot 0. The caller's position changes only on success, so it survives both
// -ENOENT at the end of the index and a failed load.
int ubifs_tnc_step_next(ubifs_fs_info *c, znode **zn, int *n)
{
    znode *z = *zn;
    int nn = *n + 1;
    if (nn < z->child_cnt) {
        *n = nn;
        return 0;
    }
    for (;;) {
        znode *zp = z->parent;
        if (!zp)
            return -ENOENT;
        nn = z->iip + 1;
        z = zp;
        if (nn < z->child_cnt)
            break;
    }
    while (z->level) {
        z = child_get(c, z, nn);
        if (IS_ERR(z))
            return static_cast<int>(PTR_ERR(z));
        // Only the first step down uses the slot found by the climb; below it the smallest key is
        // always in slot 0.
        nn = 0;
    }
    *zn = z;
    *n = 0;
    return 0;
}

// The mirror of ubifs_tnc_step_next: the descent takes the last branch at each level. Starting
// from slot 0 moves into the left neighbour, and -ENOENT means there is no smaller position.
int ubifs_tnc_step_prev(ubifs_fs_info *c, znode **zn, int *n)
{
    znode *z = *zn;
    int nn = *n - 1;
    if (nn >= 0) {
        *n = nn;
        return 0;
    }
    for (;;) {
        znode *zp = z->parent;
        if (!zp)
            return -ENOENT;
        nn = z->iip - 1;
        z = zp;
        if (nn >= 0)
            break;
    }
    while (z->level) {
        z = child_get(c, z, nn);
        if (IS_ERR(z))
            return static_cast<int>(PTR_ERR(z));
        nn = z->child_cnt - 1;
    }
    *zn = z;
    *n = nn;
    return 0;
}

// A hashed key below every key of its level-0 znode may end the left
// neighbour: a split can cut a run of equal keys.
static int hashed_fixup(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n, bool dirty)
{
    znode *z = *zn;
    // Starting at slot 0 makes one step back land on the last key of the left neighbour. Say
    // leaves [3, 7] and [7, 9] lose the second 7: the parent still has key 7 for the right leaf,
    // so a search for 7 lands there before 9, while the remaining 7 is on the left.
    int nn = 0;
    int err = ubifs_tnc_step_prev(c, &z, &nn);
    if (err == -ENOENT) {
        *n = -1;
        return 0;
    }
    if (err < 0)
        return err;
    if (keys_cmp(&z->zbranch[nn].key, key)) {
        *n = -1;
        return 0;
    }
    // The descent dirtied the path to the original znode only; the neighbour can be clean or on
    // the commit list, so it needs its own path dirtied before it is edited.
    if (dirty && (z->cnext || !ubifs_zn_dirty(z))) {
        z = ubifs_znode_dirty_path(c, z);
        if (IS_ERR(z))
            return static_cast<int>(PTR_ERR(z));
    }
    *zn = z;
    *n = nn;
    return 1;
}

// Returns 1 with the slot of the key, 0 with the slot of the last smaller key, or an error. With
// 0, n is -1 if the key comes before everything in the znode, so a missing key belongs at n + 1 in
// each case.
int ubifs_tnc_find_level0(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n)
{
    ubifs_assert(c, key_type(key) < UBIFS_INVALID_KEY);
    s64 now = ktime_get_seconds();
    znode *z = root_get(c);
    if (IS_ERR(z))
        return static_cast<int>(PTR_ERR(z));
    z->access_time = now;
    int exact;
    for (;;) {
        exact = ubifs_znode_search(c, z, key, n);
        if (z->level == 0)
            break;
        // A key below the first branch can only belong under the leftmost child, so -1 becomes 0
        // for the descent.
        int s = *n < 0 ? 0 : *n;
        zbranch *zbr = &z->zbranch[s];
        if (zbr->znode) {
            z->access_time = now;
            z = zbr->znode;
            continue;
        }
        z = ubifs_znode_load(c, zbr, z, s);
        if (IS_ERR(z))
            return static_cast<int>(PTR_ERR(z));
    }
    *zn = z;
    // Only hashed keys can occur more than once, so only they may have a match hidden in the left
    // neighbour, and only when the search landed before slot 0.
    if (exact || !is_hash_key(c, key) || *n != -1)
        return exact;
    return hashed_fixup(c, key, zn, n, false);
}

// Gives the same results as ubifs_tnc_find_level0, but makes each znode dirty before its child, so
// the caller may edit the branches it gets. The path is dirtied even if the key turns out to be
// missing.
int ubifs_tnc_find_level0_dirty(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n)
{
    ubifs_assert(c, key_type(key) < UBIFS_INVALID_KEY);
    s64 now = ktime_get_seconds();
    znode *z = root_get(c);
    if (IS_ERR(z))
        return static_cast<int>(PTR_ERR(z));
    z = ubifs_znode_make_dirty(c, &c->zroot);
    if (IS_ERR(z))
        return static_cast<int>(PTR_ERR(z));
    z->access_time = now;
    int exact;
    for (;;) {
        exact = ubifs_znode_search(c, z, key, n);
        if (z->level == 0)
            break;
        int s = *n < 0 ? 0 : *n;
        zbranch *zbr = &z->zbranch[s];
        if (zbr->znode) {
            z->access_time = now;
        } else {
            znode *child = ubifs_znode_load(c, zbr, z, s);
            if (IS_ERR(child))
                return static_cast<int>(PTR_ERR(child));
        }
        // zbr lies inside z, which is dirty by now, so the branch may be redirected to a copy of
        // the child.
        z = ubifs_znode_make_dirty(c, zbr);
        if (IS_ERR(z))
            return static_cast<int>(PTR_ERR(z));
    }
    *zn = z;
    if (exact || !is_hash_key(c, key) || *n != -1)
        return exact;
    return hashed_fixup(c, key, zn, n, true);
}

// Insertion.

static void fix_parent_keys(znode *zn)
{
    // Needs zn in slot 0 of an existing parent. A branch key above the first key beneath it would
    // send searches too far left. Putting 3 before 5 in the leftmost leaf changes 5 to 3 in the
    // parent, and the climb goes on while each changed znode is itself in slot 0.
    const ubifs_key *key = &zn->zbranch[0].key;
    znode *zp = zn->parent;
    while (keys_cmp(key, &zp->zbranch[0].key) < 0) {
        zp->zbranch[0].key = *key;
        zn = zp;
        zn->first_key_moved = 1;
        zp = zn->parent;
        if (!zp || zn->iip)
            break;
    }
}

// Needs a free slot, so child_cnt must be below the fanout. Branches shift from the end backwards
// so that none is overwritten before it has moved, and loaded children get their new iip. The
// parent pointer of an inserted child is left to the caller.
static void zbranch_insert(ubifs_fs_info *c, znode *zn, const zbranch *zbr, int n)
{
    ubifs_assert(c, ubifs_zn_dirty(zn));
    for (int i = zn->child_cnt; i > n; i--) {
        zn->zbranch[i] = zn->zbranch[i - 1];
        if (zn->level && zn->zbranch[i].znode)
            zn->zbranch[i].znode->iip = i;
    }
    if (zn->level && zbr->znode)
        zbr->znode->iip = n;
    zn->zbranch[n] = *zbr;
    zn->child_cnt++;
    // The first key now differs from the one the node was written with, so a search by the written
    // key may miss this znode. The flag makes a later split record the old position.
    if (n == 0)
        zn->first_key_moved = 1;
}

static bool data_key_of(const ubifs_key *k, u32 inum)
{
    return key_type(k) == UBIFS_DATA_KEY && key_inum(k) == inum;
}

int ubifs_znode_insert(ubifs_fs_info *c, znode *zn, const zbranch *new_zbr, int n)
{
    ubifs_assert(c, n >= 0 && n <= c->fanout);

    // Every znode the split may need, the new root included, is allocated
    // before any branch moves, so a failed allocation changes nothing.
    znode *spare = nullptr;
    int need = 0;
    // Each full znode on the way up needs a sibling, and a climb past the root needs a new root
    // too. A full leaf under a full root takes three: two siblings and the root.
    for (znode *z = zn;; z = z->parent) {
        if (!z) {
            need++;
            break;
        }
        if (z->child_cnt < c->fanout)
            break;
        need++;
    }
    for (int i = 0; i < need; i++) {
        auto *z = static_cast<znode *>(kzalloc(c->znode_bytes, GFP_NOFS));
        if (!z) {
            while (spare) {
                znode *next = spare->parent;
                kfree(spare);
                spare = next;
            }
            return -ENOMEM;
        }
        // Spare znodes are chained through their parent field, which take() resets to null when it
        // hands one out.
        z->parent = spare;
        spare = z;
    }
    auto take = [&]() {
        znode *z = spare;
        spare = z->parent;
        z->parent = nullptr;
        return z;
    };

    // A private copy, because the loop reuses it to carry the branch of each new sibling up one
    // level.
    zbranch zbr = *new_zbr;
    bool appending = false;
    for (;;) {
        znode *zp = zn->parent;
        if (zn->child_cnt < c->fanout) {
            ubifs_assert(c, n != c->fanout);
            zbranch_insert(c, zn, &zbr, n);
            if (n == 0 && zp && zn->iip == 0)
                fix_parent_keys(zn);
            break;
        }

        if (zn->first_key_moved) {
            zbranch *pb = branch_of(c, zn);
            // The branch loses its position only once the old-index tree has it; until then it is
            // the one place that names the node on flash.
            if (pb->len && !old_idx_add(c, pb->lnum, pb->offs))
                pb->lnum = pb->offs = pb->len = 0;
        }

        znode *zi = take();
        zi->parent = zp;
        zi->level = zn->level;

        // Splits try not to cut a file's run of data keys. A data key added past the end of a full
        // leaf, after one of the same inode, gets a new leaf to itself, so sequential writes leave
        // full leaves behind.
        bool run_rule = false;
        if (zn->level == 0 && key_type(&zbr.key) == UBIFS_DATA_KEY) {
            if (n == c->fanout) {
                if (data_key_of(&zn->zbranch[n - 1].key, key_inum(&zbr.key)))
                    appending = true;
            } else {
                run_rule = true;
            }
        } else if (appending && n < c->fanout) {
            // Appending carries upwards only while the new branch falls at the end of each full
            // parent.
            appending = false;
            run_rule = true;
        }

        int keep, move;
        znode *target;
        int tn;
        u32 inum = key_inum(&zbr.key);
        // The new key extends a run that starts in slot 0, and the next key belongs to something
        // else, so the cut comes right after the new key. With a fanout of 8 and n of 6, six
        // branches stay, two move and the new one becomes the seventh.
        if (run_rule && n >= (c->fanout + 1) / 2 && data_key_of(&zn->zbranch[0].key, inum) &&
            !data_key_of(&zn->zbranch[n].key, inum)) {
            keep = n;
            move = c->fanout - n;
            target = zn;
            tn = n;
        } else {
            if (appending) {
                keep = c->fanout;
                move = 0;
            } else {
                // Both halves end up about equal, counting the new branch. With a fanout of 8, n
                // of 2 keeps 3 and moves 5, then inserts on the left for 4 and 5. An n of 6 keeps
                // 4 and moves 4, then inserts in slot 2 on the right, again for 4 and 5.
                keep = (c->fanout + 1) / 2;
                move = c->fanout - keep;
            }
            if (n < keep) {
                target = zn;
                tn = n;
                keep--;
                move++;
            } else {
                target = zi;
                tn = n - keep;
                // The child was tied to zn as its parent, but its branch goes to the new sibling,
                // and zbranch_insert only sets iip.
                if (zn->level && zbr.znode)
                    zbr.znode->parent = zi;
            }
        }

        zi->flags = 1UL << ZN_DIRTY;
        atomic_inc(&c->dirty_zn_cnt);
        // Lowering child_cnt leaves the moved branches in place beyond it. They must be copied to
        // zi before the insertion, which can overwrite slot keep.
        zn->child_cnt = keep;
        zi->child_cnt = move;
        for (int i = 0; i < move; i++) {
            zi->zbranch[i] = zn->zbranch[keep + i];
            if (zn->level && zi->zbranch[i].znode) {
                zi->zbranch[i].znode->parent = zi;
                zi->zbranch[i].znode->iip = i;
            }
        }
        zbranch_insert(c, target, &zbr, tn);

        if (zp) {
            if (target == zn && tn == 0 && zn->iip == 0)
                fix_parent_keys(zn);
            // The sibling has no node on flash yet, so its branch carries a zero position. It goes
            // directly to the right of zn, which keeps the parent in key order.
            zbr = {};
            zbr.key = zi->zbranch[0].key;
            zbr.znode = zi;
            n = zn->iip + 1;
            zn = zp;
            continue;
        }

        znode *root = take();
        root->level = zn->level + 1;
        root->child_cnt = 2;
        root->flags = 1UL << ZN_DIRTY;
        atomic_inc(&c->dirty_zn_cnt);
        root->zbranch[0].key = zn->zbranch[0].key;
        root->zbranch[0].znode = zn;
        // The node on flash belongs to the old root, so its position moves with it into slot 0,
        // and c->zroot is cleared because the new root has never been written.
        root->zbranch[0].lnum = c->zroot.lnum;
        root->zbranch[0].offs = c->zroot.offs;
        root->zbranch[0].len = c->zroot.len;
        root->zbranch[1].key = zi->zbranch[0].key;
        root->zbranch[1].znode = zi;
        c->zroot.lnum = c->zroot.offs = c->zroot.len = 0;
        c->zroot.znode = root;
        zi->parent = root;
        zi->iip = 1;
        zn->parent = root;
        zn->iip = 0;
        break;
    }
    // The count above used the same fullness test as the loop, so every spare znode should have
    // been taken by now.
    ubifs_assert(c, !spare);
    while (spare)
        kfree(take());
    return 0;
}

// Removal.

static void free_leaf(zbranch *zbr)
{
    // kfree accepts null, so a branch without a leaf needs no test. Clearing the pointer keeps the
    // buffer from being freed again through this branch.
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
}

// A znode leaves the tree: obsolete while the commit still lists it.
static void znode_retire(ubifs_fs_info *c, znode *zn)
{
    ubifs_assert(c, !ubifs_zn_obsolete(zn));
    ubifs_assert(c, ubifs_zn_dirty(zn));
    atomic_dec(&c->dirty_zn_cnt);
    if (zn->cnext) {
        // Obsolete znodes are freed off the commit list without touching the clean counters, so
        // the one that ubifs_znode_make_dirty took off is given back here.
        zn->flags |= 1UL << ZN_OBSOLETE;
        atomic_inc(&c->clean_zn_cnt);
        atomic_inc(&ubifs_global_clean_zn_cnt);
    } else {
        kfree(zn);
    }
}

// The znode must come from a dirtied path. It may be freed by the time this returns, and its
// parents too, so a caller that goes on needs a new lookup.
int ubifs_znode_delete(ubifs_fs_info *c, znode *zn, int n)
{
    ubifs_assert(c, zn->level == 0);
    ubifs_assert(c, n >= 0 && n < c->fanout);

    // The root directory's inode keeps the index non-empty; refuse to
    // remove the last key rather than free the root under zroot.
    {
        // Runs before any change: passing the root means that every znode on the path holds a
        // single branch, so the removal would empty the tree.
        znode *z = zn;
        while (z && z->child_cnt == 1)
            z = z->parent;
        if (!z) {
            ubifs_assert(c, zn->parent);
            return -EINVAL;
        }
    }

    zbranch *zbr = &zn->zbranch[n];
    free_leaf(zbr);
    int err = add_dirt(c, zbr->lnum, zbr->len);
    if (err) {
        ubifs_znode_dump(c, zn);
        return err;
    }
    // Parent keys are not raised when slot 0 goes. A key that is too low still leads here, and
    // hashed_fixup covers the searches that then land before the first key.
    for (int i = n; i < zn->child_cnt - 1; i++)
        zn->zbranch[i] = zn->zbranch[i + 1];
    zn->child_cnt--;
    if (zn->child_cnt > 0)
        return 0;

    znode *zp;
    // Each round retires an empty znode and moves to its parent, which is empty in turn if this
    // was its only branch. The parent, the slot and the old position are taken before the znode
    // may be freed. The check at the top ensures that a znode with two or more branches is met.
    do {
        ubifs_assert(c, !ubifs_zn_obsolete(zn));
        ubifs_assert(c, ubifs_zn_dirty(zn));
        zp = zn->parent;
        n = zn->iip;
        err = ubifs_old_idx_add_znode(c, zn);
        if (err)
            return err;
        znode_retire(c, zn);
        zn = zp;
    } while (zn->child_cnt == 1);

    zn->child_cnt--;
    ubifs_assert(c, zn->level != 0);
    for (int i = n; i < zn->child_cnt; i++) {
        zn->zbranch[i] = zn->zbranch[i + 1];
        if (zn->zbranch[i].znode)
            zn->zbranch[i].znode->iip = i;
    }

    if (zn == c->zroot.znode) {
        // A root with one child adds a level to every descent and nothing else, so the child takes
        // its place. This repeats until the root has two branches or is a leaf.
        while (zn->child_cnt == 1 && zn->level != 0) {
            znode *zop = zn;
            zbranch *b = &zn->zbranch[0];
            znode *child = child_get(c, zn, 0);
            if (IS_ERR(child))
                return static_cast<int>(PTR_ERR(child));
            // Dirtying comes while b is still the child's branch, as a copy clears the position in
            // it. What b then holds moves to c->zroot before the old root, which contains b, is
            // retired.
            child = ubifs_znode_make_dirty(c, b);
            if (IS_ERR(child))
                return static_cast<int>(PTR_ERR(child));
            child->parent = nullptr;
            child->iip = 0;
            if (c->zroot.len) {
                err = old_idx_add(c, c->zroot.lnum, c->zroot.offs);
                if (err)
                    return err;
            }
            c->zroot.lnum = b->lnum;
            c->zroot.offs = b->offs;
            c->zroot.len = b->len;
            c->zroot.znode = child;
            znode_retire(c, zop);
            zn = child;
        }
    }
    return 0;
}

// Public operations.

static int repoint(ubifs_fs_info *c, zbranch *zbr, int lnum, int offs, int len)
{
    free_leaf(zbr);
    // The bytes of the old node have to be charged before its position is overwritten.
    int err = add_dirt(c, zbr->lnum, zbr->len);
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
    return err;
}

// Locks.
int ubifs_tnc_insert_leaf(ubifs_fs_info *c, const ubifs_key *key, int lnum, int offs, int len)
{
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n, err;
    int found = ubifs_tnc_find_level0_dirty(c, key, &zn, &n);
    if (found == 0) {
        zbranch zbr = {};
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        // n is the last smaller key, or -1 when the new key comes first, so n + 1 is the right
        // slot in both cases.
        err = ubifs_znode_insert(c, zn, &zbr, n + 1);
    } else if (found == 1) {
        err = repoint(c, &zn->zbranch[n], lnum, offs, len);
    } else {
        err = found;
    }
    tnc_check(c, &err);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

static bool at_pos(const zbranch *zbr, int lnum, int offs) { return zbr->lnum == lnum && zbr->offs == offs; }

// Among the branches with key equal to (zn, n)'s, the one at (lnum, offs):
// 1 with the position, 0 when none, or an error.
static int hashed_find_pos(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n, int lnum, int offs)
{
    // The starting slot is not compared here; the callers have already done so. Equal keys are
    // adjacent, so in 4 7 7 7 9, starting at the middle 7, the walk left ends at 4 and the walk
    // right at 9. The end of the index closes a direction without being an error, and the caller's
    // position changes only on a match.
    znode *z = *zn;
    int nn = *n;
    for (;;) {
        int err = ubifs_tnc_step_prev(c, &z, &nn);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        if (keys_cmp(&z->zbranch[nn].key, key))
            break;
        if (at_pos(&z->zbranch[nn], lnum, offs)) {
            *zn = z, *n = nn;
            return 1;
        }
    }
    z = *zn;
    nn = *n;
    for (;;) {
        int err = ubifs_tnc_step_next(c, &z, &nn);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        if (keys_cmp(&z->zbranch[nn].key, key))
            break;
        if (at_pos(&z->zbranch[nn], lnum, offs)) {
            *zn = z, *n = nn;
            return 1;
        }
    }
    return 0;
}

// Locks.
int ubifs_tnc_move_leaf(ubifs_fs_info *c, const ubifs_key *key, int old_lnum, int old_offs, int lnum, int offs,
                        int len)
{
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n, err;
    int found = ubifs_tnc_find_level0_dirty(c, key, &zn, &n);
    if (found < 0) {
        err = found;
        goto out;
    }
    if (found) {
        if (at_pos(&zn->zbranch[n], old_lnum, old_offs)) {
            err = repoint(c, &zn->zbranch[n], lnum, offs, len);
            goto out;
        }
        // The lookup stops at one of possibly several equal keys, so another of them may hold the
        // old position.
        if (is_hash_key(c, key)) {
            found = hashed_find_pos(c, key, &zn, &n, old_lnum, old_offs);
            if (found < 0) {
                err = found;
                goto out;
            }
            if (found) {
                // The match can lie in a different leaf from the one whose path the lookup
                // dirtied.
                if (zn->cnext || !ubifs_zn_dirty(zn)) {
                    zn = ubifs_znode_dirty_path(c, zn);
                    if (IS_ERR(zn)) {
                        err = static_cast<int>(PTR_ERR(zn));
                        goto out;
                    }
                }
                err = repoint(c, &zn->zbranch[n], lnum, offs, len);
                goto out;
            }
        }
    }
    // Nothing points at the old position: the new copy is garbage.
    err = add_dirt(c, lnum, len);
out:
    tnc_check(c, &err);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Locks.
int ubifs_tnc_delete_key(ubifs_fs_info *c, const ubifs_key *key)
{
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    int err = ubifs_tnc_find_level0_dirty(c, key, &zn, &n);
    // A missing key leaves err at 0, so deleting it again succeeds.
    if (err == 1)
        err = ubifs_znode_delete(c, zn, n);
    tnc_check(c, &err);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Locks.
int ubifs_tnc_delete_range(ubifs_fs_info *c, const ubifs_key *from, const ubifs_key *to)
{
    mutex_lock(&c->tnc_mutex);
    int err;
    // Each round clears the range from one leaf and then looks up the start again, because a
    // deletion can free or replace znodes. Both ends of the range are included.
    for (;;) {
        znode *zn;
        int n;
        err = ubifs_tnc_find_level0(c, from, &zn, &n);
        if (err < 0)
            break;
        if (!err) {
            // The start key itself is absent and n is the last key below it, so the next key is
            // the first candidate.
            err = ubifs_tnc_step_next(c, &zn, &n);
            if (err == -ENOENT) {
                err = 0;
                break;
            }
            if (err)
                break;
            const ubifs_key *k = &zn->zbranch[n].key;
            if (keys_cmp(k, from) < 0 || keys_cmp(k, to) > 0)
                break;
        }
        if (zn->cnext || !ubifs_zn_dirty(zn)) {
            zn = ubifs_znode_dirty_path(c, zn);
            if (IS_ERR(zn)) {
                err = static_cast<int>(PTR_ERR(zn));
                break;
            }
        }
        // Branches after the first are cut out together, and the first is left to
        // ubifs_znode_delete, which deals with a leaf that becomes empty. For keys 2 5 6 7 9 and
        // the range 5 to 7, n is 1 and k is 2; the shift leaves 2 5 9, then 5 goes.
        int k = 0;
        for (int i = n + 1; i < zn->child_cnt; i++, k++) {
            zbranch *zbr = &zn->zbranch[i];
            if (keys_cmp(&zbr->key, to) > 0)
                break;
            free_leaf(zbr);
            err = add_dirt(c, zbr->lnum, zbr->len);
            if (err) {
                ubifs_znode_dump(c, zn);
                goto out;
            }
        }
        if (k) {
            for (int i = n + 1 + k; i < zn->child_cnt; i++)
                zn->zbranch[i - k] = zn->zbranch[i];
            zn->child_cnt -= k;
        }
        err = ubifs_znode_delete(c, zn, n);
        if (err)
            break;
    }
out:
    tnc_check(c, &err);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Index nodes by first key, level and position.

static znode *znode_left(ubifs_fs_info *c, znode *zn)
{
    // Climbs to the nearest ancestor with a branch to the left, then follows last branches down to
    // the starting level. Levels matter here because the search also moves sideways among inner
    // znodes.
    int level = zn->level;
    while (zn->parent) {
        int n = zn->iip - 1;
        zn = zn->parent;
        if (n < 0)
            continue;
        zn = child_get(c, zn, n);
        while (!IS_ERR(zn) && zn->level != level)
            zn = child_get(c, zn, zn->child_cnt - 1);
        return zn;
    }
    return nullptr;
}

// Null means that zn is the last on its level and an ERR_PTR means that a load failed, so callers
// have to test for both.
static znode *znode_right(ubifs_fs_info *c, znode *zn)
{
    int level = zn->level;
    while (zn->parent) {
        int n = zn->iip + 1;
        zn = zn->parent;
        if (n >= zn->child_cnt)
            continue;
        zn = child_get(c, zn, n);
        while (!IS_ERR(zn) && zn->level != level)
            zn = child_get(c, zn, 0);
        return zn;
    }
    return nullptr;
}

static znode *index_znode_find(ubifs_fs_info *c, const ubifs_key *key, int level, int lnum, int offs)
{
    if (level < 0)
        return ERR_PTR<znode>(-EINVAL);
    znode *zn = root_get(c);
    if (IS_ERR(zn))
        return zn;
    if (at_pos(&c->zroot, lnum, offs))
        return zn;
    // The root's position has been ruled out, so only a level below the root can still match.
    if (level >= zn->level)
        return nullptr;
    int n;
    for (;;) {
        ubifs_znode_search(c, zn, key, &n);
        // As in hashed_fixup, the key may sit in the left neighbour once a first key has been
        // removed. With no neighbour the leftmost branch is taken.
        if (n < 0) {
            znode *left = znode_left(c, zn);
            if (IS_ERR(left))
                return left;
            if (left) {
                zn = left;
                continue;
            }
            n = 0;
        }
        // Stopping one level above the target lets positions be compared in the branches, and only
        // a match is loaded.
        if (zn->level == level + 1)
            break;
        zn = child_get(c, zn, n);
        if (IS_ERR(zn))
            return zn;
    }
    if (at_pos(&zn->zbranch[n], lnum, offs))
        return child_get(c, zn, n);
    // A unique key leads to a single branch, while a hashed one may repeat on either side.
    if (!is_hash_key(c, key))
        return nullptr;
    znode *z = zn;
    int nn = n;
    for (;;) {
        if (nn > 0) {
            nn--;
        } else {
            z = znode_left(c, z);
            if (IS_ERR(z))
                return z;
            if (!z)
                break;
            nn = z->child_cnt - 1;
        }
        if (keys_cmp(&z->zbranch[nn].key, key) < 0)
            break;
        if (at_pos(&z->zbranch[nn], lnum, offs))
            return child_get(c, z, nn);
    }
    z = zn;
    nn = n;
    // Branches are in key order, so the first one with a higher key ends the search to the right.
    for (;;) {
        if (nn < z->child_cnt - 1) {
            nn++;
        } else {
            z = znode_right(c, z);
            if (IS_ERR(z))
                return z;
            if (!z)
                break;
            nn = 0;
        }
        if (keys_cmp(&z->zbranch[nn].key, key) > 0)
            break;
        if (at_pos(&z->zbranch[nn], lnum, offs))
            return child_get(c, z, nn);
    }
    return nullptr;
}

// Returns 0 if the node is not in the index, 1 if it is there but dirty, 2 if it is clean, or an
// error. It takes no lock, so the caller must hold tnc_mutex.
int ubifs_tnc_index_node_state(ubifs_fs_info *c, const ubifs_key *key, int level, int lnum, int offs)
{
    znode *zn = index_znode_find(c, key, level, lnum, offs);
    if (IS_ERR(zn))
        return static_cast<int>(PTR_ERR(zn));
    if (!zn)
        return 0;
    return ubifs_zn_dirty(zn) ? 1 : 2;
}

// Locks.
int ubifs_tnc_dirty_index_node(ubifs_fs_info *c, const ubifs_key *key, int level, int lnum, int offs)
{
    mutex_lock(&c->tnc_mutex);
    int err = 0;
    // A node that is no longer in the index leaves err at 0, as there is nothing to dirty.
    znode *zn = index_znode_find(c, key, level, lnum, offs);
    if (IS_ERR(zn)) {
        err = static_cast<int>(PTR_ERR(zn));
    } else if (zn) {
        zn = ubifs_znode_dirty_path(c, zn);
        if (IS_ERR(zn))
            err = static_cast<int>(PTR_ERR(zn));
    }
    tnc_check(c, &err);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Locks.
int ubifs_tnc_node_is_live(ubifs_fs_info *c, const ubifs_key *key, int level, int lnum, int offs, int is_idx)
{
    mutex_lock(&c->tnc_mutex);
    int ret;
    if (is_idx) {
        ret = ubifs_tnc_index_node_state(c, key, level, lnum, offs);
        // A dirty index node has already made its copy on flash out of date, so only state 2
        // counts as live.
        if (ret >= 0)
            ret = ret == 2;
    } else {
        znode *zn;
        int n;
        ret = ubifs_tnc_find_level0(c, key, &zn, &n);
        // The key alone is not enough, since it may now point at a newer node. For a hashed key
        // the equal keys around it are tried as well.
        if (ret == 1 && !at_pos(&zn->zbranch[n], lnum, offs))
            ret = is_hash_key(c, key) ? hashed_find_pos(c, key, &zn, &n, lnum, offs) : 0;
    }
    mutex_unlock(&c->tnc_mutex);
    return ret;
}

// The commit list goes first, because obsolete znodes can be reached only from it and the clean
// count must be settled before it is compared with what the tree frees. Takes no lock.
void ubifs_tnc_teardown(ubifs_fs_info *c)
{
    if (c->commit_list) {
        ubifs_assert(c, c->cmt_state == COMMIT_BROKEN);
        znode *first = c->commit_list, *zn = first;
        do {
            znode *next = zn->cnext;
            if (ubifs_zn_obsolete(zn)) {
                kfree(zn);
            } else {
                zn->cnext = nullptr;
                // A znode still marked COW does not count as clean; one whose mark is gone does.
                // This also holds if it was dirtied again since, because that took one off the
                // count in advance.
                if (!ubifs_zn_cow(zn)) {
                    atomic_inc(&c->clean_zn_cnt);
                    atomic_inc(&ubifs_global_clean_zn_cnt);
                }
            }
            zn = next;
        } while (zn && zn != first);
        c->commit_list = nullptr;
    }
    if (c->zroot.znode) {
        long n = atomic_read(&c->clean_zn_cnt);
        long freed = ubifs_znode_subtree_free(c, c->zroot.znode);
        atomic_sub(static_cast<int>(freed), &ubifs_global_clean_zn_cnt);
        ubifs_assert(c, freed == n);
        c->zroot.znode = nullptr;
    }
    atomic_set(&c->clean_zn_cnt, 0);
    atomic_set(&c->dirty_zn_cnt, 0);
    kfree(c->ilebs);
    c->ilebs = nullptr;
    ubifs_old_idx_destroy(c);
}

// Locks.
int ubifs_tnc_check_size(ubifs_fs_info *c, u32 inum, int is_reg, long long size)
{
    if (!is_reg || !ubifs_dbg_is_chk_gen(c))
        return 0;
    // The first block wholly past the end: a size of 0 gives block 0, UBIFS_BLOCK_SIZE gives 1 and
    // one byte more gives 2.
    u32 block = static_cast<u32>((size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    ubifs_assert(c, !(block & ~UBIFS_S_KEY_BLOCK_MASK));
    ubifs_key from, to;
    data_key_init(&from, inum, block);
    highest_data_key(&to, inum);
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    int err = ubifs_tnc_find_level0(c, &from, &zn, &n);
    if (err < 0)
        goto out;
    // An exact hit is already data past the end. Otherwise the next key decides, and it matters
    // only if it lies between the two keys of this inode.
    if (!err) {
        err = ubifs_tnc_step_next(c, &zn, &n);
        if (err == -ENOENT) {
            err = 0;
            goto out;
        }
        if (err < 0)
            goto out;
        const ubifs_key *k = &zn->zbranch[n].key;
        if (keys_cmp(k, &from) < 0 || keys_cmp(k, &to) > 0) {
            err = 0;
            goto out;
        }
    }
    ubifs_err(c, "inode %lu has size %lld, but there are data at offset %lld", static_cast<unsigned long>(inum),
              size, static_cast<long long>(block) << UBIFS_BLOCK_SHIFT);
    mutex_unlock(&c->tnc_mutex);
    dump_stack();
    return -EINVAL;
out:
    mutex_unlock(&c->tnc_mutex);
    return err;
}
