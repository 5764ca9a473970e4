// Stand-in for the credentials the process core brings: every task so far
// runs as the kernel itself, with all capabilities and unchanged ids.
#pragma once
#include <morvu/atomic.h>
#include <morvu/types.h>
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

// File-system identity of the current task. Until credentials exist every
// task is root with all capabilities; a test may install another identity.
using kuid_t = u32;
using kgid_t = u32;
struct inode;
constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_LINUX_IMMUTABLE = 9;
constexpr int CAP_MKNOD = 27;
struct cred_fs_identity {
    kuid_t fsuid;
    kgid_t fsgid;
    unsigned ngroups;
    kgid_t groups[8];
    unsigned long long caps; // bit per capability
};
extern const cred_fs_identity *cred_fs_override;
kuid_t current_fsuid();
kgid_t current_fsgid();
bool in_group_p(kgid_t gid);
user_namespace *current_user_ns();
bool ns_capable(user_namespace *ns, int cap);
bool capable_wrt_inode_uidgid(const inode *in, int cap);
bool kuid_has_mapping(const user_namespace *ns, kuid_t uid);
bool kgid_has_mapping(const user_namespace *ns, kgid_t gid);
