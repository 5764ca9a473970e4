// Files of a network name space's /proc/net tree.
#pragma once
#include <morvu/types.h>

struct net_namespace;
struct file;
struct inode;
struct seq_file;
struct seq_operations;
struct proc_dir_entry;
using umode_t = unsigned short;

// First field of every private area of a file made by
// proc_create_net_data: the name space the file was opened in, counted.
struct net_seq_private_area {
    net_namespace *net;
};

using proc_write_handler = int (*)(file *f, char *buf, size_t len);

proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                     const seq_operations *ops, unsigned int state_size, void *data);
proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, proc_dir_entry *parent,
                                           const seq_operations *ops, proc_write_handler write,
                                           unsigned int state_size, void *data);
proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, proc_dir_entry *parent,
                                       int (*show)(seq_file *m, void *v), void *data);
proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, proc_dir_entry *parent,
                                             int (*show)(seq_file *m, void *v), proc_write_handler write,
                                             void *data);
ssize_t proc_entry_simple_write(file *f, const char *ubuf, size_t count, loff_t *pos);
// The counted name space of the task behind a process inode, or null.
net_namespace *proc_net_task_ns(const inode *in);
[[nodiscard]] int proc_netns_tree_init(net_namespace *ns);
void proc_netns_tree_exit(net_namespace *ns);
void proc_netdir_init();
// For iterators over network tables outside /proc: the current task's name space.
[[nodiscard]] int seq_net_private_init_current(void *priv, void *info);
void seq_net_private_release(void *priv);
