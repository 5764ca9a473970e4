// Numeric attribute files and the mount call's option copy over host
// "user" memory.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#undef EDEADLOCK
#include <morvu/string.h>
#include <morvu/fs.h>
#include <morvu/mount.h>
#include <morvu/err.h>
#include <morvu/slab.h>
#include "seam/seam_uaccess.h"

namespace {

// Checks numeric attribute files and the copying of mount options, with host memory in the place
// of user memory. The attribute callbacks read and set this one value, which SetUp resets to 7, so
// a write is judged by what it leaves here.
u64 stored;
int attr_get(void *, u64 *v)
{
    *v = stored;
    return 0;
}
int attr_set(void *, u64 v)
{
    stored = v;
    return 0;
}

struct AttrFile : ::testing::Test {
    inode in{};
    file f{};
    void SetUp() override
    {
        stored = 7;
        ASSERT_EQ(simple_attr_open(&in, &f, attr_get, attr_set, "%llu\n"), 0);
    }
    void TearDown() override { EXPECT_EQ(simple_attr_release(&in, &f), 0); }
    ssize_t write(const char *s)
    {
        loff_t pos = 0;
        return simple_attr_write(&f, s, strlen(s), &pos);
    }
};

TEST_F(AttrFile, parses_in_any_base_and_refuses_trailing_text)
{
    // Rows share one open file and run in order, so a refused row expects the value its
    // predecessor left.
    struct {
        const char *in;
        ssize_t result;
        u64 value;
    } rows[] = {
        {"12abc", -EINVAL, 7},
        {"0x10", 4, 16},
        {"010", 3, 8},
        {"42\n", 3, 42},
        {"99999999999999999999999", -ERANGE, 42},
        // Longer than the 23-byte buffer: refused, nothing stored.
        {"000000000000000000000001", -EINVAL, 42},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(write(r.in), r.result) << r.in;
        EXPECT_EQ(stored, r.value) << r.in;
    }
}

TEST_F(AttrFile, a_read_in_two_parts_reuses_the_formatted_text)
{
    stored = 12345;
    char buf[8] = {};
    loff_t pos = 0;
    EXPECT_EQ(simple_attr_read(&f, buf, 3, &pos), 3);
    stored = 99;
    // The position is 3, so the rest of the first text, "45\n", is returned and 99 goes unseen.
    EXPECT_EQ(simple_attr_read(&f, buf + 3, 5, &pos), 3);
    EXPECT_STREQ(buf, "12345\n");
}

TEST(MountOptions, a_copy_stopping_at_a_fault_keeps_what_was_readable)
{
    EXPECT_EQ(mount_copy_options(nullptr), nullptr);
    static char page[8192];
    memset(page, 'x', sizeof(page));
    // Bytes 0 to 99 stay readable. A copy starting at byte 100 gets nothing and fails.
    seam_set_user_fault_range(page + 100, 4096);
    void *copy = mount_copy_options(page);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_EQ(static_cast<char *>(copy)[99], 'x');
    kfree(copy);
    EXPECT_EQ(mount_copy_options(page + 100), ERR_PTR(-EFAULT));
    // The range outlives the test unless cleared.
    seam_set_user_fault_range(nullptr, 0);
}

} // namespace
