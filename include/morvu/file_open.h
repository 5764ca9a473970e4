// Opening files: the open walk's entry points, the open sequence on a found
// dentry and the open system calls.
#pragma once
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/uaccess.h>

struct credentials;
struct filename;
struct mount;

// Attribute-change bits of a change made through an open file and of
// truncation at open.
constexpr u32 chg_file = 0x2000;
constexpr u32 chg_open = 0x8000;

// Error pointers on failure; the filename stays the caller's. A given root
// is the walk's (dfd unused).
[[nodiscard]] file *open_file_by_name(int dfd, filename *name, const open_intent *op, const path *root = nullptr);
[[nodiscard]] file *open_file_below_root(dentry *root, mount *mnt, const char *name, const open_intent *op);
[[nodiscard]] int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl);
[[nodiscard]] dentry *vfs_tmpfile(dentry *dir, umode_t mode, u32 open_flag);

// -ETXTBSY while writers are denied.
[[nodiscard]] int inode_write_access_get(inode *in);
[[nodiscard]] int file_open_on_path(const path *p, file *f);
// The same with the caller's references on the path, which it clears: the
// file keeps them, or a failed open drops them.
[[nodiscard]] int file_open_on_held_path(path *p, file *f);
[[nodiscard]] int finish_open(file *f, dentry *d, int (*open)(inode *, file *));
int finish_no_open(file *f, dentry *d);
[[nodiscard]] file *dentry_open(const path *p, u32 flags, const credentials *creds);
[[nodiscard]] file *filename_open(filename *name, u32 flags, u32 mode);
// Opens a kernel name from the working directory.
[[nodiscard]] file *filp_open(const char *name, int flags, u32 mode);
[[nodiscard]] file *file_open_root(dentry *root, mount *mnt, const char *name, u32 flags, u32 mode);
int generic_file_open(inode *in, file *f);
int nonseekable_open(inode *in, file *f);
int stream_open(inode *in, file *f);
[[nodiscard]] int truncate_dentry(dentry *d, loff_t length, u32 time_bits, file *f);

long open_by_request(int dfd, const char __user *upath, const open_request *req);
long open_syscall(const char __user *path, int flags, u32 mode);
long openat_syscall(int dfd, const char __user *path, int flags, u32 mode);
long creat_syscall(const char __user *path, u32 mode);
long openat2_syscall(int dfd, const char __user *path, const u8 __user *ureq, size_t size);
