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

// super.cpp: the inode-cache hash size for a medium.
int jffs2_inocache_hashsize(u32 flash_size);

// fs.cpp
inline inode_time node_time(u32 t)
{
    inode_time it;
    it.tv_sec = t;
    it.tv_nsec = 0;
    return it;
}
inode *jffs2_iget(super_block *sb, unsigned long ino);
void jffs2_core_inode_init(jffs2_core_inode *f);
// Reads one page of a file into pg under f->sem held by the caller.
int jffs2_do_readpage_nolock(inode *in, page *pg);
// The current time in seconds as nodes hold it.
u32 jffs2_now(inode *in);
// The on-flash ids of an owner and group; -EOVERFLOW past 16 bits.
int jffs2_ids_of(super_block *sb, kuid_t kuid, kgid_t kgid, u32 *uid, u32 *gid);
// A new inode with f->sem held, ri filled for its first node.
inode *jffs2_vfs_new_inode(inode *dir_i, umode_t mode, jffs2_raw_inode *ri);
int jffs2_setattr_write(inode *in, iattr *iattr);
int jffs2_setattr(dentry *d, iattr *iattr);
// For the collector: the inode held, null when it is gone, or an error.
jffs2_core_inode *jffs2_gc_inode_get(jffs2_mount_info *c, u32 ino, bool unlinked);
void jffs2_gc_inode_put(jffs2_mount_info *c, jffs2_core_inode *f);
// dir.cpp, file.cpp
long jffs2_ioctl(file *filp, unsigned int cmd, unsigned long arg);
int jffs2_fsync(file *filp, loff_t start, loff_t end, int datasync);
