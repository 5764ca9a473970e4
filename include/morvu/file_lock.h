// Advisory file locks and leases: POSIX record locks, open-file-description
// locks, flock locks and leases, kept per inode in a lock context.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/wait.h>

struct file;
struct inode;
struct module;
struct seq_file;
struct files_table;
struct fasync_struct;
struct file_lock;
struct notifier_entry;
struct timespec64;

constexpr u8 F_RDLCK = 0;
constexpr u8 F_WRLCK = 1;
constexpr u8 F_UNLCK = 2;
constexpr s64 OFFSET_MAX = 0x7fffffffffffffffll;

// fl_flags.
constexpr u32 FL_POSIX = 0x001;
constexpr u32 FL_FLOCK = 0x002;
constexpr u32 FL_DELEG = 0x004;
constexpr u32 FL_ACCESS = 0x008;
constexpr u32 FL_EXISTS = 0x010;
constexpr u32 FL_LEASE = 0x020;
constexpr u32 FL_CLOSE = 0x040;
constexpr u32 FL_SLEEP = 0x080;
constexpr u32 FL_DOWNGRADE_PENDING = 0x100;
constexpr u32 FL_UNLOCK_PENDING = 0x200;
constexpr u32 FL_OFDLCK = 0x400;
constexpr u32 FL_LAYOUT = 0x800;

// flock commands.
constexpr int LOCK_SH = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
constexpr int LOCK_UN = 8;
constexpr int LOCK_MAND = 32;
constexpr int LOCK_READ = 64;
constexpr int LOCK_WRITE = 128;

constexpr unsigned F_CANCELLK = 1029;

struct lock_record_ops {
    void (*copy_op)(file_lock *dst, file_lock *src);
    void (*release_op)(file_lock *fl);
};

struct lock_mgr_ops {
    module *owner;
    void *(*get_owner)(void *owner);
    void (*put_owner)(void *owner);
    void (*notify)(file_lock *fl);
    int (*grant)(file_lock *fl, int result);
    bool (*lm_break)(file_lock *fl);
    int (*change)(file_lock *fl, int type, list_head *dispose);
    void (*setup)(file_lock *fl, void **priv);
    bool (*breaker_owns_lease)(file_lock *fl);
    bool (*lock_expirable)(file_lock *fl);
    void (*expire_lock)();
};

struct file_lock {
    file_lock *blocker;
    list_head context_link;
    hlist_node global_link;
    list_head blocked_list;
    list_head blocked_link;
    void *fl_owner;
    u32 fl_flags;
    u8 fl_type;
    u32 fl_pid;
    s32 global_list_cpu;
    wait_queue fl_wait;
    file *owner_file;
    s64 range_start;
    s64 range_end;
    fasync_struct *fasync_entry;
    unsigned long break_time;
    unsigned long downgrade_time;
    const lock_record_ops *record_ops;
    const lock_mgr_ops *manager_ops;
};

struct file_lock_ctx {
    spinlock_t flc_lock;
    list_head flc_flock;
    list_head flc_posix;
    list_head flc_lease;
};

// fs.leases-enable and fs.lease-break-time.
extern int leases_enable;
extern int lease_break_time;

file_lock *locks_alloc_lock();
void locks_init_lock(file_lock *fl);
void locks_free_lock(file_lock *fl);
void locks_release_private(file_lock *fl);
void locks_copy_conflock(file_lock *dst, file_lock *src);
void locks_copy_lock(file_lock *dst, file_lock *src);

void posix_test_lock(file *f, file_lock *fl);
[[nodiscard]] int vfs_test_lock(file *f, file_lock *fl);
// 0, an error, or 1 when the request now waits (deferred).
[[nodiscard]] int posix_lock_file(file *f, file_lock *fl, file_lock *conflock);
[[nodiscard]] int vfs_lock_file(file *f, unsigned cmd, file_lock *fl, file_lock *conflock);
[[nodiscard]] int locks_lock_inode_wait(inode *in, file_lock *fl);
int locks_delete_block(file_lock *waiter);
[[nodiscard]] int vfs_cancel_lock(file *f, file_lock *fl);
bool vfs_inode_has_locks(inode *in);
bool locks_owner_has_blockers(file_lock_ctx *ctx, void *owner);

// The waiter at the head of the blocked chain that owner's requests form:
// true when taking this lock would close a cycle (exposed for tests).
bool posix_locks_deadlock(file_lock *caller, file_lock *block_fl);

void locks_remove_posix(file *f, void *owner);
void locks_release_file(file *f);
void lock_context_free(inode *in);

// Leases.
[[nodiscard]] int vfs_setlease(file *f, long type, file_lock **lease, void **priv);
[[nodiscard]] int generic_setlease(file *f, long type, file_lock **lease, void **priv);
int lease_modify(file_lock *fl, int type, list_head *dispose);
[[nodiscard]] int __break_lease(inode *in, unsigned int mode, unsigned int kind);
long lease_fcntl_get(file *f);
[[nodiscard]] long lease_fcntl_set(unsigned int fd, file *f, long type);
void lease_get_mtime(inode *in, timespec64 *time);
int lease_register_notifier(notifier_entry *nb);
void lease_unregister_notifier(notifier_entry *nb);

// True when the inode has leases to break (callers check before breaking).
bool inode_has_leases(const inode *in);

// The "lock:\t" lines of one open file in its fdinfo.
void fdinfo_lock_lines(seq_file *m, file *f, files_table *t);

long flock_syscall(unsigned int fd, unsigned int cmd);

// Start-up: the lock caches and the lease notifier chain.
int filelock_caches_init();
