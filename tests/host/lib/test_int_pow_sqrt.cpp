// Integer powers and square roots.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include "seam/host_names.h"
#include <morvu/math.h>

// Tests powers and roots at known values and at the limits of their types, then checks
// pseudo-random roots against the definition of a floor.
TEST(int_pow_sqrt, documented_cases)
{
    EXPECT_EQ(int_pow(3, 0), 1u);
    EXPECT_EQ(int_pow(0, 0), 1u);
    // 2^64 wraps to 0 in 64 bits.
    EXPECT_EQ(int_pow(2, 64), 0u);
    EXPECT_EQ(int_pow(3, 40), 12157665459056928801ull);
    EXPECT_EQ(int_pow(10, 19), 10000000000000000000ull);
    EXPECT_EQ(int_sqrt(0), 0u);
    EXPECT_EQ(int_sqrt(1), 1u);
    EXPECT_EQ(int_sqrt(15), 3u);
    EXPECT_EQ(int_sqrt(16), 4u);
    EXPECT_EQ(int_sqrt64(1ull << 62), 1u << 31);
    EXPECT_EQ(int_sqrt64(~0ull), 0xffffffffu);
    EXPECT_EQ(int_sqrt(0xffffffffu), 0xffffu);
}

TEST(int_pow_sqrt, roots_are_floors)
{
    uint64_t s = 12345;
    for (int i = 0; i < 200000; i++) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The varying shift spreads the inputs over large and small magnitudes.
        uint64_t x = s >> (s % 64);
        uint64_t r = int_sqrt64(x);
        ASSERT_LE(r * r, x) << x;
        // For r = 0xffffffff the next square is 2^64, which would wrap to 0 and fail the
        // comparison.
        if (r < 0xffffffffu) {
            ASSERT_GT((r + 1) * (r + 1), x) << x;
        }
        uint32_t x32 = (uint32_t)x;
        // Held in 64 bits so that 0x10000 squared does not wrap.
        uint64_t r32 = int_sqrt(x32);
        ASSERT_LE(r32 * r32, x32);
        ASSERT_GT((r32 + 1) * (r32 + 1), x32);
    }
}
