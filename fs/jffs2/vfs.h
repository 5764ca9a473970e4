// The VFS side of JFFS2: the inode record that embeds the VFS inode, the
// per-mount record behind a super block, and the operation tables.
#pragma once
#include "nodelist.h"
#include <morvu/fs.h>

struct jffs2_inode_info {
    jffs2_core_inode f;
    inode vfs_inode;
};

inline jffs2_core_inode *JFFS2_INODE_INFO(inode *in)
{
    return &container_of(in, jffs2_inode_info, vfs_inode)->f;
}

inline inode *jffs2_vfs_inode(jffs2_core_inode *f)
{
    return &container_of(f, jffs2_inode_info, f)->vfs_inode;
}

inline jffs2_mount_info *JFFS2_SB_INFO(super_block *sb)
{
    return static_cast<jffs2_mount_info *>(sb->s_fs_info);
}

extern const inode_operations jffs2_dir_inode_operations;
extern const file_operations jffs2_dir_operations;
extern const inode_operations jffs2_file_inode_operations;
extern const file_operations jffs2_file_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const inode_operations jffs2_symlink_inode_operations;
extern const export_operations jffs2_export_ops;

// fs.cpp
inode *jffs2_iget(super_block *sb, unsigned long ino);
void jffs2_core_inode_init(jffs2_core_inode *f);
// Reads one page of a file into pg under f->sem held by the caller.
int jffs2_do_readpage_nolock(inode *in, page *pg);
// dir.cpp, file.cpp
long jffs2_ioctl(file *filp, unsigned int cmd, unsigned long arg);
int jffs2_fsync(file *filp, loff_t start, loff_t end, int datasync);
