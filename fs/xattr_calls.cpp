// The twelve extended-attribute calls: copy names and values across the
// user boundary, then the checked operations on a path or descriptor.
#include <morvu/xattr.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/mm_util.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/posix_acl.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// A name of 1..255 bytes; an empty or over-long one is -ERANGE.
static int xattr_copy_name(char (&kname)[xattr_name_max + 1], const char __user *uname)
{
    long n = strncpy_from_user(kname, uname, sizeof(kname));
    if (n < 0)
        return static_cast<int>(n);
    // strncpy_from_user returns the length without the terminator, or the full buffer size when it
    // met none. A 255-byte name returns 255 and passes; 256 bytes or more return 256 and are
    // refused, so kname is terminated whenever 0 is returned.
    if (n == 0 || n >= static_cast<long>(sizeof(kname)))
        return -ERANGE;
    return 0;
}

// Flags, name and value are all checked and copied before vfs_setxattr runs, so a failure up to
// that point leaves the attributes untouched.
static long setxattr_user(dentry *d, const char __user *uname, const void __user *uvalue, size_t size, int flags)
{
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    char kname[xattr_name_max + 1];
    int err = xattr_copy_name(kname, uname);
    if (err)
        return err;
    void *kvalue = nullptr;
    // Size 0 allocates nothing and never reads uvalue; kvalue stays null all the way to
    // vfs_setxattr. The limit is tested before the allocation because size comes straight from the
    // caller.
    if (size) {
        if (size > xattr_size_max)
            return -E2BIG;
        kvalue = kvmalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
        if (_copy_from_user(kvalue, uvalue, size)) {
            kvfree(kvalue);
            return -EFAULT;
        }
    }
    // No capability layer: "security.capability" values are stored as given.
    if (kvalue && posix_acl_xattr_name(kname))
        posix_acl_fix_from_user(kvalue, size);
    err = vfs_setxattr(d, kname, kvalue, size, flags);
    // Frees the copy on success and failure alike, so nothing below vfs_setxattr may keep the
    // pointer. In the size 0 case this is kvfree of null, which does nothing.
    kvfree(kvalue);
    return err;
}

static long getxattr_user(dentry *d, const char __user *uname, void __user *uvalue, size_t size)
{
    char kname[xattr_name_max + 1];
    int err = xattr_copy_name(kname, uname);
    if (err)
        return err;
    // An oversized buffer is cut to the limit, not refused, which bounds the allocation. Once size
    // stands at the limit, -ERANGE can't be cured by a larger buffer, so it is turned into -E2BIG
    // further down.
    if (size > xattr_size_max)
        size = xattr_size_max;
    void *kvalue = nullptr;
    if (size) {
        // Zeroed memory, so a byte that is counted in the result but was not filled in reaches the
        // user as 0 and not as old heap contents.
        kvalue = kvzalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
    }
    ssize_t ret = vfs_getxattr(d, kname, kvalue, size);
    // Converts just the ret bytes that were read, before they are copied out; a size 0 query has
    // no buffer to convert.
    if (ret > 0 && kvalue && posix_acl_xattr_name(kname))
        posix_acl_fix_to_user(kvalue, static_cast<size_t>(ret));
    // With size 0 a positive ret is the length the caller asked for, so it is returned without a
    // copy.
    if (ret > 0 && size && _copy_to_user(uvalue, kvalue, static_cast<size_t>(ret)))
        ret = -EFAULT;
    else if (ret == -ERANGE && size >= xattr_size_max)
        ret = -E2BIG;
    kvfree(kvalue);
    return ret;
}

// Follows the same steps as getxattr_user with the list limit in place of the value limit: clamp,
// fetch into a kernel buffer, copy out ret bytes. Size 0 only asks how much room the names need.
static long listxattr_user(dentry *d, char __user *ulist, size_t size)
{
    if (size > xattr_list_max)
        size = xattr_list_max;
    char *klist = nullptr;
    if (size) {
        klist = static_cast<char *>(kvmalloc(size, GFP_KERNEL));
        if (!klist)
            return -ENOMEM;
    }
    ssize_t ret = vfs_listxattr(d, klist, size);
    if (ret > 0 && size && _copy_to_user(ulist, klist, static_cast<size_t>(ret)))
        ret = -EFAULT;
    else if (ret == -ERANGE && size >= xattr_list_max)
        ret = -E2BIG;
    kvfree(klist);
    return ret;
}

// Needs no value buffer; once the name is copied, the result of vfs_removexattr is the result of
// the call.
static long removexattr_user(dentry *d, const char __user *uname)
{
    char kname[xattr_name_max + 1];
    int err = xattr_copy_name(kname, uname);
    if (err)
        return err;
    return vfs_removexattr(d, kname);
}

// Resolves the path (one more pass on -ESTALE) and runs op on it, with
// write access to the mount held when the call changes something.
template <typename Op> static long xattr_on_path(const char __user *upath, bool follow, bool writes, Op op)
{
    unsigned lookup = follow ? walk_follow : 0;
    // Runs at most twice. If op returns -ESTALE on the first pass, walk_reval is added and the
    // path is resolved afresh; a second -ESTALE goes to the caller. The op must therefore bear
    // being run again from the start, which is why the user copies are made inside it.
    for (;;) {
        path p;
        long err = user_path_at_empty(AT_FDCWD, upath, lookup, &p, nullptr);
        // A failed lookup ends the call at once, without the retry, and leaves no path to put.
        if (err)
            return err;
        if (writes) {
            // When write access is refused, op is skipped and only the path is released;
            // mnt_drop_write may pair only with a successful mnt_want_write.
            err = mnt_want_write(p.mnt);
            if (!err) {
                err = op(p.dentry);
                mnt_drop_write(p.mnt);
            }
        } else {
            err = op(p.dentry);
        }
        // Put before the retry decision, because a second pass fills p with a new reference.
        path_put(&p);
        if (err != -ESTALE || (lookup & walk_reval))
            return err;
        lookup |= walk_reval;
    }
}

// Path-only descriptors are refused by the lookup itself.
template <typename Op> static long xattr_on_fd(int fd, bool writes, Op op)
{
    // The cast turns -1 into 4294967295, so a negative descriptor is looked up as a huge number.
    // Keep the whole word w, since fdput takes it and not the file pointer.
    const unsigned long w = __fdget(static_cast<unsigned>(fd));
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long err;
    if (writes) {
        err = mnt_want_write_file(f);
        if (!err) {
            err = op(f->f_location.dentry);
            mnt_drop_write_file(f);
        }
    } else {
        err = op(f->f_location.dentry);
    }
    // Reached on every path that got a file, including a refused mnt_want_write_file. There is no
    // -ESTALE retry here: an open file has no path to resolve again.
    fdput(w);
    return err;
}

// The lambda captures by reference, which holds because xattr_on_path finishes with op before it
// returns.
long setxattr_syscall(const char __user *upath, const char __user *name, const void __user *value, size_t size,
                      int flags)
{
    return xattr_on_path(upath, true, true, [&](dentry *d) { return setxattr_user(d, name, value, size, flags); });
}

// Without follow, a symbolic link at the end of the path is itself the target.
long lsetxattr_syscall(const char __user *upath, const char __user *name, const void __user *value, size_t size,
                       int flags)
{
    return xattr_on_path(upath, false, true, [&](dentry *d) { return setxattr_user(d, name, value, size, flags); });
}

long fsetxattr_syscall(int fd, const char __user *name, const void __user *value, size_t size, int flags)
{
    return xattr_on_fd(fd, true, [&](dentry *d) { return setxattr_user(d, name, value, size, flags); });
}

// Reads pass writes as false, so they take no write access and still work on a read-only mount.
long getxattr_syscall(const char __user *upath, const char __user *name, void __user *value, size_t size)
{
    return xattr_on_path(upath, true, false, [&](dentry *d) { return getxattr_user(d, name, value, size); });
}

long lgetxattr_syscall(const char __user *upath, const char __user *name, void __user *value, size_t size)
{
    return xattr_on_path(upath, false, false, [&](dentry *d) { return getxattr_user(d, name, value, size); });
}

long fgetxattr_syscall(int fd, const char __user *name, void __user *value, size_t size)
{
    return xattr_on_fd(fd, false, [&](dentry *d) { return getxattr_user(d, name, value, size); });
}

long listxattr_syscall(const char __user *upath, char __user *list, size_t size)
{
    return xattr_on_path(upath, true, false, [&](dentry *d) { return listxattr_user(d, list, size); });
}

long llistxattr_syscall(const char __user *upath, char __user *list, size_t size)
{
    return xattr_on_path(upath, false, false, [&](dentry *d) { return listxattr_user(d, list, size); });
}

long flistxattr_syscall(int fd, char __user *list, size_t size)
{
    return xattr_on_fd(fd, false, [&](dentry *d) { return listxattr_user(d, list, size); });
}

long removexattr_syscall(const char __user *upath, const char __user *name)
{
    return xattr_on_path(upath, true, true, [&](dentry *d) { return removexattr_user(d, name); });
}

long lremovexattr_syscall(const char __user *upath, const char __user *name)
{
    return xattr_on_path(upath, false, true, [&](dentry *d) { return removexattr_user(d, name); });
}

// Removal counts as a change, so write access is held through the open file.
long fremovexattr_syscall(int fd, const char __user *name)
{
    return xattr_on_fd(fd, true, [&](dentry *d) { return removexattr_user(d, name); });
}
