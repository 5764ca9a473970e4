// The start-up routines that inspect, create and remove names and change
// their owners, modes and times, over the name operations of the VFS. Each
// resolves from the working directory.
#include <morvu/boot_calls.h>
#include <morvu/namei.h>
#include <morvu/namei_calls.h>
#include <morvu/file_attr.h>
#include <morvu/file_stat.h>
#include <morvu/stat.h>
#include <morvu/utime.h>
#include <morvu/mount.h>
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

constexpr int no_follow = 0x100;
constexpr unsigned no_automount = 0x800;
constexpr u32 basic_stats = 0x7ff;

template <typename Op> int on_path(const char *name, unsigned lookup, Op op)
{
    path p;
    int err = kern_path(name, lookup, &p);
    if (err)
        return err;
    err = op(&p);
    path_put(&p);
    return err;
}

template <typename Op> int on_new_name(const char *name, unsigned flags, Op op)
{
    path parent;
    dentry *d = kern_path_create(AT_FDCWD, name, &parent, flags);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    int err = op(parent, d);
    done_path_create(&parent, d);
    return err;
}

} // namespace

int boot_stat(const char *name, stat_record *st, int flags)
{
    return on_path(name, (flags & no_follow) ? 0 : walk_follow, [&](const path *p) {
        return vfs_getattr(p, st, basic_stats, (unsigned)flags | no_automount);
    });
}

int boot_chown(const char *name, u32 user, u32 group, int flags)
{
    return on_path(name, (flags & no_follow) ? 0 : walk_follow, [&](const path *p) {
        int err = mnt_want_write(p->mnt);
        if (err)
            return err;
        err = path_chown(p, user, group);
        mnt_drop_write(p->mnt);
        return err;
    });
}

int boot_chmod(const char *name, u32 mode)
{
    return on_path(name, walk_follow, [&](const path *p) { return path_chmod(p, (umode_t)mode); });
}

int boot_utimes(const char *name, timespec64 *times)
{
    return on_path(name, 0, [&](const path *p) { return utimes_apply(p, times); });
}

int boot_mknod(const char *name, u32 mode, u32 dev)
{
    if (S_ISFIFO(mode) || S_ISSOCK(mode))
        dev = 0;
    else if (!S_ISCHR(mode) && !S_ISBLK(mode))
        return -EINVAL;
    return on_new_name(name, 0, [&](const path &parent, dentry *d) {
        return vfs_mknod(parent.dentry->d_inode, d, (umode_t)mode, dev_from_user32(dev));
    });
}

int boot_mkdir(const char *name, u32 mode)
{
    return on_new_name(name, walk_directory,
                       [&](const path &parent, dentry *d) { return vfs_mkdir(parent.dentry->d_inode, d, (umode_t)mode); });
}

int boot_symlink(const char *target, const char *name)
{
    return on_new_name(name, 0,
                       [&](const path &parent, dentry *d) { return vfs_symlink(parent.dentry->d_inode, d, target); });
}

int boot_link(const char *oldname, const char *newname)
{
    return on_path(oldname, 0, [&](const path *old) {
        return on_new_name(newname, 0, [&](const path &parent, dentry *d) {
            if (old->mnt != parent.mnt)
                return -EXDEV;
            int err = link_source_check(old);
            return err ? err : vfs_link(old->dentry, parent.dentry->d_inode, d, nullptr);
        });
    });
}

int boot_unlink(const char *name) { return (int)path_unlinkat(AT_FDCWD, filename_from_kernel(name)); }

int boot_rmdir(const char *name) { return (int)path_rmdir(AT_FDCWD, filename_from_kernel(name)); }
