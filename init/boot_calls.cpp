// The start-up file routines over the name walk and the mount calls.
#include <morvu/boot_calls.h>
#include <morvu/namei.h>
#include <morvu/mount.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/fdtable.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <asm/current.h>

namespace {

constexpr int cap_sys_chroot = 18;
constexpr int umount_nofollow = 0x8;

// The directory a change of working directory or root goes to, checked
// for search rights.
int dir_lookup(const char *name, path *p)
{
    int err = kern_path(name, walk_follow | walk_directory, p);
    if (err)
        return err;
    err = inode_permission(p->dentry->d_inode, perm_exec | perm_chdir);
    if (err)
        path_put(p);
    return err;
}

} // namespace

int boot_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
               void *data_page)
{
    path p;
    int ret = kern_path(dir_name, walk_follow, &p);
    if (ret)
        return ret;
    ret = mount_path_mount(dev_name, &p, type_page, flags, data_page);
    path_put(&p);
    return ret;
}

int boot_umount(const char *name, int flags)
{
    unsigned lookup = walk_mountpoint;
    if (!(flags & umount_nofollow))
        lookup |= walk_follow;
    path p;
    const int ret = kern_path(name, lookup, &p);
    if (ret)
        return ret;
    return mount_path_umount(&p, flags);
}

int boot_chdir(const char *name)
{
    path p;
    const int err = dir_lookup(name, &p);
    if (err)
        return err;
    fs_set_pwd(get_current()->fs, &p);
    path_put(&p);
    return 0;
}

int boot_chroot(const char *name)
{
    path p;
    int err = dir_lookup(name, &p);
    if (err)
        return err;
    if (!ns_capable(current_user_ns(), cap_sys_chroot))
        err = -EPERM;
    else
        fs_set_root(get_current()->fs, &p);
    path_put(&p);
    return err;
}

// Asking only for access would pass any existing path: the caller needs
// one it can run.
int boot_eaccess(const char *name)
{
    path p;
    int err = kern_path(name, walk_follow, &p);
    if (err)
        return err;
    err = inode_permission(p.dentry->d_inode, perm_exec | perm_access);
    path_put(&p);
    return err;
}

// The lowest free descriptor of the current process, sharing the file.
int boot_dup(file *f)
{
    const int fd = get_unused_fd_flags(0);
    if (fd < 0)
        return fd;
    atomic_inc(&f->f_refcnt);
    fd_install((unsigned)fd, f);
    return 0;
}
