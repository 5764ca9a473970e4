// tmpfs extended attributes, kept on each inode's in-memory list.
#pragma once
#include <morvu/xattr.h>

struct inode;
struct dentry;

mem_xattrs *shmem_inode_xattrs(inode *in);
extern const xattr_handler_rec *const shmem_xattr_handlers[];
ssize_t shmem_xattr_list(dentry *d, char *buf, size_t size);
