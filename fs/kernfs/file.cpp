// Kernfs attribute files: open handles and the per-node open set, reads and
// writes into the owner under an active reference, the mapping proxy, poll
// and change notification.
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fsnotify.h>
#include <morvu/kernfs.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_util.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/uio.h>

// Open-set membership and release callbacks.
static DEFINE_MUTEX(kernfs_open_mutex);
// Every node's open pointer and the open sets' counts.
static DEFINE_SPINLOCK(kernfs_open_lock);

// Queued nodes through notify_next; the list ends with the head's address.
static DEFINE_SPINLOCK(kernfs_pending_lock);
// An empty list points at itself rather than at null. That leaves a null notify_next free to mean
// "not queued", even for the last node on the list.
static kernfs_node *kernfs_pending_list = reinterpret_cast<kernfs_node *>(&kernfs_pending_list);
static constinit work_item kernfs_pending_work = {.data = WORK_DATA_INIT, .func = kernfs_notify_work_fn};

// Largest transfer in one raw read, and in one write when the owner sets no atomic length.
static constexpr size_t kernfs_io_max = 4096;

// The handle sits two steps away: private_data of the file is a seq_file, even for raw files,
// because kernfs_file_open calls seq_open for both kinds.
kernfs_open_handle *kernfs_handle_of(file *f)
{
    return static_cast<kernfs_open_handle *>(static_cast<seq_file *>(f->private_data)->private_data);
}

static kernfs_node *file_node(file *f) { return kernfs_inode_node(file_inode(f)); }

// ---- sequential reads ----

// An owner's -ENODEV ends the pass here: stop sees the error and drops nothing.
static void *kernfs_seq_gone_check(kernfs_open_handle *of, seq_file *sf, void *next)
{
    // In kernfs_seq_stop_op this value means that no active reference is held. When the owner
    // itself returns it, the reference is held, so the owner's stop and the put must happen here.
    // The handle's mutex stays locked for kernfs_seq_stop_op to release.
    if (next == ERR_PTR<void>(-ENODEV)) {
        if (kernfs_ops(of->kn)->seq_stop)
            kernfs_ops(of->kn)->seq_stop(sf, next);
        kernfs_active_put(of->kn);
    }
    return next;
}

static void *kernfs_seq_start_op(seq_file *sf, loff_t *ppos)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    // The mutex stays held on every return, including failure, because seq_file calls stop after
    // start whatever start returned, and stop unlocks it.
    mutex_lock(&of->mutex);
    if (!kernfs_active_get(of->kn))
        return ERR_PTR<void>(-ENODEV);
    const kernfs_file_ops *ops = kernfs_ops(of->kn);
    if (ops->seq_start)
        return kernfs_seq_gone_check(of, sf, ops->seq_start(sf, ppos));
    // Without an owner iterator the file is a single record: position 0 yields a non-null token
    // that is not a real pointer, and any later position ends the pass.
    return *ppos ? nullptr : reinterpret_cast<void *>(1);
}

static void *kernfs_seq_next_op(seq_file *sf, void *v, loff_t *ppos)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    const kernfs_file_ops *ops = kernfs_ops(of->kn);
    if (ops->seq_next)
        return kernfs_seq_gone_check(of, sf, ops->seq_next(sf, v, ppos));
    // The position must move past the single record, or the next start would produce it again.
    ++*ppos;
    return nullptr;
}

static void kernfs_seq_stop_op(seq_file *sf, void *v)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    // The value passed in tells whether the active reference is still held. Null and other errors
    // come here with it held, so they go through the owner's stop and the put.
    if (v != ERR_PTR<void>(-ENODEV)) {
        if (kernfs_ops(of->kn)->seq_stop)
            kernfs_ops(of->kn)->seq_stop(sf, v);
        kernfs_active_put(of->kn);
    }
    mutex_unlock(&of->mutex);
}

static int kernfs_seq_show_op(seq_file *sf, void *v)
{
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    // The event is sampled before the content is produced. A notification that lands during show
    // then leaves the handle one behind, and poll reports a change; sampling afterwards could lose
    // it.
    of->event = atomic_read(&of->kn->file.open->event);
    return kernfs_ops(of->kn)->seq_show(sf, v);
}

static constexpr seq_operations kernfs_seq_iter_ops = {
    .start = kernfs_seq_start_op,
    .stop = kernfs_seq_stop_op,
    .next = kernfs_seq_next_op,
    .show = kernfs_seq_show_op,
};

// ---- reads and writes ----

static ssize_t kernfs_file_read(kiocb *iocb, iov_iter *iter)
{
    kernfs_open_handle *of = kernfs_handle_of(iocb->ki_filp);
    if (of->kn->flags & KNODE_HAS_SEQ_SHOW)
        return seq_read_iter(iocb, iter);

    // Longer requests become short reads: 6000 bytes asked for gives at most 4096, and the caller
    // reads on from the new position.
    size_t len = min(iov_iter_count(iter), kernfs_io_max);
    char *buf;
    if (of->prealloc_buf) {
        // The preallocated buffer is shared by all reads and writes on this handle, so its mutex
        // is held until the data has been copied out. It is taken before of->mutex, here and in
        // the write path.
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
        // The buffer holds the atomic length (or a page) and a terminator.
        size_t room = (of->atomic_write_len ? of->atomic_write_len : kernfs_io_max);
        // With an atomic length of 128, a read of 500 bytes is cut to 128.
        len = min(len, room);
    } else {
        buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }

    ssize_t ret;
    // Calls into the owner through one handle run one at a time.
    mutex_lock(&of->mutex);
    if (!kernfs_active_get(of->kn)) {
        ret = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out;
    }
    // Sampled before the read for the same reason as in kernfs_seq_show_op. The open set exists as
    // long as this handle is counted in it.
    of->event = atomic_read(&of->kn->file.open->event);
    {
        const kernfs_file_ops *ops = kernfs_ops(of->kn);
        ret = ops->read ? ops->read(of, buf, len, iocb->ki_pos) : -EINVAL;
    }
    kernfs_active_put(of->kn);
    mutex_unlock(&of->mutex);
    if (ret < 0)
        goto out;
    // Copying to user space can fault and sleep, so it happens after the active reference and
    // of->mutex are released.
    if (_copy_to_iter(buf, static_cast<size_t>(ret), iter) != static_cast<size_t>(ret)) {
        ret = -EFAULT;
        goto out;
    }
    iocb->ki_pos += ret;
out:
    // Without preallocation prealloc_buf is null while buf is not, so the comparison picks kfree.
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return ret;
}

static ssize_t kernfs_file_write(kiocb *iocb, iov_iter *iter)
{
    kernfs_open_handle *of = kernfs_handle_of(iocb->ki_filp);
    size_t len;
    // An atomic length promises the owner the whole write in one call, so an oversized one is
    // refused rather than split. Otherwise a write of 10000 bytes is taken as 4096 and the caller
    // sees a short count.
    if (of->atomic_write_len) {
        len = iov_iter_count(iter);
        if (len > of->atomic_write_len)
            return -E2BIG;
    } else {
        len = min(iov_iter_count(iter), kernfs_io_max);
    }

    char *buf;
    if (of->prealloc_buf) {
        mutex_lock(&of->prealloc_mutex);
        buf = of->prealloc_buf;
    } else {
        // One extra byte leaves room for the terminator.
        buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
    }

    ssize_t ret;
    // User memory is read before the active reference is taken, so a slow fault does not hold up
    // removal of the node.
    if (_copy_from_iter(buf, len, iter) != len) {
        ret = -EFAULT;
        goto out;
    }
    // The owner may parse the buffer as a string; the length it receives does not count the
    // terminator.
    buf[len] = '\0';

    mutex_lock(&of->mutex);
    if (!kernfs_active_get(of->kn)) {
        mutex_unlock(&of->mutex);
        ret = -ENODEV;
        goto out;
    }
    {
        const kernfs_file_ops *ops = kernfs_ops(of->kn);
        ret = ops->write ? ops->write(of, buf, len, iocb->ki_pos) : -EINVAL;
    }
    kernfs_active_put(of->kn);
    mutex_unlock(&of->mutex);
    // The owner's return value decides the advance, so a partly consumed write moves the position
    // by just that much.
    if (ret > 0)
        iocb->ki_pos += ret;
out:
    if (buf == of->prealloc_buf)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
    return ret;
}

static loff_t kernfs_file_llseek(file *f, loff_t offset, int whence)
{
    // Sequential files keep their iteration state in the seq_file, so the seek has to go through
    // it.
    if (file_node(f)->flags & KNODE_HAS_SEQ_SHOW)
        return seq_lseek(f, offset, whence);
    loff_t pos;
    switch (whence) {
    case 0: pos = offset; break;
    case 1: pos = f->f_offset + offset; break;
    case 2: pos = file_inode(f)->i_size + offset; break;
    default: return -EINVAL;
    }
    // Only a negative result is refused; seeking past the end is allowed. With a size of 100,
    // whence 2 and offset -20 give 80, while -120 gives -EINVAL.
    if (pos < 0)
        return -EINVAL;
    f->f_offset = pos;
    return pos;
}

// ---- the mapping proxy ----

static kernfs_open_handle *vma_handle(vm_area_struct *vma) { return kernfs_handle_of(vma->vm_file); }

static void kernfs_vma_open_op(vm_area_struct *vma)
{
    kernfs_open_handle *of = vma_handle(vma);
    // The owner's operations may be called only under an active reference. An open callback cannot
    // report failure, so with the owner gone the call is just skipped.
    if (!of->vm_ops || !kernfs_active_get(of->kn))
        return;
    if (of->vm_ops->open)
        of->vm_ops->open(vma);
    kernfs_active_put(of->kn);
}

static vm_fault_t kernfs_vma_fault_op(vm_fault *vmf)
{
    kernfs_open_handle *of = vma_handle(vmf->vma);
    // After removal the pages have been unmapped and the next access faults into this function,
    // where the failed active reference turns it into SIGBUS.
    if (!of->vm_ops || !kernfs_active_get(of->kn))
        return VM_FAULT_SIGBUS;
    vm_fault_t ret = of->vm_ops->fault ? of->vm_ops->fault(vmf) : VM_FAULT_SIGBUS;
    kernfs_active_put(of->kn);
    return ret;
}

static vm_fault_t kernfs_vma_mkwrite_op(vm_fault *vmf)
{
    file *f = vmf->vma->vm_file;
    kernfs_open_handle *of = kernfs_handle_of(f);
    if (!of->vm_ops || !kernfs_active_get(of->kn))
        return VM_FAULT_SIGBUS;
    // An owner without page_mkwrite still lets the page become writable; only the file's times are
    // updated.
    vm_fault_t ret = 0;
    if (of->vm_ops->page_mkwrite)
        ret = of->vm_ops->page_mkwrite(vmf);
    else
        (void)file_update_time(f);
    kernfs_active_put(of->kn);
    return ret;
}

static int kernfs_vma_access_op(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
    kernfs_open_handle *of = vma_handle(vma);
    if (!of->vm_ops || !kernfs_active_get(of->kn))
        return -EINVAL;
    int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
    kernfs_active_put(of->kn);
    return ret;
}

// There is no close entry because kernfs_file_mmap refuses regions whose owner supplies one.
static constexpr vm_operations_struct kernfs_vm_proxy_ops = {
    .open = kernfs_vma_open_op,
    .fault = kernfs_vma_fault_op,
    .page_mkwrite = kernfs_vma_mkwrite_op,
    .access = kernfs_vma_access_op,
};

static int kernfs_file_mmap(file *f, vm_area_struct *vma)
{
    kernfs_open_handle *of = kernfs_handle_of(f);
    if (!(of->kn->flags & KNODE_HAS_MMAP))
        return -ENODEV;
    int rc;
    // The mutex covers mmapped and vm_ops, so two concurrent mappings through one handle cannot
    // both count as the first.
    mutex_lock(&of->mutex);
    rc = -ENODEV;
    if (!kernfs_active_get(of->kn))
        goto out_unlock;
    rc = kernfs_ops(of->kn)->mmap(of, vma);
    if (rc)
        goto out_put;
    // The owner put another file behind the region: nothing to interpose.
    if (vma->vm_file != f)
        goto out_put;
    rc = -EINVAL;
    // The proxy finds the owner's operations through the handle, which has room for one set. A
    // second mapping must therefore bring the same vm_ops as the first.
    if (of->mmapped && of->vm_ops != vma->vm_ops)
        goto out_put;
    // A close cannot be wrapped: removal would call it on a gone owner.
    if (vma->vm_ops && vma->vm_ops->close)
        goto out_put;
    rc = 0;
    of->mmapped = true;
    // The owner's table is saved before the proxy replaces it in the region; from then on each
    // fault, access or open passes through the active reference check.
    of->vm_ops = vma->vm_ops;
    vma->vm_ops = &kernfs_vm_proxy_ops;
out_put:
    kernfs_active_put(of->kn);
out_unlock:
    mutex_unlock(&of->mutex);
    return rc;
}

// ---- open sets ----

static int kernfs_open_set_get(kernfs_node *kn, kernfs_open_handle *of)
{
    // The set is allocated with no locks held, then the loop tries again. If another opener
    // installed one meanwhile, that one is joined and the spare is freed.
    kernfs_open_set *fresh = nullptr;
    for (;;) {
        mutex_lock(&kernfs_open_mutex);
        unsigned long flags;
        spin_lock_irqsave(&kernfs_open_lock, flags);
        if (!kn->file.open && fresh) {
            kn->file.open = fresh;
            fresh = nullptr;
        }
        kernfs_open_set *on = kn->file.open;
        if (on) {
            // The count is raised under the same lock that kernfs_open_set_put uses to clear the
            // pointer, so a set found here cannot be on its way to being freed.
            atomic_inc(&on->refcnt);
            list_add_tail(&of->list, &on->files);
        }
        spin_unlock_irqrestore(&kernfs_open_lock, flags);
        mutex_unlock(&kernfs_open_mutex);
        if (on) {
            kfree(fresh);
            return 0;
        }
        fresh = static_cast<kernfs_open_set *>(kmalloc(sizeof(*fresh), GFP_KERNEL));
        if (!fresh)
            return -ENOMEM;
        // The count starts at 0 because the next pass adds this handle's own count after
        // installing the set.
        atomic_set(&fresh->refcnt, 0);
        // A new handle's event is 0 from kzalloc, so starting at 1 makes a poll before the first
        // read report a change.
        atomic_set(&fresh->event, 1);
        init_waitqueue_head(&fresh->poll);
        INIT_LIST_HEAD(&fresh->files);
    }
}

// Drops a count on the node's set; of (when given) leaves its list.
static void kernfs_open_set_put(kernfs_node *kn, kernfs_open_handle *of)
{
    mutex_lock(&kernfs_open_mutex);
    unsigned long flags;
    spin_lock_irqsave(&kernfs_open_lock, flags);
    kernfs_open_set *on = kn->file.open;
    if (of)
        list_del(&of->list);
    // Testing for the last count and clearing the pointer form one step under the spinlock.
    // Otherwise kernfs_notify or a new opener could pick up a set that is about to be freed. When
    // counts remain, on becomes null and the kfree below does nothing.
    if (atomic_dec_and_test(&on->refcnt))
        kn->file.open = nullptr;
    else
        on = nullptr;
    spin_unlock_irqrestore(&kernfs_open_lock, flags);
    mutex_unlock(&kernfs_open_mutex);
    kfree(on);
}

static int kernfs_file_open(inode *in, file *f)
{
    kernfs_node *kn = kernfs_inode_node(in);
    // Held for the duration of the open and dropped on success as well as failure. An open file
    // does not pin the node as active; later operations take their own reference.
    if (!kernfs_active_get(kn))
        return -ENODEV;
    const kernfs_file_ops *ops = kernfs_ops(kn);
    kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
    // A mapping can serve both directions, so mmap alone makes the file count as readable and
    // writable.
    bool readable = ops->seq_show || ops->read || ops->mmap;
    bool writable = ops->write || ops->mmap;
    bool want_write = f->f_modebits & fm_write;
    bool want_read = f->f_modebits & fm_read;
    int error = -EACCES;
    kernfs_open_handle *of = nullptr;

    // Hierarchies with this flag check mode bits and owner callbacks in addition to the VFS check.
    // Opening a 0444 file for writing fails with -EACCES here whoever asks, as does writing a 0644
    // file whose owner has neither write nor mmap.
    if (root->flags & KHIER_OPEN_PERM_CHECK) {
        if (want_write && (!(in->i_mode & 0222) || !writable))
            goto err_out;
        if (want_read && (!(in->i_mode & 0444) || !readable))
            goto err_out;
    }

    error = -ENOMEM;
    of = static_cast<kernfs_open_handle *>(kzalloc(sizeof(*of), GFP_KERNEL));
    if (!of)
        goto err_out;
    __mutex_init(&of->mutex, "&of->mutex");
    __mutex_init(&of->prealloc_mutex, "&of->prealloc_mutex");
    INIT_LIST_HEAD(&of->list);
    of->kn = kn;
    of->file = f;
    of->atomic_write_len = ops->atomic_write_len;

    error = -EINVAL;
    // Sequential reads use the seq_file's own buffer, so a preallocated one cannot serve them and
    // the combination is refused.
    if (ops->prealloc && ops->seq_show)
        goto err_free;
    if (ops->prealloc) {
        size_t len = of->atomic_write_len ? of->atomic_write_len : kernfs_io_max;
        error = -ENOMEM;
        // A page-sized request lands on a page boundary, which sysfs_emit needs.
        of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        if (!of->prealloc_buf)
            goto err_free;
    }

    // Raw files get a seq_file without operations, so that kernfs_handle_of works the same for
    // both kinds.
    error = seq_open(f, ops->seq_show ? &kernfs_seq_iter_ops : nullptr);
    if (error)
        goto err_free;
    of->seq_file = static_cast<seq_file *>(f->private_data);
    of->seq_file->private_data = of;
    if (want_write)
        f->f_modebits |= fm_pwrite;

    // From here until release the handle holds a count, which is why reads and poll may use
    // kn->file.open without a null check.
    error = kernfs_open_set_get(kn, of);
    if (error)
        goto err_seq;
    if (ops->open) {
        error = ops->open(of);
        if (error)
            goto err_put;
    }
    kernfs_active_put(kn);
    return 0;

// The labels undo the steps in reverse order, each falling into the next. When the owner's open
// fails, its release is not called.
err_put:
    kernfs_open_set_put(kn, of);
err_seq:
    seq_release(in, f);
err_free:
    kfree(of->prealloc_buf);
    kfree(of);
err_out:
    kernfs_active_put(kn);
    return error;
}

// Under kernfs_open_mutex: the owner's release runs once per handle.
static void kernfs_release_once(kernfs_node *kn, kernfs_open_handle *of)
{
    // Both kernfs_open_files_drain and kernfs_file_release can get here; whichever comes first
    // calls the owner and the other finds the flag set. Callers must have checked
    // KNODE_HAS_RELEASE, as the callback pointer is not tested.
    if (of->released)
        return;
    kernfs_ops(kn)->release(of);
    of->released = true;
}

static int kernfs_file_release(inode *in, file *f)
{
    kernfs_node *kn = kernfs_inode_node(in);
    kernfs_open_handle *of = kernfs_handle_of(f);
    if (kn->flags & KNODE_HAS_RELEASE) {
        mutex_lock(&kernfs_open_mutex);
        kernfs_release_once(kn, of);
        mutex_unlock(&kernfs_open_mutex);
    }
    // The handle leaves the set before it is freed, since a drain may be walking the list under
    // kernfs_open_mutex.
    kernfs_open_set_put(kn, of);
    seq_release(in, f);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

void kernfs_open_files_drain(kernfs_node *kn)
{
    // Other nodes have nothing to drain: without mappings or a release callback, failing active
    // references are enough to stop later calls.
    if (!(kn->flags & (KNODE_HAS_MMAP | KNODE_HAS_RELEASE)))
        return;
    unsigned long flags;
    spin_lock_irqsave(&kernfs_open_lock, flags);
    kernfs_open_set *on = kn->file.open;
    // The extra count keeps the set alive between dropping the spinlock and taking the mutex, even
    // if the last handle closes in that gap.
    if (on)
        atomic_inc(&on->refcnt);
    spin_unlock_irqrestore(&kernfs_open_lock, flags);
    if (!on)
        return;

    mutex_lock(&kernfs_open_mutex);
    kernfs_open_handle *of;
    // Handles join and leave under kernfs_open_mutex, so the list cannot change during the walk.
    list_for_each_entry(of, &on->files, list) {
        inode *in = file_inode(of->file);
        // A zero length covers the whole file from offset 0, and the final 1 includes private
        // copies. Later accesses must then fault through the proxy.
        if (kn->flags & KNODE_HAS_MMAP)
            unmap_mapping_range(in->i_mapping, 0, 0, 1);
        if (kn->flags & KNODE_HAS_RELEASE)
            kernfs_release_once(kn, of);
    }
    mutex_unlock(&kernfs_open_mutex);
    // Drops the extra count; there is no handle to unlink, hence the null.
    kernfs_open_set_put(kn, nullptr);
}

// ---- poll and notification ----

static constexpr unsigned int kernfs_poll_plain = 0x145;
static constexpr unsigned int kernfs_poll_changed = 0x14f;

unsigned int kernfs_poll_default(kernfs_open_handle *of, poll_request *pt)
{
    (void)pt; // no poll tables yet: a poller checks the event again
    kernfs_open_set *on = of->kn->file.open;
    // Any difference counts, not how large it is: a handle that read at event 3 sees a change at 4
    // or at 7, and reading again clears it.
    return of->event != atomic_read(&on->event) ? kernfs_poll_changed : kernfs_poll_plain;
}

static unsigned int kernfs_file_poll(file *f, poll_request *pt)
{
    kernfs_open_handle *of = kernfs_handle_of(f);
    kernfs_node *kn = of->kn;
    // A removed node reports a change, so pollers wake up and meet -ENODEV on their next read.
    if (!kernfs_active_get(kn))
        return kernfs_poll_changed;
    const kernfs_file_ops *ops = kernfs_ops(kn);
    unsigned int ret = ops->poll ? ops->poll(of, pt) : kernfs_poll_default(of, pt);
    kernfs_active_put(kn);
    return ret;
}

void kernfs_notify(kernfs_node *kn)
{
    // The open set and the queue link belong to the file part of a node, so other types are turned
    // away.
    if (WARN_ON(kernfs_type(kn) != KNODE_FILE))
        return;
    unsigned long flags;
    // Both locks are spinlocks taken with interrupts disabled and nothing here sleeps. The file
    // system events need kernfs_tree_mutex, so they are left to the work item.
    spin_lock_irqsave(&kernfs_open_lock, flags);
    if (kernfs_open_set *on = kn->file.open) {
        atomic_inc(&on->event);
        wake_up_interruptible(&on->poll);
    }
    spin_unlock_irqrestore(&kernfs_open_lock, flags);

    spin_lock_irqsave(&kernfs_pending_lock, flags);
    // A node already on the list is not added again; the event still to be sent covers this
    // notification too. The reference taken here belongs to the list and is dropped by the worker.
    if (!kn->file.notify_next) {
        kernfs_get(kn);
        kn->file.notify_next = kernfs_pending_list;
        kernfs_pending_list = kn;
        queue_work(system_wq, &kernfs_pending_work);
    }
    spin_unlock_irqrestore(&kernfs_pending_lock, flags);
}

// A modify event in every super block that has the node's inode cached:
// to the parent directory about the child when its inode is cached too,
// else to the inode itself.
static void kernfs_notify_supers(kernfs_node *kn)
{
    // Held across the whole walk so that the super block list, the node's parent and its name stay
    // put.
    mutex_lock(&kernfs_tree_mutex);
    kernfs_hierarchy *root = kernfs_hierarchy_of(kn);
    kernfs_sb_info *info;
    list_for_each_entry(info, &root->supers, node) {
        inode *in = ilookup(info->sb, kernfs_low_id(kn));
        // A super block without the inode cached has nobody to tell, so the inode is not created
        // for this.
        if (!in)
            continue;
        inode *pin = kn->parent ? ilookup(info->sb, kernfs_low_id(kn->parent)) : nullptr;
        if (pin) {
            qstr name = QSTR_INIT(kn->name, strlen(kn->name));
            (void)fsnotify(FS_MODIFY | FS_EVENT_ON_CHILD, in, FSNOTIFY_EVENT_INODE, pin, &name, in, 0);
            iput(pin);
        } else {
            u32 mask = FS_MODIFY | (kernfs_type(kn) == KNODE_DIR ? FS_ISDIR : 0);
            (void)fsnotify(mask, in, FSNOTIFY_EVENT_INODE, nullptr, nullptr, in, 0);
        }
        iput(in);
    }
    mutex_unlock(&kernfs_tree_mutex);
}

void kernfs_notify_work_fn(work_item *)
{
    // The head's address is the end marker, matching the list's initial value.
    kernfs_node *end = reinterpret_cast<kernfs_node *>(&kernfs_pending_list);
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&kernfs_pending_lock, flags);
        kernfs_node *kn = kernfs_pending_list;
        if (kn == end) {
            spin_unlock_irqrestore(&kernfs_pending_lock, flags);
            return;
        }
        kernfs_pending_list = kn->file.notify_next;
        // The link is cleared before the events are sent. A notification arriving during
        // kernfs_notify_supers can then queue the node again instead of being lost.
        kn->file.notify_next = nullptr;
        spin_unlock_irqrestore(&kernfs_pending_lock, flags);

        kernfs_notify_supers(kn);
        // Gives back the reference taken when the node was queued; kn may be gone after this.
        kernfs_put(kn);
    }
}

// ---- creation ----

kernfs_node *kernfs_file_create(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                loff_t size, const kernfs_file_ops *ops, void *priv, const void *ns)
{
    unsigned int flags = KNODE_FILE;
    // Type bits in the caller's mode are discarded: 0644 becomes 0100644.
    kernfs_node *kn =
        kernfs_child_new(parent, name, static_cast<umode_t>((mode & 07777) | S_IFREG), uid, gid, flags);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->file.ops = ops;
    kn->file.size = size;
    kn->ns = ns;
    kn->priv = priv;
    // These flags record which callbacks exist, because some paths check them without holding an
    // active reference, such as the start of kernfs_file_read and kernfs_open_files_drain. They
    // are set before kernfs_node_add puts the node within reach of lookups.
    if (ops->seq_show)
        kn->flags |= KNODE_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KNODE_HAS_MMAP;
    if (ops->release)
        kn->flags |= KNODE_HAS_RELEASE;
    int rc = kernfs_node_add(kn);
    if (rc) {
        // The node never joined the tree, so this put gives up the creation reference. Callers
        // must test for an error pointer, as failure is not reported as null.
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(rc);
    }
    return kn;
}

// One table serves sequential and raw files alike; read and seek choose between them by
// KNODE_HAS_SEQ_SHOW.
constinit const file_operations kernfs_attr_file_ops = {
    .llseek = kernfs_file_llseek,
    .read_iter = kernfs_file_read,
    .write_iter = kernfs_file_write,
    .poll = kernfs_file_poll,
    .mmap = kernfs_file_mmap,
    .open = kernfs_file_open,
    .release = kernfs_file_release,
    .fsync = noop_fsync,
};
