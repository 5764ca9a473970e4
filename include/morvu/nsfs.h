// Name-space files: one inode per name space on the internal "nsfs" mount.
#pragma once
#include <morvu/types.h>

struct file;
struct mount;
struct ns_core;
struct ns_kind_ops;
struct path;
struct task_struct;

extern mount *nsfs_mnt;

// Each consumes the name-space reference it is given or gets; -EAGAIN
// (from nsfs_get_path only) means another opener won and the caller retries.
[[nodiscard]] int nsfs_get_path(path *out, ns_core *ns);
[[nodiscard]] int ns_path_get_via_callback(path *out, ns_core *(*cb)(void *), void *arg);
[[nodiscard]] int ns_path_get_for_task(path *out, task_struct *task, const ns_kind_ops *ops);
// A new close-on-exec descriptor for the related name space.
[[nodiscard]] int open_related_ns(ns_core *ns, ns_core *(*relation)(ns_core *));
int ns_name_for_task(char *buf, size_t size, task_struct *task, const ns_kind_ops *ops);
bool is_ns_file(const file *f);
file *ns_file_get_by_fd(unsigned fd);
void nsfs_start();
