// Stand-in for process ids until the process core exists.
#pragma once

struct task_struct;
constexpr int PIDTYPE_PID = 0;

// The id of the task as seen in a PID name space (null: its own).
int __task_pid_nr_ns(const task_struct *task, int type, void *ns);
// The task with this id in the caller's namespace, or null; the caller
// holds off changes to the task list (RCU or masked interrupts).
task_struct *task_lookup_by_vnr(int nr);
