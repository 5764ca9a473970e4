// Moving the running task between groups, as a cgroup.procs write does,
// under the tree mutex and the thread-group lock.
#pragma once
#include <morvu/cgroup.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/sched.h>

namespace ktest {

inline int cgroup_move_current(cgroup *dst)
{
    mutex_lock(&cgroup_tree_mutex);
    percpu_down_write(&cgroup_threadgroup_sem);
    int ret = cgroup_move_task_to(dst, get_current(), false);
    percpu_up_write(&cgroup_threadgroup_sem);
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}

} // namespace ktest
