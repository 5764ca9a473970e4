// Command strings to word vectors.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/parser.h>
#include <morvu/gfp.h>

TEST(argv_split, splits_on_white_space)
{
    int argc = -1;
    // Blanks at either end or in a row produce no empty words, and a null pointer closes the
    // vector.
    char **argv = argv_split(GFP_KERNEL, "  ls   -l ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "ls");
    EXPECT_STREQ(argv[1], "-l");
    EXPECT_EQ(argv[2], nullptr);
    argv_free(argv);

    // No words still means a real vector, which has to be freed; null is the sign of failure.
    argv = argv_split(GFP_KERNEL, "", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);

    argv = argv_split(GFP_KERNEL, "/sbin/init\tfirst\nsecond", nullptr);
    ASSERT_NE(argv, nullptr);
    EXPECT_STREQ(argv[2], "second");
    argv_free(argv);
}

TEST(argv_split, allocation_failure_frees_everything)
{
    long before = seam_live_objects();
    // With n = 1 the first allocation succeeds and the next fails, so the first must be given
    // back.
    for (long n : {0L, 1L}) {
        seam_fail_allocations_after(n);
        EXPECT_EQ(argv_split(GFP_KERNEL, "a b", nullptr), nullptr);
        seam_fail_allocations_after(-1);
        EXPECT_EQ(seam_live_objects(), before);
    }
    argv_free(nullptr);
}
