// System V semaphore sets: operation lists applied all at once or queued,
// wake-ups in the order zero waiters first, then altering waiters, and the
// undo adjustments applied when a task group's last task exits.
#include <morvu/sem.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/nsproxy.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/timekeeping.h>
#include <morvu/timer.h>
#include <morvu/uaccess.h>
#include <morvu/seq_file.h>

// Runs System V semaphore calls against sets that keep their semaphores, waiter lists and undo
// records together. sem_do_ops copies the operations in and tries them through
// perform_atomic_semop; on success do_smart_update retries sleepers, and on a wait the caller
// queues an entry from its own stack and sleeps until its status is written. Code that changes
// values or lists sits between sem_lock or sem_lock_global and sem_unlock, and collected wake-ups
// are issued after the release. Undo records hang on two lists at once, one in the set and one in
// a reference-counted table shared by tasks, so either side can disappear first.
struct sem_undo_table {
    refcount_t refcnt;
    list_head list_proc;
};

namespace {

// A waiter with one operation sleeps on the list of its semaphore: pending_const for a wait for
// zero, pending_alter otherwise. While a multi-operation waiter is queued, the pending_alter
// entries are moved to the list of the same name in the set.
struct sem_slot {
    int semval;
    pid_object *sempid;
    list_head pending_alter;
    list_head pending_const;
    s64 otime;
};

// The slots follow the header in one allocation, so nsems is fixed for the life of the set and
// bounds every index into slots. complex_count is the number of queued waiters with more than one
// operation. use_global_lock cannot reach 0 while complex_count is above 0, because the countdown
// is skipped as long as such a waiter exists.
struct sem_set_record {
    ipc_perm_record perm;
    s64 ctime;
    list_head pending_alter;
    list_head pending_const;
    // Heads the undo records made against this set. SETVAL and SETALL clear their adjustments, and
    // removal invalidates them through this list.
    list_head list_id;
    int nsems;
    int complex_count;
    unsigned int use_global_lock;
    sem_slot slots[];
};

// Ties one undo table to one set. semadj points just behind the record into the same allocation,
// so a single kfree releases both. semid becomes -1 when the set is destroyed, which tells a task
// still holding the pointer that the adjustments no longer apply.
struct sem_undo_record {
    list_head list_proc;
    rcu_callback_node rcu;
    sem_undo_table *ulp;
    list_head list_id;
    int semid;
    s16 *semadj;
};

// Lives on the sleeping task's stack in sem_do_ops. Whoever completes it must unlink it and finish
// reading its fields before writing status, because once status differs from -EINTR the sleeper
// may return and the memory is gone. sops can point into the same stack frame.
struct sem_wait_entry {
    list_head list;
    task_struct *sleeper;
    sem_undo_record *undo;
    pid_object *pid;
    volatile int status;
    sembuf_rec *sops;
    // Index into sops of the operation being waited for. Its address goes to sem_try_values, and
    // count_waiters uses it to decide which semaphore the waiter counts for.
    int blocking;
    int nsops;
    bool alter;
    bool dupsop;
};

constexpr int GLOBAL = -1;

sem_set_record *to_set(ipc_perm_record *p) { return container_of(p, sem_set_record, perm); }
ipc_id_table *sem_ids(ipc_ns_record *ns) { return &ns->ids[IPC_SEM_IDS]; }

// kvfree pairs with the kvzalloc in semset_create, as a large set need not come from the slab.
void semset_free_rcu(rcu_callback_node *head)
{
    kvfree(to_set(container_of(head, ipc_perm_record, rcu)));
}

void undo_free_rcu(rcu_callback_node *head) { kfree(container_of(head, sem_undo_record, rcu)); }

// Lets sem_try_values address semaphores by number without knowing the set's layout. The operator
// returns a reference, so a write through it lands directly in the set.
struct slot_values {
    sem_set_record *sma;
    int &operator[](int num) { return sma->slots[num].semval; }
};

// Takes over the caller's reference to pid and drops the one held for the old value. Callers
// therefore pass the result of get_pid or get_task_pid, or nullptr to clear the slot.
void set_pid(pid_object **slot, pid_object *pid)
{
    if (*slot)
        put_pid(*slot);
    *slot = pid;
}

// Single-operation waiters go back to their semaphore's list once no
// multi-operation waiter is left.
void unmerge_queues(sem_set_record *sma)
{
    if (sma->complex_count)
        return;
    sem_wait_entry *q, *tq;
    // With complex_count at 0 each entry left here has exactly one operation, so sops[0] names its
    // semaphore. Walking from the front and adding at the tail keeps the arrival order.
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list)
        list_move_tail(&q->list, &sma->slots[q->sops[0].sem_num].pending_alter);
}

// Must run before the first multi-operation waiter is queued. From then on do_smart_update looks
// at the set's list alone when it is not empty, so an altering waiter left on a semaphore's own
// list would be passed over.
void merge_queues(sem_set_record *sma)
{
    for (int i = 0; i < sma->nsems; i++)
        list_splice_init(&sma->slots[i].pending_alter, &sma->pending_alter);
}

// Returns the token that sem_unlock must be given: 0 for a lone operation once the countdown has
// run out, GLOBAL otherwise. A longer list resets the countdown to 10; its own release makes that
// 9, and after nine more single-operation calls the counter is 0, so the next one gets 0 and its
// sem_unlock returns at once. A queued multi-operation waiter halts the countdown.
int sem_lock(sem_set_record *sma, int nsops)
{
    if (nsops == 1 && sma->use_global_lock == 0)
        return 0;
    if (nsops != 1)
        sma->use_global_lock = 10;
    return GLOBAL;
}

void sem_lock_global(sem_set_record *sma) { sma->use_global_lock = 10; }

// Waiters move back to their semaphores before the counter drops. By the time sem_lock can hand
// out 0, the set's pending_alter is therefore empty and a lone operation need not look there.
void sem_unlock(sem_set_record *sma, int locknum)
{
    if (locknum != GLOBAL)
        return;
    unmerge_queues(sma);
    if (!sma->complex_count && sma->use_global_lock)
        sma->use_global_lock--;
}

// A result of 0 means the whole list took effect, a positive one that the caller has to wait, and
// a negative one an error for the caller. The undo array is passed whenever the waiter has an undo
// record.
int perform_atomic_semop(sem_set_record *sma, sem_wait_entry *q)
{
    slot_values v = {sma};
    int res = sem_try_values(v, q->undo ? q->undo->semadj : nullptr, q->sops, q->nsops, q->dupsop, &q->blocking);
    if (res == 0) {
        // Each operation stores its own pid reference. If two operations name semaphore 2, the
        // second set_pid drops the reference stored by the first, so the counts still balance.
        for (int i = q->nsops - 1; i >= 0; i--)
            set_pid(&sma->slots[q->sops[i].sem_num].sempid, get_pid(q->pid));
    }
    return res;
}

// Undoes the queueing in sem_do_ops, including the complex_count increment for a list of several
// operations. Reaching 0 here is what lets the next global sem_unlock split the queues again.
void unlink_queue(sem_set_record *sma, sem_wait_entry *q)
{
    list_del(&q->list);
    if (q->nsops > 1)
        sma->complex_count--;
}

// Has to be the last use of the entry. A sleeper can also be woken by a signal, see the new status
// and return without locking the set, even before the wake list is processed.
void wake_prepare(sem_wait_entry *q, int error, wakeq *wq)
{
    q->status = error;
    wakeq_add_task(wq, q->sleeper);
}

// Lists of pure zero waits change no value, so completing one cannot enable another and a single
// pass is enough. Entries that end in a negative error are woken as well but do not count as
// completed, which keeps them out of the last-operation time. A semnum of -1 selects the set's own
// list.
bool wake_const_ops(sem_set_record *sma, int semnum, wakeq *wq)
{
    list_head *pending = semnum == -1 ? &sma->pending_const : &sma->slots[semnum].pending_const;
    bool completed = false;
    sem_wait_entry *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending, list) {
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        wake_prepare(q, error, wq);
        if (error == 0)
            completed = true;
    }
    return completed;
}

// Tests the values as they stand now, not the operations that led there. If operations on
// semaphores 0 and 3 leave the values 0 and 2, the list of semaphore 0 is tried and that of 3 is
// not. The set's list is tried once at the end, provided some tested semaphore was 0.
bool wakeup_zero(sem_set_record *sma, const sembuf_rec *sops, int nsops, wakeq *wq)
{
    bool got_zero = false, completed = false;
    if (sops) {
        for (int i = 0; i < nsops; i++) {
            const int num = sops[i].sem_num;
            if (sma->slots[num].semval == 0) {
                got_zero = true;
                completed |= wake_const_ops(sma, num, wq);
            }
        }
    } else {
        for (int i = 0; i < sma->nsems; i++) {
            if (sma->slots[i].semval == 0) {
                got_zero = true;
                completed |= wake_const_ops(sma, i, wq);
            }
        }
    }
    if (got_zero)
        completed |= wake_const_ops(sma, -1, wq);
    return completed;
}

// Retries altering waiters in queue order and returns whether at least one completed. A semnum of
// -1 walks the set's list, any other number the list of that semaphore.
bool update_queue(sem_set_record *sma, int semnum, wakeq *wq)
{
    list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->slots[semnum].pending_alter;
    bool completed = false;
again:
    sem_wait_entry *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending, list) {
        // Entries on a semaphore's own list are single decrements, since a lone increment does not
        // sleep. None of them can proceed at 0, so the rest of the walk is pointless.
        if (semnum != -1 && sma->slots[semnum].semval == 0)
            break;
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        bool restart = false;
        if (error == 0) {
            completed = true;
            // Zero waiters are served while q->sops can still be read, that is before wake_prepare
            // lets the sleeper go. The restart decision is taken here for the same reason.
            wakeup_zero(sma, q->sops, q->nsops, wq);
            // A single decrement only lowers its semaphore, so waiters already passed over on that
            // list still cannot run. With the set's list an earlier entry may now fit: if A wants
            // 1 from semaphore 0 and B behind it takes 1 from semaphore 1 and adds 1 to semaphore
            // 0, B's success makes A runnable, and the walk must start again.
            restart = !list_empty(&sma->pending_alter) || q->nsops > 1;
        }
        wake_prepare(q, error, wq);
        if (restart)
            goto again;
    }
    return completed;
}

// Without an operation list the time goes to slot 0. That is sufficient because get_semotime
// reports the newest time over all slots.
void set_semotime(sem_set_record *sma, const sembuf_rec *sops)
{
    sma->slots[sops ? sops[0].sem_num : 0].otime = ktime_get_real_seconds();
}

// The wake-ups of a change; sops none means every semaphore may have changed.
void do_smart_update(sem_set_record *sma, const sembuf_rec *sops, int nsops, bool otime, wakeq *wq)
{
    // otime arrives as true when the caller's own operations count as a semop. SETVAL and SETALL
    // pass false, so for them the time moves only if a sleeper completed.
    otime |= wakeup_zero(sma, sops, nsops, wq);
    // If the set's list has entries, it also holds the single altering waiters, and one walk
    // covers them. Otherwise the semaphores are tried separately, and with an operation list just
    // the raised ones matter: after -1 on semaphore 0 and +2 on semaphore 1, only the queue of
    // semaphore 1 is retried.
    if (!list_empty(&sma->pending_alter)) {
        otime |= update_queue(sma, -1, wq);
    } else if (!sops) {
        for (int i = 0; i < sma->nsems; i++)
            otime |= update_queue(sma, i, wq);
    } else {
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0)
                otime |= update_queue(sma, sops[i].sem_num, wq);
    }
    if (otime)
        set_semotime(sma, sops);
}

s64 get_semotime(const sem_set_record *sma)
{
    s64 t = 0;
    for (int i = 0; i < sma->nsems; i++)
        if (sma->slots[i].otime > t)
            t = sma->slots[i].otime;
    return t;
}

void semset_destroy(ipc_ns_record *ns, ipc_perm_record *perm)
{
    sem_set_record *sma = to_set(perm);
    wakeq wq;
    wakeq_init(&wq);
    sem_lock_global(sma);
    sem_undo_record *un, *tu;
    list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
        list_del(&un->list_id);
        // A task in sem_do_ops may have obtained this record before the removal. The -1 makes it
        // fail with -EIDRM, and call_rcu postpones the free.
        un->semid = -1;
        list_del_init(&un->list_proc);
        call_rcu(&un->rcu, undo_free_rcu);
    }
    sem_wait_entry *q, *tq;
    auto fail_all = [&](list_head *l) {
        list_for_each_entry_safe(q, tq, l, list) {
            unlink_queue(sma, q);
            wake_prepare(q, -EIDRM, &wq);
        }
    };
    // Every waiter gets -EIDRM, whichever list it sleeps on. The sleeper finds that status on
    // waking and leaves without touching the set, which may be freed by then.
    fail_all(&sma->pending_const);
    fail_all(&sma->pending_alter);
    for (int i = 0; i < sma->nsems; i++) {
        fail_all(&sma->slots[i].pending_const);
        fail_all(&sma->slots[i].pending_alter);
        set_pid(&sma->slots[i].sempid, nullptr);
    }
    ipc_unregister_object(sem_ids(ns), perm);
    sem_unlock(sma, GLOBAL);
    wakeq_wake_all(&wq);
    // The size is subtracted before the put, since the put may release the set that holds nsems.
    ns->used_sems -= sma->nsems;
    ipc_object_put(perm, semset_free_rcu);
}

int semset_create(ipc_ns_record *ns, ipc_get_request *req)
{
    const int nsems = req->u.nsems;
    // semget accepts 0 so that an existing set can be found by key without knowing its size.
    // Creation is where 0 has to be refused.
    if (!nsems)
        return -EINVAL;
    if (ns->used_sems + nsems > ns->sem_ctls[1])
        return -ENOSPC;
    if (nsems > 67108860)
        return -ENOMEM;
    const size_t size = sizeof(sem_set_record) + sizeof(sem_slot) * (size_t)nsems;
    auto *sma = static_cast<sem_set_record *>(kvzalloc(size, GFP_KERNEL_ACCOUNT));
    if (!sma)
        return -ENOMEM;
    sma->perm.mode = (u16)(req->flags & 0777);
    sma->perm.key = req->key;
    // List heads, counters and nsems must be in place before ipc_register_object, because from
    // then on the set can be found by its identifier. The zeroed allocation already gives every
    // semaphore the value 0 and no pid.
    for (int i = 0; i < nsems; i++) {
        INIT_LIST_HEAD(&sma->slots[i].pending_alter);
        INIT_LIST_HEAD(&sma->slots[i].pending_const);
    }
    sma->complex_count = 0;
    sma->use_global_lock = 10;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->list_id);
    sma->nsems = nsems;
    sma->ctime = ktime_get_real_seconds();
    int err = ipc_register_object(sem_ids(ns), &sma->perm, ns->sem_ctls[3]);
    if (err < 0) {
        ipc_object_put(&sma->perm, semset_free_rcu);
        return err;
    }
    // Counted after registration has succeeded, so the failure path above has no count to take
    // back.
    ns->used_sems += nsems;
    sem_unlock(sma, GLOBAL);
    return sma->perm.id;
}

int semset_associate_check(ipc_perm_record *, int) { return 0; }

// A request may ask for fewer semaphores than the set has. Against a set of 5, asking for 3 or 0
// passes and asking for 6 gives -EINVAL.
int semset_extra_check(ipc_perm_record *p, ipc_get_request *req)
{
    return req->u.nsems > to_set(p)->nsems ? -EINVAL : 0;
}

constexpr ipc_get_ops sem_get_ops = {semset_create, semset_associate_check, semset_extra_check};

// The table is made on first need, so sysvsem stays null for a task that neither uses SEM_UNDO nor
// shares a table on clone. The initial count of 1 belongs to the current task.
sem_undo_table *get_undo_table()
{
    task_struct *curr = get_current();
    sem_undo_table *ulp = curr->sysvsem;
    if (!ulp) {
        ulp = static_cast<sem_undo_table *>(kzalloc(sizeof(*ulp), GFP_KERNEL_ACCOUNT));
        if (!ulp)
            return nullptr;
        refcount_set(&ulp->refcnt, 1);
        INIT_LIST_HEAD(&ulp->list_proc);
        curr->sysvsem = ulp;
    }
    return ulp;
}

// Records of destroyed sets have been unlinked already, so they cannot match. Moving a hit to the
// front shortens the next search for the same set; the function returns right after list_move, as
// the loop must not follow links that have just changed.
sem_undo_record *lookup_undo(sem_undo_table *ulp, int semid, bool to_front)
{
    sem_undo_record *un;
    list_for_each_entry(un, &ulp->list_proc, list_proc) {
        if (un->semid == semid) {
            if (to_front)
                list_move(&un->list_proc, &ulp->list_proc);
            return un;
        }
    }
    return nullptr;
}

// Returns the caller's record for the set, creating it if needed, or an error pointer. The
// sequence is search, allocate without the set locked, lock, then check everything again.
sem_undo_record *find_alloc_undo(ipc_ns_record *ns, int semid)
{
    sem_undo_table *ulp = get_undo_table();
    if (!ulp)
        return ERR_PTR<sem_undo_record>(-ENOMEM);
    sem_undo_record *un = lookup_undo(ulp, semid, true);
    if (un)
        return un;
    ipc_perm_record *p = ipc_lookup_strict(sem_ids(ns), semid);
    if (IS_ERR(p))
        return ERR_CAST<sem_undo_record>(p);
    sem_set_record *sma = to_set(p);
    const int nsems = sma->nsems;
    // kzalloc may sleep, and the set can be removed in the meantime. The reference keeps its
    // memory until the set is locked, and deleted is tested after that.
    if (!ipc_object_tryget(p))
        return ERR_PTR<sem_undo_record>(-EIDRM);
    auto *fresh = static_cast<sem_undo_record *>(
        kzalloc(sizeof(sem_undo_record) + sizeof(s16) * (size_t)nsems, GFP_KERNEL_ACCOUNT));
    if (!fresh) {
        ipc_object_put(p, semset_free_rcu);
        return ERR_PTR<sem_undo_record>(-ENOMEM);
    }
    sem_lock_global(sma);
    ipc_object_put(p, semset_free_rcu);
    if (p->deleted) {
        sem_unlock(sma, GLOBAL);
        kfree(fresh);
        return ERR_PTR<sem_undo_record>(-EIDRM);
    }
    // A task sharing this undo table may have added a record for the same set during the
    // allocation. A second record would split the adjustments between two places, so the fresh one
    // is thrown away.
    un = lookup_undo(ulp, semid, false);
    if (un) {
        kfree(fresh);
    } else {
        fresh->semadj = reinterpret_cast<s16 *>(fresh + 1);
        fresh->ulp = ulp;
        fresh->semid = semid;
        list_add(&fresh->list_id, &sma->list_id);
        list_add(&fresh->list_proc, &ulp->list_proc);
        un = fresh;
    }
    sem_unlock(sma, GLOBAL);
    return un;
}

bool ncnt_notice_done;

// A waiter with several operations counts once, for the operation it is stuck on. If it wants 1
// from semaphore 0 and 1 from semaphore 1 and semaphore 1 holds it up, it adds one to GETNCNT of
// semaphore 1 and nothing to that of 0. Single altering waiters may sit on either kind of list, so
// both are walked.
int count_waiters(sem_set_record *sma, int semnum, bool zero)
{
    int count = 0;
    sem_wait_entry *q;
    list_for_each_entry(q, zero ? &sma->slots[semnum].pending_const : &sma->slots[semnum].pending_alter, list)
        count++;
    auto count_set_list = [&](list_head *l) {
        list_for_each_entry(q, l, list) {
            if (!ncnt_notice_done) {
                ncnt_notice_done = true;
                pr_info("semctl(GETNCNT/GETZCNT) is Single Unix Specification compliant.\n"
                        "The task %s (%d) triggered the difference, watch for misbehavior.\n",
                        get_current()->comm, task_pid_vnr(get_current()));
            }
            const sembuf_rec &b = q->sops[q->blocking];
            if (b.sem_num != semnum)
                continue;
            if (zero ? b.sem_op == 0 : b.sem_op < 0)
                count++;
        }
    };
    // Also scanned when counting zero waiters, because a list that changes values can be stuck on
    // a wait for zero inside it.
    count_set_list(&sma->pending_alter);
    if (zero)
        count_set_list(&sma->pending_const);
    return count;
}

void fill_status(sem_set_record *sma, semid64_block *out)
{
    *out = {};
    ipc_perm_to_user64(&sma->perm, &out->sem_perm);
    const s64 ot = get_semotime(sma);
    out->sem_otime = (u32)ot;
    out->sem_otime_high = (u32)((u64)ot >> 32);
    out->sem_ctime = (u32)sma->ctime;
    out->sem_ctime_high = (u32)((u64)sma->ctime >> 32);
    out->sem_nsems = (u32)sma->nsems;
}

// The old layout is narrower: times keep their low 32 bits and the number of semaphores its low
// 16.
long copy_status(void __user *buf, const semid64_block *st, int version)
{
    if (version == IPC_64)
        return _copy_to_user(buf, st, sizeof(*st)) ? -EFAULT : 0;
    semid_old_block old = {};
    ipc_perm64_to_old(&st->sem_perm, &old.sem_perm);
    old.sem_otime = (s32)st->sem_otime;
    old.sem_ctime = (s32)st->sem_ctime;
    old.sem_nsems = (u16)st->sem_nsems;
    return _copy_to_user(buf, &old, sizeof(old)) ? -EFAULT : 0;
}

// IPC_STAT takes a full identifier and returns 0. SEM_STAT and SEM_STAT_ANY take a table index and
// return the identifier found there, so a caller can step through the table; SEM_STAT_ANY also
// skips the read permission check.
long sem_stat(ipc_ns_record *ns, int semid, int cmd, int version, void __user *buf)
{
    ipc_perm_record *p =
        cmd == IPC_STAT ? ipc_lookup_strict(sem_ids(ns), semid) : ipc_lookup_by_index(sem_ids(ns), semid);
    if (IS_ERR(p))
        return PTR_ERR(p);
    if (cmd != SEM_STAT_ANY && ipc_check_access(ns, p, 0444))
        return -EACCES;
    if (p->deleted)
        return -EIDRM;
    semid64_block st;
    fill_status(to_set(p), &st);
    const int full = p->id;
    long err = copy_status(buf, &st, version);
    if (err)
        return err;
    return cmd == IPC_STAT ? 0 : full;
}

// Returns the highest index in use, and 0 for an empty table too, so 0 does not tell one set from
// none. SEM_INFO replaces two of the fixed figures with live counts of sets and semaphores.
long sem_info(ipc_ns_record *ns, int cmd, void __user *buf)
{
    seminfo_block info = {};
    info.semmni = ns->sem_ctls[3];
    info.semmns = ns->sem_ctls[1];
    info.semmsl = ns->sem_ctls[0];
    info.semopm = ns->sem_ctls[2];
    info.semvmx = SEMVMX;
    info.semmnu = 1024000000;
    info.semmap = 1024000000;
    info.semume = 500;
    ipc_id_table *ids = sem_ids(ns);
    down_read(&ids->rwsem);
    if (cmd == SEM_INFO) {
        info.semusz = ids->in_use;
        info.semaem = ns->used_sems;
    } else {
        info.semusz = 20;
        info.semaem = SEMAEM;
    }
    const int max_idx = ipc_highest_index(ids);
    up_read(&ids->rwsem);
    if (_copy_to_user(buf, &info, sizeof(info)))
        return -EFAULT;
    return max_idx < 0 ? 0 : max_idx;
}

long sem_set(ipc_ns_record *ns, int semid, int version, void __user *buf)
{
    ipc64_perm_block in = {};
    if (version == IPC_64) {
        semid64_block b;
        if (_copy_from_user(&b, buf, sizeof(b)))
            return -EFAULT;
        in = b.sem_perm;
    } else {
        semid_old_block b;
        if (_copy_from_user(&b, buf, sizeof(b)))
            return -EFAULT;
        in.uid = b.sem_perm.uid;
        in.gid = b.sem_perm.gid;
        in.mode = b.sem_perm.mode;
    }
    ipc_id_table *ids = sem_ids(ns);
    down_write(&ids->rwsem);
    ipc_perm_record *p = ipc_lookup_for_control(ns, ids, semid);
    long err;
    if (IS_ERR(p)) {
        err = PTR_ERR(p);
    } else {
        sem_set_record *sma = to_set(p);
        sem_lock_global(sma);
        err = ipc_apply_perm_update(&in, p);
        if (!err)
            sma->ctime = ktime_get_real_seconds();
        sem_unlock(sma, GLOBAL);
    }
    up_write(&ids->rwsem);
    return err;
}

long sem_setval(ipc_ns_record *ns, int semid, int semnum, int val)
{
    // The unsigned comparison refuses negative values as well: -1 turns into 4294967295.
    if ((unsigned int)val > SEMVMX)
        return -ERANGE;
    ipc_perm_record *p = ipc_lookup_strict(sem_ids(ns), semid);
    if (IS_ERR(p))
        return PTR_ERR(p);
    sem_set_record *sma = to_set(p);
    if (semnum < 0 || semnum >= sma->nsems)
        return -EINVAL;
    if (ipc_check_access(ns, p, 0222))
        return -EACCES;
    sem_lock_global(sma);
    if (p->deleted) {
        sem_unlock(sma, GLOBAL);
        return -EIDRM;
    }
    sem_undo_record *un;
    // An absolute value makes earlier adjustments meaningless. A task that took 2 with SEM_UNDO
    // would otherwise give 2 back on top of the new value when it exits.
    list_for_each_entry(un, &sma->list_id, list_id)
        un->semadj[semnum] = 0;
    sma->slots[semnum].semval = val;
    set_pid(&sma->slots[semnum].sempid, get_task_pid(get_current(), PIDTYPE_TGID));
    sma->ctime = ktime_get_real_seconds();
    wakeq wq;
    wakeq_init(&wq);
    do_smart_update(sma, nullptr, 0, false, &wq);
    sem_unlock(sma, GLOBAL);
    wakeq_wake_all(&wq);
    return 0;
}

long sem_values(ipc_ns_record *ns, int semid, int semnum, int cmd, void __user *arg)
{
    ipc_perm_record *p = ipc_lookup_strict(sem_ids(ns), semid);
    if (IS_ERR(p))
        return PTR_ERR(p);
    sem_set_record *sma = to_set(p);
    if (ipc_check_access(ns, p, cmd == SEMCTL_SETALL ? 0222 : 0444))
        return -EACCES;
    int nsems = sma->nsems;
    u16 fast[SEMMSL_FAST];
    u16 *vals = fast;
    long err = 0;
    if (cmd == SEMCTL_GETALL) {
        sem_lock_global(sma);
        if (p->deleted) {
            sem_unlock(sma, GLOBAL);
            return -EIDRM;
        }
        if (nsems > SEMMSL_FAST) {
            // The set has to be unlocked for the allocation, which may sleep. The reference
            // carries it across, and deleted is tested again after relocking.
            if (!ipc_object_tryget(p)) {
                sem_unlock(sma, GLOBAL);
                return -EIDRM;
            }
            sem_unlock(sma, GLOBAL);
            vals = static_cast<u16 *>(kvmalloc(sizeof(u16) * (size_t)nsems, GFP_KERNEL));
            if (!vals) {
                ipc_object_put(p, semset_free_rcu);
                return -ENOMEM;
            }
            sem_lock_global(sma);
            ipc_object_put(p, semset_free_rcu);
            if (p->deleted) {
                sem_unlock(sma, GLOBAL);
                kvfree(vals);
                return -EIDRM;
            }
        }
        for (int i = 0; i < nsems; i++)
            vals[i] = (u16)sma->slots[i].semval;
        sem_unlock(sma, GLOBAL);
        if (_copy_to_user(arg, vals, sizeof(u16) * (size_t)nsems))
            err = -EFAULT;
        if (vals != fast)
            kvfree(vals);
        return err;
    }
    if (cmd == SEMCTL_SETALL) {
        // Held across the allocation and the copy from user space, both of which may sleep. The
        // array is fetched and range-checked in full before the set is locked, so one bad value
        // leaves every semaphore unchanged.
        if (!ipc_object_tryget(p))
            return -EIDRM;
        if (nsems > SEMMSL_FAST) {
            vals = static_cast<u16 *>(kvmalloc(sizeof(u16) * (size_t)nsems, GFP_KERNEL));
            if (!vals) {
                ipc_object_put(p, semset_free_rcu);
                return -ENOMEM;
            }
        }
        if (_copy_from_user(vals, arg, sizeof(u16) * (size_t)nsems)) {
            err = -EFAULT;
            goto out_put;
        }
        for (int i = 0; i < nsems; i++) {
            if (vals[i] > SEMVMX) {
                err = -ERANGE;
                goto out_put;
            }
        }
        sem_lock_global(sma);
        ipc_object_put(p, semset_free_rcu);
        if (p->deleted) {
            sem_unlock(sma, GLOBAL);
            err = -EIDRM;
            goto out_free;
        }
        for (int i = 0; i < nsems; i++) {
            sma->slots[i].semval = vals[i];
            set_pid(&sma->slots[i].sempid, get_task_pid(get_current(), PIDTYPE_TGID));
        }
        sem_undo_record *un;
        list_for_each_entry(un, &sma->list_id, list_id)
            for (int i = 0; i < nsems; i++)
                un->semadj[i] = 0;
        sma->ctime = ktime_get_real_seconds();
        {
            wakeq wq;
            wakeq_init(&wq);
            do_smart_update(sma, nullptr, 0, false, &wq);
            sem_unlock(sma, GLOBAL);
            wakeq_wake_all(&wq);
        }
        goto out_free;
    // Exits that still own the reference come in at out_put. Once the set has been locked the
    // reference is already returned, so those paths go to out_free.
    out_put:
        ipc_object_put(p, semset_free_rcu);
    out_free:
        if (vals != fast)
            kvfree(vals);
        return err;
    }
    if (semnum < 0 || semnum >= nsems)
        return -EINVAL;
    sem_lock_global(sma);
    if (p->deleted) {
        sem_unlock(sma, GLOBAL);
        return -EIDRM;
    }
    switch (cmd) {
    case SEMCTL_GETVAL:
        err = sma->slots[semnum].semval;
        break;
    case SEMCTL_GETPID:
        err = pid_vnr(sma->slots[semnum].sempid);
        break;
    case SEMCTL_GETNCNT:
        err = count_waiters(sma, semnum, false);
        break;
    default:
        err = count_waiters(sma, semnum, true);
        break;
    }
    sem_unlock(sma, GLOBAL);
    return err;
}

} // namespace

// The four limits are, by index: semaphores per set, semaphores in the whole name space,
// operations per call, and number of sets. semget_syscall, semset_create and sem_do_ops read them
// by these positions.
void semset_ns_init(ipc_ns_record *ns)
{
    ns->sem_ctls[0] = 32000;
    ns->sem_ctls[1] = 1024000000;
    ns->sem_ctls[2] = 500;
    ns->sem_ctls[3] = 32000;
    ns->used_sems = 0;
    ipc_id_table_init(sem_ids(ns));
}

// The sets go first, because semset_destroy unregisters each one from the table that is destroyed
// next.
void semset_ns_exit(ipc_ns_record *ns)
{
    ipc_free_all_objects(ns, sem_ids(ns), semset_destroy);
    ipc_id_table_destroy(sem_ids(ns));
}

long semget_syscall(int key, int nsems, int flags)
{
    ipc_ns_record *ns = current_ipc_ns();
    if (nsems < 0 || nsems > ns->sem_ctls[0])
        return -EINVAL;
    ipc_get_request req = {key, flags, {0}};
    req.u.nsems = nsems;
    return ipc_get_object(ns, sem_ids(ns), &sem_get_ops, &req);
}

// arg is the value itself for SETVAL and a user pointer for commands that copy data. A negative
// semid is refused before the command is looked at, even for IPC_INFO, which does not use it.
long semset_control(int semid, int semnum, int cmd, int version, unsigned long arg)
{
    ipc_ns_record *ns = current_ipc_ns();
    void __user *ptr = reinterpret_cast<void __user *>(arg);
    if (semid < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
        return sem_info(ns, cmd, ptr);
    case IPC_STAT:
    case SEM_STAT:
    case SEM_STAT_ANY:
        return sem_stat(ns, semid, cmd, version, ptr);
    case SEMCTL_GETALL:
    case SEMCTL_GETVAL:
    case SEMCTL_GETPID:
    case SEMCTL_GETNCNT:
    case SEMCTL_GETZCNT:
    case SEMCTL_SETALL:
        return sem_values(ns, semid, semnum, cmd, ptr);
    case SEMCTL_SETVAL:
        return sem_setval(ns, semid, semnum, (int)arg);
    case IPC_SET:
        return sem_set(ns, semid, version, ptr);
    case IPC_RMID:
        return ipc_remove_for_control(ns, sem_ids(ns), semid, semset_destroy);
    default:
        return -EINVAL;
    }
}

int semset_proc_show(seq_file *m, void *it)
{
    auto *p = static_cast<ipc_perm_record *>(it);
    sem_set_record *sma = to_set(p);
    user_namespace *uns = ipc_proc_user_ns(m);
    sem_lock_global(sma);
    const s64 otime = get_semotime(sma);
    seq_printf(m, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", p->key, p->id, (unsigned)p->mode,
               (unsigned)sma->nsems, from_kuid_munged(uns, p->uid), from_kgid_munged(uns, p->gid),
               from_kuid_munged(uns, p->cuid), from_kgid_munged(uns, p->cgid), (unsigned long long)otime,
               (unsigned long long)sma->ctime);
    // The release without moving any waiter.
    if (!sma->complex_count && sma->use_global_lock)
        sma->use_global_lock--;
    return 0;
}

// As for msgctl, the direct call takes the format bit and ignores it.
long semctl_syscall(int semid, int semnum, int cmd, unsigned long arg)
{
    if (cmd >= 0)
        (void)ipc_split_version(&cmd);
    return semset_control(semid, semnum, cmd, IPC_64, arg);
}

long sem_do_ops(int semid, sembuf_rec __user *tsops, unsigned int nsops, const timespec64 *timeout)
{
    ipc_ns_record *ns = current_ipc_ns();
    if (nsops < 1 || semid < 0)
        return -EINVAL;
    if (nsops > (unsigned int)ns->sem_ctls[2])
        return -E2BIG;
    sembuf_rec fast[SEMOPM_FAST];
    sembuf_rec *sops = fast;
    if (nsops > SEMOPM_FAST) {
        // Keeps the byte count in the next multiplication from wrapping where size_t has 32 bits.
        if (nsops > 0xffffffffu / sizeof(sembuf_rec))
            return -ENOMEM;
        sops = static_cast<sembuf_rec *>(kvmalloc(sizeof(sembuf_rec) * nsops, GFP_KERNEL));
        if (!sops)
            return -ENOMEM;
    }
    long error;
    long jiffies_left = 0;
    int max = 0, locknum;
    bool undos = false, alter = false;
    sem_undo_record *un = nullptr;
    sem_set_record *sma;
    ipc_perm_record *p;
    sem_wait_entry queue;
    wakeq wq;
    wakeq_init(&wq);
    pid_object *mypid = nullptr;

    if (_copy_from_user(sops, tsops, sizeof(sembuf_rec) * nsops)) {
        error = -EFAULT;
        goto out_free;
    }
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L) {
            error = -EINVAL;
            goto out_free;
        }
        jiffies_left = (long)timespec64_to_jiffies(timeout);
    }
    // One pass finds the highest semaphore number, whether undo is wanted and whether a value may
    // change. For -1 on semaphore 0 with SEM_UNDO and a zero wait on semaphore 3, max is 3 and
    // both flags are true, so write permission will be required.
    for (unsigned int i = 0; i < nsops; i++) {
        if (sops[i].sem_num >= max)
            max = sops[i].sem_num;
        if (sops[i].sem_flg & SEM_UNDO)
            undos = true;
        if (sops[i].sem_op)
            alter = true;
    }
    // Done before p is looked up, because find_alloc_undo may sleep and a pointer obtained earlier
    // could be stale by the time it returns.
    if (undos) {
        un = find_alloc_undo(ns, semid);
        if (IS_ERR(un)) {
            error = PTR_ERR(un);
            goto out_free;
        }
    }
    p = ipc_lookup_strict(sem_ids(ns), semid);
    if (IS_ERR(p)) {
        error = PTR_ERR(p);
        goto out_free;
    }
    sma = to_set(p);
    if (max >= sma->nsems) {
        error = -EFBIG;
        goto out_free;
    }
    if (ipc_check_access(ns, p, alter ? 0222 : 0444)) {
        error = -EACCES;
        goto out_free;
    }
    locknum = sem_lock(sma, (int)nsops);
    // The set may have been removed after the undo record was found, and p may even be a new set
    // under a reused identifier. A semid of -1 in the record exposes that case.
    if (p->deleted || (un && un->semid == -1)) {
        error = -EIDRM;
        goto out_unlock;
    }
    mypid = get_task_pid(get_current(), PIDTYPE_TGID);
    queue.sops = sops;
    queue.nsops = (int)nsops;
    queue.undo = un;
    queue.pid = mypid;
    queue.alter = alter;
    queue.dupsop = sem_has_duplicates(sops, (int)nsops);
    queue.blocking = 0;
    error = perform_atomic_semop(sma, &queue);
    if (error == 0) {
        if (alter)
            do_smart_update(sma, sops, (int)nsops, true, &wq);
        else
            set_semotime(sma, sops);
        goto out_unlock;
    }
    if (error < 0)
        goto out_unlock;

    // While a multi-operation waiter exists, a single altering operation queues behind it on the
    // set's list, which preserves the order of arrival. A single zero wait stays with its
    // semaphore in either case.
    if (nsops == 1) {
        sem_slot *curr = &sma->slots[sops[0].sem_num];
        if (alter)
            list_add_tail(&queue.list, sma->complex_count ? &sma->pending_alter : &curr->pending_alter);
        else
            list_add_tail(&queue.list, &curr->pending_const);
    } else {
        if (!sma->complex_count)
            merge_queues(sma);
        list_add_tail(&queue.list, alter ? &sma->pending_alter : &sma->pending_const);
        sma->complex_count++;
    }

    // -EINTR in status stands for still queued. Status, sleeper and task state are set before the
    // set is released, so a wake-up that arrives between sem_unlock and schedule is not lost.
    for (;;) {
        queue.status = -EINTR;
        queue.sleeper = get_current();
        set_current_state(TASK_INTERRUPTIBLE);
        sem_unlock(sma, locknum);
        if (timeout)
            jiffies_left = schedule_timeout(jiffies_left);
        else
            schedule();
        // Read before the set is touched, since after a removal the set may be gone. Any other
        // value means the waker has already unlinked the entry, so unlink_queue must be skipped.
        error = queue.status;
        if (error != -EINTR)
            goto out_free;
        locknum = sem_lock(sma, (int)nsops);
        if (p->deleted) {
            error = -EINTR;
            goto out_unlock;
        }
        error = queue.status;
        if (error != -EINTR)
            goto out_unlock;
        // A timeout leaves with -EAGAIN and a signal with -EINTR, both with the entry still
        // linked, hence the unlink_queue below. Any other wake-up goes round again with the
        // jiffies that remain.
        if (timeout && jiffies_left == 0) {
            error = -EAGAIN;
            break;
        }
        if (signal_pending(get_current()))
            break;
    }
    unlink_queue(sma, &queue);

out_unlock:
    sem_unlock(sma, locknum);
    wakeq_wake_all(&wq);
out_free:
    if (mypid)
        put_pid(mypid);
    if (sops != fast)
        kvfree(sops);
    return error;
}

long semtimedop_syscall(int semid, sembuf_rec __user *tsops, unsigned int nsops, const kernel_timespec __user *timeout)
{
    if (timeout) {
        timespec64 ts;
        if (get_timespec64(&ts, timeout))
            return -EFAULT;
        return sem_do_ops(semid, tsops, nsops, &ts);
    }
    return sem_do_ops(semid, tsops, nsops, nullptr);
}

// The table is created here if the parent has none, because parent and child would otherwise each
// make their own later and share nothing. Without CLONE_SYSVSEM the child starts with no
// adjustments.
int sem_undo_share_on_fork(unsigned long clone_flags, task_struct *tsk)
{
    if (clone_flags & CLONE_SYSVSEM) {
        sem_undo_table *ulp = get_undo_table();
        if (!ulp)
            return -ENOMEM;
        refcount_inc(&ulp->refcnt);
        tsk->sysvsem = ulp;
    } else {
        tsk->sysvsem = nullptr;
    }
    return 0;
}

void sem_undo_on_exit(task_struct *tsk)
{
    sem_undo_table *ulp = tsk->sysvsem;
    if (!ulp)
        return;
    tsk->sysvsem = nullptr;
    if (!refcount_dec_and_test(&ulp->refcnt))
        return;
    ipc_ns_record *ns = tsk->ns_proxy ? tsk->ns_proxy->ipc_ns : nullptr;
    for (;;) {
        cond_resched();
        if (list_empty(&ulp->list_proc))
            break;
        sem_undo_record *un = list_first_entry(&ulp->list_proc, sem_undo_record, list_proc);
        const int semid = un->semid;
        ipc_perm_record *p = (ns && semid != -1) ? ipc_lookup_strict(sem_ids(ns), semid) : ERR_PTR<ipc_perm_record>(-EINVAL);
        // list_del_init leaves the node pointing at itself, so semset_destroy can unlink the same
        // record from list_proc again later. It also moves the loop on, since the first entry is
        // taken each round.
        if (IS_ERR(p)) {
            // Not reachable from here: leave it to its set.
            list_del_init(&un->list_proc);
            continue;
        }
        sem_set_record *sma = to_set(p);
        sem_lock_global(sma);
        if (p->deleted || lookup_undo(ulp, semid, false) != un) {
            sem_unlock(sma, GLOBAL);
            list_del_init(&un->list_proc);
            continue;
        }
        list_del(&un->list_id);
        list_del_init(&un->list_proc);
        for (int i = 0; i < sma->nsems; i++) {
            if (!un->semadj[i])
                continue;
            // The adjustment offsets what the tasks did: with 2 taken earlier the entry is 2, and
            // a semaphore now at 1 goes to 3.
            sma->slots[i].semval = sem_clamp_exit(sma->slots[i].semval, un->semadj[i]);
            set_pid(&sma->slots[i].sempid, get_task_pid(tsk, PIDTYPE_TGID));
        }
        wakeq wq;
        wakeq_init(&wq);
        // Several semaphores may have changed, so no operation list is passed and the whole set is
        // examined.
        do_smart_update(sma, nullptr, 0, true, &wq);
        sem_unlock(sma, GLOBAL);
        wakeq_wake_all(&wq);
        call_rcu(&un->rcu, undo_free_rcu);
    }
    kfree(ulp);
}
