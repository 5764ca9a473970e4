// Stand-in for the credentials the process core brings: every task so far
// runs as the kernel itself, with all capabilities and unchanged ids.
#pragma once
struct task_struct;

constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYSLOG = 34;

// The "kptr_restrict" level of the kernel sysctl directory.
extern int kptr_restrict;
// The task running now; null before the process core exists. Host tests
// point current_task_standin at a task of their own.
extern task_struct *current_task_standin;
task_struct *get_current();
bool task_has_capability_quiet(const task_struct *task, int cap);
// Whether the current task holds the capability.
bool capable(int cap);
// Effective user and group ids equal the real ones.
bool task_ids_unchanged(const task_struct *task);
