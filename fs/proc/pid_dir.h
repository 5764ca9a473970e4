// The process directories' rows and the steps their files share.
#pragma once
#include "internal.h"

// Declares what the process directory code shares: the row type of its tables, the helpers that
// turn a task into inodes and dentries, and the operations and show functions of the single files.
// A directory such as ns gets the counted task of its inode, then hands proc_pid_fill_cache an
// instantiate callback and an argument for each name. The callback makes the inode with
// proc_pid_inode_new, attaches its operations and splices it into the dentry cache. Most other
// declarations are endpoints that tables and operation records can point at.
struct dir_context;
struct stat_record;

struct proc_pid_entry {
    const char *name;
    unsigned int len;
    umode_t mode;
    const inode_operations *inode_ops;
    const file_operations *file_ops;
    proc_pid_kind kind_op;
};

// The counts are part of the array types below, so a definition with more rows than this does not
// compile, while one with fewer ends in zeroed rows whose name is null. Change a count together
// with its table.
constexpr unsigned int PROC_TGID_ROWS = 34;
constexpr unsigned int PROC_TID_ROWS = 29;
// The extern matters: a const object at name-space scope would otherwise be private to the file
// defining it.
extern const proc_pid_entry proc_tgid_entries[PROC_TGID_ROWS];
extern const proc_pid_entry proc_tid_entries[PROC_TID_ROWS];

using proc_instantiate_fn = dentry *(*)(dentry *d, task_struct *task, const void *arg);

pid_namespace *proc_mount_pid_ns(const super_block *sb);
// The task of an inode below a process directory, counted, or null.
task_struct *proc_inode_task(const inode *in);
// Failure is a plain null without a reason; ns_link_instantiate reports it as -ENOENT. The mode
// carries the file type as well as the permissions, for example S_IFLNK | 0777, and the caller
// still has to set the inode's operations.
inode *proc_pid_inode_new(super_block *sb, task_struct *task, umode_t mode);
// ns_link_instantiate calls this once the inode's operations and private record are set and before
// the dentry is spliced.
void proc_pid_update_inode(task_struct *task, inode *in);
void proc_task_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
bool proc_pid_access_allowed(const proc_mount_info *info, task_struct *task, u32 least);
bool proc_links_access_allowed(inode *in);
int proc_pid_revalidate(dentry *d, unsigned int flags);
int proc_pid_dentry_delete(const dentry *d);
extern const dentry_operations proc_pid_dentry_ops;
// False means stop listing. ns_dir_readdir then leaves its position unchanged, so the entry is
// offered again; arg is the value meant for the instantiate callback.
bool proc_pid_fill_cache(file *f, dir_context *ctx, const char *name, unsigned int len,
                         proc_instantiate_fn instantiate, task_struct *task, const void *arg);
int proc_pid_setattr(dentry *d, iattr *attr);
int proc_pid_getattr(const path *p, stat_record *st, u32 mask, unsigned int flags);
int proc_pid_dir_permission(inode *in, int mask);
dentry *proc_pid_dir_lookup(dentry *d, unsigned int flags);
int proc_root_pid_readdir(file *f, dir_context *ctx);
void proc_pid_flush_dentries(pid_object *pid);
pid_object *proc_pidfd_to_pid(const file *f);
void proc_pid_nlink_init();
extern const inode_operations proc_pid_link_inode_ops;
int proc_pid_link_path(dentry *d, path *out);
// Has the shape of the get_link slot of inode_operations, as proc_pid_link_read below has that of
// readlink.
const char *proc_pid_link_follow(dentry *d, inode *in, delayed_call *done);
int proc_pid_link_read(dentry *d, char *ubuf, int buflen);

// fd, fdinfo, map_files, ns and net.
extern const inode_operations proc_fd_dir_inode_ops;
extern const file_operations proc_fd_dir_file_ops;
extern const inode_operations proc_fdinfo_dir_inode_ops;
extern const file_operations proc_fdinfo_dir_file_ops;
extern const file_operations proc_fdinfo_file_ops;
int proc_fd_revalidate(dentry *d, unsigned int flags);
int proc_fd_dir_permission(inode *in, int mask);
int proc_fd_resolve(task_struct *task, dentry *d, path *out);
int proc_fdinfo_show(seq_file *m, void *v);
extern const inode_operations proc_map_files_inode_ops;
extern const file_operations proc_map_files_file_ops;
bool proc_map_files_parse(const char *name, unsigned int len, unsigned long *start, unsigned long *end);
// Lookup and listing behind this pair share one instantiate function, so a link looks the same
// whichever of them created it.
extern const inode_operations proc_ns_dir_inode_ops;
extern const file_operations proc_ns_dir_file_ops;
// The net directory keeps no entries of its own: each call goes to the tree of the task's current
// network name space.
extern const inode_operations proc_pid_net_inode_ops;
extern const file_operations proc_pid_net_file_ops;

// "self" and "thread-self".
[[nodiscard]] int proc_self_link_setup(super_block *sb);
// The result is marked nodiscard because a failed setup shows up only in the returned error.
[[nodiscard]] int proc_thread_self_link_setup(super_block *sb);

// Files.
extern const file_operations proc_single_show_fops;
extern const file_operations proc_comm_fops;
int proc_thread_comm_permission(inode *in, int mask);
// The show functions taking a name space, a pid and a task share this exact parameter list, so one
// function-pointer type fits them all; a change to one signature has to be made to the others.
int proc_pid_status_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_tgid_stat_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_tid_stat_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_pid_statm_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
// Names alone are enough here, as the header uses these types only through pointers and extern
// declarations; code that looks inside them needs the full definitions.
struct mm_struct;
struct kiocb;
struct iov_iter;
struct seq_operations;

int proc_pid_personality_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_pid_syscall_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_pid_limits_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_oom_score_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
extern const file_operations proc_mem_fops;
extern const file_operations proc_environ_fops;
extern const file_operations proc_auxv_fops;
extern const file_operations proc_cmdline_fops;
extern const file_operations proc_maps_fops;
extern const file_operations proc_oom_adj_fops;
extern const file_operations proc_oom_score_adj_fops;
extern const file_operations proc_coredump_filter_fops;
extern const file_operations proc_timerslack_fops;
extern const file_operations proc_uid_map_fops;
extern const file_operations proc_gid_map_fops;
extern const file_operations proc_projid_map_fops;
extern const file_operations proc_setgroups_fops;

// Shared by the status and stat texts.
void proc_task_name_put(seq_file *m, task_struct *task, bool escape);
using sigset64 = u64;
void proc_sigset_render(seq_file *m, const char *header, sigset64 set);
void proc_sig_ign_catch(task_struct *t, sigset64 *ignored, sigset64 *caught);
void proc_task_mem_lines(seq_file *m, mm_struct *mm);
unsigned long proc_task_vsize(mm_struct *mm);
// One call yields five figures: the return value and four written through the pointers.
unsigned long proc_task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                              unsigned long *resident);

// The memory files' steps: a user reference unless the contents are gone,
// the target's address space checked for the tracing mode (a pinned record,
// null for a kernel thread, or an error pointer), and the slice of a text
// selected by the position.
bool proc_mm_get_live(mm_struct *mm);
mm_struct *proc_target_mm(inode *in, unsigned int mode);
ssize_t proc_read_from_text(kiocb *iocb, iov_iter *to, const void *text, size_t len);
// 0, -ESRCH, or -EACCES for a lowering without the override capability.
int proc_oom_adj_set(kiocb *iocb, int value, bool legacy);

// Served by their owners' code (some by stand-ins until it lands).
extern const file_operations mount_list_file_ops;
extern const file_operations mount_info_file_ops;
extern const file_operations mount_stats_file_ops;
int cgroup_proc_pid_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
extern const seq_operations user_ns_uid_map_seq_ops;
extern const seq_operations user_ns_gid_map_seq_ops;
extern const seq_operations user_ns_projid_map_seq_ops;
// These writers have the shape of the write_iter slot of file_operations, taking the position from
// the kiocb.
ssize_t user_ns_uid_map_write(kiocb *iocb, iov_iter *from);
ssize_t user_ns_gid_map_write(kiocb *iocb, iov_iter *from);
ssize_t user_ns_projid_map_write(kiocb *iocb, iov_iter *from);
// Has the show shape that single_open accepts, unlike the four-argument show functions above.
int user_ns_setgroups_show(seq_file *m, void *v);
ssize_t user_ns_setgroups_write(kiocb *iocb, iov_iter *from);

