// Stand-in for task credentials until the process core exists: there are no
// users yet, so the one identity is the kernel's own.
#include <morvu/cred_standin.h>

constinit int kptr_restrict;

constinit user_namespace init_user_ns = {{1}, {}};

bool task_has_capability_quiet(const task_struct *, int) { return true; }

// A test may install another identity through the file-system stand-in.
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool task_ids_unchanged(const task_struct *) { return true; }

bool cred_same_owner(const task_struct *) { return true; }

void task_creds_release(task_struct *) {}

// The initial namespace is never freed; no other exists yet.
user_namespace *get_user_ns(user_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->ns_count);
    return ns;
}

void put_user_ns(user_namespace *ns)
{
    if (ns)
        atomic_dec(&ns->ns_count);
}
