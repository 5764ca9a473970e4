// The time base's nanosecond conversion: the factors computed at start-up
// and both in-line products against a long multiplication in 16-bit limbs,
// over edge and random time-base values and every shift the frequencies
// can give.
#include <gtest/gtest.h>
#include <cstdint>
#include <random>
#include <vector>
#include "seam/host_names.h"
#include "../../../arch/powerpc/include/asm/tb_ns.h"

namespace {

// The upper 64 bits of a * b, limb by limb: no product wider than 32 bits.
u64 ref_mul_high(u64 a, u64 b)
{
    u32 acc[8] = {};
    for (int i = 0; i < 4; i++) {
        u32 carry = 0;
        for (int j = 0; j < 4; j++) {
            u32 p = (u32)((a >> (16 * i)) & 0xffff) * (u32)((b >> (16 * j)) & 0xffff) + acc[i + j] + carry;
            acc[i + j] = p & 0xffff;
            carry = p >> 16;
        }
        acc[i + 4] = carry;
    }
    return (u64)acc[7] << 48 | (u64)acc[6] << 32 | (u64)acc[5] << 16 | acc[4];
}

u64 ref_ns(u64 ticks, const tb_ns_conversion &c) { return ref_mul_high(ticks, c.scale) << c.shift; }

tb_ns_conversion factors(u32 f)
{
    tb_ns_conversion c = {};
    tb_ns_factors_compute(&c, f);
    return c;
}

const u64 edge_ticks[] = {0, 1, 2, 0xffffffffULL, 0x100000000ULL, 0x100000001ULL, 0x1ffffffffULL,
                          0x7fffffffffffffffULL, 0x8000000000000000ULL, 0x8000000000000001ULL,
                          0xfffffffe00000000ULL, 0xffffffff00000001ULL, ~0ULL - 1, ~0ULL};

// Frequencies at both ends of each shift (the integer part of 10^9 / f
// taking 0 to 30 bits) and common time-base clocks, short scales among them.
std::vector<u32> frequencies()
{
    std::vector<u32> fs = {1, 2, 3, 7, 1000, 32768, 1000000, 24000000, 25000000, 33333333, 41666666,
                           62500000, 66666666, 100000000, 125000000, 133333333, 400000000, 999999999,
                           1000000000, 1000000001, 0x80000000u, 4000000000u, 0xffffffffu};
    for (int bits = 1; bits <= 30; bits++) {
        // Largest f with 10^9 / f >= 2^(bits-1), and smallest with it < 2^bits.
        fs.push_back((u32)(1000000000ULL >> (bits - 1)));
        fs.push_back((u32)(1000000000ULL / (1ULL << bits)) + 1);
    }
    return fs;
}

TEST(tb_ns, limb_reference_matches_a_wide_product)
{
#ifdef __SIZEOF_INT128__
    std::mt19937_64 rng(7);
    for (int i = 0; i < 10000; i++) {
        u64 a = rng(), b = rng();
        EXPECT_EQ(ref_mul_high(a, b), (u64)(((unsigned __int128)a * b) >> 64));
    }
#endif
    EXPECT_EQ(ref_mul_high(~0ULL, ~0ULL), ~0ULL - 1);
    EXPECT_EQ(ref_mul_high(0x100000000ULL, 0x100000000ULL), 1u);
    EXPECT_EQ(ref_mul_high(0x123456789abcdef0ULL, 0x0fedcba987654321ULL), 0x0121fa00ad77d742ULL);
}

TEST(tb_ns, factors_of_known_frequencies)
{
    struct {
        u32 f;
        u64 scale;
        u32 shift, short_mult;
    } cases[] = {
        {400000000, 0xa000000000000000ULL, 2, 4},      // 2.5 ns a tick
        {1000000000, 0x8000000000000000ULL, 1, 2},     // 1 ns
        {4000000000u, 0x4000000000000000ULL, 0, 1},    // a quarter: no shift
        {0x80000000u, 1000000000ULL << 33, 0, 1},
        {1, 1000000000ULL << 34, 30, 1u << 30},        // the largest shift
        {3, 0x9ef21aaaaaaaaaaaULL, 29, 0},             // a full scale
    };
    for (auto &k : cases) {
        tb_ns_conversion c = factors(k.f);
        EXPECT_EQ(c.scale, k.scale) << k.f;
        EXPECT_EQ(c.shift, k.shift) << k.f;
        EXPECT_EQ(c.short_mult, k.short_mult) << k.f;
    }
}

TEST(tb_ns, every_frequency_converts_a_second_and_picks_its_form)
{
    for (u32 f : frequencies()) {
        tb_ns_conversion c = factors(f);
        ASSERT_LE(c.shift, 30u) << f;
        EXPECT_EQ(c.short_mult, (u32)c.scale ? 0u : 1u << c.shift) << f;
        // One second of ticks: at most 10^9, short of it by less than the
        // truncations' two units of 2^shift.
        u64 ns = tb_ns_convert(f, c);
        EXPECT_LE(ns, 1000000000u) << f;
        EXPECT_GT(ns + (2ULL << c.shift), 1000000000u) << f;
    }
}

// Both forms and the record's choice against the reference: every
// frequency over the edge values, the scale forced full as well as short
// where it is short, so the full form meets short scales too.
TEST(tb_ns, conversions_match_the_reference_at_edges)
{
    int shorts = 0;
    for (u32 f : frequencies()) {
        tb_ns_conversion c = factors(f);
        for (u64 t : edge_ticks) {
            u64 want = ref_ns(t, c);
            EXPECT_EQ(tb_ns_convert(t, c), want) << f << " " << t;
            EXPECT_EQ(tb_ns_convert_full(t, c.scale, c.shift), want) << f << " " << t;
            EXPECT_EQ(mul_high_u64_full_inline(t, c.scale), ref_mul_high(t, c.scale)) << f << " " << t;
            if (c.short_mult) {
                EXPECT_EQ(tb_ns_convert_short(t, (u32)(c.scale >> 32), c.short_mult), want) << f << " " << t;
                shorts++;
            }
        }
    }
    EXPECT_GT(shorts, 0) << "no frequency gave a short scale";
}

TEST(tb_ns, conversions_match_the_reference_at_random)
{
    // A short scale at each end of the shift and full ones.
    const u32 fs[] = {400000000, 4000000000u, 1, 33333333, 3, 0xffffffffu};
    std::mt19937_64 rng(12);
    for (u32 f : fs) {
        tb_ns_conversion c = factors(f);
        for (int i = 0; i < 100000; i++) {
            u64 t = rng();
            // Small counts too, as a running clock has.
            if (i & 1)
                t >>= (i >> 1) % 64;
            u64 want = ref_ns(t, c);
            ASSERT_EQ(tb_ns_convert(t, c), want) << f << " " << t;
            if (c.short_mult)
                ASSERT_EQ(tb_ns_convert_short(t, (u32)(c.scale >> 32), c.short_mult), want) << f << " " << t;
            else
                ASSERT_EQ(tb_ns_convert_full(t, c.scale, c.shift), want) << f << " " << t;
        }
    }
}

} // namespace
