// /proc inodes and the file operations through which every regular entry
// file is used: each call enters the entry's use count and leaves it, so
// removal can wait for running calls and refuse new ones; files of entries
// with a release operation are recorded so removal can release them.
#include "internal.h"
#include "sysctl_registry.h"
#include <morvu/bug.h>
#include <morvu/delayed_call.h>
#include <morvu/errno.h>
#include <morvu/mm_types.h>
#include <morvu/writeback.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sysctl.h>

kmem_cache *proc_inode_cachep;
kmem_cache *proc_opener_cachep;

// The cache runs this when it sets up an object's memory, not on each allocation, so it covers
// only the embedded inode state that survives a free and reuse cycle. Fields outside vfs_inode are
// set in proc_inode_alloc.
static void proc_inode_ctor(void *p)
{
    inode_init_once(&static_cast<proc_inode_info *>(p)->vfs_inode);
}

void proc_caches_create()
{
    // SLAB_PANIC stops the boot when a cache cannot be made, which is why no result is checked
    // here.
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode_info), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, proc_inode_ctor);
    proc_opener_cachep = kmem_cache_create("pde_opener", sizeof(proc_opener), 0, SLAB_ACCOUNT | SLAB_PANIC, nullptr);
    // Only the inline name area is declared as a region that may be copied to or from user space;
    // the pointers and counts around it stay outside that window.
    proc_entry_cachep = kmem_cache_create_usercopy("proc_dir_entry", sizeof(proc_dir_entry), 0, SLAB_PANIC,
                                                   __builtin_offsetof(proc_dir_entry, name_area), PROC_NAME_INLINE,
                                                   nullptr);
}

inode *proc_inode_alloc(super_block *)
{
    auto *ei = static_cast<proc_inode_info *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    // A recycled object still carries its last user's values, so each field outside the embedded
    // inode is reset. Eviction acts on entry and sysctl_header when they are not null, so a stale
    // pointer here would be released a second time. A new field needs its reset in this place too.
    ei->owner_pid = nullptr;
    ei->fd_number = 0;
    ei->kind_op = {};
    ei->entry = nullptr;
    ei->sysctl_header = nullptr;
    ei->sysctl_item = nullptr;
    INIT_LIST_HEAD(&ei->sibling_link);
    INIT_HLIST_NODE(&ei->pid_link);
    ei->ns_ops_table = nullptr;
    return &ei->vfs_inode;
}

void proc_inode_free(inode *in) { kmem_cache_free(proc_inode_cachep, PROC_I(in)); }

void proc_inode_evict(inode *in)
{
    // Cached pages go first, because clear_inode expects an inode with no pages left.
    truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
    proc_inode_info *ei = PROC_I(in);
    proc_pid_inode_release(ei);
    if (ei->entry) {
        // This drops the reference that proc_inode_for_entry stored in the inode. Clearing the
        // field afterwards keeps PDE from returning an entry that may be gone.
        proc_entry_put(ei->entry);
        ei->entry = nullptr;
    }
    if (sysctl_table_header *h = ei->sysctl_header) {
        // The header is detached from the inode before the sysctl side is called, so it is passed
        // on as an argument.
        ei->sysctl_header = nullptr;
        sysctl_inode_evict(in, h);
    }
}

// A directory that stays empty: nothing can be looked up or created in it.
static dentry *proc_empty_dir_lookup(inode *, dentry *, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }
static int proc_empty_dir_readdir(file *f, dir_context *ctx)
{
    (void)proc_emit_dots(f, ctx);
    // A consumer that is already full needs no special answer, since nothing follows the two dot
    // entries.
    return 0;
}
static constexpr inode_operations proc_empty_dir_iops = {.lookup = proc_empty_dir_lookup};
static constexpr file_operations proc_empty_dir_fops = {
    .llseek = proc_default_llseek,
    .readdir_shared = proc_empty_dir_readdir,
};

// Takes over the caller's reference on de: on success the inode holds it until proc_inode_evict,
// and on failure it is dropped here. The caller must not put de after either outcome.
inode *proc_inode_for_entry(super_block *sb, proc_dir_entry *de)
{
    inode *in = new_inode(sb);
    if (!in) {
        proc_entry_put(de);
        return nullptr;
    }
    in->i_ino = de->inode_number;
    timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    PROC_I(in)->entry = de;
    // A directory entry without inode operations becomes a fixed empty directory. Its owner comes
    // from the entry, but the mode is always 0555 whatever the entry's permission bits say, and
    // the immutable flag refuses changes.
    if (proc_entry_is_dir(de) && !de->inode_ops) {
        in->i_mode = (umode_t)(S_IFDIR | 0555);
        in->i_uid = de->uid;
        in->i_gid = de->gid;
        set_nlink(in, 2);
        in->i_op = &proc_empty_dir_iops;
        in->i_fop = &proc_empty_dir_fops;
        in->i_flags |= IFL_IMMUTABLE;
        return in;
    }
    if (de->mode) {
        in->i_mode = de->mode;
        in->i_uid = de->uid;
        in->i_gid = de->gid;
    }
    // A size or link count of zero means not specified, and leaves what new_inode set up.
    if (de->size)
        in->i_size = de->size;
    if (de->link_count)
        set_nlink(in, de->link_count);
    in->i_op = de->inode_ops;
    // The union in the entry is read according to its type: ops for a regular file, dir_fops for a
    // directory. A regular file gets the table with read_iter only if its operations have that
    // member. What remains must be a symbolic link, which needs no file operations.
    if (S_ISREG(de->mode))
        in->i_fop = de->ops->read_iter ? &proc_entry_iter_fops : &proc_entry_plain_fops;
    else if (S_ISDIR(de->mode))
        in->i_fop = de->dir_fops;
    else
        BUG_ON(!S_ISLNK(de->mode));
    return in;
}

loff_t proc_default_llseek(file *f, loff_t offset, int whence)
{
    loff_t pos;
    switch (whence) {
    case 0:
        pos = offset;
        break;
    case 1:
        pos = f->f_offset + offset;
        break;
    case 2:
        pos = file_inode(f)->i_size + offset;
        break;
    default:
        return -EINVAL;
    }
    // A negative result is refused with the position untouched: from position 100, a relative seek
    // of -30 gives 70, while one of -130 gives -30 and fails. There is no upper bound, so seeking
    // past i_size is allowed.
    if (pos < 0)
        return -EINVAL;
    // The version is reset only on a real move, so a seek to the current position keeps it.
    if (pos != f->f_offset) {
        f->f_offset = pos;
        f->f_version = 0;
    }
    return pos;
}

// Runs one member call under the entry's use count; permanent entries skip
// the count, a draining entry answers gone without calling anything.
template <typename R, typename Call> static R proc_wrapped(proc_dir_entry *de, R gone, Call call)
{
    if (proc_is_permanent(de))
        return call();
    if (!proc_entry_enter(de))
        return gone;
    // The result is stored first so that the count is dropped only after the member has returned;
    // until then a removal has to wait for this call.
    R r = call();
    proc_entry_leave(de);
    return r;
}

static proc_dir_entry *file_entry(const file *f) { return PDE(file_inode(f)); }

loff_t proc_wrap_llseek(file *f, loff_t offset, int whence)
{
    proc_dir_entry *de = file_entry(f);
    // The default seek also runs inside the counted section, and a draining entry answers -EINVAL
    // just as a bad offset does.
    return proc_wrapped<loff_t>(de, -EINVAL, [&] {
        return de->ops->lseek ? de->ops->lseek(f, offset, whence) : proc_default_llseek(f, offset, whence);
    });
}

// A leave while the entry drains: the last one signals the remover. The
// read's result comes last so that it stays in its register on the way out.
static noinline ssize_t proc_read_draining(proc_dir_entry *de, int count, ssize_t r)
{
    // With the bias applied and two calls running the count is 0x80000002. The first leave gives
    // 0x80000001 and stays silent; the second gives 0x80000000, the bias itself, and wakes the
    // remover.
    if (count == PROC_DRAIN_BIAS)
        complete(de->drain_done);
    return r;
}

// The member is looked up before the count is taken (the entry and its
// operations outlive the open file either way), so the permanent case is a
// plain jump and the counted one keeps only the entry across the call. An
// entry without a read answers -EIO without being counted: entering and
// leaving around nothing changes nothing.
__unguarded ssize_t proc_wrap_read(file *f, char *ubuf, size_t count, loff_t *pos)
{
    proc_dir_entry *de = file_entry(f);
    ssize_t (*const read)(file *, char *, size_t, loff_t *) = de->ops->read;
    if (unlikely(!read))
        return -EIO;
    if (proc_is_permanent(de))
        return read(f, ubuf, count, pos);
    if (!proc_entry_enter(de))
        return -EIO;
    const ssize_t r = read(f, ubuf, count, pos);
    const int left = proc_entry_drop(de);
    // A negative count means removal began while the read was running. This read still returns its
    // own result; only later calls are refused.
    if (unlikely(left < 0))
        return proc_read_draining(de, left, r);
    return r;
}

ssize_t proc_wrap_read_iter(kiocb *iocb, iov_iter *to)
{
    proc_dir_entry *de = file_entry(iocb->ki_filp);
    // read_iter is called without a null check because proc_inode_for_entry installs this wrapper
    // only for entries that have it.
    return proc_wrapped<ssize_t>(de, -EIO, [&] { return de->ops->read_iter(iocb, to); });
}

ssize_t proc_wrap_write(file *f, const char *ubuf, size_t count, loff_t *pos)
{
    proc_dir_entry *de = file_entry(f);
    return proc_wrapped<ssize_t>(de, -EIO, [&]() -> ssize_t {
        return de->ops->write ? de->ops->write(f, ubuf, count, pos) : -EIO;
    });
}

// Readable and writable: input, normal input, output, normal output.
static constexpr unsigned int PROC_POLL_DEFAULT = 0x145;

unsigned int proc_wrap_poll(file *f, poll_request *req)
{
    proc_dir_entry *de = file_entry(f);
    // A draining entry reports itself ready rather than idle, so a poller does not sleep on a file
    // that will never change; its next read or write then gets -EIO.
    return proc_wrapped<unsigned int>(de, PROC_POLL_DEFAULT, [&] {
        return de->ops->poll ? de->ops->poll(f, req) : PROC_POLL_DEFAULT;
    });
}

long proc_wrap_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry *de = file_entry(f);
    return proc_wrapped<long>(de, -ENOTTY, [&]() -> long {
        return de->ops->ioctl ? de->ops->ioctl(f, cmd, arg) : -ENOTTY;
    });
}

int proc_wrap_mmap(file *f, vm_area_struct *vma)
{
    proc_dir_entry *de = file_entry(f);
    return proc_wrapped<int>(de, -EIO, [&] { return de->ops->mmap ? de->ops->mmap(f, vma) : -EIO; });
}

unsigned long proc_wrap_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                          unsigned long flags)
{
    proc_dir_entry *de = file_entry(f);
    // The choice falls from the entry's own method to the one of the caller's address space, and
    // then to the address as requested. The error for a draining entry travels as a negative
    // number cast to unsigned long, as callers of this operation expect.
    return proc_wrapped<unsigned long>(de, (unsigned long)-EIO, [&] {
        if (de->ops->get_unmapped_area)
            return de->ops->get_unmapped_area(f, addr, len, pgoff, flags);
        mm_struct *mm = get_current()->mm;
        if (mm && mm->get_unmapped_area)
            return mm->get_unmapped_area(f, addr, len, pgoff, flags);
        return addr;
    });
}

int proc_wrap_open(inode *in, file *f)
{
    proc_dir_entry *de = PDE(in);
    // Permanent entries are not counted and get no opener record; proc_wrap_release makes the same
    // test, so the two must stay in step.
    if (proc_is_permanent(de))
        return de->ops->open ? de->ops->open(in, f) : 0;
    const proc_mount_info *info = proc_sb_info(in->i_sb);
    if (info && info->pid_only)
        return -ENOENT;
    if (!proc_entry_enter(de))
        return -ENOENT;
    int rv = 0;
    proc_opener *op = nullptr;
    // The record is allocated before the entry's open runs. If memory is short, open is never
    // called, so there is no successful open left without a record to release it by.
    if (de->ops->release) {
        op = static_cast<proc_opener *>(kmem_cache_alloc(proc_opener_cachep, GFP_KERNEL));
        if (!op)
            rv = -ENOMEM;
    }
    if (!rv && de->ops->open)
        rv = de->ops->open(in, f);
    if (rv) {
        if (op)
            kmem_cache_free(proc_opener_cachep, op);
    } else if (op) {
        op->f = f;
        op->closing = false;
        op->close_done = nullptr;
        // The record is linked while the use count is still held. A removal that waits for running
        // calls therefore finds this file on the list once the wait ends.
        spin_lock(&de->openers_lock);
        list_add(&op->link, &de->openers);
        spin_unlock(&de->openers_lock);
    }
    proc_entry_leave(de);
    return rv;
}

// Either this function or a removal runs the entry's release for a file, not both. The list,
// searched under openers_lock, decides: a record not yet closing is closed here, one being closed
// elsewhere is waited for, and a missing one leaves nothing to do.
int proc_wrap_release(inode *in, file *f)
{
    proc_dir_entry *de = PDE(in);
    if (proc_is_permanent(de))
        return de->ops->release ? de->ops->release(in, f) : 0;
    spin_lock(&de->openers_lock);
    proc_opener *found = nullptr;
    proc_opener *op;
    list_for_each_entry(op, &de->openers, link)
        if (op->f == f) {
            found = op;
            break;
        }
    if (found && !found->closing) {
        // Called with openers_lock held, and the lock is held again on return, since the common
        // path below unlocks it.
        proc_opener_close(de, found);
    } else if (found) {
        completion_event done;
        init_completion(&done);
        // The event lives on this stack, so the function must not return before it is completed.
        // It is published under the lock, where the closing side can see it, and the lock is
        // dropped before sleeping.
        found->close_done = &done;
        spin_unlock(&de->openers_lock);
        wait_for_completion(&done);
        return 0;
    }
    spin_unlock(&de->openers_lock);
    return 0;
}

constinit const file_operations proc_entry_iter_fops = {
    .llseek = proc_wrap_llseek,
    .write = proc_wrap_write,
    .read_iter = proc_wrap_read_iter,
    .poll = proc_wrap_poll,
    .ioctl_op = proc_wrap_ioctl,
    .mmap = proc_wrap_mmap,
    .open = proc_wrap_open,
    .release = proc_wrap_release,
    .get_unmapped_area = proc_wrap_get_unmapped_area,
};

constinit const file_operations proc_entry_plain_fops = {
    .llseek = proc_wrap_llseek,
    .read = proc_wrap_read,
    .write = proc_wrap_write,
    .poll = proc_wrap_poll,
    .ioctl_op = proc_wrap_ioctl,
    .mmap = proc_wrap_mmap,
    .open = proc_wrap_open,
    .release = proc_wrap_release,
    .get_unmapped_area = proc_wrap_get_unmapped_area,
};

// Second half of proc_entry_get_link: runs once the path walk has finished with the link text.
static void proc_entry_put_link(void *arg) { proc_entry_leave(static_cast<proc_dir_entry *>(arg)); }

const char *proc_entry_get_link(dentry *d, inode *in, delayed_call *done)
{
    (void)d;
    proc_dir_entry *de = PDE(in);
    if (!proc_entry_enter(de))
        return ERR_PTR<const char>(-EINVAL);
    // The use count stays raised after the return, until the delayed call runs. Without that, a
    // removal could finish and free the text while the path walk is still reading it.
    set_delayed_call(done, proc_entry_put_link, de);
    return static_cast<const char *>(de->data);
}

constinit const inode_operations proc_link_inode_ops = {
    .get_link = proc_entry_get_link,
};

// An active reference unless the super block is already shutting down.
static bool proc_sb_get_active(super_block *sb)
{
    int c = atomic_read(&sb->s_active);
    // The count is never raised from zero. If another change gets in between, the exchange returns
    // the value it found and the loop retries with that: expecting 3 but finding 2, it next tries
    // 2 to 3, and finding 0 it gives up.
    while (c) {
        int seen = atomic_cmpxchg(&sb->s_active, c, c + 1);
        if (seen == c)
            return true;
        c = seen;
    }
    return false;
}

// Empties the list and drops the cached names of each inode on it. An active reference keeps a
// super block from shutting down while one of its inodes is in use, and it is carried over to the
// next inode of the same super block. For inodes on A, A, B it takes A once, swaps it for B at the
// third, and drops B at the end.
void proc_invalidate_siblings(list_head *inodes)
{
    super_block *held = nullptr;
    while (!list_empty(inodes)) {
        proc_inode_info *ei = list_first_entry(inodes, proc_inode_info, sibling_link);
        // Unlinking comes first so that the loop advances even when the inode is skipped below,
        // and the node is left as a valid empty list.
        list_del_init(&ei->sibling_link);
        inode *in = &ei->vfs_inode;
        super_block *sb = in->i_sb;
        if (sb != held) {
            if (!proc_sb_get_active(sb))
                continue;
        }
        // igrab fails for an inode already being freed, whose names need no work. The super block
        // just pinned is still kept in held, so its reference is dropped later.
        inode *got = igrab(in);
        if (sb != held) {
            if (held)
                deactivate_super(held);
            held = sb;
        }
        if (!got)
            continue;
        // A directory has at most one alias, so one pass is enough. Other inodes can have several,
        // and the loop runs until none is found.
        if (S_ISDIR(in->i_mode)) {
            if (dentry *d = d_find_any_alias(in)) {
                d_invalidate(d);
                dput(d);
            }
        } else {
            while (dentry *d = d_find_alias(in)) {
                d_invalidate(d);
                dput(d);
            }
        }
        // The inode reference goes before its super block can be let go, which happens at the
        // earliest in the next round.
        iput(in);
    }
    if (held)
        deactivate_super(held);
}
