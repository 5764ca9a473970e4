// Signalling a process group, and the checked send to a thread group, for
// callers that keep their own signal numbers.
#pragma once
#include <morvu/types.h>
#include <morvu/pid.h>

struct task_struct;
struct kernel_siginfo;

// Sends sig to every process of the group; priv marks a kernel sender.
int kill_pgrp(pid_object *pgrp, int sig, int priv);

// The kernel-private sender, which passes every permission check.
inline kernel_siginfo *signal_info_kernel() { return reinterpret_cast<kernel_siginfo *>(uintptr_t(1)); }
// Sends sig to the task's group after the permission check; signal 0 only
// checks.
int group_signal_send_checked(int sig, kernel_siginfo *info, task_struct *task, int type);
