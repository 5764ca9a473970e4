// The open sequence on a found dentry, the kernel's open entry points, the
// open system calls and truncation at open.
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fsnotify.h>
#include <morvu/module.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/writeback.h>
#include <morvu/file_lock.h>
#include <morvu/file_ra_init.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/stat.h>
#include <morvu/uaccess.h>
#include "open_request.h"
#include "open_sequence.h"
#include "filename_copy.h"
#include "fd_table_inline.h"

namespace {

// Carries an open from system call arguments to an installed descriptor. The arguments become an
// open_request and then an open_intent; open_by_intent_in_line copies the name, reserves a
// descriptor, has open_file_by_name do the walk, and installs the file. The open sequence, also
// reached through dentry_open and finish_open, takes the path references, write counts and module,
// runs the open operation and finally sets fm_opened. A failure before that last step gives back
// what was taken.
constexpr u32 notify_open = 0x20;
constexpr u32 notify_open_exec = 0x1000;
// Path-only files get this table so that their f_ops is not null although it offers no operation.
constinit const file_operations empty_fops = {};

bool special_inode(umode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

// refs_held: the caller handed its own references on the path to the file.
// In line in the walk's own open; one call from the other entry points.
__always_inline int file_open_sequence_inline(file *f, int (*open)(inode *, file *), bool refs_held)
{
    // Either way the path references become the file's: cleanup_path drops them even when the
    // caller supplied them, so a caller passing refs_held must not put them again.
    inode *in = f->f_location.dentry->d_inode;
    if (!refs_held)
        path_get(&f->f_location);
    (void)open_sequence_head(f, in);
    // Returns before the write counts, the module and the open operation, so a path-only open of a
    // device does not reach its driver.
    if (f->f_oflags & open_path_only) {
        f->f_modebits = fm_path | fm_opened;
        f->f_ops = &empty_fops;
        return 0;
    }
    int err = 0;
    const file_operations *ops = nullptr;
    // Writing to a device, pipe or socket does not change the file system holding its node, so
    // such an open takes no write count and works on a read-only mount.
    if ((f->f_modebits & fm_write) && !special_inode(in->i_mode)) {
        err = inode_write_access_get(in);
        if (err)
            goto cleanup_path;
        err = mount_want_write_core(f->f_location.mnt);
        if (err) {
            // fm_writer is not set yet, so the cleanup would not know of this count; it is dropped
            // by hand.
            atomic_dec(&in->i_writecount);
            goto cleanup_path;
        }
        f->f_modebits |= fm_writer;
    }
    if (S_ISREG(in->i_mode) || S_ISDIR(in->i_mode))
        f->f_modebits |= fm_atomic_pos;
    ops = in->i_fop;
    // Built-in operations have no module to pin: no call.
    if (WARN_ON(!ops) || (ops->owner && !try_module_get(ops->owner))) {
        // Null tells cleanup_all that no module reference was taken.
        ops = nullptr;
        err = -ENODEV;
        goto cleanup_all;
    }
    f->f_ops = ops;
    if (in->i_flctx) {
        err = __break_lease(in, f->f_oflags, FL_LEASE);
        if (err)
            goto cleanup_all;
    }
    // Set before the open operation because that may clear them again, as nonseekable_open and
    // stream_open do.
    f->f_modebits |= fm_seek | fm_pread | fm_pwrite;
    if (!open)
        open = ops->open;
    if (open) {
        err = open(in, f);
        // A positive result must not get out: dentry_open would wrap it in ERR_PTR, and IS_ERR
        // does not recognise a value such as 1 as an error.
        if (err > 0) {
            WARN_ONCE(1, "open of %pD4 reported %d\n", f, err);
            err = -EINVAL;
        }
        if (err)
            goto cleanup_all;
    }
    // The open operation may have set another mapping.
    open_sequence_tail(f, in, f->f_pagecache);
    // fm_opened is already set by the tail, so this refusal skips the cleanup: the file leaves
    // with its path, module and counts still held, as an opened file does.
    if ((f->f_oflags & open_direct) && (!f->f_pagecache->a_ops || !f->f_pagecache->a_ops->direct_IO))
        return -EINVAL;
    return 0;

cleanup_all:
    if (ops)
        module_put(ops->owner);
    f->f_ops = nullptr;
    // fm_writer stands for both counts together, and clearing it keeps them from being dropped
    // twice.
    if (f->f_modebits & fm_writer) {
        atomic_dec(&in->i_writecount);
        mount_writers_dec(f->f_location.mnt);
        f->f_modebits &= ~fm_writer;
    }
cleanup_path:
    path_put(&f->f_location);
    // The references are gone but the file lives on until its caller frees it, so it must not keep
    // pointing at the path.
    f->f_location = {};
    f->f_inode = nullptr;
    return err;
}

} // namespace

int file_open_sequence(file *f, int (*open)(inode *, file *), bool refs_held)
{
    return file_open_sequence_inline(f, open, refs_held);
}

int inode_write_access_get(inode *in)
{
    // A negative count denies writers. A failed exchange reloads c, and the sign is tested again
    // before each try: if 2 was read but the count is now 3, the next try stores 4. Each success
    // must be matched by one atomic_dec.
    int c = atomic_read(&in->i_writecount);
    do {
        if (c < 0)
            return -ETXTBSY;
    } while (!__atomic_compare_exchange_n(&in->i_writecount.counter, &c, c + 1, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
    return 0;
}

int file_open_on_path(const path *p, file *f)
{
    // The copy takes no references; the sequence takes the file's own, so the caller keeps those
    // it holds on p.
    f->f_location = *p;
    return file_open_sequence(f, nullptr);
}

int file_open_on_held_path(path *p, file *f) { return file_open_on_held_path_inline(p, f); }

int finish_open(file *f, dentry *d, int (*open)(inode *, file *))
{
    BUG_ON(f->f_modebits & fm_opened);
    // Only the dentry is filled in, so f_location.mnt must already be set: the sequence takes
    // references on the whole path.
    f->f_location.dentry = d;
    return file_open_sequence(f, open);
}

int finish_no_open(file *f, dentry *d)
{
    // Records the dentry without running the sequence, so fm_opened stays clear.
    f->f_location.dentry = d;
    return 0;
}

file *dentry_open(const path *p, u32 flags, const credentials *creds)
{
    BUG_ON(!p->mnt);
    file *f = file_alloc_counted(flags, creds);
    if (IS_ERR(f))
        return f;
    int err = file_open_on_path(p, f);
    if (err) {
        fput(f);
        return ERR_PTR<file>(err);
    }
    return f;
}

int generic_file_open(inode *in, file *f)
{
    // A size of 0x7fffffff still opens without open_large_file; 0x80000000 does not, being past a
    // signed 32-bit offset.
    if (!(f->f_oflags & open_large_file) && in->i_size > 0x7fffffff)
        return -EOVERFLOW;
    return 0;
}

int nonseekable_open(inode *, file *f)
{
    f->f_modebits &= ~(fm_seek | fm_pread | fm_pwrite);
    return 0;
}

int stream_open(inode *, file *f)
{
    // Beyond what nonseekable_open clears, fm_atomic_pos goes too: a stream has no file position
    // to guard.
    f->f_modebits &= ~(fm_seek | fm_pread | fm_pwrite | fm_atomic_pos);
    f->f_modebits |= fm_stream;
    return 0;
}

int truncate_dentry(dentry *d, loff_t length, u32 time_bits, file *f)
{
    if (length < 0)
        return -EINVAL;
    iattr attr = {};
    attr.ia_size = length;
    attr.ia_valid = CHG_SIZE | time_bits;
    if (f) {
        attr.ia_file = f;
        attr.ia_valid |= chg_file;
    }
    // Negative is an error; a positive answer is a set of change bits, merged so that privileges
    // are removed in the same notify_change as the size.
    int kill = dentry_privs_to_remove(d);
    if (kill < 0)
        return kill;
    if (kill)
        attr.ia_valid |= (u32)kill;
    inode *in = d->d_inode;
    inode_lock(in);
    int err = notify_change(d, &attr, nullptr);
    inode_unlock(in);
    return err;
}

file *filename_open(filename *name, u32 flags, u32 mode)
{
    open_request req = open_request_build(flags, mode);
    open_intent op;
    int err = open_intent_build(&req, &op);
    if (err)
        return ERR_PTR<file>(err);
    // The name stays the caller's to put, whether the open succeeds or fails, as filp_open does.
    return open_file_by_name(AT_FDCWD, name, &op);
}

file *file_open_root(dentry *root, mount *mnt, const char *name, u32 flags, u32 mode)
{
    open_request req = open_request_build(flags, mode);
    open_intent op;
    int err = open_intent_build(&req, &op);
    if (err)
        return ERR_PTR<file>(err);
    return open_file_below_root(root, mnt, name, &op);
}

namespace {

// The open calls' common body, after the intent: open_syscall takes it in
// line. cloexec is the request's close-on-exec bit.
__always_inline long open_by_intent_in_line(int dfd, const char __user *upath, unsigned cloexec, const open_intent *op)
{
    filename *name = filename_from_user_inline(upath, 0, nullptr);
    if (IS_ERR(name))
        return PTR_ERR(name);
    // Reserved before the walk, so that running out of descriptors is noticed before the open can
    // create or truncate anything.
    int fd = fd_get_unused_inline(cloexec);
    if (fd >= 0) {
        file *f = open_file_by_name(dfd, name, op);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned)fd);
            fd = (int)PTR_ERR(f);
        } else {
            (void)fsnotify_file(f, notify_open | ((f->f_oflags & open_for_exec) ? notify_open_exec : 0));
            // Comes last: once installed, another thread can use or close the descriptor, so f
            // must not be touched after this.
            fd_install_inline((unsigned)fd, f);
        }
    }
    filename_put_inline(name);
    return fd;
}

// The intent of an open that is not the plain one: the request in memory
// for the general build.
noinline int open_intent_build_other(u32 flags, u32 mode, open_intent *op)
{
    const open_request req = open_request_build(flags, mode);
    return open_intent_build_general(&req, op);
}

} // namespace

// The address-taken locals here and in open_syscall are records of scalars.
__unguarded long open_by_request(int dfd, const char __user *upath, const open_request *req)
{
    open_intent op;
    int err = open_intent_build_in_line(req, &op);
    if (err)
        return err;
    // The intent no longer carries the close-on-exec bit, so it is read from the request.
    return open_by_intent_in_line(dfd, upath, (unsigned)req->flags & open_cloexec, &op);
}

// The plain open's request stays in registers: only another open builds it
// in memory. Either request keeps the close-on-exec bit as accepted.
__unguarded long open_syscall(const char __user *path, int flags, u32 mode)
{
    const u32 accepted = (u32)flags & open_accepted;
    open_intent op;
    int err;
    if (open_flags_plain((u32)flags)) {
        const open_request req = {accepted, 0, 0};
        err = open_intent_build_plain(&req, &op);
    } else {
        // The raw flags go in, since open_request_build masks them itself and zeroes mode unless a
        // file may be created.
        err = open_intent_build_other((u32)flags, mode, &op);
    }
    if (err)
        return err;
    return open_by_intent_in_line(AT_FDCWD, path, accepted & open_cloexec, &op);
}

long openat_syscall(int dfd, const char __user *path, int flags, u32 mode)
{
    open_request req = open_request_build((u32)flags, mode);
    return open_by_request(dfd, path, &req);
}

long creat_syscall(const char __user *path, u32 mode)
{
    return open_syscall(path, (int)(open_creat | open_write_only | open_trunc), mode);
}

long openat2_syscall(int dfd, const char __user *path, const u8 __user *ureq, size_t size)
{
    if (size < open_request_size_ver0)
        return -EINVAL;
    u8 head[open_request_size_ver0];
    if (_copy_from_user(head, ureq, sizeof(head)))
        return -EFAULT;
    // A larger record is accepted when every byte past the known fields is 0.
    for (size_t off = sizeof(head); off < size;) {
        u8 chunk[64];
        // With 100 bytes past the head, the rounds take 64 and then 36.
        size_t n = size - off < sizeof(chunk) ? size - off : sizeof(chunk);
        if (_copy_from_user(chunk, ureq + off, n))
            return -EFAULT;
        for (size_t i = 0; i < n; i++)
            if (chunk[i])
                return -E2BIG;
        off += n;
    }
    open_request req;
    int err = open_request_decode(head, sizeof(head), &req);
    if (err)
        return err;
    // These flags were not masked: an unknown bit fails the plain test and gets -EINVAL from the
    // general build, where openat_syscall drops it silently.
    return open_by_request(dfd, path, &req);
}
