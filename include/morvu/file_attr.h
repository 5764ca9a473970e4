// Calls that change an inode without reading or writing it.
#pragma once
#include <morvu/fs.h>
#include <morvu/uaccess.h>

// Declares helpers that work on an open file or a path already found, and the system calls that
// start from a descriptor or a user-space name and so must resolve it first. The bits below select
// what a fallocate request does to its byte range.
constexpr int falloc_keep_size = 0x01;
constexpr int falloc_punch_hole = 0x02;
constexpr int falloc_collapse_range = 0x08;
constexpr int falloc_zero_range = 0x10;
constexpr int falloc_insert_range = 0x20;
constexpr int falloc_unshare_range = 0x40;
// The six bits above together: 0x01 + 0x02 + 0x08 + 0x10 + 0x20 + 0x40 = 0x7b. Bit 0x04 is left
// out, and a new mode bit has to be added here too.
constexpr int falloc_valid_mask = 0x7b;

[[nodiscard]] long vfs_fallocate(file *f, int mode, loff_t offset, loff_t len);
[[nodiscard]] long vfs_truncate(const path *p, loff_t length);
[[nodiscard]] int path_chmod(const path *p, umode_t mode);
// The caller holds mount write access.
[[nodiscard]] int path_chown(const path *p, u32 user, u32 group);
[[nodiscard]] int file_chmod(file *f, u32 mode);
[[nodiscard]] int file_chown(file *f, u32 user, u32 group);
// Hangs up the caller's controlling terminal.
void tty_vhangup_current();

long access_syscall(const char __user *name, int mode);
long faccessat_syscall(int dfd, const char __user *name, int mode);
long faccessat2_syscall(int dfd, const char __user *name, int mode, int flags);
long truncate_syscall(const char __user *name, s32 length);
// The length arrives as two words, high first: high 1 and low 0 mean 4294967296. The unused word
// moves the pair to the third argument, where fallocate's offset pair also starts.
long truncate64_syscall(const char __user *name, unsigned long unused, unsigned long high, unsigned long low);
long ftruncate_syscall(unsigned fd, s32 length);
long ftruncate64_syscall(unsigned fd, unsigned long unused, unsigned long high, unsigned long low);
long fallocate_syscall(int fd, int mode, unsigned long off_high, unsigned long off_low, unsigned long len_high,
                       unsigned long len_low);
long chdir_syscall(const char __user *name);
long fchdir_syscall(unsigned fd);
long chroot_syscall(const char __user *name);
long chmod_syscall(const char __user *name, u32 mode);
long fchmodat_syscall(int dfd, const char __user *name, u32 mode);
long fchmod_syscall(unsigned fd, u32 mode);
long chown_syscall(const char __user *name, u32 user, u32 group);
// Unlike chown, this acts on the symbolic link itself when the name ends in one.
long lchown_syscall(const char __user *name, u32 user, u32 group);
long fchownat_syscall(int dfd, const char __user *name, u32 user, u32 group, int flag);
long fchown_syscall(unsigned fd, u32 user, u32 group);
long vhangup_syscall();
