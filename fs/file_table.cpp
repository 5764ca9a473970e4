// Open-file records: allocation under the system-wide limit, references, the
// close of a descriptor's file and the final release, which runs where it may
// sleep: on the dropping task's way back to user mode, or in a worker.
#include <morvu/file_table.h>
#include <morvu/fcntl.h>
#include <morvu/pid.h>
#include <morvu/cdev.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/fsnotify.h>
#include <morvu/eventpoll.h>
#include <morvu/file_lock.h>
#include <morvu/llist.h>
#include <morvu/module.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/pagemap.h>
#include <morvu/preempt.h>
#include <morvu/rcu_enqueue.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/task_work_push.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/mm.h>
#include <morvu/mmzone.h>
#include <morvu/fs_internal.h>
#include <morvu/file.h>
#include <morvu/bug.h>
#include <morvu/byteorder.h>
#include <morvu/mutex.h>
#include <morvu/sysctl.h>
#include "file_alloc.h"
#include "file_close_inline.h"

constexpr u32 notify_close_write = 0x8;
constexpr u32 notify_close_nowrite = 0x10;
constexpr int cap_sys_admin = 21;

constinit unsigned long files_stat_max = 8192;

namespace {

constinit long files_high_water;
constinit llist delayed_fput_list = {nullptr};

// The release link serves the lock-free list and the task callback in turn.
static_assert(sizeof(callback_head) <= sizeof(list_head) && sizeof(llist_link) <= sizeof(list_head));
llist_link *release_llink(file *f) { return reinterpret_cast<llist_link *>(&f->f_release_link); }

void file_free_rcu(rcu_callback_node *head)
{
    file *f = container_of(head, file, f_rcu);
    put_cred(f->f_creds);
    kmem_cache_free(filp_cachep, f);
}

// The release steps of an opened file up to its path's drop, in their
// order; with_inode: in is not null, so the inode's own steps run.
template <bool with_inode> __always_inline void file_release_steps(file *f, inode *in, mount *mnt, u32 mode)
{
    // The event from the write bit by a shift, not a selection the compiler
    // makes before the report's own early tests.
    static_assert(notify_close_write == notify_close_nowrite >> 1 && fm_write == 2);
    if (with_inode)
        (void)fsnotify_file(f, notify_close_nowrite >> ((mode & fm_write) >> 1));
    if (unlikely(!list_empty(&f->f_ep_links)))
        epoll_target_closed(f);
    // An inode without a lock context has no locks to drop.
    if (with_inode && smp_load_acquire(&in->i_flctx))
        locks_release_file(f);
    if ((f->f_oflags & open_async) && f->f_ops && f->f_ops->fasync)
        (void)f->f_ops->fasync(-1, f, 0);
    if (f->f_ops && f->f_ops->release)
        (void)f->f_ops->release(in, f);
    if (with_inode && S_ISCHR(in->i_mode) && in->i_cdev && !(mode & fm_path))
        cdev_release_ref(in->i_cdev);
    // Built-in operations and unowned files: no module, no pid to put.
    if (f->f_ops && f->f_ops->owner)
        module_put(f->f_ops->owner);
    if (with_inode && (mode & (fm_read | fm_write)) == fm_read) {
        BUG_ON(atomic_read(&in->i_readcount) == 0);
        readcount_add(in, -1);
    }
    if (mode & fm_writer) {
        atomic_dec(&in->i_writecount);
        mount_writers_dec(mnt);
    }
}

// An opened file without an inode (in) is rare: its steps out of line.
noinline void file_release_steps_without_inode(file *f, inode *in, mount *mnt, u32 mode)
{
    file_release_steps<false>(f, in, mnt, mode);
}

void file_final_release(file *f)
{
    dentry *d = f->f_location.dentry;
    mount *mnt = f->f_location.mnt;
    inode *in = f->f_inode;
    u32 mode = f->f_modebits;
    if (!(mode & fm_opened))
        goto account;
    // The inode is tested once, not at each of its steps.
    if (likely(in))
        file_release_steps<true>(f, in, mnt, mode);
    else
        file_release_steps_without_inode(f, in, mnt, mode);
    // The record's path, inode and table stay as they were: it is freed
    // next, and a lock-free reader that still finds it takes no reference
    // on a count of zero, so reads none of them.
    dput_inline(d);
    if (mnt && (mode & fm_need_unmount))
        mount_dissolve_detached(mnt);
    mntput_inline(mnt);
    if (unlikely(f->f_owner.pid_ref)) {
        put_pid(f->f_owner.pid_ref);
        f->f_owner.pid_ref = nullptr;
    }
account:
    if (!(mode & fm_no_account))
        nr_files_add(-1);
    call_rcu_inline(&f->f_rcu, file_free_rcu);
}

void delayed_fput_run(work_item *)
{
    llist_link *n = llist_del_all(&delayed_fput_list);
    while (n) {
        llist_link *next = n->next;
        file_final_release(container_of(reinterpret_cast<list_head *>(n), file, f_release_link));
        n = next;
    }
}

constinit delayed_work_item delayed_fput_work = DELAYED_WORK_ITEM_INIT(delayed_fput_work, delayed_fput_run);

} // namespace

void delayed_fput_queue(file *f)
{
    if (llist_add(release_llink(f), &delayed_fput_list))
        (void)queue_delayed_work(system_wq, &delayed_fput_work, 1);
}

__unguarded void task_fput_run(callback_head *cb)
{
    file_final_release(container_of(reinterpret_cast<list_head *>(cb), file, f_release_link));
}

namespace {

// The uncounted allocation of the other entry points.
__always_inline file *file_alloc_inline(u32 flags, const credentials *creds)
{
    auto *f = static_cast<file *>(kmem_cache_alloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return ERR_PTR<file>(-ENOMEM);
    file_record_init(f, flags, creds);
    return f;
}

} // namespace

constinit kmem_cache *filp_cachep;
constinit atomic_t nr_files = {};

void files_caches_init()
{
    filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    atomic_set(&nr_files, 0);
    files_maxfiles_init();
    fasync_cache_init();
}

void files_maxfiles_init()
{
    unsigned long total = READ_ONCE(_totalram_pages);
    unsigned long free = (unsigned long)global_zone_page_state(NR_FREE_PAGES);
    if (!total)
        return;
    unsigned long used = total > free ? total - free : 0;
    unsigned long reserve = used * 3 / 2;
    if (reserve > total - 1)
        reserve = total - 1;
    unsigned long n = ((total - reserve) * 4) / 10;
    files_stat_max = n > 8192 ? n : 8192;
}

unsigned long get_max_files() { return READ_ONCE(files_stat_max); }

long files_open_count()
{
    int n = atomic_read(&nr_files);
    return n > 0 ? (long)n : 0;
}

files_stat_record files_stat_read() { return {(unsigned long)files_open_count(), 0, get_max_files()}; }

// "file-nr": the three figures as they stand when the file is read.
int files_stat_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    files_stat_record st = files_stat_read();
    sysctl_entry tmp = *e;
    tmp.data = &st;
    tmp.maxlen = sizeof(st);
    return proc_doulongvec_minmax(&tmp, write, buf, lenp, ppos);
}

bool file_get_unless_zero(file *f)
{
    int c = atomic_read(&f->f_refcnt);
    while (c) {
        if (__atomic_compare_exchange_n(&f->f_refcnt.counter, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

file *file_alloc(u32 flags, const credentials *creds) { return file_alloc_inline(flags, creds); }

// At the limit: whether the caller is refused, logging each new high.
noinline bool file_limit_refuses()
{
    if (ns_capable(&init_user_ns, cap_sys_admin))
        return false;
    long n = files_open_count();
    if ((unsigned long)n < get_max_files())
        return false;
    if (n > files_high_water) {
        pr_info("VFS: file-max limit %lu reached\n", get_max_files());
        files_high_water = n;
    }
    return true;
}

file *file_alloc_counted(u32 flags, const credentials *creds) { return file_alloc_counted_inline(flags, creds); }

file *file_alloc_uncounted(u32 flags, const credentials *creds)
{
    file *f = file_alloc(flags, creds);
    if (!IS_ERR(f))
        f->f_modebits |= fm_no_account;
    return f;
}

file *file_alloc_for_path(const path *p, u32 flags, const file_operations *ops)
{
    file *f = file_alloc_counted(flags, get_current()->cred);
    if (IS_ERR(f))
        return f;
    f->f_location = *p;
    f->f_inode = p->dentry->d_inode;
    f->f_pagecache = f->f_inode->i_mapping;
    f->f_wb_err = filemap_sample_wb_err(f->f_pagecache);
    f->f_sb_err = errseq_sample(&f->f_inode->i_sb->s_wb_err);
    if ((f->f_modebits & fm_read) && (ops->read || ops->read_iter))
        f->f_modebits |= fm_can_read;
    if ((f->f_modebits & fm_write) && (ops->write || ops->write_iter))
        f->f_modebits |= fm_can_write;
    f->f_ops = ops;
    f->f_modebits |= fm_opened;
    if ((f->f_modebits & (fm_read | fm_write)) == fm_read)
        readcount_add(f->f_inode, 1);
    return f;
}

namespace {
constinit const dentry_operations pseudo_dentry_ops = {.d_dname = pseudo_dname};
}

file *alloc_file_pseudo(inode *in, mount *mnt, const char *name, u32 flags, const file_operations *ops)
{
    qstr q = QSTR_INIT(name, (u32)strlen(name));
    dentry *d = dentry_alloc_pseudo(mnt->mnt_sb, &q);
    if (!d)
        return ERR_PTR<file>(-ENOMEM);
    if (!mnt->mnt_sb->s_d_op)
        d_set_d_op(d, &pseudo_dentry_ops);
    path p = {mntget(mnt), d};
    d_instantiate(d, in);
    file *f = file_alloc_for_path(&p, flags, ops);
    if (IS_ERR(f)) {
        ihold(in);
        path_put(&p);
    }
    return f;
}

file *file_alloc_clone(file *base, u32 flags, const file_operations *ops)
{
    path p = base->f_location;
    path_get(&p);
    file *f = file_alloc_for_path(&p, flags, ops);
    if (IS_ERR(f))
        path_put(&p);
    else
        f->f_pagecache = base->f_pagecache;
    return f;
}

// Out of line: a plain file has none of them.
noinline int filp_close_with_steps(file *f, void *owner)
{
    int ret = 0;
    if (f->f_ops && f->f_ops->flush)
        ret = f->f_ops->flush(f, owner);
    if (!(f->f_modebits & fm_path)) {
        if (const inode *in = file_inode(f)) {
            // Directory notices hang only on directories.
            if (S_ISDIR(in->i_mode))
                dnotify_file_flush(f, owner);
            // An inode without a lock context has no locks to drop.
            if (smp_load_acquire(&in->i_flctx))
                locks_remove_posix(f, owner);
        }
    }
    fput_refs_inline(f, 1);
    return ret;
}

void fput_refs(file *f, unsigned refs) { fput_refs_inline(f, refs); }

int filp_close(file *f, void *owner) { return filp_close_inline(f, owner); }

void fput(file *f) { fput_refs(f, 1); }

void __fput_sync(file *f)
{
    if (atomic_dec_and_test(&f->f_refcnt)) {
        BUG_ON(!(get_current()->flags & PF_KTHREAD));
        file_final_release(f);
    }
}

void flush_delayed_fput()
{
    // A run already queued would take the next deferred file along before
    // that file's own delay: it is taken back first, and a file deferred
    // meanwhile is on the list run here or queues a run of its own. A run
    // in progress has taken its files off the list already: it is waited
    // for, so that every file deferred before the call has been released.
    (void)cancel_delayed_work_sync(&delayed_fput_work);
    delayed_fput_run(nullptr);
}
