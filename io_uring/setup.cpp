// Creating a ring: the parameter record, the shared ring block and SQE
// array, the ring file with its mmap and poll, and the ring's teardown.
#include "io_uring_internal.h"
#include <morvu/anon_inodes.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/task_mm.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_types.h>
#include <morvu/page_alloc.h>
#include <morvu/panic.h>
#include <morvu/poll.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

// Sets up and tears down rings. A set-up call copies and checks the parameters, sizes the rings,
// builds a context with its two page blocks, optionally joins or starts an SQ-poll thread, and
// installs the file descriptor last. From then on the file's release drives the teardown. The
// context is counted: creation holds one reference and submission adds one per request, so its
// memory can outlast the file.
kmem_cache *io_req_cachep;

namespace {

// Rounds up to a power of two of pages, so five pages take order 3, which is eight. The pages are
// zeroed because the program maps them: heads and tails start at 0 and no old kernel data shows
// through.
void *ring_pages_alloc(size_t size, unsigned *order)
{
    *order = get_order(size);
    page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, *order);
    return pg ? page_address(pg) : nullptr;
}

void ring_pages_free(void *ptr, unsigned order)
{
    if (ptr)
        free_pages((unsigned long)ptr, order);
}

// Also frees a context whose set-up stopped halfway, so each pointer may still be null here.
void ctx_free(io_uring_ring_context *ctx)
{
    io_req_free_cached(ctx);
    io_destroy_buffers(ctx);
    io_unregister_all(ctx);
    while (!list_empty(&ctx->overflow_list)) {
        auto *o = container_of(ctx->overflow_list.next, io_overflow_cqe, list);
        list_del(&o->list);
        kfree(o);
    }
    // The hash map is counted on its own and goes only with its last holder.
    if (ctx->hash_map && refcount_dec_and_test(&ctx->hash_map->refs))
        kfree(ctx->hash_map);
    if (ctx->user)
        uid_struct_put(ctx->user);
    if (ctx->mm_account)
        mmdrop(ctx->mm_account);
    ring_pages_free(ctx->rings, ctx->rings_order);
    ring_pages_free(ctx->sq_sqes, ctx->sqes_order);
    kfree(ctx);
}

// Ends a ring whose file is gone: requests still deferred are cancelled and
// waiting CQEs are dropped with the memory.
void ring_exit(io_uring_ring_context *ctx)
{
    // Must come before uring_lock is taken: the thread takes uring_lock while it holds sqd->lock,
    // and this call takes sqd->lock, so the opposite order could deadlock.
    io_sq_thread_finish(ctx);
    mutex_lock(&ctx->uring_lock);
    // From here enter answers -ENXIO and the SQ-poll pass skips the ring.
    ctx->dead = true;
    while (!list_empty(&ctx->defer_list)) {
        auto *de = container_of(ctx->defer_list.next, io_defer_entry, list);
        list_del(&de->list);
        io_kiocb *req = de->req;
        kfree(de);
        io_req_complete_failed(req, -ECANCELED);
    }
    if (ctx->link_head) {
        io_kiocb *head = ctx->link_head;
        ctx->link_head = nullptr;
        io_req_complete_failed(head, -ECANCELED);
    }
    io_submit_flush_completions(ctx);
    mutex_unlock(&ctx->uring_lock);
    // Requests that wait for an event, a time or a worker end now; polled
    // ones are reaped.
    io_cancel_ring_requests(ctx, nullptr);
    io_iopoll_reap_all(ctx);
    // Runs with uring_lock released, since task work takes that lock itself.
    io_run_task_work();
    io_uring_drop_tctx_refs(get_current());
    mutex_lock(&ctx->uring_lock);
    io_tctx_remove_ring(ctx);
    mutex_unlock(&ctx->uring_lock);
    // Drops only the creation reference; requests still in flight keep the context until their own
    // puts.
    io_ring_ctx_put(ctx);
}

int io_uring_release(inode *, file *f)
{
    ring_exit(ring_of(f));
    f->private_data = nullptr;
    return 0;
}

int io_uring_mmap(file *f, vm_area_struct *vma)
{
    io_uring_ring_context *ctx = ring_of(f);
    // Widened before the shift, so a 32-bit page offset keeps its high bits.
    const u64 off = (u64)vma->vm_pgoff << PAGE_SHIFT;
    void *ptr;
    unsigned order;
    switch (io_uring_mmap_region(off)) {
    case 0:
        ptr = ctx->rings;
        order = ctx->rings_order;
        break;
    case 1:
        ptr = ctx->sq_sqes;
        order = ctx->sqes_order;
        break;
    default:
        return -EINVAL;
    }
    const unsigned long sz = vma->vm_end - vma->vm_start;
    // The limit is the allocated block, not the bytes in use: with order 1, up to two pages can be
    // mapped. A shorter mapping is fine and still begins at the start of the block.
    if (sz > (PAGE_SIZE << order))
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, page_to_pfn(virt_to_page(ptr)), sz, vma->vm_page_prot);
}

unsigned io_uring_poll(file *f, poll_request *pt)
{
    io_uring_ring_context *ctx = ring_of(f);
    // Queued before the indices are read, so a completion that lands between the test and the
    // sleep still wakes the poller.
    poll_wait(f, &ctx->poll_wait, pt);
    unsigned mask = 0;
    if (!io_sq_full(io_rb_read(ctx->rings, IORING_RB_SQ_TAIL), ctx->cached_sq_head, ctx->sq_entries))
        mask |= POLLOUT | POLLWRNORM;
    // Tested for inequality, which stays right when the 32-bit counters wrap. Overflowed CQEs
    // count as readable although they are not in the ring yet.
    if (READ_ONCE(ctx->cached_cq_tail) != io_rb_read(ctx->rings, IORING_RB_CQ_HEAD) || READ_ONCE(ctx->overflow_pending))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

} // namespace

constexpr file_operations io_uring_fops = {
    .poll = io_uring_poll,
    .mmap = io_uring_mmap,
    .release = io_uring_release,
    .fdinfo_show = io_uring_show_fdinfo,
};

namespace {

// Leaves what it allocated in place on failure; the caller's final put frees it through ctx_free.
int allocate_rings(io_uring_ring_context *ctx, const io_uring_params *p)
{
    size_t size;
    int err = io_uring_ring_bytes(p->sq_entries, p->cq_entries, &size);
    if (err)
        return err;
    ctx->rings = static_cast<u8 *>(ring_pages_alloc(size, &ctx->rings_order));
    if (!ctx->rings)
        return -ENOMEM;
    // The SQ index array follows the CQEs, which take 16 bytes each: with 256 CQ entries it starts
    // 4096 bytes after the first CQE.
    ctx->sq_array = reinterpret_cast<u32 *>(ctx->rings + IORING_RB_CQES + 16 * p->cq_entries);
    // A mask of entries - 1 picks a slot only when the count is a power of two: 8 entries give
    // mask 7, and index 9 lands in slot 1.
    io_rb_write(ctx->rings, IORING_RB_SQ_MASK, p->sq_entries - 1);
    io_rb_write(ctx->rings, IORING_RB_CQ_MASK, p->cq_entries - 1);
    io_rb_write(ctx->rings, IORING_RB_SQ_ENTRIES, p->sq_entries);
    io_rb_write(ctx->rings, IORING_RB_CQ_ENTRIES, p->cq_entries);
    err = io_uring_sqes_bytes(p->sq_entries, &size);
    if (err)
        return err;
    ctx->sq_sqes = static_cast<io_uring_sqe *>(ring_pages_alloc(size, &ctx->sqes_order));
    return ctx->sq_sqes ? 0 : -ENOMEM;
}

io_uring_ring_context *ctx_alloc(const io_uring_params *p)
{
    auto *ctx = static_cast<io_uring_ring_context *>(kzalloc(sizeof(io_uring_ring_context), GFP_KERNEL));
    if (!ctx)
        return nullptr;
    atomic_set(&ctx->refs, 1);
    INIT_WORK(&ctx->fallback_work, io_fallback_work);
    ctx->flags = p->flags;
    mutex_init(&ctx->uring_lock);
    spin_lock_init(&ctx->completion_lock);
    init_waitqueue_head(&ctx->poll_wait);
    init_waitqueue_head(&ctx->cq_wait);
    // A zeroed list head does not read as empty, so the lists must be set up before any failure
    // path can reach ctx_free, which walks overflow_list.
    INIT_LIST_HEAD(&ctx->defer_list);
    INIT_LIST_HEAD(&ctx->iopoll_list);
    INIT_LIST_HEAD(&ctx->free_list);
    INIT_LIST_HEAD(&ctx->locked_free_list);
    INIT_LIST_HEAD(&ctx->compl_reqs);
    INIT_LIST_HEAD(&ctx->overflow_list);
    INIT_LIST_HEAD(&ctx->buffer_groups);
    INIT_LIST_HEAD(&ctx->timeout_list);
    INIT_LIST_HEAD(&ctx->ltimeout_list);
    INIT_LIST_HEAD(&ctx->tctx_list);
    INIT_LIST_HEAD(&ctx->personalities);
    if (!capable(CAP_IPC_LOCK))
        ctx->user = uid_struct_get(current_cred()->user);
    // Pins the mm record but not the address space, so the ring does not keep the program's memory
    // mapped. ctx_free drops it.
    if ((ctx->mm_account = get_current()->mm))
        mmgrab(ctx->mm_account);
    // The kernel masks and bounds indices with these private copies, as the counts in the ring
    // block are writable by the program.
    ctx->sq_entries = p->sq_entries;
    ctx->cq_entries = p->cq_entries;
    return ctx;
}

// Validates wq_fd for an attach without an SQ-poll thread.
int check_attach_fd(u32 fd)
{
    file *f = fget(fd);
    if (!f)
        return -ENXIO;
    const bool ring = io_uring_file_is_ring(f);
    // Nothing of the other ring is kept: the file is only looked at, then released.
    fput(f);
    return ring ? 0 : -EINVAL;
}

long io_uring_create(u32 entries, io_uring_params *p, io_uring_params __user *up)
{
    int err = io_uring_size_rings(entries, p);
    if (err)
        return err;
    io_uring_ring_context *ctx = ctx_alloc(p);
    if (!ctx)
        return -ENOMEM;
    err = allocate_rings(ctx, p);
    if (err)
        goto fail;
    if ((p->flags & IORING_SETUP_ATTACH_WQ) && !(p->flags & IORING_SETUP_SQPOLL)) {
        err = check_attach_fd(p->wq_fd);
        if (err)
            goto fail;
    }
    if (p->flags & IORING_SETUP_SQPOLL) {
        // With flag 0x20 the ring joins the thread of the ring behind wq_fd.
        err = io_uring_add_tctx(ctx);
        if (!err)
            err = io_sq_offload_create(ctx, p);
        if (err)
            goto fail;
    } else if (p->flags & IORING_SETUP_SQ_AFF) {
        // CPU affinity applies to the SQ-poll thread, so asking for it without one is refused.
        err = -EINVAL;
        goto fail;
    }
    io_uring_fill_offsets(p);
    // Done before a descriptor exists, so a bad pointer can still be unwound by the fail path.
    if (_copy_to_user(up, p, sizeof(*p))) {
        err = -EFAULT;
        goto fail;
    }
    {
        // The enclosing block keeps fd and f out of scope at the label, as C++ forbids a goto past
        // their initialisation.
        const int fd = get_unused_fd_flags(open_read_write | open_cloexec);
        if (fd < 0) {
            err = fd;
            goto fail;
        }
        file *f = anon_inode_getfile("[io_uring]", &io_uring_fops, ctx, (int)(open_read_write | open_cloexec));
        if (IS_ERR(f)) {
            put_unused_fd((unsigned)fd);
            err = (int)PTR_ERR(f);
            goto fail;
        }
        // Publishes the ring: another thread may use or close it at once, so ctx is not touched
        // afterwards and no step that can fail follows.
        fd_install((unsigned)fd, f);
        return fd;
    }
fail:
    // Reached from several stages, so the thread is left only if the ring had joined one, and
    // before uring_lock is taken, as in ring_exit.
    if (ctx->sqd)
        io_sq_thread_finish(ctx);
    mutex_lock(&ctx->uring_lock);
    io_tctx_remove_ring(ctx);
    mutex_unlock(&ctx->uring_lock);
    io_ring_ctx_put(ctx);
    return err;
}

} // namespace

// Whoever drops the last reference frees the context. With three requests in flight the count is
// 4; closing the ring leaves 3, and the last of those puts frees it.
void io_ring_ctx_put(io_uring_ring_context *ctx)
{
    if (atomic_dec_and_test(&ctx->refs))
        ctx_free(ctx);
}

bool io_uring_file_is_ring(const file *f) { return f && io_is_ring_file(f); }

long io_uring_setup_syscall(u32 entries, io_uring_params __user *params)
{
    io_uring_params p;
    // Copied once, so the checks and all later steps see the same values even if the program
    // changes its record meanwhile.
    if (_copy_from_user(&p, params, sizeof(p)))
        return -EFAULT;
    const int err = io_uring_params_check(&p);
    if (err)
        return err;
    return io_uring_create(entries, &p, params);
}

static int __init io_uring_init()
{
    // SLAB_PANIC stops the boot on failure, so the result needs no test. There is no constructor:
    // init_req sets up each request taken from the cache.
    io_req_cachep = kmem_cache_create("io_kiocb", sizeof(io_kiocb), 8, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return 0;
}
subsys_startup_call(io_uring_init);
