// The base files of every v1 cgroup: pid lists shared by the readers of a
// cgroup, kind and pid name space, the procs and tasks writes, the two
// switches, and the release agent started when a group empties.
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/kernfs.h>
#include <morvu/mm_util.h>
#include <morvu/nsproxy.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/sort.h>
#include <morvu/string.h>
#include <morvu/umh.h>
#include <morvu/workqueue.h>

// Serves the v1 base files, with the most work in the pid files. A read builds a sorted pid
// snapshot or reuses one, keeps the cgroup's pidlist_mutex from seq_start to seq_stop, and then
// arms delayed work that frees the snapshot once readers stay away. Writes to the same files parse
// a pid, check the opener's credentials and move the task or its whole process. The release agent
// path is shared by its file and the release work, which runs the program when an emptied cgroup
// has notification switched on.
constexpr int CGROUP_PID_LIST_PROCS = 0;
constexpr int CGROUP_PID_LIST_THREADS = 1;
// One second at 100 Hz after the last reader stopped.
constexpr unsigned long CGROUP_PID_LIST_LINGER = 100;

// One snapshot for each pair of kind and pid name space in a cgroup. The owner's pidlist_mutex
// guards the list links and the contents.
struct cgroup_pid_list {
    int kind;
    // Counted reference: taken when the list is created and dropped by the destroy work.
    pid_namespace *ns;
    // Sorted and without duplicates, which the binary search in seq_start depends on. The list
    // owns the array, and a rebuild replaces it.
    int *pids;
    int length;
    list_head links;
    cgroup *owner;
    delayed_work_item destroy_work;
};

// A queue of its own lets cgroup1_pid_lists_destroy_all flush these items without waiting for
// unrelated work.
constinit workqueue *cgroup_pid_list_destroy_queue = nullptr;

static int __init cgroup_pid_list_wq_init()
{
    cgroup_pid_list_destroy_queue = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
    BUG_ON(!cgroup_pid_list_destroy_queue);
    return 0;
}
core_startup_call(cgroup_pid_list_wq_init);

static kernfs_open_handle *seq_handle(seq_file *sf) { return static_cast<kernfs_open_handle *>(sf->private_data); }
static cgroup_file_context *handle_context(kernfs_open_handle *of)
{
    return static_cast<cgroup_file_context *>(of->priv);
}
static int pid_list_kind(kernfs_open_handle *of)
{
    // The table entry of the opened file carries the kind, which is how cgroup.procs and tasks
    // share the same read functions.
    return static_cast<int>(static_cast<cgroup_file_type *>(of->kn->priv)->private_value);
}

// Compares instead of subtracting, since a difference of two ints can overflow.
static int pid_value_cmp(const int *a, const int *b) { return *a < *b ? -1 : *a > *b; }

// Sorts in place and returns the new length: 7, 3, 7, 5 becomes 3, 5, 7 and the result is 3.
// Entries past that length are leftovers.
int cgroup_pid_array_sort_unique(int *pids, int n)
{
    if (n <= 1)
        return n;
    sort_items(pids, static_cast<size_t>(n), pid_value_cmp);
    int out = 1;
    for (int i = 1; i < n; i++)
        if (pids[i] != pids[out - 1])
            pids[out++] = pids[i];
    return out;
}

// ---- the lists ----

static void cgroup_pid_list_destroy_work(work_item *work)
{
    auto *l = container_of(to_delayed_work(work), cgroup_pid_list, destroy_work);
    cgroup_pid_list *to_free = nullptr;
    // Read before locking, because the mutex lives in the owner and not in the list.
    cgroup *owner = l->owner;
    mutex_lock(&owner->pidlist_mutex);
    // A reader may have scheduled it again meanwhile.
    if (!delayed_work_pending(&l->destroy_work)) {
        list_del(&l->links);
        kvfree(l->pids);
        put_pid_ns(l->ns);
        to_free = l;
    }
    mutex_unlock(&owner->pidlist_mutex);
    // Null when the list was armed again in the meantime; kfree then does nothing and the pending
    // work will come back for the list.
    kfree(to_free);
}

// The caller holds pidlist_mutex. The name space is part of the key because the same task has
// different pid numbers in different ones.
static cgroup_pid_list *cgroup_pid_list_find(cgroup *cg, int kind, pid_namespace *ns)
{
    cgroup_pid_list *l;
    list_for_each_entry(l, &cg->pidlists, links)
        if (l->kind == kind && l->ns == ns)
            return l;
    return nullptr;
}

static cgroup_pid_list *cgroup_pid_list_find_or_create(cgroup *cg, int kind, pid_namespace *ns)
{
    if (cgroup_pid_list *l = cgroup_pid_list_find(cg, kind, ns))
        return l;
    // Zeroed memory means pids starts as null, so cgroup_pid_list_build can free the old array
    // without asking whether there was one.
    auto *l = static_cast<cgroup_pid_list *>(kzalloc(sizeof(cgroup_pid_list), GFP_KERNEL));
    if (!l)
        return nullptr;
    INIT_DELAYED_WORK(&l->destroy_work, cgroup_pid_list_destroy_work);
    l->kind = kind;
    l->ns = get_pid_ns(ns);
    l->owner = cg;
    list_add(&l->links, &cg->pidlists);
    return l;
}

// Under the pid-list mutex.
static int cgroup_pid_list_build(cgroup *cg, int kind, pid_namespace *ns, cgroup_pid_list **out)
{
    // Only an estimate, as tasks may come and go before the walk. The loop below stops at n, so
    // extra tasks cannot overrun the array.
    const int n = cgroup_count_tasks(cg);
    // Keeps the size in bytes within 32 bits: 1073741824 tasks times 4 bytes is 4294967296, one
    // more than the limit.
    if (static_cast<u64>(n) * sizeof(int) > 0xffffffffull)
        return -ENOMEM;
    // An empty cgroup still asks for one element, so a null result can only mean a failed
    // allocation.
    int *array = static_cast<int *>(kvmalloc(static_cast<size_t>(n ? n : 1) * sizeof(int), GFP_KERNEL));
    if (!array)
        return -ENOMEM;
    int len = 0;
    css_task_walker it;
    css_task_iter_begin(&cg->self, 0, &it);
    for (int seen = 0; seen < n; seen++) {
        task_struct *t = css_task_iter_step(&it);
        if (!t)
            break;
        // For cgroup.procs the threads of a process yield the same number; the sort and unique
        // step below leaves one of them.
        const int pid = __task_pid_nr_ns(t, kind == CGROUP_PID_LIST_PROCS ? PIDTYPE_TGID : PIDTYPE_PID, ns);
        // A task with no pid in the reader's name space yields 0 and is left out.
        if (pid > 0)
            array[len++] = pid;
    }
    css_task_iter_finish(&it);
    len = cgroup_pid_array_sort_unique(array, len);
    cgroup_pid_list *l = cgroup_pid_list_find_or_create(cg, kind, ns);
    if (!l) {
        kvfree(array);
        return -ENOMEM;
    }
    // The old array goes only now, with the new one complete; a failure above leaves an existing
    // list as it was.
    kvfree(l->pids);
    l->pids = array;
    l->length = len;
    *out = l;
    return 0;
}

// Does not free the lists itself: it pulls their destroy work forward to run at once and waits for
// it. No reader may arm a list again meanwhile, or the final check stops the kernel.
void cgroup1_pid_lists_destroy_all(cgroup *cg)
{
    mutex_lock(&cg->pidlist_mutex);
    const bool any = !list_empty(&cg->pidlists);
    cgroup_pid_list *l;
    list_for_each_entry(l, &cg->pidlists, links)
        (void)mod_delayed_work_on(WORK_CPU_UNBOUND, cgroup_pid_list_destroy_queue, &l->destroy_work, 0);
    mutex_unlock(&cg->pidlist_mutex);
    if (!any)
        return;
    // The work takes pidlist_mutex itself, so flushing with the mutex held would deadlock.
    flush_workqueue(cgroup_pid_list_destroy_queue);
    BUG_ON(!list_empty(&cg->pidlists));
}

// ---- reading tasks and cgroup.procs ----

// The position always holds a pid value: a read resumes at the first pid
// not below it, even when the list was rebuilt in between.
static void *cgroup_pid_list_seq_start(seq_file *sf, loff_t *pos)
{
    kernfs_open_handle *of = seq_handle(sf);
    cgroup_file_context *ctx = handle_context(of);
    cgroup *cg = cgroup_of_file(of);
    const int kind = pid_list_kind(of);
    pid_namespace *ns = task_active_pid_ns(get_current());
    // Stays locked on each way out of this function, errors included; seq_stop releases it. The
    // list cannot be rebuilt or freed between two steps of one pass.
    mutex_lock(&cg->pidlist_mutex);
    // The one this file used may be gone: only a fresh lookup counts.
    if (ctx->pidlist)
        ctx->pidlist = cgroup_pid_list_find(cg, kind, ns);
    if (!ctx->pidlist) {
        cgroup_pid_list *l;
        int ret = cgroup_pid_list_build(cg, kind, ns, &l);
        if (ret)
            return ERR_PTR<void>(ret);
        ctx->pidlist = l;
    }
    auto *l = static_cast<cgroup_pid_list *>(ctx->pidlist);
    int index = 0;
    // Position 0 means the beginning. With pids 3, 5, 9 and position 6, the search tries 5 and
    // moves index to 2, then tries 9 and sets end to 2, so the read resumes at 9.
    if (*pos) {
        const int want = static_cast<int>(*pos);
        int end = l->length;
        while (index < end) {
            const int mid = (index + end) / 2;
            if (l->pids[mid] == want) {
                index = mid;
                break;
            }
            if (l->pids[mid] < want)
                index = mid + 1;
            else
                end = mid;
        }
    }
    if (index >= l->length)
        return nullptr;
    int *iter = l->pids + index;
    *pos = *iter;
    return iter;
}

static void *cgroup_pid_list_seq_next(seq_file *sf, void *v, loff_t *pos)
{
    auto *l = static_cast<cgroup_pid_list *>(handle_context(seq_handle(sf))->pidlist);
    int *p = static_cast<int *>(v) + 1;
    if (p >= l->pids + l->length) {
        // One past the last pid: after 9 the position is 10, so the next seq_start finds nothing
        // and the read ends.
        ++*pos;
        return nullptr;
    }
    *pos = *p;
    return p;
}

static void cgroup_pid_list_seq_stop(seq_file *sf, void *)
{
    kernfs_open_handle *of = seq_handle(sf);
    cgroup *cg = cgroup_of_file(of);
    // Null if seq_start could not build a list. Otherwise each pass sets the timer anew, so the
    // list lives until no reader has come for the whole linger time.
    if (auto *l = static_cast<cgroup_pid_list *>(handle_context(of)->pidlist))
        (void)mod_delayed_work_on(WORK_CPU_UNBOUND, cgroup_pid_list_destroy_queue, &l->destroy_work,
                                  CGROUP_PID_LIST_LINGER);
    mutex_unlock(&cg->pidlist_mutex);
}

static int cgroup_pid_list_seq_show(seq_file *sf, void *v)
{
    seq_printf(sf, "%d\n", *static_cast<int *>(v));
    return 0;
}

// ---- writing tasks and cgroup.procs ----

static bool cgroup1_may_move(const credentials *cred, task_struct *task)
{
    const credentials *tcred = get_task_cred(task);
    // The writer must be root, or its effective uid must equal the task's real or saved uid.
    const bool ok = cred->euid == GLOBAL_ROOT_UID || cred->euid == tcred->uid || cred->euid == tcred->suid;
    put_cred(tcred);
    return ok;
}

// Shared by both write handlers. The cgroup stays locked from the lookup to the end, and the task
// found by cgroup_procs_write_begin is handed back through cgroup_procs_write_end on success and
// on refusal alike.
static ssize_t cgroup1_procs_write_common(kernfs_open_handle *of, char *buf, size_t nbytes, bool threadgroup)
{
    cgroup *cg = cgroup_lock_live_node(of->kn, false);
    if (!cg)
        return -ENODEV;
    bool locked;
    task_struct *task = cgroup_procs_write_begin(buf, threadgroup, &locked);
    ssize_t ret = PTR_ERR_OR_ZERO(task);
    if (!ret) {
        // The credentials of whoever opened the file count, not those of the task now writing. A
        // descriptor passed to a more privileged process gains no rights.
        const credentials *cred = of->file->f_creds;
        // A whole process moves only if the writer may move each thread.
        if (threadgroup) {
            task_struct *t;
            list_for_each_entry(t, &task->signal->thread_head, thread_node)
                if (!cgroup1_may_move(cred, t)) {
                    ret = -EACCES;
                    break;
                }
        } else if (!cgroup1_may_move(cred, task)) {
            ret = -EACCES;
        }
        if (!ret)
            ret = cgroup_move_task_to(cg, task, threadgroup);
        // Called only when the begin step returned a task; an error pointer must not get here.
        cgroup_procs_write_end(task, locked);
    }
    cgroup_unlock_node(of->kn);
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

static ssize_t cgroup1_procs_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    return cgroup1_procs_write_common(of, buf, nbytes, true);
}

static ssize_t cgroup1_tasks_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    return cgroup1_procs_write_common(of, buf, nbytes, false);
}

// ---- switches and the root's files ----

static u64 clone_children_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgrp->flags);
}

static int clone_children_write(cgroup_controller_state *css, cgroup_file_type *, u64 val)
{
    if (val)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgrp->flags);
    else
        clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgrp->flags);
    return 0;
}

static u64 notify_on_release_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return test_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgrp->flags);
}

static int notify_on_release_write(cgroup_controller_state *css, cgroup_file_type *, u64 val)
{
    if (val)
        set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgrp->flags);
    else
        clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgrp->flags);
    return 0;
}

static int sane_behavior_show(seq_file *sf, void *)
{
    seq_puts(sf, "0\n");
    return 0;
}

// Readers copy the path in one step under the bundle lock, which writers
// (holding the tree lock) also take.
static void release_agent_copy(cgroup_hierarchy_root *root, char *buf)
{
    css_bundle_guard g;
    memcpy(buf, root->release_agent_path, sizeof(root->release_agent_path));
}

static int release_agent_show(seq_file *sf, void *)
{
    cgroup *cg = cgroup_of_file(seq_handle(sf));
    char *path = static_cast<char *>(kmalloc(sizeof(cg->root->release_agent_path), GFP_KERNEL));
    if (!path)
        return -ENOMEM;
    release_agent_copy(cg->root, path);
    seq_puts(sf, path);
    seq_putc(sf, '\n');
    kfree(path);
    return 0;
}

static ssize_t release_agent_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    // The agent runs with full rights in the initial name spaces.
    cgroup_file_context *ctx = handle_context(of);
    // Two conditions: the cgroup name space kept in the file's context belongs to the initial user
    // name space, and the file has the capability there.
    if (ctx->ns->user_ns != &init_user_ns || !file_ns_capable(of->file, &init_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    cgroup *cg = cgroup_lock_live_node(of->kn, false);
    if (!cg)
        return -ENODEV;
    // Trims the newline that a shell's echo adds, which would otherwise become part of the
    // program's name. An empty path switches the agent off.
    const char *path = strim(buf);
    {
        css_bundle_guard g;
        (void)strscpy(cg->root->release_agent_path, path, sizeof(cg->root->release_agent_path));
    }
    cgroup_unlock_node(of->kn);
    return static_cast<ssize_t>(nbytes);
}

// cgroup.procs and tasks differ only in private_value and the write handler. The empty entry ends
// the table.
constinit cgroup_file_type cgroup1_base_file_table[] = {
    {.name = "cgroup.procs", .private_value = CGROUP_PID_LIST_PROCS, .seq_show = cgroup_pid_list_seq_show,
     .seq_start = cgroup_pid_list_seq_start, .seq_next = cgroup_pid_list_seq_next,
     .seq_stop = cgroup_pid_list_seq_stop, .write = cgroup1_procs_file_write},
    {.name = "cgroup.clone_children", .read_u64 = clone_children_read, .write_u64 = clone_children_write},
    {.name = "cgroup.sane_behavior", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = sane_behavior_show},
    {.name = "tasks", .private_value = CGROUP_PID_LIST_THREADS, .seq_show = cgroup_pid_list_seq_show,
     .seq_start = cgroup_pid_list_seq_start, .seq_next = cgroup_pid_list_seq_next,
     .seq_stop = cgroup_pid_list_seq_stop, .write = cgroup1_tasks_file_write},
    {.name = "notify_on_release", .read_u64 = notify_on_release_read, .write_u64 = notify_on_release_write},
    {.name = "release_agent", .max_write_len = 4095, .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = release_agent_show,
     .write = release_agent_write},
    {},
};

// ---- the release agent ----

void cgroup1_release_check(cgroup *cg)
{
    // Queues the agent only for an online cgroup with notification on, no tasks and no online
    // children. Work that is already queued is not queued twice.
    if (test_bit(CGRP_NOTIFY_ON_RELEASE, &cg->flags) && !cgroup_is_populated(cg) &&
        !css_any_child_online(&cg->self) && (cg->self.flags & CSS_ONLINE))
        (void)queue_work(system_wq, &cg->release_agent_work);
}

void cgroup1_release_agent_run(work_item *work)
{
    cgroup *cg = container_of(work, cgroup, release_agent_work);
    // A quick look without the lock, to spare the allocations. The copy made under the lock is
    // tested again below, since the path may be cleared in between.
    if (!cg->root->release_agent_path[0])
        return;
    char *agent = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    char *path = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    // Either allocation may have failed; the common exit frees both, and kfree accepts null.
    if (agent && path) {
        release_agent_copy(cg->root, agent);
        const int len = agent[0] ? cgroup_path_ns(cg, path, 4096, &initial_cgroup_ns) : -1;
        // -1 stands for a path that has been cleared. A length of 4096 or more does not fit the
        // buffer, and the agent is not started with a shortened path.
        if (len >= 0 && len < 4096) {
            // The agent's only argument is the cgroup's path as seen from the initial cgroup name
            // space; the environment is fixed and takes nothing from the task that emptied the
            // group.
            char *argv[] = {agent, path, nullptr};
            char *envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                            nullptr};
            // The buffers are freed below: wait until the program started.
            if (umh_request *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, nullptr, nullptr,
                                                              nullptr))
                (void)call_usermodehelper_exec(info, UMH_WAIT_EXEC);
        }
    }
    kfree(agent);
    kfree(path);
}
