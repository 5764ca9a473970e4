// Kernfs attribute files through their file operations: write and read
// lengths, atomic writes, preallocated buffers and the open permission check.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/seq_file.h>
#include "kernel/ktest_sysfs.h"

namespace {
// Opens kernfs files through the sysfs test helpers and checks how much of each request reaches
// the owner's callbacks. rec_read and rec_write note lengths, text and the write count in the
// shared last, which SetUp clears before each test. Three operations tables use these same
// callbacks and differ in atomic length and preallocation, so differing results come from the
// table. The fixture's hierarchy checks permissions at open; the last test makes one that does
// not.
struct seen {
    size_t read_len;
    size_t write_len;
    std::string written;
    int writes;
};
seen last;

// Fills the whole length it is offered, so a short result shows a limit set before the callback
// and not a lack of data.
ssize_t rec_read(kernfs_open_handle *, char *buf, size_t len, loff_t)
{
    last.read_len = len;
    memset(buf, 'r', len);
    return (ssize_t)len;
}

ssize_t rec_write(kernfs_open_handle *, char *buf, size_t len, loff_t)
{
    last.write_len = len;
    // Takes one byte beyond the data to capture the terminator, so the buffer passed in must have
    // len + 1 readable bytes.
    last.written.assign(buf, len + 1);
    last.writes++;
    return (ssize_t)len;
}

constexpr kernfs_file_ops plain_ops = {.read = rec_read, .write = rec_write};
constexpr kernfs_file_ops atomic_ops = {.read = rec_read, .atomic_write_len = 64, .write = rec_write};
constexpr kernfs_file_ops short_prealloc_ops = {
    .read = rec_read, .atomic_write_len = 8, .prealloc = true, .write = rec_write};
int seq_one(seq_file *sf, void *)
{
    seq_puts(sf, "one\n");
    return 0;
}
// Combines seq_show with prealloc, a pair that the open must refuse.
constexpr kernfs_file_ops bad_prealloc_ops = {.seq_show = seq_one, .prealloc = true};

struct kernfs_files : ::testing::Test {
    kernfs_hierarchy *root = nullptr;
    void SetUp() override
    {
        last = {};
        root = kernfs_root_create(nullptr, KHIER_OPEN_PERM_CHECK, nullptr);
        ASSERT_FALSE(IS_ERR(root));
    }
    void TearDown() override { kernfs_root_destroy(root); }
    kernfs_node *file(const char *name, const kernfs_file_ops *ops, umode_t mode = 0644)
    {
        kernfs_node *kn = kernfs_file_create(root->root_node, name, mode, 0, 0, 4096, ops, nullptr, nullptr);
        EXPECT_FALSE(IS_ERR(kn));
        return kn;
    }
};
constexpr u32 rw = fm_read | fm_write | fm_can_read | fm_can_write;
} // namespace

TEST_F(kernfs_files, reads_and_writes_move_at_most_a_page)
{
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(file("f", &plain_ops), rw, &tf), 0);
    std::string buf(10000, '\0');
    EXPECT_EQ(sysfs_test_file_read(&tf, buf.data(), buf.size()), 4096);
    EXPECT_EQ(tf.f->f_offset, 4096);
    // Reads and writes share this offset. Without the rewind the write would start at 4096, and
    // the check for 4096 afterwards would not hold.
    tf.f->f_offset = 0;
    std::string big(5000, 'w');
    // With no atomic length set, 5000 bytes are cut to one page and reported as a short write
    // instead of an error.
    EXPECT_EQ(sysfs_test_file_write(&tf, big.data(), big.size()), 4096);
    EXPECT_EQ(last.write_len, 4096u);
    EXPECT_EQ(last.written.back(), '\0') << "the owner's copy ends in a NUL";
    EXPECT_EQ(tf.f->f_offset, 4096);
    sysfs_test_close(&tf);
}

TEST_F(kernfs_files, atomic_writes_are_whole_or_refused)
{
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(file("f", &atomic_ops), rw, &tf), 0);
    std::string w(65, 'a');
    // One byte over the limit of 64 is refused before the callback runs, so the write count stays
    // 0. Exactly 64 bytes then arrive in one call.
    EXPECT_EQ(sysfs_test_file_write(&tf, w.data(), 65), -E2BIG);
    EXPECT_EQ(last.writes, 0);
    EXPECT_EQ(sysfs_test_file_write(&tf, w.data(), 64), 64);
    EXPECT_EQ(last.write_len, 64u);
    sysfs_test_close(&tf);
}

TEST_F(kernfs_files, a_short_preallocated_buffer_caps_the_read)
{
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(file("f", &short_prealloc_ops), rw, &tf), 0);
    char buf[100];
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, sizeof(buf)), 8) << "the buffer holds 8 bytes and a NUL";
    EXPECT_EQ(last.read_len, 8u);
    sysfs_test_close(&tf);
}

TEST_F(kernfs_files, opens_are_checked_against_mode_and_operations)
{
    // The mode must allow the direction asked for: 0444 has no write bit and 0200 no read bit,
    // although plain_ops has both callbacks. In the last row the mode does permit reading, so
    // -EINVAL comes from the operations table.
    struct {
        const char *name;
        const kernfs_file_ops *ops;
        umode_t mode;
        u32 modebits;
        int result;
    } cases[] = {
        {"ro_for_write", &plain_ops, 0444, fm_write | fm_can_write, -EACCES},
        {"ro_for_read", &plain_ops, 0444, fm_read | fm_can_read, 0},
        {"wo_for_read", &plain_ops, 0200, fm_read | fm_can_read, -EACCES},
        {"prealloc_with_seq_show", &bad_prealloc_ops, 0444, fm_read | fm_can_read, -EINVAL},
    };
    for (auto &c : cases) {
        sysfs_test_file tf;
        EXPECT_EQ(sysfs_test_open(file(c.name, c.ops, c.mode), c.modebits, &tf), c.result) << c.name;
        // A refused open leaves nothing to close.
        if (!c.result)
            sysfs_test_close(&tf);
    }
}

TEST_F(kernfs_files, an_empty_operations_table_refuses_reads_and_writes)
{
    static constexpr kernfs_file_ops none = {};
    // Without KHIER_OPEN_PERM_CHECK the open succeeds despite the empty table, so the refusal has
    // to come from the read and write calls themselves.
    kernfs_hierarchy *open_root = kernfs_root_create(nullptr, 0, nullptr);
    ASSERT_FALSE(IS_ERR(open_root));
    kernfs_node *kn = kernfs_file_create(open_root->root_node, "f", 0644, 0, 0, 0, &none, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(kn));
    sysfs_test_file tf;
    ASSERT_EQ(sysfs_test_open(kn, rw, &tf), 0) << "no permission check in this hierarchy";
    char buf[8];
    EXPECT_EQ(sysfs_test_file_read(&tf, buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(sysfs_test_file_write(&tf, "x", 1), -EINVAL);
    sysfs_test_close(&tf);
    // TearDown destroys just the fixture's root, so this one goes here, after its file is closed.
    kernfs_root_destroy(open_root);
}
