// A small in-memory file system for the VFS cases: a root directory whose
// lookup finds nothing, files and directories made by the case, and knobs
// that count setattr calls and hold eviction back.
#pragma once
#include <morvu/mount.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/completion.h>
#include "ktest_cred.h"
#include <morvu/err.h>

namespace ktest {

struct testfs_knobs {
    int setattr_calls;
    completion_event *evict_gate; // eviction waits for it when set
    int evictions;
};
inline constinit testfs_knobs testfs;

inline dentry *testfs_lookup(inode *, dentry *d, unsigned)
{
    d_add(d, nullptr);
    return nullptr;
}

inline int testfs_setattr(dentry *d, iattr *attr)
{
    testfs.setattr_calls++;
    return simple_setattr(d, attr);
}

inline const char *testfs_get_link(dentry *, inode *in, delayed_call *) { return in->i_link; }

inline constexpr inode_operations testfs_dir_iops = {.lookup = testfs_lookup, .setattr = testfs_setattr};
inline constexpr inode_operations testfs_file_iops = {.setattr = testfs_setattr};
inline constexpr inode_operations testfs_link_iops = {.get_link = testfs_get_link, .setattr = testfs_setattr};

inline void testfs_evict(inode *in)
{
    if (testfs.evict_gate)
        wait_for_completion(testfs.evict_gate);
    testfs.evictions++;
    clear_inode(in);
}

inline constexpr super_ops testfs_sops = {.evict_inode = testfs_evict};

inline inode *testfs_inode(super_block *sb, umode_t mode)
{
    inode *in = new_inode(sb);
    if (!in)
        return nullptr;
    in->i_ino = get_next_ino();
    in->i_mode = mode;
    if (S_ISDIR(mode))
        in->i_op = &testfs_dir_iops;
    else if (S_ISLNK(mode))
        in->i_op = &testfs_link_iops;
    else
        in->i_op = &testfs_file_iops;
    return in;
}

inline int testfs_fill(super_block *sb, fs_context *)
{
    sb->s_op = &testfs_sops;
    sb->s_time_gran = 1;
    inode *root = testfs_inode(sb, S_IFDIR | 0755);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

inline constinit fs_type testfs_type = {.name = "ktestfs", .kill_sb = kill_anon_super};

// A mounted instance as the get-tree step leaves it: born, unlocked, the
// root held once by the caller.
inline dentry *testfs_mount()
{
    fs_context fc = {};
    fc.fs_type = &testfs_type;
    fc.user_ns = &init_user_ns;
    fc.log_prefix = "ktestfs";
    if (get_tree_nodev(&fc, testfs_fill))
        return nullptr;
    super_block *sb = fc.root->d_sb;
    sb->s_flags |= SB_BORN;
    up_write(&sb->s_umount);
    return fc.root;
}

inline void testfs_umount(dentry *root)
{
    super_block *sb = root->d_sb;
    dput(root);
    deactivate_super(sb);
}

// A mount record over a mounted root, for files whose writes ask their
// mount for write access; mount_record_put lets it go at once.
inline mount *mount_record(dentry *root)
{
    fs_context fc = {};
    fc.root = root;
    fc.source = "ktest";
    mount *m = vfs_create_mount(&fc);
    return IS_ERR(m) ? nullptr : m;
}

inline void mount_record_put(mount *m)
{
    if (!m)
        return;
    mntput(m);
    mount_delayed_free_flush();
}

// A hashed child with an inode of the mode, held once.
inline dentry *testfs_child(dentry *parent, const char *name, umode_t mode)
{
    dentry *d = d_alloc_name(parent, name);
    if (!d)
        return nullptr;
    inode *in = testfs_inode(parent->d_sb, mode);
    d_add(d, in);
    return d;
}

} // namespace ktest
