// The time base's nanosecond conversion: the scale computed at start-up,
// the in-line products and the scheduler's copy of the factors, against a
// long multiplication in 16-bit limbs (a 128-bit product with no wider
// arithmetic than 32 bits), in both byte orders.
#include <gtest/gtest.h>
#include <cstdint>
#include <random>
#include <vector>
#include "seam/host_names.h"
#include "../../../arch/powerpc/include/asm/tb_ns.h"

namespace {

// The upper 64 bits of a * b, limb by limb.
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

struct factors {
    u32 f;
    u64 scale;
    u32 shift;
};

factors factors_of(u32 f)
{
    factors c = {f, 0, 0};
    tb_ns_scale_compute(f, &c.scale, &c.shift);
    return c;
}

const u64 edge_ticks[] = {0, 1, 2, 0xffffffffULL, 0x100000000ULL, 0x100000001ULL, 0x1ffffffffULL,
                          0x7fffffffffffffffULL, 0x8000000000000000ULL, 0x8000000000000001ULL,
                          0xfffffffe00000000ULL, 0xffffffff00000001ULL, ~0ULL - 1, ~0ULL};

// Frequencies at both ends of every shift the scale can take (the integer
// part of 10^9 / f of 0 to 30 bits), common time-base clocks, and the
// frequencies whose scale has an empty low word.
std::vector<u32> frequencies()
{
    std::vector<u32> fs = {1, 2, 3, 7, 1000, 32768, 1000000, 24000000, 25000000, 33333333, 41666666,
                           62500000, 66666666, 100000000, 125000000, 133333333, 400000000, 999999999,
                           1000000000, 1000000001, 0x80000000u, 4000000000u, 0xffffffffu};
    for (int bits = 1; bits <= 30; bits++) {
        fs.push_back((u32)(1000000000ULL >> (bits - 1)));
        fs.push_back((u32)(1000000000ULL / (1ULL << bits)) + 1);
    }
    return fs;
}

tb_ns_view view_of(const factors &c, u64 boot)
{
    tb_ns_view v = {};
    tb_ns_view_fill(&v, boot, c.scale, c.shift);
    return v;
}

TEST(tb_ns, limb_reference_matches_known_products)
{
#ifdef __SIZEOF_INT128__
    std::mt19937_64 rng(7);
    for (int i = 0; i < 10000; i++) {
        u64 a = rng(), b = rng();
        ASSERT_EQ(ref_mul_high(a, b), (u64)(((unsigned __int128)a * b) >> 64));
    }
#endif
    EXPECT_EQ(ref_mul_high(~0ULL, ~0ULL), ~0ULL - 1);
    EXPECT_EQ(ref_mul_high(0x100000000ULL, 0x100000000ULL), 1u);
    EXPECT_EQ(ref_mul_high(0x123456789abcdef0ULL, 0x0fedcba987654321ULL), 0x0121fa00ad77d742ULL);
}

TEST(tb_ns, scale_of_known_frequencies_and_its_short_factor)
{
    struct {
        u32 f;
        u64 scale;
        u32 shift, factor;
    } cases[] = {
        {400000000, 0xa000000000000000ULL, 2, 4},   // 2.5 ns a tick
        {1000000000, 0x8000000000000000ULL, 1, 2},  // 1 ns
        {4000000000u, 0x4000000000000000ULL, 0, 1}, // a quarter: no shift
        {0x80000000u, 1000000000ULL << 33, 0, 1},
        {1, 1000000000ULL << 34, 30, 1u << 30}, // the largest shift
        {3, 0x9ef21aaaaaaaaaaaULL, 29, 0},      // a full scale
        {41666666, 0xc00000338a23c64aULL, 5, 0},
    };
    for (auto &k : cases) {
        factors c = factors_of(k.f);
        EXPECT_EQ(c.scale, k.scale) << k.f;
        EXPECT_EQ(c.shift, k.shift) << k.f;
        tb_ns_view v = view_of(c, 0);
        EXPECT_EQ(v.shift_factor, k.factor) << k.f;
    }
}

TEST(tb_ns, every_frequency_converts_a_second_to_just_under_one)
{
    for (u32 f : frequencies()) {
        factors c = factors_of(f);
        ASSERT_LE(c.shift, 30u) << f;
        // One second of ticks: at most 10^9, short of it by less than the
        // two truncations' units of 2^shift.
        u64 ns = tb_ns_convert_inline(f, c.scale, c.shift);
        EXPECT_LE(ns, 1000000000u) << f;
        EXPECT_GT(ns + (2ULL << c.shift), 1000000000u) << f;
    }
}

// Every form against the reference: the general conversion, the full and
// short products, and the scheduler's copy, over the edge values and boot
// time bases on both sides of them (the subtraction wraps as the 64-bit
// one does). The full product meets the short scales too.
TEST(tb_ns, conversions_match_the_reference_at_edges)
{
    const u64 boots[] = {0, 1, 0xffffffffULL, 0x123456789abcdefULL, ~0ULL};
    int shorts = 0, fulls = 0;
    for (u32 f : frequencies()) {
        factors c = factors_of(f);
        for (u64 t : edge_ticks) {
            u64 want = ref_mul_high(t, c.scale) << c.shift;
            ASSERT_EQ(tb_ns_convert_inline(t, c.scale, c.shift), want) << f << " " << t;
            ASSERT_EQ(mul_high_u64_inline(t, c.scale), ref_mul_high(t, c.scale)) << f << " " << t;
            ASSERT_EQ(mul_high_u64_full_inline(t, c.scale), ref_mul_high(t, c.scale)) << f << " " << t;
            for (u64 boot : boots) {
                tb_ns_view v = view_of(c, boot);
                ASSERT_EQ(tb_ns_view_convert(&v, t + boot), want) << f << " " << t << " " << boot;
                u64 tb = t ^ boot;
                ASSERT_EQ(tb_ns_view_convert(&v, tb), ref_mul_high(tb - boot, c.scale) << c.shift)
                    << f << " " << tb << " " << boot;
            }
            ((u32)c.scale ? fulls : shorts)++;
        }
    }
    EXPECT_GT(shorts, 0);
    EXPECT_GT(fulls, 0);
}

TEST(tb_ns, conversions_match_the_reference_at_random)
{
    // Short scales at each end of the shift, full ones at both ends too.
    const u32 fs[] = {400000000, 4000000000u, 1, 33333333, 3, 0xffffffffu, 41666666};
    std::mt19937_64 rng(12);
    for (u32 f : fs) {
        factors c = factors_of(f);
        tb_ns_view v = view_of(c, rng());
        for (int i = 0; i < 100000; i++) {
            u64 t = rng();
            // Small counts too, as a running clock has.
            if (i & 1)
                t >>= (i >> 1) % 64;
            u64 want = ref_mul_high(t, c.scale) << c.shift;
            ASSERT_EQ(tb_ns_convert_inline(t, c.scale, c.shift), want) << f << " " << t;
            ASSERT_EQ(tb_ns_view_convert(&v, t + v.boot_timebase), want) << f << " " << t;
        }
    }
}

// Before the clock starts the copy is all zero: every time base reads 0,
// as the scheduler's clock must until then.
TEST(tb_ns, zeroed_copy_reads_zero)
{
    const tb_ns_view v = {};
    std::mt19937_64 rng(3);
    for (u64 t : edge_ticks)
        EXPECT_EQ(tb_ns_view_convert(&v, t), 0u) << t;
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(tb_ns_view_convert(&v, rng()), 0u);
}

} // namespace
