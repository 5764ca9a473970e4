// Permission checks: the mode-bit rule with its capability overrides, the
// full inode check, the sticky-directory rule, the create, delete and open
// checks and the protections of world-writable sticky directories. None
// sleeps when asked with perm_no_block.
#include <morvu/fs.h>
#include <morvu/namei.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/cred.h>
#include <morvu/posix_acl.h>
#include <morvu/err.h>
#include <morvu/kdev_t.h>
#include <morvu/sched.h>
#include "open_access.h"

// The protections of world-writable sticky directories (fs/protected_*),
// all off at boot.
constinit int sysctl_protected_symlinks = 0;
constinit int sysctl_protected_hardlinks = 0;
// For this setting and the next, 1 covers world-writable sticky directories and 2 or more adds
// group-writable ones; sticky_create_check() applies the levels.
constinit int sysctl_protected_fifos = 0;
constinit int sysctl_protected_regular = 0;

// Serves user and group ids alike.
static bool id_valid(u32 id) { return id != INVALID_UID; }

// The access list's answer; -EAGAIN when there is none. The lock-free walk
// may only look at the cached slot.
static int check_acl(inode *in, int mask)
{
    posix_acl *acl;
    if (mask & perm_no_block) {
        acl = get_cached_acl_rcu(in, ACL_TYPE_ACCESS);
        if (!acl)
            return -EAGAIN;
        // The slot holds a marker and no list, and fetching the list may sleep. -ECHILD makes the
        // walk start over in blocking mode, whereas -EAGAIN would let the mode bits decide without
        // the list.
        if (is_uncached_acl(acl))
            return -ECHILD;
        return acl_permission_eval(in, acl, mask);
    }
    acl = get_acl(in, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return (int)PTR_ERR(acl);
    if (!acl)
        return -EAGAIN;
    int error = acl_permission_eval(in, acl, mask);
    posix_acl_release(acl);
    return error;
}

// The mode-bit rule, in line in the full check's common branch: every open
// takes it once. The file-system user is read in line for the same reason.
static __always_inline int mode_permission(inode *in, int mask)
{
    unsigned int mode = in->i_mode;
    unsigned int want = (unsigned int)mask & 7;
    unsigned int bits;
    // The owner's class is final: a file of mode 0077 denies its owner although group and others
    // may do everything. Only the capabilities below can still grant it.
    if (get_current()->cred->fsuid == in->i_uid) {
        bits = mode >> 6;
        if (!(want & ~bits & 7))
            return 0;
        goto override;
    }
    // With an access list the group bits hold its mask; when all three are clear the lookup is
    // skipped.
    if ((in->i_sb->s_flags & SB_POSIXACL) && (mode & 0070)) {
        int error = check_acl(in, mask);
        // A denial by the list still lets capabilities decide, and -EAGAIN falls through to the
        // mode bits. Other results, 0 among them, are final.
        if (error == -EACCES)
            goto override;
        if (error != -EAGAIN)
            return error;
    }
    // Where group and other bits agree on what is wanted, membership cannot matter and the group
    // search is skipped. Reading mode 0644 takes this way; reading 0640 has to ask.
    if (((mode ^ (mode >> 3)) & want) == 0)
        bits = mode;
    else if (in_group_p(in->i_gid))
        bits = mode >> 3;
    else
        bits = mode;
    if (!(want & ~bits & 7))
        return 0;
override:
    // On a directory CAP_DAC_READ_SEARCH is enough to list and search, while writing takes
    // CAP_DAC_OVERRIDE. Execute bits play no part here, unlike for files.
    if (S_ISDIR(mode)) {
        if (!(mask & perm_write) && capable_wrt_inode_uidgid(in, CAP_DAC_READ_SEARCH))
            return 0;
        if (capable_wrt_inode_uidgid(in, CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }
    if (want == perm_read && capable_wrt_inode_uidgid(in, CAP_DAC_READ_SEARCH))
        return 0;
    // No capability makes a file executable: without a single execute bit, as in 0644, the request
    // fails before CAP_DAC_OVERRIDE is tried.
    if ((mask & perm_exec) && !(mode & 0111))
        return -EACCES;
    if (capable_wrt_inode_uidgid(in, CAP_DAC_OVERRIDE))
        return 0;
    return -EACCES;
}

int generic_permission(inode *in, int mask) { return mode_permission(in, mask); }

// The device programs of the task's cgroup judge reads and writes of a
// device node.
static int devcgroup_inode_check(inode *in, int mask)
{
    constexpr short acc_read = 2, acc_write = 4;
    short access = 0;
    if (mask & perm_write)
        access |= acc_write;
    if (mask & perm_read)
        access |= acc_read;
    // A request for neither reading nor writing passes without asking the programs.
    if (!access)
        return 0;
    return devcgroup_check_permission(S_ISBLK(in->i_mode) ? 1 : 2, MAJOR(in->i_rdev), MINOR(in->i_rdev), access);
}

// Everything past the owner's common grant.
static noinline int inode_permission_full(inode *in, int mask)
{
    // These refusals depend on the object and not on the caller, so they come before any
    // capability is looked at. Devices, fifos and sockets stay writable on a read-only file
    // system, because writing to them does not change it.
    if (mask & perm_write) {
        umode_t mode = in->i_mode;
        if (IS_RDONLY(in) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (IS_IMMUTABLE(in))
            return -EPERM;
        if (!id_valid(in->i_uid) || !id_valid(in->i_gid))
            return -EACCES;
    }
    int ret;
    // IOP_FASTPERM records that the mode-bit rule applies without a method of the file system. It
    // is set on the first pass that finds no such method; from then on owner_grants() can answer
    // too.
    if (likely(in->i_opflags & IOP_FASTPERM)) {
        ret = mode_permission(in, mask);
    } else if (in->i_op && in->i_op->permission) {
        ret = in->i_op->permission(in, mask);
    } else {
        in->i_opflags |= IOP_FASTPERM;
        ret = generic_permission(in, mask);
    }
    if (ret)
        return ret;
    // Reached only after the ordinary check has granted access, so the device programs can narrow
    // a grant but not widen it.
    if (in->i_rdev && (S_ISBLK(in->i_mode) || S_ISCHR(in->i_mode)))
        return devcgroup_inode_check(in, mask);
    return 0;
}

// No write, the mode-bit rule, no device, and the owner's bits grant it:
// the full check could only answer 0.
static __always_inline bool owner_grants(const inode *in, int mask)
{
    return likely(!(mask & perm_write)) && likely(in->i_opflags & IOP_FASTPERM) && likely(!in->i_rdev) &&
           likely(get_current()->cred->fsuid == in->i_uid) && likely(!((unsigned)mask & 7 & ~((unsigned)in->i_mode >> 6)));
}

// The owner's common grant without the full check's frame.
__unguarded int inode_permission(inode *in, int mask)
{
    if (owner_grants(in, mask))
        return 0;
    return inode_permission_full(in, mask);
}

// True means the deletion is forbidden. The owner of the file or of the directory passes, as does
// CAP_FOWNER over the file. The sticky bit itself is tested by check_sticky().
bool __check_sticky(inode *dir, inode *in)
{
    kuid_t fsuid = current_fsuid();
    if (in->i_uid == fsuid)
        return false;
    if (dir->i_uid == fsuid)
        return false;
    return !capable_wrt_inode_uidgid(in, CAP_FOWNER);
}

static bool check_sticky(inode *dir, inode *in) { return (dir->i_mode & S_ISVTX) && __check_sticky(dir, in); }

// Removal needs write and search permission on dir; the victim's own mode bits are not consulted.
// is_dir tells whether the caller means to remove a directory, and a mismatch gives -ENOTDIR or
// -EISDIR.
int delete_access_check(inode *dir, dentry *victim, bool is_dir)
{
    if (d_really_is_negative(victim))
        return -ENOENT;
    inode *in = d_inode(victim);
    BUG_ON(victim->d_parent->d_inode != dir);
    if (!id_valid(in->i_uid) || !id_valid(in->i_gid))
        return -EOVERFLOW;
    int error = inode_permission(dir, perm_write | perm_exec);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    if (check_sticky(dir, in) || IS_APPEND(in) || IS_IMMUTABLE(in) || IS_SWAPFILE(in))
        return -EPERM;
    if (is_dir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        // The root of a dentry tree is not an entry in a parent directory that could be removed.
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    if (victim->d_flags & 0x1000)
        return -EBUSY;
    return 0;
}

int create_access_check(inode *dir, dentry *d)
{
    if (d->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    // The caller's file-system ids would own the new object, so both need a mapping in the file
    // system's user namespace.
    user_namespace *ns = dir->i_sb->s_user_ns;
    if (!kuid_has_mapping(ns, current_fsuid()) || !kgid_has_mapping(ns, current_fsgid()))
        return -EOVERFLOW;
    return inode_permission(dir, perm_write | perm_exec);
}

static bool path_noexec(const path *p)
{
    return (p->mnt->mnt_flags & MNTF_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

// Everything past a regular file's plain grant.
static noinline int open_access_check_full(const path *p, int acc_mode, int flag)
{
    dentry *d = p->dentry;
    inode *in = d->d_inode;
    if (!in)
        return -ENOENT;
    // A regular file, the common open, before the table of the others.
    const unsigned fmt = in->i_mode & S_IFMT;
    if (likely(fmt == S_IFREG)) {
        if ((acc_mode & perm_exec) && path_noexec(p))
            return -EACCES;
    } else {
        switch (fmt) {
        case S_IFLNK:
            return -ELOOP;
        case S_IFDIR:
            if (acc_mode & perm_write)
                return -EISDIR;
            if (acc_mode & perm_exec)
                return -EACCES;
            break;
        case S_IFBLK:
        case S_IFCHR:
            if ((p->mnt->mnt_flags & MNTF_NODEV) || (in->i_sb->s_iflags & SB_I_NODEV))
                return -EACCES;
            [[fallthrough]];
        case S_IFIFO:
        case S_IFSOCK:
            if (acc_mode & perm_exec)
                return -EACCES;
            // Truncation means nothing for devices, fifos and sockets. Dropping the flag keeps the
            // append-only test below from refusing such an open because of it.
            flag &= ~O_TRUNC;
            break;
        }
    }
    int error = inode_permission(in, acc_mode | perm_open);
    if (error)
        return error;
    // Applies even to callers whom the permission check let through by capability: writing takes
    // O_APPEND, and truncation is refused.
    if (IS_APPEND(in)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }
    if ((flag & O_NOATIME) && !inode_owner_or_capable(in))
        return -EPERM;
    return 0;
}

// The plain grant answered without a frame; everything else in full.
int open_access_check(const path *p, int acc_mode, int flag)
{
    const inode *in = p->dentry->d_inode;
    // A negative dentry goes on to the full check, which answers -ENOENT.
    if (likely(in) && open_access_plain_grant(in, acc_mode, flag))
        return 0;
    return open_access_check_full(p, acc_mode, flag);
}

int link_source_check(const path *old)
{
    inode *in = old->dentry->d_inode;
    if (!id_valid(in->i_uid) || !id_valid(in->i_gid))
        return -EOVERFLOW;
    if (!sysctl_protected_hardlinks)
        return 0;
    umode_t mode = in->i_mode;
    // Callers who do not own the file may link only to a regular one they can read and write, and
    // not to setuid or group-executable setgid files. Mode 02755 fails the setgid test; 02644
    // passes it, as it lacks group execute.
    bool safe = S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
                inode_permission(in, perm_read | perm_write) == 0;
    if (safe || inode_owner_or_capable(in))
        return 0;
    return -EPERM;
}

// In a directory of mode 01777 owned by user 0, a link owned by 1000 can be followed by 1000 but
// not by 1001; a link owned by 0 can be followed by both.
int symlink_follow_check(kuid_t dir_uid, umode_t dir_mode, const inode *link, bool rcu)
{
    if (!sysctl_protected_symlinks)
        return 0;
    if (current_fsuid() == link->i_uid)
        return 0;
    if ((dir_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;
    if (id_valid(dir_uid) && dir_uid == link->i_uid)
        return 0;
    // In the lock-free walk the refusal is not final: -ECHILD has the walk repeated in blocking
    // mode, which then gets -EACCES.
    return rcu ? -ECHILD : -EACCES;
}

int sticky_create_check(umode_t dir_mode, kuid_t dir_uid, const inode *in)
{
    int setting;
    if (S_ISFIFO(in->i_mode))
        setting = sysctl_protected_fifos;
    else if (S_ISREG(in->i_mode))
        setting = sysctl_protected_regular;
    else
        return 0;
    if (!setting)
        return 0;
    // Without the sticky bit, or when the file belongs to the directory's owner or to the caller,
    // there is nothing to refuse.
    if (!(dir_mode & S_ISVTX) || in->i_uid == dir_uid || current_fsuid() == in->i_uid)
        return 0;
    // Mode 01777 refuses at setting 1 already; 01770 passes at 1 and is refused from 2 on.
    if ((dir_mode & S_IWOTH) || ((dir_mode & S_IWGRP) && setting >= 2))
        return -EACCES;
    return 0;
}
