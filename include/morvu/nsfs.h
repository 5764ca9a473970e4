// Name-space files: one inode per name space on the internal "nsfs" mount.
#pragma once
#include <morvu/types.h>

struct dentry;
struct file;
struct mount;
struct ns_identity;
struct ns_operations;
struct path;
struct task_struct;

extern mount *nsfs_mnt;

// Each consumes the name-space reference it is given or gets; -EAGAIN
// (from nsfs_get_path only) means another opener won and the caller retries.
[[nodiscard]] int nsfs_get_path(path *out, ns_identity *ns);
[[nodiscard]] int ns_path_get_via_callback(path *out, ns_identity *(*cb)(void *), void *arg);
[[nodiscard]] int ns_path_get_for_task(path *out, task_struct *task, const ns_operations *ops);
// A new close-on-exec descriptor for the related name space.
[[nodiscard]] int open_related_ns(ns_identity *ns, ns_identity *(*relation)(ns_identity *));
int ns_name_for_task(char *buf, size_t size, task_struct *task, const ns_operations *ops);
bool is_ns_file(const file *f);
bool is_ns_dentry(const dentry *d);
file *ns_file_get_by_fd(unsigned fd);
void nsfs_start();
