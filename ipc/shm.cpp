// System V shared memory. A segment owns an unlinked shared-memory file;
// each attach maps a second file on the same path whose private data
// points back at the segment, so a removed segment lives on until its last
// mapping goes.
#include <morvu/shm.h>
#include <morvu/shmem_fs.h>
#include <morvu/address_space.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_util.h>
#include <morvu/mman.h>
#include <morvu/mmap.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/sprintf.h>
#include <morvu/irqflags.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/task_mm.h>
#include <morvu/timekeeping.h>
#include <morvu/uaccess.h>

namespace {

constexpr int CAP_IPC_LOCK = 14;
constexpr int RLIMIT_MEMLOCK_INDEX = 8;

// nattch counts mappings plus attach calls in progress, and the segment can be destroyed once it
// is 0 and shm_may_destroy agrees. The drop to 0 is handled with the table's rwsem held for
// writing, both when a mapping closes and at the end of shmseg_attach. The record owns one
// reference to shm_file and one each to cpid and lpid.
struct shm_segment_record {
    ipc_perm_record perm;
    file *shm_file;
    u32 nattch;
    u32 segsz;
    s64 atime, dtime, ctime;
    pid_object *cpid, *lpid;
    // The user recorded by the first SHM_LOCK. Unlocking passes this one back to shmem_set_locked,
    // whoever asks for the unlock.
    uid_accounting *lock_user;
    task_struct *creator;
    // Linked into the creating task's sysvshm list. An empty node marks an orphan, which is how
    // shmseg_destroy_orphans recognises one.
    list_head creator_link;
    ipc_ns_record *ns;
};

// Private data of the file made for one attach. It owns a reference to ns and one to backing, both
// returned by shmseg_file_release. backing also serves to recognise the segment again, and vm_ops
// stays null until shmseg_file_mmap has saved the backing file's operations.
struct shm_attach_data {
    int id;
    ipc_ns_record *ns;
    file *backing;
    const vm_operations_struct *vm_ops;
};

// Guards every task's list of created segments: a segment may be unlinked
// by a destroy in another name space than the creator's.
constinit spinlock_t shm_creator_lock = {0};

shm_segment_record *to_seg(ipc_perm_record *p) { return container_of(p, shm_segment_record, perm); }
ipc_id_table *shm_ids(ipc_ns_record *ns) { return &ns->ids[IPC_SHM_IDS]; }
shm_attach_data *attach_data(file *f) { return static_cast<shm_attach_data *>(f->private_data); }

void shmseg_free_rcu(rcu_callback_node *head)
{
    ipc_perm_record *p = container_of(head, ipc_perm_record, rcu);
    kfree(to_seg(p));
}

// Consumes the caller's reference to pid and drops the old one; nullptr just clears the slot.
void set_pid(pid_object **slot, pid_object *pid)
{
    if (*slot)
        put_pid(*slot);
    *slot = pid;
}

// Being unattached is not enough on its own. A segment with nattch 0 stays, contents included, for
// a later shmat unless it was marked by IPC_RMID or its name space forces removal.
bool shm_may_destroy(const shm_segment_record *seg)
{
    return seg->nattch == 0 && (seg->ns->shm_rmid_forced || (seg->perm.mode & SHM_DEST));
}

// The creator's exit may have unlinked the segment already. list_del_init leaves an empty node
// behind, so the test turns a second call into a no-op.
void creator_unlink(shm_segment_record *seg)
{
    spin_lock(&shm_creator_lock);
    if (!list_empty(&seg->creator_link))
        list_del_init(&seg->creator_link);
    spin_unlock(&shm_creator_lock);
}

// Caller holds the table's writer lock.
void shmseg_destroy(ipc_ns_record *ns, shm_segment_record *seg)
{
    file *f = seg->shm_file;
    // Cleared so that shmseg_count_attach, which compares this pointer with an attachment's
    // backing file, can no longer match the segment.
    seg->shm_file = nullptr;
    // Takes back exactly what shmseg_create added: the size rounded up to pages, so 5000 bytes
    // count as 2. The 64-bit sum keeps a size close to 4 GiB from wrapping.
    ns->shm_tot -= (u32)(((u64)seg->segsz + 4095) / 4096);
    creator_unlink(seg);
    ipc_unregister_object(shm_ids(seg->ns), &seg->perm);
    if (shmem_set_locked(f, false, seg->lock_user))
        pr_warn("shm: unlock failed\n");
    fput(f);
    set_pid(&seg->cpid, nullptr);
    set_pid(&seg->lpid, nullptr);
    // Drops the segment's own reference. shm_detach_on_exit may hold another for a moment, and the
    // record is freed after the last one goes.
    ipc_object_put(&seg->perm, shmseg_free_rcu);
}

// With attachments left, the segment is just marked and its key made private, so a later shmget
// with the old key does not find it while existing mappings carry on. The last shmseg_vm_close
// then sees SHM_DEST and destroys it.
void shmseg_remove(ipc_ns_record *ns, ipc_perm_record *perm)
{
    shm_segment_record *seg = to_seg(perm);
    WARN_ON_ONCE(seg->ns != ns);
    if (seg->nattch) {
        seg->perm.mode |= SHM_DEST;
        ipc_make_key_private(shm_ids(ns), perm);
    } else {
        shmseg_destroy(ns, seg);
    }
}

int shmseg_create(ipc_ns_record *ns, ipc_get_request *req)
{
    const u32 size = req->u.size;
    const int flags = req->flags;
    if (size == 0 || size > ns->shm_ctlmax)
        return -EINVAL;
    if (shm_pages_check(size, ns->shm_tot, ns->shm_ctlall))
        return -ENOSPC;
    auto *seg = static_cast<shm_segment_record *>(kzalloc(sizeof(shm_segment_record), GFP_KERNEL_ACCOUNT));
    if (!seg)
        return -ENOMEM;
    seg->perm.key = req->key;
    seg->perm.mode = (u16)(flags & 0777);
    INIT_LIST_HEAD(&seg->creator_link);
    // Needed this early because the error exits before registration free the record through
    // ipc_object_put, which counts this reference down.
    refcount_set(&seg->perm.refcount, 1);

    // Four letters, eight hexadecimal digits and the terminator fill the 13 bytes exactly; key
    // 0x1234 gives SYSV00001234.
    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", (unsigned)req->key);
    if (flags & SHM_HUGETLB) {
        ipc_object_put(&seg->perm, shmseg_free_rcu);
        return -EINVAL;
    }
    unsigned long vm_flags = 0;
    // Under OVERCOMMIT_NEVER the request to skip reservation is ignored and the segment is
    // accounted like any other.
    if ((flags & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags = VM_NORESERVE;
    file *f = shmem_private_file_setup(name, size, vm_flags);
    if (IS_ERR(f)) {
        ipc_object_put(&seg->perm, shmseg_free_rcu);
        return (int)PTR_ERR(f);
    }
    seg->cpid = get_task_pid(get_current(), PIDTYPE_TGID);
    seg->ctime = ktime_get_real_seconds();
    seg->segsz = size;
    seg->shm_file = f;
    seg->creator = get_current();

    const int err = ipc_register_object(shm_ids(ns), &seg->perm, ns->shm_ctlmni);
    if (err < 0) {
        // Releases what was gathered so far: the pid, the file, then the record. The page total
        // and the creator's list are updated further down, so they need no repair here.
        set_pid(&seg->cpid, nullptr);
        fput(f);
        ipc_object_put(&seg->perm, shmseg_free_rcu);
        return err;
    }
    seg->ns = ns;
    spin_lock(&shm_creator_lock);
    list_add(&seg->creator_link, &get_current()->sysvshm);
    spin_unlock(&shm_creator_lock);
    // The inode number becomes the segment identifier, so anything that shows the inode of a
    // mapping shows which segment it belongs to.
    file_inode(f)->i_ino = (unsigned long)seg->perm.id;
    ns->shm_tot += (u32)(((u64)size + 4095) / 4096);
    return seg->perm.id;
}

int shmseg_associate_check(ipc_perm_record *, int) { return 0; }

// A request may be smaller than the segment: for one of 8192 bytes, asking for 4096 or 0 passes
// and asking for 12288 gives -EINVAL.
int shmseg_extra_check(ipc_perm_record *perm, ipc_get_request *req)
{
    return to_seg(perm)->segsz < req->u.size ? -EINVAL : 0;
}

constexpr ipc_get_ops shm_get_ops = {shmseg_create, shmseg_associate_check, shmseg_extra_check};

// ---- Attached mappings ----

int shmseg_count_attach(shm_attach_data *sfd)
{
    // Serves both a new mapping and a copied one. Nothing is changed until every check has passed,
    // so a caller that gets an error has no count to give back.
    ipc_perm_record *p = ipc_lookup_by_index(shm_ids(sfd->ns), sfd->id);
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    if (p->deleted)
        return -EIDRM;
    shm_segment_record *seg = to_seg(p);
    // The identifier was reused for another segment.
    if (seg->shm_file != sfd->backing)
        return -EINVAL;
    seg->atime = ktime_get_real_seconds();
    set_pid(&seg->lpid, get_task_pid(get_current(), PIDTYPE_TGID));
    seg->nattch++;
    return 0;
}

// Runs when an existing mapping is duplicated, for example by fork. The hook returns nothing and
// cannot refuse the copy, so a failure is merely reported.
void shmseg_vm_open(vm_area_struct *vma)
{
    if (shmseg_count_attach(attach_data(vma->vm_file)))
        pr_warn_once("shm: a copied mapping lost its segment\n");
}

// Balances one shmseg_count_attach. The lock is taken for writing because dropping the last
// attachment may destroy the segment, which removes it from the table.
void shmseg_vm_close(vm_area_struct *vma)
{
    shm_attach_data *sfd = attach_data(vma->vm_file);
    ipc_id_table *ids = shm_ids(sfd->ns);
    down_write(&ids->rwsem);
    ipc_perm_record *p = ipc_lookup_by_index(ids, sfd->id);
    if (IS_ERR(p)) {
        pr_warn_once("shm: a closed mapping lost its segment\n");
    } else {
        shm_segment_record *seg = to_seg(p);
        set_pid(&seg->lpid, get_task_pid(get_current(), PIDTYPE_TGID));
        seg->dtime = ktime_get_real_seconds();
        seg->nattch--;
        if (shm_may_destroy(seg))
            shmseg_destroy(sfd->ns, seg);
    }
    up_write(&ids->rwsem);
}

vm_fault_t shmseg_vm_fault(vm_fault *vmf) { return attach_data(vmf->vma->vm_file)->vm_ops->fault(vmf); }

// The mapping carries shm_vm_ops, so the backing file's own handlers are reached through the saved
// vm_ops. split and pagesize are optional there: a missing split allows the cut, and a missing
// pagesize means 4096.
int shmseg_vm_split(vm_area_struct *vma, unsigned long addr)
{
    const vm_operations_struct *ops = attach_data(vma->vm_file)->vm_ops;
    return ops->split ? ops->split(vma, addr) : 0;
}

unsigned long shmseg_vm_pagesize(vm_area_struct *vma)
{
    const vm_operations_struct *ops = attach_data(vma->vm_file)->vm_ops;
    return ops->pagesize ? ops->pagesize(vma) : 4096;
}

constexpr vm_operations_struct shm_vm_ops = {
    .open = shmseg_vm_open,
    .close = shmseg_vm_close,
    .split = shmseg_vm_split,
    .fault = shmseg_vm_fault,
    .pagesize = shmseg_vm_pagesize,
};

// The attachment is counted first, so the segment cannot be destroyed while the backing file sets
// up the mapping. If that fails, shmseg_vm_close takes the count back and may itself destroy the
// segment.
int shmseg_file_mmap(file *f, vm_area_struct *vma)
{
    shm_attach_data *sfd = attach_data(f);
    int err = shmseg_count_attach(sfd);
    if (err)
        return err;
    err = sfd->backing->f_ops->mmap(sfd->backing, vma);
    if (err) {
        shmseg_vm_close(vma);
        return err;
    }
    // The backing file's mmap has installed its own operations in the mapping. They are saved for
    // forwarding and then replaced, since without shm_vm_ops later copies and closes would not
    // change nattch.
    sfd->vm_ops = vma->vm_ops;
    WARN_ON(!sfd->vm_ops->fault);
    vma->vm_ops = &shm_vm_ops;
    return 0;
}

// Returns the two references taken for the attach, then frees the private data that pointed to
// them.
int shmseg_file_release(inode *, file *f)
{
    shm_attach_data *sfd = attach_data(f);
    ipc_ns_put(sfd->ns);
    fput(sfd->backing);
    f->private_data = nullptr;
    kfree(sfd);
    return 0;
}

int shmseg_file_fsync(file *f, loff_t start, loff_t end, int datasync)
{
    file *b = attach_data(f)->backing;
    return b->f_ops->fsync ? b->f_ops->fsync(b, start, end, datasync) : -EINVAL;
}

long shmseg_file_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
    file *b = attach_data(f)->backing;
    return b->f_ops->fallocate ? b->f_ops->fallocate(b, mode, offset, len) : -EOPNOTSUPP;
}

// The backing file's own search comes first, so that its placement rules apply to the attachment.
// Without one the process's method is used, and if that is unset as well the bottom-up search.
unsigned long shmseg_file_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                        unsigned long flags)
{
    file *b = attach_data(f)->backing;
    if (b->f_ops->get_unmapped_area)
        return b->f_ops->get_unmapped_area(b, addr, len, pgoff, flags);
    get_unmapped_area_fn search = get_current()->mm->get_unmapped_area;
    return (search ? search : mmap_area_bottom_up)(b, addr, len, pgoff, flags);
}

constexpr file_operations shm_file_ops = {
    .llseek = noop_llseek,
    .mmap = shmseg_file_mmap,
    .release = shmseg_file_release,
    .fsync = shmseg_file_fsync,
    .get_unmapped_area = shmseg_file_unmapped_area,
    .fallocate = shmseg_file_fallocate,
};

// ---- Control ----

void shmseg_fill_status(shm_segment_record *seg, shmid64_block *out)
{
    *out = {};
    ipc_perm_to_user64(&seg->perm, &out->shm_perm);
    out->shm_atime = (u32)seg->atime;
    out->shm_atime_high = (u32)((u64)seg->atime >> 32);
    out->shm_dtime = (u32)seg->dtime;
    out->shm_dtime_high = (u32)((u64)seg->dtime >> 32);
    out->shm_ctime = (u32)seg->ctime;
    out->shm_ctime_high = (u32)((u64)seg->ctime >> 32);
    out->shm_segsz = seg->segsz;
    out->shm_cpid = pid_vnr(seg->cpid);
    out->shm_lpid = pid_vnr(seg->lpid);
    out->shm_nattch = seg->nattch;
}

// IPC_STAT expects a full identifier and returns 0. The other two commands expect a table index
// and return the identifier found there, and SHM_STAT_ANY skips the read permission check.
long shmseg_stat(ipc_ns_record *ns, int id, int cmd, int version, void __user *buf)
{
    ipc_perm_record *p = cmd == IPC_STAT ? ipc_lookup_strict(shm_ids(ns), id) : ipc_lookup_by_index(shm_ids(ns), id);
    if (IS_ERR(p))
        return PTR_ERR(p);
    if (cmd != SHM_STAT_ANY && ipc_check_access(ns, p, 0444))
        return -EACCES;
    if (p->deleted)
        return -EIDRM;
    shmid64_block st;
    shmseg_fill_status(to_seg(p), &st);
    const int full = p->id;
    bool fault;
    if (version == IPC_64) {
        fault = _copy_to_user(buf, &st, sizeof(st));
    } else {
        shmid_old_block old;
        shmid64_to_old(&st, &old);
        fault = _copy_to_user(buf, &old, sizeof(old));
    }
    if (fault)
        return -EFAULT;
    return cmd == IPC_STAT ? 0 : full;
}

long shmseg_ipc_info(ipc_ns_record *ns, int version, void __user *buf)
{
    shminfo64_block info = {};
    info.shmmax = ns->shm_ctlmax;
    info.shmmin = 1;
    info.shmmni = (u32)ns->shm_ctlmni;
    // No separate limit per process is kept here, so the name space's limit on segments is
    // reported for it.
    info.shmseg = (u32)ns->shm_ctlmni;
    info.shmall = ns->shm_ctlall;
    ipc_id_table *ids = shm_ids(ns);
    down_read(&ids->rwsem);
    const int max_idx = ipc_highest_index(ids);
    up_read(&ids->rwsem);
    bool fault;
    if (version == IPC_64) {
        fault = _copy_to_user(buf, &info, sizeof(info));
    } else {
        shminfo_old_block old;
        shminfo64_to_old(&info, &old);
        fault = _copy_to_user(buf, &old, sizeof(old));
    }
    if (fault)
        return -EFAULT;
    return max_idx < 0 ? 0 : max_idx;
}

// Cached and swapped pages of a backing file, read with interrupts masked.
void shmseg_pages(file *f, unsigned long *rss, unsigned long *swp)
{
    irq_save_guard irq;
    *rss = f->f_pagecache->nrpages;
    *swp = shmem_swapped_pages(file_inode(f));
}

long shmseg_shm_info(ipc_ns_record *ns, void __user *buf)
{
    shm_info_block info = {};
    ipc_id_table *ids = shm_ids(ns);
    down_read(&ids->rwsem);
    info.used_ids = ids->in_use;
    info.shm_tot = ns->shm_tot;
    int left = ids->in_use;
    // left is the number of segments not yet met, which ends the walk as soon as the last one is
    // seen. With indexes 0 and 7 in use it starts at 2, skips the gaps and stops after 7.
    for (int i = 0; left > 0 && i <= ids->max_idx; i++) {
        auto *p = static_cast<ipc_perm_record *>(idr_find(&ids->ipcs_idr, i));
        if (!p)
            continue;
        left--;
        unsigned long rss, swp;
        shmseg_pages(to_seg(p)->shm_file, &rss, &swp);
        info.shm_rss += (u32)rss;
        info.shm_swp += (u32)swp;
    }
    const int max_idx = ipc_highest_index(ids);
    up_read(&ids->rwsem);
    if (_copy_to_user(buf, &info, sizeof(info)))
        return -EFAULT;
    return max_idx < 0 ? 0 : max_idx;
}

long shmseg_set(ipc_ns_record *ns, int id, int version, void __user *buf)
{
    ipc64_perm_block in = {};
    if (version == IPC_64) {
        shmid64_block b;
        if (_copy_from_user(&b, buf, sizeof(b)))
            return -EFAULT;
        in = b.shm_perm;
    } else {
        shmid_old_block b;
        if (_copy_from_user(&b, buf, sizeof(b)))
            return -EFAULT;
        in.uid = b.shm_perm.uid;
        in.gid = b.shm_perm.gid;
        in.mode = b.shm_perm.mode;
    }
    ipc_id_table *ids = shm_ids(ns);
    down_write(&ids->rwsem);
    ipc_perm_record *p = ipc_lookup_for_control(ns, ids, id);
    // After a failed lookup p is an error pointer. The change time is written only when err is 0,
    // so that pointer is never followed.
    long err = IS_ERR(p) ? PTR_ERR(p) : ipc_apply_perm_update(&in, p);
    if (!err)
        to_seg(p)->ctime = ktime_get_real_seconds();
    up_write(&ids->rwsem);
    return err;
}

long shmseg_lock(ipc_ns_record *ns, int id, int cmd)
{
    ipc_perm_record *p = ipc_lookup_strict(shm_ids(ns), id);
    if (IS_ERR(p))
        return PTR_ERR(p);
    if (p->deleted)
        return -EIDRM;
    // Without the capability the caller must be the owner or creator. The memlock limit is tested
    // for locking alone, so an owner whose limit has dropped to 0 can still unlock.
    if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
        const kuid_t euid = current_euid();
        if (euid != p->uid && euid != p->cuid)
            return -EPERM;
        if (cmd == SHM_LOCK && !task_rlimit(get_current(), RLIMIT_MEMLOCK_INDEX))
            return -EPERM;
    }
    shm_segment_record *seg = to_seg(p);
    file *f = seg->shm_file;
    if (cmd == SHM_LOCK) {
        uid_accounting *user = current_cred()->user;
        int err = shmem_set_locked(f, true, user);
        if (err)
            return err;
        // A repeated SHM_LOCK leaves the recorded user as it was, so a second caller does not
        // replace the one the unlock will be made for.
        if (!(p->mode & SHM_LOCKED)) {
            p->mode |= SHM_LOCKED;
            seg->lock_user = user;
        }
        return 0;
    }
    // Unlocking a segment that is not locked succeeds and does nothing.
    if (!(p->mode & SHM_LOCKED))
        return 0;
    (void)shmem_set_locked(f, false, seg->lock_user);
    p->mode &= (u16)~SHM_LOCKED;
    seg->lock_user = nullptr;
    // Keeps the file alive while its pages are made evictable, even if the segment gives up its
    // own reference meanwhile.
    file_get(f);
    shmem_make_mapping_evictable(f->f_pagecache);
    fput(f);
    return 0;
}

} // namespace

// ---- Name spaces, exit and the orphan sweep ----

void shmseg_ns_init(ipc_ns_record *ns)
{
    ns->shm_ctlmax = SHMMAX_DEFAULT;
    ns->shm_ctlall = SHMALL_DEFAULT;
    ns->shm_ctlmni = SHMMNI_DEFAULT;
    ns->shm_rmid_forced = 0;
    ns->shm_tot = 0;
    ipc_id_table_init(shm_ids(ns));
}

void shmseg_ns_exit(ipc_ns_record *ns)
{
    // Segments take the same route as for IPC_RMID. This has to precede destroying the table,
    // because each destroyed segment is unregistered from it.
    ipc_free_all_objects(ns, shm_ids(ns), shmseg_remove);
    ipc_id_table_destroy(shm_ids(ns));
}

static int shmseg_boot_ns_init()
{
    shmseg_ns_init(&init_ipc_ns_record);
    return 0;
}
pure_startup_call(shmseg_boot_ns_init);

// Handles one segment per round, because the spinlock must be dropped before waiting for the
// table's rwsem and the list may change in between. Every path unlinks the entry it took, so the
// loop comes to an end.
void shm_detach_on_exit(task_struct *task)
{
    for (;;) {
        spin_lock(&shm_creator_lock);
        if (list_empty(&task->sysvshm)) {
            spin_unlock(&shm_creator_lock);
            return;
        }
        shm_segment_record *seg = list_first_entry(&task->sysvshm, shm_segment_record, creator_link);
        ipc_ns_record *ns = seg->ns;
        // Without forced removal the segment only becomes an orphan; a name
        // space already on its way out removes its segments itself.
        if (!ns->shm_rmid_forced || !refcount_inc_not_zero(&ns->count)) {
            list_del_init(&seg->creator_link);
            spin_unlock(&shm_creator_lock);
            continue;
        }
        // Between the two locks another task may destroy the segment. This reference keeps the
        // record's memory for the deleted test below, and the reference on ns does the same for
        // the table.
        const bool held = ipc_object_tryget(&seg->perm);
        WARN_ON(!held);
        list_del_init(&seg->creator_link);
        spin_unlock(&shm_creator_lock);

        ipc_id_table *ids = shm_ids(ns);
        down_write(&ids->rwsem);
        if (held) {
            ipc_object_put(&seg->perm, shmseg_free_rcu);
            // A segment that is still attached is left alone here. Its creator link is gone, and
            // the last shmseg_vm_close destroys it if the name space still forces removal.
            if (!seg->perm.deleted && shm_may_destroy(seg))
                shmseg_destroy(ns, seg);
        }
        up_write(&ids->rwsem);
        ipc_ns_put(ns);
    }
}

void shmseg_destroy_orphans(ipc_ns_record *ns)
{
    ipc_id_table *ids = shm_ids(ns);
    down_write(&ids->rwsem);
    // Copied before the walk, because segments destroyed on the way leave the table and the live
    // count no longer says how many remain to be visited.
    int left = ids->in_use;
    for (int i = 0; left > 0 && i <= ids->max_idx; i++) {
        auto *p = static_cast<ipc_perm_record *>(idr_find(&ids->ipcs_idr, i));
        if (!p)
            continue;
        left--;
        shm_segment_record *seg = to_seg(p);
        // A linked segment still has its creator, and shm_detach_on_exit will deal with it when
        // that task exits.
        if (!list_empty(&seg->creator_link))
            continue;
        if (shm_may_destroy(seg))
            shmseg_destroy(ns, seg);
    }
    up_write(&ids->rwsem);
}

int shmseg_proc_show(seq_file *m, void *it)
{
    auto *p = static_cast<ipc_perm_record *>(it);
    shm_segment_record *seg = to_seg(p);
    pid_namespace *pns = ipc_proc_pid_ns(m);
    user_namespace *uns = ipc_proc_user_ns(m);
    unsigned long rss, swp;
    shmseg_pages(seg->shm_file, &rss, &swp);
    seq_printf(m, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n", p->key,
               p->id, (unsigned)p->mode, (unsigned long)seg->segsz, (unsigned)pid_nr_ns(seg->cpid, pns),
               (unsigned)pid_nr_ns(seg->lpid, pns), (unsigned long)seg->nattch, from_kuid_munged(uns, p->uid),
               from_kgid_munged(uns, p->gid), from_kuid_munged(uns, p->cuid), from_kgid_munged(uns, p->cgid),
               (unsigned long long)seg->atime, (unsigned long long)seg->dtime, (unsigned long long)seg->ctime,
               rss * 4096, swp * 4096);
    return 0;
}

// ---- Calls ----

long shmget_syscall(int key, size_t size, int flags)
{
    ipc_ns_record *ns = current_ipc_ns();
    ipc_get_request req = {key, flags, {0}};
    req.u.size = (unsigned int)size;
    return ipc_get_object(ns, shm_ids(ns), &shm_get_ops, &req);
}

long shmseg_attach(int id, unsigned long addr, int flags, unsigned long *result)
{
    if (id < 0)
        return -EINVAL;
    const shm_attach_place place = shm_attach_address(addr, flags);
    if (place.err)
        return place.err;
    addr = place.addr;
    unsigned long map_flags = MAP_SHARED | (place.fixed ? MAP_FIXED : 0);
    unsigned long prot = PROT_READ;
    short access = 0444;
    u32 oflags = 0;
    // access is what ipc_check_access has to grant. By default that is reading and writing;
    // SHM_RDONLY with SHM_EXEC asks for 0444 plus 0111, which is 0555.
    if (!(flags & SHM_RDONLY)) {
        prot |= PROT_WRITE;
        access = 0666;
        oflags = open_read_write;
    }
    if (flags & SHM_EXEC) {
        prot |= PROT_EXEC;
        access |= 0111;
    }

    ipc_ns_record *ns = current_ipc_ns();
    ipc_id_table *ids = shm_ids(ns);
    ipc_perm_record *p = ipc_lookup_strict(ids, id);
    if (IS_ERR(p))
        return PTR_ERR(p);
    if (ipc_check_access(ns, p, access))
        return -EACCES;
    if (p->deleted)
        return -EIDRM;
    shm_segment_record *seg = to_seg(p);
    file *backing = seg->shm_file;
    file_get(backing);
    // A temporary attachment that keeps the segment from being destroyed while the mapping is
    // built. The mmap hook adds its own count, so for a first successful shmat nattch goes to 1,
    // then 2, and back to 1 at out_nattch.
    seg->nattch++;
    const unsigned long size = (unsigned long)file_inode(backing)->i_size;

    long err;
    file *f = nullptr;
    auto *sfd = static_cast<shm_attach_data *>(kzalloc(sizeof(shm_attach_data), GFP_KERNEL));
    if (!sfd) {
        fput(backing);
        err = -ENOMEM;
        goto out_nattch;
    }
    f = file_alloc_clone(backing, oflags, &shm_file_ops);
    if (IS_ERR(f)) {
        err = PTR_ERR(f);
        kfree(sfd);
        fput(backing);
        goto out_nattch;
    }
    sfd->id = seg->perm.id;
    sfd->ns = ipc_ns_get(ns);
    sfd->backing = backing;
    sfd->vm_ops = nullptr;
    // From here on f owns sfd and the references in it, and fput reaches shmseg_file_release to
    // return them. That is why later failures go through out_fput, while the two above had to
    // clean up by hand.
    f->private_data = sfd;

    {
        mm_struct *mm = get_current()->mm;
        err = mmap_write_lock_killable(mm);
        if (err)
            goto out_fput;
        unsigned long populate = 0;
        // A fixed mapping would replace whatever lies in the range, so without SHM_REMAP an
        // overlap is refused. find_vma gives the first mapping that ends above addr: for addr
        // 0x10000 and size 0x2000, one starting at 0x11000 overlaps and one at 0x12000 does not.
        // The first test catches a range that wraps past the top.
        if (addr && !(flags & SHM_REMAP)) {
            vm_area_struct *v = addr + size < addr ? nullptr : find_vma(mm, addr);
            if (addr + size < addr || (v && v->vm_start < addr + size)) {
                mmap_write_unlock(mm);
                err = -EINVAL;
                goto out_fput;
            }
        }
        const unsigned long r = mmap_map_request(f, addr, size, prot, map_flags, 0, &populate, nullptr);
        mmap_write_unlock(mm);
        if (IS_ERR_VALUE(r)) {
            err = (long)r;
        } else {
            *result = r;
            err = 0;
            // Filling in pages comes after the mmap lock is released, and its result is ignored,
            // as the attach has succeeded by then.
            if (populate)
                (void)mm_populate_range(r, populate, true);
        }
    }
out_fput:
    fput(f);
out_nattch:
    // Success and failure both end here to drop the temporary count. If IPC_RMID came during a
    // failed attach, it found nattch above 0 and only marked the segment, so this may be the place
    // that destroys it.
    down_write(&ids->rwsem);
    p = ipc_lookup_by_index(ids, id);
    if (!WARN_ON(IS_ERR(p))) {
        seg = to_seg(p);
        seg->nattch--;
        if (shm_may_destroy(seg))
            shmseg_destroy(ns, seg);
    }
    up_write(&ids->rwsem);
    return err;
}

long shmat_syscall(int id, unsigned long addr, int flags)
{
    unsigned long r = 0;
    const long err = shmseg_attach(id, addr, flags, &r);
    if (err)
        return err;
    // An address near the top must not read as an error.
    task_flag_set(get_current(), TIF_NOERROR_MASK);
    return (long)r;
}

long shmdt_syscall(unsigned long addr)
{
    if (addr & 4095)
        return -EINVAL;
    mm_struct *mm = get_current()->mm;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    long ret = -EINVAL;
    unsigned long size = 0;
    file *f = nullptr;
    vm_area_struct *vma = find_vma(mm, addr);
    while (vma) {
        vm_area_struct *next = vma->vm_next;
        // Matches a piece of an attachment that began at addr, even if its first pages are gone.
        // For an attach at 0x40000000 with the first page unmapped, the rest starts at 0x40001000
        // with vm_pgoff 1, and 0x1000 shifted by 12 is 1 as well.
        if (vma->vm_ops == &shm_vm_ops && ((vma->vm_start - addr) >> 12) == vma->vm_pgoff) {
            f = vma->vm_file;
            // Read before munmap_range, which may drop the last reference to f. After that f
            // serves as a value to compare and is not followed.
            size = PAGE_ALIGN((unsigned long)file_inode(attach_data(f)->backing)->i_size);
            if (munmap_range(mm, vma->vm_start, vma->vm_end - vma->vm_start))
                pr_warn_once("shm: unmapping an attachment failed\n");
            ret = 0;
            vma = next;
            break;
        }
        vma = next;
    }
    // Partial unmapping or protection changes may have split the attachment, so the remaining
    // pieces are collected up to the segment's size. Comparing the file matters because each shmat
    // makes its own: a neighbouring attach of the same segment stays mapped.
    while (vma && vma->vm_end - addr <= size) {
        // The successor is fetched first, since unmapping frees the current entry.
        vm_area_struct *next = vma->vm_next;
        if (vma->vm_ops == &shm_vm_ops && ((vma->vm_start - addr) >> 12) == vma->vm_pgoff && vma->vm_file == f) {
            if (munmap_range(mm, vma->vm_start, vma->vm_end - vma->vm_start))
                pr_warn_once("shm: unmapping an attachment failed\n");
        }
        vma = next;
    }
    mmap_write_unlock(mm);
    return ret;
}

long shmseg_control(int id, int cmd, int version, void __user *buf)
{
    if (cmd < 0 || id < 0)
        return -EINVAL;
    ipc_ns_record *ns = current_ipc_ns();
    switch (cmd) {
    case IPC_INFO:
        return shmseg_ipc_info(ns, version, buf);
    case SHM_INFO:
        return shmseg_shm_info(ns, buf);
    case IPC_STAT:
    case SHM_STAT:
    case SHM_STAT_ANY:
        return shmseg_stat(ns, id, cmd, version, buf);
    case IPC_SET:
        return shmseg_set(ns, id, version, buf);
    case SHM_LOCK:
    case SHM_UNLOCK:
        return shmseg_lock(ns, id, cmd);
    case IPC_RMID:
        return ipc_remove_for_control(ns, shm_ids(ns), id, shmseg_remove);
    default:
        return -EINVAL;
    }
}

// The direct call always speaks the 64-bit format.
long shmctl_syscall(int id, int cmd, void __user *buf)
{
    // A negative command keeps its sign and is left for shmseg_control to refuse.
    if (cmd >= 0)
        (void)ipc_split_version(&cmd);
    return shmseg_control(id, cmd, IPC_64, buf);
}
