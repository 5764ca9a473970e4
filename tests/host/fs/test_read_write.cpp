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
        f.f_offset = 40;
        EXPECT_EQ(generic_file_llseek_size(&f, c.offset, c.whence, c.maxsize, 100), c.want)
            << c.offset << " from " << c.whence;
        EXPECT_EQ(f.f_offset, c.pos_after) << c.offset << " from " << c.whence;
    }
}

TEST_F(SeekFile, position_queries_keep_the_version_and_moves_clear_it)
{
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
    EXPECT_EQ(fixed_size_llseek(&f, -5, seek_end, 50), 45);
    EXPECT_EQ(fixed_size_llseek(&f, 51, seek_set, 50), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek(&f, 0, seek_end), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek_size(&f, 9, seek_set, 8), -EINVAL);
    EXPECT_EQ(noop_llseek(&f, 99, seek_set), 45);
    EXPECT_EQ(no_llseek(&f, 0, seek_set), -ESPIPE);
    f.f_modebits &= ~fm_seek;
    EXPECT_EQ(vfs_llseek(&f, 0, seek_set), -ESPIPE);
}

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
    me->files = files_struct_dup(&empty, 0, &err);
    ASSERT_NE(me->files, nullptr);
    file *f = file_alloc(0, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    f->f_ops = &huge_ops;
    f->f_modebits |= fm_seek;
    f->f_offset = 12;
    int fd = get_unused_fd_flags(0);
    fd_install((unsigned)fd, f);
    EXPECT_EQ(lseek_syscall((unsigned)fd, 0, seek_end), -EOVERFLOW);
    EXPECT_EQ(f->f_offset, 12);
    EXPECT_EQ(lseek_syscall((unsigned)fd, 100, seek_set), 100);
    EXPECT_EQ(lseek_syscall((unsigned)fd, 0, 5), -EINVAL);
    EXPECT_EQ(lseek_syscall(99, 0, seek_set), -EBADF);
    files_struct_put(me->files);
    me->files = saved;
    flush_delayed_fput();
}

} // namespace
