// The name calls' cores on the running root: name shapes, the rename
// traps and flags, hard links, bind mounts; then statistics, fcntl flags,
// directory reading and the name-space files.
#include <morvu/ktest.h>
#include <morvu/boot_calls.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_attr.h>
#include <morvu/file_stat.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/ioctl.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/namei_calls.h>
#include <morvu/nsfs.h>
#include <morvu/readdir.h>
#include <morvu/sched.h>
#include <morvu/stat.h>
#include <morvu/statfs.h>
#include <morvu/string.h>
#include <asm/current.h>
#include "ktest_assert.h"
#include "ktest_files.h"
#include "ktest_mmu.h"
#include "ktest_testfs.h"
#include "ktest_mount.h"


namespace {

// Calls the path, mount, fcntl, directory-reading and name-space cores directly and checks both
// the returned code and the state left behind. Cases that need files build a `scratch` first and
// work on names below /ktn; its destructor takes the mount and the directory away again. A setup
// step that later lines depend on is checked with KT_ASSERT, a result under test with KT_EXPECT.
// Calls that take user addresses get them from a `ktest_user_page`, which is filled or read back
// through its second, kernel address.
filename *kname(const char *s) { return filename_from_kernel(s); }

// A scratch tmpfs mounted in the running root, whatever file system that
// is, and taken down again with its names.
struct scratch {
    // Set only when both the directory and the mount were made; each case asserts it before
    // touching /ktn.
    bool ok;
    // The mount is tried only after mkdir returned 0, so a /ktn left over from elsewhere makes
    // `ok` false instead of being mounted over.
    scratch() { ok = boot_mkdir("/ktn", 0755) == 0 && kt_mount_page("none", "/ktn", "tmpfs", 0, nullptr) == 0; }
    // Runs whatever `ok` says and ignores the results, so a directory whose mount failed is still
    // removed. The unmount must precede the rmdir, since a mount point is busy.
    ~scratch()
    {
        // The last fput of a file may be deferred, and a file still open keeps the mount busy;
        // running the deferred work first lets the plain unmount succeed.
        flush_delayed_fput();
        (void)boot_umount("/ktn", 0);
        (void)boot_rmdir("/ktn");
    }
};

// A tmpfs over a directory for the case's length: the exchange needs a file
// system that has one, whatever the root is (ramfs has none).
struct tmpfs_over {
    // Only the pointer is kept, so the string must outlive the object.
    const char *at;
    bool ok;
    explicit tmpfs_over(const char *dir) : at(dir), ok(kt_mount_page("tmpfs", dir, "tmpfs", 0, nullptr) == 0) {}
    // Destructors run in reverse order of declaration: declared after a `scratch`, this mount
    // comes off first and uncovers the one that the `scratch` then unmounts.
    ~tmpfs_over()
    {
        flush_delayed_fput();
        // Without this check a failed mount would lead to unmounting whatever was already mounted
        // at the directory.
        if (ok)
            (void)boot_umount(at, 0);
    }
};

// Any error from the stat counts as absent, not just -ENOENT.
bool exists(const char *name)
{
    stat_record st;
    return boot_stat(name, &st, 0x100) == 0;
}

// Returns 0 or a negative errno. The open does not ask for exclusive creation, so a name that is
// already a regular file also gives 0.
long file_make(const char *name)
{
    file *f = filp_open(name, (int)(open_creat | open_write_only), 0644);
    if (IS_ERR(f))
        return PTR_ERR(f);
    fput(f);
    return 0;
}

} // namespace

KTEST(names, shapes_of_removed_and_created_names)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(file_make("/ktn/f"), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktn/d", 0755), 0);
    // The calls run while the table is being initialised, from top to bottom, so a row sees what
    // the rows above it did. The fifo rows all fail and leave that name free for the plain mknod
    // further down.
    struct {
        long got, want;
    } const cases[] = {
        {path_rmdir(AT_FDCWD, kname("/ktn/d/.")), -EINVAL},
        {path_rmdir(AT_FDCWD, kname("/ktn/d/..")), -ENOTEMPTY},
        {path_rmdir(AT_FDCWD, kname("/")), -EBUSY},
        {path_unlinkat(AT_FDCWD, kname("/ktn/f/")), -ENOTDIR},
        {path_unlinkat(AT_FDCWD, kname("/ktn/d/")), -EISDIR},
        {path_unlinkat(AT_FDCWD, kname("/ktn/missing/")), -ENOENT},
        {path_unlinkat(AT_FDCWD, kname("/ktn/d")), -EISDIR},
        {path_rmdir(AT_FDCWD, kname("/ktn/f")), -ENOTDIR},
        {path_mkdirat(AT_FDCWD, kname("/ktn/new/"), 0755), 0},
        {path_mknodat(AT_FDCWD, kname("/ktn/fifo/"), S_IFIFO | 0644, 0), -ENOENT},
        {path_mknodat(AT_FDCWD, kname("/ktn/fifo"), S_IFDIR | 0755, 0), -EPERM},
        {path_mknodat(AT_FDCWD, kname("/ktn/fifo"), S_IFLNK | 0777, 0), -EINVAL},
        {path_mkdirat(AT_FDCWD, kname("/ktn/f"), 0755), -EEXIST},
        {path_mkdirat(AT_FDCWD, kname("/ktn/missing/x"), 0755), -ENOENT},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(c.got, c.want);
    // mkdir accepts the trailing slash that mknod refuses, and makes the name without it.
    KT_EXPECT(exists("/ktn/new"));
    KT_EXPECT(exists("/ktn/f") && exists("/ktn/d"));
    KT_EXPECT(!exists("/ktn/fifo"));
    KT_EXPECT_EQ(path_mknodat(AT_FDCWD, kname("/ktn/fifo"), S_IFIFO | 0644, 0), 0);
    stat_record st;
    KT_EXPECT_EQ(boot_stat("/ktn/fifo", &st, 0), 0);
    KT_EXPECT_EQ(st.mode & S_IFMT, (u16)S_IFIFO);
}

KTEST(names, rename_traps_flags_and_hard_links)
{
    scratch s;
    KT_ASSERT(s.ok);
    // Covers the scratch mount, so all names below are made in this upper tmpfs.
    tmpfs_over t("/ktn");
    KT_ASSERT(t.ok);
    KT_ASSERT_EQ(boot_mkdir("/ktn/a", 0755), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktn/a/b", 0755), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktn/a/b/c", 0755), 0);
    KT_ASSERT_EQ(file_make("/ktn/f"), 0);
    KT_ASSERT_EQ(file_make("/ktn/g"), 0);
    // Wraps both names anew for each call. The paths are absolute, so AT_FDCWD has no influence on
    // the lookup.
    auto ren = [](const char *a, const char *b, unsigned flags) {
        return path_renameat(AT_FDCWD, kname(a), AT_FDCWD, kname(b), flags);
    };
    // Every row is a refusal, so none changes the tree for the next one, and the names checked
    // after the loop must all still be there.
    struct {
        long got, want;
    } const cases[] = {
        {ren("/ktn/a", "/ktn/a/b/z", 0), -EINVAL},   // into its own subdirectory
        {ren("/ktn/a/b/c", "/ktn/a", 0), -ENOTEMPTY}, // onto its ancestor
        {ren("/ktn/f", "/ktn/g", rename_exchange | rename_noreplace), -EINVAL},
        {ren("/ktn/f", "/ktn/missing", rename_exchange), -ENOENT},
        {ren("/ktn/f", "/ktn/g", rename_noreplace), -EEXIST},
        {ren("/ktn/f/", "/ktn/h", 0), -ENOTDIR},
        {ren("/ktn/f", "/ktn/h/", 0), -ENOTDIR},
        {ren("/ktn/f", "/ktn/g", 0x8), -EINVAL},
        {ren("/ktn/a/..", "/ktn/h", 0), -EBUSY},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(c.got, c.want);
    KT_EXPECT(exists("/ktn/a/b/c") && exists("/ktn/f") && exists("/ktn/g"));

    // A rename onto a hard link of itself changes nothing.
    KT_ASSERT_EQ(path_linkat(AT_FDCWD, kname("/ktn/f"), AT_FDCWD, kname("/ktn/l"), 0), 0);
    stat_record before, after;
    KT_ASSERT_EQ(boot_stat("/ktn/f", &before, 0), 0);
    // One link for /ktn/f and one for /ktn/l.
    KT_EXPECT_EQ(before.nlink, 2u);
    // Success with both names kept is the POSIX rule for two links to one inode. A rename that
    // simply replaced the target would leave one name and a count of 1.
    KT_EXPECT_EQ(ren("/ktn/f", "/ktn/l", 0), 0);
    KT_EXPECT(exists("/ktn/f") && exists("/ktn/l"));
    KT_EXPECT_EQ(boot_stat("/ktn/f", &after, 0), 0);
    KT_EXPECT_EQ(after.nlink, 2u);
    KT_EXPECT_EQ(after.ino, before.ino);

    // An exchange swaps the two names; a plain rename replaces.
    stat_record g;
    KT_ASSERT_EQ(boot_stat("/ktn/g", &g, 0), 0);
    KT_EXPECT_EQ(ren("/ktn/f", "/ktn/g", rename_exchange), 0);
    KT_EXPECT_EQ(boot_stat("/ktn/g", &after, 0), 0);
    // /ktn/g now leads to the inode that /ktn/f had before the exchange.
    KT_EXPECT_EQ(after.ino, before.ino);
    KT_EXPECT_EQ(ren("/ktn/g", "/ktn/h", 0), 0);
    KT_EXPECT(!exists("/ktn/g") && exists("/ktn/h"));
    // /ktn/g was renamed away just above, so neither this error nor the next can come from an
    // existing target: the first is for the flag, the second for linking a directory.
    KT_EXPECT_EQ(path_linkat(AT_FDCWD, kname("/ktn/h"), AT_FDCWD, kname("/ktn/g"), 0x1), -EINVAL);
    KT_EXPECT_EQ(path_linkat(AT_FDCWD, kname("/ktn/a"), AT_FDCWD, kname("/ktn/g"), 0), -EPERM);
}

KTEST(names, rename_and_link_across_two_mounts_of_one_file_system)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(boot_mkdir("/ktn/a", 0755), 0);
    KT_ASSERT_EQ(boot_mkdir("/ktn/m", 0755), 0);
    KT_ASSERT_EQ(file_make("/ktn/a/x"), 0);
    // A bind mount of the scratch directory's own file system.
    KT_ASSERT_EQ(kt_mount_page("/ktn/a", "/ktn/m", nullptr, 0x1000, nullptr), 0);
    KT_EXPECT(exists("/ktn/m/x"));
    // Both names lie in one file system, but the paths pass through different mounts, and that
    // alone makes rename and link answer -EXDEV.
    KT_EXPECT_EQ(path_renameat(AT_FDCWD, kname("/ktn/m/x"), AT_FDCWD, kname("/ktn/a/y"), 0), -EXDEV);
    KT_EXPECT_EQ(path_linkat(AT_FDCWD, kname("/ktn/m/x"), AT_FDCWD, kname("/ktn/a/y"), 0), -EXDEV);
    KT_EXPECT(!exists("/ktn/a/y"));
    // Has to go before the scratch ends: a mount with another mounted below it is busy and would
    // not unmount.
    KT_EXPECT_EQ(boot_umount("/ktn/m", 0), 0);
}

KTEST(names, statfs_flags_layouts_and_size_check)
{
    fs_type *type = get_fs_type("tmpfs");
    KT_ASSERT(type);
    fs_context *fc = fs_context_for_mount(type, 0);
    // Dropped before `fc` is checked, so a failed context does not leave the type held.
    release_fs_type(type);
    KT_ASSERT(!IS_ERR(fc));
    KT_ASSERT_EQ(vfs_get_tree(fc), 0);
    dentry *root = fc->root;
    // vfs_get_tree returns with s_umount held for writing; it is released before the superblock is
    // used further.
    up_write(&root->d_sb->s_umount);
    // Two mount records over one root, so any difference in the reported flags comes from the
    // mount and not from the file system.
    mount *rw = ktest::mount_record(root);
    mount *ro = ktest::mount_record(root);
    KT_ASSERT(rw && ro);
    ro->mnt_flags |= MNTF_READONLY | MNTF_NOEXEC;
    kstatfs st;
    path prw = {rw, root}, pro = {ro, root};
    KT_EXPECT_EQ(vfs_statfs(&prw, &st), 0);
    KT_EXPECT_EQ(st.f_flags, 0x20l);
    KT_EXPECT_EQ(st.f_frsize, st.f_bsize);
    KT_EXPECT_EQ(vfs_statfs(&pro, &st), 0);
    // The plain mount reports 0x20; the two flags set on this one add 0x9, giving 0x29.
    KT_EXPECT_EQ(st.f_flags, 0x29l);
    // `root` was borrowed from the context without a reference taken here, so the context is put
    // last.
    ktest::mount_record_put(ro);
    ktest::mount_record_put(rw);
    put_fs_context(fc);

    // The buffer is null, yet the answer is -EINVAL and not -EFAULT: the size is refused before
    // anything is copied out.
    KT_EXPECT_EQ(statfs64_syscall("/", 84, nullptr), -EINVAL);
    KT_EXPECT_EQ(fstatfs64_syscall(0, 84, nullptr), -EINVAL);
    KT_EXPECT_EQ(ustat_syscall(0xfff0fu, nullptr), -EINVAL);
}

KTEST(names, fcntl_flags_duplication_and_bytes_ready)
{
    scratch s;
    KT_ASSERT(s.ok);
    // Declared after the scratch, so it is torn down before /ktn is unmounted.
    ktest::own_table table;
    file *f = filp_open("/ktn/f", (int)(open_creat | open_read_write), 0644);
    KT_ASSERT(!IS_ERR(f));
    char data[100];
    memset(data, 'x', sizeof(data));
    // kernel_write advances this variable and leaves the file's own offset alone, which is set by
    // hand further down.
    loff_t pos = 0;
    KT_EXPECT_EQ(kernel_write(f, data, sizeof(data), &pos), 100);
    int fd = get_unused_fd_flags(0);
    KT_ASSERT(fd >= 0);
    // The table takes over the file reference, so no fput follows; `f` stays usable until the last
    // descriptor for it is closed.
    fd_install((unsigned)fd, f);
    const u32 before = f->f_oflags;
    // Only append, non-blocking, direct and no-atime are taken; O_CREAT and
    // the access mode stay.
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, F_SETFL, open_append | open_creat | open_write_only | open_nonblock), 0);
    // Bits outside the mask come from the old flags, bits inside it from the argument.
    KT_EXPECT_EQ(f->f_oflags, (before & ~fcntl_setfl_mask) | open_append | open_nonblock);
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, F_GETFL, 0), (long)f->f_oflags);
    // Signal numbers end at 64, so 65 is the first one refused.
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, fcntl_set_signal, 65), -EINVAL);
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, fcntl_set_signal, 0), 0);
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, F_GETLK64, 0), -EINVAL);
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, F_SETFD, 1), 0);
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, F_GETFD, 0), 1);
    long dup = fcntl_syscall((unsigned)fd, F_DUPFD, 10);
    KT_EXPECT(dup >= 10);
    // The close-on-exec flag belongs to the descriptor, not the file: `fd` has it set, its
    // duplicate starts without.
    KT_EXPECT_EQ(fcntl_syscall((unsigned)dup, F_GETFD, 0), 0);

    // FIONREAD-style bytes ready at 10 of 100.
    f->f_offset = 10;
    ktest_user_page u;
    KT_EXPECT_EQ(ioctl_syscall((unsigned)fd, ioc_bytes_ready, (unsigned long)u.user(0)), 0);
    s32 ready;
    memcpy(&ready, u.kernel(0), 4);
    // 100 bytes written less the offset of 10.
    KT_EXPECT_EQ(ready, 90);
    KT_EXPECT_EQ(ioctl_syscall((unsigned)fd, 0x1234, 0), -ENOTTY);
    KT_EXPECT_EQ(close_fd((unsigned)dup), 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);

    // A path-only descriptor: flags refused, duplication allowed.
    file *p = filp_open("/ktn/f", (int)open_path_only, 0);
    KT_ASSERT(!IS_ERR(p));
    fd = get_unused_fd_flags(0);
    KT_ASSERT(fd >= 0);
    fd_install((unsigned)fd, p);
    KT_EXPECT_EQ(fcntl_syscall((unsigned)fd, F_SETFL, 0), -EBADF);
    dup = fcntl_syscall((unsigned)fd, F_DUPFD, 0);
    KT_EXPECT(dup >= 0);
    // A negative errno cast to unsigned would be passed on as a huge descriptor number.
    if (dup >= 0)
        KT_EXPECT_EQ(close_fd((unsigned)dup), 0);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
}

KTEST(names, getdents_records_and_positions)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(file_make("/ktn/f"), 0);
    KT_ASSERT_EQ(file_make("/ktn/g"), 0);
    ktest::own_table table;
    file *d = filp_open("/ktn", (int)(open_directory), 0);
    KT_ASSERT(!IS_ERR(d));
    int fd = get_unused_fd_flags(0);
    KT_ASSERT(fd >= 0);
    fd_install((unsigned)fd, d);
    ktest_user_page u;
    // The smallest record, for ".", takes 10 bytes of header, the name with its terminator and a
    // type byte: 13, rounded up to 16. Twelve bytes cannot hold it.
    KT_EXPECT_EQ(getdents_syscall((unsigned)fd, u.user(0), 12), -EINVAL);
    KT_EXPECT_EQ(d->f_offset, 0);
    // A page is ample for the four short records, so one call must return them all.
    long n = getdents_syscall((unsigned)fd, u.user(0), 4096);
    KT_EXPECT(n > 0);
    // Walk the records: ".", "..", "f", "g" in some order; the last one's
    // position is the directory's.
    unsigned names = 0;
    u32 last_pos = 0;
    for (long off = 0; off < n && n > 0;) {
        // Within a record the position is at byte 4, the length at 8, the name at 10 and the type
        // in the last byte.
        const u8 *r = u.kernel((unsigned long)off);
        u16 reclen;
        memcpy(&reclen, r + 8, 2);
        // Overwritten on each pass, so the last record's value remains after the loop.
        memcpy(&last_pos, r + 4, 4);
        const char *name = reinterpret_cast<const char *>(r + 10);
        names++;
        if (!strcmp(name, "f") || !strcmp(name, "g"))
            KT_EXPECT_EQ(r[reclen - 1], 8); // regular
        KT_EXPECT_EQ(reclen % 4, 0);
        off += reclen;
    }
    KT_EXPECT_EQ(names, 4u);
    KT_EXPECT_EQ((loff_t)last_pos, d->f_offset);
    // Zero marks the end of the directory, not an error.
    KT_EXPECT_EQ(getdents_syscall((unsigned)fd, u.user(0), 4096), 0);
    // The old call hands out one entry at a time.
    d->f_offset = 0;
    KT_EXPECT_EQ(old_readdir_syscall((unsigned)fd, u.user(0), 1), 1);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
}

KTEST(names, two_opens_of_one_name_space_share_an_inode)
{
    path a, b;
    KT_ASSERT_EQ(ns_path_get_for_task(&a, get_current(), &mnt_ns_proc_ops), 0);
    KT_ASSERT_EQ(ns_path_get_for_task(&b, get_current(), &mnt_ns_proc_ops), 0);
    // The first path is still held during the second lookup, so the same dentry has to be found
    // again.
    KT_EXPECT(a.dentry == b.dentry);
    KT_EXPECT_EQ(a.dentry->d_inode->i_mode, (umode_t)(S_IFREG | 0444));
    file *f = dentry_open(&a, 0, current_cred());
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT(is_ns_file(f));
        KT_EXPECT_EQ(f->f_ops->ioctl_op(f, 0x2000b703, 0), (long)mnt_ns_proc_ops.type);
        KT_EXPECT_EQ(f->f_ops->ioctl_op(f, 0x2000b704, 0), -EINVAL);
        KT_EXPECT_EQ(f->f_ops->ioctl_op(f, 0x2000b702, 0), -EINVAL);
        fput(f);
    }
    char name[32];
    KT_EXPECT(ns_name_for_task(name, sizeof(name), get_current(), &mnt_ns_proc_ops) > 0);
    // Only the prefix is compared, because the number after the bracket differs between name
    // spaces.
    KT_EXPECT(!strncmp(name, "mnt:[", 5));
    path_put(&b);
    path_put(&a);
    // There is no scratch here whose destructor would run the deferred release of the file.
    flush_delayed_fput();
}

KTEST(names, kernel_reads_writes_truncation_and_access)
{
    scratch s;
    KT_ASSERT(s.ok);
    file *f = filp_open("/ktn/f", (int)(open_creat | open_read_write), 0600);
    KT_ASSERT(!IS_ERR(f));
    loff_t pos = 0;
    KT_EXPECT_EQ(kernel_write(f, "hello world", 11, &pos), 11);
    KT_EXPECT_EQ(pos, 11);
    char buf[16] = {};
    pos = 6;
    // Asks for 16 bytes from position 6 of 11 and gets the 5 that are left.
    KT_EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 5);
    KT_EXPECT_EQ(pos, 11);
    KT_EXPECT(!memcmp(buf, "world", 5));
    pos = -1;
    KT_EXPECT_EQ(kernel_read(f, buf, 1, &pos), -EINVAL);
    KT_EXPECT_EQ(vfs_truncate(&f->f_location, 4), 0);
    KT_EXPECT_EQ(file_inode(f)->i_size, 4);
    KT_EXPECT_EQ(file_chmod(f, 0640), 0);
    KT_EXPECT_EQ(file_inode(f)->i_mode, (umode_t)(S_IFREG | 0640));
    // The new owner and mode 0640 stay in force for the access checks further down.
    KT_EXPECT_EQ(file_chown(f, 5, 6), 0);
    KT_EXPECT_EQ(file_inode(f)->i_uid, 5u);
    fput(f);
    KT_ASSERT_EQ(boot_mkdir("/ktn/d", 0755), 0);
    file *d = filp_open("/ktn/d", (int)open_directory, 0);
    KT_ASSERT(!IS_ERR(d));
    KT_EXPECT_EQ(vfs_truncate(&d->f_location, 0), -EISDIR);
    // A directory has no kernel read path.
    KT_EXPECT_EQ(kernel_read(d, buf, 1, nullptr), -EINVAL);
    fput(d);

    ktest_user_page u;
    // Seven bytes: six characters and the terminator.
    KT_ASSERT_EQ(_copy_to_user(u.user(0), "/ktn/f", 7), 0ul);
    // Only the bits 4, 2 and 1 are valid access modes.
    KT_EXPECT_EQ(access_syscall(u.user(0), 8), -EINVAL);
    KT_EXPECT_EQ(faccessat2_syscall(AT_FDCWD, u.user(0), 0, 0x2), -EINVAL);
    // The file belongs to user 5 and gives others nothing, so root passes only by its override.
    // That does not cover execute when no execute bit is set, as the next check shows.
    KT_EXPECT_EQ(access_syscall(u.user(0), 4 | 2), 0); // root, real ids
    KT_EXPECT_EQ(faccessat2_syscall(AT_FDCWD, u.user(0), 1, 0x200), -EACCES); // 0640: no execute
    KT_ASSERT_EQ(_copy_to_user(u.user(64), "/ktn/missing", 13), 0ul);
    KT_EXPECT_EQ(access_syscall(u.user(64), 0), -ENOENT);
    KT_EXPECT_EQ(truncate_syscall(u.user(0), -1), -EINVAL);
    KT_EXPECT_EQ(truncate_syscall(u.user(0), 0), 0);
}

KTEST(names, readlink_of_links_files_and_empty_paths)
{
    scratch s;
    KT_ASSERT(s.ok);
    KT_ASSERT_EQ(file_make("/ktn/f"), 0);
    KT_ASSERT_EQ(boot_symlink("target/of/link", "/ktn/l"), 0);
    ktest_user_page u;
    // The three strings sit 16 bytes apart, more than the longest needs, and the output starts at
    // 256, clear of them.
    KT_ASSERT_EQ(_copy_to_user(u.user(0), "/ktn/l", 7), 0ul);
    KT_ASSERT_EQ(_copy_to_user(u.user(16), "/ktn/f", 7), 0ul);
    KT_ASSERT_EQ(_copy_to_user(u.user(32), "", 1), 0ul);
    char *out = u.user(256);
    KT_EXPECT_EQ(readlink_at(AT_FDCWD, u.user(0), out, 0), -EINVAL);
    // The length of the link's body, 6 + 1 + 2 + 1 + 4 = 14, without a terminator.
    KT_EXPECT_EQ(readlink_at(AT_FDCWD, u.user(0), out, 100), 14);
    KT_EXPECT(!memcmp(u.kernel(256), "target/of/link", 14));
    KT_EXPECT_EQ(readlink_at(AT_FDCWD, u.user(0), out, 6), 6); // cut, no terminator
    KT_EXPECT_EQ(readlink_at(AT_FDCWD, u.user(16), out, 100), -EINVAL);
    // The empty path on a path-only descriptor of the link gives its body.
    ktest::own_table table;
    // Without open_nofollow the open would go on to the link's target, which does not exist.
    file *p = filp_open("/ktn/l", (int)(open_path_only | open_nofollow), 0);
    KT_ASSERT(!IS_ERR(p));
    int fd = get_unused_fd_flags(0);
    KT_ASSERT(fd >= 0);
    fd_install((unsigned)fd, p);
    KT_EXPECT_EQ(readlink_at(fd, u.user(32), out, 100), 14);
    KT_EXPECT_EQ(close_fd((unsigned)fd), 0);
}
