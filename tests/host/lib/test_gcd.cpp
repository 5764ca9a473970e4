// Greatest common divisor and least common multiple.
#include <gtest/gtest.h>
#include <numeric>
#include "seam/host_names.h"
#include <morvu/math.h>

// Checks zero arguments and small known pairs, then compares gcd with the standard library.
TEST(gcd, documented_cases_and_the_standard_library)
{
    EXPECT_EQ(gcd(0, 12), 12u);
    EXPECT_EQ(gcd(12, 0), 12u);
    EXPECT_EQ(gcd(0, 0), 0u);
    EXPECT_EQ(gcd(12, 18), 6u);
    EXPECT_EQ(gcd(7, 1), 1u);
    EXPECT_EQ(gcd(1024, 4096), 1024u);
    EXPECT_EQ(lcm(4, 6), 12u);
    EXPECT_EQ(lcm(0, 6), 0u);
    // A zero argument yields the other one, where lcm gives 0.
    EXPECT_EQ(lcm_not_zero(0, 5), 5u);
    EXPECT_EQ(lcm_not_zero(5, 0), 5u);
    EXPECT_EQ(lcm_not_zero(3, 4), 12u);
    // Starting at 0 puts the zero pairs into the comparison as well.
    for (unsigned long a = 0; a < 300; a++)
        for (unsigned long b = 0; b < 300; b++)
            ASSERT_EQ(gcd(a, b), std::gcd(a, b)) << a << "," << b;
}
