// Stand-in for the process-id services the terminal's job control reads,
// until process ids exist: no pid object is ever made, so no number names
// a group and every group has members outside it.
#pragma once

struct pid_object;
struct task_struct;

// The pid object of a number in the caller's namespace (no reference).
pid_object *find_vpid(int nr);
// The number of a pid object as the caller sees it, 0 for none.
int pid_vnr(pid_object *pid);
// The first task attached to the pid for that id kind, or null.
task_struct *pid_task(pid_object *pid, int type);
// The caller's process group is (becoming) orphaned.
bool current_pgrp_is_orphaned();
