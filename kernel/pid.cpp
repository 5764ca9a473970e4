// Process ids: cyclic allocation per name space, publication once built,
// the task links of the four pid types, and the lookups.
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/printk.h>

// Gives each pid object one number per name space, from its own level up to the root, and ties it
// to tasks. pid_alloc reserves the numbers with null entries and publishes the object once it is
// complete, so find_pid_ns cannot return a half-built one. pid_attach, pid_change and pid_detach
// keep the per-type task lists; when the last list empties, pid_free withdraws the numbers and
// drops the reference after a grace period. Updates of the number tables run with interrupts off,
// and lookups that take a reference do so under RCU.
constinit int pid_max = PID_MAX_DEFAULT;
static constexpr int pid_max_min = RESERVED_PIDS + 1;

// Number 0 is not entered in the idr, and allocation starts at 1 or above, so a lookup of 0 finds
// nothing.
constinit pid_object init_struct_pid = {
    .count = REFCOUNT_INIT(1),
    .level = 0,
    .tasks = {},
    .inodes = {},
    .wait_pidfd = WAIT_QUEUE_INIT(init_struct_pid.wait_pidfd),
    .rcu = {},
    .numbers = {{0, &init_pid_ns}},
};

// pid_allocated combines the PIDNS_ADDING flag with a count of published pids. The cache is null
// until pid_max_init creates it, so pid_alloc must not run earlier.
constinit pid_namespace init_pid_ns = {
    .count = REFCOUNT_INIT(2),
    .pid_idr = {},
    .rcu = {},
    .pid_allocated = PIDNS_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .reboot = 0,
    .ns = {0, &pid_ns_proc_ops, 0xeffffffc},
};

void pid_max_init()
{
    // One processor: the defaults stay as they are.
    pr_info("pid_max: default: %u minimum: %u\n", (unsigned)pid_max, (unsigned)pid_max_min);
    idr_init(&init_pid_ns.pid_idr);
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid_object), 4, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                               nullptr);
    // The boot task (the idle task) holds the static pid of all four types.
    task_struct *t = &init_task;
    t->thread_pid = &init_struct_pid;
    // Starts after PIDTYPE_PID, whose pointer lives in the task itself; the others live in the
    // signal struct.
    for (int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
        t->signal->pids[type] = &init_struct_pid;
    for (int type = 0; type < PIDTYPE_MAX; type++)
        hlist_add_head(&t->pid_links[type], &init_struct_pid.tasks[type]);
}

void put_pid(pid_object *pid)
{
    if (!pid)
        return;
    // Read before the count drops, since the object may be gone afterwards. The name space is
    // released last because its cache is needed for the free.
    pid_namespace *ns = pid->numbers[pid->level].ns;
    if (refcount_dec_and_test(&pid->count)) {
        kmem_cache_free(ns->pid_cachep, pid);
        put_pid_ns(ns);
    }
}

void pid_put_rcu_cb(rcu_callback_node *rcu) { put_pid(container_of(rcu, pid_object, rcu)); }

void pid_free(pid_object *pid)
{
    {
        irq_save_guard irq;
        for (unsigned int i = 0; i <= pid->level; i++) {
            upid *u = &pid->numbers[i];
            pid_namespace *ns = u->ns;
            // While the flag is set, the values 2 and 1 do not occur; they appear after
            // pid_alloc_disable, as the last processes leave.
            switch (--ns->pid_allocated) {
            case 2:
            case 1:
                // The reaper may be waiting for the others to go.
                wake_up_process(ns->child_reaper);
                break;
            case PIDNS_ADDING:
                // The name space's first process failed to fork.
                WARN_ON(ns->child_reaper);
                // This also clears the flag, so further allocation in this name space fails.
                ns->pid_allocated = 0;
                break;
            }
            idr_remove(&ns->pid_idr, (unsigned long)u->nr);
        }
    }
    // A reader under RCU may still hold the pointer it looked up, so the reference is dropped
    // after a grace period.
    call_rcu(&pid->rcu, pid_put_rcu_cb);
}

// Releases the numbers reserved at levels [from, pid->level].
static void pid_unreserve(pid_object *pid, unsigned int from, pid_namespace *top)
{
    irq_save_guard irq;
    for (unsigned int i = from; i <= pid->level; i++)
        idr_remove(&pid->numbers[i].ns->pid_idr, (unsigned long)pid->numbers[i].nr);
    // A name space that never had a pid starts its cursor again.
    if (top->pid_allocated == PIDNS_ADDING)
        top->pid_idr.idr_next = 0;
}

pid_object *pid_alloc(pid_namespace *ns, const int *set_tid, size_t set_tid_size)
{
    // At most one requested number per level, and level 0 counts too.
    if (set_tid_size > ns->level + 1)
        return ERR_PTR<pid_object>(-EINVAL);
    auto *pid = static_cast<pid_object *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!pid)
        return ERR_PTR<pid_object>(-ENOMEM);
    pid->level = ns->level;

    int err = 0;
    unsigned int i = ns->level + 1;
    pid_namespace *tmp = ns;
    while (i-- > 0) {
        int nr;
        if (set_tid_size) {
            // Requests start at the innermost level. At level 2 with {5, 40}, level 2 gets 5,
            // level 1 gets 40 and level 0 picks its own number.
            const int tid = set_tid[ns->level - i];
            err = -EINVAL;
            if (tid < 1 || tid >= pid_max)
                break;
            // The first process of a name space must be number 1; other choices need a reaper
            // already in place.
            if (tid != 1 && !tmp->child_reaper)
                break;
            err = -EPERM;
            if (!ns_capable(tmp->user_ns, CAP_CHECKPOINT_RESTORE) && !ns_capable(tmp->user_ns, CAP_SYS_ADMIN))
                break;
            set_tid_size--;
            irq_save_guard irq;
            // The range holds just tid, so a full range means that number is taken. The null entry
            // reserves it while lookups still find nothing.
            nr = idr_alloc(&tmp->pid_idr, nullptr, tid, tid + 1, GFP_ATOMIC);
            if (nr == -ENOSPC)
                nr = -EEXIST;
        } else {
            irq_save_guard irq;
            // Once the cursor has passed the reserved range, a wrap restarts at RESERVED_PIDS
            // instead of 1, leaving the low numbers alone.
            const int pid_min = (int)tmp->pid_idr.idr_next > RESERVED_PIDS ? RESERVED_PIDS : 1;
            nr = idr_alloc_cyclic(&tmp->pid_idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
            if (nr == -ENOSPC)
                nr = -EAGAIN;
        }
        if (nr < 0) {
            err = nr;
            break;
        }
        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        // The requested-number branch leaves -EPERM in err, which would otherwise end up looking
        // like a failure.
        err = 0;
        tmp = tmp->parent;
    }
    if (err) {
        // i is the level that failed, so only the deeper ones hold reservations: a failure at
        // level 1 of 2 releases level 2 alone.
        pid_unreserve(pid, i + 1, ns);
        kmem_cache_free(ns->pid_cachep, pid);
        return ERR_PTR<pid_object>(err);
    }

    // Paired with put_pid_ns in put_pid: each object holds its name space.
    get_pid_ns(ns);
    refcount_set(&pid->count, 1);
    for (hlist_head &h : pid->tasks)
        h.first = nullptr;
    pid->inodes.first = nullptr;
    init_waitqueue_head(&pid->wait_pidfd);

    {
        irq_save_guard irq;
        // Checked in the same interrupts-off section that publishes, so pid_alloc_disable cannot
        // come in between. If adding has ended, every reservation is undone.
        if (!(ns->pid_allocated & PIDNS_ADDING)) {
            put_pid_ns(ns);
            for (unsigned int l = 0; l <= pid->level; l++)
                idr_remove(&pid->numbers[l].ns->pid_idr, (unsigned long)pid->numbers[l].nr);
            if (ns->pid_allocated == PIDNS_ADDING)
                ns->pid_idr.idr_next = 0;
            kmem_cache_free(ns->pid_cachep, pid);
            return ERR_PTR<pid_object>(-ENOMEM);
        }
        for (unsigned int l = 0; l <= pid->level; l++) {
            upid *u = &pid->numbers[l];
            (void)idr_replace(&u->ns->pid_idr, pid, (unsigned long)u->nr);
            u->ns->pid_allocated++;
        }
    }
    return pid;
}

void pid_alloc_disable(pid_namespace *ns)
{
    irq_save_guard irq;
    // Only the flag goes; the count stays, so pid_free can tell when few processes remain.
    ns->pid_allocated &= ~PIDNS_ADDING;
}

pid_object **task_pid_ptr(task_struct *task, int type)
{
    return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

void pid_attach(task_struct *task, int type)
{
    // The task's slot must already point at the pid; this adds only the list link.
    pid_object *pid = *task_pid_ptr(task, type);
    hlist_add_head(&task->pid_links[type], &pid->tasks[type]);
}

static void pid_change_to(task_struct *task, int type, pid_object *nw)
{
    pid_object **slot = task_pid_ptr(task, type);
    pid_object *pid = *slot;
    hlist_del_init(&task->pid_links[type]);
    *slot = nw;
    // One pid may serve several types, so it is freed only when no task is linked to it under any
    // of them.
    for (const hlist_head &h : pid->tasks)
        if (!hlist_empty(&h))
            return;
    pid_free(pid);
}

void pid_detach(task_struct *task, int type) { pid_change_to(task, type, nullptr); }

void pid_change(task_struct *task, int type, pid_object *pid)
{
    pid_change_to(task, type, pid);
    pid_attach(task, type);
}

// Moves the entry of a pid's list from one link to another in place.
static void hlist_link_replace(hlist_node *old, hlist_node *nw)
{
    // pprev points at whatever points to this entry, so the first entry of a list is handled like
    // the others.
    nw->next = old->next;
    nw->pprev = old->pprev;
    *nw->pprev = nw;
    if (nw->next)
        nw->next->pprev = &nw->next;
    old->next = nullptr;
    old->pprev = nullptr;
}

void pid_links_swap(task_struct *left, task_struct *right)
{
    hlist_node *l = &left->pid_links[PIDTYPE_PID], *r = &right->pid_links[PIDTYPE_PID];
    hlist_node tmp;
    // The temporary node holds the left place in its list while the right link moves; without it
    // that position would be lost.
    hlist_link_replace(l, &tmp);
    hlist_link_replace(r, l);
    hlist_link_replace(&tmp, r);
    pid_object *p = left->thread_pid;
    left->thread_pid = right->thread_pid;
    right->thread_pid = p;
    int nr = left->pid;
    left->pid = right->pid;
    right->pid = nr;
}

void pid_link_transfer(task_struct *old, task_struct *nw, int type)
{
    // Only this type has a pointer in the task itself; for the rest just the list entry moves.
    if (type == PIDTYPE_PID)
        nw->thread_pid = old->thread_pid;
    hlist_link_replace(&old->pid_links[type], &nw->pid_links[type]);
}

int pid_nr_ns(const pid_object *pid, const pid_namespace *ns)
{
    // A pid has no number in a deeper name space. At equal depth the name space must also match,
    // so a sibling yields 0.
    if (pid && ns->level <= pid->level) {
        const upid *u = &pid->numbers[ns->level];
        if (u->ns == ns)
            return u->nr;
    }
    return 0;
}

pid_namespace *task_active_pid_ns(const task_struct *task)
{
    const pid_object *pid = task->thread_pid;
    // The deepest number belongs to the task's own name space. The pointer is null once the task's
    // pid has been detached.
    return pid ? pid->numbers[pid->level].ns : nullptr;
}

int pid_vnr(const pid_object *pid) { return pid_nr_ns(pid, task_active_pid_ns(get_current())); }

int __task_pid_nr_ns(const task_struct *task, int type, pid_namespace *ns)
{
    rcu_read_lock();
    if (!ns)
        ns = task_active_pid_ns(get_current());
    int nr = 0;
    if (ns) {
        auto *t = const_cast<task_struct *>(task);
        // The other types are reached through signal, so without it the answer stays 0.
        if (type == PIDTYPE_PID || t->signal)
            nr = pid_nr_ns(*task_pid_ptr(t, type), ns);
    }
    rcu_read_unlock();
    return nr;
}

pid_object *find_pid_ns(int nr, const pid_namespace *ns)
{
    // Going through unsigned int keeps a negative number from being sign-extended: -1 becomes
    // 4294967295.
    return static_cast<pid_object *>(idr_find(&ns->pid_idr, (unsigned long)(unsigned int)nr));
}

pid_object *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(get_current())); }

pid_object *find_get_pid(int nr)
{
    // The read section spans lookup and reference, so the object cannot be freed between them.
    rcu_read_lock();
    pid_object *pid = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return pid;
}

task_struct *pid_task(const pid_object *pid, int type)
{
    if (!pid)
        return nullptr;
    hlist_node *first = READ_ONCE(pid->tasks[type].first);
    if (!first)
        return nullptr;
    // first is element type of the task's pid_links array; stepping back that many nodes gives
    // element 0, and subtracting the member offset gives the task.
    auto *links = reinterpret_cast<char *>(first - type);
    return reinterpret_cast<task_struct *>(links - offsetof(task_struct, pid_links));
}

task_struct *get_pid_task(const pid_object *pid, int type)
{
    rcu_read_lock();
    task_struct *t = pid_task(pid, type);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

pid_object *get_task_pid(task_struct *task, int type)
{
    rcu_read_lock();
    pid_object *pid = get_pid(*task_pid_ptr(task, type));
    rcu_read_unlock();
    return pid;
}

task_struct *task_lookup_by_nr_in_ns(int nr, const pid_namespace *ns)
{
    // No reference is taken, so the caller must keep the task from going away, as task_get_by_vnr
    // does with RCU.
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

task_struct *task_lookup_by_vnr(int nr) { return task_lookup_by_nr_in_ns(nr, task_active_pid_ns(get_current())); }

task_struct *task_get_by_vnr(int nr)
{
    rcu_read_lock();
    task_struct *t = task_lookup_by_vnr(nr);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

pid_object *pid_next_at_or_after(int nr, pid_namespace *ns)
{
    // nr is a local copy, so the number that was found is not passed back; pid_nr_ns can supply
    // it.
    return static_cast<pid_object *>(idr_get_next(&ns->pid_idr, &nr));
}
