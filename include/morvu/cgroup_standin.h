// Stand-in for control groups, the part the scheduler's charging asks on
// every pass: every task is in the root group. In line, so that the
// charge of the root group's tasks costs nothing.
#pragma once

struct task_struct;

inline bool cgroup_task_in_root(const task_struct *) { return true; }
