// 64-bit division helpers against the host compiler's own division.
#include <gtest/gtest.h>
#include <cstdint>
#include "seam/host_names.h"
#include <morvu/math64.h>

namespace {
// Feeds the 64-bit division helpers with fixed cases and pseudo-random operands, and takes the
// compiler's own operators as the reference. The generator starts from a fixed non-zero state, so
// each run sees the same operands. Zero divisors are replaced before use, and the product tests
// stay with inputs whose exact quotient can be known in 64 bits.
struct xorshift {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Values of every width, so both 32-bit fast paths and the wide paths run.
    uint64_t any() { return next() >> (next() % 64); }
};
} // namespace

TEST(div64, documented_cases)
{
    s32 rem;
    // Division truncates toward zero and the remainder takes the dividend's sign: -7 = 2 x -3 - 1.
    EXPECT_EQ(div_s64_rem(-7, 2, &rem), -3);
    EXPECT_EQ(rem, -1);
    EXPECT_EQ(div_s64_rem(7, -2, &rem), -3);
    EXPECT_EQ(rem, 1);
    EXPECT_EQ(div_s64_rem(-7, -2, &rem), 3);
    EXPECT_EQ(rem, -1);
    EXPECT_EQ(div_s64_rem(INT64_MIN, 1, &rem), INT64_MIN);
    // (2^32 - 1)(2^32 + 1) is 2^64 - 1, so the quotient is exact.
    EXPECT_EQ(div64_u64(~0ull, (1ull << 32) + 1), 0xffffffffull);
    EXPECT_EQ(mul_u64_u64_div_u64(1ull << 40, 1ull << 40, 1ull << 20), 1ull << 60);
    EXPECT_EQ(mul_u64_u64_div_u64(0, ~0ull, 3), 0u);
    EXPECT_EQ(div64_s64(INT64_MIN, -1 - INT64_MAX), 1);
    EXPECT_EQ(div64_s64(-9, 4), -2);
    u64 r;
    EXPECT_EQ(iter_div_u64_rem(1000000007ull, 1000000000u, &r), 1u);
    EXPECT_EQ(r, 7u);
}

TEST(div64, random_operands_match_the_compiler)
{
    xorshift rng;
    for (int i = 0; i < 200000; i++) {
        uint64_t n = rng.any(), d64 = rng.any();
        uint32_t d32 = (uint32_t)rng.any();
        if (!d64)
            d64 = 1;
        if (!d32)
            d32 = 1;
        u32 r32;
        ASSERT_EQ(div_u64_rem32(n, d32, &r32), n / d32) << n << "/" << d32;
        ASSERT_EQ(r32, n % d32);
        u64 r64;
        ASSERT_EQ(div64_u64_rem(n, d64, &r64), n / d64) << n << "/" << d64;
        ASSERT_EQ(r64, n % d64);
        int64_t sn = (int64_t)rng.next(), sd = (int64_t)rng.any() * ((rng.next() & 1) ? 1 : -1);
        if (!sd)
            sd = 3;
        // This quotient would be 2^63, which int64_t cannot hold, so the reference division itself
        // would be undefined.
        if (sn == INT64_MIN && sd == -1)
            continue;
        ASSERT_EQ(div64_s64(sn, sd), sn / sd) << sn << "/" << sd;
        int32_t sd32 = (int32_t)(rng.next() >> 32) >> (rng.next() % 31);
        if (!sd32)
            sd32 = -5;
        s32 srem;
        ASSERT_EQ(div_s64_rem(sn, sd32, &srem), sn / sd32) << sn << "/" << sd32;
        ASSERT_EQ(srem, sn % sd32);
    }
}

TEST(div64, product_quotient_is_exact_where_no_bits_are_dropped)
{
    xorshift rng;
    int split = 0;
    for (int i = 0; i < 100000; i++) {
        uint64_t a = rng.any(), b = rng.any(), c = rng.any();
        if (!c)
            c = 1;
        // Below 2^63 there is no split; when c divides b the split drops
        // nothing. Both are exact.
        uint64_t p;
        // The sum of the bit widths bounds the product: at most 63 bits keeps it below 2^63. The |
        // 1 is there because __builtin_clzll is undefined for 0.
        if (!__builtin_mul_overflow(a, b, &p) && 64 - __builtin_clzll(a | 1) + 64 - __builtin_clzll(b | 1) <= 63) {
            ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), p / c) << a << "*" << b << "/" << c;
        }
        b -= b % c;
        if (!__builtin_mul_overflow(a, b / c, &p)) {
            // Widths adding up to 66 or more mean a product of at least 2^64, which one 64-bit
            // word cannot hold.
            split += 64 - __builtin_clzll(a | 1) + 64 - __builtin_clzll(b | 1) > 65;
            ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), p) << a << "*" << b << "/" << c;
        }
    }
    EXPECT_GT(split, 1000) << "the split path ran";
    EXPECT_EQ(mul_u64_u64_div_u64(3ull << 40, 5ull << 40, 1ull << 40), 15ull << 40);
    EXPECT_EQ(mul_u64_u64_div_u64(~0ull, 1000, 1000), ~0ull);
}
