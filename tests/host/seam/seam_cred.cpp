// Host stand-in for credentials: every task runs as the kernel, and tests
// can take the capabilities away.
#include <morvu/cred_standin.h>
#include "seam_sched.h"

int kptr_restrict;
bool seam_capable = true;
user_namespace init_user_ns = {{1}, {}};

bool task_has_capability_quiet(const task_struct *, int) { return seam_capable; }
bool capable(int) { return seam_capable; }
bool task_ids_unchanged(const task_struct *) { return true; }
bool cred_same_owner(const task_struct *) { return true; }
void task_creds_release(task_struct *) {}
user_namespace *get_user_ns(user_namespace *ns) { return ns; }
void put_user_ns(user_namespace *) {}
