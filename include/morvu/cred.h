// Credentials, supplementary groups, capabilities and the per-user counts.
// A committed set is read-only: change one by prepare_creds, editing the
// copy, then commit_creds or abort_creds.
#pragma once
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/list.h>
#include <morvu/rwsem.h>
#include <morvu/ratelimit.h>
#include <morvu/types.h>
#include <morvu/uidgid.h>
#include <morvu/ns_common.h>
#include <morvu/workqueue_types.h>

struct task_struct;
struct inode;
struct file;
struct key;
struct credentials;


// Capability numbers the kernel tests.
constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_IMMUTABLE = 9;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_MKNOD = 27;
constexpr int CAP_LEASE = 28;
constexpr int CAP_SETFCAP = 31;
constexpr int CAP_SYSLOG = 34;
constexpr int CAP_PERFMON = 38;
constexpr int CAP_BPF = 39;
constexpr int CAP_CHECKPOINT_RESTORE = 40;
constexpr int CAP_LAST_CAP = 40;
constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }

// A capability set: word 0 holds capabilities 0-31, word 1 32-40.
struct cap_set {
    u32 word[2];
};
constexpr u32 CAP_WORD1_VALID = 0x1ff;
constexpr cap_set CAP_EMPTY_SET = {{0, 0}};
constexpr cap_set CAP_FULL_SET = {{~0u, CAP_WORD1_VALID}};
constexpr bool cap_raised(const cap_set &s, int cap) { return (s.word[cap >> 5] >> (cap & 31)) & 1; }
constexpr void cap_raise(cap_set &s, int cap) { s.word[cap >> 5] |= 1u << (cap & 31); }
constexpr void cap_lower(cap_set &s, int cap) { s.word[cap >> 5] &= ~(1u << (cap & 31)); }
constexpr cap_set cap_and(const cap_set &a, const cap_set &b) { return {{a.word[0] & b.word[0], a.word[1] & b.word[1]}}; }
constexpr cap_set cap_or(const cap_set &a, const cap_set &b) { return {{a.word[0] | b.word[0], a.word[1] | b.word[1]}}; }
constexpr cap_set cap_drop(const cap_set &a, const cap_set &b) { return {{a.word[0] & ~b.word[0], a.word[1] & ~b.word[1]}}; }
constexpr bool cap_is_empty(const cap_set &a) { return !a.word[0] && !a.word[1]; }
constexpr bool cap_issubset(const cap_set &a, const cap_set &b) { return cap_is_empty(cap_drop(a, b)); }
constexpr bool cap_equal(const cap_set &a, const cap_set &b) { return a.word[0] == b.word[0] && a.word[1] == b.word[1]; }

// Securebits.
constexpr u32 SECBIT_NOROOT = 0x01;
constexpr u32 SECBIT_NO_SETUID_FIXUP = 0x04;
constexpr u32 SECBIT_KEEP_CAPS = 0x10;
constexpr u32 SECBIT_KEEP_CAPS_LOCKED = 0x20;
constexpr u32 SECBIT_NO_CAP_AMBIENT_RAISE = 0x40;

// Supplementary groups: sorted ascending by unsigned gid after groups_sort.
struct group_list {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];
};
static_assert(sizeof(group_list) == 8);
extern group_list empty_group_list;

// One extent of an id map.
struct userns_id_extent {
    u32 first;
    u32 lower_first;
    u32 count;
};
// Up to five extents inline in the order written; more live in two
// arrays, forward sorted by first and reverse by lower first. The count is
// stored last so lock-free readers see an empty map or a whole one.
constexpr u32 USERNS_INLINE_EXTENTS = 5;
constexpr u32 USERNS_MAX_EXTENTS = 340;
struct userns_id_map {
    u32 nr_extents;
    union {
        userns_id_extent extent[USERNS_INLINE_EXTENTS];
        struct {
            userns_id_extent *forward;
            userns_id_extent *reverse;
        };
    };
};

constexpr int UCOUNT_COUNTS = 12;
constexpr int UCOUNT_USER_NAMESPACES = 0;
constexpr int UCOUNT_PID_NAMESPACES = 1;
constexpr int UCOUNT_UTS_NAMESPACES = 2;
constexpr int UCOUNT_IPC_NAMESPACES = 3;
constexpr int UCOUNT_NET_NAMESPACES = 4;
constexpr int UCOUNT_MNT_NAMESPACES = 5;
constexpr int UCOUNT_CGROUP_NAMESPACES = 6;
constexpr int UCOUNT_TIME_NAMESPACES = 7;
constexpr int UCOUNT_INOTIFY_INSTANCES = 8;
constexpr int UCOUNT_INOTIFY_WATCHES = 9;
constexpr int UCOUNT_FANOTIFY_GROUPS = 10;
constexpr int UCOUNT_FANOTIFY_MARKS = 11;

struct ucount_entry;
struct sysctl_entry;
struct sysctl_table_header;

// A user name space: its id maps, its place in the tree and the limits
// of what its users may own.
struct user_namespace {
    userns_id_map uid_map;
    userns_id_map gid_map;
    userns_id_map projid_map;
    atomic_t count;
    user_namespace *parent;
    int level;
    kuid_t owner;
    kgid_t group;
    ns_identity ns;
    unsigned int flags; // bit 0: setgroups allowed
    bool parent_could_setfcap;
    work_item free_work;
    ucount_entry *ucounts;
    sysctl_table_header *sysctls;
    sysctl_entry *sysctl_table;
    int ucount_max[UCOUNT_COUNTS];
    // Keys: the named keyrings findable here, the register of per-user
    // keyrings and the semaphore guarding it. A new namespace starts with
    // an empty list, no register and an initialised semaphore.
    list_head keyring_name_list;
    key *user_keyring_register;
    rw_sem keyring_sem;
};
extern user_namespace init_user_ns;
constexpr unsigned int USERNS_SETGROUPS_ALLOWED = 1;
extern int overflowuid;
extern int overflowgid;
// What a file system whose format keeps 16-bit ids stores for an id above
// 65535 (fs/overflowuid, fs/overflowgid).
extern int fs_overflowuid;
extern int fs_overflowgid;
inline u16 fs_high2lowuid(u32 uid) { return uid > 0xffff ? (u16)fs_overflowuid : (u16)uid; }
inline u16 fs_high2lowgid(u32 gid) { return gid > 0xffff ? (u16)fs_overflowgid : (u16)gid; }

user_namespace *get_user_ns(user_namespace *ns);
void put_user_ns(user_namespace *ns);
void __put_user_ns(user_namespace *ns);
// Id mapping between a namespace's ids and kernel ids; INVALID_* when unmapped.
kuid_t make_kuid(const user_namespace *ns, u32 uid);
kgid_t make_kgid(const user_namespace *ns, u32 gid);
u32 from_kuid(const user_namespace *ns, kuid_t uid);
u32 from_kgid(const user_namespace *ns, kgid_t gid);
u32 make_kprojid(const user_namespace *ns, u32 projid);
u32 from_kprojid(const user_namespace *ns, u32 kprojid);
// The same, with the overflow id for an unmapped one.
u32 from_kuid_munged(const user_namespace *ns, kuid_t uid);
u32 from_kgid_munged(const user_namespace *ns, kgid_t gid);
u32 from_kprojid_munged(const user_namespace *ns, u32 kprojid);
bool kuid_has_mapping(const user_namespace *ns, kuid_t uid);
bool kgid_has_mapping(const user_namespace *ns, kgid_t gid);
bool user_ns_setgroups_allowed(const user_namespace *ns);
// Whether child is ancestor or a descendant of it.
bool in_userns(const user_namespace *ancestor, const user_namespace *child);
bool user_ns_is_ancestor(const user_namespace *ancestor, const user_namespace *child);
bool current_in_userns(const user_namespace *target);
// Gives c a reference-holding pointer to ns with every capability in it.
void cred_set_user_ns(credentials *c, user_namespace *ns);

// Per-user accounting record of a real uid.
struct uid_accounting {
    refcount_t usage;
    atomic_t processes;
    atomic_t sigpending;
    atomic_t fanotify_listeners;
    atomic_t epoll_watches;
    unsigned long mq_bytes;
    unsigned long locked_shm;
    unsigned long unix_inflight;
    atomic_t pipe_bufs;
    hlist_node uidhash_node;
    kuid_t uid;
    atomic_t locked_vm;
    ratelimit_state ratelimit;
};
extern uid_accounting root_uid_accounting;
uid_accounting *uid_struct_lookup(kuid_t uid);
uid_accounting *uid_struct_get_or_create(kuid_t uid);
void uid_struct_put(uid_accounting *up);
inline uid_accounting *uid_struct_get(uid_accounting *up)
{
    refcount_inc(&up->usage);
    return up;
}
[[nodiscard]] int uid_cache_init();

// A user's count of namespaces and notification objects in one namespace.
struct ucount_entry {
    hlist_node node;
    user_namespace *ns;
    kuid_t uid;
    int count;
    atomic_t ucount[UCOUNT_COUNTS];
};
ucount_entry *ucount_charge(user_namespace *ns, kuid_t uid, int type);
void ucount_uncharge(ucount_entry *uc, int type);
[[nodiscard]] int ucount_sysctl_init();
bool userns_sysctls_setup(user_namespace *ns);
void userns_sysctls_teardown(user_namespace *ns);

// A credential set.
struct credentials {
    atomic_t usage;
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
    u32 securebits;
    cap_set cap_inheritable;
    cap_set cap_permitted;
    cap_set cap_effective;
    cap_set cap_bset;
    cap_set cap_ambient;
    u8 jit_keyring;
    key *session_keyring;
    key *process_keyring;
    key *thread_keyring;
    key *request_key_auth;
    uid_accounting *user;
    user_namespace *user_ns;
    group_list *groups;
    union {
        int non_rcu; // set only on private sets nobody else can reach
        rcu_callback_node rcu;
    };
};
extern credentials init_credentials;

[[nodiscard]] int cred_cache_init();
credentials *prepare_creds();
int commit_creds(credentials *new_cred);
void abort_creds(credentials *new_cred);
const credentials *override_creds(const credentials *new_cred);
void revert_creds(const credentials *old);
const credentials *get_task_cred(task_struct *task);
void __put_cred(credentials *c);
credentials *prepare_kernel_cred(task_struct *daemon);
credentials *cred_new_blank();
credentials *cred_prepare_for_exec();
[[nodiscard]] int task_creds_copy(task_struct *p, unsigned long clone_flags);
void task_creds_release(task_struct *task);
int cred_fscmp(const credentials *a, const credentials *b);
[[nodiscard]] int set_create_files_as(credentials *c, const inode *in);
int set_security_override(credentials *c, u32 secid);
int set_security_override_from_ctx(credentials *c, const char *name);

inline const credentials *get_cred(const credentials *c)
{
    auto *nc = const_cast<credentials *>(c);
    nc->non_rcu = 0;
    atomic_inc(&nc->usage);
    return c;
}
inline void put_cred(const credentials *c)
{
    if (c && atomic_dec_and_test(&const_cast<credentials *>(c)->usage))
        __put_cred(const_cast<credentials *>(c));
}

group_list *groups_alloc(int count);
void groups_free(group_list *g);
void groups_sort(group_list *g);
void set_groups(credentials *c, group_list *g);
[[nodiscard]] int set_current_groups(group_list *g);
bool group_list_contains(const group_list *g, kgid_t gid);
inline group_list *get_group_list(group_list *g)
{
    atomic_inc(&g->usage);
    return g;
}
void put_group_list(group_list *g);
bool in_group_p(kgid_t gid);
bool in_egroup_p(kgid_t gid);
long getgroups_syscall(int size, kgid_t *list);
long setgroups_syscall(int size, const kgid_t *list);

// The current task's subjective and objective sets.
const credentials *current_cred();
const credentials *current_real_cred();
kuid_t current_uid();
kgid_t current_gid();
kuid_t current_euid();
kgid_t current_egid();
kuid_t current_fsuid();
kgid_t current_fsgid();
user_namespace *current_user_ns();
// The task's objective set, valid under RCU.
const credentials *task_cred(const task_struct *task);
// The current real uid as the initial namespace sees it.
int current_uid_in_init_ns();
// Effective user and group ids equal the real ones.
bool task_ids_unchanged(const task_struct *task);
// The caller's effective uid equals the task's effective or real uid.
bool cred_same_owner(const task_struct *task);

// Capability tests.
constexpr unsigned int CAP_OPT_NOAUDIT = 2;
constexpr unsigned int CAP_OPT_INSETID = 4;
bool capable(int cap);
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool ns_capable_setid(user_namespace *ns, int cap);
bool capable_wrt_inode_uidgid(const inode *in, int cap);
bool file_ns_capable(const file *f, user_namespace *ns, int cap);
bool has_capability(task_struct *t, int cap);
bool task_has_capability_in_ns(task_struct *t, user_namespace *ns, int cap);
bool task_has_capability_quiet(const task_struct *t, int cap);
bool inode_ids_mapped_in_ns(const user_namespace *ns, const inode *in);
bool tracer_has_ptrace_capability(task_struct *t, user_namespace *ns);
extern int file_caps_enabled;

// User-space capability header and data element.
constexpr u32 CAPABILITY_VERSION_1 = 0x19980330;
constexpr u32 CAPABILITY_VERSION_2 = 0x20071026;
constexpr u32 CAPABILITY_VERSION_3 = 0x20080522;
struct cap_user_header {
    u32 version;
    int pid;
};
struct cap_user_data {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};
static_assert(sizeof(cap_user_header) == 8 && sizeof(cap_user_data) == 12);
long capget_syscall(cap_user_header *header, cap_user_data *data);
long capset_syscall(cap_user_header *header, const cap_user_data *data);

// The security layer's capability rules.
[[nodiscard]] int cred_has_capability(const credentials *c, const user_namespace *target, int cap,
                                      unsigned int opts);
int capability_get(const task_struct *t, cap_set *effective, cap_set *inheritable, cap_set *permitted);
[[nodiscard]] int capability_set_permission(credentials *new_cred, const credentials *old,
                                            const cap_set *effective, const cap_set *inheritable,
                                            const cap_set *permitted);
constexpr int LSM_SETID_ID = 1;
constexpr int LSM_SETID_RE = 2;
constexpr int LSM_SETID_RES = 4;
constexpr int LSM_SETID_FS = 8;
[[nodiscard]] int capability_fixup_setuid(credentials *new_cred, const credentials *old, int kind);
[[nodiscard]] int capability_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                                   unsigned long arg5);
[[nodiscard]] int setnice_permission(task_struct *p, int nice);
[[nodiscard]] int setscheduler_permission(task_struct *p);
[[nodiscard]] int setioprio_permission(task_struct *p, int ioprio);
[[nodiscard]] int ptrace_traceme_permission(task_struct *parent);
struct timespec64;
[[nodiscard]] int settime_permission(const timespec64 *ts);
struct mm_struct;
int vm_admin_reserve_check(mm_struct *mm, long pages);
// The configured low-address mapping limit and the value in force.
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr_enforced;
[[nodiscard]] int mmap_addr_permission(unsigned long addr);
[[nodiscard]] int mmap_min_addr_sysctl(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos);
[[nodiscard]] int devcgroup_check_permission(short type, u32 major, u32 minor, short access);

// The key service's calls the credential code makes.
void key_put(key *k);
key *key_get(key *k);
[[nodiscard]] int thread_keyring_install(credentials *c);
void thread_keyring_uid_sync(credentials *c);
void thread_keyring_gid_sync(credentials *c);

// The "kptr_restrict" level of the kernel sysctl directory.
extern int kptr_restrict;

// The id calls; ids are 32-bit words of the caller's user name space and
// all ones leaves an id unchanged.
[[nodiscard]] int cred_switch_user(credentials *nc);
long setuid_syscall(u32 uid);
long setgid_syscall(u32 gid);
long setreuid_syscall(u32 ruid, u32 euid);
long setregid_syscall(u32 rgid, u32 egid);
long setresuid_syscall(u32 ruid, u32 euid, u32 suid);
long setresgid_syscall(u32 rgid, u32 egid, u32 sgid);
long setfsuid_syscall(u32 uid);
long setfsgid_syscall(u32 gid);
long getuid_syscall();
long geteuid_syscall();
long getgid_syscall();
long getegid_syscall();
long getresuid_syscall(u32 *ruid, u32 *euid, u32 *suid);
long getresgid_syscall(u32 *rgid, u32 *egid, u32 *sgid);

// The no-new-privileges bit of the task's atomic flags: set for good.
constexpr unsigned long TASK_NO_NEW_PRIVS = 0x1;
bool task_no_new_privs(const task_struct *t);
