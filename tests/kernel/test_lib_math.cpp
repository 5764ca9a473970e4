// The 64-bit division helpers over the processor's own 64-by-32 routine,
// against the compiler's division, and reciprocals on the target.
#include <morvu/ktest.h>
#include <morvu/math64.h>
#include <morvu/math.h>
#include <morvu/reciprocal_div.h>

KTEST(lib_math, divisions_match_the_compiler)
{
    // A fixed nonzero seed makes each run repeat the same sequence; an xorshift state of zero
    // would stay zero.
    u64 s = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 2000; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The varying shifts cover operands of many widths. A divisor can be shifted down to zero,
        // hence the guards below, and volatile keeps the compiler from working out the divisions
        // in advance.
        volatile u64 n = s >> (i % 61), d = (s * 0x2545f4914f6cdd1dull) >> (i % 64);
        volatile u32 d32 = (u32)(s >> 7) >> (i % 32);
        if (!d)
            d = 1;
        if (!d32)
            d32 = 1;
        u64 r;
        KT_EXPECT_EQ(div64_u64_rem(n, d, &r), n / d);
        KT_EXPECT_EQ(r, n % d);
        u32 r32;
        KT_EXPECT_EQ(div_u64_rem32(n, d32, &r32), n / d32);
        KT_EXPECT_EQ(r32, (u32)(n % d32));
        volatile s64 sn = (s64)s, sd = (s64)d * ((i & 1) ? -1 : 1);
        KT_EXPECT_EQ(div64_s64(sn, sd), sn / sd);
    }
    s32 rem;
    KT_EXPECT_EQ(div_s64_rem(-7, 2, &rem), (s64)-3);
    KT_EXPECT_EQ(rem, -1);
    // The product is 2^80, too wide for 64 bits, although the quotient 2^60 fits.
    KT_EXPECT_EQ(mul_u64_u64_div_u64(1ull << 40, 1ull << 40, 1ull << 20), 1ull << 60);
    KT_EXPECT_EQ(int_sqrt64(1ull << 62), 1u << 31);
}

KTEST(lib_math, reciprocals_divide_exactly)
{
    for (u32 d = 1; d < 5000; d += 7) {
        reciprocal_record r = reciprocal_value(d);
        // The dividends sit on both sides of a multiple of d and at the ends of the 32-bit range.
        const u32 as[] = {0u, d - 1, d, 3 * d + 1, 0x7fffffffu, 0xffffffffu};
        for (u32 a : as)
            KT_EXPECT_EQ(reciprocal_divide(a, r), a / d);
    }
}
