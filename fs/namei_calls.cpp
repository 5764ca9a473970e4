// The name system calls: thin cores around the name operations that copy
// the names in, resolve and lock the parents, check the name's shape and
// retry after a stale entry or a delegation break.
#include <morvu/namei_calls.h>
#include <morvu/namei.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/file_open.h>
#include <morvu/mount.h>
#include <morvu/writeback.h>
#include <morvu/file_lock.h>
#include <morvu/stat.h>

namespace {

// The kind of a walk's last component. Only last_norm is an ordinary entry that can be looked up
// and removed or renamed; the other three name the root, the directory itself or its parent, and
// each operation maps them to its own error.
enum { last_norm, last_root, last_dot, last_dotdot };

constexpr unsigned at_removedir = 0x200;
constexpr unsigned at_symlink_follow = 0x400;
constexpr unsigned at_empty = 0x1000;

// Waits for a delegation to be given back and drops the held inode.
int delegation_wait(inode **delegated)
{
    constexpr unsigned open_write_only = 1, deleg_kind = 4;
    int err = __break_lease(*delegated, open_write_only, deleg_kind);
    iput(*delegated);
    *delegated = nullptr;
    return err;
}

// Allows one extra pass at most, because walk_reval doubles as the mark that the retry was used.
// With flags 0 and -ESTALE it sets the bit and returns true; a second -ESTALE finds the bit set
// and goes back to the caller as the result.
bool retry_stale(int err, unsigned *flags)
{
    if (err != -ESTALE || (*flags & walk_reval))
        return false;
    *flags |= walk_reval;
    return true;
}

// Used when at least one of two names failed to copy in: the other may still be a real record that
// has to be released, while an error pointer must not be put.
void names_put(filename *a, filename *b)
{
    if (!IS_ERR(a))
        filename_put(a);
    if (!IS_ERR(b))
        filename_put(b);
}

// Creates one name through the create walk, once more with revalidation
// after a stale entry. The name record stays the caller's.
template <typename Op> long create_name(int dfd, filename *name, unsigned flags, Op op)
{
    for (;;) {
        path parent;
        // The walk uses up one reference per call, on failure too. Taking an extra one here leaves
        // the caller's reference intact for a second pass and for its own final put.
        name->refcnt++;
        dentry *d = path_create_prepare(dfd, name, &parent, flags);
        long err;
        if (IS_ERR(d)) {
            err = PTR_ERR(d);
        } else {
            // The operation runs between prepare and done, while the parent is held. Its own
            // -ESTALE leads to a retry just as one from the walk does.
            err = op(parent.dentry->d_inode, d);
            done_path_create(&parent, d);
        }
        if (!retry_stale((int)err, &flags))
            return err;
    }
}

// The component is not cut out of the path string, so the character after it tells how the path
// goes on. For "dir/foo/" the component is "foo" with len 3, and name[3] is '/', not the
// terminator.
bool trailing_slash(const qstr &last) { return last.name[last.len] != 0; }

} // namespace

// Takes over the name: it is put on every path, whether or not the node was made. An error pointer
// is passed straight back as the result.
long path_mknodat(int dfd, filename *name, umode_t mode, u32 dev)
{
    if (IS_ERR(name))
        return PTR_ERR(name);
    long err;
    // The type bits are judged before any walk, so a bad mode fails without touching the parent
    // directory. A mode without type bits passes, and directories are turned away because they
    // have their own call.
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    case S_IFDIR:
        err = -EPERM;
        goto out;
    default:
        err = -EINVAL;
        goto out;
    }
    err = create_name(dfd, name, 0, [&](inode *dir, dentry *d) {
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            // Adding S_IFREG makes the two cases equal: mode 0644 without type bits creates the
            // same regular file as S_IFREG | 0644.
            return vfs_create(dir, d, (umode_t)(mode | S_IFREG), true);
        case S_IFCHR:
        case S_IFBLK:
            return vfs_mknod(dir, d, mode, dev_from_user32(dev));
        default:
            // Only fifos and sockets get here. They have no device number, so the caller's dev is
            // ignored.
            return vfs_mknod(dir, d, mode, 0);
        }
    });
out:
    filename_put(name);
    return err;
}

long path_mkdirat(int dfd, filename *name, umode_t mode)
{
    if (IS_ERR(name))
        return PTR_ERR(name);
    // walk_directory tells the create walk that a directory is wanted, which the other creating
    // calls in this file do not pass.
    long err = create_name(dfd, name, walk_directory, [&](inode *dir, dentry *d) { return vfs_mkdir(dir, d, mode); });
    filename_put(name);
    return err;
}

// The target is stored as plain text and is not resolved here, so it may name something that does
// not exist. Both names are consumed on every path.
long path_symlinkat(filename *target, int dfd, filename *name)
{
    long err;
    if (IS_ERR(target) || IS_ERR(name)) {
        err = IS_ERR(target) ? PTR_ERR(target) : PTR_ERR(name);
        names_put(target, name);
        return err;
    }
    err = create_name(dfd, name, 0, [&](inode *dir, dentry *d) { return vfs_symlink(dir, d, target->name); });
    filename_put(name);
    filename_put(target);
    return err;
}

long path_rmdir(int dfd, filename *name)
{
    if (IS_ERR(name))
        return PTR_ERR(name);
    long err;
    for (unsigned flags = 0;;) {
        path parent;
        qstr last;
        int type;
        name->refcnt++;
        filename *n = filename_resolve_parent(dfd, name, flags, &parent, &last, &type);
        if (IS_ERR(n)) {
            err = PTR_ERR(n);
            goto again;
        }
        filename_put(n);
        // Names without an ordinary last component fail before any lock is taken: "a/.." gives
        // -ENOTEMPTY, "a/." gives -EINVAL and "/" gives -EBUSY. For a normal name, write access to
        // the mount is taken before the directory lock and given back after it.
        if (type == last_dotdot)
            err = -ENOTEMPTY;
        else if (type == last_dot)
            err = -EINVAL;
        else if (type == last_root)
            err = -EBUSY;
        else if (!(err = mnt_want_write(parent.mnt))) {
            inode_lock(parent.dentry->d_inode);
            dentry *d = lookup_hash_locked(&last, parent.dentry, flags);
            if (IS_ERR(d)) {
                err = PTR_ERR(d);
            } else {
                // The lookup can succeed with a negative dentry, meaning that no such entry
                // exists. It still carries a reference, so the put below covers both outcomes.
                err = d_is_negative(d) ? -ENOENT : vfs_rmdir(parent.dentry->d_inode, d);
                dput(d);
            }
            inode_unlock(parent.dentry->d_inode);
            mnt_drop_write(parent.mnt);
        }
        path_put(&parent);
    again:
        if (!retry_stale((int)err, &flags))
            break;
    }
    filename_put(name);
    return err;
}

// Two loops are nested here: the outer one repeats the whole walk after a stale entry, the inner
// one repeats only the locked lookup and removal after a delegation was given back. The parent
// path and the mount's write access are kept across the inner rounds.
long path_unlinkat(int dfd, filename *name)
{
    if (IS_ERR(name))
        return PTR_ERR(name);
    long err;
    for (unsigned flags = 0;;) {
        path parent;
        qstr last;
        int type;
        name->refcnt++;
        filename *n = filename_resolve_parent(dfd, name, flags, &parent, &last, &type);
        if (IS_ERR(n)) {
            err = PTR_ERR(n);
            goto again;
        }
        // The root, "." and ".." are all directories, so one error serves for the three.
        if (type != last_norm)
            err = -EISDIR;
        else if (!(err = mnt_want_write(parent.mnt))) {
            inode *delegated = nullptr;
            for (;;) {
                inode *victim = nullptr;
                inode_lock(parent.dentry->d_inode);
                dentry *d = lookup_hash_locked(&last, parent.dentry, flags);
                if (IS_ERR(d)) {
                    err = PTR_ERR(d);
                } else {
                    // A trailing slash demands a directory, which this call does not remove, so it
                    // fails whatever is found: a missing "x/" gives -ENOENT, a directory -EISDIR
                    // and a plain file -ENOTDIR.
                    if (trailing_slash(last) || d_is_negative(d))
                        err = d_is_negative(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
                    else if (d_is_dir(d))
                        err = -EISDIR;
                    else {
                        victim = d->d_inode;
                        // The extra reference keeps the inode alive past the unlink and the dput,
                        // so that the final iput can be made after the directory is unlocked.
                        ihold(victim);
                        err = vfs_unlink(parent.dentry->d_inode, d, &delegated);
                    }
                    dput(d);
                }
                inode_unlock(parent.dentry->d_inode);
                // The last reference may truncate: outside the directory lock.
                if (victim)
                    iput(victim);
                // A set pointer means that vfs_unlink met a delegation. The wait replaces its
                // error, and on success the entry is looked up again, since the name may have
                // changed while the directory was unlocked.
                if (!delegated)
                    break;
                err = delegation_wait(&delegated);
                if (err)
                    break;
            }
            mnt_drop_write(parent.mnt);
        }
        filename_put(n);
        path_put(&parent);
    again:
        if (!retry_stale((int)err, &flags))
            break;
    }
    filename_put(name);
    return err;
}

long path_linkat(int olddfd, filename *oldname, int newdfd, filename *newname, int link_flags)
{
    long err = -EINVAL;
    unsigned how = 0;
    if (IS_ERR(oldname) || IS_ERR(newname)) {
        err = IS_ERR(oldname) ? PTR_ERR(oldname) : PTR_ERR(newname);
        names_put(oldname, newname);
        return err;
    }
    // Unknown bits are refused: at_removedir (0x200) gives -EINVAL here, while 0x1400, both known
    // flags together, passes. Both names are already held by now, so this exit goes through out.
    if (link_flags & ~(int)(at_symlink_follow | at_empty))
        goto out;
    if (link_flags & (int)at_empty) {
        err = -ENOENT;
        // An empty old name links whatever olddfd refers to, without a path walk, so it needs a
        // capability. Lacking it is reported as -ENOENT, not as a permission error.
        if (!capable(CAP_DAC_READ_SEARCH))
            goto out;
        how |= walk_empty;
    }
    if (link_flags & (int)at_symlink_follow)
        how |= walk_follow;
    for (;;) {
        path old_path, parent;
        oldname->refcnt++;
        err = filename_resolve(olddfd, oldname, how, &old_path, nullptr);
        if (err)
            goto again;
        {
            inode *delegated = nullptr;
            for (;;) {
                newname->refcnt++;
                // Each round walks the new name again, because done_path_create has let go of the
                // parent, whereas old_path stays held. Only walk_reval is passed on: following
                // links and empty names concern the old name alone.
                dentry *d = path_create_prepare(newdfd, newname, &parent, how & walk_reval);
                if (IS_ERR(d)) {
                    err = PTR_ERR(d);
                    break;
                }
                // The mounts are compared, not the file systems, so a link between two mounts
                // fails even if they show the same one. The prepared entry is still finished
                // below.
                err = -EXDEV;
                if (old_path.mnt == parent.mnt)
                    err = link_source_check(&old_path);
                if (!err)
                    err = vfs_link(old_path.dentry, parent.dentry->d_inode, d, &delegated);
                done_path_create(&parent, d);
                // Without a pending delegation err is final, be it success or failure. Otherwise
                // the wait decides whether to go round again.
                if (!delegated)
                    break;
                err = delegation_wait(&delegated);
                if (err)
                    break;
            }
        }
        path_put(&old_path);
    again:
        if (!retry_stale((int)err, &how))
            break;
    }
out:
    filename_put(oldname);
    filename_put(newname);
    return err;
}

// Consumes both names. The mount, name kind and write access checks run once per walk; the
// locking, both lookups and the rename itself run again after each delegation wait.
long path_renameat(int olddfd, filename *from, int newdfd, filename *to, unsigned flags)
{
    long err = -EINVAL;
    unsigned lookup = 0;
    unsigned target_flags = walk_rename_target;
    if (IS_ERR(from) || IS_ERR(to)) {
        err = IS_ERR(from) ? PTR_ERR(from) : PTR_ERR(to);
        names_put(from, to);
        return err;
    }
    if (flags & ~(rename_noreplace | rename_exchange | rename_whiteout))
        goto out;
    // An exchange needs both entries to exist and leaves both names in use, so it cannot be
    // combined with a demand for a free target or with a whiteout left at the source.
    if ((flags & rename_exchange) && (flags & (rename_noreplace | rename_whiteout)))
        goto out;
    // In an exchange the target is an existing entry like the source, so it is looked up without
    // the rename target hint.
    if (flags & rename_exchange)
        target_flags = 0;
    for (;;) {
        path old_path, new_path;
        qstr old_last, new_last;
        int old_type, new_type;
        from->refcnt++;
        filename *f1 = filename_resolve_parent(olddfd, from, lookup, &old_path, &old_last, &old_type);
        if (IS_ERR(f1)) {
            err = PTR_ERR(f1);
            goto again;
        }
        to->refcnt++;
        {
            filename *f2 = filename_resolve_parent(newdfd, to, lookup, &new_path, &new_last, &new_type);
            if (IS_ERR(f2)) {
                err = PTR_ERR(f2);
                goto put_old;
            }
            err = -EXDEV;
            if (old_path.mnt != new_path.mnt)
                goto put_new;
            err = -EBUSY;
            if (old_type != last_norm)
                goto put_new;
            // "/", "." and ".." as a target exist by nature, so with rename_noreplace the answer
            // is -EEXIST, as for any other taken name.
            if (new_type != last_norm) {
                err = (flags & rename_noreplace) ? -EEXIST : -EBUSY;
                goto put_new;
            }
            // Write access on one mount is enough, as both parents were just found to be on the
            // same one.
            err = mnt_want_write(old_path.mnt);
            if (err)
                goto put_new;
            for (inode *delegated = nullptr;;) {
                // Locks both parents and returns the entry, if there is one, through which one
                // parent lies below the other. The checks further down use it to refuse renames
                // that would tie a directory into its own subtree.
                dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
                dentry *old_d = lookup_hash_locked(&old_last, old_path.dentry, lookup);
                dentry *new_d = nullptr;
                if (IS_ERR(old_d)) {
                    err = PTR_ERR(old_d);
                    // A failed lookup leaves an error pointer; clearing it lets the shared cleanup
                    // below skip the put.
                    old_d = nullptr;
                } else if (d_is_negative(old_d)) {
                    err = -ENOENT;
                } else {
                    new_d = lookup_hash_locked(&new_last, new_path.dentry, lookup | target_flags);
                    if (IS_ERR(new_d)) {
                        err = PTR_ERR(new_d);
                        new_d = nullptr;
                    } else if ((flags & rename_noreplace) && d_is_positive(new_d)) {
                        err = -EEXIST;
                    } else if ((flags & rename_exchange) && d_is_negative(new_d)) {
                        err = -ENOENT;
                    } else if ((flags & rename_exchange) && !d_is_dir(new_d) && trailing_slash(new_last)) {
                        err = -ENOTDIR;
                    } else if (!d_is_dir(old_d) &&
                               (trailing_slash(old_last) ||
                                (!(flags & rename_exchange) && trailing_slash(new_last)))) {
                        err = -ENOTDIR;
                    } else if (old_d == trap) {
                        err = -EINVAL;
                    } else if (new_d == trap) {
                        err = (flags & rename_exchange) ? -EINVAL : -ENOTEMPTY;
                    } else {
                        rename_request rd = {old_path.dentry->d_inode, old_d, new_path.dentry->d_inode, new_d,
                                             &delegated, flags};
                        err = vfs_rename(&rd);
                    }
                }
                if (new_d)
                    dput(new_d);
                if (old_d)
                    dput(old_d);
                unlock_rename(new_path.dentry, old_path.dentry);
                if (!delegated)
                    break;
                err = delegation_wait(&delegated);
                if (err)
                    break;
            }
            mnt_drop_write(old_path.mnt);
        // The labels undo in reverse order what had been taken when the jump was made. A failed
        // second walk enters at put_old, and a failed first one at again, with nothing to release.
        put_new:
            path_put(&new_path);
            filename_put(f2);
        }
    put_old:
        path_put(&old_path);
        filename_put(f1);
    again:
        if (!retry_stale((int)err, &lookup))
            break;
    }
out:
    filename_put(from);
    filename_put(to);
    return err;
}

long mknodat_syscall(int dfd, const char __user *name, u32 mode, u32 dev)
{
    return path_mknodat(dfd, filename_from_user(name), (umode_t)mode, dev);
}

long mknod_syscall(const char __user *name, u32 mode, u32 dev) { return mknodat_syscall(AT_FDCWD, name, mode, dev); }

long mkdirat_syscall(int dfd, const char __user *name, u32 mode)
{
    return path_mkdirat(dfd, filename_from_user(name), (umode_t)mode);
}

long mkdir_syscall(const char __user *name, u32 mode) { return mkdirat_syscall(AT_FDCWD, name, mode); }

long rmdir_syscall(const char __user *name) { return path_rmdir(AT_FDCWD, filename_from_user(name)); }

long unlink_syscall(const char __user *name) { return path_unlinkat(AT_FDCWD, filename_from_user(name)); }

long unlinkat_syscall(int dfd, const char __user *name, int flags)
{
    // Checked before the name is copied in, so this early return has nothing to release.
    if (flags & ~(int)at_removedir)
        return -EINVAL;
    if (flags & (int)at_removedir)
        return path_rmdir(dfd, filename_from_user(name));
    return path_unlinkat(dfd, filename_from_user(name));
}

long symlinkat_syscall(const char __user *target, int dfd, const char __user *name)
{
    return path_symlinkat(filename_from_user(target), dfd, filename_from_user(name));
}

long symlink_syscall(const char __user *target, const char __user *name)
{
    return symlinkat_syscall(target, AT_FDCWD, name);
}

long linkat_syscall(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags)
{
    int empty = 0;
    // The empty name has to be allowed at copy time as well as in the later walk. The flags are
    // judged in path_linkat, which also releases both names when it refuses them.
    filename *old = filename_from_user_flags(oldname, (flags & (int)at_empty) ? walk_empty : 0, &empty);
    return path_linkat(olddfd, old, newdfd, filename_from_user(newname), flags);
}

long link_syscall(const char __user *oldname, const char __user *newname)
{
    return linkat_syscall(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long renameat2_syscall(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                       unsigned flags)
{
    return path_renameat(olddfd, filename_from_user(oldname), newdfd, filename_from_user(newname), flags);
}

long renameat_syscall(int olddfd, const char __user *oldname, int newdfd, const char __user *newname)
{
    return renameat2_syscall(olddfd, oldname, newdfd, newname, 0);
}

long rename_syscall(const char __user *oldname, const char __user *newname)
{
    return renameat2_syscall(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
