// Stand-in for the credentials the process core brings: every task so far
// runs as the kernel itself, with all capabilities and unchanged ids.
#pragma once
#include <morvu/atomic.h>
struct task_struct;

constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYSLOG = 34;

// The "kptr_restrict" level of the kernel sysctl directory.
extern int kptr_restrict;
bool task_has_capability_quiet(const task_struct *task, int cap);
// Whether the current task holds the capability.
bool capable(int cap);
// Effective user and group ids equal the real ones.
bool task_ids_unchanged(const task_struct *task);
// The caller's effective uid equals the task's effective or real uid.
bool cred_same_owner(const task_struct *task);
// Drops the task's credential references when its record is freed.
void task_creds_release(task_struct *task);

// The initial user namespace: its per-namespace count limits.
constexpr int UCOUNT_COUNTS = 12;
struct user_namespace {
    atomic_t ns_count;
    int ucount_max[UCOUNT_COUNTS];
};
extern user_namespace init_user_ns;
user_namespace *get_user_ns(user_namespace *ns);
void put_user_ns(user_namespace *ns);
