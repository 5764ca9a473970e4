// The sort and de-duplication of v1 pid lists.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include <morvu/cgroup.h>

namespace {

// Sorts a copy of each list in place and cuts it to the returned count: {9, 2, 9, 4, 2, 1, 4} must
// return 4 and leave {1, 2, 4, 9} in front.
TEST(CgroupV1Files, pid_lists_sorted_and_unique)
{
    struct Case {
        std::vector<int> in, out;
    } cases[] = {
        {{}, {}},
        {{7}, {7}},
        {{3, 1, 2}, {1, 2, 3}},
        {{5, 5, 5}, {5}},
        {{9, 2, 9, 4, 2, 1, 4}, {1, 2, 4, 9}},
        {{2147483647, 1, 2147483647, 300}, {1, 300, 2147483647}},
    };
    for (auto &k : cases) {
        std::vector<int> v = k.in;
        int n = cgroup_pid_array_sort_unique(v.data(), static_cast<int>(v.size()));
        v.resize(static_cast<size_t>(n));
        EXPECT_EQ(v, k.out);
    }
}

} // namespace
