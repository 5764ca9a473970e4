// The seek helpers over a fixture file, and lseek's refusal of a position
// past 32 bits through a descriptor.
#include <gtest/gtest.h>
#include <cerrno>
#include "seam/host_names.h"
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/sched.h>

namespace {

// Checks the seek helpers, lseek, the range and size limits of reads and writes, and the per-call
// flags, mostly on a file and inode filled in by hand. Each fixture case starts with 100 bytes,
// position 40 and version 7, and the expected numbers count from there. Two cases change the
// current task, one its descriptor table and one its limit and signals. They put these back at the
// end, because later cases run in the same task.
struct SeekFile : ::testing::Test {
    super_block sb{};
    inode in{};
    file f{};
    void SetUp() override
    {
        sb.s_maxbytes = 0x7fffffffffffffffll;
        in.i_sb = &sb;
        in.i_size = 100;
        f.f_inode = &in;
        f.f_modebits = fm_read | fm_seek;
        f.f_offset = 40;
        f.f_version = 7;
    }
};

TEST_F(SeekFile, generic_origins_on_a_100_byte_file)
{
    // The end of file is 100, while maxsize 1000 bounds the result, so 1000 is accepted past the
    // end and 1001 is not. From position 40, -41 would give -1 and is refused.
    struct {
        loff_t offset;
        int whence;
        loff_t maxsize;
        loff_t want;
        loff_t pos_after;
    } const cases[] = {
        {10, seek_hole, 1000, 100, 100}, // the only hole is the end
        {100, seek_hole, 1000, -ENXIO, 40},
        {10, seek_data, 1000, 10, 10},
        {100, seek_data, 1000, -ENXIO, 40},
        {-10, seek_end, 1000, 90, 90},
        {5, seek_cur, 1000, 45, 45},
        {-41, seek_cur, 1000, -EINVAL, 40},
        {1001, seek_set, 1000, -EINVAL, 40},
        {1000, seek_set, 1000, 1000, 1000},
    };
    for (const auto &c : cases) {
        // An accepted seek moves the position, so each row starts again from 40.
        f.f_offset = 40;
        EXPECT_EQ(generic_file_llseek_size(&f, c.offset, c.whence, c.maxsize, 100), c.want)
            << c.offset << " from " << c.whence;
        EXPECT_EQ(f.f_offset, c.pos_after) << c.offset << " from " << c.whence;
    }
}

TEST_F(SeekFile, position_queries_keep_the_version_and_moves_clear_it)
{
    // A zero offset from here and setting 40 again are not moves, so version 7 stays. Going to 41
    // is a move and sets it to 0.
    EXPECT_EQ(generic_file_llseek(&f, 0, seek_cur), 40);
    EXPECT_EQ(f.f_version, 7u);
    EXPECT_EQ(vfs_setpos(&f, 40, 100), 40);
    EXPECT_EQ(f.f_version, 7u);
    EXPECT_EQ(vfs_setpos(&f, 41, 100), 41);
    EXPECT_EQ(f.f_version, 0u);
    // Unsigned positions may go negative.
    EXPECT_EQ(vfs_setpos(&f, -5, 100), -EINVAL);
    f.f_modebits |= fm_unsigned_offset;
    EXPECT_EQ(vfs_setpos(&f, -5, 100), -5);
}

TEST_F(SeekFile, restricted_helpers_refuse_their_origins)
{
    EXPECT_EQ(fixed_size_llseek(&f, 10, seek_hole, 50), -EINVAL);
    // 50 - 5 = 45. The refused calls after it leave the position there, which is why noop_llseek
    // answers 45 and ignores the 99.
    EXPECT_EQ(fixed_size_llseek(&f, -5, seek_end, 50), 45);
    EXPECT_EQ(fixed_size_llseek(&f, 51, seek_set, 50), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek(&f, 0, seek_end), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek_size(&f, 9, seek_set, 8), -EINVAL);
    EXPECT_EQ(noop_llseek(&f, 99, seek_set), 45);
    EXPECT_EQ(no_llseek(&f, 0, seek_set), -ESPIPE);
    f.f_modebits &= ~fm_seek;
    EXPECT_EQ(vfs_llseek(&f, 0, seek_set), -ESPIPE);
}

// The end is 2^33 and the largest position 2^40, so the helper accepts a seek to the end that does
// not fit in 32 bits.
loff_t huge_llseek(file *f, loff_t offset, int whence)
{
    return generic_file_llseek_size(f, offset, whence, 1ll << 40, 1ll << 33);
}
const file_operations huge_ops = {.llseek = huge_llseek};

TEST(Lseek, past_32_bits_is_eoverflow_and_the_position_stays)
{
    task_struct *me = get_current();
    files_table *saved = me->files;
    files_table empty;
    files_table_init(&empty);
    int err;
    // With an empty table in place of the task's own, descriptor 99 is surely not open, and the
    // installed file goes away with the table.
    me->files = files_struct_dup(&empty, 0, &err);
    ASSERT_NE(me->files, nullptr);
    file *f = file_alloc(0, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    f->f_ops = &huge_ops;
    // Needed because lseek refuses a file without the seek bit.
    f->f_modebits |= fm_seek;
    f->f_offset = 12;
    int fd = get_unused_fd_flags(0);
    fd_install((unsigned)fd, f);
    EXPECT_EQ(lseek_syscall((unsigned)fd, 0, seek_end), -EOVERFLOW);
    EXPECT_EQ(f->f_offset, 12);
    EXPECT_EQ(lseek_syscall((unsigned)fd, 100, seek_set), 100);
    EXPECT_EQ(lseek_syscall((unsigned)fd, 0, 5), -EINVAL);
    EXPECT_EQ(lseek_syscall(99, 0, seek_set), -EBADF);
    // Dropping the table lets go of the installed file. Its last release may be delayed, so the
    // flush below finishes it inside this case.
    files_struct_put(me->files);
    me->files = saved;
    flush_delayed_fput();
}

} // namespace

namespace {

TEST_F(SeekFile, range_check_refuses_negative_and_wrapping_ranges)
{
    // Unsigned, -10 is 2^64 - 10: 5 more bytes still fit, 10 more wrap to 0. 0x7ffffffffffffff0
    // plus 0x20 passes the largest signed position, so only an unsigned file may have it.
    struct {
        loff_t pos;
        size_t count;
        bool unsigned_offset;
        int want;
    } const cases[] = {
        {0, ~(~(size_t)0 >> 1), false, -EINVAL}, // count with the sign bit
        {-1, 1, false, -EINVAL},
        {-10, 5, true, 0},
        {-10, 10, true, -EOVERFLOW}, // count reaches past 2^64
        {0x7ffffffffffffff0ll, 0x20, false, -EINVAL},
        {0x7ffffffffffffff0ll, 0x20, true, 0},
        {100, 0x7ffff000, false, 0},
    };
    for (const auto &c : cases) {
        f.f_modebits = fm_read | (c.unsigned_offset ? fm_unsigned_offset : 0);
        loff_t pos = c.pos;
        EXPECT_EQ(rw_range_check(rw_read, &f, &pos, c.count), c.want) << c.pos << " " << c.count;
    }
    // Without a position the count alone is checked.
    EXPECT_EQ(rw_range_check(rw_write, &f, nullptr, 10), 0);
}

TEST_F(SeekFile, file_size_limit_signals_at_the_limit_and_cuts_before_it)
{
    task_struct *t = get_current();
    const rlimit saved = t->signal->rlim[1];
    const auto pending = t->pending.signal;
    const bool was_pending = task_flag_test(t, TIF_SIGPENDING_MASK);
    t->signal->rlim[1].rlim_cur = 1000;
    // With this flag the 2^31 - 1 limit is out of play and only the 1000 set above counts.
    f.f_oflags = open_large_file;
    loff_t count = 100;
    EXPECT_EQ(write_limit_checks(&f, 1000, &count), -EFBIG);
    EXPECT_TRUE(t->pending.signal & sigmask64(25)); // SIGXFSZ
    EXPECT_TRUE(signal_pending(t));
    // The signal goes with its flag: later cases must not see it pending.
    t->pending.signal = pending;
    if (!was_pending)
        task_flag_clear(t, TIF_SIGPENDING_MASK);
    count = 100;
    // Only 10 bytes are left below 1000, so the count is cut from 100 to 10 and the call succeeds.
    EXPECT_EQ(write_limit_checks(&f, 990, &count), 0);
    EXPECT_EQ(count, 10);
    // Restored first, or the limit of 1000 would answer for the large positions below.
    t->signal->rlim[1] = saved;
    // Without the large-file flag the limit is 2^31 - 1.
    f.f_oflags = 0;
    count = 100;
    EXPECT_EQ(write_limit_checks(&f, 0x7fffffff, &count), -EFBIG);
    count = 100;
    EXPECT_EQ(write_limit_checks(&f, 0x7fffffff - 10, &count), 0);
    EXPECT_EQ(count, 10);
    // The 2^31 - 1 limit refuses with the error alone and raises no signal.
    EXPECT_FALSE(t->pending.signal & sigmask64(25));
}

TEST_F(SeekFile, per_call_flags_map_onto_the_control_block)
{
    kiocb iocb;
    f.f_oflags = open_append;
    kiocb_init_sync(&iocb, &f);
    EXPECT_EQ(iocb.ki_flags, iocb_append);
    // One sync flag sets two bits in the control block, and the append bit from the file's flags
    // is kept.
    EXPECT_EQ(kiocb_set_rw_flags(&iocb, rw_sync | rw_high_priority), 0);
    EXPECT_EQ(iocb.ki_flags, iocb_append | iocb_sync | iocb_data_sync | iocb_high_priority);
    EXPECT_EQ(kiocb_set_rw_flags(&iocb, 0x20), -EOPNOTSUPP);
    EXPECT_EQ(kiocb_set_rw_flags(&iocb, rw_nowait), -EOPNOTSUPP); // the file cannot
    f.f_modebits |= fm_nowait;
    EXPECT_EQ(kiocb_set_rw_flags(&iocb, rw_nowait), 0);
    // An accepted nowait request sets the no-I/O bit too.
    EXPECT_TRUE(iocb.ki_flags & iocb_no_io);
}

} // namespace
