// Calls that change inodes through descriptors: ftruncate's small-file
// rule, fallocate's checks, fchmod, fchown and fchdir.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_attr.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs_struct.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include "ktest_assert.h"
#include "ktest_testfs.h"

namespace {

constinit const file_operations plain_fops = {};

struct attr_fixture {
    dentry *root = ktest::testfs_mount();
    mount *mnt = root ? ktest::mount_record(root) : nullptr;
    dentry *reg = mnt ? ktest::testfs_child(root, "reg", S_IFREG | 0644) : nullptr;
    dentry *dir = mnt ? ktest::testfs_child(root, "dir", S_IFDIR | 0755) : nullptr;
    task_struct *me = get_current();
    files_table *saved = me->files;
    attr_fixture()
    {
        files_table empty;
        files_table_init(&empty);
        int err;
        me->files = files_struct_dup(&empty, 0, &err);
        if (root)
            root->d_sb->s_maxbytes = 0x7fffffffffffffffll;
        if (reg)
            reg->d_inode->i_fop = &plain_fops;
        if (dir)
            dir->d_inode->i_fop = &plain_fops;
    }
    ~attr_fixture()
    {
        if (me->files)
            files_struct_put(me->files);
        me->files = saved;
        flush_delayed_fput();
        dput(reg);
        dput(dir);
        ktest::mount_record_put(mnt);
        if (root)
            ktest::testfs_umount(root);
    }
    bool ok() const { return reg && dir && me->files; }
    int fd_of(const char *name, u32 flags)
    {
        file *f = file_open_root(root, mnt, name, flags, 0);
        if (IS_ERR(f))
            return (int)PTR_ERR(f);
        int fd = get_unused_fd_flags(0);
        fd_install((unsigned)fd, f);
        return fd;
    }
};

} // namespace

KTEST(open_attr, ftruncate_fallocate_fchmod_fchown_and_fchdir_through_descriptors)
{
    attr_fixture x;
    KT_EXPECT(x.ok());
    if (!x.ok())
        return;
    int ro = x.fd_of("reg", 0), rw = x.fd_of("reg", open_read_write), big = x.fd_of("reg", open_read_write | open_large_file);
    int path_fd = x.fd_of("dir", open_path_only), d = x.fd_of("dir", open_directory);
    KT_EXPECT(ro >= 0 && rw >= 0 && big >= 0 && path_fd >= 0 && d >= 0);
    inode *in = x.reg->d_inode;

    KT_EXPECT_EQ(ftruncate_syscall((unsigned)rw, 100), 0);
    KT_EXPECT_EQ(in->i_size, 100);
    KT_EXPECT_EQ(ftruncate_syscall((unsigned)rw, -1), -EINVAL);
    KT_EXPECT_EQ(ftruncate_syscall((unsigned)ro, 10), -EINVAL);       // not open for writing
    KT_EXPECT_EQ(ftruncate_syscall((unsigned)d, 10), -EINVAL);        // not a regular file
    KT_EXPECT_EQ(ftruncate_syscall((unsigned)path_fd, 10), -EBADF);   // path-only
    // 2^31 needs the large-file flag or the 64-bit call.
    KT_EXPECT_EQ(ftruncate64_syscall((unsigned)rw, 0, 0, 0x80000000ul), 0);
    KT_EXPECT_EQ(in->i_size, 0x80000000ll);
    KT_EXPECT_EQ(ftruncate64_syscall((unsigned)big, 0, 0, 5), 0);
    KT_EXPECT_EQ(in->i_size, 5);

    struct {
        int fd, mode;
        loff_t off, len;
        long want;
    } const falloc[] = {
        {rw, 0x02, 0, 10, -EOPNOTSUPP},    // punching needs keep-size
        {rw, 0x04, 0, 10, -EOPNOTSUPP},    // no such mode bit
        {rw, 0x12, 0, 10, -EOPNOTSUPP},    // punch with zero range
        {rw, 0x09, 0, 10, -EINVAL},        // collapse with another bit
        {rw, 0x43, 0, 10, -EINVAL},        // unshare with punch
        {rw, 0x40 | 0x10, 0, 10, -EINVAL}, // unshare with a bit but keep-size
        {rw, 0, -1, 10, -EINVAL},
        {rw, 0, 0, 0, -EINVAL},
        {ro, 0, 0, 10, -EBADF},
        {rw, 0x03, 0, 10, -EOPNOTSUPP},    // no operation in this file system
        {rw, 0, 0x7fffffffffffffffll, 10, -EFBIG},
        {99, 0, 0, 10, -EBADF},
    };
    for (const auto &c : falloc)
        KT_EXPECT_EQ(fallocate_syscall(c.fd, c.mode, (unsigned long)((u64)c.off >> 32), (u32)c.off,
                                       (unsigned long)((u64)c.len >> 32), (u32)c.len),
                     c.want);

    KT_EXPECT_EQ(fchmod_syscall((unsigned)rw, 04711), 0);
    KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFREG | 04711));
    KT_EXPECT_EQ(fchown_syscall((unsigned)rw, 1000, 0xffffffffu), 0);
    KT_EXPECT_EQ(in->i_uid, 1000u);
    KT_EXPECT_EQ(in->i_gid, 0u);
    KT_EXPECT(!(in->i_mode & S_ISUID)); // an owner change drops set-user-id
    KT_EXPECT_EQ(fchmod_syscall((unsigned)path_fd, 0700), -EBADF);

    path old;
    get_fs_pwd(get_current()->fs, &old);
    KT_EXPECT_EQ(fchdir_syscall((unsigned)ro), -ENOTDIR);
    KT_EXPECT_EQ(fchdir_syscall((unsigned)path_fd), 0); // path-only descriptors may name it
    path now;
    get_fs_pwd(get_current()->fs, &now);
    KT_EXPECT(now.dentry == x.dir);
    path_put(&now);
    fs_set_pwd(get_current()->fs, &old);
    path_put(&old);
    KT_EXPECT_EQ(fchdir_syscall(99), -EBADF);
}

namespace {

int real_calls;
dentry *real_of(dentry *d, const inode *)
{
    real_calls++;
    return d;
}
constinit const dentry_operations real_ops = {.d_real = real_of};

} // namespace

// A write by a task without the set-id capability strips the bits once and
// marks the inode to skip the test after; marked inodes and directories are
// left alone; a dentry with a real one behind it asks for it every time.
KTEST(open_attr, writes_strip_set_id_bits_then_skip_the_test)
{
    attr_fixture x;
    KT_ASSERT(x.ok());
    inode *in = x.reg->d_inode;
    inode *din = x.dir->d_inode;
    super_block *sb = in->i_sb;
    const u32 saved_sb = sb->s_flags;
    sb->s_flags |= SB_NOSEC;
    const path rp = {x.mnt, x.reg}, dp = {x.mnt, x.dir};
    file *f = dentry_open(&rp, 02, current_cred());
    file *df = dentry_open(&dp, 0, current_cred());
    KT_ASSERT_EQ(PTR_ERR_OR_ZERO(f), 0l);
    KT_ASSERT_EQ(PTR_ERR_OR_ZERO(df), 0l);
    credentials *c = prepare_creds();
    KT_ASSERT(c != nullptr);
    cap_lower(c->cap_effective, CAP_FSETID);
    const credentials *old = override_creds(c);
    const dentry_operations *saved_op = x.reg->d_op;
    inode_lock(in); // as a write holds it
    const bool reals[] = {false, true};
    for (const bool real : reals) {
        real_calls = 0;
        if (real) {
            x.reg->d_op = &real_ops;
            x.reg->d_flags |= DF_OP_REAL;
        }
        // Marked: the bits stay.
        in->i_mode = S_IFREG | 04755;
        in->i_flags |= IFL_NOSEC;
        KT_EXPECT_EQ(file_remove_privs(f), 0);
        KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFREG | 04755));
        // Unmarked: stripped, then marked.
        in->i_flags &= ~IFL_NOSEC;
        KT_EXPECT_EQ(file_remove_privs(f), 0);
        KT_EXPECT_EQ(in->i_mode, (umode_t)(S_IFREG | 0755));
        KT_EXPECT(in->i_flags & IFL_NOSEC);
        KT_EXPECT_EQ(real_calls, real ? 2 : 0);
        if (real) {
            x.reg->d_flags &= ~DF_OP_REAL;
            x.reg->d_op = saved_op;
        }
    }
    // A file system that does not let writes skip the test: no mark.
    sb->s_flags &= ~SB_NOSEC;
    in->i_flags &= ~IFL_NOSEC;
    KT_EXPECT_EQ(file_remove_privs(f), 0);
    KT_EXPECT(!(in->i_flags & IFL_NOSEC));
    inode_unlock(in);
    // Not a regular file: nothing is done.
    din->i_mode = S_IFDIR | 04755;
    din->i_flags &= ~IFL_NOSEC;
    KT_EXPECT_EQ(file_remove_privs(df), 0);
    KT_EXPECT_EQ(din->i_mode, (umode_t)(S_IFDIR | 04755));
    din->i_mode = S_IFDIR | 0755;
    revert_creds(old);
    put_cred(c);
    sb->s_flags = saved_sb;
    fput(f);
    fput(df);
}
