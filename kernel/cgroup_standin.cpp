// Stand-in for control groups: every task is in the root group, which has
// no statistics of its own to charge and nothing to release. The CPU
// controller counts as bound to the unified hierarchy.
#include <morvu/cgroup_standin.h>
using u64 = unsigned long long;

void cgroup_cputime_account(task_struct *, u64) {}
void cgroup_cputime_account_field(task_struct *, int, u64) {}
void cgroup_task_free(task_struct *) {}
bool cgroup_cpu_on_unified = true;
