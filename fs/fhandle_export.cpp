// The generic handle layer: encoding with the file system's operations or
// the default inode-number-and-generation layout, and decoding back to a
// dentry connected to its file system's root.
#include <morvu/exportfs.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/readdir.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/bug.h>

namespace {

const export_operations *export_ops_of(const super_block *sb) { return sb->s_export_op; }

// name needs room for 256 bytes: the directory scan may write 255 and a terminator.
int get_name_of(mount *mnt, dentry *parent, char *name, dentry *child)
{
    const export_operations *op = export_ops_of(parent->d_sb);
    if (op && op->get_name)
        return op->get_name(parent, name, child);
    return exportfs_default_get_name(mnt, parent, name, child);
}

// The test on d, else on any other dentry of its inode; the accepted one
// is returned referenced and d is dropped, or null with d untouched.
dentry *acceptable_alias(dentry *d, int (*acceptable)(void *, dentry *), void *ctx)
{
    // On success the reference the caller held on d becomes the returned one.
    if (acceptable(ctx, d))
        return d;
    inode *in = d->d_inode;
    dentry *prev = nullptr;
    dentry *alias;
    hlist_for_each_entry(alias, &in->i_dentry, d_alias) {
        dentry_get(alias);
        // The previous alias is released only once the next is referenced, so the entry the loop
        // steps from stays alive. On a match prev is the alias itself, and its reference goes to
        // the caller.
        if (prev)
            dput(prev);
        prev = alias;
        if (alias != d && acceptable(ctx, alias)) {
            dput(d);
            return alias;
        }
    }
    if (prev)
        dput(prev);
    return nullptr;
}

// One step up from a detached directory: its parent, null when it was
// connected meanwhile, or an error.
dentry *reconnect_one(mount *mnt, dentry *d, char *nbuf)
{
    const export_operations *op = export_ops_of(d->d_sb);
    inode_lock(d->d_inode);
    dentry *parent = (op && op->get_parent) ? op->get_parent(d) : ERR_PTR<dentry>(-EACCES);
    inode_unlock(d->d_inode);
    if (IS_ERR(parent))
        return parent;

    int err = get_name_of(mnt, parent, nbuf, d);
    // The parent no longer lists d: it was renamed or removed since get_parent answered. The walk
    // at the end tells which, by whether d now hangs from a connected tree.
    if (err == -ENOENT)
        goto connected;
    if (err) {
        dput(parent);
        return ERR_PTR<dentry>(err);
    }
    {
        // Looking the name up lets the file system attach the detached d under parent. Getting
        // another dentry back means the name no longer leads to d.
        dentry *tmp = lookup_one_len_unlocked(nbuf, parent, (int)strlen(nbuf));
        if (IS_ERR(tmp)) {
            dput(parent);
            return tmp;
        }
        if (tmp != d) {
            dput(tmp);
            goto connected;
        }
        dput(tmp);
    }
    // The lookup returned d but left it without a parent, so climbing further would make no
    // progress.
    if (IS_ROOT(d)) {
        dput(parent);
        return ERR_PTR<dentry>(-ESTALE);
    }
    return parent;

connected:
    dput(parent);
    // Climbs while the flag is set. Reaching an unflagged ancestor means d is connected; reaching
    // a flagged root means its tree still hangs loose, and the handle is stale.
    for (dentry *p = d; p->d_flags & DF_DISCONNECTED; p = p->d_parent)
        if (IS_ROOT(p))
            return ERR_PTR<dentry>(-ESTALE);
    return nullptr;
}

// Clears the flag from d upwards to the first ancestor without it. Call it only once the whole
// chain is attached, as a cleared flag stops later walks.
void clear_disconnected(dentry *d)
{
    dentry_get(d);
    while (d->d_flags & DF_DISCONNECTED) {
        // The parent is referenced before d is dropped, since d's reference may be what keeps it
        // alive.
        dentry *parent = dget_parent(d);
        WARN_ON_ONCE(IS_ROOT(d));
        d->d_flags &= ~DF_DISCONNECTED;
        dput(d);
        d = parent;
    }
    dput(d);
}

// Climbs from target until it meets a connected ancestor. If detached b belongs in connected a,
// reconnect_one attaches b and returns a, the loop ends, and b's flag is cleared. The caller keeps
// its reference on target either way.
int reconnect_path(mount *mnt, dentry *target, char *nbuf)
{
    dentry *d = dentry_get(target);
    while (d->d_flags & DF_DISCONNECTED) {
        BUG_ON(d == mnt->mnt_sb->s_root);
        // A dentry that already has a parent needs no lookup, only the step up.
        dentry *parent = IS_ROOT(d) ? reconnect_one(mnt, d, nbuf) : dget_parent(d);
        if (!parent)
            break; // connected by someone else meanwhile
        dput(d);
        if (IS_ERR(parent))
            return (int)PTR_ERR(parent);
        d = parent;
    }
    dput(d);
    // Left until the climb has succeeded: after an error the flags stay set, and the next decode
    // tries again.
    clear_disconnected(target);
    return 0;
}

// The context is embedded so that name_filler can get from the pointer iterate_dir hands it back
// to the whole search.
struct name_search {
    dir_context ctx;
    char *name;
    u64 ino;
    bool found;
    // Counts entries over all passes; an unchanged count after a pass marks the directory's end.
    int seen;
};

// True asks for the next entry, false stops the scan. Longer names are passed over because the
// buffer holds 255 bytes and the terminator.
bool name_filler(dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned)
{
    auto *s = container_of(ctx, name_search, ctx);
    s->seen++;
    if (s->ino != ino || len > 255)
        return true;
    memcpy(s->name, name, (size_t)len);
    s->name[len] = '\0';
    s->found = true;
    return false;
}

} // namespace

// Finds the child's name by reading the parent directory and comparing inode numbers, for file
// systems without a get_name of their own.
int exportfs_default_get_name(mount *mnt, dentry *parent, char *name, dentry *child)
{
    inode *dir = parent->d_inode;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    if (!dir->i_fop)
        return -EINVAL;
    if (!child->d_inode)
        return -ENOENT;
    const path p = {mnt, parent};
    file *f = dentry_open(&p, 0, current_cred());
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int err = -EINVAL;
    if (f->f_ops->readdir_locked || f->f_ops->readdir_shared) {
        name_search s = {{name_filler, 0}, name, child->d_inode->i_ino, false, 0};
        // One pass need not cover the directory, and s.ctx carries the position on. If passes
        // report 40, 12 and 0 entries without a match, the third leaves seen at 52 and the answer
        // is -ENOENT.
        for (;;) {
            const int old_seen = s.seen;
            err = iterate_dir(f, &s.ctx);
            // Checked before err, so a match counts whatever the stopped pass returned.
            if (s.found) {
                err = 0;
                break;
            }
            if (err < 0)
                break;
            if (s.seen == old_seen) {
                err = -ENOENT;
                break;
            }
        }
    }
    fput(f);
    return err;
}

// max_len counts 32-bit words, room going in and size coming out. In the default layout, room for
// 2 with a parent given sets it to 4 and returns FILEID_INVALID, leaving fh untouched.
int exportfs_encode_inode_fh(inode *in, u32 *fh, int *max_len, inode *parent)
{
    const export_operations *op = export_ops_of(in->i_sb);
    if (op && op->encode_fh)
        return op->encode_fh(in, fh, max_len, parent);
    const int need = parent ? 4 : 2;
    if (*max_len < need) {
        *max_len = need;
        return FILEID_INVALID;
    }
    fh[0] = (u32)in->i_ino;
    fh[1] = in->i_generation;
    if (parent) {
        fh[2] = (u32)parent->i_ino;
        fh[3] = parent->i_generation;
    }
    *max_len = need;
    return parent ? FILEID_INO32_GEN_PARENT : FILEID_INO32_GEN;
}

int exportfs_encode_fh(dentry *d, u32 *fh, int *max_len, int connectable)
{
    inode *in = d->d_inode;
    // A directory needs no parent in its handle: get_parent can find it when decoding.
    if (!connectable || S_ISDIR(in->i_mode))
        return exportfs_encode_inode_fh(in, fh, max_len, nullptr);
    // Held across the encoding so that the parent's inode stays while its number and generation
    // are read.
    dentry *p = dget_parent(d);
    const int type = exportfs_encode_inode_fh(in, fh, max_len, p->d_inode);
    dput(p);
    return type;
}

dentry *exportfs_decode_fh_raw(mount *mnt, const u32 *fh, int fh_len, int fileid_type,
                               int (*acceptable)(void *ctx, dentry *d), void *ctx)
{
    const export_operations *nop = export_ops_of(mnt->mnt_sb);
    if (!nop || !nop->fh_to_dentry)
        return ERR_PTR<dentry>(-ESTALE);
    dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fh, fh_len, fileid_type);
    // Without a test the file system's answer goes back as it is, possibly null or a detached
    // directory.
    if (IS_ERR_OR_NULL(result) || !acceptable)
        return result;

    char nbuf[256];
    int err;
    if (S_ISDIR(result->d_inode->i_mode)) {
        // A directory must be joined to the root before it is tested or returned; other objects
        // may stay detached if some alias passes.
        if (result->d_flags & DF_DISCONNECTED) {
            err = reconnect_path(mnt, result, nbuf);
            if (err)
                goto fail;
        }
        if (!acceptable(ctx, result)) {
            err = -EACCES;
            goto fail;
        }
        return result;
    }

    {
        dentry *alias = acceptable_alias(result, acceptable, ctx);
        if (alias)
            return alias;
    }
    {
        // Find the object again by name under its parent.
        if (!nop->fh_to_parent) {
            err = -ESTALE;
            goto fail;
        }
        dentry *target_dir = nop->fh_to_parent(mnt->mnt_sb, fh, fh_len, fileid_type);
        if (!target_dir) {
            err = -ESTALE;
            goto fail;
        }
        if (IS_ERR(target_dir)) {
            err = (int)PTR_ERR(target_dir);
            goto fail;
        }
        err = reconnect_path(mnt, target_dir, nbuf);
        if (!err)
            err = get_name_of(mnt, target_dir, nbuf, result);
        if (err) {
            dput(target_dir);
            goto fail;
        }
        // lookup_one_len wants the parent locked by its caller, unlike the unlocked variant in
        // reconnect_one.
        inode_lock(target_dir->d_inode);
        dentry *nresult = lookup_one_len(nbuf, target_dir, (int)strlen(nbuf));
        // The name was read before the lock was taken and may by now belong to another file, so
        // the inode decides.
        if (!IS_ERR(nresult) && nresult->d_inode != result->d_inode) {
            dput(nresult);
            nresult = ERR_PTR<dentry>(-ESTALE);
        }
        inode_unlock(target_dir->d_inode);
        dput(target_dir);
        if (IS_ERR(nresult)) {
            err = (int)PTR_ERR(nresult);
            goto fail;
        }
        // From here result is the new dentry, and it is the one the failure exit drops.
        dput(result);
        result = nresult;
        if (!acceptable(ctx, result)) {
            err = -EACCES;
            goto fail;
        }
        return result;
    }

fail:
    dput(result);
    return ERR_PTR<dentry>(err);
}

// Folds the failures into -ESTALE, a null result and a refusal by acceptable included. Only
// -ENOMEM passes through, as it says nothing about the handle.
dentry *exportfs_decode_fh(mount *mnt, const u32 *fh, int fh_len, int fileid_type,
                           int (*acceptable)(void *ctx, dentry *d), void *ctx)
{
    dentry *d = exportfs_decode_fh_raw(mnt, fh, fh_len, fileid_type, acceptable, ctx);
    if (IS_ERR(d) && PTR_ERR(d) == -ENOMEM)
        return d;
    if (IS_ERR_OR_NULL(d))
        return ERR_PTR<dentry>(-ESTALE);
    return d;
}
