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
[[nodiscard]] int inode_permission(inode *in, int mask);
