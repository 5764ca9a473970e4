// The file-handle calls: a path to an opaque handle, and a handle (with the
// right to search any directory) back to an open file.
#include <morvu/exportfs.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/fsnotify.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/uaccess.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <asm/current.h>

namespace {

constexpr int at_symlink_follow = 0x400;
// Both calls check the user's size against this before allocating, so a request asks the allocator
// for at most 128 + 4 = 132 bytes.
constexpr u32 max_handle_bytes = 128;
constexpr u32 notify_open = 0x20, notify_open_exec = 0x1000;

// The user record: size in bytes, type, then the handle bytes.
struct handle_header {
    // In and out for name_to_handle_at_syscall: the caller's room going in, the size used or
    // needed coming back.
    u32 handle_bytes;
    s32 handle_type;
};

// Still matters as a non-null test: exportfs_decode_fh_raw reconnects a detached directory only
// when it is given one. For anything but a directory the first dentry passes, so the search by
// parent is not reached.
int accept_any(void *, dentry *) { return 1; }

} // namespace

// The path's references are held until the one exit at the bottom, so each failure sets err and
// falls through to the frees.
long name_to_handle_at_syscall(int dfd, const char __user *name, void __user *handle, int __user *mnt_id, int flags)
{
    if (flags & ~(at_symlink_follow | (int)at_empty_path))
        return -EINVAL;
    const unsigned lookup = ((flags & at_symlink_follow) ? walk_follow : 0) | ((flags & at_empty_path) ? walk_empty : 0);
    path p;
    int err = user_path_at_empty(dfd, name, lookup, &p, nullptr);
    if (err)
        return err;
    const export_operations *op = p.dentry->d_sb->s_export_op;
    handle_header h;
    u32 *words = nullptr;
    // A default encoding exists even without these operations, but nothing could decode it later,
    // so no handle is given out.
    if (!op || !op->fh_to_dentry) {
        err = -EOPNOTSUPP;
    } else if (_copy_from_user(&h, handle, sizeof(h))) {
        err = -EFAULT;
    } else if (h.handle_bytes > max_handle_bytes) {
        // The 4 extra bytes keep the buffer non-empty when the caller asks with size 0 to learn
        // the size needed. Zeroing keeps old heap contents from reaching the user in words the
        // encoder leaves unwritten.
        err = -EINVAL;
    } else if (!(words = static_cast<u32 *>(kzalloc(h.handle_bytes + 4, GFP_KERNEL)))) {
        err = -ENOMEM;
    } else {
        // The encoder counts in whole 32-bit words: room for 10 bytes is offered as 2 words.
        int dwords = (int)(h.handle_bytes >> 2);
        const int type = exportfs_encode_fh(p.dentry, words, &dwords, 0);
        const u32 asked = h.handle_bytes;
        h.handle_type = type;
        // With size 0 and the default layout, the encoder sets dwords to 2 and answers
        // FILEID_INVALID; the caller then reads back 8 with -EOVERFLOW.
        h.handle_bytes = (u32)dwords * 4;
        size_t out = sizeof(h) + h.handle_bytes;
        if (h.handle_bytes > asked || type == FILEID_INVALID || type == -ENOSPC) {
            err = -EOVERFLOW;
            out = sizeof(h); // the size needed, no handle
        }
        const int id = p.mnt->mnt_id;
        if (_copy_to_user(mnt_id, &id, sizeof(id)) || _copy_to_user(handle, &h, sizeof(h)) ||
            (out > sizeof(h) && _copy_to_user(static_cast<char __user *>(handle) + sizeof(h), words, h.handle_bytes)))
            err = -EFAULT;
    }
    kfree(words);
    path_put(&p);
    return err;
}

long open_by_handle_at_syscall(int mountdirfd, void __user *handle, int flags)
{
    if (!capable(CAP_DAC_READ_SEARCH))
        return -EPERM;
    handle_header h;
    if (_copy_from_user(&h, handle, sizeof(h)))
        return -EFAULT;
    if (!h.handle_bytes || h.handle_bytes > max_handle_bytes)
        return -EINVAL;
    // The same rounding applies here: a 10-byte handle is read whole but decoded as 2 words.
    auto *words = static_cast<u32 *>(kzalloc(h.handle_bytes + 4, GFP_KERNEL));
    if (!words)
        return -ENOMEM;
    long ret;
    path p;
    if (_copy_from_user(words, static_cast<const char __user *>(handle) + sizeof(h), h.handle_bytes)) {
        ret = -EFAULT;
        goto out;
    }
    if (mountdirfd == AT_FDCWD) {
        path pwd;
        get_fs_pwd(get_current()->fs, &pwd);
        // p needs its own mount reference, since the one in pwd is dropped on the next line.
        p.mnt = mntget(pwd.mnt);
        path_put(&pwd);
    } else {
        const unsigned long w = __fdget((unsigned)mountdirfd);
        file *f = fdword_file(w);
        if (!f) {
            ret = -EBADF;
            goto out;
        }
        // Taken before fdput, after which the file may be closed and no longer hold its mount.
        p.mnt = mntget(f->f_location.mnt);
        fdput(w);
    }
    p.dentry = exportfs_decode_fh(p.mnt, words, (int)(h.handle_bytes >> 2), h.handle_type, accept_any, nullptr);
    if (IS_ERR(p.dentry)) {
        ret = PTR_ERR(p.dentry);
        // Only the mount is held here; p.dentry is an error value, so path_put must not see it.
        mntput(p.mnt);
        goto out;
    }
    // Reserved before the open, so a full table fails without opening anything. The number stays
    // without a file until fd_install, and a failed open gives it back.
    ret = get_unused_fd_flags((unsigned)flags & open_cloexec);
    if (ret >= 0) {
        file *f = file_open_root(p.dentry, p.mnt, "", (u32)flags, 0);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned)ret);
            ret = PTR_ERR(f);
        } else {
            (void)fsnotify_file(f, notify_open | ((f->f_oflags & open_for_exec) ? notify_open_exec : 0));
            fd_install((unsigned)ret, f);
        }
    }
    path_put(&p);
out:
    kfree(words);
    return ret;
}
