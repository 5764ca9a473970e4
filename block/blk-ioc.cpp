// I/O contexts: made on a task's first bio or by the I/O priority calls,
// shared by threads forked with shared I/O, and linked to the queues whose
// scheduler keeps per-task data. The links die with the last active user
// (scheduler exit hooks), with the release work or with their queue.
#include <morvu/iocontext.h>
#include <morvu/blkdev.h>
#include <morvu/blk-mq.h>
#include <morvu/bug.h>
#include <morvu/clone.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/workqueue.h>

static kmem_cache *iocontext_cachep;

namespace {

iosched_kind *queue_kind(request_queue *q) { return q->elevator ? q->elevator->kind : nullptr; }

void icq_free_after_grace(rcu_callback_node *head)
{
    io_cq *icq = container_of(head, io_cq, rcu);
    kmem_cache_free(icq->free_cache, icq);
}

// Interrupts masked by the caller; the context's link lock held.
void icq_exit(io_cq *icq)
{
    if (icq->link_flags & ICQ_EXITED)
        return;
    iosched_kind *k = queue_kind(icq->queue);
    if (k && k->ops.exit_icq)
        k->ops.exit_icq(icq);
    icq->link_flags |= ICQ_EXITED;
}

void icq_unlink(io_cq *icq)
{
    io_context *ioc = icq->context;
    request_queue *q = icq->queue;
    iosched_kind *k = queue_kind(q);
    radix_tree_delete(&ioc->link_tree, (unsigned long)q->id);
    hlist_del_init(&icq->context_node);
    list_del_init(&icq->queue_node);
    if (rcu_dereference(ioc->last_link) == icq)
        rcu_assign_pointer(ioc->last_link, nullptr);
    icq_exit(icq);
    // Readers that found the link through the hint may still look at it.
    icq->free_cache = k ? k->icq_cache : nullptr;
    icq->link_flags |= ICQ_DESTROYED;
    if (icq->free_cache)
        call_rcu(&icq->rcu, icq_free_after_grace);
}

void ioc_release_work(work_item *work)
{
    io_context *ioc = container_of(work, io_context, release_work_item);
    {
        irq_save_guard irq;
        spin_lock(&ioc->link_lock);
        while (!hlist_empty(&ioc->link_list))
            icq_unlink(hlist_entry(ioc->link_list.first, io_cq, context_node));
        spin_unlock(&ioc->link_lock);
    }
    kmem_cache_free(iocontext_cachep, ioc);
}

io_context *alloc_io_context(gfp_t gfp)
{
    // Before the start-up call made the cache nothing gets a context; the
    // submission path carries on without one.
    if (!iocontext_cachep)
        return nullptr;
    auto *ioc = static_cast<io_context *>(kmem_cache_zalloc(iocontext_cachep, gfp));
    if (!ioc)
        return nullptr;
    atomic_set(&ioc->ref_count, 1);
    atomic_set(&ioc->active_users, 1);
    atomic_set(&ioc->task_count, 1);
    spin_lock_init(&ioc->link_lock);
    INIT_RADIX_TREE(&ioc->link_tree, GFP_ATOMIC | __GFP_NOWARN);
    INIT_WORK(&ioc->release_work_item, ioc_release_work);
    return ioc;
}

} // namespace

static int __init ioc_cache_init()
{
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
    return 0;
}
subsys_startup_call(ioc_cache_init);

void ioc_get(io_context *ioc)
{
    BUG_ON(atomic_read(&ioc->ref_count) <= 0);
    atomic_inc(&ioc->ref_count);
}

void ioc_put(io_context *ioc)
{
    if (!ioc)
        return;
    BUG_ON(atomic_read(&ioc->ref_count) <= 0);
    if (!atomic_dec_and_test(&ioc->ref_count))
        return;
    bool linked;
    {
        irq_save_guard irq;
        linked = !hlist_empty(&ioc->link_list);
        if (linked)
            queue_work(system_power_efficient_wq, &ioc->release_work_item);
    }
    if (!linked)
        kmem_cache_free(iocontext_cachep, ioc);
}

void ioc_put_active(io_context *ioc)
{
    if (atomic_dec_and_test(&ioc->active_users)) {
        irq_save_guard irq;
        spin_lock(&ioc->link_lock);
        io_cq *icq;
        hlist_for_each_entry(icq, &ioc->link_list, context_node)
            icq_exit(icq);
        spin_unlock(&ioc->link_lock);
    }
    ioc_put(ioc);
}

void io_context_exit_task(task_struct *task)
{
    io_context *ioc = task->ioc;
    if (!ioc)
        return;
    task->ioc = nullptr;
    atomic_dec(&ioc->task_count);
    ioc_put_active(ioc);
}

int ioc_create_for_task(task_struct *task, gfp_t gfp, int)
{
    io_context *ioc = alloc_io_context(gfp);
    if (!ioc)
        return -ENOMEM;
    // An exiting task other than the caller may be past its own exit hook:
    // a context given now would never be dropped.
    {
        irq_save_guard irq;
        if (!task->ioc && (task == get_current() || !(task->flags & PF_EXITING)))
            task->ioc = ioc;
        else
            kmem_cache_free(iocontext_cachep, ioc);
    }
    return task->ioc ? 0 : -EBUSY;
}

io_context *ioc_get_for_task(task_struct *task, gfp_t gfp, int node)
{
    for (;;) {
        {
            irq_save_guard irq;
            io_context *ioc = task->ioc;
            if (ioc) {
                ioc_get(ioc);
                return ioc;
            }
        }
        if (ioc_create_for_task(task, gfp, node))
            return nullptr;
    }
}

int copy_io_context(unsigned long clone_flags, task_struct *child)
{
    io_context *ioc = get_current()->ioc;
    child->ioc = nullptr;
    if (!ioc)
        return 0;
    if (clone_flags & CLONE_IO) {
        ioc_get(ioc);
        atomic_inc(&ioc->active_users);
        atomic_inc(&ioc->task_count);
        child->ioc = ioc;
        return 0;
    }
    io_context *nioc = ioc_get_for_task(child, GFP_KERNEL, -1);
    if (!nioc)
        return -ENOMEM;
    nioc->io_priority = ioc->io_priority;
    ioc_put(nioc);
    return 0;
}

io_cq *ioc_lookup_icq(io_context *ioc, request_queue *q)
{
    rcu_read_lock();
    io_cq *icq = rcu_dereference(ioc->last_link);
    if (!icq || icq->queue != q) {
        icq = static_cast<io_cq *>(radix_tree_lookup(&ioc->link_tree, (unsigned long)q->id));
        // A queue identifier may be reused: the entry must be this queue's.
        if (icq && icq->queue == q)
            rcu_assign_pointer(ioc->last_link, icq);
        else
            icq = nullptr;
    }
    rcu_read_unlock();
    return icq;
}

io_cq *icq_create(io_context *ioc, request_queue *q, gfp_t gfp)
{
    iosched_kind *k = queue_kind(q);
    if (!k || !k->icq_cache)
        return nullptr;
    auto *icq = static_cast<io_cq *>(kmem_cache_zalloc(k->icq_cache, gfp));
    if (!icq)
        return nullptr;
    if (radix_tree_preload(gfp) < 0) {
        kmem_cache_free(k->icq_cache, icq);
        return nullptr;
    }
    icq->queue = q;
    icq->context = ioc;
    INIT_LIST_HEAD(&icq->queue_node);
    INIT_HLIST_NODE(&icq->context_node);
    irq_save_guard irq;
    spin_lock(&ioc->link_lock);
    if (!radix_tree_insert(&ioc->link_tree, (unsigned long)q->id, icq)) {
        hlist_add_head(&icq->context_node, &ioc->link_list);
        list_add(&icq->queue_node, &q->ioc_links);
        if (k->ops.init_icq)
            k->ops.init_icq(icq);
    } else {
        kmem_cache_free(k->icq_cache, icq);
        icq = ioc_lookup_icq(ioc, q);
        if (!icq)
            pr_err("cfq: icq link failed!\n");
    }
    spin_unlock(&ioc->link_lock);
    radix_tree_preload_end();
    return icq;
}

void ioc_unlink_queue(request_queue *q)
{
    LIST_HEAD(links);
    {
        irq_save_guard irq;
        list_splice_init(&q->ioc_links, &links);
    }
    io_cq *icq, *next;
    list_for_each_entry_safe(icq, next, &links, queue_node) {
        // Links destroyed already are not ours to touch.
        if (icq->link_flags & ICQ_DESTROYED)
            continue;
        irq_save_guard irq;
        io_context *ioc = icq->context;
        spin_lock(&ioc->link_lock);
        icq_unlink(icq);
        spin_unlock(&ioc->link_lock);
    }
}
