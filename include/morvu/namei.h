// Path names: hashing of name components and the limits of the walk.
#pragma once
#include <morvu/types.h>

// The C library's values, so host builds see the same.
#ifndef PATH_MAX
#define PATH_MAX 4096
#endif
#ifndef NAME_MAX
#define NAME_MAX 255
#endif

// The hash of one component, salted with the parent dentry's address.
u32 full_name_hash(const void *salt, const char *name, unsigned len);
// Hash and length of a NUL-terminated name: the length in the upper half.
u64 hashlen_string(const void *salt, const char *name);

// Permission mask bits.
constexpr int perm_exec = 1;
constexpr int perm_write = 2;
constexpr int perm_read = 4;
constexpr int perm_append = 8;
constexpr int perm_access = 16;
constexpr int perm_open = 32;
constexpr int perm_chdir = 64;
constexpr int perm_no_block = 128;

struct inode;
struct dentry;
struct path;
[[nodiscard]] int generic_permission(inode *in, int mask);
[[nodiscard]] int inode_permission(inode *in, int mask);
bool __check_sticky(inode *dir, inode *in);
[[nodiscard]] int delete_access_check(inode *dir, dentry *victim, bool is_dir);
[[nodiscard]] int create_access_check(inode *dir, dentry *d);
[[nodiscard]] int open_access_check(const path *p, int acc_mode, int flag);
[[nodiscard]] int link_source_check(const path *old);
// The owner and mode of the directory that held the link.
[[nodiscard]] int symlink_follow_check(u32 dir_uid, u16 dir_mode, const inode *link, bool rcu);
[[nodiscard]] int sticky_create_check(u16 dir_mode, u32 dir_uid, const inode *in);
