// Stand-in for the extended-attribute layer until it is built: the handler
// record file systems list in their super block, and attributes kept in
// memory on a list owned by the caller.
#pragma once
#include <morvu/list.h>
#include <morvu/types.h>

struct inode;

constexpr int XATTR_CREATE = 0x1;
constexpr int XATTR_REPLACE = 0x2;

struct xattr_handler_rec {
    const char *prefix;
    int (*get)(const xattr_handler_rec *h, inode *in, const char *suffix, void *buf, size_t size);
    int (*set)(const xattr_handler_rec *h, inode *in, const char *suffix, const void *value, size_t size,
               int flags);
};

// The value's length (copied when size is not 0), -ENODATA or -ERANGE.
[[nodiscard]] int mem_xattr_get(list_head *xattrs, const char *name, void *buf, size_t size);
// Sets (value not null) or removes (null) an attribute; *removed_size is the
// size of the value it replaced or removed, -1 for none. 0, -EEXIST,
// -ENODATA or -ENOMEM; a failure changes nothing.
[[nodiscard]] int mem_xattr_set(list_head *xattrs, const char *name, const void *value, size_t size, int flags,
                                ssize_t *removed_size);
// The names, each NUL-terminated; the length needed, or -ERANGE.
[[nodiscard]] ssize_t mem_xattr_list(list_head *xattrs, char *buf, size_t size);
// Frees every attribute on the list.
void mem_xattrs_free(list_head *xattrs);
