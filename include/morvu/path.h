// A place in the name space: a mount and a dentry of its super block. Both
// are counted references when the pair is owned.
#pragma once

struct mount;
struct dentry;

struct path {
    struct mount *mnt;
    struct dentry *dentry;
};

inline bool path_equal(const path *a, const path *b) { return a->mnt == b->mnt && a->dentry == b->dentry; }
