#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "support/pa_fixture.h"
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/vmalloc.h>
#include <morvu/vm_standin.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include "seam/seam.h"
#include "seam/seam_pools.h"

namespace {

const char image_string[] = "in the image";

class MmUtil : public ::testing::Test {
protected:
    void SetUp() override { mem.setup(16); }
    void TearDown() override
    {
        seam_fail_allocations_after(-1);
        seam_fail_pages_after(-1);
        seam_set_user_fault(nullptr);
        seam_set_rodata(nullptr, 0);
    }
    pa_memory mem; // vmalloc's pages
};

TEST_F(MmUtil, kstrdup_const_shares_read_only_strings)
{
    seam_set_rodata(image_string, sizeof(image_string));
    long live = seam_live_objects();
    const char *same = kstrdup_const(image_string, GFP_KERNEL);
    EXPECT_EQ(same, image_string);
    kfree_const(same);
    EXPECT_EQ(seam_live_objects(), live);

    char heap[] = "on the stack";
    const char *copy = kstrdup_const(heap, GFP_KERNEL);
    ASSERT_NE(copy, heap);
    EXPECT_STREQ(copy, heap);
    EXPECT_EQ(seam_live_objects(), live + 1);
    kfree_const(copy);
    EXPECT_EQ(seam_live_objects(), live);
}

TEST_F(MmUtil, duplication_helpers)
{
    EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
    EXPECT_EQ(kstrndup(nullptr, 4, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmemdup_nul(nullptr, 4, GFP_KERNEL), nullptr);

    char *s = kstrndup("abcdef", 3, GFP_KERNEL);
    EXPECT_STREQ(s, "abc");
    kfree(s);
    s = kmemdup_nul("xy\0z", 4, GFP_KERNEL);
    EXPECT_EQ(memcmp(s, "xy\0z\0", 5), 0);
    kfree(s);
    s = kstrdup("hello", GFP_KERNEL);
    EXPECT_STREQ(s, "hello");
    kfree(s);
    auto *m = static_cast<char *>(kmemdup("123", 3, GFP_KERNEL));
    EXPECT_EQ(memcmp(m, "123", 3), 0);
    kfree(m);

    seam_fail_allocations_after(0);
    EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
    EXPECT_EQ(kmemdup("x", 1, GFP_KERNEL), nullptr);
}

TEST_F(MmUtil, kvmalloc_falls_back_only_for_large_blocking_requests)
{
    struct kv_case {
        size_t size;
        gfp_t gfp;
        bool vmalloc_expected;
    };
    const kv_case cases[] = {
        {4096, GFP_KERNEL, false},
        {8192, GFP_NOFS, false},
        {65536, GFP_KERNEL, true},
        {65536, GFP_ATOMIC, false},
    };
    long pages = pa_pages_in_use();
    for (const kv_case &c : cases) {
        seam_fail_allocations_after(0); // the size classes have nothing
        void *p = kvmalloc_node(c.size, c.gfp, NUMA_NO_NODE);
        seam_fail_allocations_after(-1);
        if (c.vmalloc_expected) {
            ASSERT_NE(p, nullptr) << c.size;
            EXPECT_TRUE(is_vmalloc_addr(p));
            memset(p, 1, c.size);
        } else {
            EXPECT_EQ(p, nullptr) << c.size << " " << c.gfp;
        }
        kvfree(p);
    }
    EXPECT_EQ(pa_pages_in_use(), pages);

    // With the size classes working nothing goes to vmalloc.
    void *p = kvmalloc(65536, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(is_vmalloc_addr(p));
    kvfree(p);
}

TEST_F(MmUtil, kvrealloc_copies_and_keeps_old_memory_on_failure)
{
    auto *p = static_cast<char *>(kvmalloc(16, GFP_KERNEL));
    memcpy(p, "0123456789abcdef", 16);
    EXPECT_EQ(kvrealloc(p, 16, 8, GFP_KERNEL), p);
    seam_fail_allocations_after(0);
    EXPECT_EQ(kvrealloc(p, 16, 32, GFP_KERNEL), nullptr);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(p[15], 'f');
    auto *q = static_cast<char *>(kvrealloc(p, 16, 32, GFP_KERNEL));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
    kvfree_sensitive(q, 32);
    kvfree_sensitive(ZERO_SIZE_PTR, 32);
}

TEST_F(MmUtil, vmalloc_array_rejects_overflow)
{
    EXPECT_EQ(vmalloc_array(0x10000, 0x10000), nullptr);
    EXPECT_EQ(vcalloc(0x80000000u, 2), nullptr);
    auto *p = static_cast<unsigned char *>(vcalloc(100, 40));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(p[i], 0);
    vfree(p);
}

TEST_F(MmUtil, user_copies_report_faults_and_free_the_buffer)
{
    char src[32] = "user data";
    long live = seam_live_objects();

    void *p = memdup_user(src, 10);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_STREQ(static_cast<char *>(p), "user data");
    kfree(p);

    seam_set_user_fault(src + 4);
    EXPECT_EQ(PTR_ERR(memdup_user(src, 10)), -EFAULT);
    EXPECT_EQ(PTR_ERR(vmemdup_user(src, 10)), -EFAULT);
    EXPECT_EQ(PTR_ERR(memdup_user_nul(src, 10)), -EFAULT);
    EXPECT_EQ(PTR_ERR(strndup_user(src, 10)), -EFAULT);
    EXPECT_EQ(seam_live_objects(), live);
    seam_set_user_fault(nullptr);

    seam_fail_allocations_after(0);
    EXPECT_EQ(PTR_ERR(memdup_user(src, 10)), -ENOMEM);
    seam_fail_allocations_after(-1);

    char *s = memdup_user_nul(src, 4);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "user");
    kfree(s);
}

TEST_F(MmUtil, strndup_user_counts_the_terminator)
{
    const char abc[] = "abc";
    EXPECT_EQ(PTR_ERR(strndup_user(abc, 3)), -EINVAL);
    char *s = strndup_user(abc, 4);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "abc");
    kfree(s);
}

TEST(VmaList, link_and_unlink_keep_both_directions)
{
    mm_struct mm = {};
    vm_area_struct a = {0x1000, 0x2000, nullptr, nullptr, &mm};
    vm_area_struct b = {0x3000, 0x4000, nullptr, nullptr, &mm};
    vm_area_struct c = {0x5000, 0x6000, nullptr, nullptr, &mm};
    vma_list_link(&mm, &c, nullptr);
    vma_list_link(&mm, &a, nullptr); // new head
    vma_list_link(&mm, &b, &a);      // between
    EXPECT_EQ(mm.mmap, &a);
    EXPECT_EQ(a.vm_next, &b);
    EXPECT_EQ(b.vm_next, &c);
    EXPECT_EQ(c.vm_next, nullptr);
    EXPECT_EQ(c.vm_prev, &b);
    EXPECT_EQ(b.vm_prev, &a);
    EXPECT_EQ(a.vm_prev, nullptr);

    vma_list_unlink(&mm, &a); // the head moves
    EXPECT_EQ(mm.mmap, &b);
    EXPECT_EQ(b.vm_prev, nullptr);
    vma_list_unlink(&mm, &c);
    EXPECT_EQ(b.vm_next, nullptr);
    vma_list_unlink(&mm, &b);
    EXPECT_EQ(mm.mmap, nullptr);
}

class Overcommit : public ::testing::Test {
protected:
    void SetUp() override
    {
        vm_committed_pages = 0;
        saved_totalram_ = _totalram_pages;
        _totalram_pages = 32768;
        total_swap_pages = 0;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
    }
    void TearDown() override
    {
        sysctl_overcommit_memory = OVERCOMMIT_GUESS;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
        vm_committed_pages = 0;
        _totalram_pages = saved_totalram_;
    }
    unsigned long saved_totalram_ = 0;
};

TEST_F(Overcommit, never_policy_keeps_within_the_limit)
{
    sysctl_overcommit_memory = OVERCOMMIT_NEVER;
    EXPECT_EQ(overcommit_limit_pages(), 16384u);
    // Without the admin capability 8192 KB (2048 pages) stay in reserve.
    EXPECT_EQ(vm_commit_check(nullptr, 14335, false), 0);
    EXPECT_EQ(vm_commit_check(nullptr, 1, false), -ENOMEM);
    EXPECT_EQ(vm_committed_pages, 14335);
    EXPECT_EQ(vm_commit_check(nullptr, 1, true), 0);

    // A user's address space keeps min(user reserve, total_vm / 32) back.
    vm_committed_pages = 0;
    mm_struct mm = {3200, 0, nullptr};
    EXPECT_EQ(vm_commit_check(&mm, 16283, true), 0);
    EXPECT_EQ(vm_commit_check(&mm, 1, true), -ENOMEM);
    EXPECT_EQ(vm_memory_committed(), 16283u);

    sysctl_overcommit_kbytes = 40000;
    EXPECT_EQ(overcommit_limit_pages(), 10000u);
    total_swap_pages = 100;
    EXPECT_EQ(overcommit_limit_pages(), 10100u);
}

TEST_F(Overcommit, guess_and_always_policies)
{
    EXPECT_EQ(vm_commit_check(nullptr, 32768, false), 0);
    EXPECT_EQ(vm_commit_check(nullptr, 32769, false), -ENOMEM);
    EXPECT_EQ(vm_committed_pages, 32768);
    vm_committed_pages = 0;
    EXPECT_EQ(vm_commit_check(nullptr, -1, false), -ENOMEM); // unsigned compare

    vm_committed_pages = 0;
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    EXPECT_EQ(vm_commit_check(nullptr, 1 << 30, false), 0);
    EXPECT_EQ(vm_committed_pages, 1 << 30);
}

} // namespace
