// Status calls: the inode's attributes through the file system's getattr
// or the generic filler, the walk of the at-style calls and the copies in
// the four user layouts; and the allocated-byte accounting of inodes.
#include <morvu/stat.h>
#include <morvu/file_stat.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/uaccess.h>

namespace {

// Flags that statx_core accepts; a bit outside this set makes the call fail with -EINVAL before a
// path is walked.
constexpr unsigned statx_flags_allowed = at_symlink_nofollow | at_no_automount | at_empty_path | at_statx_sync_type;

stat_time to_stat_time(const inode_time &t) { return {t.tv_sec, (u32)t.tv_nsec}; }

// Warnings left for programs that still use the old layout.
constinit int old_stat_warnings = 5;

// Counts old_stat_warnings down from five to zero and is silent from then on, so a program that
// calls in a loop cannot flood the log. The budget is shared by all processes.
void old_stat_warn()
{
    if (old_stat_warnings > 0) {
        old_stat_warnings--;
        pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", get_current()->comm);
    }
}

template <typename T> long copy_layout(void __user *ubuf, const T &v)
{
    // _copy_to_user returns the number of bytes it could not copy, so a partial copy also becomes
    // -EFAULT. The value goes out as raw bytes, so the filling function has to set all of T.
    return _copy_to_user(ubuf, &v, sizeof(v)) ? -EFAULT : 0;
}

long old_stat_out(long err, const stat_record *st, void __user *ubuf)
{
    if (err)
        return err;
    old_stat_warn();
    user_old_stat out;
    // A failed fill returns before anything reaches the user's buffer.
    err = stat_fill_old(st, &out);
    return err ? err : copy_layout(ubuf, out);
}

long stat_out(long err, const stat_record *st, void __user *ubuf)
{
    if (err)
        return err;
    user_stat out;
    err = stat_fill(st, &out);
    return err ? err : copy_layout(ubuf, out);
}

// Out of line, so that the direct path of stat64_out does not carry this user_stat64 in its stack
// frame.
noinline long stat64_copy_out(const stat_record *st, void __user *ubuf)
{
    user_stat64 out;
    stat_fill64(st, &out);
    return copy_layout(ubuf, out);
}

// The common record, word-aligned, takes the fields straight; another goes
// through a kernel copy of the layout.
__unguarded long stat64_out(long err, const stat_record *st, void __user *ubuf)
{
    if (err)
        return err;
    // The mask 3 tests the low two address bits: 0x1004 passes, 0x1006 does not. The range check
    // has to come before stat_store64, which is handed the user pointer itself.
    if (likely(!(reinterpret_cast<uintptr_t>(ubuf) & 3)) && user_range_ok(ubuf, sizeof(user_stat64)))
        return stat_store64(st, static_cast<user_stat64 *>(ubuf));
    return stat64_copy_out(st, ubuf);
}

} // namespace

// Every field of the record but the masks, the attributes, btime and mnt_id
// (vfs_getattr_nosec relies on it).
void generic_fillattr(inode *in, stat_record *st)
{
    st->dev = in->i_sb->s_dev;
    st->ino = in->i_ino;
    st->mode = in->i_mode;
    st->nlink = in->i_nlink;
    st->uid = in->i_uid;
    st->gid = in->i_gid;
    st->rdev = in->i_rdev;
    st->size = in->i_size;
    st->atime = to_stat_time(in->i_atime);
    st->mtime = to_stat_time(in->i_mtime);
    st->ctime = to_stat_time(in->i_ctime);
    // i_blkbits is the base-two logarithm of the block size: 12 gives 1u << 12 = 4096.
    st->blksize = 1u << in->i_blkbits;
    // Counted in units of 512 bytes whatever blksize says; __inode_add_bytes keeps it that way.
    st->blocks = in->i_blocks;
}

namespace {

// A bit set here but clear in attributes tells the reader that the attribute is known to be off,
// not that it is unknown.
constexpr u64 getattr_attributes_mask = statx_attr_automount | statx_attr_dax;

inline u32 getattr_result_mask(const inode *in)
{
    // With SB_NOATIME the access time is not kept up, so its bit leaves the mask, although
    // generic_fillattr still copies the field.
    return (in->i_sb->s_flags & SB_NOATIME) ? statx_basic_stats & ~statx_atime : statx_basic_stats;
}

inline u64 getattr_attributes(const inode *in) { return IS_AUTOMOUNT(in) ? statx_attr_automount : 0; }

// A file system's own operation fills a zeroed record.
noinline int getattr_by_op(const path *p, inode *in, stat_record *st, u32 request_mask, unsigned flags)
{
    *st = {};
    // These defaults precede the call so that the file system's getattr can change them; set
    // afterwards, they would overwrite its answer.
    st->result_mask = getattr_result_mask(in);
    st->attributes = getattr_attributes(in);
    st->attributes_mask = getattr_attributes_mask;
    // Only the sync-type bits go on to the file system; the other flags concern the path walk.
    return in->i_op->getattr(p, st, request_mask, flags & at_statx_sync_type);
}

} // namespace

__unguarded int vfs_getattr_nosec(const path *p, stat_record *st, u32 request_mask, unsigned flags)
{
    // Takes no reference of its own, so the caller must hold p across the call. The generic route
    // below cannot fail.
    inode *in = p->dentry->d_inode;
    if (unlikely(in->i_op && in->i_op->getattr))
        return getattr_by_op(p, in, st, request_mask, flags);
    // The generic filler sets every field but these: no zeroing first.
    generic_fillattr(in, st);
    // st may be uninitialised stack memory, so a field added to stat_record has to be set here or
    // in generic_fillattr.
    st->result_mask = getattr_result_mask(in);
    st->attributes = getattr_attributes(in);
    st->attributes_mask = getattr_attributes_mask;
    st->btime = {};
    st->mnt_id = 0;
    return 0;
}

int vfs_getattr(const path *p, stat_record *st, u32 request_mask, unsigned flags)
{
    return vfs_getattr_nosec(p, st, request_mask, flags);
}

int statx_core(int dfd, const char __user *upath, unsigned flags, stat_record *st, u32 request_mask)
{
    if (flags & ~statx_flags_allowed)
        return -EINVAL;
    // Automounting starts switched on and following depends on the flags: at_symlink_nofollow
    // alone leaves just walk_automount, and no flags at all give walk_automount | walk_follow.
    unsigned lookup = walk_automount;
    if (!(flags & at_symlink_nofollow))
        lookup |= walk_follow;
    if (flags & at_no_automount)
        lookup &= ~walk_automount;
    if (flags & at_empty_path)
        lookup |= walk_empty;
    for (;;) {
        path p;
        int err = user_path_at_empty(dfd, upath, lookup, &p, nullptr);
        if (err)
            return err;
        err = vfs_getattr(&p, st, request_mask, flags);
        // The mount is known from the path and not from the inode, so its data is added here,
        // before path_put gives up the hold on p.mnt. After a failed getattr these writes do no
        // harm, as the callers read the record only on success.
        st->mnt_id = (u64)p.mnt->mnt_id;
        st->result_mask |= statx_mnt_id;
        if (p.dentry == p.mnt->mnt_root)
            st->attributes |= statx_attr_mount_root;
        st->attributes_mask |= statx_attr_mount_root;
        path_put(&p);
        // Testing walk_reval bounds the loop: the second pass has it set, so another -ESTALE goes
        // to the caller.
        if (err == -ESTALE && !(lookup & walk_reval)) {
            lookup |= walk_reval;
            continue;
        }
        return err;
    }
}

int stat_by_fd(unsigned fd, stat_record *st)
{
    // The word w stands for the file together with what fdput needs to undo the get, so w and not
    // f is handed back.
    unsigned long w = fdget_raw_light((int)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    int err = vfs_getattr(&f->f_location, st, statx_basic_stats, 0);
    fdput(w);
    return err;
}

// Usage is held as whole 512-byte units in i_blocks and a remainder below 512 in i_bytes. With 3
// blocks and 300 bytes, adding 1000 gives 4 blocks and 300 + 488 = 788 bytes, which carries to 5
// blocks and 276 bytes.
void __inode_add_bytes(inode *in, loff_t bytes)
{
    in->i_blocks += (u64)(bytes >> 9);
    bytes &= 511;
    in->i_bytes = (u16)(in->i_bytes + bytes);
    // Both addends are below 512, so the sum is at most 1022 and one carry is enough.
    if (in->i_bytes >= 512) {
        in->i_blocks++;
        in->i_bytes -= 512;
    }
}

// Borrows where the addition carries. Taking 1000 from 5 blocks and 276 bytes leaves 4 blocks; 276
// is below 488, so one more block is borrowed, giving 3 blocks and 788 - 488 = 300 bytes. The
// caller must not take more than the inode holds.
void __inode_sub_bytes(inode *in, loff_t bytes)
{
    in->i_blocks -= (u64)(bytes >> 9);
    bytes &= 511;
    if (in->i_bytes < bytes) {
        in->i_blocks--;
        in->i_bytes += 512;
    }
    in->i_bytes = (u16)(in->i_bytes - bytes);
}

// One processor without preemption: the plain forms need no lock.
void inode_add_bytes(inode *in, loff_t bytes) { __inode_add_bytes(in, bytes); }
void inode_sub_bytes(inode *in, loff_t bytes) { __inode_sub_bytes(in, bytes); }
loff_t inode_get_bytes(const inode *in) { return (loff_t)(in->i_blocks << 9) + in->i_bytes; }

void inode_set_bytes(inode *in, loff_t bytes)
{
    // The split leaves i_bytes between 0 and 511, the range that the add and subtract forms rely
    // on.
    in->i_blocks = (u64)(bytes >> 9);
    in->i_bytes = (u16)(bytes & 511);
}

namespace {
// The path forms walk from the working directory without automounting.
int stat_path(const char __user *path, unsigned extra, stat_record *st)
{
    return statx_core(AT_FDCWD, path, at_no_automount | extra, st, statx_basic_stats);
}
} // namespace

long old_stat_syscall(const char __user *path, void __user *ubuf)
{
    stat_record st;
    // st is passed by address and read inside old_stat_out, after the lookup in the same argument
    // list has run, so the order of evaluating the arguments does not matter.
    return old_stat_out(stat_path(path, 0, &st), &st, ubuf);
}

long old_lstat_syscall(const char __user *path, void __user *ubuf)
{
    stat_record st;
    return old_stat_out(stat_path(path, at_symlink_nofollow, &st), &st, ubuf);
}

long old_fstat_syscall(unsigned fd, void __user *ubuf)
{
    stat_record st;
    return old_stat_out(stat_by_fd(fd, &st), &st, ubuf);
}

long stat_syscall(const char __user *path, void __user *ubuf)
{
    stat_record st;
    return stat_out(stat_path(path, 0, &st), &st, ubuf);
}

long lstat_syscall(const char __user *path, void __user *ubuf)
{
    stat_record st;
    return stat_out(stat_path(path, at_symlink_nofollow, &st), &st, ubuf);
}

long fstat_syscall(unsigned fd, void __user *ubuf)
{
    stat_record st;
    return stat_out(stat_by_fd(fd, &st), &st, ubuf);
}

long stat64_syscall(const char __user *path, void __user *ubuf)
{
    stat_record st;
    return stat64_out(stat_path(path, 0, &st), &st, ubuf);
}

long lstat64_syscall(const char __user *path, void __user *ubuf)
{
    stat_record st;
    return stat64_out(stat_path(path, at_symlink_nofollow, &st), &st, ubuf);
}

// The common case, the generic attributes, fills only what the layout
// holds (stat_by_fd's result masks and statx fields are not read here).
long fstat64_syscall(unsigned fd, void __user *ubuf)
{
    stat_record st;
    unsigned long w = fdget_raw_light((int)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    inode *in = f->f_location.dentry->d_inode;
    int err = 0;
    if (likely(!in->i_op || !in->i_op->getattr))
        generic_fillattr(in, &st);
    else
        err = vfs_getattr(&f->f_location, &st, statx_basic_stats, 0);
    // st holds plain copies by now, so the file can be let go before the copy to the user.
    fdput(w);
    return stat64_out(err, &st, ubuf);
}

long fstatat64_syscall(int dfd, const char __user *path, void __user *ubuf, int flag)
{
    stat_record st;
    // Automounting is switched off whatever the caller passes; unknown bits in flag are left for
    // statx_core to refuse.
    int err = statx_core(dfd, path, (unsigned)flag | at_no_automount, &st, statx_basic_stats);
    return stat64_out(err, &st, ubuf);
}

long statx_syscall(int dfd, const char __user *path, unsigned flags, unsigned mask, void __user *ubuf)
{
    // All sync-type bits set together ask for contradictory behaviour, so the combination is
    // refused before the walk.
    if ((mask & statx_reserved) || (flags & at_statx_sync_type) == at_statx_sync_type)
        return -EINVAL;
    stat_record st;
    int err = statx_core(dfd, path, flags, &st, mask);
    if (err)
        return err;
    user_statx out;
    stat_fill_statx(&st, &out);
    return copy_layout(ubuf, out);
}

long readlink_at(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;
    // walk_follow is left out so that the walk ends at the link itself and not at its target;
    // walk_empty lets an empty pathname stand for dfd.
    unsigned lookup = walk_empty;
    for (;;) {
        path p;
        int empty = 0;
        int err = user_path_at_empty(dfd, pathname, lookup, &p, &empty);
        if (err)
            return err;
        inode *in = p.dentry->d_inode;
        // An inode that is not a symlink may still offer a readlink operation, and is then read as
        // well.
        if (d_is_symlink(p.dentry) || in->i_op->readlink) {
            touch_atime(&p);
            err = vfs_readlink(p.dentry, buf, bufsiz);
        } else {
            // An object that is no link gives -EINVAL, but if it was reached through an empty
            // pathname the answer is -ENOENT.
            err = empty ? -ENOENT : -EINVAL;
        }
        path_put(&p);
        if (err == -ESTALE && !(lookup & walk_reval)) {
            lookup |= walk_reval;
            continue;
        }
        return err;
    }
}

long readlinkat_syscall(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
    return readlink_at(dfd, pathname, buf, bufsiz);
}

long readlink_syscall(const char __user *pathname, char __user *buf, int bufsiz)
{
    return readlink_at(AT_FDCWD, pathname, buf, bufsiz);
}
