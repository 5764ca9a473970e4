// File handles: a type and a few 32-bit words naming an object of a file
// system independently of any path, and the generic encode and decode.
#pragma once
#include <morvu/types.h>

struct dentry;
struct inode;
struct mount;
struct super_block;

#ifndef __user
#define __user
#endif

// Types 1 and 2 (number and generation, without and with the parent's)
// are in fs.h; 255 says the buffer was too small.
constexpr int FILEID_INVALID = 255;

// A super block's handle operations; any slot may be empty.
struct export_operations {
    int (*encode_fh)(inode *in, u32 *fh, int *max_len, inode *parent) = nullptr;
    dentry *(*fh_to_dentry)(super_block *sb, const u32 *fh, int fh_len, int fh_type) = nullptr;
    dentry *(*fh_to_parent)(super_block *sb, const u32 *fh, int fh_len, int fh_type) = nullptr;
    int (*get_name)(dentry *parent, char *name, dentry *child) = nullptr;
    dentry *(*get_parent)(dentry *child) = nullptr;
};

int exportfs_encode_inode_fh(inode *in, u32 *fh, int *max_len, inode *parent);
int exportfs_encode_fh(dentry *d, u32 *fh, int *max_len, int connectable);
// A referenced dentry, null, or an error pointer.
dentry *exportfs_decode_fh_raw(mount *mnt, const u32 *fh, int fh_len, int fileid_type,
                               int (*acceptable)(void *ctx, dentry *d), void *ctx);
// As the raw form, but null and every error other than -ENOMEM are -ESTALE.
dentry *exportfs_decode_fh(mount *mnt, const u32 *fh, int fh_len, int fileid_type,
                           int (*acceptable)(void *ctx, dentry *d), void *ctx);
// The name of child in parent by listing parent; name holds 256 bytes.
int exportfs_default_get_name(mount *mnt, dentry *parent, char *name, dentry *child);

long name_to_handle_at_syscall(int dfd, const char __user *name, void __user *handle, int __user *mnt_id, int flags);
long open_by_handle_at_syscall(int mountdirfd, void __user *handle, int flags);
