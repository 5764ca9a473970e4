// io_uring_register: fixed files and buffers, the eventfd, the probe,
// personalities, restrictions, enabling a disabled ring, and the worker
// pool's affinity and limits.
#include "io_uring_internal.h"
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/eventfd.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/mm_gup.h>
#include <morvu/mm_util.h>
#include <morvu/shmem_fs.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

namespace {

constexpr u32 MAX_BUF_LEN = 1u << 30;

// --- Fixed files ---

int file_resolve(void *, s32 fd, void **obj)
{
    // The shared table code handles the values -1 and -2 itself, so a negative number that gets
    // here, such as -5, is just a bad descriptor.
    if (fd < 0)
        return -EBADF;
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    // Ring files are refused because a table reference to a ring could form a cycle: ring A holds
    // B, B holds A, and closing both descriptors would free neither. The reference from fget has
    // to go back first.
    if (io_uring_file_is_ring(f)) {
        fput(f);
        return -EBADF;
    }
    *obj = f;
    return 0;
}

// Posts a CQE whose user data is the tag, with zero result and flags, to tell user space that a
// tagged resource has left its slot. Tag 0 means that no notice was asked for.
void post_tag(io_uring_ring_context *ctx, u64 tag)
{
    if (!tag)
        return;
    {
        // The inner block ends the guard's scope, so interrupts are restored before
        // io_cqring_ev_posted runs. The fill and the commit share one hold of completion_lock, so
        // no other holder comes between writing the entry and publishing it.
        irq_save_guard irq;
        spin_lock(&ctx->completion_lock);
        io_cqring_fill_event(ctx, tag, 0, 0);
        io_commit_cqring(ctx);
        spin_unlock(&ctx->completion_lock);
    }
    io_cqring_ev_posted(ctx);
}

// Requests hold their own file reference, so the old file goes at once.
void file_release(void *data, void *obj, u64 tag)
{
    fput(static_cast<file *>(obj));
    post_tag(static_cast<io_uring_ring_context *>(data), tag);
}

// --- Buffers: the registered user ranges ---

int buf_check(u32 base, u32 len)
{
    // A null base with zero length is a valid empty slot, which buf_resolve turns into a null
    // object. A null base with a length is an error.
    if (!base)
        return len ? -EFAULT : 0;
    if (!len || len > MAX_BUF_LEN)
        return -EFAULT;
    u32 end;
    // The second addition leaves room for rounding the end up to a page in buf_pin. Base
    // 0xFFFFE000 with length 0x1000 ends at 0xFFFFF000 and still fits after adding 4095; base
    // 0xFFFFF000 with the same length wraps and is refused.
    if (__builtin_add_overflow(base, len, &end) || __builtin_add_overflow(end, 4095u, &end))
        return -EOVERFLOW;
    if (!user_range_ok(reinterpret_cast<void __user *>((uintptr_t)base), len))
        return -EFAULT;
    return 0;
}

// Context passed through io_rsrc_ops to buf_resolve and buf_release. Entry 0 of iov belongs to
// table slot first, so a resolver given slot s reads iov[s - first]. Release uses ctx alone.
struct buf_values {
    const iovec32 *iov;
    u32 first;
    io_uring_ring_context *ctx;
    const io_rsrc_table *table; // the table the buffers go into
};

// Another buffer of the table pins this page and was charged for it.
bool page_charged(const io_rsrc_table *t, const page *pg)
{
    // The scan is linear over each page of each buffer in the table, and runs once for each page
    // of a new buffer. Empty slots are null and are stepped over, which also makes it usable on a
    // table that is still being filled.
    for (u32 i = 0; t && i < t->nr; i++) {
        const auto *b = static_cast<const io_mapped_buf *>(t->slots[i]);
        for (u32 j = 0; b && j < b->nr_pages; j++)
            if (b->pages[j] == pg)
                return true;
    }
    return false;
}

// Undoes buf_pin at whatever point it stopped, and frees the buffer. This relies on the zeroed
// allocation in buf_resolve: pages is null if its allocation failed, nr_pages counts just what was
// pinned, and acct stays 0 until the charge has gone through.
void buf_unpin(io_uring_ring_context *ctx, io_mapped_buf *b)
{
    if (b->pages) {
        unpin_user_pages(b->pages, b->nr_pages);
        kvfree(b->pages);
    }
    if (b->acct) {
        if (ctx->user)
            atomic_sub((int)b->acct, &ctx->user->locked_vm);
        if (ctx->mm_account)
            ctx->mm_account->pinned_vm -= b->acct;
    }
    kfree(b);
}

// Pins the buffer's pages for writing, long-term: anonymous or shared
// memory of one backing object only.
int buf_pin(io_mapped_buf *b, u32 base, u32 len, const buf_values *bv)
{
    // The range is widened to whole pages. Base 0x1FFC with length 8 gives start 0x1000 and end
    // 0x3000, so n is 2 although only eight bytes are used.
    const unsigned long start = base & ~4095ul;
    const unsigned long end = ((unsigned long)base + len + 4095) & ~4095ul;
    const u32 n = (u32)((end - start) >> 12);
    b->pages = static_cast<page **>(kvmalloc(n * sizeof(page *), GFP_KERNEL));
    auto **vmas = static_cast<vm_area_struct **>(kvmalloc(n * sizeof(vm_area_struct *), GFP_KERNEL));
    // b->pages is left in place on this and the later failures. The caller, buf_resolve, answers
    // an error with buf_unpin, which frees the array and drops the pins.
    if (!b->pages || !vmas) {
        kvfree(vmas);
        return -ENOMEM;
    }
    mm_struct *mm = get_current()->mm;
    // The lock is held past the pinning until the vmas have been examined, since the mappings they
    // point to could change or go away once it is released.
    down_read(&mm->mmap_lock);
    long pinned = pin_user_pages(start, n, FOLL_WRITE | FOLL_LONGTERM, b->pages, vmas);
    int err = 0;
    if (pinned != (long)n) {
        err = -EFAULT;
    } else {
        for (u32 i = 0; i < n && !err; i++) {
            // Every vma is compared with the first. A null vm_file is anonymous memory, so a range
            // that mixes anonymous and file-backed pages fails here, as does one that spans two
            // files.
            if (vmas[i]->vm_file != vmas[0]->vm_file)
                err = -EINVAL;
            else if (vmas[i]->vm_file && !vma_is_shmem_backed(vmas[i]))
                err = -EOPNOTSUPP;
        }
    }
    up_read(&mm->mmap_lock);
    kvfree(vmas);
    // A short pin still holds references. If 3 of 5 pages were pinned, nr_pages becomes 3 and
    // buf_unpin releases exactly those.
    if (pinned > 0)
        b->nr_pages = (u32)pinned;
    if (err)
        return err;
    u32 acct = 0;
    // Just the pages that no buffer in the table already pins are counted. A new four-page buffer
    // that shares one page with an earlier one is charged for three.
    for (u32 i = 0; i < n; i++)
        if (!page_charged(bv->table, b->pages[i]))
            acct++;
    io_uring_ring_context *ctx = bv->ctx;
    // locked_vm belongs to the user and not to this ring, so uring_lock does not protect it. The
    // compare-exchange loop makes the limit test and the addition one step; when it fails, old is
    // reloaded and the limit is tested again. With a limit of 16 pages and 10 in use, 7 more are
    // refused.
    if (acct && ctx->user) {
        const unsigned long limit = task_rlimit(get_current(), RLIMIT_MEMLOCK) >> 12;
        int old = atomic_read(&ctx->user->locked_vm);
        do {
            if ((unsigned long)old + acct > limit)
                return -ENOMEM;
        } while (!__atomic_compare_exchange_n(&ctx->user->locked_vm.counter, &old, old + (int)acct, true,
                                              __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    }
    if (ctx->mm_account)
        ctx->mm_account->pinned_vm += acct;
    // Recorded only after the charge has succeeded. An earlier return leaves 0 here, so buf_unpin
    // takes nothing off counters that were never raised.
    b->acct = acct;
    return 0;
}

// Resolver for buffer tables. The value it gets is a slot number and not a descriptor; the address
// and length come from the iovec array in buf_values. obj is written on success only.
int buf_resolve(void *data, s32 index, void **obj)
{
    auto *bv = static_cast<buf_values *>(data);
    const iovec32 &v = bv->iov[(u32)index - bv->first];
    int err = buf_check(v.base, v.len);
    if (err)
        return err;
    // An empty entry succeeds with a null object, which leaves the slot unused.
    if (!v.base) {
        *obj = nullptr;
        return 0;
    }
    auto *b = static_cast<io_mapped_buf *>(kzalloc(sizeof(io_mapped_buf), GFP_KERNEL));
    if (!b)
        return -ENOMEM;
    b->ustart = v.base;
    b->len = v.len;
    err = buf_pin(b, v.base, v.len, bv);
    if (err) {
        // buf_pin may stop halfway, so the common undo path is used instead of a plain kfree,
        // which would leak pins and the page array.
        buf_unpin(bv->ctx, b);
        return err;
    }
    *obj = b;
    return 0;
}

// data must be a buf_values here, whereas file_release takes the ring context itself. Each release
// function has to be paired with its own kind of data.
void buf_release(void *data, void *obj, u64)
{
    buf_unpin(static_cast<buf_values *>(data)->ctx, static_cast<io_mapped_buf *>(obj));
}

// Releases each occupied slot, frees both arrays and clears the table. With post false, or without
// tags, every release is given tag 0. The cleared slots pointer is what lets a later registration
// pass its -EBUSY test.
void table_free(io_rsrc_table *t, void (*release)(void *, void *, u64), void *data, bool post)
{
    for (u32 i = 0; i < t->nr; i++)
        if (t->slots[i])
            release(data, t->slots[i], post && t->tags ? t->tags[i] : 0);
    kvfree(t->slots);
    kvfree(t->tags);
    *t = {};
}

// Makes a zeroed table of nr slots and, if utags is not 0, reads the tags from user space. The
// tags array exists even without user tags, so a later update can store some. The callers bound nr
// before the sizes are multiplied. On failure both arrays are freed and the table is empty again.
int table_alloc(io_rsrc_table *t, u32 nr, u64 utags)
{
    t->slots = static_cast<void **>(kvzalloc(nr * sizeof(void *), GFP_KERNEL));
    t->tags = static_cast<u64 *>(kvzalloc(nr * sizeof(u64), GFP_KERNEL));
    if (!t->slots || !t->tags) {
        kvfree(t->slots);
        kvfree(t->tags);
        *t = {};
        return -ENOMEM;
    }
    t->nr = nr;
    if (utags && _copy_from_user(t->tags, reinterpret_cast<const void __user *>((uintptr_t)utags), nr * sizeof(u64))) {
        kvfree(t->slots);
        kvfree(t->tags);
        *t = {};
        return -EFAULT;
    }
    return 0;
}

// Builds the whole table in a local variable and copies it into the ring only once every
// descriptor has resolved, so a failed call leaves the ring without a table.
int register_files(io_uring_ring_context *ctx, u64 data, u32 nr, u64 utags)
{
    if (ctx->files.slots)
        return -EBUSY;
    if (!nr)
        return -EINVAL;
    // The count is held to a fixed maximum and also to the caller's open-file limit, because the
    // table keeps files open without using descriptors.
    if (nr > IORING_MAX_FIXED_FILES || nr > task_rlimit(get_current(), RLIMIT_NOFILE))
        return -EMFILE;
    auto *fds = static_cast<s32 *>(kvmalloc(nr * sizeof(s32), GFP_KERNEL));
    if (!fds)
        return -ENOMEM;
    int err = -EFAULT;
    if (!_copy_from_user(fds, reinterpret_cast<const void __user *>((uintptr_t)data), nr * sizeof(s32))) {
        io_rsrc_table t = {};
        err = table_alloc(&t, nr, utags);
        if (!err) {
            const io_rsrc_ops ops = {file_resolve, file_release, ctx};
            // With user tags, t.tags is both source and destination: io_rsrc_fill reads each
            // entry, checks it and writes the same value back.
            err = io_rsrc_fill(&t, &ops, fds, utags ? t.tags : nullptr, nr);
            // io_rsrc_fill has already released the files it took, so just the arrays remain to be
            // freed.
            if (err) {
                kvfree(t.slots);
                kvfree(t.tags);
            } else {
                ctx->files = t;
            }
        }
    }
    kvfree(fds);
    return err;
}

// Replaces nr slots from offset on. A descriptor of -1 empties a slot and -2 leaves it alone. The
// result is the number of entries handled, which can be less than nr, or a negative error if the
// first one failed.
int update_files(io_uring_ring_context *ctx, u32 offset, u64 data, u64 utags, u32 nr)
{
    if (!ctx->files.slots)
        return -ENXIO;
    if (!nr)
        return -EINVAL;
    u32 end;
    if (__builtin_add_overflow(offset, nr, &end))
        return -EOVERFLOW;
    // This also bounds the allocations below, since nr can't exceed the size of the existing
    // table. With 8 slots, offset 6 and nr 2 pass, and nr 3 fails.
    if (end > ctx->files.nr)
        return -EINVAL;
    auto *fds = static_cast<s32 *>(kvmalloc(nr * sizeof(s32), GFP_KERNEL));
    auto *tags = utags ? static_cast<u64 *>(kvmalloc(nr * sizeof(u64), GFP_KERNEL)) : nullptr;
    int ret = -ENOMEM;
    // Either allocation may have failed. ret still holds -ENOMEM then, and kvfree accepts null, so
    // one exit serves all outcomes.
    if (fds && (!utags || tags)) {
        ret = -EFAULT;
        if (!_copy_from_user(fds, reinterpret_cast<const void __user *>((uintptr_t)data), nr * sizeof(s32)) &&
            (!tags || !_copy_from_user(tags, reinterpret_cast<const void __user *>((uintptr_t)utags), nr * 8))) {
            const io_rsrc_ops ops = {file_resolve, file_release, ctx};
            ret = io_rsrc_update(&ctx->files, &ops, offset, fds, tags, nr);
        }
    }
    kvfree(fds);
    kvfree(tags);
    return ret;
}

// Follows the same plan as register_files: fill a local table, then hand it to the ring. The
// iovecs can't travel as s32 values, so io_rsrc_fill is given slot numbers that buf_resolve uses
// to find them.
int register_buffers(io_uring_ring_context *ctx, u64 data, u32 nr, u64 utags)
{
    if (ctx->bufs.slots)
        return -EBUSY;
    if (!nr || nr > IORING_MAX_REG_BUFFERS)
        return -EINVAL;
    auto *iov = static_cast<iovec32 *>(kvmalloc(nr * sizeof(iovec32), GFP_KERNEL));
    auto *idx = static_cast<s32 *>(kvmalloc(nr * sizeof(s32), GFP_KERNEL));
    int err = -ENOMEM;
    if (iov && idx) {
        err = -EFAULT;
        if (!_copy_from_user(iov, reinterpret_cast<const void __user *>((uintptr_t)data), nr * sizeof(iovec32))) {
            io_rsrc_table t = {};
            err = table_alloc(&t, nr, utags);
            // If table_alloc failed, err stops the loop before t.tags, which is null then, is
            // touched.
            for (u32 i = 0; !err && i < nr; i++) {
                idx[i] = (s32)i;
                if (!iov[i].base && t.tags[i])
                    err = -EINVAL;
            }
            if (!err) {
                // The table being filled is passed along, so pages shared with buffers already
                // placed by this same call are charged once.
                buf_values bv = {iov, 0, ctx, &t};
                const io_rsrc_ops ops = {buf_resolve, buf_release, &bv};
                err = io_rsrc_fill(&t, &ops, idx, nullptr, nr);
            }
            if (err) {
                kvfree(t.slots);
                kvfree(t.tags);
            } else {
                ctx->bufs = t;
            }
        }
    }
    kvfree(iov);
    kvfree(idx);
    return err;
}

// Replaces buffers in place, with the result convention of update_files: a count of entries, or an
// error if none was handled.
int update_buffers(io_uring_ring_context *ctx, u32 offset, u64 data, u64 utags, u32 nr)
{
    if (!ctx->bufs.slots)
        return -ENXIO;
    if (!nr)
        return -EINVAL;
    u32 end;
    // Beyond guarding the table, this keeps each slot number below bufs.nr and so non-negative as
    // an s32. None can be mistaken for the -1 and -2 that io_rsrc_update treats specially.
    if (__builtin_add_overflow(offset, nr, &end) || end > ctx->bufs.nr)
        return -EINVAL;
    auto *iov = static_cast<iovec32 *>(kvmalloc(nr * sizeof(iovec32), GFP_KERNEL));
    auto *idx = static_cast<s32 *>(kvmalloc(nr * sizeof(s32), GFP_KERNEL));
    auto *tags = utags ? static_cast<u64 *>(kvmalloc(nr * sizeof(u64), GFP_KERNEL)) : nullptr;
    int ret = -ENOMEM;
    if (iov && idx && (!utags || tags)) {
        ret = -EFAULT;
        if (!_copy_from_user(iov, reinterpret_cast<const void __user *>((uintptr_t)data), nr * sizeof(iovec32)) &&
            (!tags || !_copy_from_user(tags, reinterpret_cast<const void __user *>((uintptr_t)utags), nr * 8))) {
            for (u32 i = 0; i < nr; i++)
                idx[i] = (s32)(offset + i);
            // first is offset, so slot offset + i leads back to iov[i]: with offset 4, slot 6
            // reads iov[2]. The live table is the one searched for pages already charged.
            buf_values bv = {iov, offset, ctx, &ctx->bufs};
            const io_rsrc_ops ops = {buf_resolve, buf_release, &bv};
            ret = io_rsrc_update(&ctx->bufs, &ops, offset, idx, tags, nr);
        }
    }
    kvfree(iov);
    kvfree(idx);
    kvfree(tags);
    return ret;
}

// --- Personalities ---

bool pers_in_use(void *data, u32 id)
{
    auto *ctx = static_cast<io_uring_ring_context *>(data);
    list_head *p;
    list_for_each(p, &ctx->personalities) {
        if (container_of(p, io_personality, link)->id == id)
            return true;
    }
    return false;
}

// Stores a counted reference to the caller's current credentials under a new id and returns that
// id.
int register_personality(io_uring_ring_context *ctx)
{
    // The search starts after the last id handed out, so an id that was just freed is not reused
    // at once. Zero means that every id is taken.
    const u32 id = io_personality_next(ctx->pers_next, pers_in_use, ctx);
    if (!id)
        return -EBUSY;
    auto *pers = static_cast<io_personality *>(kzalloc(sizeof(io_personality), GFP_KERNEL));
    if (!pers)
        return -ENOMEM;
    pers->id = id;
    pers->creds = get_cred(current_cred());
    list_add_tail(&pers->link, &ctx->personalities);
    // The cursor moves only after the entry is on the list; a failed allocation uses up no id.
    ctx->pers_next = id;
    return (int)id;
}

int unregister_personality(io_uring_ring_context *ctx, u32 id)
{
    list_head *p;
    list_for_each(p, &ctx->personalities) {
        auto *pers = container_of(p, io_personality, link);
        if (pers->id == id) {
            // The loop is left right after the kfree. Going on would read the link of the freed
            // entry.
            list_del(&pers->link);
            put_cred(pers->creds);
            kfree(pers);
            return 0;
        }
    }
    return -EINVAL;
}

// --- Eventfd ---

int register_eventfd(io_uring_ring_context *ctx, const void __user *arg, u32 nr, bool async)
{
    if (nr != 1)
        return -EINVAL;
    if (ctx->ev_fd)
        return -EBUSY;
    s32 fd;
    if (_copy_from_user(&fd, arg, sizeof(fd)))
        return -EFAULT;
    // The context obtained here stays with the ring until it is unregistered or torn down, where
    // eventfd_ctx_put gives it back. User space may close its descriptor in the meantime.
    eventfd_ctx *ev = eventfd_ctx_fdget(fd);
    if (IS_ERR(ev))
        return (int)PTR_ERR(ev);
    ctx->ev_fd = ev;
    ctx->ev_async = async;
    return 0;
}

// The user's record is copied in before it is filled, because io_probe_fill insists that all of it
// is zero. The same size is copied back, and the bound on nr keeps the allocation small.
int probe(const void __user *arg, u32 nr)
{
    if (!arg || nr > IO_PROBE_MAX_OPS)
        return -EINVAL;
    const size_t size = sizeof(io_uring_probe) + nr * sizeof(io_uring_probe_op);
    auto *p = static_cast<io_uring_probe *>(kmalloc(size, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    int ret = -EFAULT;
    if (!_copy_from_user(p, arg, size)) {
        ret = io_probe_fill(p, nr);
        if (!ret && _copy_to_user(const_cast<void __user *>(arg), p, size))
            ret = -EFAULT;
    }
    kfree(p);
    return ret;
}

// Accepted only while the ring is still disabled, and only once. The sets are stored here but take
// effect when do_register enables the ring. A count of 0 is valid and leaves empty sets, which
// then permit no SQE opcode and no register operation.
int register_restrictions(io_uring_ring_context *ctx, const void __user *arg, u32 nr)
{
    if (!(ctx->flags & IORING_SETUP_R_DISABLED))
        return -EBADFD;
    if (ctx->restrictions.registered)
        return -EBUSY;
    if (!arg || nr > IORING_MAX_RESTRICTIONS)
        return -EINVAL;
    io_uring_restriction r[IORING_MAX_RESTRICTIONS];
    if (_copy_from_user(r, arg, nr * sizeof(io_uring_restriction)))
        return -EFAULT;
    return io_restrictions_parse(r, nr, &ctx->restrictions);
}

// Takes two limits, where 0 leaves the ring's stored value unchanged. The calling task's pool is
// set first, and then every other pool attached to the ring.
int worker_limits(io_uring_ring_context *ctx, void __user *arg)
{
    u32 limits[2];
    if (_copy_from_user(limits, arg, sizeof(limits)))
        return -EFAULT;
    for (unsigned i = 0; i < 2; i++)
        if (limits[i])
            ctx->iowq_limits[i] = limits[i];
    io_uring_task *tctx = get_current()->io_uring;
    // io_wq_set_max_workers gets this array by pointer, and its contents after the call go back to
    // the user. A task without a pool gets two zeros.
    int prev[2] = {0, 0};
    if (tctx && tctx->wq) {
        prev[0] = (int)limits[0];
        prev[1] = (int)limits[1];
        (void)io_wq_set_max_workers(tctx->wq, prev);
    }
    const u32 out[2] = {(u32)prev[0], (u32)prev[1]};
    if (_copy_to_user(arg, out, sizeof(out)))
        return -EFAULT;
    // Every pool of the ring follows.
    list_head *p;
    list_for_each(p, &ctx->tctx_list) {
        io_uring_task *t = container_of(p, io_tctx_node, ctx_node)->task->io_uring;
        // The caller's own pool was dealt with above and is skipped. The others receive the ring's
        // stored limits, which include values kept from earlier calls where this one passed 0.
        if (t && t->wq && t != tctx) {
            int l[2] = {(int)ctx->iowq_limits[0], (int)ctx->iowq_limits[1]};
            (void)io_wq_set_max_workers(t->wq, l);
        }
    }
    return 0;
}

// Dispatches one operation with uring_lock held by the caller. The meaning of nr depends on op: an
// element count, a structure size, a personality id, or a value that must be 0.
long do_register(io_uring_ring_context *ctx, u32 op, void __user *arg, u32 nr)
{
    // restricted is set only when the ring is enabled, so a disabled ring can still be set up with
    // operations that its own restrictions will later forbid.
    if (ctx->restricted && !io_restrictions_allow_register(&ctx->restrictions, op))
        return -EACCES;
    switch (op) {
    case IORING_REGISTER_BUFFERS:
        return register_buffers(ctx, (u64)(uintptr_t)arg, nr, 0);
    case IORING_UNREGISTER_BUFFERS:
        if (arg || nr)
            return -EINVAL;
        if (!ctx->bufs.slots)
            return -ENXIO;
        io_unregister_buffers(ctx);
        return 0;
    case IORING_REGISTER_FILES:
        return register_files(ctx, (u64)(uintptr_t)arg, nr, 0);
    case IORING_UNREGISTER_FILES:
        if (arg || nr)
            return -EINVAL;
        if (!ctx->files.slots)
            return -ENXIO;
        io_unregister_files(ctx);
        return 0;
    case IORING_REGISTER_EVENTFD:
    case IORING_REGISTER_EVENTFD_ASYNC:
        return register_eventfd(ctx, arg, nr, op == IORING_REGISTER_EVENTFD_ASYNC);
    case IORING_UNREGISTER_EVENTFD:
        if (arg || nr)
            return -EINVAL;
        if (!ctx->ev_fd)
            return -ENXIO;
        eventfd_ctx_put(ctx->ev_fd);
        ctx->ev_fd = nullptr;
        return 0;
    case IORING_REGISTER_FILES_UPDATE: {
        if (!nr)
            return -EINVAL;
        io_uring_files_update up;
        if (_copy_from_user(&up, arg, sizeof(up)))
            return -EFAULT;
        if (up.resv)
            return -EINVAL;
        return update_files(ctx, up.offset, up.fds, 0, nr);
    }
    case IORING_REGISTER_PROBE:
        return probe(arg, nr);
    case IORING_REGISTER_PERSONALITY:
        if (arg || nr)
            return -EINVAL;
        return register_personality(ctx);
    case IORING_UNREGISTER_PERSONALITY:
        if (arg)
            return -EINVAL;
        // nr carries the id to remove here, not a count.
        return unregister_personality(ctx, nr);
    case IORING_REGISTER_RESTRICTIONS:
        return register_restrictions(ctx, arg, nr);
    case IORING_REGISTER_ENABLE_RINGS:
        if (arg || nr)
            return -EINVAL;
        if (!(ctx->flags & IORING_SETUP_R_DISABLED))
            return -EBADFD;
        // Restrictions are switched on before the disabled flag is cleared, so the ring is not
        // seen enabled and still unrestricted in between.
        if (ctx->restrictions.registered)
            ctx->restricted = true;
        ctx->flags &= ~IORING_SETUP_R_DISABLED;
        return 0;
    case IORING_REGISTER_FILES2:
    case IORING_REGISTER_BUFFERS2: {
        // For these operations nr is the size of the argument structure, and the element count is
        // inside it. Reserved fields must be 0.
        if (nr != sizeof(io_uring_rsrc_register))
            return -EINVAL;
        io_uring_rsrc_register rr;
        if (_copy_from_user(&rr, arg, sizeof(rr)))
            return -EFAULT;
        if (rr.resv || rr.resv2 || !rr.nr)
            return -EINVAL;
        return op == IORING_REGISTER_FILES2 ? register_files(ctx, rr.data, rr.nr, rr.tags)
                                            : register_buffers(ctx, rr.data, rr.nr, rr.tags);
    }
    case IORING_REGISTER_FILES_UPDATE2:
    case IORING_REGISTER_BUFFERS_UPDATE: {
        if (nr != sizeof(io_uring_rsrc_update2))
            return -EINVAL;
        io_uring_rsrc_update2 up;
        if (_copy_from_user(&up, arg, sizeof(up)))
            return -EFAULT;
        if (up.resv || up.resv2)
            return -EINVAL;
        return op == IORING_REGISTER_FILES_UPDATE2 ? update_files(ctx, up.offset, up.data, up.tags, up.nr)
                                                   : update_buffers(ctx, up.offset, up.data, up.tags, up.nr);
    }
    case IORING_REGISTER_IOWQ_AFF: {
        if (!arg || !nr)
            return -EINVAL;
        io_uring_task *tctx = get_current()->io_uring;
        if (!tctx || !tctx->wq)
            return -EINVAL;
        // The mask starts at zero and at most four bytes are read. A shorter argument leaves the
        // other CPUs out, and bytes past the fourth are ignored.
        u32 mask = 0;
        if (_copy_from_user(&mask, arg, nr < 4 ? nr : 4))
            return -EFAULT;
        return io_wq_set_affinity(tctx->wq, &mask);
    }
    case IORING_UNREGISTER_IOWQ_AFF: {
        io_uring_task *tctx = get_current()->io_uring;
        if (arg || nr || !tctx || !tctx->wq)
            return -EINVAL;
        return io_wq_set_affinity(tctx->wq, nullptr);
    }
    case IORING_REGISTER_IOWQ_MAX_WORKERS:
        if (!arg || nr != 2)
            return -EINVAL;
        return worker_limits(ctx, arg);
    default:
        return -EINVAL;
    }
}

} // namespace

// Takes uring_lock only when running in a pool worker. In any other context it does nothing, so
// code that needs the lock must already hold it there. held records the choice for the destructor.
io_ring_lock_in_worker::io_ring_lock_in_worker(io_uring_ring_context *c)
    : ctx(c), held(io_wq_current_is_worker())
{
    if (held)
        mutex_lock(&ctx->uring_lock);
}

io_ring_lock_in_worker::~io_ring_lock_in_worker()
{
    if (held)
        mutex_unlock(&ctx->uring_lock);
}

int io_files_update(io_uring_ring_context *ctx, u32 offset, u64 data, u32 nr)
{
    return update_files(ctx, offset, data, 0, nr);
}

// Puts f into a fixed slot and consumes the caller's reference on every path, failures included;
// the caller must not call fput afterwards. Slots are numbered from 1.
int io_fixed_fd_install(io_uring_ring_context *ctx, u32 slot, file *f)
{
    io_rsrc_table *t = &ctx->files;
    if (!t->slots) {
        fput(f);
        return -ENXIO;
    }
    // Slot 0 wraps to 0xFFFFFFFF and fails the same test as a slot that is too high. With 8 slots,
    // 1 to 8 are accepted.
    if (slot - 1 >= t->nr) {
        fput(f);
        return -EINVAL;
    }
    const u32 i = slot - 1;
    if (t->slots[i])
        file_release(ctx, t->slots[i], t->tags ? t->tags[i] : 0);
    t->slots[i] = f;
    // The old tag was passed to file_release with the old file. Clearing it keeps it from being
    // posted a second time for the new one.
    if (t->tags)
        t->tags[i] = 0;
    return 0;
}

void io_unregister_files(io_uring_ring_context *ctx) { table_free(&ctx->files, file_release, ctx, true); }

void io_unregister_buffers(io_uring_ring_context *ctx)
{
    // buf_release reads only ctx, so the iovecs and the table can be null.
    buf_values bv = {nullptr, 0, ctx, nullptr};
    table_free(&ctx->bufs, buf_release, &bv, false);
}

// Teardown: nothing is posted any more.
void io_unregister_all(io_uring_ring_context *ctx)
{
    if (ctx->files.slots)
        table_free(&ctx->files, file_release, ctx, false);
    if (ctx->bufs.slots)
        io_unregister_buffers(ctx);
    if (ctx->ev_fd) {
        eventfd_ctx_put(ctx->ev_fd);
        ctx->ev_fd = nullptr;
    }
    // Takes the head each time instead of walking, because each turn frees the entry that a walk
    // would step from.
    while (!list_empty(&ctx->personalities)) {
        auto *pers = container_of(ctx->personalities.next, io_personality, link);
        list_del(&pers->link);
        put_cred(pers->creds);
        kfree(pers);
    }
}

// The returned pointer carries no reference of its own. It stays good only while the personality
// is registered, unless the caller takes a reference.
const credentials *io_personality_creds(io_uring_ring_context *ctx, u32 id)
{
    list_head *p;
    list_for_each(p, &ctx->personalities) {
        auto *pers = container_of(p, io_personality, link);
        if (pers->id == id)
            return pers->creds;
    }
    return nullptr;
}

void io_eventfd_signal(io_uring_ring_context *ctx)
{
    eventfd_ctx *ev = READ_ONCE(ctx->ev_fd);
    // The flag lies in the shared ring memory, so user space can turn notifications off and on
    // without a system call.
    if (!ev || (io_rb_read(ctx->rings, IORING_RB_CQ_FLAGS) & IORING_CQ_EVENTFD_DISABLED))
        return;
    // In async mode only completions from pool workers signal; those that finish inline stay
    // silent.
    if (ctx->ev_async && !io_wq_current_is_worker())
        return;
    // A signal sent from inside an eventfd wakeup could lead back here and recurse, so it is
    // dropped.
    if (eventfd_wake_depth)
        return;
    eventfd_signal(ev, 1);
}

long io_uring_register_syscall(unsigned fd, u32 op, void __user *arg, u32 nr)
{
    if (op >= IORING_REGISTER_LAST)
        return -EINVAL;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret = -EOPNOTSUPP;
    if (io_uring_file_is_ring(f)) {
        io_uring_ring_context *ctx = ring_of(f);
        // Pending task work runs before uring_lock is taken, so work that needs the lock itself
        // can't deadlock against this call.
        io_run_task_work();
        mutex_lock(&ctx->uring_lock);
        // dead is tested under the lock, before any table is touched. The file reference is
        // dropped only after the unlock, since ctx was reached through it.
        ret = READ_ONCE(ctx->dead) ? -ENXIO : do_register(ctx, op, arg, nr);
        mutex_unlock(&ctx->uring_lock);
    }
    fput(f);
    return ret;
}
