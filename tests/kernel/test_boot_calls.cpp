// The start-up file routines and the root mount on the running machine's
// initial root: a ramfs mounted at "/root" the way the root mount does it,
// moved into and taken down again.
#include <morvu/ktest.h>
#include <morvu/boot_calls.h>
#include <morvu/do_mounts.h>
#include <morvu/dcache.h>
#include <morvu/fs.h>
#include <morvu/fs_struct.h>
#include <morvu/ramfs.h>
#include <morvu/sched.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/stat.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/fdtable.h>
#include <morvu/err.h>
#include "ktest_cred.h"
#include "ktest_files.h"
#include "ktest_assert.h"
#include <asm/current.h>

namespace {

// Runs the boot-time mount, access, chroot and descriptor routines against the running task's own
// root. The helpers make entries by calling the root inode's operations directly, and an entry
// that already exists counts as success. The cases change live state, so they return the working
// directory to the root, restore root_dev and clear the credential override. Log checks start from
// a sequence number taken just before a mount, so earlier messages are not counted.
u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// "/root" in the initial root, as the archive would have made it.
bool root_dir_make()
{
    dentry *top = get_current()->fs->root.dentry;
    inode *dir = top->d_inode;
    dentry *d = d_alloc_name(top, "root");
    if (!d)
        return false;
    (void)dir->i_op->lookup(dir, d, 0);
    // The lookup has filled in the inode if the name exists; otherwise mkdir must return 0.
    const bool made = d->d_inode || !dir->i_op->mkdir(dir, d, 0700);
    dput(d);
    return made;
}

// A regular file of that mode in the initial root.
bool file_make(const char *name, umode_t mode)
{
    dentry *top = get_current()->fs->root.dentry;
    inode *dir = top->d_inode;
    dentry *d = d_alloc_name(top, name);
    if (!d)
        return false;
    (void)dir->i_op->lookup(dir, d, 0);
    // The mode applies only on creation: an existing file keeps the one it has.
    const bool made = d->d_inode || !dir->i_op->create(dir, d, mode, true);
    dput(d);
    return made;
}

} // namespace

KTEST(boot_calls, a_root_is_mounted_at_root_and_entered_with_its_options)
{
    KT_EXPECT(root_dir_make());
    const dev_t saved_dev = root_dev;
    u64 seq = log_seq();
    // The option is read as octal, so "710" shows up below as 0710 on the new root's inode.
    KT_EXPECT_EQ(root_mount_try("none", "ramfs", 0x8001, "mode=710"), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "VFS: Mounted root (ramfs filesystem) readonly on device 0:"), 1);
    const dentry *pwd = get_current()->fs->pwd.dentry;
    KT_EXPECT_EQ(pwd->d_sb->s_magic, RAMFS_MAGIC);
    KT_EXPECT_EQ(pwd->d_inode->i_mode, (umode_t)(S_IFDIR | 0710));
    KT_EXPECT_EQ(root_dev, pwd->d_sb->s_dev);
    // Step out first: a working directory inside the mount would keep it busy and fail the
    // unmount.
    KT_EXPECT_EQ(boot_chdir("/"), 0);
    KT_EXPECT(get_current()->fs->pwd.dentry == get_current()->fs->root.dentry);
    KT_EXPECT_EQ(boot_umount("/root", 0), 0);

    seq = log_seq();
    KT_EXPECT_EQ(root_mount_try("none", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "VFS: Mounted root (ramfs filesystem) on device 0:"), 1);
    KT_EXPECT_EQ(boot_chdir("/"), 0);
    KT_EXPECT_EQ(boot_umount("/root", 0), 0);
    KT_EXPECT_EQ(root_mount_try("none", "nosuchfs", 0, nullptr), -ENODEV);
    root_dev = saved_dev;
}

KTEST(boot_calls, eaccess_needs_a_path_that_can_be_run)
{
    KT_EXPECT(file_make("eaccess-plain", 0644));
    KT_EXPECT(file_make("eaccess-run", 0744));
    // 0644 has no execute bit at all, while 0744 has the owner's.
    KT_EXPECT_EQ(boot_eaccess("/eaccess-plain"), -EACCES);
    KT_EXPECT_EQ(boot_eaccess("/eaccess-run"), 0);
    KT_EXPECT_EQ(boot_eaccess("/"), 0);
    KT_EXPECT_EQ(boot_eaccess("/missing"), -ENOENT);
    KT_EXPECT_EQ(boot_chdir("/missing"), -ENOENT);
    KT_EXPECT_EQ(boot_chroot("/missing"), -ENOENT);
}

KTEST(boot_calls, chroot_needs_capability_18_and_dup_takes_the_lowest_free_descriptor)
{
    const path root_before = get_current()->fs->root;
    // Every capability bit except 18 is set, so the refusal is down to that one.
    static const cred_fs_identity no_chroot = {0, 0, 0, {}, ~0ull & ~(1ull << 18)};
    cred_fs_override = &no_chroot;
    KT_EXPECT_EQ(boot_chroot("/"), -EPERM);
    cred_fs_override = nullptr;
    KT_EXPECT(get_current()->fs->root.dentry == root_before.dentry);

    KT_EXPECT(file_make("dup-file", 0644));
    file *f = filp_open("/dup-file", 0 /* read only */, 0);
    KT_ASSERT(!IS_ERR(f));
    {
        ktest::own_table o;
        // These fill 0, 1 and 2; closing 1 leaves a gap that the fourth dup must take, so 3 stays
        // empty.
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(boot_dup(f), 0);
        KT_EXPECT_EQ(close_fd(1), 0);
        KT_EXPECT_EQ(boot_dup(f), 0);
        for (unsigned fd = 0; fd < 3; fd++) {
            file *got = fget(fd);
            KT_EXPECT(got == f);
            // fget took a reference of its own.
            if (got)
                fput(got);
        }
        file *none = fget(3);
        KT_EXPECT(none == nullptr);
    }
    fput(f);
}
