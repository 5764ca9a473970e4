// Extended attributes: handler records a file system lists in its super
// block, the checked and unchecked operations on them, and the in-memory
// attribute lists memory-backed file systems keep per inode.
#pragma once
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <morvu/types.h>

#ifndef __user
#define __user
#endif

struct inode;
struct dentry;

constexpr int XATTR_CREATE = 0x1;
constexpr int XATTR_REPLACE = 0x2;

constexpr size_t xattr_name_max = 255;
constexpr size_t xattr_size_max = 65536;
constexpr size_t xattr_list_max = 65536;

inline constexpr char XATTR_SECURITY_PREFIX[] = "security.";
inline constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
inline constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";
inline constexpr char XATTR_USER_PREFIX[] = "user.";

struct xattr_handler_rec {
    const char *name = nullptr;   // one exact attribute name, or null
    const char *prefix = nullptr; // a whole name space, or null
    int flags = 0;
    bool (*list)(dentry *d) = nullptr;
    // Null buf asks for the length only.
    int (*get)(const xattr_handler_rec *h, dentry *d, inode *in, const char *name, void *buf,
               size_t size) = nullptr;
    // Null value removes.
    int (*set)(const xattr_handler_rec *h, dentry *d, inode *in, const char *name, const void *value,
               size_t size, int flags) = nullptr;
};

// The whole attribute name given the text after the handler's prefix
// (which must point into the name the handler was resolved from).
const char *xattr_full_name(const xattr_handler_rec *h, const char *name);

[[nodiscard]] ssize_t __vfs_getxattr(dentry *d, inode *in, const char *name, void *buf, size_t size);
[[nodiscard]] int __vfs_setxattr(dentry *d, inode *in, const char *name, const void *value, size_t size,
                                 int flags);
[[nodiscard]] int __vfs_removexattr(dentry *d, const char *name);
[[nodiscard]] int xattr_supported_namespace(inode *in, const char *prefix);
[[nodiscard]] ssize_t generic_listxattr(dentry *d, char *buf, size_t size);

[[nodiscard]] int xattr_access_check(inode *in, const char *name, int mask);
[[nodiscard]] ssize_t vfs_getxattr(dentry *d, const char *name, void *buf, size_t size);
// Both take the inode lock.
[[nodiscard]] int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int vfs_removexattr(dentry *d, const char *name);
// Inode lock held; *delegated gets a referenced inode whose delegation must
// be broken before a retry.
[[nodiscard]] int __vfs_setxattr_locked(dentry *d, const char *name, const void *value, size_t size, int flags,
                                        inode **delegated);
[[nodiscard]] int __vfs_removexattr_locked(dentry *d, const char *name, inode **delegated);
[[nodiscard]] int vfs_setxattr_noperm_core(dentry *d, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] ssize_t vfs_listxattr(dentry *d, char *buf, size_t size);
// *buf is reallocated (zeroed, length + 1 bytes) when too small; the caller frees it.
[[nodiscard]] ssize_t vfs_getxattr_realloc(dentry *d, const char *name, char **buf, size_t size, gfp_t gfp);

// In-memory lists: the lock guards every walk; records are allocated
// before it is taken.
struct mem_xattr {
    list_head link;
    char *name;
    u32 size;
    char value[];
};

struct mem_xattrs {
    list_head head;
    spinlock_t lock;
};

inline void mem_xattrs_init(mem_xattrs *x)
{
    INIT_LIST_HEAD(&x->head);
    x->lock = {};
}

mem_xattr *mem_xattr_alloc(const void *value, size_t size);
// The value's length (copied when buf is not null), -ENODATA or -ERANGE.
[[nodiscard]] int mem_xattr_get(mem_xattrs *xattrs, const char *name, void *buf, size_t size);
// Sets (value not null) or removes (null, with XATTR_REPLACE); *removed_size
// is the size of the value replaced or removed, -1 for none. 0, -EEXIST,
// -ENODATA or -ENOMEM; a failure changes nothing.
[[nodiscard]] int mem_xattr_set(mem_xattrs *xattrs, const char *name, const void *value, size_t size, int flags,
                                ssize_t *removed_size);
// The names, each NUL-terminated ("trusted." ones only for CAP_SYS_ADMIN);
// the length used or needed, or -ERANGE.
[[nodiscard]] ssize_t mem_xattr_list(inode *in, mem_xattrs *xattrs, char *buf, size_t size);
void mem_xattrs_free(mem_xattrs *xattrs);

// System calls 209-220.
long setxattr_syscall(const char __user *path, const char __user *name, const void __user *value, size_t size,
                      int flags);
long lsetxattr_syscall(const char __user *path, const char __user *name, const void __user *value, size_t size,
                       int flags);
long fsetxattr_syscall(int fd, const char __user *name, const void __user *value, size_t size, int flags);
long getxattr_syscall(const char __user *path, const char __user *name, void __user *value, size_t size);
long lgetxattr_syscall(const char __user *path, const char __user *name, void __user *value, size_t size);
long fgetxattr_syscall(int fd, const char __user *name, void __user *value, size_t size);
long listxattr_syscall(const char __user *path, char __user *list, size_t size);
long llistxattr_syscall(const char __user *path, char __user *list, size_t size);
long flistxattr_syscall(int fd, char __user *list, size_t size);
long removexattr_syscall(const char __user *path, const char __user *name);
long lremovexattr_syscall(const char __user *path, const char __user *name);
long fremovexattr_syscall(int fd, const char __user *name);
