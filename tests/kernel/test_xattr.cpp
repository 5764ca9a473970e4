// Extended attributes through the checked operations on tmpfs inodes: the
// in-memory list's flags, sizes and order, and the name-space refusals.
#include <morvu/ktest.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/rwsem.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/xattr.h>
#include <morvu/capability_file.h>
#include "ktest_cred.h"
#include "ktest_rcu.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"

namespace {

struct xattr_tmpfs {
    fs_context *fc = nullptr;
    dentry *root = nullptr;
    mount *mnt = nullptr;

    bool mount_it()
    {
        fs_type *type = get_fs_type("tmpfs");
        if (!type)
            return false;
        fc = fs_context_for_mount(type, 0);
        release_fs_type(type);
        if (IS_ERR(fc)) {
            fc = nullptr;
            return false;
        }
        if (vfs_get_tree(fc))
            return false;
        root = fc->root;
        up_write(&root->d_sb->s_umount);
        mnt = ktest::mount_record(root);
        return mnt != nullptr;
    }
    ~xattr_tmpfs()
    {
        ktest::mount_record_put(mnt);
        if (fc)
            put_fs_context(fc);
        ktest::rcu_flush();
        ktest::wq_flush();
    }
    // mode's type picks the directory operation.
    dentry *make(const char *name, umode_t mode)
    {
        dentry *d = d_alloc_name(root, name);
        if (!d)
            return nullptr;
        inode *dir = root->d_inode;
        (void)dir->i_op->lookup(dir, d, 0);
        int err = S_ISDIR(mode) ? dir->i_op->mkdir(dir, d, mode & 07777)
                  : S_ISREG(mode) ? dir->i_op->create(dir, d, mode & 07777, true)
                                  : dir->i_op->mknod(dir, d, mode, 0);
        dput(d); // the directory entry keeps its own reference
        return err ? nullptr : d;
    }
};

constexpr cred_fs_identity no_caps_root = {0, 0, 0, {}, 0};
constexpr cred_fs_identity plain_user = {1000, 1000, 0, {}, 0};

} // namespace

KTEST(xattr, tmpfs_values_flags_sizes_and_listing_order)
{
    xattr_tmpfs m;
    KT_EXPECT(m.mount_it());
    dentry *f = m.mnt ? m.make("f", S_IFREG | 0644) : nullptr;
    KT_EXPECT(f != nullptr);
    if (!f)
        return;
    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.a", "1", 1, 0), 0);
    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.b", "22", 2, XATTR_CREATE), 0);
    KT_EXPECT_EQ(vfs_setxattr(f, "security.c", "333", 3, 0), 0);
    char buf[64] = {};
    // Size 0 asks for the length only; a short buffer is -ERANGE.
    KT_EXPECT_EQ(vfs_getxattr(f, "trusted.b", nullptr, 0), 2);
    KT_EXPECT_EQ(vfs_getxattr(f, "trusted.b", buf, 1), -ERANGE);
    KT_EXPECT_EQ(vfs_getxattr(f, "trusted.b", buf, sizeof(buf)), 2);
    KT_EXPECT_EQ(memcmp(buf, "22", 2), 0);
    KT_EXPECT_EQ(vfs_getxattr(f, "trusted.none", buf, sizeof(buf)), -ENODATA);

    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.a", "9", 1, XATTR_CREATE), -EEXIST);
    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.a", "9", 1, XATTR_CREATE | XATTR_REPLACE), -EEXIST);
    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.z", "9", 1, XATTR_REPLACE), -ENODATA);
    KT_EXPECT_EQ(vfs_getxattr(f, "trusted.a", buf, sizeof(buf)), 1);
    KT_EXPECT_EQ(buf[0], '1');

    // Newest first; a replacement keeps its place.
    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.b", "4444", 4, XATTR_REPLACE), 0);
    static constexpr char names[] = "security.c\0trusted.b\0trusted.a";
    KT_EXPECT_EQ(vfs_listxattr(f, nullptr, 0), (ssize_t)sizeof(names));
    KT_EXPECT_EQ(vfs_listxattr(f, buf, sizeof(names) - 1), -ERANGE);
    KT_EXPECT_EQ(vfs_listxattr(f, buf, sizeof(buf)), (ssize_t)sizeof(names));
    KT_EXPECT_EQ(memcmp(buf, names, sizeof(names)), 0);

    // An empty value is a value, not a removal.
    KT_EXPECT_EQ(vfs_setxattr(f, "security.empty", nullptr, 0, 0), 0);
    KT_EXPECT_EQ(vfs_getxattr(f, "security.empty", buf, sizeof(buf)), 0);
    KT_EXPECT_EQ(vfs_removexattr(f, "security.empty"), 0);
    KT_EXPECT_EQ(vfs_removexattr(f, "security.empty"), -ENODATA);
    KT_EXPECT_EQ(vfs_getxattr(f, "security.empty", buf, sizeof(buf)), -ENODATA);

    // A bare prefix names nothing; tmpfs keeps no "user." or unknown names.
    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.", "v", 1, 0), -EINVAL);
    KT_EXPECT_EQ(vfs_getxattr(f, "security.", buf, sizeof(buf)), -EINVAL);
    KT_EXPECT_EQ(vfs_setxattr(f, "user.x", "v", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(vfs_setxattr(f, "other.x", "v", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(xattr_supported_namespace(f->d_inode, "trusted."), 0);
    KT_EXPECT_EQ(xattr_supported_namespace(f->d_inode, "user."), -EOPNOTSUPP);

    // Eviction frees the list (a leak shows up in the allocator checks).
    KT_EXPECT_EQ(m.root->d_inode->i_op->unlink(m.root->d_inode, f), 0);
    d_delete(f);
}

KTEST(xattr, name_space_rules_refuse_by_type_capability_and_flags)
{
    xattr_tmpfs m;
    KT_EXPECT(m.mount_it());
    if (!m.mnt)
        return;
    dentry *f = m.make("f", S_IFREG | 0666);
    dentry *fifo = m.make("p", S_IFIFO | 0666);
    dentry *sticky = m.make("s", S_IFDIR | 01777);
    dentry *open_dir = m.make("o", S_IFDIR | 0777);
    dentry *owned = m.make("r", S_IFREG | 0644);
    KT_EXPECT(f && fifo && sticky && open_dir && owned);
    if (!f || !fifo || !sticky || !open_dir || !owned)
        return;
    char buf[32];
    // "user." only on regular files and directories.
    KT_EXPECT_EQ(vfs_setxattr(fifo, "user.x", "v", 1, 0), -EPERM);
    KT_EXPECT_EQ(vfs_getxattr(fifo, "user.x", buf, sizeof(buf)), -ENODATA);
    KT_EXPECT_EQ(vfs_removexattr(fifo, "user.x"), -EPERM);

    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.t", "v", 1, 0), 0);
    KT_EXPECT_EQ(vfs_setxattr(f, "security.s", "v", 1, 0), 0);
    cred_fs_override = &no_caps_root;
    KT_EXPECT_EQ(vfs_setxattr(f, "trusted.u", "v", 1, 0), -EPERM);
    KT_EXPECT_EQ(vfs_getxattr(f, "trusted.t", buf, sizeof(buf)), -ENODATA);
    KT_EXPECT_EQ(vfs_removexattr(f, "trusted.t"), -EPERM);
    // Listing hides the "trusted." names from this caller.
    KT_EXPECT_EQ(vfs_listxattr(f, buf, sizeof(buf)), (ssize_t)sizeof("security.s"));
    KT_EXPECT_STREQ(buf, "security.s");
    // "security." names other than the capability one need CAP_SYS_ADMIN.
    KT_EXPECT_EQ(vfs_setxattr(f, "security.s2", "v", 1, 0), -EPERM);
    KT_EXPECT_EQ(vfs_removexattr(f, "security.s"), -EPERM);
    cred_fs_override = nullptr;
    KT_EXPECT_EQ(vfs_setxattr(f, "security.s2", "v", 1, 0), 0);
    KT_EXPECT_EQ(vfs_listxattr(f, nullptr, 0), (ssize_t)(sizeof("security.s2") + sizeof("security.s") +
                                                        sizeof("trusted.t")));

    // A sticky directory owned by someone else refuses "user." writes
    // before any handler is asked; an open one gets as far as the handler.
    cred_fs_override = &plain_user;
    KT_EXPECT_EQ(vfs_setxattr(sticky, "user.x", "v", 1, 0), -EPERM);
    KT_EXPECT_EQ(vfs_setxattr(open_dir, "user.x", "v", 1, 0), -EOPNOTSUPP);
    // Unknown name spaces go through the inode's permission check.
    KT_EXPECT_EQ(vfs_setxattr(owned, "other.x", "v", 1, 0), -EACCES);
    cred_fs_override = nullptr;

    // Immutable or append-only inodes take no change of any name space.
    static constexpr u32 locked_flags[] = {IFL_IMMUTABLE, IFL_APPEND};
    for (u32 flag : locked_flags) {
        f->d_inode->i_flags |= flag;
        KT_EXPECT_EQ(vfs_setxattr(f, "security.s", "w", 1, 0), -EPERM);
        KT_EXPECT_EQ(vfs_removexattr(f, "security.s"), -EPERM);
        KT_EXPECT_EQ(vfs_getxattr(f, "security.s", buf, sizeof(buf)), 1);
        f->d_inode->i_flags &= ~flag;
    }
    // A "security." change clears the no-security-check mark.
    f->d_inode->i_flags |= IFL_NOSEC;
    KT_EXPECT_EQ(vfs_setxattr(f, "security.s", "w", 1, 0), 0);
    KT_EXPECT(!(f->d_inode->i_flags & IFL_NOSEC));

    // Without the has-xattr bit nothing is dispatched.
    f->d_inode->i_opflags &= ~IOP_XATTR;
    KT_EXPECT_EQ(vfs_getxattr(f, "security.s", buf, sizeof(buf)), -EOPNOTSUPP);
    KT_EXPECT_EQ(vfs_setxattr(f, "security.s", "w", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(vfs_listxattr(f, buf, sizeof(buf)), 0);
    f->d_inode->i_opflags |= IOP_XATTR;

    // The realloc form grows a small buffer to the value's length plus one.
    char *grown = nullptr;
    KT_EXPECT_EQ(vfs_getxattr_realloc(f, "security.s", &grown, 0, GFP_KERNEL), 1);
    KT_EXPECT(grown != nullptr && grown[0] == 'w' && grown[1] == '\0');
    kfree(grown);
}

// Whether a file carries capabilities: only a non-empty capability value
// counts, and a file system without attributes carries none.
KTEST(xattr, inode_has_file_caps_sees_only_a_non_empty_capability_value)
{
    xattr_tmpfs m;
    KT_EXPECT(m.mount_it());
    dentry *f = m.mnt ? m.make("caps", S_IFREG | 0755) : nullptr;
    KT_EXPECT(f != nullptr);
    if (!f)
        return;
    KT_EXPECT_EQ(inode_has_file_caps(f), 0);
    KT_EXPECT_EQ(vfs_setxattr(f, "security.other", "v", 1, 0), 0);
    KT_EXPECT_EQ(inode_has_file_caps(f), 0);
    // Revision 2, effective, permitted CAP_NET_RAW.
    static constexpr u8 v2[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
    KT_EXPECT_EQ(vfs_setxattr(f, "security.capability", v2, sizeof(v2), 0), 0);
    KT_EXPECT_EQ(inode_has_file_caps(f), 1);
    f->d_inode->i_opflags &= ~IOP_XATTR;
    KT_EXPECT_EQ(inode_has_file_caps(f), 0);
    f->d_inode->i_opflags |= IOP_XATTR;
    KT_EXPECT_EQ(vfs_removexattr(f, "security.capability"), 0);
    KT_EXPECT_EQ(inode_has_file_caps(f), 0);
}
