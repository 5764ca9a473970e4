// Stand-in for the recursive statistics: the time of tasks below the
// root is not yet summed per group.
#include <morvu/types.h>

struct task_struct;

void cgroup_cputime_account(task_struct *, u64) {}
void cgroup_cputime_account_field(task_struct *, int, u64) {}
