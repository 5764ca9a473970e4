// Ramfs: files, directories and links that live only in the dentry and
// page caches, pinned until removed. Also the initial root's file system.
#pragma once
#include <morvu/types.h>
#include <morvu/kdev_t.h>

using umode_t = unsigned short;

struct fs_context;
struct super_block;
struct inode;
struct seq_file;
struct dentry;
struct fs_type;
struct fs_parameter;

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;

// The context's, then the super block's, private record.
struct ramfs_info {
    umode_t mode;
};

[[nodiscard]] int ramfs_context_init(fs_context *fc);
[[nodiscard]] int ramfs_param_parse(fs_context *fc, fs_parameter *param);
int ramfs_show_opts(seq_file *m, dentry *root);
inode *ramfs_inode_make(super_block *sb, const inode *dir, umode_t mode, dev_t dev);
int ramfs_start();
extern fs_type ramfs_fs_type;
