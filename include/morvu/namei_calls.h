// The name system calls and their cores; each core consumes its name
// records (error pointers included) and returns 0 or a negative error.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>

struct filename;

long path_mknodat(int dfd, filename *name, u16 mode, u32 dev);
long path_mkdirat(int dfd, filename *name, u16 mode);
long path_symlinkat(filename *target, int dfd, filename *name);
long path_rmdir(int dfd, filename *name);
long path_unlinkat(int dfd, filename *name);
long path_linkat(int olddfd, filename *oldname, int newdfd, filename *newname, int flags);
long path_renameat(int olddfd, filename *from, int newdfd, filename *to, unsigned flags);

long mknod_syscall(const char __user *name, u32 mode, u32 dev);
long mknodat_syscall(int dfd, const char __user *name, u32 mode, u32 dev);
long mkdir_syscall(const char __user *name, u32 mode);
long mkdirat_syscall(int dfd, const char __user *name, u32 mode);
long rmdir_syscall(const char __user *name);
long unlink_syscall(const char __user *name);
long unlinkat_syscall(int dfd, const char __user *name, int flags);
long symlink_syscall(const char __user *target, const char __user *name);
long symlinkat_syscall(const char __user *target, int dfd, const char __user *name);
long link_syscall(const char __user *oldname, const char __user *newname);
long linkat_syscall(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags);
long rename_syscall(const char __user *oldname, const char __user *newname);
long renameat_syscall(int olddfd, const char __user *oldname, int newdfd, const char __user *newname);
long renameat2_syscall(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                       unsigned flags);
