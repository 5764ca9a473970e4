// Allocate-and-format.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>

TEST(kasprintf, allocates_exactly_the_text)
{
    char *p = kasprintf(GFP_KERNEL, "%s-%d", "eth", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "eth-0");
    EXPECT_EQ(ksize(p) >= 6, true);
    kfree(p);
    seam_fail_allocations_after(0);
    EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
    seam_fail_allocations_after(-1);
    p = kasprintf(GFP_KERNEL, "%s", "");
    EXPECT_STREQ(p, "");
    kfree(p);
}
