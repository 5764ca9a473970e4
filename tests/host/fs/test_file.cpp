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

} // namespace
