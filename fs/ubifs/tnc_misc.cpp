// Under the in-memory index: searching one znode, walking the znodes in
// memory, freeing subtrees, loading index nodes and reading leaves. The
// caller holds tnc_mutex; nothing here locks.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/sched.h>
#include <morvu/bug.h>

// Moves index nodes from flash into znodes and walks what is loaded. A load reads one index node,
// validates it into a new znode and only then hangs it on its parent's branch, so a failed load
// leaves the tree unchanged. The walks follow branch pointers, parent and iip, see loaded znodes
// only and never read flash; freeing a subtree is built on the post-order walk. At level 0 the
// same union slot holds a cached leaf instead of a child, so code that descends must test the
// level first.
int ubifs_znode_search(const ubifs_fs_info *c, const znode *zn, const ubifs_key *key, int *n)
{
    // The assertion macro hands the volume to a function taking a non-const pointer; the search
    // itself changes nothing.
    ubifs_fs_info *cc = const_cast<ubifs_fs_info *>(c);
    int beg = 0, end = zn->child_cnt;
    const zbranch *zbr = zn->zbranch;
    ubifs_assert(cc, end > beg);
    while (beg < end) {
        int mid = (beg + end) / 2;
        int cmp = keys_cmp(key, &zbr[mid].key);
        if (cmp > 0) {
            beg = mid + 1;
        } else if (cmp < 0) {
            // The range is half open, so mid itself is dropped here but skipped with mid + 1 on
            // the other side.
            end = mid;
        } else {
            *n = mid;
            // Colliding entry keys may fill several slots; this is whichever slot the bisection
            // meets first, not necessarily the leftmost.
            return 1;
        }
    }
    *n = end - 1;
    // On a miss *n is the last slot with a smaller key, or -1. With keys 10, 20, 30 a search for
    // 25 ends at beg = end = 2 and gives 1; a search for 5 ends at 0 and gives -1.
    ubifs_assert(cc, *n >= -1 && *n < zn->child_cnt);
    if (*n == -1)
        ubifs_assert(cc, keys_cmp(key, &zbr[0].key) < 0);
    else
        ubifs_assert(cc, keys_cmp(key, &zbr[*n].key) > 0);
    if (*n + 1 < zn->child_cnt)
        ubifs_assert(cc, keys_cmp(key, &zbr[*n + 1].key) < 0);
    return 0;
}

// First in-memory child of zn at slot from or later, else null.
static znode *first_child_from(const znode *zn, int from)
{
    // Level 0 slots hold leaves in the union, which must not be followed as znodes.
    if (zn->level == 0)
        return nullptr;
    for (int i = from; i < zn->child_cnt; i++)
        if (zn->zbranch[i].znode)
            return zn->zbranch[i].znode;
    return nullptr;
}

znode *ubifs_znode_postorder_first(znode *zn)
{
    if (!zn)
        return nullptr;
    for (;;) {
        znode *child = first_child_from(zn, 0);
        if (!child)
            return zn;
        zn = child;
    }
}

znode *ubifs_znode_postorder_next(znode *zn)
{
    // The root is last in post-order, so a znode without a parent ends the walk.
    if (!zn->parent)
        return nullptr;
    // All below zn is done by now, so the walk drops to the deepest first znode under the next
    // loaded sibling, or climbs to the parent. It knows no subtree top: a caller walking less than
    // the whole tree has to stop by itself.
    znode *sib = first_child_from(zn->parent, zn->iip + 1);
    if (sib)
        return ubifs_znode_postorder_first(sib);
    return zn->parent;
}

// The leftmost in-memory znode of level level in the subtree of zn.
static znode *leftmost_at_level(znode *zn, int level)
{
    if (zn->level == level)
        return zn;
    // Levels fall on the way down, so a znode below the wanted level cannot lead to it.
    if (zn->level < level || zn->level == 0)
        return nullptr;
    for (int i = 0; i < zn->child_cnt; i++) {
        znode *child = zn->zbranch[i].znode;
        if (!child)
            continue;
        znode *r = leftmost_at_level(child, level);
        if (r)
            return r;
    }
    return nullptr;
}

znode *ubifs_znode_levelorder_next(ubifs_fs_info *c, znode *zr, znode *zn)
{
    ubifs_assert(c, zr);
    // A null zn starts the walk at zr; passing back each result then visits the subtree level by
    // level from the top.
    if (!zn)
        return zr;
    if (zn == zr)
        return first_child_from(zr, 0);
    ubifs_assert(c, zn->level <= zr->level);
    int level = zn->level;
    // Right of zn on its level: climb until a parent has an in-memory
    // subtree to the right that reaches the level.
    for (znode *cur = zn; cur != zr && cur->parent;) {
        znode *p = cur->parent;
        for (int i = cur->iip + 1; i < p->child_cnt; i++) {
            znode *child = p->zbranch[i].znode;
            if (!child)
                continue;
            znode *r = leftmost_at_level(child, level);
            if (r)
                return r;
        }
        cur = p;
    }
    if (level == 0)
        return nullptr;
    // The level is used up, so the walk restarts one level lower at the left edge. Under a level 2
    // zr it gives zr, the loaded level 1 znodes, then the loaded level 0 ones.
    znode *r = leftmost_at_level(zr, level - 1);
    ubifs_assert(c, !r || r->level >= 0);
    return r;
}

long ubifs_znode_subtree_free(ubifs_fs_info *c, znode *zn)
{
    znode *top = zn;
    long clean_freed = 0;
    for (znode *p = ubifs_znode_postorder_first(top);;) {
        // Stopping at top keeps the walk from climbing into its parent. A visited p stays
        // allocated until its parent's turn, so its parent and iip are still readable here.
        znode *next = p == top ? nullptr : ubifs_znode_postorder_next(p);
        for (int i = 0; i < p->child_cnt; i++) {
            zbranch *zbr = &p->zbranch[i];
            if (!zbr->znode)
                continue;
            // This may sleep, so the caller may hold a mutex but no spinlock.
            _cond_resched();
            if (p->level > 0) {
                // Children were visited first and have no children left.
                if (!ubifs_zn_dirty(zbr->znode))
                    clean_freed++;
                kfree(zbr->znode);
            } else {
                kfree(zbr->leaf);
            }
            zbr->znode = nullptr;
        }
        if (!next)
            break;
        p = next;
    }
    // No branch inside the subtree points to top, so it is counted and freed apart. The branch
    // above it still holds the old pointer, and the clean counters are untouched; both are left to
    // the caller, which gets the count.
    if (!ubifs_zn_dirty(top))
        clean_freed++;
    kfree(top);
    (void)c;
    return clean_freed;
}

static int index_node_validate(ubifs_fs_info *c, znode *zn, const ubifs_idx_node *idx)
{
    zn->child_cnt = le16_to_cpu(idx->child_cnt);
    zn->level = le16_to_cpu(idx->level);
    // Flash never holds an index node without branches; a walk would step
    // onto branch 0 of one.
    if (zn->child_cnt < 1 || zn->child_cnt > c->fanout || zn->level > UBIFS_MAX_LEVELS) {
        ubifs_err(c, "current fanout %d, branch count %d", c->fanout, zn->child_cnt);
        ubifs_err(c, "max levels %d, znode level %d", UBIFS_MAX_LEVELS, zn->level);
        return 1;
    }
    // A branch on flash is followed by its key and hash, so the stride is known only at run time:
    // 12 + 8 + 0 = 20 bytes for an 8-byte key without a hash.
    int bsz = UBIFS_BRANCH_SZ + c->key_len + c->hash_len;
    for (int i = 0; i < zn->child_cnt; i++) {
        const auto *br = reinterpret_cast<const ubifs_branch *>(idx->branches + i * bsz);
        zbranch *zbr = &zn->zbranch[i];
        key_read(br->key, &zbr->key);
        zbr->lnum = static_cast<int>(le32_to_cpu(br->lnum));
        zbr->offs = static_cast<int>(le32_to_cpu(br->offs));
        zbr->len = static_cast<int>(le32_to_cpu(br->len));
        zbr->znode = nullptr;
        // Flash values from 2^31 up turn negative in the casts and are refused here. The sum is
        // taken in 64 bits because two large int values would overflow, and targets must start on
        // an 8-byte boundary within the main area.
        if (zbr->lnum < c->main_first || zbr->lnum >= c->leb_cnt || zbr->offs < 0 || zbr->len < 0 ||
            static_cast<long long>(zbr->offs) + zbr->len > c->leb_size || (zbr->offs & 7)) {
            ubifs_err(c, "bad branch %d", i);
            return 2;
        }
        int type = key_type(&zbr->key);
        if (type >= UBIFS_INVALID_KEY) {
            ubifs_err(c, "bad key type at slot %d: %d", i, type);
            return 3;
        }
        // Above level 0 a branch leads to an index node whatever its key type, so the rules of the
        // key's type do not apply; ubifs_znode_load checks that length.
        if (zn->level)
            continue;
        // Key types 0 to 3 have the same numbers as the inode, data, entry and attribute node
        // types, so the key type picks the node's rule.
        const ubifs_node_len_rule &r = c->node_len_rules[type];
        if (r.min_len == r.max_len && zbr->len != r.min_len) {
            ubifs_err(c, "bad target node (type %d) length (%d)", type, zbr->len);
            ubifs_err(c, "have to be %d", r.min_len);
            return 4;
        }
        if (r.min_len != r.max_len && (zbr->len < r.min_len || zbr->len > r.max_len)) {
            ubifs_err(c, "bad target node (type %d) length (%d)", type, zbr->len);
            ubifs_err(c, "have to be in range of %d-%d", r.min_len, r.max_len);
            return 5;
        }
    }
    for (int i = 0; i + 1 < zn->child_cnt; i++) {
        int cmp = keys_cmp(&zn->zbranch[i].key, &zn->zbranch[i + 1].key);
        if (cmp > 0) {
            ubifs_err(c, "bad key order (keys %d and %d)", i, i + 1);
            return 6;
        }
        // Two names can share a hash, so equal neighbours are legal for entry keys only.
        if (cmp == 0 && !is_hash_key(c, &zn->zbranch[i].key)) {
            ubifs_err(c, "keys %d and %d are not hashed but equivalent", i, i + 1);
            return 7;
        }
    }
    return 0;
}

// Gives the new znode or an error pointer, never null. The branch must not have a znode yet.
znode *ubifs_znode_load(ubifs_fs_info *c, zbranch *zbr, znode *parent, int iip)
{
    ubifs_assert(c, !zbr->znode);
    auto *zn = static_cast<znode *>(kzalloc(c->znode_bytes, GFP_NOFS));
    if (!zn)
        return ERR_PTR<znode>(-ENOMEM);
    // Zeroed: a branch count beyond the node's length reads zeros, not old bytes.
    auto *idx = static_cast<ubifs_idx_node *>(kzalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx) {
        kfree(zn);
        return ERR_PTR<znode>(-ENOMEM);
    }
    // Upper-level branch lengths come from flash unchecked: one that
    // cannot be an index node is refused before it reaches the read.
    int err;
    if (zbr->len < c->node_len_rules[UBIFS_IDX_NODE].min_len || zbr->len > c->max_idx_node_sz) {
        ubifs_err(c, "bad index node length %d at LEB %d:%d", zbr->len, zbr->lnum, zbr->offs);
        err = -EINVAL;
    } else {
        err = ubifs_node_read_flash(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
    }
    if (err) {
        kfree(idx);
        kfree(zn);
        return ERR_PTR<znode>(err);
    }
    err = index_node_validate(c, zn, idx);
    if (err) {
        // The codes 1 to 7 tell in the log which check failed; the caller sees -EINVAL for each.
        ubifs_err(c, "bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        ubifs_node_dump(c, idx);
        kfree(idx);
        kfree(zn);
        return ERR_PTR<znode>(-EINVAL);
    }
    kfree(idx);
    atomic_inc(&c->clean_zn_cnt);
    atomic_inc(&ubifs_global_clean_zn_cnt);
    // The branch is filled in only after the last step that can fail, so no error path has to undo
    // it.
    zbr->znode = zn;
    zn->parent = parent;
    zn->iip = iip;
    zn->access_time = ktime_get_seconds();
    return zn;
}

int ubifs_leaf_read(ubifs_fs_info *c, const zbranch *zbr, void *node)
{
    int type = key_type(&zbr->key);
    ubifs_write_buffer *wbuf = ubifs_bud_wbuf(c, zbr->lnum);
    // A node in a journal bud may still sit in the head's write-buffer, so a LEB with one is read
    // through it.
    int err = wbuf ? ubifs_node_read(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs)
                   : ubifs_node_read_flash(c, node, type, zbr->len, zbr->lnum, zbr->offs);
    if (err)
        return err;
    ubifs_key k;
    key_read(static_cast<u8 *>(node) + UBIFS_CH_SZ, &k);
    // A well-formed node of the right type may still be another object's; comparing the key shows
    // that the branch led to the right one.
    if (!keys_eq(&k, &zbr->key)) {
        ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        ubifs_node_dump(c, node);
        return -EINVAL;
    }
    return 0;
}
