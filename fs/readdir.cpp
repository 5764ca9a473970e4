// Directory reading: iterate_dir over a directory's readdir operation and
// the three user record formats of old readdir, getdents and getdents64.
#include <morvu/readdir.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/fsnotify.h>
#include <morvu/kernel.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <asm/current.h>

// Walks a directory under its inode lock and turns the entries the file system reports into
// records in the caller's buffer. A syscall takes the file together with its position, fills a
// state struct whose embedded dir_context carries the actor, and calls iterate_dir, which lends
// the file offset to the context and stores the moved position back. The file system calls the
// actor for an entry; the actor finds its state with container_of, writes to user memory and
// returns false to stop the walk. Actor errors travel in that state, so the syscalls look there as
// well as at iterate_dir's result.
int iterate_dir(file *f, dir_context *ctx)
{
    inode *in = file_inode(f);
    // readdir_shared runs with i_rwsem held for reading, so walks of one directory may overlap;
    // readdir_locked holds it for writing and runs alone.
    const bool shared = f->f_ops->readdir_shared != nullptr;
    if (!shared && !f->f_ops->readdir_locked)
        return -ENOTDIR;
    // A failed killable lock is not held, so this return must bypass the unlock below.
    int res = shared ? down_read_killable(&in->i_rwsem) : down_write_killable(&in->i_rwsem);
    if (res)
        return -EINTR;
    res = -ENOENT;
    // Tested under the lock, so a directory removed while we waited gives -ENOENT instead of a
    // walk.
    if (!IS_DEADDIR(in)) {
        ctx->pos = f->f_offset;
        res = shared ? f->f_ops->readdir_shared(f, ctx) : f->f_ops->readdir_locked(f, ctx);
        // Stored even when the walk failed, so a later call goes on from where this one stopped.
        f->f_offset = ctx->pos;
        (void)fsnotify_file(f, FS_ACCESS);
        if (!(f->f_oflags & open_no_atime))
            touch_atime(&f->f_location);
    }
    if (shared)
        up_read(&in->i_rwsem);
    else
        up_write(&in->i_rwsem);
    return res;
}

namespace {

// A name a directory may hand out: 1 to 4095 bytes and no slash.
bool name_ok(const char *name, int len) { return len >= 1 && len < 4096 && !memchr(name, '/', (size_t)len); }

struct old_readdir_state {
    dir_context ctx;
    u8 __user *dirent;
    // Both count and error: 0 until an entry is accepted, then 1, or negative on failure.
    int result;
};

bool old_fill(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned)
{
    auto *st = container_of(ctx, old_readdir_state, ctx);
    if (!name_ok(name, namlen)) {
        st->result = -EIO;
        return false;
    }
    // One entry per call: the walk stops before a second.
    if (st->result)
        return false;
    // The record has 32 bits for the inode number; cutting a larger one could name a different
    // file.
    if (ino > 0xffffffffull) {
        st->result = -EOVERFLOW;
        return false;
    }
    st->result++;
    const u32 head[2] = {(u32)ino, (u32)offset};
    const u16 len = (u16)namlen;
    const char nul = 0;
    u8 __user *p = st->dirent;
    // Inode number at 0, offset at 4, length at 8, name at 10, then the null: "abc" takes 14
    // bytes.
    if (_copy_to_user(p, head, sizeof(head)) || _copy_to_user(p + 8, &len, 2) ||
        _copy_to_user(p + 10, name, (unsigned long)namlen) || _copy_to_user(p + 10 + namlen, &nul, 1)) {
        st->result = -EFAULT;
        return false;
    }
    return true;
}

// getdents and getdents64 share one walk; Wide selects the 64-bit record.
template <bool Wide> struct dents_state {
    dir_context ctx;
    u8 __user *current;
    // Start of the last record written, null before the first. Its position field stays zero until
    // the next offset is known.
    u8 __user *prev;
    int count;
    int error;
};

// 10 header bytes, the name, its null and a type byte, rounded up to 4: a 5-byte name needs 17 and
// takes 20.
constexpr int dents_reclen(int namlen) { return (namlen + 15) & ~3; }
// 19 header bytes, the name and its null, rounded up to 8: a 5-byte name needs 25 and takes 32.
constexpr int dents64_reclen(int namlen) { return (namlen + 27) & ~7; }

template <bool Wide> bool dents_fill(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                                     unsigned type)
{
    auto *st = container_of(ctx, dents_state<Wide>, ctx);
    if (!name_ok(name, namlen)) {
        st->error = -EIO;
        return false;
    }
    const int reclen = Wide ? dents64_reclen(namlen) : dents_reclen(namlen);
    // Preset for a record that does not fit. The user sees it only if no record was written at
    // all.
    st->error = -EINVAL;
    if (reclen > st->count)
        return false;
    if (!Wide && ino > 0xffffffffull) {
        st->error = -EOVERFLOW;
        return false;
    }
    // Tested only after a first record, so a call with a signal pending still makes progress.
    if (st->prev && signal_pending(get_current())) {
        st->error = -EINTR;
        return false;
    }
    u8 __user *d = st->current;
    bool fault;
    if (Wide) {
        // The previous record learns where the next entry starts.
        const s64 pos = offset;
        fault = st->prev && _copy_to_user(st->prev + 8, &pos, 8);
        const u64 ino64 = ino;
        const s64 zero = 0;
        const u16 rl = (u16)reclen;
        const u8 t = (u8)type;
        fault = fault || _copy_to_user(d, &ino64, 8) || _copy_to_user(d + 8, &zero, 8) ||
                _copy_to_user(d + 16, &rl, 2) || _copy_to_user(d + 18, &t, 1) ||
                _copy_to_user(d + 19, name, (unsigned long)namlen) || clear_user(d + 19 + namlen, 1);
    } else {
        const u32 pos = (u32)offset;
        fault = st->prev && _copy_to_user(st->prev + 4, &pos, 4);
        const u32 ino32 = (u32)ino;
        const u32 zero = 0;
        const u16 rl = (u16)reclen;
        const u8 t = (u8)type;
        // The type goes in the last byte, which dents_reclen keeps free: for a 5-byte name the
        // null is at 15 and the type at 19.
        fault = fault || _copy_to_user(d, &ino32, 4) || _copy_to_user(d + 4, &zero, 4) ||
                _copy_to_user(d + 8, &rl, 2) || _copy_to_user(d + 10, name, (unsigned long)namlen) ||
                clear_user(d + 10 + namlen, 1) || _copy_to_user(d + reclen - 1, &t, 1);
    }
    if (fault) {
        st->error = -EFAULT;
        return false;
    }
    st->error = 0;
    st->prev = d;
    st->current = d + reclen;
    st->count -= reclen;
    return true;
}

template <bool Wide> long getdents_common(unsigned fd, void __user *dirent, unsigned count)
{
    unsigned long w = fdget_with_pos(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    dents_state<Wide> st = {};
    st.ctx.actor = dents_fill<Wide>;
    st.current = static_cast<u8 __user *>(dirent);
    st.count = (int)min(count, 0x7fffffffu);
    long err = -EFAULT;
    if (user_range_ok(dirent, count)) {
        err = iterate_dir(f, &st.ctx);
        if (err >= 0)
            err = st.error;
        // Records already written outrank an error from the walk, as the directory position has
        // moved past them. With 4096 bytes given and 4000 left, the call returns 96.
        if (st.prev) {
            // The last record's next position is the directory's position.
            bool fault;
            if (Wide) {
                const s64 pos = st.ctx.pos;
                fault = _copy_to_user(st.prev + 8, &pos, 8);
            } else {
                const u32 pos = (u32)st.ctx.pos;
                fault = _copy_to_user(st.prev + 4, &pos, 4);
            }
            err = fault ? -EFAULT : (long)(count - (unsigned)st.count);
        }
    }
    fdput_pos_unlock(w);
    return err;
}

} // namespace

long old_readdir_syscall(unsigned fd, void __user *dirent, unsigned)
{
    unsigned long w = fdget_with_pos(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    old_readdir_state st = {};
    st.ctx.actor = old_fill;
    st.dirent = static_cast<u8 __user *>(dirent);
    long err = iterate_dir(f, &st.ctx);
    // At the end of the directory result is still 0, and iterate_dir's own value stands.
    if (st.result)
        err = st.result;
    fdput_pos_unlock(w);
    return err;
}

long getdents_syscall(unsigned fd, void __user *dirent, unsigned count)
{
    return getdents_common<false>(fd, dirent, count);
}

long getdents64_syscall(unsigned fd, void __user *dirent, unsigned count)
{
    return getdents_common<true>(fd, dirent, count);
}
