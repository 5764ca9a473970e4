// Calls that change an inode through a path or a descriptor without
// reading or writing it: truncation, fallocate, the working and root
// directory, chmod and chown, and vhangup.
#include <morvu/file_attr.h>
#include <morvu/file_open.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs_struct.h>
#include <morvu/fsnotify.h>
#include <morvu/writeback.h>
#include <morvu/file_lock.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/stat.h>

namespace {

// Resolves a path or descriptor to an inode, checks the caller's rights and hands the change to
// notify_change, truncate_dentry, the file's fallocate operation or the process's fs record. Path
// calls go through path_call, which owns the path reference and the stale retry; descriptor calls
// pair the fetched word with fdput. Attribute and size changes run inside a write hold, and who
// takes it differs: path_chmod takes its own, path_chown leaves it to its caller. The access calls
// change nothing on the inode and only report what the caller would be allowed.
constexpr int cap_sys_chroot = 18;
constexpr int cap_sys_tty_config = 26;
constexpr u32 no_change = 0xffffffffu;

long do_ftruncate(unsigned fd, loff_t length, bool small)
{
    if (length < 0)
        return -EINVAL;
    // The whole word is kept, not just the file, because fdput takes it back. A null file leaves
    // nothing to put.
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long err = -EINVAL;
    inode *in = file_inode(f);
    if (f->f_oflags & open_large_file)
        small = false;
    // Write permission was settled at open, so fm_write stands in for a check of the inode here. A
    // read-only descriptor gets -EINVAL, not -EBADF.
    if (!S_ISREG(in->i_mode) || !(f->f_modebits & fm_write))
        goto out;
    if (small && length > 0x7fffffff)
        goto out;
    err = -EPERM;
    if (IS_APPEND(in))
        goto out;
    // The file is already open for writing, so only the superblock hold is taken, not
    // mnt_want_write as in vfs_truncate.
    sb_start_write(in->i_sb);
    err = truncate_dentry(f->f_location.dentry, length, CHG_MTIME | CHG_CTIME, f);
    sb_end_write(in->i_sb);
out:
    fdput(w);
    return err;
}

} // namespace

// Takes the mount's write hold itself, unlike path_chown, so file_chmod and the system calls pass
// their path straight in.
int path_chmod(const path *p, umode_t mode)
{
    inode *in = p->dentry->d_inode;
    int err = mnt_want_write(p->mnt);
    if (err)
        return err;
    iattr attr = {};
    // The type bits come from the inode and those in mode are dropped: 04755 on a regular file
    // gives 0104755.
    attr.ia_mode = (umode_t)((mode & S_IALLUGO) | (in->i_mode & S_IFMT));
    attr.ia_valid = CHG_MODE | CHG_CTIME;
    // No delegations exist yet, so there is nothing to break and retry.
    inode_lock(in);
    err = notify_change(p->dentry, &attr, nullptr);
    inode_unlock(in);
    mnt_drop_write(p->mnt);
    return err;
}

// The caller must already hold write access to the mount, as file_chown, fchownat_syscall and
// fchown_syscall do. An id of no_change is left out of the change; with both left out, the ctime
// update and the kill bits below still go to notify_change.
int path_chown(const path *p, u32 user, u32 group)
{
    inode *in = p->dentry->d_inode;
    user_namespace *ns = current_user_ns();
    iattr attr = {};
    attr.ia_valid = CHG_CTIME;
    if (user != no_change) {
        if (!kuid_has_mapping(ns, user))
            return -EINVAL;
        attr.ia_valid |= CHG_UID;
        attr.ia_uid = user;
    }
    if (group != no_change) {
        if (!kgid_has_mapping(ns, group))
            return -EINVAL;
        attr.ia_valid |= CHG_GID;
        attr.ia_gid = group;
    }
    if (!S_ISDIR(in->i_mode)) {
        attr.ia_valid |= CHG_KILL_SUID | CHG_KILL_PRIV;
        // Mode 02755 gets the kill bit and 02644 does not: without group execute, the set-group-id
        // bit does not make a set-id program.
        if ((in->i_mode & S_ISGID) && (in->i_mode & S_IXGRP))
            attr.ia_valid |= CHG_KILL_SGID;
    }
    inode_lock(in);
    int err = notify_change(p->dentry, &attr, nullptr);
    inode_unlock(in);
    return err;
}

int file_chmod(file *f, u32 mode) { return path_chmod(&f->f_location, (umode_t)mode); }

int file_chown(file *f, u32 user, u32 group)
{
    int err = mnt_want_write_file(f);
    if (err)
        return err;
    err = path_chown(&f->f_location, user, group);
    mnt_drop_write_file(f);
    return err;
}

// No open file vouches for the caller here, so write permission is asked of the inode. The mount
// hold is taken first and the write count second, and they are given back in reverse.
long vfs_truncate(const path *p, loff_t length)
{
    constexpr unsigned open_write_only = 1, lease_kind = 0x20;
    inode *in = p->dentry->d_inode;
    if (S_ISDIR(in->i_mode))
        return -EISDIR;
    if (!S_ISREG(in->i_mode))
        return -EINVAL;
    int err = mnt_want_write(p->mnt);
    if (err)
        return err;
    err = inode_permission(in, perm_write);
    if (!err && IS_APPEND(in))
        err = -EPERM;
    // Fails with -ETXTBSY while writers are denied, as for a running program. Failures up to here
    // jump past the atomic_dec below, because the count was not taken.
    if (!err)
        err = inode_write_access_get(in);
    if (err)
        goto out;
    // Leases are broken as for a write-only open, before the size changes; if that fails, nothing
    // is truncated but the write count is still dropped.
    if (inode_has_leases(in))
        err = __break_lease(in, open_write_only, lease_kind);
    if (!err)
        err = truncate_dentry(p->dentry, length, 0, nullptr);
    atomic_dec(&in->i_writecount);
out:
    mnt_drop_write(p->mnt);
    return err;
}

namespace {

// A path call with the one retry after a stale dentry.
template <typename F> long path_call(int dfd, const char __user *name, unsigned lookup, F &&op)
{
    // p is filled only when the walk succeeds, so path_put runs only then. The retry covers
    // -ESTALE from op as well as from the walk, so op may run twice and has to bear it. Once
    // walk_reval is set, a second -ESTALE is returned, which limits the loop to two rounds.
    for (;;) {
        path p;
        int err = user_path_at_empty(dfd, name, lookup, &p, nullptr);
        if (!err) {
            err = op(&p);
            path_put(&p);
        }
        if (err == -ESTALE && !(lookup & walk_reval)) {
            lookup |= walk_reval;
            continue;
        }
        return err;
    }
}

// Entering a directory takes execute permission, which on a directory means search; chdir, fchdir
// and chroot share this test.
int dir_change_check(const path *p) { return inode_permission(p->dentry->d_inode, perm_exec | perm_chdir); }

} // namespace

// The order of the checks decides which error a call with several faults gets: a mode bit outside
// falloc_valid_mask on a read-only descriptor answers -EOPNOTSUPP, not -EBADF.
long vfs_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
    inode *in = file_inode(f);
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~falloc_valid_mask)
        return -EOPNOTSUPP;
    if ((mode & (falloc_punch_hole | falloc_zero_range)) == (falloc_punch_hole | falloc_zero_range))
        return -EOPNOTSUPP;
    // Punching a hole leaves the file size alone, and the caller has to say so with
    // falloc_keep_size.
    if ((mode & falloc_punch_hole) && !(mode & falloc_keep_size))
        return -EOPNOTSUPP;
    // Collapse, like insert below, must stand alone: even falloc_keep_size beside it gives
    // -EINVAL.
    if ((mode & falloc_collapse_range) && (mode & ~falloc_collapse_range))
        return -EINVAL;
    if ((mode & falloc_insert_range) && (mode & ~falloc_insert_range))
        return -EINVAL;
    if ((mode & falloc_unshare_range) && (mode & ~(falloc_unshare_range | falloc_keep_size)))
        return -EINVAL;
    if (!(f->f_modebits & fm_write))
        return -EBADF;
    // On an append-only file only plain allocation passes: mode 0 or falloc_keep_size by itself.
    if ((mode & ~falloc_keep_size) && IS_APPEND(in))
        return -EPERM;
    if (IS_IMMUTABLE(in))
        return -EPERM;
    if (IS_SWAPFILE(in))
        return -ETXTBSY;
    if (S_ISFIFO(in->i_mode))
        return -ESPIPE;
    if (S_ISDIR(in->i_mode))
        return -EISDIR;
    if (!S_ISREG(in->i_mode) && !S_ISBLK(in->i_mode))
        return -ENODEV;
    // Summed unsigned: an overflow past 2^63 shows as a negative end.
    loff_t end = (loff_t)((u64)offset + (u64)len);
    if (end < 0 || end > in->i_sb->s_maxbytes)
        return -EFBIG;
    if (!f->f_ops->fallocate)
        return -EOPNOTSUPP;
    bool reg = S_ISREG(in->i_mode);
    // For a block device, i_sb is the file system that holds the node, not the one the data goes
    // to, so no hold is taken on it.
    if (reg)
        sb_start_write(in->i_sb);
    long ret = f->f_ops->fallocate(f, mode, offset, len);
    if (ret == 0)
        (void)fsnotify_file(f, FS_MODIFY);
    if (reg)
        sb_end_write(in->i_sb);
    return ret;
}

long ftruncate_syscall(unsigned fd, s32 length) { return do_ftruncate(fd, length, true); }

long ftruncate64_syscall(unsigned fd, unsigned long, unsigned long high, unsigned long low)
{
    // The length comes as two words, high first, after an argument that is ignored. The u32 cast
    // keeps anything above 32 bits in low out of the high half: high 1 and low 0 give 0x100000000.
    return do_ftruncate(fd, (loff_t)(((u64)high << 32) | (u32)low), false);
}

long fallocate_syscall(int fd, int mode, unsigned long off_high, unsigned long off_low, unsigned long len_high,
                       unsigned long len_low)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    loff_t offset = (loff_t)(((u64)off_high << 32) | (u32)off_low);
    loff_t len = (loff_t)(((u64)len_high << 32) | (u32)len_low);
    long err = vfs_fallocate(f, mode, offset, len);
    fdput(w);
    return err;
}

long chdir_syscall(const char __user *name)
{
    // walk_directory makes the walk refuse anything but a directory, so the body only has to check
    // search permission.
    return path_call(AT_FDCWD, name, walk_follow | walk_directory, [](const path *p) {
        int err = dir_change_check(p);
        if (!err)
            fs_set_pwd(get_current()->fs, p);
        return err;
    });
}

long fchdir_syscall(unsigned fd)
{
    unsigned long w = fdget_raw_light((int)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    int err = -ENOTDIR;
    // A descriptor can stand for any kind of file, so the directory test that the walk makes for
    // chdir_syscall is made here.
    if (d_can_lookup(f->f_location.dentry)) {
        err = dir_change_check(&f->f_location);
        if (!err)
            fs_set_pwd(get_current()->fs, &f->f_location);
    }
    fdput(w);
    return err;
}

long chroot_syscall(const char __user *name)
{
    return path_call(AT_FDCWD, name, walk_follow | walk_directory, [](const path *p) {
        int err = dir_change_check(p);
        // Asked after search permission, so a caller lacking both sees the permission error rather
        // than -EPERM.
        if (!err && !ns_capable(current_user_ns(), cap_sys_chroot))
            err = -EPERM;
        if (!err)
            fs_set_root(get_current()->fs, p);
        return err;
    });
}

namespace {

constexpr int access_exec = 1, access_write = 2, access_read = 4;
constexpr int at_eaccess = 0x200;
constexpr u32 secure_no_setuid_fixup = 1u << 2;

// The caller's credentials with the real ids for the file-system ids and,
// unless the secure bits keep them, the capabilities a real-id process
// would have.
const credentials *access_override_creds()
{
    credentials *c = prepare_creds();
    if (!c)
        return nullptr;
    c->fsuid = c->uid;
    c->fsgid = c->gid;
    if (!(c->securebits & secure_no_setuid_fixup)) {
        const kuid_t root = make_kuid(c->user_ns, 0);
        // A set-user-id program started by uid 1000 is thus tested with no capabilities, while a
        // caller whose real uid is its namespace's root gets its full permitted set.
        c->cap_effective = c->uid == root ? c->cap_permitted : CAP_EMPTY_SET;
    }
    // The earlier credentials are the result, and the caller must hand them to revert_creds. A
    // null result means that nothing was replaced.
    const credentials *old = override_creds(c);
    put_cred(c);
    return old;
}

int access_check(const path *p, int mode)
{
    inode *in = p->dentry->d_inode;
    if ((mode & access_exec) && S_ISREG(in->i_mode) && (p->mnt->mnt_flags & MNTF_NOEXEC))
        return -EACCES;
    // The access_ values are passed on unchanged, so they must stay equal to the matching perm_
    // bits.
    int err = inode_permission(in, mode | perm_access);
    if (err || !(mode & access_write))
        return err;
    // Writing to a device, pipe or socket does not write to the file system holding its node, so a
    // read-only mount does not matter.
    if (S_ISCHR(in->i_mode) || S_ISBLK(in->i_mode) || S_ISFIFO(in->i_mode) || S_ISSOCK(in->i_mode))
        return 0;
    // No write hold is taken: the answer is a snapshot, and the mount may change right after it.
    if (__mnt_is_readonly(p->mnt) || sb_rdonly(in->i_sb))
        return -EROFS;
    return 0;
}

} // namespace

long faccessat2_syscall(int dfd, const char __user *name, int mode, int flags)
{
    if (mode & ~(access_exec | access_write | access_read))
        return -EINVAL;
    if (flags & ~(at_eaccess | at_symlink_nofollow | at_empty_path))
        return -EINVAL;
    unsigned lookup = (flags & at_symlink_nofollow) ? 0 : walk_follow;
    if (flags & at_empty_path)
        lookup |= walk_empty;
    const credentials *old = nullptr;
    // The swap surrounds the whole path_call, so the directories on the way are searched with the
    // real ids too, not just the final inode.
    if (!(flags & at_eaccess)) {
        old = access_override_creds();
        if (!old)
            return -ENOMEM;
    }
    long err = path_call(dfd, name, lookup, [mode](const path *p) { return access_check(p, mode); });
    if (old)
        revert_creds(old);
    return err;
}

long faccessat_syscall(int dfd, const char __user *name, int mode) { return faccessat2_syscall(dfd, name, mode, 0); }

long access_syscall(const char __user *name, int mode) { return faccessat2_syscall(AT_FDCWD, name, mode, 0); }

long truncate_syscall(const char __user *name, s32 length)
{
    // Refused before the walk, so a negative length gives -EINVAL even when the name does not
    // exist.
    if (length < 0)
        return -EINVAL;
    return path_call(AT_FDCWD, name, walk_follow, [length](const path *p) { return (int)vfs_truncate(p, length); });
}

long truncate64_syscall(const char __user *name, unsigned long, unsigned long high, unsigned long low)
{
    loff_t length = (loff_t)(((u64)high << 32) | (u32)low);
    if (length < 0)
        return -EINVAL;
    return path_call(AT_FDCWD, name, walk_follow, [length](const path *p) { return (int)vfs_truncate(p, length); });
}

long fchmodat_syscall(int dfd, const char __user *name, u32 mode)
{
    return path_call(dfd, name, walk_follow, [mode](const path *p) { return path_chmod(p, (umode_t)mode); });
}

long chmod_syscall(const char __user *name, u32 mode) { return fchmodat_syscall(AT_FDCWD, name, mode); }

long fchmod_syscall(unsigned fd, u32 mode)
{
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    int err = path_chmod(&f->f_location, (umode_t)mode);
    fdput(w);
    return err;
}

long fchownat_syscall(int dfd, const char __user *name, u32 user, u32 group, int flag)
{
    if (flag & ~(at_symlink_nofollow | at_empty_path))
        return -EINVAL;
    // Without walk_follow a final symlink is itself the object changed; with walk_empty an empty
    // name stands for dfd.
    unsigned lookup = (flag & at_symlink_nofollow) ? 0 : walk_follow;
    if (flag & at_empty_path)
        lookup |= walk_empty;
    return path_call(dfd, name, lookup, [user, group](const path *p) {
        // Taken inside the callback so that it is dropped before path_call puts the path, and
        // taken afresh on a stale retry.
        int err = mnt_want_write(p->mnt);
        if (err)
            return err;
        err = path_chown(p, user, group);
        mnt_drop_write(p->mnt);
        return err;
    });
}

long chown_syscall(const char __user *name, u32 user, u32 group)
{
    return fchownat_syscall(AT_FDCWD, name, user, group, 0);
}

long lchown_syscall(const char __user *name, u32 user, u32 group)
{
    return fchownat_syscall(AT_FDCWD, name, user, group, (int)at_symlink_nofollow);
}

long fchown_syscall(unsigned fd, u32 user, u32 group)
{
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    // The write hold nests inside the descriptor's: mnt_drop_write_file still needs f, so fdput
    // comes last.
    int err = mnt_want_write_file(f);
    if (!err) {
        err = path_chown(&f->f_location, user, group);
        mnt_drop_write_file(f);
    }
    fdput(w);
    return err;
}

long vhangup_syscall()
{
    if (!ns_capable(current_user_ns(), cap_sys_tty_config))
        return -EPERM;
    tty_vhangup_current();
    return 0;
}
