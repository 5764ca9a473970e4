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

namespace {

constexpr unsigned long MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8, MS_REMOUNT = 0x20,
                        MS_MANDLOCK = 0x40, MS_NOSYMFOLLOW = 0x100, MS_NOATIME = 0x400, MS_NODIRATIME = 0x800,
                        MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_REC = 0x4000, MS_SILENT = 0x8000,
                        MS_UNBINDABLE = 0x20000, MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000,
                        MS_RELATIME = 0x200000, MS_STRICTATIME = 0x1000000, MS_NOUSER = 0x80000000;
constexpr unsigned long MS_MGC_MSK = 0xffff0000, MS_MGC_VAL = 0xC0ED0000;
constexpr unsigned long MS_SB_FLAGS = 0x28180d1;
constexpr unsigned long MS_RMT_MASK = 0x2800051;
constexpr int MNT_FORCE = 0x1, MNT_DETACH = 0x2, MNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8;

bool may_mount() { return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN); }

bool path_mounted(const path *p) { return p->mnt->mnt_root == p->dentry; }

bool can_change_locked_flags(const mount *m, u32 flags) { return mount_locked_flags_ok(m, flags); }

} // namespace

// Writable mounts of file systems whose time stamps end within 30 years.
void mount_warn_time_range(const path *p, mount *m)
{
    if (__mnt_is_readonly(m))
        return;
    super_block *sb = m->mnt_sb;
    if (ktime_get_real_seconds() + 946080000 <= sb->s_time_max)
        return;
    char *buf = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL, 0));
    char *text = buf ? d_path(p, buf, PAGE_SIZE) : ERR_PTR<char>(-ENOMEM);
    broken_down_time tm;
    time64_to_tm(sb->s_time_max, 0, &tm);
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
    if (!mount_in_current_ns(m) || !path_mounted(p))
        return -EINVAL;
    if (!can_change_locked_flags(m, mnt_flags))
        return -EPERM;
    down_write(&sb->s_umount);
    int ret = 0;
    bool ro = mnt_flags & MNTF_READONLY;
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
    fs_context *fc = fs_context_for_reconfigure(p->dentry, sb_flags, (u32)MS_RMT_MASK);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    fc->oldapi = true;
    int err = legacy_parse_options(fc, data);
    if (!err) {
        down_write(&sb->s_umount);
        err = -EPERM;
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = super_reconfigure(fc);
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
    path where = *p;
    path_get(&where);
    mountpoint_rec *mp = mountpoint_lock(&where);
    err = (int)PTR_ERR_OR_ZERO(mp);
    if (err)
        goto out;
    err = -EINVAL;
    if (mount_in_current_ns(where.mnt)) {
        mount *m = mount_loopback_clone(&old_path, recurse);
        err = (int)PTR_ERR_OR_ZERO(m);
        if (!err) {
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
    if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
        return -EINVAL;
    mount_tree_lock();
    int err = 0;
    if (type == MS_SHARED) {
        err = peer_group_ids_assign(m, recurse ? nullptr : m);
        if (err) {
            mount_tree_unlock();
            return err;
        }
    }
    mount_hash_lock();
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
    if (!err && mount_reveals_hidden(fc->root->d_sb, &mnt_flags)) {
        fs_context_drop_root(fc);
        err = -EPERM;
    }
    if (!err) {
        super_block *sb = fc->root->d_sb;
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
            if (err < 0)
                mntput(m);
        }
    }
    put_fs_context(fc);
    return err;
}

} // namespace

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
    while (left) {
        if (_copy_from_user(copy + offset, static_cast<const char *>(data) + offset, 1))
            break;
        left--;
        offset++;
    }
    if (left == PAGE_SIZE) {
        kfree(copy);
        return ERR_PTR(-EFAULT);
    }
    return copy;
}

int mount_path_mount(const char *dev_name, const path *p, const char *type_page, unsigned long flags, void *data_page)
{
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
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
    if (!(flags & MS_STRICTATIME)) {
        if (flags & MS_NOATIME)
            mnt_flags |= MNTF_NOATIME;
        else
            mnt_flags |= MNTF_RELATIME;
    }
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~MNTF_ATIME_MASK;
        mnt_flags |= p->mnt->mnt_flags & MNTF_ATIME_MASK;
    }
    u32 sb_flags = (u32)(flags & MS_SB_FLAGS);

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
    if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
        goto out;
    root = get_current()->fs->root;
    if (flags & MNT_EXPIRE) {
        ret = -EINVAL;
        if (m == root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
            goto out;
        mount_hash_lock();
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
        if (!(m->mnt_flags & MNTF_LOCKED)) {
            mount_event_counter++;
            if (flags & MNT_DETACH) {
                if (!list_empty(&m->mnt_list))
                    mount_tree_umount(m, UT_PROPAGATE);
                ret = 0;
            } else {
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
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    unsigned lookup = walk_mountpoint;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup |= walk_follow;
    path p;
    int ret = user_path_at_empty(AT_FDCWD, name, lookup, &p, nullptr);
    if (ret)
        return ret;
    return mount_path_umount(&p, flags);
}

long umount_syscall(const char __user *name) { return umount2_syscall(name, 0); }
