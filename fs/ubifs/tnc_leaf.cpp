// Reading what the index points at: leaves by key, directory and attribute
// entries by name or cookie (their keys are hashes and need not be unique),
// whole-inode removal and bulk reads of consecutive data nodes.
#include "ubifs.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/crc32.h>
#include <morvu/bug.h>

// Reads, adds and removes index leaves, mostly entries whose hashed keys may collide. Callers look
// up a key at level 0 under tnc_mutex, and where equal keys are possible the position is walked
// left or right until the name or cookie matches. Entry nodes read on the way are kept in the
// branch's leaf pointer, which is shared state guarded by that mutex. Leaves with unique keys and
// bulk reads touch flash without the mutex, then compare a garbage collection sequence number
// sampled earlier under it. Bulk reading therefore takes two calls, first collecting keys, then
// fetching, and a fetch returning -EAGAIN means the collected positions may be stale.
static const ubifs_dent_node *as_dent(const void *p) { return static_cast<const ubifs_dent_node *>(p); }

// Tells where the entry's name sorts relative to the wanted one, not the reverse. Bytes decide
// first and length breaks ties: entry "ab" against "abc" agrees over two bytes and is shorter, so
// it is NAME_LESS, while "b" against "abc" is NAME_GREATER.
static int name_order(const ubifs_dent_node *dent, const char *name, int nlen)
{
    int dlen = le16_to_cpu(dent->nlen);
    int cmp = memcmp(dent->name, name, dlen < nlen ? dlen : nlen);
    if (cmp)
        return cmp < 0 ? NAME_LESS : NAME_GREATER;
    if (dlen == nlen)
        return NAME_EQUAL;
    return dlen < nlen ? NAME_LESS : NAME_GREATER;
}

// On success the branch takes ownership of buf. On failure ownership stays with the caller, which
// must free it.
static int cache_entry(ubifs_fs_info *c, zbranch *zbr, void *buf)
{
    int err = ubifs_entry_node_validate(c, as_dent(buf));
    if (err) {
        dump_stack();
        ubifs_node_dump(c, buf);
        return err;
    }
    zbr->leaf = buf;
    return 0;
}

// Returns a NAME_ value or a negative error, so callers test for < 0 first. It may fill zbr->leaf,
// so tnc_mutex must be held; later comparisons on the same branch then need no read.
static int entry_name_cmp(ubifs_fs_info *c, zbranch *zbr, const char *name, int nlen)
{
    if (!zbr->leaf) {
        void *buf = kmalloc(zbr->len, GFP_NOFS);
        if (!buf)
            return -ENOMEM;
        int err = ubifs_leaf_read(c, zbr, buf);
        if (!err)
            err = cache_entry(c, zbr, buf);
        if (err) {
            kfree(buf);
            return err;
        }
    }
    return name_order(as_dent(zbr->leaf), name, nlen);
}

// The tolerant form: a node no longer on flash compares as such.
static int entry_name_cmp_tolerant(ubifs_fs_info *c, zbranch *zbr, const char *name, int nlen)
{
    if (!zbr->leaf) {
        void *buf = kmalloc(zbr->len, GFP_NOFS);
        if (!buf)
            return -ENOMEM;
        int ret = ubifs_leaf_read_tolerant(c, zbr, buf);
        // Zero means the flash holds something else at this position. Nothing is cached in that
        // case, so another comparison of the same branch reads flash again.
        if (ret <= 0) {
            kfree(buf);
            return ret < 0 ? ret : NAME_NOT_ON_FLASH;
        }
        ret = cache_entry(c, zbr, buf);
        if (ret) {
            kfree(buf);
            return ret;
        }
    }
    return name_order(as_dent(zbr->leaf), name, nlen);
}

static bool other_key(const znode *zn, int n, const ubifs_key *key) { return keys_cmp(&zn->zbranch[n].key, key); }

// Off the left end of a run of equal keys: when that was the last branch
// of its znode the insertion point is the start of the next znode.
static int run_left_end(ubifs_fs_info *c, znode **zn, int *n)
{
    // The caller has just stepped left onto a smaller key. If that branch is not the last of its
    // znode, slot n + 1 is already the start of the run and the position stands. Otherwise, with 8
    // children and n = 7, stepping right gives n = 0, which becomes -1, so n + 1 is slot 0 of the
    // znode holding the run.
    if (*n != (*zn)->child_cnt - 1)
        return 0;
    int err = ubifs_tnc_step_next(c, zn, n);
    if (err) {
        // The step left came from a following branch, so a step right has to succeed; running out
        // of branches here means a broken tree, hence -EINVAL instead of -ENOENT.
        ubifs_assert(c, 0);
        return err == -ENOENT ? -EINVAL : err;
    }
    ubifs_assert(c, *n == 0);
    *n = -1;
    return 0;
}

// Entries with equal keys are kept sorted by name, so the first comparison fixes the direction of
// the walk. Returns 1 with zn and n on the match, or 0 with n on the branch after which the name
// belongs. That n can be -1, so it must not index zbranch before the caller has added one.
static int collision_resolve(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n, const char *name,
                             int nlen)
{
    int err = entry_name_cmp(c, &(*zn)->zbranch[*n], name, nlen);
    if (err < 0)
        return err;
    if (err == NAME_EQUAL)
        return 1;
    if (err == NAME_GREATER) {
        for (;;) {
            err = ubifs_tnc_step_prev(c, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(c, *n == 0);
                *n = -1;
                return 0;
            }
            if (err < 0)
                return err;
            // Leaving the run of equal keys means no entry in it sorts before the wanted name.
            if (other_key(*zn, *n, key)) {
                err = run_left_end(c, zn, n);
                return err ? err : 0;
            }
            err = entry_name_cmp(c, &(*zn)->zbranch[*n], name, nlen);
            if (err < 0)
                return err;
            if (err == NAME_LESS)
                return 0;
            if (err == NAME_EQUAL)
                return 1;
            ubifs_assert(c, err == NAME_GREATER);
        }
    }
    ubifs_assert(c, err == NAME_LESS);
    // The walk right uses its own cursor. The caller's position moves on only over names that sort
    // lower, so when the walk ends without a match, n + 1 is still the correct sorted slot.
    znode *z = *zn;
    int nn = *n;
    for (;;) {
        err = ubifs_tnc_step_next(c, &z, &nn);
        if (err == -ENOENT)
            return 0;
        if (err < 0)
            return err;
        if (other_key(z, nn, key))
            return 0;
        err = entry_name_cmp(c, &z->zbranch[nn], name, nlen);
        if (err < 0)
            return err;
        if (err == NAME_GREATER)
            return 0;
        *zn = z;
        *n = nn;
        if (err == NAME_EQUAL)
            return 1;
        ubifs_assert(c, err == NAME_LESS);
    }
}

// Replay's form: branches whose nodes are gone (dangling) are remembered;
// without adding, a dangling branch is what a removal removes.
static int collision_resolve_tolerant(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n,
                                      const char *name, int nlen, bool adding)
{
    znode *o_zn = nullptr, *start = *zn;
    int o_n = 0, start_n = *n;
    // While unsure is set, the comparison at the start has not settled the direction, so the left
    // walk is followed by one to the right. A dangling start gives no name to compare. A removal
    // sets it for any mismatch, because a dangling branch may lie on either side.
    bool unsure = false;
    int cmp = entry_name_cmp_tolerant(c, &start->zbranch[start_n], name, nlen);
    if (cmp < 0)
        return cmp;
    if (cmp == NAME_EQUAL)
        return 1;
    if (cmp == NAME_NOT_ON_FLASH) {
        o_zn = start;
        o_n = start_n;
        unsure = true;
    } else if (!adding) {
        unsure = true;
    }

    if (cmp == NAME_GREATER || unsure) {
        for (;;) {
            int err = ubifs_tnc_step_prev(c, zn, n);
            if (err == -ENOENT) {
                *n = -1;
                break;
            }
            if (err < 0)
                return err;
            if (other_key(*zn, *n, key)) {
                err = run_left_end(c, zn, n);
                if (err)
                    return err;
                break;
            }
            err = entry_name_cmp_tolerant(c, &(*zn)->zbranch[*n], name, nlen);
            if (err < 0)
                return err;
            if (err == NAME_EQUAL)
                return 1;
            if (err == NAME_NOT_ON_FLASH) {
                o_zn = *zn;
                o_n = *n;
                continue;
            }
            // A removal keeps going left past lower names, looking for the exact name or a
            // dangling branch; an insertion can stop at the first lower name.
            if (!adding)
                continue;
            if (err == NAME_LESS)
                break;
            // A higher name to the left of the dangling start proves that the wanted name belongs
            // further left, so the walk to the right is dropped.
            unsure = false;
        }
    }

    // The left walk moved the caller's position, so it is put back to the start before going
    // right; otherwise a fruitless right walk would leave the wrong insertion point.
    if (cmp == NAME_LESS || unsure) {
        *zn = start;
        *n = start_n;
        znode *z = start;
        int nn = start_n;
        for (;;) {
            int err = ubifs_tnc_step_next(c, &z, &nn);
            if (err == -ENOENT)
                break;
            if (err < 0)
                return err;
            if (other_key(z, nn, key))
                break;
            err = entry_name_cmp_tolerant(c, &z->zbranch[nn], name, nlen);
            if (err < 0)
                return err;
            if (err == NAME_GREATER)
                break;
            *zn = z;
            *n = nn;
            if (err == NAME_EQUAL)
                return 1;
            if (err == NAME_NOT_ON_FLASH) {
                o_zn = z;
                o_n = nn;
            }
        }
    }

    // An insertion must not take over a dangling branch, since its name is unknown. A removal
    // returns the last one remembered, but only after no exact match was found.
    if (adding || !o_zn)
        return 0;
    *zn = o_zn;
    *n = o_n;
    return 1;
}

static int resolve(ubifs_fs_info *c, const ubifs_key *key, znode **zn, int *n, const char *name, int nlen,
                   bool adding)
{
    if (c->replaying)
        return collision_resolve_tolerant(c, key, zn, n, name, nlen, adding);
    return collision_resolve(c, key, zn, n, name, nlen);
}

// Returns 1 when the expected node is there, 0 when something else is, and a negative error when
// the read itself fails. Zero is an ordinary answer, for replay and for reads that race with
// garbage collection.
int ubifs_leaf_read_tolerant(ubifs_fs_info *c, const zbranch *zbr, void *node)
{
    int type = key_type(&zbr->key);
    int err = ubifs_read_leb(c, zbr->lnum, node, zbr->offs, zbr->len, 1);
    // -EBADMSG reports an ECC problem although data was delivered, so the header, CRC and key
    // checks below decide whether the node is usable.
    if (err && err != -EBADMSG) {
        ubifs_err(c, "cannot read node type %d from LEB %d:%d, error %d", type, zbr->lnum, zbr->offs, err);
        return err;
    }
    const auto *ch = static_cast<const ubifs_ch *>(node);
    if (le32_to_cpu(ch->magic) != UBIFS_MAGIC_WORD || ch->node_type != type ||
        static_cast<int>(le32_to_cpu(ch->len)) != zbr->len)
        return 0;
    bool skip_crc = type == UBIFS_DATA_NODE && c->skip_data_crc && !c->mount_in_progress && !c->remounting_rw;
    // The checksum starts 8 bytes in because the magic and the CRC field itself come first. It is
    // left out only for data nodes, with skip_data_crc set and neither a mount nor a remount to
    // read-write in progress.
    if (!skip_crc &&
        crc32_le(0xFFFFFFFF, static_cast<const u8 *>(node) + 8, zbr->len - 8) != le32_to_cpu(ch->crc))
        return 0;
    // A valid node of the same type and length can still belong to another key if the space was
    // reused, so the key is compared too.
    ubifs_key k;
    key_read(static_cast<const u8 *>(node) + UBIFS_CH_SZ, &k);
    return keys_eq(&k, &zbr->key) ? 1 : 0;
}

// Needs tnc_mutex, since it reads and may set zbr->leaf. The node buffer must hold zbr->len bytes.
// During replay a dangling branch comes back as -ENOENT.
static int hashed_leaf_read(ubifs_fs_info *c, zbranch *zbr, void *node)
{
    if (zbr->leaf) {
        memcpy(node, zbr->leaf, zbr->len);
        return 0;
    }
    int err;
    if (c->replaying) {
        err = ubifs_leaf_read_tolerant(c, zbr, node);
        if (err == 0)
            return -ENOENT;
        if (err < 0)
            return err;
    } else {
        err = ubifs_leaf_read(c, zbr, node);
        if (err)
            return err;
    }
    err = ubifs_entry_node_validate(c, as_dent(node));
    if (err) {
        dump_stack();
        ubifs_node_dump(c, node);
        return err;
    }
    // Not caching is no failure.
    void *copy = kmalloc(zbr->len, GFP_NOFS);
    // The cache gets its own copy because node belongs to the caller, who may free or overwrite
    // it.
    if (copy) {
        memcpy(copy, node, zbr->len);
        zbr->leaf = copy;
    }
    return 0;
}

// Answers true when in doubt. With gc_seq0 = 5, reading 5 means no move and 7 means true, since
// only the latest collected LEB is recorded. Reading 6 means the one LEB collected can be compared
// with lnum.
bool ubifs_gc_maybe_moved(const ubifs_fs_info *c, int gc_seq0, int lnum)
{
    int gced_lnum = __atomic_load_n(&c->gced_lnum, __ATOMIC_ACQUIRE);
    int gc_seq = __atomic_load_n(&c->gc_seq, __ATOMIC_ACQUIRE);
    if (gc_seq == gc_seq0)
        return false;
    if (gc_seq != gc_seq0 + 1)
        return true;
    // The LEB number was loaded before the sequence number, so it could predate the increment.
    // Only if a second load agrees can it be paired with the sequence seen.
    if (__atomic_load_n(&c->gced_lnum, __ATOMIC_ACQUIRE) != gced_lnum)
        return true;
    return gced_lnum == lnum;
}

// Locks; unique keys are read from flash after unlocking.
int ubifs_tnc_read_leaf(ubifs_fs_info *c, const ubifs_key *key, void *node, int *lnum, int *offs)
{
    bool safely = false;
    for (;;) {
        mutex_lock(&c->tnc_mutex);
        znode *zn;
        int n, err;
        int found = ubifs_tnc_find_level0(c, key, &zn, &n);
        if (found <= 0) {
            mutex_unlock(&c->tnc_mutex);
            return found ? found : -ENOENT;
        }
        zbranch *zt = &zn->zbranch[n];
        // Both outputs are filled together, so a caller passing lnum must pass offs as well.
        if (lnum) {
            *lnum = zt->lnum;
            *offs = zt->offs;
        }
        // Entries with hashed keys stay under the mutex because reading them uses the branch's
        // leaf cache. A retry stays under it so that the position cannot change during the read.
        if (is_hash_key(c, key) || safely) {
            err = is_hash_key(c, key) ? hashed_leaf_read(c, zt, node) : ubifs_leaf_read(c, zt, node);
            mutex_unlock(&c->tnc_mutex);
            return err;
        }
        zbranch zbr = *zt;
        // Sampled before unlocking, so that the number belongs to the copied position. Sampled
        // later, it would hide a collection that ran in between.
        int gc_seq = __atomic_load_n(&c->gc_seq, __ATOMIC_ACQUIRE);
        mutex_unlock(&c->tnc_mutex);
        if (ubifs_bud_wbuf(c, zbr.lnum))
            return ubifs_leaf_read(c, &zbr, node);
        err = ubifs_leaf_read_tolerant(c, &zbr, node);
        // A failed or mismatched read may just mean that the node moved. The loop looks the key up
        // again and reads with the mutex held, so there is at most one retry and a real error
        // surfaces there.
        if (err <= 0 || ubifs_gc_maybe_moved(c, gc_seq, zbr.lnum)) {
            safely = true;
            continue;
        }
        return 0;
    }
}

// Locks.
int ubifs_tnc_read_entry(ubifs_fs_info *c, const ubifs_key *key, void *node, const char *name, int nlen)
{
    int err = ubifs_tnc_read_leaf(c, key, node, nullptr, nullptr);
    if (err)
        return err;
    // The first lookup takes whichever entry of the run the index search lands on. Usually that is
    // the right one; otherwise the key is searched again, as the mutex was dropped and the old
    // position cannot be reused.
    if (name_order(as_dent(node), name, nlen) == NAME_EQUAL)
        return 0;
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    err = ubifs_tnc_find_level0(c, key, &zn, &n);
    if (err == 0)
        err = -ENOENT;
    if (err == 1) {
        err = collision_resolve(c, key, &zn, &n, name, nlen);
        if (err == 0)
            err = -ENOENT;
        if (err == 1)
            err = hashed_leaf_read(c, &zn->zbranch[n], node);
    }
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Under tnc_mutex: from the inode's first directory-entry key, the entry
// whose hash bits and cookie match; buf receives it.
static int cookie_scan(ubifs_fs_info *c, const ubifs_key *key, u32 cookie, znode **zn, int *n, void *buf)
{
    ubifs_key start;
    lowest_dent_key(&start, key_inum(key));
    int err = ubifs_tnc_find_level0(c, &start, zn, n);
    if (err < 0)
        return err;
    // Without an exact hit the position is just before the start key, so one step right reaches
    // the first candidate.
    if (!err) {
        err = ubifs_tnc_step_next(c, zn, n);
        if (err)
            return err;
    }
    for (;;) {
        zbranch *zbr = &(*zn)->zbranch[*n];
        if (key_inum(&zbr->key) != key_inum(key) || key_type(&zbr->key) != key_type(key))
            return -ENOENT;
        err = hashed_leaf_read(c, zbr, buf);
        if (err)
            return err;
        // Both parts must match, as neither the hash nor the cookie is taken as unique alone. On
        // return 0, zn and n stay on the entry, which removal by cookie relies on.
        if (key_hash(&zbr->key) == key_hash(key) && le32_to_cpu(as_dent(buf)->cookie) == cookie)
            return 0;
        err = ubifs_tnc_step_next(c, zn, n);
        if (err)
            return err;
    }
}

// Locks.
int ubifs_tnc_read_entry_cookie(ubifs_fs_info *c, const ubifs_key *key, void *node, u32 cookie)
{
    if (!c->double_hash)
        return -EOPNOTSUPP;
    int err = ubifs_tnc_read_leaf(c, key, node, nullptr, nullptr);
    if (err)
        return err;
    if (le32_to_cpu(as_dent(node)->cookie) == cookie)
        return 0;
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    err = cookie_scan(c, key, cookie, &zn, &n, node);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Locks.
ubifs_dent_node *ubifs_tnc_entry_after(ubifs_fs_info *c, const ubifs_key *key, const char *name, int nlen)
{
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    void *dent = nullptr;
    int err = ubifs_tnc_find_level0(c, key, &zn, &n);
    if (err < 0)
        goto out;
    if (nlen) {
        if (err == 1) {
            err = resolve(c, key, &zn, &n, name, nlen, false);
            if (err < 0)
                goto out;
        }
        err = ubifs_tnc_step_next(c, &zn, &n);
    } else if (!err) {
        err = ubifs_tnc_step_next(c, &zn, &n);
    } else {
        err = 0;
    }
    if (err)
        goto out;
    {
        zbranch *zbr = &zn->zbranch[n];
        dent = kmalloc(zbr->len, GFP_NOFS);
        if (!dent) {
            err = -ENOMEM;
            goto out;
        }
        // The step right may have crossed into another inode or key type, which ends the listing
        // with -ENOENT.
        if (key_inum(&zbr->key) != key_inum(key) || key_type(&zbr->key) != key_type(key)) {
            err = -ENOENT;
            goto out;
        }
        err = hashed_leaf_read(c, zbr, dent);
    }
out:
    mutex_unlock(&c->tnc_mutex);
    if (err) {
        kfree(dent);
        return ERR_PTR<ubifs_dent_node>(err);
    }
    return static_cast<ubifs_dent_node *>(dent);
}

// Resolving a collision can leave the znode that the lookup made dirty, so this runs before any
// change. A znode with cnext set belongs to a running commit and may not be altered in place.
// Since *zn may be replaced, branch pointers must be taken afterwards.
static int writable(ubifs_fs_info *c, znode **zn)
{
    if (!(*zn)->cnext && ubifs_zn_dirty(*zn))
        return 0;
    znode *z = ubifs_znode_dirty_path(c, *zn);
    if (IS_ERR(z))
        return static_cast<int>(PTR_ERR(z));
    *zn = z;
    return 0;
}

// Locks.
int ubifs_tnc_insert_entry(ubifs_fs_info *c, const ubifs_key *key, int lnum, int offs, int len, const char *name,
                           int nlen)
{
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    int found = ubifs_tnc_find_level0_dirty(c, key, &zn, &n);
    int err = found < 0 ? found : 0;
    if (found == 1) {
        found = resolve(c, key, &zn, &n, name, nlen, true);
        if (found < 0)
            err = found;
        else
            err = writable(c, &zn);
        if (!err && found == 1) {
            zbranch *zbr = &zn->zbranch[n];
            // The cached leaf describes the old node, so it goes before the branch is redirected.
            // The old length is charged as dirty space to the old LEB, which has to happen before
            // lnum and len are overwritten.
            kfree(zbr->leaf);
            zbr->leaf = nullptr;
            err = zbr->len ? ubifs_lprops_update_one(c, zbr->lnum, LPROPS_NC, zbr->len, 0, 0) : 0;
            zbr->lnum = lnum;
            zbr->offs = offs;
            zbr->len = len;
        }
    }
    if (!err && found == 0) {
        zbranch zbr = {};
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        err = ubifs_znode_insert(c, zn, &zbr, n + 1);
        if (!err && c->replaying) {
            // A dangling branch of the same hash goes now: no name matches
            // a single zero byte.
            err = ubifs_check_tnc(c, 0);
            // The deletion takes tnc_mutex itself, so it has to be released first. If no dangling
            // branch exists, the deletion finds nothing and returns 0.
            mutex_unlock(&c->tnc_mutex);
            if (err)
                return err;
            const char none = 0;
            return ubifs_tnc_delete_entry(c, key, &none, 1);
        }
    }
    if (!err)
        err = ubifs_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Locks.
int ubifs_tnc_delete_entry(ubifs_fs_info *c, const ubifs_key *key, const char *name, int nlen)
{
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    int err = ubifs_tnc_find_level0_dirty(c, key, &zn, &n);
    if (err == 1) {
        err = resolve(c, key, &zn, &n, name, nlen, false);
        if (err == 1) {
            err = writable(c, &zn);
            if (!err)
                err = ubifs_znode_delete(c, zn, n);
        }
    }
    if (!err)
        err = ubifs_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err < 0 ? err : 0;
}

// Locks.
int ubifs_tnc_delete_entry_cookie(ubifs_fs_info *c, const ubifs_key *key, u32 cookie)
{
    if (!c->double_hash)
        return -EOPNOTSUPP;
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    void *buf = nullptr;
    int err = ubifs_tnc_find_level0_dirty(c, key, &zn, &n);
    if (err <= 0)
        goto out;
    // Sized for the largest entry because the scan reads entries of differing lengths into this
    // one buffer.
    buf = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
    if (!buf) {
        err = -ENOMEM;
        goto out;
    }
    err = hashed_leaf_read(c, &zn->zbranch[n], buf);
    if (!err && le32_to_cpu(as_dent(buf)->cookie) != cookie)
        err = cookie_scan(c, key, cookie, &zn, &n, buf);
    if (!err)
        err = writable(c, &zn);
    if (!err)
        err = ubifs_znode_delete(c, zn, n);
out:
    kfree(buf);
    if (!err)
        err = ubifs_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// Takes the lock per step.
int ubifs_tnc_delete_inode(ubifs_fs_info *c, u32 inum)
{
    ubifs_key key, from, to;
    lowest_xent_key(&key, inum);
    ubifs_dent_node *pxent = nullptr;
    const char *name = "";
    int nlen = 0;
    for (;;) {
        ubifs_dent_node *xent = ubifs_tnc_entry_after(c, &key, name, nlen);
        if (IS_ERR(xent)) {
            int err = static_cast<int>(PTR_ERR(xent));
            if (err == -ENOENT)
                break;
            kfree(pxent);
            return err;
        }
        u32 xinum = static_cast<u32>(le64_to_cpu(xent->inum));
        ubifs_xattr_inode_evict(c, xinum);
        ubifs_key xkey;
        key_read(xent->key, &xkey);
        int err = ubifs_tnc_delete_entry(c, &xkey, reinterpret_cast<const char *>(xent->name),
                                         le16_to_cpu(xent->nlen));
        if (!err) {
            lowest_ino_key(&from, xinum);
            highest_ino_key(&to, xinum);
            err = ubifs_tnc_delete_range(c, &from, &to);
        }
        if (err) {
            kfree(pxent);
            kfree(xent);
            return err;
        }
        // name points into the previous entry, which must therefore outlive the next search. It is
        // freed here, once that search is over and name is about to be redirected.
        kfree(pxent);
        pxent = xent;
        key = xkey;
        name = reinterpret_cast<const char *>(xent->name);
        nlen = le16_to_cpu(xent->nlen);
    }
    kfree(pxent);
    lowest_ino_key(&from, inum);
    highest_ino_key(&to, inum);
    return ubifs_tnc_delete_range(c, &from, &to);
}

// Locks.
int ubifs_tnc_bulk_keys(ubifs_fs_info *c, ubifs_bulk_read_info *bu)
{
    bu->branch_count = 0;
    bu->block_span = 0;
    bu->file_end_seen = 0;
    u32 inum = key_inum(&bu->key);
    // Starting one block early makes a hole at the very start count. If block 10 is wanted and 12
    // is the first present, 12 - 9 - 1 adds 2 hole blocks, and the node brings block_span to 3.
    long prev = static_cast<long>(key_block(&bu->key)) - 1;
    int lnum = -1, offs = 0, total = 0;
    mutex_lock(&c->tnc_mutex);
    znode *zn;
    int n;
    int err = ubifs_tnc_find_level0(c, &bu->key, &zn, &n);
    if (err < 0)
        goto out;
    if (err) {
        zbranch *zbr = &zn->zbranch[n];
        if (zbr->len > bu->buf_len) {
            err = -EINVAL;
            goto out;
        }
        bu->zbranch[bu->branch_count++] = *zbr;
        bu->block_span++;
        prev = key_block(&zbr->key);
        lnum = zbr->lnum;
        offs = ALIGN(zbr->offs + zbr->len, 8);
        total = zbr->len;
    }
    err = 0;
    for (;;) {
        err = ubifs_tnc_step_next(c, &zn, &n);
        if (err == -ENOENT) {
            bu->file_end_seen = 1;
            err = 0;
            break;
        }
        if (err)
            goto out;
        zbranch *zbr = &zn->zbranch[n];
        if (key_inum(&zbr->key) != inum || key_type(&zbr->key) != UBIFS_DATA_KEY) {
            bu->file_end_seen = 1;
            break;
        }
        if (lnum < 0) {
            if (zbr->len > bu->buf_len) {
                err = -EINVAL;
                goto out;
            }
            lnum = zbr->lnum;
            total = zbr->len;
        } else {
            // Nodes start on 8-byte boundaries: one at 4096 with length 100 ends at 4196, so the
            // next must start at 4200.
            if (zbr->lnum != lnum || zbr->offs != offs)
                break;
            // Padding between nodes takes buffer space, but padding after the last does not.
            // Lengths 100 and 60 need 104 + 60 = 164 bytes, the same figure the fetch computes
            // from the offsets.
            if (ALIGN(total, 8) + zbr->len > bu->buf_len)
                break;
            total = ALIGN(total, 8) + zbr->len;
        }
        offs = ALIGN(zbr->offs + zbr->len, 8);
        long block = key_block(&zbr->key);
        bu->block_span += static_cast<int>(block - prev - 1);
        if (bu->block_span >= UBIFS_BULK_READ_MAX)
            break;
        bu->zbranch[bu->branch_count++] = *zbr;
        bu->block_span++;
        prev = block;
        if (bu->branch_count >= UBIFS_BULK_READ_MAX || bu->block_span >= UBIFS_BULK_READ_MAX)
            break;
    }
out:
    // Taken while the mutex still protects the copied positions, so the fetch can detect any
    // collection after this point.
    bu->gc_generation = __atomic_load_n(&c->gc_seq, __ATOMIC_ACQUIRE);
    mutex_unlock(&c->tnc_mutex);
    if (err)
        return err;
    // A large hole is added before the limit is tested, so the span can overshoot and is cut back
    // here.
    if (bu->block_span > UBIFS_BULK_READ_MAX)
        bu->block_span = UBIFS_BULK_READ_MAX;
    return 0;
}

// Bytes at and after the write-buffer's offset are still in its memory.
static int read_through_wbuf(ubifs_write_buffer *wbuf, void *buf, int len, int lnum, int offs)
{
    ubifs_fs_info *c = wbuf->c;
    ubifs_assert(c, wbuf && lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(c, !(offs & 7) && offs < c->leb_size);
    ubifs_assert(c, offs + len <= c->leb_size);
    if (wbuf->lnum != lnum || offs + len <= wbuf->offs)
        return ubifs_read_leb(c, lnum, buf, offs, len, 0);
    // Splits the range at the buffer's start. With wbuf->offs 2048, offs 1024 and len 1536, rlen
    // is 1024 from flash and the other 512 bytes come from the buffer's start. With offs 2304,
    // rlen becomes 0 and copying begins 256 bytes into the buffer.
    int rlen = wbuf->offs - offs;
    if (rlen < 0)
        rlen = 0;
    memcpy(static_cast<u8 *>(buf) + rlen, wbuf->buf + offs + rlen - wbuf->offs, len - rlen);
    return rlen > 0 ? ubifs_read_leb(c, lnum, buf, offs, rlen, 0) : 0;
}

// Compares the node with the index's record of it, since a well-formed node may still be the wrong
// one. The dump is bounded by the index's length, as the header's own may be corrupt.
static int bulk_node_check(ubifs_fs_info *c, void *buf, const zbranch *zbr)
{
    const auto *ch = static_cast<const ubifs_ch *>(buf);
    int err = -EINVAL;
    ubifs_key k;
    if (ch->node_type != UBIFS_DATA_NODE) {
        ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, UBIFS_DATA_NODE);
        goto bad;
    }
    err = ubifs_node_check(c, buf, zbr->lnum, zbr->offs, 0, 0);
    if (err) {
        ubifs_err(c, "expected node type %d", UBIFS_DATA_NODE);
        goto bad;
    }
    err = -EINVAL;
    if (static_cast<int>(le32_to_cpu(ch->len)) != zbr->len) {
        ubifs_err(c, "bad node length %d, expected %d", static_cast<int>(le32_to_cpu(ch->len)), zbr->len);
        goto bad;
    }
    key_read(static_cast<u8 *>(buf) + UBIFS_CH_SZ, &k);
    if (!keys_eq(&k, &zbr->key)) {
        ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        goto bad;
    }
    return 0;
bad:
    ubifs_err(c, "bad node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_node_dump_bounded(c, buf, zbr->len);
    dump_stack();
    return err;
}

// Does not lock: the collector's sequence number tells whether the nodes
// may have moved since ubifs_tnc_bulk_keys.
int ubifs_tnc_bulk_fetch(ubifs_fs_info *c, ubifs_bulk_read_info *bu)
{
    // Needs at least one collected branch, as the first and last give the range to read.
    int lnum = bu->zbranch[0].lnum, offs = bu->zbranch[0].offs;
    const zbranch *last = &bu->zbranch[bu->branch_count - 1];
    int len = last->offs + last->len - offs;
    if (len > bu->buf_len) {
        ubifs_err(c, "buffer too small %d vs %d", bu->buf_len, len);
        return -EINVAL;
    }
    ubifs_write_buffer *wbuf = ubifs_bud_wbuf(c, lnum);
    int err = wbuf ? read_through_wbuf(wbuf, bu->buf, len, lnum, offs)
                   : ubifs_read_leb(c, lnum, bu->buf, offs, len, 0);
    // Tested before the read error, because a moved LEB can itself cause a failure; the caller
    // then gets -EAGAIN and can collect the keys again.
    if (ubifs_gc_maybe_moved(c, bu->gc_generation, lnum))
        return -EAGAIN;
    if (err && err != -EBADMSG) {
        ubifs_err(c, "failed to read from LEB %d:%d, error %d", lnum, offs, err);
        dump_stack();
        return err;
    }
    u8 *p = static_cast<u8 *>(bu->buf);
    for (int i = 0; i < bu->branch_count; i++) {
        err = bulk_node_check(c, p, &bu->zbranch[i]);
        if (err)
            return err;
        // Advancing by aligned lengths finds each node because the collecting step accepted only
        // adjacent ones.
        p += ALIGN(bu->zbranch[i].len, 8);
    }
    return 0;
}
