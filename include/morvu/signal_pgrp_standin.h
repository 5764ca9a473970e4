// Stand-in for process-group signalling and group references until the
// signals and processes issues build them.
#pragma once
#include <morvu/types.h>
#include <morvu/pid.h>

// Sends sig to every task of the group; priv marks a kernel sender.
int kill_pgrp(pid_object *pgrp, int sig, int priv);

// The last group signalled and how often, for tests of the callers.
extern pid_object *kill_pgrp_standin_last_group;
extern int kill_pgrp_standin_last_sig;
extern int kill_pgrp_standin_calls;

struct task_struct;
// Signal information 1: sent by the kernel itself, which passes every check.
inline void *signal_info_kernel() { return reinterpret_cast<void *>(uintptr_t(1)); }
// Sends sig to the task's whole thread group after the permission check.
int group_signal_send_checked(int sig, void *info, task_struct *task, int type);
extern task_struct *group_signal_standin_last_task;
extern int group_signal_standin_last_sig;
