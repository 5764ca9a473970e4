// ioctl: the commands the system answers for every file before the file's
// own operation, and the extent-map helpers file systems fill it with.
#include <morvu/ioctl.h>
#include <morvu/fcntl.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_attr.h>
#include <morvu/file_stat.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <asm/current.h>

namespace {

constexpr int cap_sys_rawio = 17;
constexpr int cap_sys_admin = 21;
constexpr u32 fiemap_max_extents = 0x4924924;
// With 24 header bytes and 32 per entry, this limit admits up to 127 dedupe entries (4088 bytes);
// 128 would need 4120 and is refused with -ENOMEM.
constexpr size_t dedupe_max_bytes = 4096;

// A nonzero result from the copy means some bytes were not transferred, so even a partial copy
// becomes -EFAULT and *out must not be used.
template <typename T> int get_arg(unsigned long arg, T *out)
{
    return _copy_from_user(out, reinterpret_cast<const void __user *>(arg), sizeof(T)) ? -EFAULT : 0;
}

template <typename T> int put_arg(unsigned long arg, const T &v)
{
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(T)) ? -EFAULT : 0;
}

int ioctl_fionbio(file *f, unsigned long arg)
{
    int on;
    if (get_arg(arg, &on))
        return -EFAULT;
    if (on)
        f->f_oflags |= open_nonblock;
    else
        f->f_oflags &= ~open_nonblock;
    return 0;
}

int ioctl_fioasync(unsigned fd, file *f, unsigned long arg)
{
    int on;
    if (get_arg(arg, &on))
        return -EFAULT;
    // Reducing the argument to a bool lets any nonzero value count as "on". If the flag already
    // matches, the call succeeds without the hook, so a file lacking fasync gets -ENOTTY only when
    // a real change is asked for.
    const bool want = on != 0;
    if (want == ((f->f_oflags & open_async) != 0))
        return 0;
    if (!f->f_ops->fasync)
        return -ENOTTY;
    int err = f->f_ops->fasync((int)fd, f, want);
    // A positive return from the hook is folded to 0, so callers see either success or a negative
    // errno.
    return err < 0 ? err : 0;
}

int ioctl_freeze_thaw(file *f, bool freeze)
{
    super_block *sb = file_inode(f)->i_sb;
    // The capability is checked against the user namespace recorded in the superblock, unlike the
    // plain capable() test in ioctl_fibmap.
    if (!ns_capable(sb->s_user_ns, cap_sys_admin))
        return -EPERM;
    // Either hook is enough to make the file system freezable. Its own freeze_super takes
    // precedence; with just freeze_fs present, the generic freeze_super() runs instead. Thawing
    // below mirrors this with thaw_super and unfreeze_fs.
    if (freeze) {
        if (!sb->s_op->freeze_super && !sb->s_op->freeze_fs)
            return -EOPNOTSUPP;
        return sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
    }
    if (!sb->s_op->thaw_super && !sb->s_op->unfreeze_fs)
        return -EOPNOTSUPP;
    return sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
}

int ioctl_fiemap(file *f, unsigned long arg)
{
    inode *in = file_inode(f);
    if (!in->i_op->fiemap)
        return -EOPNOTSUPP;
    fiemap_header h;
    if (get_arg(arg, &h))
        return -EFAULT;
    if (h.fm_extent_count > fiemap_max_extents)
        return -EINVAL;
    // The extent array begins in user memory directly after the header, with room for
    // fm_extent_count entries. The mapped count starts at 0, and the file system's operation
    // updates info as it goes.
    fiemap_extent_info info = {h.fm_flags, 0, h.fm_extent_count,
                               reinterpret_cast<u8 __user *>(arg) + sizeof(fiemap_header)};
    int err = in->i_op->fiemap(in, &info, h.fm_start, h.fm_length);
    // The header goes back even when the operation failed, so the caller still sees the resulting
    // flags and mapped count. A failed copy replaces the earlier error.
    h.fm_flags = info.fi_flags;
    h.fm_mapped_extents = info.fi_extents_mapped;
    if (put_arg(arg, h))
        err = -EFAULT;
    return err;
}

int ioctl_fibmap(file *f, unsigned long arg)
{
    // Static, so the limit on the warning is shared by all files and callers.
    static constinit ratelimit_record limit = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL,
                                                                  DEFAULT_RATELIMIT_BURST);
    inode *in = file_inode(f);
    if (!capable(cap_sys_rawio))
        return -EPERM;
    int ur;
    if (get_arg(arg, &ur))
        return -EFAULT;
    if (ur < 0)
        return -EINVAL;
    // bmap() takes the file block number in this variable and leaves the result in the same place,
    // hence the 64-bit copy of the user's int.
    u64 block = (u64)ur;
    int err = bmap(in, &block);
    // The answer is returned through an int, so block 0x80000000 would turn negative. It yields
    // -ERANGE instead.
    if (!err && block > 0x7fffffff) {
        if (__ratelimit(&limit))
            pr_warn("[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", get_current()->comm,
                    task_pid_nr(get_current()), in->i_sb->s_id, f);
        err = -ERANGE;
    }
    // On failure a 0 is still stored for the user, and -EFAULT from that store outranks the bmap
    // error.
    int out = err ? 0 : (int)block;
    if (put_arg(arg, out))
        return -EFAULT;
    return err;
}

// The preallocation record: type, origin, start at byte 8, length.
struct space_record {
    s16 type;
    s16 whence;
    u32 pad;
    s64 start;
    s64 len;
    s32 sysid;
    u32 pid;
    s32 reserved[4];
};
// get_arg copies exactly this many bytes from the user, so the layout is part of the interface:
// 2+2+4+8+8+4+4+16 = 48.
static_assert(sizeof(space_record) == 48);

int ioctl_preallocate(file *f, int mode, unsigned long arg)
{
    inode *in = file_inode(f);
    space_record sr;
    if (get_arg(arg, &sr))
        return -EFAULT;
    // Turns start into an absolute offset: 0 leaves it alone, 1 adds the file position, 2 adds the
    // file size. With whence 2, start -4096 and size 10000, the range begins at 5904.
    switch (sr.whence) {
    case 0:
        break;
    case 1:
        sr.start += f->f_offset;
        break;
    case 2:
        sr.start += READ_ONCE(in->i_size);
        break;
    default:
        return -EINVAL;
    }
    // The keep-size flag is added to every mode, so reserving space past the end does not grow the
    // file; mode 0 becomes a plain reservation.
    return (int)vfs_fallocate(f, mode | falloc_keep_size, sr.start, sr.len);
}

int ioctl_clone(file *dst, unsigned long srcfd, loff_t off, loff_t olen, loff_t destoff)
{
    unsigned long w = __fdget((unsigned)srcfd);
    file *src = fdword_file(w);
    if (!src)
        return -EBADF;
    // This error stands unless both files share the same mount. Past this point every path must
    // reach fdput(w).
    int err = -EXDEV;
    if (src->f_location.mnt == dst->f_location.mnt) {
        // A length of 0 accepts whatever amount was cloned. Otherwise a short result is an error:
        // asking for 8192 and getting 4096 gives -EINVAL.
        loff_t cloned = vfs_clone_file_range(src, off, dst, destoff, olen, 0);
        if (cloned < 0)
            err = (int)cloned;
        else
            err = olen && cloned != olen ? -EINVAL : 0;
    }
    fdput(w);
    return err;
}

int ioctl_dedupe(file *f, unsigned long arg)
{
    // The count sits at byte 16 of the request and is read first because it decides the buffer
    // size. The full copy reads it again, so the first value is put back at index 8 (8 * 2 = 16);
    // a larger one would describe entries beyond the allocation.
    u16 count;
    if (_copy_from_user(&count, reinterpret_cast<const u8 __user *>(arg) + 16, sizeof(count)))
        return -EFAULT;
    const size_t size = 24 + 32 * (size_t)count;
    if (size > dedupe_max_bytes)
        return -ENOMEM;
    void *req = kmalloc(size, GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    int err = _copy_from_user(req, reinterpret_cast<const void __user *>(arg), size) ? -EFAULT : 0;
    if (!err) {
        // The copy in may have raced with a change of the count.
        static_cast<u16 *>(req)[8] = count;
        err = vfs_dedupe_file_range(f, req);
        // The whole request is copied back, which carries to the user anything the dedupe call
        // wrote into it.
        if (!err && _copy_to_user(reinterpret_cast<void __user *>(arg), req, size))
            err = -EFAULT;
    }
    kfree(req);
    return err;
}

} // namespace

long vfs_ioctl(file *f, unsigned cmd, unsigned long arg)
{
    if (!f->f_ops->ioctl_op)
        return -ENOTTY;
    // -ENOIOCTLCMD is the internal way for an operation to say it does not know the command; user
    // space gets -ENOTTY instead.
    long err = f->f_ops->ioctl_op(f, cmd, arg);
    return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

long ioctl_generic(unsigned fd, file *f, unsigned cmd, unsigned long arg)
{
    inode *in = file_inode(f);
    // A case that returns settles the command here, while one that breaks hands it to the file's
    // own operation through vfs_ioctl. That is how non-regular files get their own say in the
    // commands limited to regular files.
    switch (cmd) {
    case ioc_set_cloexec:
        // Close-on-exec belongs to the descriptor rather than the open file, so this uses fd and
        // leaves f alone.
        fd_set_cloexec(fd, true);
        return 0;
    case ioc_clear_cloexec:
        fd_set_cloexec(fd, false);
        return 0;
    case ioc_set_nonblock:
        return ioctl_fionbio(f, arg);
    case ioc_set_async:
        return ioctl_fioasync(fd, f, arg);
    case ioc_bytes_ready:
        // Size minus position: 100 bytes with the position at 30 gives 70, and a position past the
        // end gives a negative number.
        if (S_ISREG(in->i_mode))
            return put_arg(arg, (int)(READ_ONCE(in->i_size) - f->f_offset));
        break;
    case ioc_allocated_size:
        if (S_ISDIR(in->i_mode) || S_ISREG(in->i_mode) || S_ISLNK(in->i_mode))
            return put_arg(arg, (u64)inode_get_bytes(in));
        // Unlike the cases that break, other file types are refused outright and their own
        // operation is not asked.
        return -ENOTTY;
    case ioc_freeze:
        return ioctl_freeze_thaw(f, true);
    case ioc_thaw:
        return ioctl_freeze_thaw(f, false);
    case ioc_extent_map:
        return ioctl_fiemap(f, arg);
    case ioc_block_size: {
        const unsigned long bs = in->i_sb->s_blocksize;
        if (!bs)
            return -EINVAL;
        return put_arg(arg, (int)bs);
    }
    case ioc_clone:
        // Zero offsets and zero length skip the short-clone check in ioctl_clone.
        return ioctl_clone(f, arg, 0, 0, 0);
    case ioc_clone_range: {
        struct {
            s64 src_fd;
            u64 src_offset, src_length, dest_offset;
        } r;
        if (get_arg(arg, &r))
            return -EFAULT;
        return ioctl_clone(f, (unsigned long)r.src_fd, (loff_t)r.src_offset, (loff_t)r.src_length,
                           (loff_t)r.dest_offset);
    }
    case ioc_dedupe_range:
        return ioctl_dedupe(f, arg);
    case ioc_block_map:
        if (S_ISREG(in->i_mode))
            return ioctl_fibmap(f, arg);
        break;
    case ioc_reserve_space:
    case ioc_reserve_space64:
        if (S_ISREG(in->i_mode))
            return ioctl_preallocate(f, 0, arg);
        break;
    case ioc_unreserve_space:
    case ioc_unreserve_space64:
        if (S_ISREG(in->i_mode))
            return ioctl_preallocate(f, falloc_punch_hole, arg);
        break;
    case ioc_zero_range:
        if (S_ISREG(in->i_mode))
            return ioctl_preallocate(f, falloc_zero_range, arg);
        break;
    default:
        break;
    }
    return vfs_ioctl(f, cmd, arg);
}

long ioctl_syscall(unsigned fd, unsigned cmd, unsigned long arg)
{
    // The word from __fdget holds the file for the whole command, so fdput comes after
    // ioctl_generic has finished with f.
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long err = ioctl_generic(fd, f, cmd, arg);
    fdput(w);
    return err;
}
