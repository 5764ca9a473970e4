// Supplementary groups on the host: sorted storage, binary search, and the
// two calls' size and mapping rules.
#include <vector>
#include "cred_fixture.h"
#include <morvu/errno.h>

namespace {

using GroupsTest = CredTaskTest;

TEST_F(GroupsTest, setgroups_stores_a_sorted_list_that_every_search_finds)
{
    // 0xfffffff0 is above INT_MAX, so sorting or searching by signed value would put it first
    // instead of in out[5].
    const kgid_t given[] = {50, 3, 0xfffffff0u, 7, 3000, 1};
    ASSERT_EQ(setgroups_syscall(6, given), 0);
    const group_list *g = current_cred()->groups;
    ASSERT_EQ(g->ngroups, 6);
    for (int i = 1; i < g->ngroups; i++)
        EXPECT_LT(g->gid[i - 1], g->gid[i]);
    for (kgid_t gid : given)
        EXPECT_TRUE(in_group_p(gid)) << gid;
    // The misses fall between stored neighbours (2 between 1 and 3), just past 7, just below 3000
    // and above the largest entry.
    for (kgid_t gid : {2u, 8u, 2999u, 0xffffffffu})
        EXPECT_FALSE(group_list_contains(g, gid)) << gid;
    EXPECT_FALSE(group_list_contains(nullptr, 1));
    EXPECT_FALSE(group_list_contains(&empty_group_list, 1));

    kgid_t out[8] = {};
    // Size 0 asks only for the count. Size 5 is too small for six groups, while 8 is enough and
    // still returns 6.
    EXPECT_EQ(getgroups_syscall(0, out), 6);
    EXPECT_EQ(getgroups_syscall(5, out), -EINVAL);
    EXPECT_EQ(getgroups_syscall(-1, out), -EINVAL);
    EXPECT_EQ(getgroups_syscall(8, out), 6);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[5], 0xfffffff0u);
}

TEST_F(GroupsTest, setgroups_sizes_privilege_and_unmapped_ids)
{
    // Equal gids are not merged: 65536 copies of 5 give ngroups 65536. The extra element backs the
    // refused count of 65537.
    std::vector<kgid_t> many(65537, 5);
    EXPECT_EQ(setgroups_syscall(65536, many.data()), 0);
    EXPECT_EQ(current_cred()->groups->ngroups, 65536);
    EXPECT_EQ(setgroups_syscall(65537, many.data()), -EINVAL);
    EXPECT_EQ(setgroups_syscall(-1, many.data()), -EINVAL);
    const kgid_t bad[] = {4, 0xffffffffu};
    const group_list *before = current_cred()->groups;
    EXPECT_EQ(setgroups_syscall(2, bad), -EINVAL);
    EXPECT_EQ(current_cred()->groups, before);
    seam_capable = false;
    // A count of 1 covers only the valid gid 4, so the missing privilege alone decides the result.
    EXPECT_EQ(setgroups_syscall(1, bad), -EPERM);
}

} // namespace
