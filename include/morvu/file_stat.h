// Status of files: the attribute gathering behind the stat calls, and the
// allocated-byte accounting of inodes.
#pragma once
#include <morvu/stat.h>
#include <morvu/fs.h>
#include <morvu/uaccess.h>

// Gathers attributes into a kernel stat_record, starting from an inode, a path, a descriptor or a
// user-space name, for system calls that report them through a user buffer. Beside that it
// declares the accounting of an inode's allocated bytes and the reading of symbolic links.
void generic_fillattr(inode *in, stat_record *st);
[[nodiscard]] int vfs_getattr_nosec(const path *p, stat_record *st, u32 request_mask, unsigned flags);
[[nodiscard]] int vfs_getattr(const path *p, stat_record *st, u32 request_mask, unsigned flags);
// The mask comes last here, while vfs_getattr takes it before the flags. Both are unsigned
// integers, so a swapped pair still compiles.
[[nodiscard]] int statx_core(int dfd, const char __user *upath, unsigned flags, stat_record *st, u32 request_mask);
[[nodiscard]] int stat_by_fd(unsigned fd, stat_record *st);

void __inode_add_bytes(inode *in, loff_t bytes);
void __inode_sub_bytes(inode *in, loff_t bytes);
void inode_add_bytes(inode *in, loff_t bytes);
void inode_sub_bytes(inode *in, loff_t bytes);
loff_t inode_get_bytes(const inode *in);
void inode_set_bytes(inode *in, loff_t bytes);

// The user buffer is untyped in the whole stat family, so the compiler cannot catch a record
// layout paired with the wrong call.
long old_stat_syscall(const char __user *path, void __user *ubuf);
long old_lstat_syscall(const char __user *path, void __user *ubuf);
long old_fstat_syscall(unsigned fd, void __user *ubuf);
long stat_syscall(const char __user *path, void __user *ubuf);
long lstat_syscall(const char __user *path, void __user *ubuf);
long fstat_syscall(unsigned fd, void __user *ubuf);
long stat64_syscall(const char __user *path, void __user *ubuf);
long lstat64_syscall(const char __user *path, void __user *ubuf);
long fstat64_syscall(unsigned fd, void __user *ubuf);
long fstatat64_syscall(int dfd, const char __user *path, void __user *ubuf, int flag);
long statx_syscall(int dfd, const char __user *path, unsigned flags, unsigned mask, void __user *ubuf);

// By the readlink convention the result is a byte count without a terminator: a 10-byte target
// read into a 4-byte buffer gives 4.
long readlink_at(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
long readlink_syscall(const char __user *pathname, char __user *buf, int bufsiz);
long readlinkat_syscall(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
