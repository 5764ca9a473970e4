// The process directories' rows and the steps their files share.
#pragma once
#include "internal.h"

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

constexpr unsigned int PROC_TGID_ROWS = 34;
constexpr unsigned int PROC_TID_ROWS = 29;
extern const proc_pid_entry proc_tgid_entries[PROC_TGID_ROWS];
extern const proc_pid_entry proc_tid_entries[PROC_TID_ROWS];

using proc_instantiate_fn = dentry *(*)(dentry *d, task_struct *task, const void *arg);

pid_namespace *proc_mount_pid_ns(const super_block *sb);
// The task of an inode below a process directory, counted, or null.
task_struct *proc_inode_task(const inode *in);
inode *proc_pid_inode_new(super_block *sb, task_struct *task, umode_t mode);
void proc_pid_update_inode(task_struct *task, inode *in);
void proc_task_owner(task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
bool proc_pid_access_allowed(const proc_mount_info *info, task_struct *task, u32 least);
bool proc_links_access_allowed(inode *in);
int proc_pid_revalidate(dentry *d, unsigned int flags);
int proc_pid_dentry_delete(const dentry *d);
extern const dentry_operations proc_pid_dentry_ops;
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
extern const inode_operations proc_ns_dir_inode_ops;
extern const file_operations proc_ns_dir_file_ops;
extern const inode_operations proc_pid_net_inode_ops;
extern const file_operations proc_pid_net_file_ops;

// "self" and "thread-self".
[[nodiscard]] int proc_self_link_setup(super_block *sb);
[[nodiscard]] int proc_thread_self_link_setup(super_block *sb);

// Files.
extern const file_operations proc_single_show_fops;
extern const file_operations proc_comm_fops;
int proc_thread_comm_permission(inode *in, int mask);
int proc_pid_status_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_tgid_stat_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_tid_stat_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
int proc_pid_statm_show(seq_file *m, pid_namespace *ns, pid_object *pid, task_struct *task);
