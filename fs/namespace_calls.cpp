// The legacy mount calls: mount with its flag word (new mounts, remounts,
// reconfiguring one mount, binds, propagation changes and moves), umount
// and umount2. Every call may sleep.
#include <morvu/mount.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/namei.h>
#include <morvu/dcache.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/mm_util.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/time.h>
#include <morvu/timekeeping.h>
#include <morvu/page_alloc.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>

namespace {

// Turns user requests into changes of the mount tree. mount_syscall copies its arguments in and
// resolves the target, then mount_path_mount splits the flag word into superblock and per-mount
// flags and picks one helper. open_tree_syscall and fsmount_syscall instead build detached trees
// held by an open file, and move_mount_syscall places mounts through mount_move, as the old
// MS_MOVE does. Where a function here takes both the tree lock and the hash lock, the tree lock
// comes first. Each entry point puts the paths it looked up, except that mount_path_umount
// consumes the path it is given.
constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8, MS_REMOUNT = 0x20,
                        MS_MANDLOCK = 0x40, MS_NOSYMFOLLOW = 0x100, MS_NOATIME = 0x400, MS_NODIRATIME = 0x800,
                        MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_REC = 0x4000, MS_SILENT = 0x8000,
                        MS_UNBINDABLE = 0x20000, MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000,
                        MS_RELATIME = 0x200000, MS_STRICTATIME = 0x1000000, MS_NOUSER = 0x80000000;
// MS_MGC_VAL has bit 0x80000000 set, which is also MS_NOUSER, so the magic has to be removed
// before that flag is tested.
constexpr unsigned long MS_MGC_MSK = 0xffff0000, MS_MGC_VAL = 0xC0ED0000;
// Bits of the flag word that go to the superblock. MS_RDONLY is among them and also becomes a
// per-mount flag, while MS_NOSUID, MS_NODEV and MS_NOEXEC are per-mount only.
constexpr unsigned long MS_SB_FLAGS = 0x28180d1;
// A subset of MS_SB_FLAGS, used as the change mask of a remount. MS_SILENT (0x8000), for instance,
// is in the wider set but not in this one.
constexpr unsigned long MS_RMT_MASK = 0x2800051;
constexpr int MNT_FORCE = 0x1, MNT_DETACH = 0x2, MNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8;

// The capability is checked against the user name space that owns the caller's mount name space,
// so a container's administrator passes for the container's own tree.
bool may_mount() { return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN); }

// True when the path is the root of its mount, not some directory further down. The calls that act
// on a whole mount need this, since a deeper path would otherwise silently stand for the mount
// around it.
bool path_mounted(const path *p) { return p->mnt->mnt_root == p->dentry; }

bool can_change_locked_flags(const mount *m, u32 flags) { return mount_locked_flags_ok(m, flags); }

} // namespace

// Writable mounts of file systems whose time stamps end within 30 years.
void mount_warn_time_range(const path *p, mount *m)
{
    // A read-only mount writes no time stamps, so its limit does not matter.
    if (__mnt_is_readonly(m))
        return;
    super_block *sb = m->mnt_sb;
    // 946080000 is 30 * 365 * 86400 seconds. A file system ending at 2147483647 starts to warn
    // once the clock passes 1201403647.
    if (ktime_get_real_seconds() + 946080000 <= sb->s_time_max)
        return;
    char *buf = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL, 0));
    char *text = buf ? d_path(p, buf, PAGE_SIZE) : ERR_PTR<char>(-ENOMEM);
    broken_down_time tm;
    time64_to_tm(sb->s_time_max, 0, &tm);
    // is_mounted picks the word: do_new_mount calls this before the mount is attached and gets
    // "mounted", while the remount paths pass one already in the tree. tm_year counts from 1900,
    // hence the addition.
    pr_warn("%s filesystem being %s at %s supports timestamps until %04ld (0x%llx)\n", sb->s_type->name,
            is_mounted(m) ? "remounted" : "mounted", text, (long)tm.tm_year + 1900,
            (unsigned long long)sb->s_time_max);
    if (buf)
        free_page(reinterpret_cast<unsigned long>(buf));
}

namespace {

// Reconfigure one mount: its user flags only.
int reconfigure_mount(const path *p, u32 mnt_flags)
{
    mount *m = p->mnt;
    super_block *sb = m->mnt_sb;
    // Both tests guard the tree of others: the mount must belong to the caller's name space, and
    // the path must name the mount itself.
    if (!mount_in_current_ns(m) || !path_mounted(p))
        return -EINVAL;
    if (!can_change_locked_flags(m, mnt_flags))
        return -EPERM;
    down_write(&sb->s_umount);
    int ret = 0;
    bool ro = mnt_flags & MNTF_READONLY;
    // Going read-only can fail, so it has a helper with a result; going writable just clears the
    // bit under the hash lock. The other flags are set only if this step worked, so a refused
    // request leaves them all as they were.
    if (ro != __mnt_is_readonly(m)) {
        if (ro) {
            ret = mount_make_readonly(m);
        } else {
            mount_hash_lock();
            m->mnt_flags &= ~MNTF_READONLY;
            mount_hash_unlock();
        }
    }
    if (!ret)
        mount_set_user_flags(m, mnt_flags);
    up_write(&sb->s_umount);
    mount_warn_time_range(p, m);
    return ret;
}

int do_remount(const path *p, u32 sb_flags, u32 mnt_flags, void *data)
{
    mount *m = p->mnt;
    super_block *sb = p->dentry->d_sb;
    if (!mount_in_current_ns(m) || !path_mounted(p))
        return -EINVAL;
    if (!can_change_locked_flags(m, mnt_flags))
        return -EPERM;
    // The context is built and the options parsed before s_umount is taken, so bad options fail
    // without holding up the superblock.
    fs_context *fc = fs_context_for_reconfigure(p->dentry, sb_flags, (u32)MS_RMT_MASK);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    fc->oldapi = true;
    int err = legacy_parse_options(fc, data);
    if (!err) {
        down_write(&sb->s_umount);
        err = -EPERM;
        // may_mount has covered the mount name space, but this changes the superblock, which other
        // mounts may share. The caller must therefore also be privileged in the user name space
        // that owns the superblock.
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = super_reconfigure(fc);
            // The per-mount flags follow only after the superblock accepted its change, so a
            // failed remount alters neither.
            if (!err)
                mount_set_user_flags(m, mnt_flags);
        }
        up_write(&sb->s_umount);
    }
    mount_warn_time_range(p, m);
    put_fs_context(fc);
    return err;
}

int do_loopback(const path *p, const char *old_name, bool recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, walk_follow | walk_automount, &old_path);
    if (err)
        return err;
    // Refuses a source that is a mount name space file whose binding would make name spaces hold
    // each other in a loop.
    if (mnt_ns_file_loops(old_path.dentry)) {
        path_put(&old_path);
        return -EINVAL;
    }
    // mountpoint_lock gets a private copy with its own references, because it takes a writable
    // path and p belongs to the caller. The code below therefore reads where.mnt and not p->mnt.
    path where = *p;
    path_get(&where);
    mountpoint_rec *mp = mountpoint_lock(&where);
    err = (int)PTR_ERR_OR_ZERO(mp);
    if (err)
        goto out;
    // Stands as the result when the target lies outside the caller's name space; otherwise the
    // clone and graft results replace it.
    err = -EINVAL;
    if (mount_in_current_ns(where.mnt)) {
        mount *m = mount_loopback_clone(&old_path, recurse);
        err = (int)PTR_ERR_OR_ZERO(m);
        if (!err) {
            // Until the graft succeeds the clone belongs to this function, so a failure has to
            // take the whole copied tree down again, under the hash lock.
            err = mount_graft(m, where.mnt, mp);
            if (err) {
                mount_hash_lock();
                mount_tree_umount(m, UT_SYNC);
                mount_hash_unlock();
            }
        }
    }
    mountpoint_unlock(mp);
out:
    path_put(&where);
    path_put(&old_path);
    return err;
}

int do_change_type(const path *p, unsigned long ms_flags)
{
    mount *m = p->mnt;
    if (!path_mounted(p))
        return -EINVAL;
    bool recurse = ms_flags & MS_REC;
    unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
    // Exactly one propagation type is accepted, alone or with MS_REC and MS_SILENT. MS_SHARED |
    // MS_PRIVATE is 0x140000, equals none of the four and gives -EINVAL, as does any unrelated
    // flag.
    if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
        return -EINVAL;
    mount_tree_lock();
    int err = 0;
    // Sharing needs peer group ids, and handing them out can fail. Doing this for the whole range
    // first means that no mount has changed type when the error is returned.
    if (type == MS_SHARED) {
        err = peer_group_ids_assign(m, recurse);
        if (err) {
            mount_tree_unlock();
            return err;
        }
    }
    mount_hash_lock();
    // Without MS_REC the loop ends after m; with it, the walk goes through the subtree below m.
    for (mount *q = m; q; q = recurse ? mount_next_in_subtree(q, m) : nullptr)
        mount_set_propagation(q, (int)type);
    mount_hash_unlock();
    mount_tree_unlock();
    return err;
}

int do_move_mount_old(const path *p, const char *old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    // Unlike do_loopback, this lookup does not ask for automounts: the source should be a mount
    // that already exists.
    int err = kern_path(old_name, walk_follow, &old_path);
    if (err)
        return err;
    path target = *p;
    path_get(&target);
    err = mount_move(&old_path, &target);
    path_put(&target);
    path_put(&old_path);
    return err;
}

int do_new_mount(const path *p, const char *fstype, u32 sb_flags, u32 mnt_flags, const char *name, void *data)
{
    if (!fstype)
        return -EINVAL;
    fs_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    const char *subtype = nullptr;
    if (type->fs_flags & FS_HAS_SUBTYPE) {
        // For a type with FS_HAS_SUBTYPE, "abc.def" yields the subtype "def", handed on as an
        // option. "abc." has an empty subtype and is refused, after the type reference is given
        // back.
        subtype = strchr(fstype, '.');
        if (subtype) {
            subtype++;
            if (!*subtype) {
                release_fs_type(type);
                return -EINVAL;
            }
        }
    }
    fs_context *fc = fs_context_for_mount(type, sb_flags);
    release_fs_type(type);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    // Each step below runs only while err is still 0, so the first failure skips the rest and
    // reaches the single put_fs_context at the end.
    int err = 0;
    if (subtype)
        err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
    if (!err && name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = legacy_parse_options(fc, data);
    if (!err && !fs_context_may_mount(fc))
        err = -EPERM;
    if (!err)
        err = vfs_get_tree(fc);
    // The root exists by now, so this can compare it with what the caller already sees. mnt_flags
    // goes by address because the check may add flags the new mount has to keep.
    if (!err && mount_reveals_hidden(fc->root->d_sb, &mnt_flags)) {
        fs_context_drop_root(fc);
        err = -EPERM;
    }
    if (!err) {
        super_block *sb = fc->root->d_sb;
        // vfs_get_tree returns with s_umount held. It is released here, before the mount is made
        // and the mountpoint lock is taken.
        up_write(&sb->s_umount);
        mount *m = vfs_create_mount(fc);
        err = (int)PTR_ERR_OR_ZERO(m);
        if (!err) {
            mount_warn_time_range(p, m);
            path where = *p;
            path_get(&where);
            mountpoint_rec *mp = mountpoint_lock(&where);
            err = (int)PTR_ERR_OR_ZERO(mp);
            if (!err) {
                err = mount_add(m, mp, &where, mnt_flags);
                mountpoint_unlock(mp);
            }
            path_put(&where);
            // On success the tree keeps the mount; on a failed lock or add nobody else has it, so
            // the reference is dropped here.
            if (err < 0)
                mntput(m);
        }
    }
    put_fs_context(fc);
    return err;
}

} // namespace

// Returns null for no data, an error pointer, or a page the caller must kfree. User data may be
// shorter than a page and end next to unmapped memory, so a partial copy is accepted.
void *mount_copy_options(const void __user *data)
{
    if (!data)
        return nullptr;
    char *copy = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!copy)
        return ERR_PTR(-ENOMEM);
    unsigned long left = _copy_from_user(copy, data, PAGE_SIZE);
    // Stopped at a fault: take what can still be read, byte by byte.
    unsigned long offset = PAGE_SIZE - left;
    // The bulk copy may stop a little before the faulting byte. If it reports 4000 of 4096 bytes
    // left and 4 more are readable, the loop ends with left at 3996 and offset at 100.
    while (left) {
        if (_copy_from_user(copy + offset, static_cast<const char *>(data) + offset, 1))
            break;
        left--;
        offset++;
    }
    // Not one byte could be read, so the pointer itself was bad.
    if (left == PAGE_SIZE) {
        kfree(copy);
        return ERR_PTR(-EFAULT);
    }
    return copy;
}

int mount_path_mount(const char *dev_name, const path *p, const char *type_page, unsigned long flags, void *data_page)
{
    // Old callers put a magic number in the upper half. 0xC0ED0001 becomes 0x1, plain MS_RDONLY;
    // left in place, the magic would trip the MS_NOUSER test below.
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    // Ends the option text inside its page, so string parsing cannot run past it; at most
    // PAGE_SIZE - 1 bytes count.
    if (data_page)
        static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;
    if (flags & MS_NOUSER)
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    if (flags & MS_MANDLOCK) {
        printk(KERN_WARNING "VFS: \"mand\" mount option not supported");
        return -EPERM;
    }
    u32 mnt_flags = 0;
    if (flags & MS_NOSUID)
        mnt_flags |= MNTF_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNTF_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNTF_NOEXEC;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNTF_NODIRATIME;
    if (flags & MS_RDONLY)
        mnt_flags |= MNTF_READONLY;
    if (flags & MS_NOSYMFOLLOW)
        mnt_flags |= MNTF_NOSYMFOLLOW;
    // MS_STRICTATIME wins over MS_NOATIME and leaves both bits clear. With neither flag given,
    // relative access times are the default.
    if (!(flags & MS_STRICTATIME)) {
        if (flags & MS_NOATIME)
            mnt_flags |= MNTF_NOATIME;
        else
            mnt_flags |= MNTF_RELATIME;
    }
    // A remount that names no access-time flag keeps the mount's present setting. With 0x21
    // (MS_REMOUNT | MS_RDONLY) on a noatime mount, the relatime default chosen just above is
    // thrown out and noatime copied back.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~MNTF_ATIME_MASK;
        mnt_flags |= p->mnt->mnt_flags & MNTF_ATIME_MASK;
    }
    u32 sb_flags = (u32)(flags & MS_SB_FLAGS);

    // The order of these tests decides what combined flags mean. 0x1021 (remount, bind, read-only)
    // changes this one mount, while 0x21 reconfigures the superblock. MS_BIND with a propagation
    // flag is a plain bind, and the propagation flag is not acted on.
    if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
        return reconfigure_mount(p, mnt_flags);
    if (flags & MS_REMOUNT)
        return do_remount(p, sb_flags, mnt_flags, data_page);
    if (flags & MS_BIND)
        return do_loopback(p, dev_name, flags & MS_REC);
    if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return do_change_type(p, flags);
    if (flags & MS_MOVE)
        return do_move_mount_old(p, dev_name);
    return do_new_mount(p, type_page, sb_flags, mnt_flags, dev_name, data_page);
}

// Consumes the path: each way out passes the dput and mount_put_final at the end, so the caller
// must not put it again.
int mount_path_umount(path *p, int flags)
{
    mount *m = p->mnt;
    int ret;
    path root;
    if (!may_mount()) {
        ret = -EPERM;
        goto out;
    }
    ret = -EINVAL;
    if (!path_mounted(p) || !mount_in_current_ns(m) || (m->mnt_flags & MNTF_LOCKED))
        goto out;
    ret = -EPERM;
    // Forcing can disturb every user of the file system, so it asks for capable, which is wider
    // than the name space check in may_mount.
    if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
        goto out;
    root = get_current()->fs->root;
    // Expiry takes two calls. The first one on an idle mount sets the mark and returns -EAGAIN; a
    // later one that still finds the mark goes on to unmount. It cannot be combined with force or
    // detach, nor used on the caller's root.
    if (flags & MNT_EXPIRE) {
        ret = -EINVAL;
        if (m == root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
            goto out;
        mount_hash_lock();
        // An idle mount has a count of 2: one for its place in the tree and one for the path held
        // by this call. Anything above that is another user.
        if (mount_count_read(m) != 2) {
            mount_hash_unlock();
            ret = -EBUSY;
            goto out;
        }
        mount_hash_unlock();
        int was = m->mnt_expiry_mark;
        m->mnt_expiry_mark = 1;
        if (!was) {
            ret = -EAGAIN;
            goto out;
        }
    }
    {
        super_block *sb = m->mnt_sb;
        // Called before any lock is taken here, so that the file system can abort stuck requests
        // that would otherwise keep the mount busy.
        if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
            sb->s_op->umount_begin(sb);
        if (m == root.mnt && !(flags & MNT_DETACH)) {
            // Unmounting the root remounts it read-only.
            ret = -EPERM;
            if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
                goto out;
            down_write(&sb->s_umount);
            ret = 0;
            if (!sb_rdonly(sb)) {
                // Value and mask are both SB_RDONLY, so that bit alone changes. A superblock
                // already read-only skips this and returns 0.
                fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
                ret = (int)PTR_ERR_OR_ZERO(fc);
                if (!ret) {
                    ret = legacy_parse_options(fc, nullptr);
                    if (!ret)
                        ret = super_reconfigure(fc);
                    put_fs_context(fc);
                }
            }
            up_write(&sb->s_umount);
            goto out;
        }
        mount_tree_lock();
        mount_hash_lock();
        ret = -EINVAL;
        // MNTF_LOCKED was tested above without locks, so it is tested again now that the tree
        // cannot change.
        if (!(m->mnt_flags & MNTF_LOCKED)) {
            mount_event_counter++;
            // A lazy unmount skips the busy check and leaves the tree at once; remaining users
            // keep the mount alive through their references. An empty mnt_list means it has
            // already left, which still counts as success.
            if (flags & MNT_DETACH) {
                if (!list_empty(&m->mnt_list))
                    mount_tree_umount(m, UT_PROPAGATE);
                ret = 0;
            } else {
                // Submounts that may expire go first, so that they do not make m look busy. The 2
                // is again the tree's reference plus this call's path.
                shrink_submounts(m);
                ret = -EBUSY;
                if (!propagate_busy_check(m, 2)) {
                    if (!list_empty(&m->mnt_list))
                        mount_tree_umount(m, UT_PROPAGATE | UT_SYNC);
                    ret = 0;
                }
            }
        }
        mount_hash_unlock();
        mount_tree_unlock();
    }
out:
    dput(p->dentry);
    mount_put_final(m);
    return ret;
}

// The labels free in reverse order of allocation. An error pointer is replaced by null before the
// jump, so that kfree never sees one. A null type or device name is passed on as null, and the
// helpers that need it refuse it.
long mount_syscall(const char __user *dev_name, const char __user *dir_name, const char __user *type,
                   unsigned long flags, const void __user *data)
{
    char *kernel_type = nullptr, *kernel_dev = nullptr;
    void *options = nullptr;
    path p;
    long ret;
    if (type) {
        kernel_type = strndup_user(type, PAGE_SIZE);
        if (IS_ERR(kernel_type))
            return PTR_ERR(kernel_type);
    }
    if (dev_name) {
        kernel_dev = strndup_user(dev_name, PAGE_SIZE);
        if (IS_ERR(kernel_dev)) {
            ret = PTR_ERR(kernel_dev);
            kernel_dev = nullptr;
            goto out_type;
        }
    }
    options = mount_copy_options(data);
    if (IS_ERR(options)) {
        ret = PTR_ERR(options);
        options = nullptr;
        goto out_dev;
    }
    ret = user_path_at_empty(AT_FDCWD, dir_name, walk_follow, &p, nullptr);
    if (!ret) {
        ret = mount_path_mount(kernel_dev, &p, kernel_type, flags, options);
        path_put(&p);
    }
    kfree(options);
out_dev:
    kfree(kernel_dev);
out_type:
    kfree(kernel_type);
    return ret;
}

long umount2_syscall(const char __user *name, int flags)
{
    // Unknown bits are refused: 0x10, for example, gives -EINVAL.
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    unsigned lookup = walk_mountpoint;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup |= walk_follow;
    path p;
    int ret = user_path_at_empty(AT_FDCWD, name, lookup, &p, nullptr);
    if (ret)
        return ret;
    // No path_put follows, since the callee takes over the references.
    return mount_path_umount(&p, flags);
}

long umount_syscall(const char __user *name) { return umount2_syscall(name, 0); }

// Makes new_root the root mount and hangs the old root at put_old. All checks run under the
// mountpoint lock before the first change, so a refusal leaves the tree as it was.
long pivot_root_syscall(const char __user *new_root, const char __user *put_old)
{
    if (!may_mount())
        return -EPERM;
    path newp, oldp, root;
    long err = user_path_at_empty(AT_FDCWD, new_root, walk_follow | walk_directory, &newp, nullptr);
    if (err)
        return err;
    err = user_path_at_empty(AT_FDCWD, put_old, walk_follow | walk_directory, &oldp, nullptr);
    if (err) {
        path_put(&newp);
        return err;
    }
    get_fs_root(get_current()->fs, &root);
    mountpoint_rec *oldmp = mountpoint_lock(&oldp);
    err = PTR_ERR_OR_ZERO(oldmp);
    if (!err) {
        mount *newm = newp.mnt, *rootm = root.mnt, *old = oldp.mnt;
        mount *new_parent = newm->mnt_parent, *root_parent = rootm->mnt_parent;
        err = -EINVAL;
        // With shared propagation on these mounts, the moves would have to be repeated in peer
        // mounts.
        if (mount_is_shared(old) || mount_is_shared(new_parent) || mount_is_shared(root_parent))
            goto out;
        if (!mount_in_current_ns(rootm) || !mount_in_current_ns(newm) || (newm->mnt_flags & MNTF_LOCKED))
            goto out;
        err = -ENOENT;
        if (d_unlinked(newp.dentry))
            goto out;
        err = -EBUSY;
        // The new root and the mount holding put_old must both differ from the current root mount,
        // or a mount would end up attached to itself.
        if (newm == rootm || old == rootm)
            goto out;
        err = -EINVAL;
        if (!path_mounted(&root) || !mnt_has_parent(rootm) || !path_mounted(&newp) || !mnt_has_parent(newm))
            goto out;
        // put_old must lie beneath new_root, or the old root would land outside the new tree.
        // new_root must in turn be reachable from the current root.
        if (!mount_path_reachable(old, oldp.dentry, &newp) || !mount_path_reachable(newm, newp.dentry, &root))
            goto out;
        mount_hash_lock();
        mountpoint_put(mount_unhash(newm), &mountpoint_release_list);
        {
            mountpoint_rec *rootmp = mount_unhash(rootm);
            // The lock belongs to the place at the top and not to the mount, so it passes to the
            // new root and the old one can be unmounted later.
            if (rootm->mnt_flags & MNTF_LOCKED) {
                newm->mnt_flags |= MNTF_LOCKED;
                rootm->mnt_flags &= ~MNTF_LOCKED;
            }
            // rootm goes onto put_old first, then newm takes the spot rootm had under root_parent,
            // using the mountpoint record returned by mount_unhash.
            mount_attach(rootm, old, oldmp);
            mount_attach(newm, root_parent, rootmp);
            // rootm no longer hangs on root_parent, so the count it held there goes. The matching
            // one on new_parent is dropped at the end, after the locks are released.
            root_parent->mnt_count--;
            mnt_ns_touch(current_mnt_ns());
            list_del_init(&newm->mnt_expire);
            mountpoint_put(rootmp, &mountpoint_release_list);
        }
        mount_hash_unlock();
        // Moves tasks whose root or working directory was the old root over to the new one.
        fs_replace_refs(&root, &newp);
        err = 0;
    out:
        mountpoint_unlock(oldmp);
        if (!err)
            mount_put_final(new_parent);
    }
    path_put(&root);
    path_put(&oldp);
    path_put(&newp);
    return err;
}

namespace {

constexpr unsigned OPEN_TREE_CLONE = 0x1, OPEN_TREE_CLOEXEC = 0x80000, AT_SYMLINK_NOFOLLOW = 0x100,
                   AT_NO_AUTOMOUNT = 0x800, AT_EMPTY_PATH = 0x1000, AT_RECURSIVE = 0x8000;
constexpr unsigned MOVE_MOUNT_F_SYMLINKS = 0x1, MOVE_MOUNT_F_AUTOMOUNTS = 0x2, MOVE_MOUNT_F_EMPTY_PATH = 0x4,
                   MOVE_MOUNT_T_SYMLINKS = 0x10, MOVE_MOUNT_T_AUTOMOUNTS = 0x20, MOVE_MOUNT_T_EMPTY_PATH = 0x40;
constexpr unsigned FSMOUNT_CLOEXEC = 0x1;
// The access-time choice is a field of three bits, not separate flags: 0, 0x10 and 0x20 are valid,
// and 0x30 is refused by the switch in fsmount_syscall.
constexpr unsigned MOUNT_ATTR_RDONLY = 0x1, MOUNT_ATTR_NOSUID = 0x2, MOUNT_ATTR_NODEV = 0x4, MOUNT_ATTR_NOEXEC = 0x8,
                   MOUNT_ATTR__ATIME = 0x70, MOUNT_ATTR_NOATIME = 0x10, MOUNT_ATTR_STRICTATIME = 0x20,
                   MOUNT_ATTR_NODIRATIME = 0x80;

// A detached tree in an anonymous name space of its own; m gets the
// name space's reference.
int mount_tree_make_anonymous(mount *m)
{
    // Allocated before any mount is touched, so on failure the tree is unchanged and still the
    // caller's to clean up.
    mnt_ns *ns = mnt_ns_alloc(current_mnt_ns()->user_ns, true);
    if (IS_ERR(ns))
        return (int)PTR_ERR(ns);
    mount_hash_lock();
    for (mount *q = m; q; q = mount_next_in_subtree(q, m)) {
        q->mnt_namespace = ns;
        ns->mounts++;
    }
    ns->root = m;
    list_add_tail(&ns->list, &m->mnt_list);
    mntget(m);
    mount_hash_unlock();
    return 0;
}

// The detached copy of the tree at p, replacing p's mount.
int open_tree_clone(path *p, bool recursive)
{
    mount_tree_lock();
    mount *m = mount_loopback_clone(p, recursive);
    int err = (int)PTR_ERR_OR_ZERO(m);
    if (!err) {
        err = mount_tree_make_anonymous(m);
        if (err) {
            mount_hash_lock();
            mount_tree_umount(m, UT_SYNC);
            mount_hash_unlock();
        }
    }
    mount_tree_unlock();
    if (err)
        return err;
    // The clone's reference moves into p in place of the original mount's, so the caller's
    // path_put later drops the right one. The dentry stays the same, as the clone shows the same
    // directory.
    mntput(p->mnt);
    p->mnt = m;
    return 0;
}

} // namespace

long open_tree_syscall(int dfd, const char __user *name, unsigned int flags)
{
    if (flags & ~(OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH |
                  AT_RECURSIVE))
        return -EINVAL;
    // AT_RECURSIVE says how much to copy, so it has no meaning without OPEN_TREE_CLONE.
    if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
        return -EINVAL;
    unsigned lookup = 0;
    if (!(flags & AT_NO_AUTOMOUNT))
        lookup |= walk_automount;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup |= walk_follow;
    if (flags & AT_EMPTY_PATH)
        lookup |= walk_empty;
    const bool clone = flags & OPEN_TREE_CLONE;
    if (clone && !may_mount())
        return -EPERM;
    // The descriptor number is reserved first and filled last. Each failure in between just gives
    // the number back, and no other thread can use the file before it is complete.
    int fd = get_unused_fd_flags(flags & OPEN_TREE_CLOEXEC);
    if (fd < 0)
        return fd;
    path p;
    long err = user_path_at_empty(dfd, name, lookup, &p, nullptr);
    file *f = nullptr;
    if (!err) {
        if (clone)
            err = open_tree_clone(&p, flags & AT_RECURSIVE);
        if (!err) {
            f = dentry_open(&p, open_path_only, current_cred());
            if (IS_ERR(f)) {
                err = PTR_ERR(f);
                // No file exists to take the clone down on close, so the detached tree is
                // dissolved by hand.
                if (clone)
                    mount_dissolve_detached(p.mnt);
            } else if (clone) {
                // Marks the file as owner of the detached tree, so that its final close unmounts
                // it if it was not attached elsewhere.
                f->f_modebits |= fm_need_unmount;
            }
        }
        path_put(&p);
    }
    if (err) {
        put_unused_fd((unsigned)fd);
        return err;
    }
    fd_install((unsigned)fd, f);
    return fd;
}

long move_mount_syscall(int from_dfd, const char __user *from_name, int to_dfd, const char __user *to_name,
                        unsigned int flags)
{
    if (!may_mount())
        return -EPERM;
    if (flags & ~(MOVE_MOUNT_F_SYMLINKS | MOVE_MOUNT_F_AUTOMOUNTS | MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_SYMLINKS |
                  MOVE_MOUNT_T_AUTOMOUNTS | MOVE_MOUNT_T_EMPTY_PATH))
        return -EINVAL;
    // The bits for the target are those for the source shifted left by 4, so one function serves
    // both. With 0x41, the source follows symlinks (0x1) and 0x41 >> 4 = 0x4 lets the target name
    // be empty.
    auto lookup_of = [](unsigned f) {
        unsigned l = 0;
        if (f & MOVE_MOUNT_F_SYMLINKS)
            l |= walk_follow;
        if (f & MOVE_MOUNT_F_AUTOMOUNTS)
            l |= walk_automount;
        if (f & MOVE_MOUNT_F_EMPTY_PATH)
            l |= walk_empty;
        return l;
    };
    path from, to;
    long err = user_path_at_empty(from_dfd, from_name, lookup_of(flags), &from, nullptr);
    if (err)
        return err;
    err = user_path_at_empty(to_dfd, to_name, lookup_of(flags >> 4), &to, nullptr);
    if (!err) {
        err = mount_move(&from, &to);
        path_put(&to);
    }
    path_put(&from);
    return err;
}

long fsmount_syscall(int fs_fd, unsigned int flags, unsigned int attr_flags)
{
    if (!may_mount())
        return -EPERM;
    if (flags & ~FSMOUNT_CLOEXEC)
        return -EINVAL;
    if (attr_flags & ~0xffu)
        return -EINVAL;
    u32 mnt_flags = 0;
    if (attr_flags & MOUNT_ATTR_RDONLY)
        mnt_flags |= MNTF_READONLY;
    if (attr_flags & MOUNT_ATTR_NOSUID)
        mnt_flags |= MNTF_NOSUID;
    if (attr_flags & MOUNT_ATTR_NODEV)
        mnt_flags |= MNTF_NODEV;
    if (attr_flags & MOUNT_ATTR_NOEXEC)
        mnt_flags |= MNTF_NOEXEC;
    if (attr_flags & MOUNT_ATTR_NODIRATIME)
        mnt_flags |= MNTF_NODIRATIME;
    switch (attr_flags & MOUNT_ATTR__ATIME) {
    case 0:
        mnt_flags |= MNTF_RELATIME;
        break;
    case MOUNT_ATTR_NOATIME:
        mnt_flags |= MNTF_NOATIME;
        break;
    case MOUNT_ATTR_STRICTATIME:
        break;
    default:
        return -EINVAL;
    }
    file *cf = fget((unsigned)fs_fd);
    if (!cf)
        return -EBADF;
    fs_context *fc = fscontext_of(cf);
    if (!fc) {
        fput(cf);
        return -EINVAL;
    }
    // Held until the end, so that two calls on the same context cannot both turn it into a mount.
    long ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret) {
        fput(cf);
        return ret;
    }
    ret = -EINVAL;
    // The context has no root until its superblock has been created.
    if (!fc->root)
        goto unlock;
    if (mount_reveals_hidden(fc->root->d_sb, &mnt_flags)) {
        pr_warn("VFS: Mount too revealing\n");
        ret = -EPERM;
        goto unlock;
    }
    ret = -EBUSY;
    if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
        goto unlock;
    if (fc->sb_flags & SB_MANDLOCK) {
        printk(KERN_WARNING "VFS: \"mand\" mount option not supported");
        ret = -EPERM;
        goto unlock;
    }
    {
        mount *m = vfs_create_mount(fc);
        ret = PTR_ERR_OR_ZERO(m);
        if (ret)
            goto unlock;
        // newpath takes over m's reference and adds one on the root dentry; the path_put below
        // drops both on success and failure. On success the name space and the opened file hold
        // their own.
        path newpath = {m, dentry_get(fc->root)};
        m->mnt_flags = mnt_flags;
        fs_context_clean(fc);
        ret = mount_tree_make_anonymous(m);
        if (!ret) {
            file *f = dentry_open(&newpath, open_path_only, fc->cred);
            if (IS_ERR(f)) {
                ret = PTR_ERR(f);
                mount_dissolve_detached(m);
            } else {
                // Set before a descriptor is sought, so that if none is free, fput alone also
                // removes the detached tree.
                f->f_modebits |= fm_need_unmount;
                int fd = get_unused_fd_flags(flags & FSMOUNT_CLOEXEC ? open_cloexec : 0);
                if (fd < 0)
                    fput(f);
                else
                    fd_install((unsigned)fd, f);
                ret = fd;
            }
        }
        path_put(&newpath);
    }
unlock:
    mutex_unlock(&fc->uapi_mutex);
    fput(cf);
    return ret;
}
