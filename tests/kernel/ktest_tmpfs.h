// A tmpfs of the case's own: a mount context's tree with a mount record
// over it, gone with the object.
#pragma once
#include <morvu/err.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/mount.h>
#include <morvu/rwsem.h>
#include "ktest_rcu.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"

namespace ktest {

struct tmpfs_mount {
    fs_context *fc = nullptr;
    dentry *root = nullptr;
    mount *mnt = nullptr;
    // Any in-memory type will do; ramfs serves as a layer without attributes.
    explicit tmpfs_mount(const char *fs = "tmpfs")
    {
        fs_type *type = get_fs_type(fs);
        if (!type)
            return;
        fc = fs_context_for_mount(type, 0);
        release_fs_type(type);
        if (IS_ERR(fc) || vfs_get_tree(fc)) {
            if (!IS_ERR(fc))
                put_fs_context(fc);
            fc = nullptr;
            return;
        }
        root = fc->root;
        up_write(&root->d_sb->s_umount);
        mnt = mount_record(root);
    }
    ~tmpfs_mount()
    {
        flush_delayed_fput();
        mount_record_put(mnt);
        if (fc)
            put_fs_context(fc);
        rcu_flush();
        wq_flush();
    }
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;
};

} // namespace ktest
