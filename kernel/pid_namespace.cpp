// Pid name spaces: a tree of numberings, the per-level pid caches, the
// tear-down that follows a name space's init out, and reboot from inside.
#include <morvu/pid.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/mutex.h>
#include <morvu/nsproxy.h>
#include <morvu/pid_wait.h>
#include <morvu/proc_fs.h>
#include <morvu/rcupdate_trace.h>
#include <morvu/reboot.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <uapi/unistd.h>

// Creates, shares, enters and tears down pid name spaces, each of which holds a reference to its
// parent. pid_ns_copy creates one below the caller's, and put_pid_ns drops references upwards and
// leaves the final free to RCU. When an init goes, pid_ns_kill_all closes the numbering, kills
// what is left and waits until the pid count has fallen; pid_ns_reboot starts that same end by
// killing the init, after storing the signal to report. The tables at the end expose these
// operations through the embedded ns_identity.
constexpr unsigned int MAX_PID_NS_LEVEL = 32;

static constinit kmem_cache *pid_ns_cachep = nullptr;
static constinit kmem_cache *pid_level_caches[MAX_PID_NS_LEVEL] = {};
static constinit DEFINE_MUTEX(pid_cache_lock);

int pid_ns_cache_init()
{
    pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(pid_namespace), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    return 0;
}
device_startup_call(pid_ns_cache_init);

// The cache of pid records with level + 1 numbers, made on first use.
static kmem_cache *pid_level_cache(unsigned int level)
{
    // level must be 1 to MAX_PID_NS_LEVEL. Level 1 uses slot 0, is named "pid_2" and has room for
    // one upid beyond the pid_object itself.
    kmem_cache **slot = &pid_level_caches[level - 1];
    if (kmem_cache *c = __atomic_load_n(slot, __ATOMIC_ACQUIRE))
        return c;
    static constinit char names[MAX_PID_NS_LEVEL][8] = {};
    snprintf(names[level - 1], sizeof(names[0]), "pid_%u", level + 1);
    mutex_lock(&pid_cache_lock);
    // Tested again under the lock, since another caller may have filled the slot meanwhile. A
    // failed creation stores null, so the next call tries again.
    if (!*slot) {
        kmem_cache *c = kmem_cache_create(names[level - 1], sizeof(pid_object) + level * sizeof(upid), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
        // Pairs with the acquire loads, so a reader that sees the pointer without the lock also
        // sees a finished cache.
        __atomic_store_n(slot, c, __ATOMIC_RELEASE);
    }
    mutex_unlock(&pid_cache_lock);
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

static pid_namespace *pid_ns_create(user_namespace *user_ns, pid_namespace *parent)
{
    if (!user_ns_is_ancestor(parent->user_ns, user_ns))
        return ERR_PTR<pid_namespace>(-EINVAL);
    const unsigned int level = parent->level + 1;
    if (level > MAX_PID_NS_LEVEL)
        return ERR_PTR<pid_namespace>(-ENOSPC);
    ucount_entry *uc = ucount_charge(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
    if (!uc)
        return ERR_PTR<pid_namespace>(-ENOSPC);
    int err = -ENOMEM;
    // Zeroed memory leaves child_reaper null, which pid_ns_for_children_get takes to mean that
    // there is no init yet.
    auto *ns = static_cast<pid_namespace *>(kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL));
    if (!ns)
        goto uncharge;
    idr_init(&ns->pid_idr);
    ns->pid_cachep = pid_level_cache(level);
    if (!ns->pid_cachep)
        goto free;
    err = proc_inum_alloc(&ns->ns.inum);
    if (err)
        goto free;
    ns->ns.ops = &pid_ns_proc_ops;
    refcount_set(&ns->count, 1);
    ns->level = level;
    // References are taken after the last step that can fail, so the error path has only the
    // charge, the idr and the memory to undo.
    ns->parent = get_pid_ns(parent);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->pid_allocated = PIDNS_ADDING;
    return ns;
free:
    idr_destroy(&ns->pid_idr);
    kmem_cache_free(pid_ns_cachep, ns);
uncharge:
    ucount_uncharge(uc, UCOUNT_PID_NAMESPACES);
    return ERR_PTR<pid_namespace>(err);
}

pid_namespace *pid_ns_copy(unsigned long flags, user_namespace *user_ns, pid_namespace *old)
{
    if (!(flags & CLONE_NEWPID))
        return get_pid_ns(old);
    // Refuses a caller whose children are already set to go into a different name space from its
    // own.
    if (task_active_pid_ns(get_current()) != old)
        return ERR_PTR<pid_namespace>(-EINVAL);
    return pid_ns_create(user_ns, old);
}

static void pid_ns_free_rcu(rcu_callback_node *rcu)
{
    // Runs after a grace period, when RCU readers that found the name space earlier have finished
    // with it.
    pid_namespace *ns = container_of(rcu, pid_namespace, rcu);
    ucount_uncharge(ns->ucounts, UCOUNT_PID_NAMESPACES);
    put_user_ns(ns->user_ns);
    kmem_cache_free(pid_ns_cachep, ns);
}

void put_pid_ns(pid_namespace *ns)
{
    // The last reference to a child also gives up its hold on the parent, so the loop climbs until
    // a count stays above zero. A loop keeps stack use flat for deep nesting. The initial name
    // space isn't counted.
    while (ns != &init_pid_ns) {
        if (!refcount_dec_and_test(&ns->count))
            break;
        // Read before call_rcu, after which ns may be freed.
        pid_namespace *parent = ns->parent;
        proc_inum_free(ns->ns.inum);
        idr_destroy(&ns->pid_idr);
        call_rcu(&ns->rcu, pid_ns_free_rcu);
        ns = parent;
    }
}

int pid_ns_install(nsset_stage *set, pid_namespace *ns)
{
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(set->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Only the caller's active name space or one below it.
    pid_namespace *active = task_active_pid_ns(get_current());
    if (ns->level < active->level)
        return -EINVAL;
    // Climbs to the caller's level and compares there: from level 3 with an active level of 1 it
    // takes two steps. A name space in another branch ends at a different ancestor and is refused.
    pid_namespace *up = ns;
    while (up->level > active->level)
        up = up->parent;
    if (up != active)
        return -EINVAL;
    pid_namespace *old = set->nsproxy->pid_ns_for_children;
    // The new reference is taken before the old one is dropped, so installing the name space that
    // is already set can't free it.
    set->nsproxy->pid_ns_for_children = get_pid_ns(ns);
    put_pid_ns(old);
    return 0;
}

void pid_ns_kill_all(pid_namespace *ns)
{
    task_struct *me = get_current();
    // The pids that outlast the wait: the caller's own and, if it isn't the group leader, the
    // leader's as well.
    const unsigned int keep = me->group_leader == me ? 1 : 2;
    // Comes before the kill loop, so that no process can get a number behind the scan.
    pid_alloc_disable(ns);
    {
        // Exiting children are reaped at once.
        irq_save_guard irq;
        me->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
    }
    rcu_read_lock();
    // Starts at 2 to leave out the init, which has number 1.
    for (int nr = 2;; nr++) {
        pid_object *pid = pid_next_at_or_after(nr, ns);
        if (!pid)
            break;
        nr = pid_nr_ns(pid, ns);
        task_struct *t = pid_task(pid, PIDTYPE_PID);
        if (t && !fatal_signal_pending(t))
            (void)send_sig(SIGKILL, t, 1);
    }
    rcu_read_unlock();
    long rc;
    do {
        // A pending signal would make the wait return early again and again, so the flags are
        // cleared before each try.
        task_flag_clear(me, TIF_SIGPENDING_MASK | TIF_NOTIFY_SIGNAL_MASK);
        rc = wait4_syscall(-1, nullptr, wait_all, nullptr);
    } while (rc != -ECHILD);
    // The last pids go with tasks reaped by others; pid_free wakes us.
    for (;;) {
        // The state is set before the count is tested; a wake-up between the test and schedule()
        // then isn't lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (__atomic_load_n(&ns->pid_allocated, __ATOMIC_ACQUIRE) == keep)
            break;
        // Leaves the tasks-RCU exit section while asleep, so a grace period needn't wait for this
        // task.
        tasks_rcu_exit_end();
        schedule();
        tasks_rcu_exit_begin();
    }
    set_current_state(TASK_RUNNING);
    // Makes the init's parent see a death by the signal that pid_ns_reboot chose.
    if (ns->reboot)
        me->signal->group_exit_code = ns->reboot;
}

int pid_ns_reboot(pid_namespace *ns, unsigned int cmd)
{
    // Zero tells the caller that nothing was done here; for a nested name space the function
    // either fails or doesn't return.
    if (ns == &init_pid_ns)
        return 0;
    int sig;
    switch (cmd) {
    case MORVU_REBOOT_CMD_RESTART:
    case MORVU_REBOOT_CMD_RESTART2:
        sig = SIGHUP;
        break;
    case MORVU_REBOOT_CMD_POWER_OFF:
    case MORVU_REBOOT_CMD_HALT:
        sig = SIGINT;
        break;
    default:
        return -EINVAL;
    }
    // Stored before the kill, because pid_ns_kill_all reads it while the init exits.
    ns->reboot = sig;
    rcu_read_lock();
    (void)send_sig(SIGKILL, ns->child_reaper, 1);
    rcu_read_unlock();
    do_exit(0);
}

// The kind records for the name-space files.

namespace {

pid_namespace *to_pid_ns(ns_identity *ns) { return container_of(ns, pid_namespace, ns); }

ns_identity *pid_ns_of_task_get(task_struct *t)
{
    rcu_read_lock();
    pid_namespace *ns = task_active_pid_ns(t);
    if (ns)
        get_pid_ns(ns);
    rcu_read_unlock();
    return ns ? &ns->ns : nullptr;
}

// Nothing until the name space has its init.
ns_identity *pid_ns_for_children_get(task_struct *t)
{
    pid_namespace *ns = nullptr;
    {
        irq_save_guard irq;
        if (t->ns_proxy) {
            ns = t->ns_proxy->pid_ns_for_children;
            get_pid_ns(ns);
        }
    }
    // Without an init the reference just taken is given back and the caller gets null.
    if (ns && !__atomic_load_n(&ns->child_reaper, __ATOMIC_ACQUIRE)) {
        put_pid_ns(ns);
        ns = nullptr;
    }
    return ns ? &ns->ns : nullptr;
}

void pid_ns_put_common(ns_identity *ns) { put_pid_ns(to_pid_ns(ns)); }
int pid_ns_install_common(void *set, ns_identity *ns) { return pid_ns_install(static_cast<nsset_stage *>(set), to_pid_ns(ns)); }
user_namespace *pid_ns_owner_of(ns_identity *ns) { return to_pid_ns(ns)->user_ns; }

// Returns a reference to the direct parent, provided the caller's active name space is that parent
// or an ancestor of it. From level 1, a name space at level 3 gives its parent at level 2; asking
// for the parent of one's own gives -EPERM.
ns_identity *pid_ns_parent_visible(ns_identity *ns)
{
    pid_namespace *parent = to_pid_ns(ns)->parent;
    pid_namespace *active = task_active_pid_ns(get_current());
    for (pid_namespace *p = parent; p; p = p->parent) {
        if (p == active)
            return &get_pid_ns(parent)->ns;
    }
    return ERR_PTR<ns_identity>(-EPERM);
}

} // namespace

constinit const ns_operations pid_ns_proc_ops = {
    .name = "pid",
    .type = 0x20000000,
    .get = pid_ns_of_task_get,
    .put = pid_ns_put_common,
    .install = pid_ns_install_common,
    .owner = pid_ns_owner_of,
    .parent = pid_ns_parent_visible,
};

// Differs from the table above in its names and in .get, which reports where new children will go
// instead of where the task itself is.
constinit const ns_operations pid_ns_for_children_proc_ops = {
    .name = "pid_for_children",
    .type = 0x20000000,
    .get = pid_ns_for_children_get,
    .put = pid_ns_put_common,
    .install = pid_ns_install_common,
    .owner = pid_ns_owner_of,
    .parent = pid_ns_parent_visible,
    .real_name = "pid",
};
