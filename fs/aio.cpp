// Native asynchronous I/O: a context's completion ring lives in pages of a
// file of the internal "aio" file system, mapped shared into the process;
// requests start reads, writes, syncs and polls without waiting and post
// their completion events into the ring from whatever context ends them.
#include <morvu/aio.h>
#include "aio_internal.h"
#include <morvu/migrate.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/eventfd.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/hrtimer.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mm_util.h>
#include <morvu/mman.h>
#include <morvu/mmap.h>
#include <morvu/mount.h>
#include <morvu/mutex.h>
#include <morvu/page-flags.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/panic.h>
#include <morvu/percpu_refcount.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/time.h>
#include <morvu/uio.h>
#include <morvu/workqueue.h>
#include <morvu/writeback.h>
#include <morvu/completion.h>
#include <morvu/timekeeping.h>
#include <uapi/errno.h>

// Carries requests from submission to their posted events. Setting up a context builds its ring,
// charges its quota to aio_nr and enters it in the address space's table; the ring's mapped
// address is the handle later calls look up. A submission takes a slot and a request with two
// references, and dropping the last one posts the result, which readers then collect. Slots return
// once events are consumed. Teardown goes in stages: the users count covers callers inside a
// context, the reqs count covers requests in flight, and the memory goes after both have ended.
constinit unsigned long aio_nr = 0;
// Ceiling on the max_reqs of live contexts added together, across address spaces. ioctx_alloc
// first compares a single request with it without a lock, as an early refusal, and then checks the
// sum under aio_nr_lock.
constinit unsigned long aio_max_nr = 0x10000;

struct kioctx;

// One address space's contexts, by slot.
struct aio_ctx_table {
    // Lets a replaced table be freed after a grace period, because aio_ctx_lookup walks it under
    // RCU without taking ioctx_lock.
    rcu_callback_node rcu;
    unsigned nr;
    // Indexed by the id kept in the ring header. A null entry is a free slot that the next context
    // may take.
    kioctx *table[];
};

namespace {

constexpr u32 IOCB_AIO_RW = 0x800000;    // the request came through here
constexpr u32 IOCB_EVENTFD = 0x10000;    // signal the event counter at completion
constexpr unsigned AIO_PLUG_THRESHOLD = 2;
constexpr u32 AIO_RING_COMPAT_FEATURES = 1;
constexpr u32 AIO_RING_INCOMPAT_FEATURES = 0;

} // namespace

// A count of contexts whose requests must finish before a waiter goes on.
struct completion_wait {
    // Starts at the number of contexts to wait for. The release of a context's last request takes
    // one off, and the one that reaches zero fires comp.
    atomic_t count;
    completion_event comp;
};

struct aio_kiocb;

namespace {

struct fsync_iocb {
    file *f;
    work_item work;
    bool datasync;
    // A reference on the submitter's credentials, taken in aio_fsync and dropped by aio_fsync_work
    // once the sync has run under them.
    const credentials *creds;
};

struct poll_iocb {
    file *f;
    // Null until the file's poll method registers a queue, and null again after a POLLFREE
    // wake-up. Cancellation and the completion work read null as an order to leave the queue
    // alone.
    wait_queue *head;
    u32 events;
    bool cancelled;
    // True from the queueing of the work until the work finds the wake-up spurious. A wake-up in
    // between sets work_need_resched instead, so the work polls the file once more and no
    // readiness change is lost.
    bool work_scheduled;
    bool work_need_resched;
    wait_entry wait;
    work_item work;
};

} // namespace

struct aio_kiocb {
    // The arms share storage and each begins with the file pointer. __io_submit_one stores it once
    // through ki_filp, the operations read it back through their own arm and iocb_destroy drops it
    // through ki_filp, so the pointer must stay first in every arm.
    union {
        file *ki_filp;
        kiocb rw;
        fsync_iocb fsync;
        poll_iocb poll;
    };
    kioctx *ki_ctx;
    // Runs with ctx_lock held, from io_cancel_syscall and aio_users_released, so it must neither
    // sleep nor take that lock again.
    int (*ki_cancel)(kiocb *);
    // obj and data are filled in at submission, res and res2 by the time the completion drops its
    // reference. The whole record is then copied into the ring.
    io_event_record ki_res;
    // On active_reqs while the request can be cancelled. It must be initialised even for requests
    // that are not, since aio_rw_complete tests it for emptiness and aio_poll_complete_work
    // unlinks it unconditionally.
    list_head ki_list;
    // Starts at two, one for the submitter and one for the completion. An operation can end before
    // its submission has returned, so neither side may free the request alone; the last to drop
    // posts the event.
    atomic_t ki_refcnt;
    eventfd_ctx *ki_eventfd;
};

namespace {

constinit spinlock_t aio_nr_lock = {};
constinit mount *aio_mnt;
constinit kmem_cache *kiocb_cachep;
constinit kmem_cache *kioctx_cachep;

aio_ctx_table *&mm_table(mm_struct *mm) { return mm->ioctx_table; }

int aio_fs_context_init(fs_context *fc)
{
    if (!init_pseudo(fc, AIO_RING_MAGIC))
        return -ENOMEM;
    // The process can write to its ring pages, so they must not become executable through a
    // mapping.
    fc->s_iflags |= SB_I_NOEXEC;
    return 0;
}

fs_type aio_fs = {
    .name = "aio",
    .init_fs_context = aio_fs_context_init,
    .kill_sb = kill_anon_super,
};

aio_ring_header *ring_header(kioctx *ctx) { return static_cast<aio_ring_header *>(page_address(ctx->ring_pages[0])); }

// Undoes aio_setup_ring, also when that stopped half-way: missing pages are skipped and pointers
// are cleared after release. The mapping in the process is not touched here; callers unmap it
// separately.
void aio_ring_free(kioctx *ctx)
{
    if (ctx->aio_ring_file) {
        inode *in = file_inode(ctx->aio_ring_file);
        truncate_inode_pages(in->i_mapping, 0);
        // Page migration finds the context through private_data under this same lock. Clearing it
        // here means that a migration either has finished with the context or sees null and gives
        // up, before the context's memory goes away.
        spin_lock(&in->i_mapping->private_lock);
        in->i_mapping->private_data = nullptr;
        spin_unlock(&in->i_mapping->private_lock);
        fput(ctx->aio_ring_file);
        ctx->aio_ring_file = nullptr;
    }
    for (long i = 0; i < ctx->nr_pages; i++)
        if (ctx->ring_pages[i]) {
            put_page(ctx->ring_pages[i]);
            ctx->ring_pages[i] = nullptr;
        }
    // Small rings use the array inside the context, which must not be passed to kfree; larger ones
    // have an allocated array.
    if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages) {
        kfree(ctx->ring_pages);
        ctx->ring_pages = nullptr;
    }
}

// Runs when the process moves the ring mapping. The handle is the ring's address, so user_id has
// to follow it or later lookups would fail; mmap_base follows so that teardown unmaps the right
// range. A context already marked dead, or one not in the table, refuses the move with -EINVAL.
int aio_ring_remap(vm_area_struct *vma)
{
    file *f = vma->vm_file;
    mm_struct *mm = vma->vm_mm;
    int res = -EINVAL;
    spin_lock(&mm->ioctx_lock);
    rcu_read_lock();
    aio_ctx_table *table = rcu_dereference(mm_table(mm));
    for (unsigned i = 0; table && i < table->nr; i++) {
        kioctx *ctx = rcu_dereference(table->table[i]);
        if (ctx && ctx->aio_ring_file == f) {
            if (!atomic_read(&ctx->dead)) {
                ctx->user_id = ctx->mmap_base = vma->vm_start;
                res = 0;
            }
            break;
        }
    }
    rcu_read_unlock();
    spin_unlock(&mm->ioctx_lock);
    return res;
}

constexpr vm_operations_struct aio_ring_vm_ops = {
    .mremap = aio_ring_remap,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int aio_ring_map(file *, vm_area_struct *vma)
{
    // The ring's size is fixed at set-up, so the mapping may move but not grow past the pages
    // behind it.
    vma->vm_flags |= VM_DONTEXPAND;
    vma->vm_ops = &aio_ring_vm_ops;
    return 0;
}

constexpr file_operations aio_ring_fops = {.mmap = aio_ring_map};

} // namespace

// Compaction may move a ring page: the context's array holds the extra
// reference the generic count check would refuse, and the copy and the
// switch of the array entry happen under the completion lock, so that no
// event lands in the old page once the copy is made. Readers of the ring
// hold ring_lock: a busy ring is tried again later.
int aio_ring_page_migrate(address_space *mapping, page *newpage, page *old, int mode)
{
    // In this mode the caller would copy the page later, outside completion_lock, and an event
    // posted in the meantime would be missing from the copy.
    if (mode == MIGRATE_SYNC_NO_COPY)
        return -EINVAL;
    int rc = 0;
    spin_lock(&mapping->private_lock);
    kioctx *ctx = static_cast<kioctx *>(mapping->private_data);
    if (!ctx) {
        rc = -EINVAL;
    } else if (!mutex_trylock(&ctx->ring_lock)) {
        rc = -EAGAIN;
    } else {
        const unsigned long idx = old->index;
        if (idx >= (unsigned long)ctx->nr_pages) {
            rc = -EINVAL;
        } else if (ctx->ring_pages[idx] != old) {
            rc = -EAGAIN;
        } else {
            get_page(newpage); // the array's reference on the new page
            // The 1 announces the additional reference held by ring_pages, which would otherwise
            // make the page look busy. On failure the old page stays in place and the new page's
            // reference is handed back.
            rc = migrate_page_move_mapping(mapping, newpage, old, 1);
            if (rc) {
                put_page(newpage);
            } else {
                unsigned long flags;
                spin_lock_irqsave(&ctx->completion_lock, flags);
                migrate_page_copy(newpage, old);
                ctx->ring_pages[idx] = newpage;
                spin_unlock_irqrestore(&ctx->completion_lock, flags);
                put_page(old); // and the one it held on the old
            }
        }
        mutex_unlock(&ctx->ring_lock);
    }
    spin_unlock(&mapping->private_lock);
    return rc;
}

namespace {

constexpr address_space_operations aio_ctx_aops = {
    .set_page_dirty = page_set_dirty_plain,
    .migratepage = aio_ring_page_migrate,
};

// Makes the unnamed file whose page cache holds the ring. private_data leads from the mapping back
// to the context for page migration. Errors come back as encoded pointers, to be tested with
// IS_ERR.
file *aio_private_file(kioctx *ctx, loff_t nr_pages)
{
    inode *in = alloc_anon_inode(aio_mnt->mnt_sb);
    if (IS_ERR(in))
        return reinterpret_cast<file *>(in);
    in->i_mapping->a_ops = &aio_ctx_aops;
    in->i_mapping->private_data = ctx;
    in->i_size = PAGE_SIZE * nr_pages;
    file *f = alloc_file_pseudo(in, aio_mnt, "[aio]", open_read_write, &aio_ring_fops);
    // A failed file did not take over the inode, so its reference is dropped here.
    if (IS_ERR(f))
        iput(in);
    return f;
}

// Builds the ring in order: file, page array, pages, mapping, header. Each failure undoes the
// steps before it, so ioctx_alloc must not call aio_ring_free again when this returns an error. It
// sleeps and maps into the current address space.
int aio_setup_ring(kioctx *ctx, unsigned nr_events)
{
    nr_events += 2; // one slot always stays free
    size_t size = sizeof(aio_ring_header) + sizeof(io_event_record) * nr_events;
    long nr_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (nr_pages < 0)
        return -EINVAL;
    // Rounding up to whole pages leaves room for more records than asked for, so the slot count is
    // worked out again from the page space less the header. This larger number becomes nr_events.
    const unsigned nr = (unsigned)((PAGE_SIZE * nr_pages - sizeof(aio_ring_header)) / sizeof(io_event_record));
    file *f = aio_private_file(ctx, nr_pages);
    if (IS_ERR(f)) {
        ctx->aio_ring_file = nullptr;
        return -ENOMEM;
    }
    ctx->aio_ring_file = f;
    ctx->ring_pages = ctx->internal_pages;
    if (nr_pages > (long)AIO_RING_PAGES) {
        ctx->ring_pages = static_cast<page **>(kcalloc((size_t)nr_pages, sizeof(page *), GFP_KERNEL));
        if (!ctx->ring_pages) {
            fput(f);
            ctx->aio_ring_file = nullptr;
            return -ENOMEM;
        }
    }
    for (long i = 0; i < nr_pages; i++) {
        page *pg = pagecache_get_page(f->f_pagecache, (unsigned long)i,
                                      cache_get_lock | cache_get_accessed | cache_get_create,
                                      GFP_HIGHUSER | __GFP_ZERO);
        if (!pg)
            break;
        // The page was zeroed on allocation and has no backing store to be read from, so it is
        // marked valid at once; a later fault then need not try to read it.
        pg->flags |= 1ul << PG_uptodate;
        unlock_page(pg);
        ctx->ring_pages[i] = pg;
    }
    ctx->nr_pages = nr_pages;
    // The loop stops at the first page it cannot get and the array started out zeroed, so a null
    // last entry shows that any of them failed.
    if (unlikely(!ctx->ring_pages[nr_pages - 1])) {
        aio_ring_free(ctx);
        return -ENOMEM;
    }
    ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
    // Shared, so that the process and the kernel see the same pages: the process can read events
    // and advance head without a system call.
    const unsigned long addr = vm_mmap(f, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (IS_ERR_VALUE(addr)) {
        ctx->mmap_size = 0;
        aio_ring_free(ctx);
        return addr == (unsigned long)-EINTR ? -EINTR : -ENOMEM;
    }
    ctx->mmap_base = addr;
    ctx->user_id = ctx->mmap_base;
    ctx->nr_events = nr;
    aio_ring_header *ring = ring_header(ctx);
    ring->nr = nr;
    // No valid slot number yet. Until ioctx_add_table stores the real id, a lookup through this
    // ring finds the id beyond the table's size and fails.
    ring->id = ~0u;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_features = AIO_RING_COMPAT_FEATURES;
    ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->header_length = sizeof(aio_ring_header);
    flush_dcache_page(ctx->ring_pages[0]);
    return 0;
}

// Final release, run from a work item after an RCU grace period: aio_ctx_lookup may still be
// looking at the context under RCU, and freeing the ring needs a context that may sleep.
void aio_ctx_free_work(work_item *work)
{
    kioctx *ctx = container_of(to_rcu_work(work), kioctx, free_rwork);
    aio_ring_free(ctx);
    percpu_ref_exit(&ctx->reqs);
    percpu_ref_exit(&ctx->users);
    kmem_cache_free(kioctx_cachep, ctx);
}

// Runs when the last request reference is gone, after the users count has died. The waiter is told
// first and rq_wait is not touched again, because it lives on the waiter's stack and may vanish as
// soon as complete has run.
void aio_reqs_released(percpu_ref *ref)
{
    kioctx *ctx = container_of(ref, kioctx, reqs);
    if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
        complete(&ctx->rq_wait->comp);
    INIT_RCU_WORK(&ctx->free_rwork, aio_ctx_free_work);
    queue_rcu_work(system_wq, &ctx->free_rwork);
}

// Runs when the last caller has left a killed context, so no new submission can arrive. It asks
// the cancellable requests to end and then lets the reqs count run down; the others are left to
// finish by themselves.
void aio_users_released(percpu_ref *ref)
{
    kioctx *ctx = container_of(ref, kioctx, users);
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    while (!list_empty(&ctx->active_reqs)) {
        aio_kiocb *req = list_first_entry(&ctx->active_reqs, aio_kiocb, ki_list);
        req->ki_cancel(&req->rw);
        list_del_init(&req->ki_list);
    }
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    // Two references go here: the kill drops the initial one and the put drops the one taken in
    // ioctx_alloc. What remains belongs to requests in flight.
    percpu_ref_kill(&ctx->reqs);
    percpu_ref_put(&ctx->reqs);
}

// Puts the context in the first free slot, growing the table when it is full or absent. Sizes go
// 4, 16, 64 and so on. The allocation may sleep, so the lock is dropped around it and the search
// starts over afterwards, since another thread may have changed the table.
int ioctx_add_table(kioctx *ctx, mm_struct *mm)
{
    spin_lock(&mm->ioctx_lock);
    for (;;) {
        aio_ctx_table *table = mm_table(mm);
        if (table) {
            for (unsigned i = 0; i < table->nr; i++) {
                if (!table->table[i]) {
                    ctx->id = i;
                    // Release order, so that a lookup under RCU that sees the pointer also sees
                    // the context's fields as set up before.
                    __atomic_store_n(&table->table[i], ctx, __ATOMIC_RELEASE);
                    spin_unlock(&mm->ioctx_lock);
                    // Written without the lock: the ring is ours until now.
                    ring_header(ctx)->id = ctx->id;
                    return 0;
                }
            }
        }
        const unsigned new_nr = (table ? table->nr : 1) * 4;
        spin_unlock(&mm->ioctx_lock);
        auto *fresh = static_cast<aio_ctx_table *>(
            kzalloc(sizeof(aio_ctx_table) + sizeof(kioctx *) * new_nr, GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        fresh->nr = new_nr;
        spin_lock(&mm->ioctx_lock);
        aio_ctx_table *old = mm_table(mm);
        if (!old) {
            __atomic_store_n(&mm_table(mm), fresh, __ATOMIC_RELEASE);
        } else if (old->nr < new_nr) {
            // Entries are copied before the new table is published, and the old one waits for its
            // RCU readers. If another thread has already installed a table at least as large, the
            // fresh one is thrown away and the loop tries again.
            memcpy(fresh->table, old->table, old->nr * sizeof(kioctx *));
            __atomic_store_n(&mm_table(mm), fresh, __ATOMIC_RELEASE);
            call_rcu(&old->rcu, [](rcu_callback_node *r) { kfree(container_of(r, aio_ctx_table, rcu)); });
        } else {
            kfree(fresh);
        }
    }
}

// Gives quota back. If the subtraction would wrap below zero, the total is set to 0 with a
// warning, because a huge wrapped value would block every later set-up.
void aio_nr_sub(unsigned nr)
{
    spin_lock(&aio_nr_lock);
    if (WARN_ON(aio_nr - nr > aio_nr))
        aio_nr = 0;
    else
        aio_nr -= nr;
    spin_unlock(&aio_nr_lock);
}

// Starts teardown, once per context: the exchange on dead lets one caller through and others get
// -EINVAL. It does not wait; a caller that wants to passes a completion_wait and sleeps on it
// after dropping its own users reference.
int aio_ctx_kill(mm_struct *mm, kioctx *ctx, completion_wait *wait)
{
    if (atomic_xchg(&ctx->dead, 1))
        return -EINVAL;
    spin_lock(&mm->ioctx_lock);
    aio_ctx_table *table = mm_table(mm);
    WARN_ON(ctx != table->table[ctx->id]);
    table->table[ctx->id] = nullptr;
    spin_unlock(&mm->ioctx_lock);
    // Sleepers in io_getevents see the context gone.
    wake_up_all(&ctx->wait);
    aio_nr_sub(ctx->max_reqs);
    if (ctx->mmap_size)
        (void)vm_munmap(ctx->mmap_base, ctx->mmap_size);
    // Must be set before the kill. If no caller is inside, the kill can run the whole release
    // chain at once, and aio_reqs_released reads rq_wait.
    ctx->rq_wait = wait;
    percpu_ref_kill(&ctx->users);
    return 0;
}

// Creates a context and returns it with an additional users reference for the caller, or an
// encoded error. For nr_events of 1, max_reqs stays 1 for the quota, while the ring is sized for 4
// * 2 = 8 events before aio_setup_ring adds its own two.
kioctx *ioctx_alloc(unsigned nr_events)
{
    mm_struct *mm = get_current()->mm;
    const unsigned max_reqs = nr_events;
    // Twice as many slots, so that slots parked in caches do not starve the caller.
    nr_events = (nr_events > 4 ? nr_events : 4) * 2;
    if (nr_events > 0x10000000u / sizeof(io_event_record))
        return static_cast<kioctx *>(ERR_PTR(-EINVAL));
    if (!nr_events || (unsigned long)max_reqs > READ_ONCE(aio_max_nr))
        return static_cast<kioctx *>(ERR_PTR(-EAGAIN));
    auto *ctx = static_cast<kioctx *>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
    if (!ctx)
        return static_cast<kioctx *>(ERR_PTR(-ENOMEM));
    ctx->max_reqs = max_reqs;
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->completion_lock);
    mutex_init(&ctx->ring_lock);
    // Held until set-up ends, against page migration.
    mutex_lock(&ctx->ring_lock);
    init_waitqueue_head(&ctx->wait);
    INIT_LIST_HEAD(&ctx->active_reqs);
    int err = -ENOMEM;
    if (percpu_ref_init(&ctx->users, aio_users_released, 0, GFP_KERNEL))
        goto err;
    if (percpu_ref_init(&ctx->reqs, aio_reqs_released, 0, GFP_KERNEL))
        goto err_users;
    err = aio_setup_ring(ctx, nr_events);
    if (err < 0)
        goto err_reqs;
    // One slot less than the ring holds, since a full ring would have head equal to tail and look
    // empty. With 128 slots, 127 are available and a batch is 127 / 4 = 31.
    atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
    ctx->req_batch = (ctx->nr_events - 1) / 4;
    if (ctx->req_batch < 1)
        ctx->req_batch = 1;
    spin_lock(&aio_nr_lock);
    // The second comparison catches a sum that wrapped round and would pass the first.
    if (aio_nr + ctx->max_reqs > aio_max_nr || aio_nr + ctx->max_reqs < aio_nr) {
        spin_unlock(&aio_nr_lock);
        err = -EAGAIN;
        goto err_ctx;
    }
    aio_nr += ctx->max_reqs;
    spin_unlock(&aio_nr_lock);
    percpu_ref_get(&ctx->users); // io_setup drops it
    percpu_ref_get(&ctx->reqs);  // dropped when the users count dies
    err = ioctx_add_table(ctx, mm);
    if (err)
        goto err_cleanup;
    mutex_unlock(&ctx->ring_lock);
    return ctx;
// The labels undo the steps in reverse and fall through from one to the next, so a new set-up step
// needs its label at the matching place.
err_cleanup:
    aio_nr_sub(ctx->max_reqs);
err_ctx:
    atomic_set(&ctx->dead, 1);
    if (ctx->mmap_size)
        (void)vm_munmap(ctx->mmap_base, ctx->mmap_size);
    aio_ring_free(ctx);
err_reqs:
    mutex_unlock(&ctx->ring_lock);
    percpu_ref_exit(&ctx->reqs);
err_users:
    percpu_ref_exit(&ctx->users);
err:
    if (mutex_is_locked(&ctx->ring_lock))
        mutex_unlock(&ctx->ring_lock);
    kmem_cache_free(kioctx_cachep, ctx);
    return static_cast<kioctx *>(ERR_PTR(err));
}

// Turns a handle into a context with a users reference, which the caller must drop, or null. The
// handle is a user address: the id is read from the ring header there, which the process can
// overwrite. So the id is checked against the table's size and the context found must have exactly
// this address as user_id.
kioctx *aio_ctx_lookup(unsigned long ctx_id)
{
    auto __user *ring = reinterpret_cast<aio_ring_header __user *>(ctx_id);
    mm_struct *mm = get_current()->mm;
    u32 id;
    if (_copy_from_user(&id, &ring->id, sizeof(id)))
        return nullptr;
    kioctx *ret = nullptr;
    rcu_read_lock();
    aio_ctx_table *table = rcu_dereference(mm_table(mm));
    if (table && id < table->nr) {
        kioctx *ctx = rcu_dereference(table->table[id]);
        // Fails once the count has been killed, so a context under teardown gains no new callers.
        if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
            ret = ctx;
    }
    rcu_read_unlock();
    return ret;
}

// Gives back the slots of events the reader consumed, once more than one
// completion has been posted since the last time.
void refill_reqs_available(kioctx *ctx, unsigned head, unsigned tail)
{
    // head comes from memory the process can write, hence the reduction to a valid slot. With 128
    // slots, head 126 and tail 1, the ring holds 128 - 125 = 3 events; if completed_events is 5,
    // two were consumed and two slots go back.
    head %= ctx->nr_events;
    unsigned events_in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    if (ctx->completed_events <= events_in_ring)
        return;
    const unsigned completed = ctx->completed_events - events_in_ring;
    ctx->completed_events -= completed;
    ctx->cpu_slots += completed;
    while (ctx->cpu_slots >= ctx->req_batch * 2) {
        ctx->cpu_slots -= ctx->req_batch;
        atomic_add((int)ctx->req_batch, &ctx->reqs_available);
    }
}

// Called when a submission finds no slots. Consuming events, by aio_ring_read_events or by the
// process itself, just moves head, so freed slots are noticed here or at the next completion.
// completion_lock protects completed_events and tail.
void user_refill_reqs_available(kioctx *ctx)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->completion_lock, flags);
    if (ctx->completed_events)
        refill_reqs_available(ctx, ring_header(ctx)->head, ctx->tail);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
}

// Takes one slot from the local stock in cpu_slots, fetching a whole batch from reqs_available
// when it is empty. With 127 available and batches of 31, four batches can be taken; the 3 left
// over are less than a batch, so a fifth attempt returns false.
bool aio_slot_get(kioctx *ctx)
{
    irq_save_guard irq;
    if (!ctx->cpu_slots) {
        int avail = atomic_read(&ctx->reqs_available);
        for (;;) {
            if (avail < (int)ctx->req_batch)
                return false;
            const int seen = atomic_cmpxchg(&ctx->reqs_available, avail, avail - (int)ctx->req_batch);
            if (seen == avail)
                break;
            // The exchange failed because the counter changed, and it returned the current value,
            // so the next round starts from that.
            avail = seen;
        }
        ctx->cpu_slots += ctx->req_batch;
    }
    ctx->cpu_slots--;
    return true;
}

// Returns slots to the local stock and passes on whole batches from two batches up: with a batch
// of 31, a stock of 62 moves 31 to the shared counter and keeps 31. Interrupts are off because
// completions adjust the same stock.
void aio_slot_put(kioctx *ctx, unsigned nr)
{
    irq_save_guard irq;
    ctx->cpu_slots += nr;
    while (ctx->cpu_slots >= ctx->req_batch * 2) {
        ctx->cpu_slots -= ctx->req_batch;
        atomic_add((int)ctx->req_batch, &ctx->reqs_available);
    }
}

// Allocates a request, claims its slot and takes a reqs reference, which keeps the context alive
// after the submitter has left. Null means that either memory or slots ran out. The file pointer
// is left unset; io_submit_one clears it.
aio_kiocb *aio_get_req(kioctx *ctx)
{
    auto *req = static_cast<aio_kiocb *>(kmem_cache_alloc(kiocb_cachep, GFP_KERNEL));
    if (unlikely(!req))
        return nullptr;
    if (unlikely(!aio_slot_get(ctx))) {
        user_refill_reqs_available(ctx);
        if (!aio_slot_get(ctx)) {
            kmem_cache_free(kiocb_cachep, req);
            return nullptr;
        }
    }
    percpu_ref_get(&ctx->reqs);
    req->ki_ctx = ctx;
    INIT_LIST_HEAD(&req->ki_list);
    atomic_set(&req->ki_refcnt, 2);
    req->ki_eventfd = nullptr;
    req->ki_cancel = nullptr;
    return req;
}

// Posts the finished event. tail is kept in the context, since the copy in the ring can be
// overwritten by the process; completion_lock serialises completions from different contexts. In a
// ring of 128 slots, tail 127 fills slot 127 and wraps to 0.
void aio_ring_complete(kioctx *ctx, aio_kiocb *iocb)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->completion_lock, flags);
    unsigned tail = ctx->tail;
    unsigned pos = tail + 1;
    if (++tail >= ctx->nr_events)
        tail = 0;
    unsigned pg, idx;
    aio_ring_slot(pos - 1, &pg, &idx);
    auto *events = static_cast<io_event_record *>(page_address(ctx->ring_pages[pg]));
    // The record goes in before the tail that announces it; a reader seeing the new tail first
    // would copy out a stale slot.
    events[idx] = iocb->ki_res;
    flush_dcache_page(ctx->ring_pages[pg]);
    ctx->tail = tail;
    aio_ring_header *ring = ring_header(ctx);
    const unsigned head = ring->head;
    ring->tail = tail;
    flush_dcache_page(ctx->ring_pages[0]);
    ctx->completed_events++;
    if (ctx->completed_events > 1)
        refill_reqs_available(ctx, head, tail);
    spin_unlock_irqrestore(&ctx->completion_lock, flags);
    // The counter is signalled and sleepers are woken after the tail has moved, so whoever is
    // woken finds the event in the ring.
    if (iocb->ki_eventfd)
        (void)eventfd_signal(iocb->ki_eventfd, 1);
    if (waitqueue_active(&ctx->wait))
        wake_up(&ctx->wait);
}

// Releases what the request holds without posting an event. The context reference goes before the
// request is freed, because the pointer to the context is inside the request.
void iocb_destroy(aio_kiocb *iocb)
{
    if (iocb->ki_eventfd)
        eventfd_ctx_put(iocb->ki_eventfd);
    if (iocb->ki_filp)
        fput(iocb->ki_filp);
    percpu_ref_put(&iocb->ki_ctx->reqs);
    kmem_cache_free(kiocb_cachep, iocb);
}

// Drops one reference. The last one posts the event, so results must be stored in ki_res before
// the completing side calls this.
void iocb_put(aio_kiocb *iocb)
{
    if (atomic_dec_and_test(&iocb->ki_refcnt)) {
        aio_ring_complete(iocb->ki_ctx, iocb);
        iocb_destroy(iocb);
    }
}

// Called by the file's implementation when a read or write ends, possibly while the submission is
// still running. The request leaves active_reqs first, so that io_cancel_syscall cannot find it
// once it may be freed.
void aio_rw_complete(kiocb *kio, long res, long res2)
{
    aio_kiocb *iocb = container_of(kio, aio_kiocb, rw);
    if (!list_empty(&iocb->ki_list)) {
        kioctx *ctx = iocb->ki_ctx;
        unsigned long flags;
        spin_lock_irqsave(&ctx->ctx_lock, flags);
        list_del(&iocb->ki_list);
        spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    }
    if (kio->ki_flags & iocb_write) {
        inode *in = file_inode(kio->ki_filp);
        if (S_ISREG(in->i_mode))
            sb_end_write(in->i_sb);
    }
    iocb->ki_res.res = res;
    iocb->ki_res.res2 = res2;
    iocb_put(iocb);
}

// Fills the kiocb from the user's record and the file's open flags: a file opened for append or
// direct access, or on a synchronous file system, gets the matching behaviour for this request
// too. Flags requested for this one operation are applied on top and may be refused.
int aio_prep_rw(kiocb *req, const iocb_record *iocb)
{
    req->ki_complete = aio_rw_complete;
    req->private_data = nullptr;
    req->ki_pos = iocb->aio_offset;
    file *f = req->ki_filp;
    inode *in = file_inode(f);
    u32 flags = 0;
    if (f->f_oflags & open_append)
        flags |= iocb_append;
    if (f->f_oflags & open_direct)
        flags |= iocb_direct;
    if ((f->f_oflags & open_dsync) || (in->i_flags & IFL_SYNC) || (in->i_sb->s_flags & SB_SYNCHRONOUS))
        flags |= iocb_data_sync;
    if (f->f_oflags & open_sync_full)
        flags |= iocb_sync;
    req->ki_flags = flags | IOCB_AIO_RW;
    if (iocb->aio_flags & IOCB_FLAG_RESFD)
        req->ki_flags |= IOCB_EVENTFD;
    req->ki_hint = (u16)f->f_write_hint;
    // No I/O-priority classes here: a requested one is accepted as given.
    req->ki_ioprio = (iocb->aio_flags & IOCB_FLAG_IOPRIO) ? (u16)iocb->aio_reqprio : 0;
    int ret = kiocb_set_rw_flags(req, iocb->aio_rw_flags);
    if (unlikely(ret))
        return ret;
    // Completion is reported through the ring and nobody polls for it, so the request must not be
    // marked for polling.
    req->ki_flags &= ~iocb_high_priority;
    return 0;
}

// Describes the user's buffer to iter. For the vectored form aio_nbytes counts the vectors, and
// the 8 must match the inline array in the callers. A single range needs no vector array, so
// iovec_p becomes null; the callers pass it to kfree, which must not get their stack array.
ssize_t aio_setup_rw(int rw, const iocb_record *iocb, iovec **iovec_p, bool vectored, iov_iter *iter)
{
    void __user *buf = reinterpret_cast<void __user *>((uintptr_t)iocb->aio_buf);
    const size_t len = (size_t)iocb->aio_nbytes;
    if (!vectored) {
        ssize_t ret = import_single_range(rw, buf, len, *iovec_p, iter);
        *iovec_p = nullptr;
        return ret;
    }
    return import_iovec(rw, static_cast<const iovec __user *>(buf), (unsigned)len, 8, iovec_p, iter);
}

// Sorts out the result of starting an operation. -EIOCBQUEUED means that ki_complete will be
// called later; everything else, errors included, is completed here. A read that fails with -EIO
// thus counts as submitted, and the error shows up in its event.
void aio_rw_done(kiocb *req, ssize_t ret)
{
    switch (ret) {
    case -EIOCBQUEUED:
        break;
    case -ERESTARTSYS:
    case -ERESTARTNOINTR:
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK:
        // An interrupted request is not restarted: it completes with -EINTR.
        ret = -EINTR;
        [[fallthrough]];
    default:
        req->ki_complete(req, (long)ret, 0);
    }
}

// A non-zero return means that the operation was not started, and io_submit_one then discards the
// request. Once read_iter has been called the return is 0 and the outcome goes to the event.
int aio_read(kiocb *req, const iocb_record *iocb, bool vectored)
{
    iovec inline_vecs[8], *iov = inline_vecs;
    iov_iter iter;
    int ret = aio_prep_rw(req, iocb);
    if (ret)
        return ret;
    file *f = req->ki_filp;
    if (unlikely(!(f->f_modebits & fm_read)))
        return -EBADF;
    if (unlikely(!f->f_ops->read_iter))
        return -EINVAL;
    ssize_t r = aio_setup_rw(ITER_DEST, iocb, &iov, vectored, &iter);
    if (r < 0)
        return (int)r;
    ret = rw_range_check(rw_read, f, &req->ki_pos, iov_iter_count(&iter));
    if (!ret)
        aio_rw_done(req, f->f_ops->read_iter(req, &iter));
    kfree(iov);
    return ret;
}

int aio_write(kiocb *req, const iocb_record *iocb, bool vectored)
{
    iovec inline_vecs[8], *iov = inline_vecs;
    iov_iter iter;
    int ret = aio_prep_rw(req, iocb);
    if (ret)
        return ret;
    file *f = req->ki_filp;
    if (unlikely(!(f->f_modebits & fm_write)))
        return -EBADF;
    if (unlikely(!f->f_ops->write_iter))
        return -EINVAL;
    ssize_t r = aio_setup_rw(ITER_SOURCE, iocb, &iov, vectored, &iter);
    if (r < 0)
        return (int)r;
    ret = rw_range_check(rw_write, f, &req->ki_pos, iov_iter_count(&iter));
    if (!ret) {
        inode *in = file_inode(f);
        // Freeze protection, released at completion.
        if (S_ISREG(in->i_mode))
            sb_start_write(in->i_sb);
        // Tells aio_rw_complete to release the freeze protection. It is set before write_iter
        // because the completion may run inside that call.
        req->ki_flags |= iocb_write;
        aio_rw_done(req, f->f_ops->write_iter(req, &iter));
    }
    kfree(iov);
    return ret;
}

// Syncing sleeps, so it runs here on a worker thread, under the submitter's credentials rather
// than the worker's. The result, 0 or an error, becomes the event's res.
void aio_fsync_work(work_item *work)
{
    aio_kiocb *iocb = container_of(work, aio_kiocb, fsync.work);
    const credentials *old = override_creds(iocb->fsync.creds);
    iocb->ki_res.res = vfs_fsync(iocb->fsync.f, iocb->fsync.datasync);
    revert_creds(old);
    put_cred(iocb->fsync.creds);
    iocb_put(iocb);
}

// Fields that mean nothing to a sync must be zero. After queue_work the work may already have run
// and dropped its reference, so nothing in the request is changed after it.
int aio_fsync(fsync_iocb *req, const iocb_record *iocb, bool datasync)
{
    if (unlikely(iocb->aio_buf || iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags))
        return -EINVAL;
    if (unlikely(!req->f->f_ops->fsync))
        return -EINVAL;
    req->creds = prepare_creds();
    if (!req->creds)
        return -ENOMEM;
    req->datasync = datasync;
    INIT_WORK(&req->work, aio_fsync_work);
    queue_work(system_wq, &req->work);
    return 0;
}

void aio_poll_complete_work(work_item *work);

// Marks the poll as cancelled and has the work finish it, since the caller holds ctx_lock, which
// the completion needs. The work then skips the file and posts an event with res 0. If it was
// already queued, it sees the mark when it runs.
int aio_poll_cancel(kiocb *kio)
{
    aio_kiocb *aiocb = container_of(kio, aio_kiocb, rw);
    poll_iocb *req = &aiocb->poll;
    wait_queue *head = __atomic_load_n(&req->head, __ATOMIC_ACQUIRE);
    if (head) {
        irq_save_guard irq;
        WRITE_ONCE(req->cancelled, true);
        if (!req->work_scheduled) {
            queue_work(system_wq, &aiocb->poll.work);
            req->work_scheduled = true;
        }
    }
    return 0;
}

void aio_poll_put_work(work_item *work)
{
    poll_iocb *req = container_of(work, poll_iocb, work);
    aio_kiocb *iocb = container_of(req, aio_kiocb, poll);
    iocb_put(iocb);
}

// Asks the file again, as a wake-up only hints at readiness. With a ready event or a cancellation
// the request leaves both lists and completes; otherwise it stays on the wait queue for the next
// wake-up. The null callback in pt keeps this poll from registering a second time.
void aio_poll_complete_work(work_item *work)
{
    poll_iocb *req = container_of(work, poll_iocb, work);
    aio_kiocb *iocb = container_of(req, aio_kiocb, poll);
    kioctx *ctx = iocb->ki_ctx;
    u32 mask = 0;
    if (!READ_ONCE(req->cancelled)) {
        poll_request pt = {nullptr, req->events};
        mask = (req->f->f_ops->poll ? req->f->f_ops->poll(req->f, &pt) : DEFAULT_POLLMASK) & req->events;
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&ctx->ctx_lock, flags);
        if (req->head) {
            irq_save_guard irq;
            if (!mask && !READ_ONCE(req->cancelled)) {
                // Spurious: wait for the next wake-up, or run again when asked.
                if (req->work_need_resched) {
                    queue_work(system_wq, &req->work);
                    req->work_need_resched = false;
                } else {
                    req->work_scheduled = false;
                }
                spin_unlock_irqrestore(&ctx->ctx_lock, flags);
                return;
            }
            list_del_init(&req->wait.link);
        }
        // The canceller may have unlinked the request before this runs; that used list_del_init,
        // so unlinking it again does no harm.
        list_del_init(&iocb->ki_list);
        iocb->ki_res.res = mask & POLL_USER_EVENTS;
        spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    }
    iocb_put(iocb);
}

// Runs inside the wake-up of the file's queue, where sleeping is not possible. A wake-up that
// names its events and has no work pending can complete at once; one with an empty mask says
// nothing about readiness and goes to the work, which polls the file.
int aio_poll_wake_cb(wait_entry *wait, unsigned, int, void *key)
{
    poll_iocb *req = container_of(wait, poll_iocb, wait);
    aio_kiocb *iocb = container_of(req, aio_kiocb, poll);
    const u32 mask = (u32)reinterpret_cast<uintptr_t>(key);
    // For a request that was not asked for.
    if (mask && !(mask & req->events))
        return 0;
    if (mask && !req->work_scheduled) {
        // Complete inline.
        kioctx *ctx = iocb->ki_ctx;
        list_del_init(&req->wait.link);
        list_del(&iocb->ki_list);
        iocb->ki_res.res = mask & POLL_USER_EVENTS;
        if (iocb->ki_eventfd && eventfd_wake_depth) {
            // Signalling the counter from inside its own wake-up would recurse.
            INIT_WORK(&req->work, aio_poll_put_work);
            // The work item is free for this use, since work_scheduled is false on this path. The
            // put then happens on a worker, outside the counter's wake-up.
            queue_work(system_wq, &req->work);
        } else {
            iocb_put(iocb);
        }
        (void)ctx;
    } else {
        if (req->work_scheduled)
            req->work_need_resched = true;
        else {
            queue_work(system_wq, &req->work);
            req->work_scheduled = true;
        }
    }
    if (mask & POLLFREE) {
        WRITE_ONCE(req->cancelled, true);
        list_del_init(&req->wait.link);
        __atomic_store_n(&req->head, nullptr, __ATOMIC_RELEASE);
    }
    return 1;
}

// Passed to the file's poll method as a plain poll_request. aio_poll_queue gets back from pt to
// the whole structure and records there what became of the registration.
struct aio_poll_table {
    poll_request pt;
    aio_kiocb *iocb;
    bool queued;
    int error;
};

// Called by the file's poll method to register the request. There is room for one wait entry, so a
// file that registers with a second queue makes the request fail with -EINVAL, unless an event is
// ready already.
void aio_poll_queue(file *, wait_queue *head, poll_request *p)
{
    aio_poll_table *pt = container_of(p, aio_poll_table, pt);
    // One queue only.
    if (unlikely(pt->queued)) {
        pt->error = -EINVAL;
        return;
    }
    pt->queued = true;
    pt->error = 0;
    pt->iocb->poll.head = head;
    add_wait_queue(head, &pt->iocb->poll.wait);
}

int aio_poll(aio_kiocb *aiocb, const iocb_record *iocb)
{
    kioctx *ctx = aiocb->ki_ctx;
    poll_iocb *req = &aiocb->poll;
    // The event mask travels in aio_buf and must fit in 16 bits: 0x10001 is cut to 0x0001, differs
    // from the original and is refused.
    if ((u16)iocb->aio_buf != iocb->aio_buf || iocb->aio_rw_flags)
        return -EINVAL;
    if (iocb->aio_offset || iocb->aio_nbytes)
        return -EINVAL;
    INIT_WORK(&req->work, aio_poll_complete_work);
    req->events = ((u32)iocb->aio_buf & POLL_USER_EVENTS) | POLLERR | POLLHUP;
    req->head = nullptr;
    req->cancelled = false;
    req->work_scheduled = false;
    req->work_need_resched = false;
    // error starts as -EINVAL so that a file whose poll registers no queue and has nothing ready
    // is refused; such a request could not be woken. aio_poll_queue clears it.
    aio_poll_table apt = {{aio_poll_queue, req->events}, aiocb, false, -EINVAL};
    req->wait.flags = 0;
    req->wait.task = nullptr;
    req->wait.callback = aio_poll_wake_cb;
    INIT_LIST_HEAD(&req->wait.link);
    u32 mask = (req->f->f_ops->poll ? req->f->f_ops->poll(req->f, &apt.pt) : DEFAULT_POLLMASK) & req->events;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    if (likely(apt.queued)) {
        // Wake-ups can arrive as soon as the file's poll has registered the entry. If the entry is
        // gone or the work is queued, the completion belongs to that side, and mask is cleared so
        // that the event is not posted twice.
        bool on_queue = wait_entry_queued(&req->wait);
        if (!on_queue || req->work_scheduled) {
            // Completed inline or its work is already under way.
            if (apt.error)
                req->cancelled = true;
            apt.error = 0;
            mask = 0;
        }
        if (mask || apt.error) {
            list_del_init(&req->wait.link);
        } else if (on_queue) {
            // From here the request can be found by io_cancel_syscall and by context teardown. The
            // lock is still held, so neither can see it before ki_cancel is set.
            list_add_tail(&aiocb->ki_list, &ctx->active_reqs);
            aiocb->ki_cancel = aio_poll_cancel;
        }
    }
    if (mask) {
        aiocb->ki_res.res = mask;
        apt.error = 0;
    }
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    // Ready straight away: this drops the completion's reference, while the submitter's still
    // keeps the request alive until io_submit_one lets go.
    if (mask)
        iocb_put(aiocb);
    return apt.error;
}

int __io_submit_one(kioctx *, const iocb_record *iocb, iocb_record __user *user_iocb, aio_kiocb *req)
{
    req->ki_filp = fget(iocb->aio_fildes);
    if (unlikely(!req->ki_filp))
        return -EBADF;
    if (iocb->aio_flags & IOCB_FLAG_RESFD) {
        eventfd_ctx *ev = eventfd_ctx_fdget((int)iocb->aio_resfd);
        // ki_eventfd is set only after this check, so that iocb_destroy does not try to release an
        // error pointer.
        if (IS_ERR(ev))
            return (int)PTR_ERR(ev);
        req->ki_eventfd = ev;
    }
    const u32 key = 0;
    // io_cancel_syscall later insists on finding this zero in the user's record.
    if (unlikely(_copy_to_user(&user_iocb->aio_key, &key, sizeof(key))))
        return -EFAULT;
    // The user's address of the record identifies the request, both in the event and when
    // io_cancel_syscall looks for it.
    req->ki_res.obj = (u64)(uintptr_t)user_iocb;
    req->ki_res.data = iocb->aio_data;
    req->ki_res.res = 0;
    req->ki_res.res2 = 0;
    switch (iocb->aio_lio_opcode) {
    case IOCB_CMD_PREAD:
        return aio_read(&req->rw, iocb, false);
    case IOCB_CMD_PWRITE:
        return aio_write(&req->rw, iocb, false);
    case IOCB_CMD_PREADV:
        return aio_read(&req->rw, iocb, true);
    case IOCB_CMD_PWRITEV:
        return aio_write(&req->rw, iocb, true);
    case IOCB_CMD_FSYNC:
        return aio_fsync(&req->fsync, iocb, false);
    case IOCB_CMD_FDSYNC:
        return aio_fsync(&req->fsync, iocb, true);
    case IOCB_CMD_POLL:
        return aio_poll(req, iocb);
    default:
        return -EINVAL;
    }
}

// Works on a private copy of the record, so the process cannot change it after the checks. Returns
// 0 once the operation has started, even if it has ended already.
int io_submit_one(kioctx *ctx, iocb_record __user *user_iocb)
{
    iocb_record iocb;
    if (unlikely(_copy_from_user(&iocb, user_iocb, sizeof(iocb))))
        return -EFAULT;
    int err = aio_iocb_check(&iocb);
    if (err)
        return err;
    aio_kiocb *req = aio_get_req(ctx);
    if (unlikely(!req))
        return -EAGAIN;
    req->ki_filp = nullptr;
    err = __io_submit_one(ctx, &iocb, user_iocb, req);
    // Done with the submitter's reference.
    iocb_put(req);
    if (unlikely(err)) {
        // An operation that failed to start will not drop its own reference: the put above went
        // from 2 to 1 without an event, so the request is destroyed directly. Its slot goes back
        // by hand, as no event will be consumed to free it.
        iocb_destroy(req);
        aio_slot_put(ctx, 1);
    }
    return err;
}

// Copies events from the ring: done when it is enough or an error came.
bool aio_ring_read_events(kioctx *ctx, long min_nr, long nr, io_event_record __user *event, long *i)
{
    long ret = 0;
    // Keeps readers from taking the same events and keeps page migration off the ring during the
    // copy.
    mutex_lock(&ctx->ring_lock);
    aio_ring_header *ring = ring_header(ctx);
    unsigned head = ring->head, tail = ring->tail;
    nr -= *i;
    if (head != tail) {
        // Both values were read from pages the process can write to, so they are brought into
        // range before they are used as slot numbers.
        head %= ctx->nr_events;
        tail %= ctx->nr_events;
        while (ret < nr) {
            const long avail = aio_ring_next_run(head, tail, ctx->nr_events, (unsigned long)(nr - ret));
            if (!avail)
                break;
            unsigned pg, idx;
            aio_ring_slot(head, &pg, &idx);
            auto *ev = static_cast<io_event_record *>(page_address(ctx->ring_pages[pg])) + idx;
            if (_copy_to_user(event + *i + ret, ev, sizeof(*ev) * (size_t)avail)) {
                // head is not stored after a fault, so events copied earlier in this call remain
                // in the ring and are delivered again later.
                ret = -EFAULT;
                break;
            }
            ret += avail;
            head = (unsigned)((head + (unsigned)avail) % ctx->nr_events);
        }
        if (ret > 0) {
            ring->head = head;
            flush_dcache_page(ctx->ring_pages[0]);
        }
    }
    mutex_unlock(&ctx->ring_lock);
    if (ret > 0)
        *i += ret;
    // A dead context ends the wait. Events already collected still count: with *i at 3 the caller
    // gets 3, and with *i at 0 it gets -EINVAL.
    if (unlikely(atomic_read(&ctx->dead)))
        ret = -EINVAL;
    if (!*i)
        *i = ret;
    return ret < 0 || *i >= min_nr;
}

// Sleeps until min_nr events are collected, the time is up, a signal arrives or the context dies,
// and returns the events so far. A zero timeout looks at the ring once without sleeping.
long read_events(kioctx *ctx, long min_nr, long nr, io_event_record __user *event, const timespec64 *timeout)
{
    long ret = 0;
    if (timeout && !timeout->tv_sec && !timeout->tv_nsec) {
        aio_ring_read_events(ctx, min_nr, nr, event, &ret);
        return ret;
    }
    ktime_t expires = 0, *to = nullptr;
    // Longer timeouts would overflow a signed 64-bit count of nanoseconds, so they are treated
    // like no timeout: to stays null.
    if (timeout && timeout->tv_sec < 9223372036ll) {
        expires = ktime_get() + timespec64_to_ktime(*timeout);
        to = &expires;
    }
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        // Joins the queue before looking at the ring, so that an event posted between the look and
        // the sleep still wakes this task.
        prepare_to_wait(&ctx->wait, &w, TASK_INTERRUPTIBLE);
        if (aio_ring_read_events(ctx, min_nr, nr, event, &ret))
            break;
        if (signal_pending(get_current()))
            break;
        if (!schedule_hrtimeout_range(to, get_current()->timer_slack_ns, HRM_ABS))
            break;
    }
    finish_wait(&ctx->wait, &w);
    return ret;
}

// Holds the users reference during the whole wait, so the context stays valid while the task
// sleeps. Teardown cannot finish before it is dropped, which is why aio_ctx_kill wakes the
// sleepers.
long do_io_getevents(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events, timespec64 *ts)
{
    kioctx *ioctx = aio_ctx_lookup(ctx_id);
    long ret = -EINVAL;
    if (likely(ioctx)) {
        if (likely(min_nr <= nr && min_nr >= 0))
            ret = read_events(ioctx, min_nr, nr, events, ts);
        percpu_ref_put(&ioctx->users);
    }
    return ret;
}

long read_timeout(const void __user *timeout, bool time64, timespec64 *ts, timespec64 **tsp)
{
    *tsp = nullptr;
    if (!timeout)
        return 0;
    int err = time64 ? get_timespec64(ts, static_cast<const kernel_timespec __user *>(timeout))
                     : get_old_timespec32(ts, static_cast<const old_timespec32 __user *>(timeout));
    if (err)
        return -EFAULT;
    *tsp = ts;
    return 0;
}

long do_pgetevents(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events,
                   const void __user *timeout, const void __user *usig, bool time64)
{
    timespec64 ts, *tsp;
    if (read_timeout(timeout, time64, &ts, &tsp))
        return -EFAULT;
    struct {
        u32 sigmask;
        u32 sigsetsize;
    } ksig = {0, 0};
    if (usig && _copy_from_user(&ksig, usig, sizeof(ksig)))
        return -EFAULT;
    int err = user_sigmask_install(reinterpret_cast<const sigset64 __user *>((uintptr_t)ksig.sigmask),
                                   ksig.sigsetsize);
    if (err)
        return err;
    long ret = do_io_getevents(ctx_id, min_nr, nr, events, tsp);
    task_struct *t = get_current();
    const bool interrupted = signal_pending(t);
    // Without a signal the old mask is put back here. With one pending the flag stays set, so that
    // the signal is handled under the temporary mask and the old one is restored after that.
    if (!interrupted && (t->local_flags & TLF_RESTORE_SIGMASK)) {
        t->local_flags &= ~TLF_RESTORE_SIGMASK;
        current_blocked_set(t->saved_sigmask);
    }
    // A restart is possible only if nothing was read: events already copied have left the ring, so
    // their count must be returned.
    return ret == 0 && interrupted ? -ERESTARTNOHAND : ret;
}

} // namespace

// Lets a file's implementation make its request cancellable. The flag check comes first because
// the conversion to aio_kiocb is valid only for a kiocb embedded in one. A request that is already
// listed is left as it is.
void kiocb_set_cancel_fn(kiocb *kio, int (*cancel)(kiocb *))
{
    if (!(kio->ki_flags & IOCB_AIO_RW))
        return;
    aio_kiocb *req = container_of(kio, aio_kiocb, rw);
    if (WARN_ON_ONCE(!list_empty(&req->ki_list)))
        return;
    kioctx *ctx = req->ki_ctx;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    list_add_tail(&req->ki_list, &ctx->active_reqs);
    req->ki_cancel = cancel;
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

// Tears down all contexts of a dying address space and waits for their requests. The count starts
// at the table size so that early releases cannot bring it to zero too soon. With 4 slots and 1
// context, 3 are skipped: the subtraction gives 1 if that context is still busy, 0 if it is done.
void aio_exit_mm(mm_struct *mm)
{
    aio_ctx_table *table = mm_table(mm);
    if (!table)
        return;
    completion_wait wait;
    atomic_set(&wait.count, (int)table->nr);
    init_completion(&wait.comp);
    int skipped = 0;
    for (unsigned i = 0; i < table->nr; ++i) {
        kioctx *ctx = table->table[i];
        if (!ctx) {
            skipped++;
            continue;
        }
        // The address space is going: nothing is unmapped.
        ctx->mmap_size = 0;
        (void)aio_ctx_kill(mm, ctx, &wait);
    }
    if (atomic_sub_return(skipped, &wait.count) != 0)
        wait_for_completion(&wait.comp);
    mm_table(mm) = nullptr;
    kfree(table);
}

// The user's variable must hold 0 beforehand, which catches a handle that is still in use. If the
// new handle cannot be written back, the context is killed, as the process would have no way to
// name it.
long io_setup_syscall(unsigned nr_events, unsigned long __user *ctxp)
{
    u32 ctx;
    if (unlikely(_copy_from_user(&ctx, ctxp, sizeof(ctx))))
        return -EFAULT;
    if (unlikely(ctx || nr_events == 0))
        return -EINVAL;
    kioctx *ioctx = ioctx_alloc(nr_events);
    long ret = PTR_ERR(ioctx);
    if (!IS_ERR(ioctx)) {
        const u32 id = (u32)ioctx->user_id;
        ret = _copy_to_user(ctxp, &id, sizeof(id)) ? -EFAULT : 0;
        if (ret)
            (void)aio_ctx_kill(get_current()->mm, ioctx, nullptr);
        percpu_ref_put(&ioctx->users);
    }
    return ret;
}

long io_destroy_syscall(unsigned long ctx)
{
    kioctx *ioctx = aio_ctx_lookup(ctx);
    if (likely(ioctx)) {
        completion_wait wait;
        init_completion(&wait.comp);
        atomic_set(&wait.count, 1);
        int ret = aio_ctx_kill(get_current()->mm, ioctx, &wait);
        // Must come before the wait: the users count cannot reach zero while this call holds a
        // reference, and the wait would not end.
        percpu_ref_put(&ioctx->users);
        // Requests in flight finish before the call returns.
        if (!ret)
            wait_for_completion(&wait.comp);
        return ret;
    }
    return -EINVAL;
}

// Submits records in order and stops at the first failure. If the third of five fails, the return
// is 2 and its error is not reported; the error itself is returned only when the first one fails.
long io_submit_syscall(unsigned long ctx_id, long nr, u32 __user *iocbpp)
{
    if (unlikely(nr < 0))
        return -EINVAL;
    kioctx *ctx = aio_ctx_lookup(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    if (nr > (long)ctx->nr_events)
        nr = (long)ctx->nr_events;
    long i;
    int ret = 0;
    for (i = 0; i < nr; i++) {
        u32 user_iocb;
        if (unlikely(_copy_from_user(&user_iocb, iocbpp + i, sizeof(user_iocb)))) {
            ret = -EFAULT;
            break;
        }
        ret = io_submit_one(ctx, reinterpret_cast<iocb_record __user *>((uintptr_t)user_iocb));
        if (ret)
            break;
    }
    (void)AIO_PLUG_THRESHOLD; // no block-layer plugs exist yet
    percpu_ref_put(&ctx->users);
    return i ? i : ret;
}

// Looks among the cancellable requests for the one submitted from this address. Plain reads,
// writes and syncs are not on that list unless their file registered a cancel function, so they
// give -EINVAL. Success is reported as -EINPROGRESS.
long io_cancel_syscall(unsigned long ctx_id, iocb_record __user *iocb, io_event_record __user *)
{
    u32 key;
    if (unlikely(_copy_from_user(&key, &iocb->aio_key, sizeof(key))))
        return -EFAULT;
    if (unlikely(key != 0))
        return -EINVAL;
    kioctx *ctx = aio_ctx_lookup(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    int ret = -EINVAL;
    const u64 obj = (u64)(uintptr_t)iocb;
    unsigned long flags;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    aio_kiocb *kiocb;
    list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
        if (kiocb->ki_res.obj == obj) {
            ret = kiocb->ki_cancel(&kiocb->rw);
            list_del_init(&kiocb->ki_list);
            // The loop cannot go on from an entry that was just unlinked.
            break;
        }
    }
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    // The event always comes through the ring.
    if (!ret)
        ret = -EINPROGRESS;
    percpu_ref_put(&ctx->users);
    return ret;
}

long io_getevents_syscall(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events,
                          const void __user *timeout)
{
    timespec64 ts, *tsp;
    if (read_timeout(timeout, false, &ts, &tsp))
        return -EFAULT;
    long ret = do_io_getevents(ctx_id, min_nr, nr, events, tsp);
    // Events that were read take precedence over the signal, since they are already gone from the
    // ring.
    if (!ret && signal_pending(get_current()))
        ret = -EINTR;
    return ret;
}

long io_pgetevents_syscall(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events,
                           const void __user *timeout, const void __user *usig)
{
    return do_pgetevents(ctx_id, min_nr, nr, events, timeout, usig, false);
}

long io_pgetevents_time64_syscall(unsigned long ctx_id, long min_nr, long nr, io_event_record __user *events,
                                  const void __user *timeout, const void __user *usig)
{
    return do_pgetevents(ctx_id, min_nr, nr, events, timeout, usig, true);
}

// Runs once at start-up. A failed mount panics here and SLAB_PANIC does the same for the caches,
// so the rest of the code uses all three without checking.
static int __init aio_init()
{
    aio_mnt = kern_mount(&aio_fs);
    if (IS_ERR(aio_mnt))
        panic("Failed to create aio fs mount.");
    kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(aio_kiocb), 8, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 4, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return 0;
}
fs_startup_call(aio_init);
