// Host controls over credentials and pids: tests can take every capability
// away (seam_capable), run as another user (cred_standin_ids_set) or give
// their task records pid numbers, while the real rules decide the rest.
#include <morvu/cred.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/radix-tree.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include "seam_sched.h"
#include "seam_pid.h"

bool seam_capable = true;

// The capability rule, linked through --wrap (of its mangled name) so that
// seam_capable = false refuses every test.
extern "C" int __real__Z19cred_has_capabilityPK11credentialsPK14user_namespaceij(const credentials *c,
                                                                               const user_namespace *ns,
                                                                               int cap, unsigned int opts);
extern "C" int __wrap__Z19cred_has_capabilityPK11credentialsPK14user_namespaceij(const credentials *c,
                                                                               const user_namespace *ns,
                                                                               int cap, unsigned int opts)
{
    if (!seam_capable)
        return -EPERM;
    return __real__Z19cred_has_capabilityPK11credentialsPK14user_namespaceij(c, ns, cap, opts);
}

// An identity for sysctl tests: euid with no capabilities unless root,
// fs gid 0 when in_group0.
void cred_standin_ids_set(u32 euid, bool in_group0)
{
    static credentials ids;
    task_struct *t = get_current();
    if (euid == 0 && in_group0) {
        t->cred = t->real_cred = &init_credentials;
        return;
    }
    memcpy(&ids, &init_credentials, sizeof(ids));
    atomic_set(&ids.usage, 1000);
    ids.uid = ids.euid = ids.suid = ids.fsuid = euid;
    ids.gid = ids.egid = ids.sgid = ids.fsgid = in_group0 ? 0u : 65534u;
    if (euid != 0)
        ids.cap_effective = ids.cap_permitted = CAP_EMPTY_SET;
    t->cred = t->real_cred = &ids;
}

void seam_task_pid_attach(task_struct *t, int nr)
{
    t->pid = nr;
    if (nr == 0) {
        t->thread_pid = &init_struct_pid;
        return;
    }
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    // Requested numbers need privilege: ask as the boot task would.
    task_struct *cur = get_current();
    const credentials *saved_cred = cur->cred;
    const bool saved = seam_capable;
    seam_capable = true;
    cur->cred = &init_credentials;
    pid_object *pid = pid_alloc(&init_pid_ns, &nr, 1);
    cur->cred = saved_cred;
    seam_capable = saved;
    if (IS_ERR(pid))
        return;
    t->thread_pid = pid;
    pid_attach(t, PIDTYPE_PID);
}

void seam_task_pid_detach(task_struct *t)
{
    if (t->thread_pid && t->thread_pid != &init_struct_pid)
        pid_detach(t, PIDTYPE_PID);
    t->thread_pid = nullptr;
}

void seam_cred_caches_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    (void)cred_cache_init();
    if (uid_accounting *root = uid_struct_lookup(0))
        uid_struct_put(root);
    else
        (void)uid_cache_init();
    pid_max_init();
    // Process 1 holds its pid for good, so the initial name space never
    // looks as if its first process had failed.
    if (!radix_tree_node_cachep)
        radix_tree_cache_init();
    (void)pid_alloc(&init_pid_ns, nullptr, 0);
}

void seam_enter_process(int nr)
{
    static task_struct task;
    static bool done;
    if (done)
        return;
    seam_cred_caches_init();
    task.cred = init_task.cred;
    task.real_cred = init_task.real_cred;
    seam_task_pid_attach(&task, nr);
    seam_current_task = &task;
    done = true;
}
