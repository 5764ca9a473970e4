// Descriptor reservation and growth on a fixture table.
#include <gtest/gtest.h>
#include <cerrno>
#include "seam/host_names.h"
#include <morvu/fdtable.h>
#include <morvu/file.h>

namespace {

struct FdTable : ::testing::Test {
    files_table t;
    int saved_nr_open = sysctl_nr_open;
    void SetUp() override { files_table_init(&t); }
    void TearDown() override
    {
        files_table_free_array(&t);
        sysctl_nr_open = saved_nr_open;
    }
    void reserve_up_to(int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(fd_alloc_in_table(&t, 0, 1u << 20, 0), i);
    }
};

TEST_F(FdTable, grows_from_32_to_256_then_512_keeping_bits)
{
    reserve_up_to(32);
    EXPECT_EQ(t.fdt->capacity, 32u);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 1u << 20, open_cloexec), 32);
    EXPECT_EQ(t.fdt->capacity, 256u);
    EXPECT_TRUE(fd_is_open(t.fdt, 5));
    EXPECT_TRUE(t.fdt->close_on_exec[1] & 1u);
    EXPECT_FALSE(t.fdt->close_on_exec[0]);
    for (int i = 33; i < 256; i++)
        ASSERT_EQ(fd_alloc_in_table(&t, 0, 1u << 20, 0), i);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 1u << 20, 0), 256);
    EXPECT_EQ(t.fdt->capacity, 512u);
    EXPECT_TRUE(fd_is_open(t.fdt, 255));
}

TEST_F(FdTable, lowest_free_descriptor_is_reused_and_limit_holds)
{
    reserve_up_to(40);
    fd_put_in_table(&t, 7);
    fd_put_in_table(&t, 3);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 100, 0), 3);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 100, 0), 7);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 100, 0), 40);
    EXPECT_EQ(fd_alloc_in_table(&t, 50, 100, 0), 50);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 100, 0), 41);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 42, 0), -EMFILE);
}

TEST_F(FdTable, nr_open_caps_growth_at_its_rounded_value)
{
    sysctl_nr_open = 100;
    reserve_up_to(128);
    EXPECT_EQ(t.fdt->capacity, 128u);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 1u << 20, 0), -EMFILE);
    EXPECT_EQ(t.fdt->capacity, 128u);
}

TEST_F(FdTable, install_lookup_and_take)
{
    file *dummy = reinterpret_cast<file *>(0x1000);
    int fd = fd_alloc_in_table(&t, 0, 64, 0);
    ASSERT_EQ(fd, 0);
    EXPECT_EQ(fd_lookup_in_table(&t, 0), nullptr); // reserved, not installed
    fd_install_in_table(&t, 0, dummy);
    EXPECT_EQ(fd_lookup_in_table(&t, 0), dummy);
    EXPECT_EQ(fd_lookup_in_table(&t, 1u << 30), nullptr);
    EXPECT_EQ(fd_take_from_table(&t, 0), dummy);
    EXPECT_FALSE(fd_is_open(t.fdt, 0));
    EXPECT_EQ(fd_take_from_table(&t, 0), nullptr);
    EXPECT_EQ(fd_alloc_in_table(&t, 0, 64, 0), 0);
}

// The first candidate taken at once and the searched one leave the same
// table: the close-on-exec bit as asked (a stale one cleared), the next
// candidate, and a stale pointer in the slot warned about and cleared.
TEST_F(FdTable, first_free_and_searched_descriptors_leave_the_same_state)
{
    file *stale = reinterpret_cast<file *>(0x2000);
    struct step {
        unsigned start, limit, flags;
        bool stale_slot;
        int fd;
        unsigned next_fd;
    };
    static const step steps[] = {
        {0, 64, open_cloexec, false, 3, 4}, // first candidate
        {0, 64, 0, true, 4, 5},             // first candidate, stale slot
        {0, 5, 0, false, -EMFILE, 5},       // at the limit: nothing changes
        {10, 64, open_cloexec, true, 10, 5}, // above the next candidate
        {0, 64, 0, false, 5, 6},
        {10, 64, 0, true, 11, 6}, // 10 taken: searched, stale slot
    };
    reserve_up_to(3);
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const step &s = steps[i];
        SCOPED_TRACE(i);
        const unsigned want = s.fd >= 0 ? (unsigned)s.fd : t.next_fd;
        // A stale close-on-exec bit, and maybe a stale pointer, at the slot.
        t.fdt->close_on_exec[want / 32] |= 1u << (want % 32);
        if (s.stale_slot)
            t.fdt->fd[want] = stale;
        EXPECT_EQ(fd_alloc_in_table(&t, s.start, s.limit, s.flags), s.fd);
        EXPECT_EQ(t.next_fd, s.next_fd);
        if (s.fd < 0) {
            EXPECT_FALSE(fd_is_open(t.fdt, want));
            t.fdt->close_on_exec[want / 32] &= ~(1u << (want % 32));
            continue;
        }
        EXPECT_TRUE(fd_is_open(t.fdt, want));
        EXPECT_EQ((t.fdt->close_on_exec[want / 32] >> (want % 32)) & 1u, s.flags & open_cloexec ? 1u : 0u);
        EXPECT_EQ(t.fdt->fd[want], nullptr);
    }
}

} // namespace
