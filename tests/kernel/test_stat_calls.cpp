// Status through descriptors and the refusals of the stat calls.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_stat.h>
#include <morvu/file_table.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/namei.h>
#include "ktest_testfs.h"

namespace {

// Checks how the stat calls fill in, refuse and log, using a small test file system and a file
// opened for its path only. The test puts a fresh descriptor table in place of the task's own, so
// descriptor numbers are under its control, and restores the old one before leaving. Output goes
// to an address that cannot be written, so the error returned tells how far a call got.
u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// A user address whose range ends past the user-space limit: every copy
// to it fails before touching memory.
void *const past_user_end = reinterpret_cast<void *>(0xbffffff0ul);

constinit const file_operations plain_fops = {};

} // namespace

KTEST(stat, path_only_descriptors_report_status_and_old_calls_warn_five_times)
{
    dentry *root = ktest::testfs_mount();
    mount *mnt = root ? ktest::mount_record(root) : nullptr;
    dentry *d = mnt ? ktest::testfs_child(root, "f", S_IFREG | 0640) : nullptr;
    KT_EXPECT(d != nullptr);
    task_struct *me = get_current();
    files_table *saved = me->files;
    files_table empty;
    files_table_init(&empty);
    int err = 0;
    // Built from an empty table on the stack, so descriptor 99 used below is certain to be closed.
    me->files = files_struct_dup(&empty, 0, &err);
    if (d && me->files) {
        d->d_inode->i_fop = &plain_fops;
        // Above 2147483647, the largest value a signed 32-bit size can hold, yet fine in 64 bits.
        d->d_inode->i_size = 3000000000ll;
        file *f = file_open_root(root, mnt, "f", open_path_only, 0);
        KT_EXPECT(!IS_ERR(f));
        if (!IS_ERR(f)) {
            int fd = get_unused_fd_flags(0);
            fd_install((unsigned)fd, f);
            stat_record st;
            KT_EXPECT_EQ(stat_by_fd((unsigned)fd, &st), 0);
            KT_EXPECT_EQ(st.mode, (u16)(S_IFREG | 0640));
            KT_EXPECT_EQ(st.ino, d->d_inode->i_ino);
            KT_EXPECT_EQ(st.result_mask, statx_basic_stats);
            KT_EXPECT_EQ(stat_by_fd(99, &st), -EBADF);
            // Too large for the ordinary layout, fine for the 64-bit one
            // (whose copy then fails on the address).
            KT_EXPECT_EQ(fstat_syscall((unsigned)fd, past_user_end), -EOVERFLOW);
            KT_EXPECT_EQ(fstat64_syscall((unsigned)fd, past_user_end), -EFAULT);
            // With a small size the overflow refusal no longer applies, and the old call gets as
            // far as the failing copy.
            d->d_inode->i_size = 10;
            // Taken before the loop so that earlier copies of the message are not counted; six
            // calls must leave five.
            u64 seq = log_seq();
            for (int i = 0; i < 6; i++)
                KT_EXPECT_EQ(old_fstat_syscall((unsigned)fd, past_user_end), -EFAULT);
            KT_EXPECT_EQ(ktest_log_count(seq, "using old stat() call. Recompile your binary."), 5);
            KT_EXPECT_EQ(old_fstat_syscall(99, past_user_end), -EBADF);
        }
    }
    if (me->files)
        files_struct_put(me->files);
    me->files = saved;
    // The last put of a file may be deferred; it has to finish before the mount it belongs to is
    // taken down below.
    flush_delayed_fput();
    // Refused before any walk.
    KT_EXPECT_EQ(statx_syscall(AT_FDCWD, "x", at_statx_sync_type, statx_basic_stats, past_user_end), -EINVAL);
    KT_EXPECT_EQ(statx_syscall(AT_FDCWD, "x", 0, statx_reserved, past_user_end), -EINVAL);
    stat_record st;
    KT_EXPECT_EQ(statx_core(AT_FDCWD, "x", 0x1, &st, 0), -EINVAL);
    dput(d);
    ktest::mount_record_put(mnt);
    if (root)
        ktest::testfs_umount(root);
}
