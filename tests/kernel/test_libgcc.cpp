// The compiler's 64-bit helpers, which the image provides itself.
#include <morvu/ktest.h>

namespace {
// Each row gives a dividend, a divisor and the expected quotient and remainder; the cases run
// 64-bit division, remainder and shifts on such operands and compare with fixed constants.
struct div_case {
    u64 n, d, q, r;
};
// volatile keeps the compiler from folding the divisions at build time.
volatile div_case div_cases[] = {
    {0, 1, 0, 0},
    {7, 7, 1, 0},
    {100, 7, 14, 2},
    {0xffffffffffffffffULL, 1, 0xffffffffffffffffULL, 0},
    {0xffffffffffffffffULL, 0x100000000ULL, 0xffffffffULL, 0xffffffffULL},
    {0x123456789abcdef0ULL, 0x12345ULL, 0x100005b00205ULL, 0xa497ULL},
    {5, 0x100000000ULL, 0, 5},
};
} // namespace

KTEST(libgcc, unsigned_division_matches_table)
{
    for (auto &c : div_cases) {
        u64 n = c.n, d = c.d;
        KT_EXPECT_EQ(n / d, (u64)c.q);
        KT_EXPECT_EQ(n % d, (u64)c.r);
    }
}

KTEST(libgcc, signed_division_truncates_toward_zero)
{
    volatile s64 n = -100, d = 7;
    KT_EXPECT_EQ(n / d, (s64)-14);
    KT_EXPECT_EQ(n % d, (s64)-2);
    volatile s64 big = -0x7000000000000000LL;
    // Both operands are negative, so the quotient is positive: 0x7000000000000000 / 2^32 is
    // 0x70000000.
    KT_EXPECT_EQ(big / (s64)-0x100000000LL, (s64)0x70000000LL);
}

KTEST(libgcc, shifts_cross_the_word_boundary)
{
    volatile u64 v = 0x8000000180000001ULL;
    volatile int s1 = 1, s33 = 33;
    KT_EXPECT_EQ(v << s1, 0x0000000300000002ULL);
    KT_EXPECT_EQ(v >> s33, 0x0000000040000000ULL);
    volatile s64 sv = (s64)0x8000000000000000ULL;
    // An arithmetic shift by 33 fills the upper word with sign bits and leaves 0x80000000 shifted
    // once more, 0xc0000000, in the lower.
    KT_EXPECT_EQ((u64)(sv >> s33), 0xffffffffc0000000ULL);
}
