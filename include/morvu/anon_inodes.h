// Open files with no name in any directory, all on one shared inode.
#pragma once
#include <morvu/types.h>

struct file;
struct file_operations;
struct inode;
struct mount;

extern mount *anon_files_mount;
extern inode *anon_shared_inode;

// A new open file on the shared inode, or an error pointer. Only the access
// mode and non-blocking bits of flags reach the file.
file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);
// The same file installed at the lowest free descriptor; flags may carry
// close-on-exec.
[[nodiscard]] int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags);
