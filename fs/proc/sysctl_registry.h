// Between the sysctl registry, its boot arguments and the /proc layers.
#pragma once
#include <morvu/sysctl.h>

// A file entry of the global tree by path ("kernel/panic"), with a use of
// its header taken (give it back with sysctl_header_leave); links are
// followed. Null when there is no such file.
sysctl_table_header *sysctl_path_lookup(const char *path, const sysctl_entry **entry);

struct inode;
// Invalidates the dentries of the inodes on a header's list.
void proc_invalidate_siblings(list_head *inodes);
// An evicted /proc/sys inode leaves its header's list and gives back the
// reference it held.
void sysctl_inode_evict(inode *in, sysctl_table_header *head);

// The caller's effective user id and group-0 membership.
u32 current_euid();
bool in_group_p(u32 gid);

// How the boot arguments reach /proc/sys: an internal mount of /proc and
// files opened write-only under its root.
struct sysctl_arg_file;
struct sysctl_arg_ops {
    // 0, or -ENODEV when there is no "proc" type, or the mount's error.
    int (*mount)();
    int (*open)(const char *path, sysctl_arg_file **file);
    ssize_t (*write)(sysctl_arg_file *file, const char *buf, size_t len);
    int (*close)(sysctl_arg_file *file);
    void (*unmount)();
};
// Applies the "sysctl." words of a command line (modified in place).
void sysctl_args_apply(char *cmdline, const sysctl_arg_ops *ops);
// Through real /proc/sys files on an internal mount.
extern const sysctl_arg_ops sysctl_arg_proc_ops;
