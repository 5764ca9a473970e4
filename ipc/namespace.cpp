// IPC name spaces: the initial record, copies for clone and unshare, the
// last put that hands a record to a work item, and the name-space file
// operations.
#include <morvu/ipc.h>
#include <morvu/msg.h>
#include <morvu/sem.h>
#include <morvu/shm.h>
#include <morvu/nsproxy.h>
#include <morvu/proc_ns.h>
#include <morvu/proc_fs.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/workqueue.h>
#include <morvu/kernel.h>

// Creates, shares, switches and frees IPC name spaces by reference count. A new record gets its
// identity number, owner and limits in ipc_ns_create, and each holder drops its reference with
// ipc_ns_put. The last put only links the record on a lock-free list; a work item later empties
// the list and tears the records down. The initial record is static, and its semaphore and message
// parts are set up by ipc_boot_ns_init.
constinit ipc_ns_record init_ipc_ns_record = {
    .count = {{1}},
    .ids = {},
    .sem_ctls = {},
    .used_sems = 0,
    .msg_ctlmax = 0,
    .msg_ctlmnb = 0,
    .msg_ctlmni = 0,
    .msg_bytes = {0},
    .msg_hdrs = {0},
    .shm_ctlmax = 0,
    .shm_ctlall = 0,
    .shm_tot = 0,
    .shm_ctlmni = 0,
    .shm_rmid_forced = 0,
    .mq_mnt = nullptr,
    .mq_queues_count = 0,
    .mq_queues_max = 0,
    .mq_msg_max = 0,
    .mq_msgsize_max = 0,
    .mq_msg_default = 0,
    .mq_msgsize_default = 0,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .free_link = {nullptr},
    .ns = {0, &ipc_ns_proc_ops, 0xefffffff},
};

namespace {

void ipc_ns_free_work(work_item *);
constinit llist free_ipc_list = {nullptr};
constinit work_item free_ipc_work = {};
bool free_ipc_work_ready;

// The limits a new name space starts with; the queue tables come from
// their kinds.
void ipc_ns_defaults(ipc_ns_record *ns)
{
    semset_ns_init(ns);
    msgq_ns_init(ns);
}

// Objects of each kind go first, since their teardown still uses the record; the charge, owner
// reference and number follow, and the memory is last.
void ipc_ns_destroy(ipc_ns_record *ns)
{
    mq_ns_unmount(ns);
    semset_ns_exit(ns);
    msgq_ns_exit(ns);
    shmseg_ns_exit(ns);
    ucount_uncharge(ns->ucounts, UCOUNT_IPC_NAMESPACES);
    put_user_ns(ns->user_ns);
    proc_inum_free(ns->ns.inum);
    kfree(ns);
}

void ipc_ns_free_work(work_item *)
{
    llist_link *n = llist_del_all(&free_ipc_list);
    while (n) {
        ipc_ns_record *ns = container_of(n, ipc_ns_record, free_link);
        // The link lies inside the record, so it must be read before ipc_ns_destroy frees that
        // memory.
        n = n->next;
        ipc_ns_destroy(ns);
    }
}

// Returns a record with one reference, or an error pointer: -ENOSPC if the charge is refused. The
// labels at the end undo the steps in reverse order.
ipc_ns_record *ipc_ns_create(user_namespace *user_ns)
{
    ucount_entry *uc = ucount_charge(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES);
    if (!uc)
        return ERR_PTR<ipc_ns_record>(-ENOSPC);
    auto *ns = static_cast<ipc_ns_record *>(kzalloc(sizeof(ipc_ns_record), GFP_KERNEL_ACCOUNT));
    int err = -ENOMEM;
    if (!ns)
        goto fail_charge;
    err = proc_inum_alloc(&ns->ns.inum);
    if (err)
        goto fail_free;
    ns->ns.ops = &ipc_ns_proc_ops;
    refcount_set(&ns->count, 1);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    err = mq_ns_init(ns);
    if (err)
        goto fail_inum;
    // Nothing can fail from here on, so the error path never has to undo these tables.
    ipc_ns_defaults(ns);
    shmseg_ns_init(ns);
    return ns;

fail_inum:
    put_user_ns(ns->user_ns);
    proc_inum_free(ns->ns.inum);
fail_free:
    kfree(ns);
fail_charge:
    ucount_uncharge(uc, UCOUNT_IPC_NAMESPACES);
    return ERR_PTR<ipc_ns_record>(err);
}

ipc_ns_record *to_ipc_ns(ns_identity *core) { return container_of(core, ipc_ns_record, ns); }

ns_identity *ipc_ns_of_task_get(task_struct *task)
{
    // Interrupts stay off between reading the task's pointer and taking the reference. A task
    // without an ns_proxy gives null.
    irq_save_guard irq;
    nsproxy *nsp = task->ns_proxy;
    return nsp ? &ipc_ns_get(nsp->ipc_ns)->ns : nullptr;
}

void ipc_ns_put_common(ns_identity *core) { ipc_ns_put(to_ipc_ns(core)); }

user_namespace *ipc_ns_owner_of(ns_identity *core) { return to_ipc_ns(core)->user_ns; }

int ipc_ns_install_common(void *set, ns_identity *core)
{
    return ipc_ns_install(static_cast<nsset_stage *>(set), to_ipc_ns(core));
}

} // namespace

// Until this has run, msg_ctlmax is 0 and msgsnd_syscall refuses any message with text.
void ipc_boot_ns_init()
{
    ipc_ns_defaults(&init_ipc_ns_record);
}

ipc_ns_record *current_ipc_ns() { return get_current()->ns_proxy->ipc_ns; }

// The caller gets one reference either way. A new name space takes no objects or changed limits
// from the old one.
ipc_ns_record *ipc_ns_copy(unsigned long flags, user_namespace *user_ns, ipc_ns_record *old)
{
    if (!(flags & CLONE_NEWIPC))
        return ipc_ns_get(old);
    return ipc_ns_create(user_ns);
}

void ipc_ns_put(ipc_ns_record *ns)
{
    if (!refcount_dec_and_test(&ns->count))
        return;
    mq_ns_detach_sb(ns);
    // llist_add is true only when the list was empty, so the work is queued once; records added
    // before it runs are taken in the same pass.
    if (llist_add(&ns->free_link, &free_ipc_list)) {
        if (!free_ipc_work_ready) {
            INIT_WORK(&free_ipc_work, ipc_ns_free_work);
            free_ipc_work_ready = true;
        }
        queue_work(system_wq, &free_ipc_work);
    }
}

int ipc_ns_install(nsset_stage *set, ipc_ns_record *ns)
{
    // The caller needs the capability over both the target's owner and the user name space of the
    // staged credentials.
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(set->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // The new reference comes before the old one is dropped: reinstalling the same name space with
    // a count of 1 would otherwise reach 0 and free it.
    ipc_ns_get(ns);
    ipc_ns_put(set->nsproxy->ipc_ns);
    set->nsproxy->ipc_ns = ns;
    return 0;
}

constinit const ns_operations ipc_ns_proc_ops = {
    .name = "ipc",
    .type = 0x08000000,
    .get = ipc_ns_of_task_get,
    .put = ipc_ns_put_common,
    .install = ipc_ns_install_common,
    .owner = ipc_ns_owner_of,
};
