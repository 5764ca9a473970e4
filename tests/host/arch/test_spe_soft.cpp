// The integer IEEE-754 arithmetic against the host's floating-point unit in
// all four rounding modes, sticky flags included.
#include <gtest/gtest.h>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>
#include "seam/host_names.h"
#include <asm/spe_fp.h>

namespace {

// Indexed by the same mode number that goes into fp_env, so the order has to follow that
// numbering; a swapped pair would compare results rounded in different directions.
constexpr int host_modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};

u32 bits_of(float f)
{
    u32 v;
    std::memcpy(&v, &f, 4);
    return v;
}
u64 bits_of(double d)
{
    u64 v;
    std::memcpy(&v, &d, 8);
    return v;
}
float float_of(u32 v)
{
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
double double_of(u64 v)
{
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

// Translates the host's accrued exceptions into the sticky SPEFSCR bits, so both sides can be
// compared as plain words. Callers clear the host flags just before the operation and read them
// right after it, or flags from earlier work would leak in.
u32 host_flags()
{
    int e = std::fetestexcept(FE_ALL_EXCEPT);
    u32 f = 0;
    if (e & FE_INEXACT)
        f |= SPEFSCR_FINXS;
    if (e & FE_INVALID)
        f |= SPEFSCR_FINVS;
    if (e & FE_DIVBYZERO)
        f |= SPEFSCR_FDBZS;
    if (e & FE_UNDERFLOW)
        f |= SPEFSCR_FUNFS;
    if (e & FE_OVERFLOW)
        f |= SPEFSCR_FOVFS;
    return f;
}

// Flags the comparison may differ in: the big-endian host's unit judges
// tininess before rounding.
#ifdef __powerpc__
constexpr u32 flag_mask = ~SPEFSCR_FUNFS;
#else
constexpr u32 flag_mask = ~0u;
#endif

// The fixed values sit on the borders of the format: signed zeros, subnormals, the smallest
// normals, the largest finite values, infinities, quiet and signalling NaNs, and the neighbourhood
// of 2^31 and 2^32 for the integer conversions.
std::vector<u32> single_operands()
{
    std::vector<u32> v = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007fffff, 0x807fffff,
                          0x00400000, 0x00800000, 0x80800000, 0x00800001, 0x3f800000, 0xbf800000,
                          0x3f800001, 0x3fffffff, 0x40000000, 0x4b000000, 0x4effffff, 0x4f000000,
                          0x4f800000, 0xcf000000, 0xcf000001, 0x7f7fffff, 0xff7fffff, 0x7f000000,
                          0x7f800000, 0xff800000, 0x7fc00000, 0xffc12345, 0x7f800001, 0x34000000,
                          0x33ffffff, 0x3effffff, 0x3f000000, 0x3fc00000, 0x40400000, 0x0ce6e0a1};
    // A fixed seed gives the same operands on each run, so a reported failure can be repeated.
    std::mt19937 rng(1);
    for (int i = 0; i < 300; i++) {
        // Every third value keeps its sign, fraction and low three exponent bits while the rest of
        // the exponent is forced. The exponent field then lies in 120 to 127, that is, magnitudes
        // from 2^-7 to just under 2.
        u32 r = rng();
        // Many random values near each other so sums and differences cancel.
        v.push_back(i % 3 ? r : (r & 0x83ffffff) | 0x3c000000);
    }
    return v;
}

std::vector<u64> double_operands()
{
    // Besides the borders of double itself, the list holds those of narrowing: 0x47efffffe0000000
    // is the largest finite single, 0x3810000000000000 the smallest normal one and
    // 0x36a0000000000000 the smallest subnormal one, 2^-149.
    std::vector<u64> v = {0, 0x8000000000000000, 1, 0x800fffffffffffff, 0x000fffffffffffff,
                          0x0010000000000000, 0x0010000000000001, 0x3ff0000000000000,
                          0xbff0000000000000, 0x3ff0000000000001, 0x7fefffffffffffff,
                          0xffefffffffffffff, 0x7ff0000000000000, 0xfff0000000000000,
                          0x7ff8000000000000, 0x7ff0000000000001, 0x41dfffffffc00000,
                          0x41e0000000000000, 0xc1e0000000000000, 0x41efffffffe00000,
                          0x41f0000000000000, 0x3fe0000000000000, 0x3fdfffffffffffff,
                          0x47efffffe0000000, 0x47efffffefffffff, 0x36a0000000000000,
                          0x369fffffffffffff, 0x3810000000000000, 0x380fffffffffffff,
                          0x4330000000000000};
    std::mt19937_64 rng(2);
    for (int i = 0; i < 300; i++) {
        u64 r = rng();
        // The same clustering as for singles: the exponent field ends up in 1016 to 1023, again
        // 2^-7 to just under 2.
        v.push_back(i % 3 ? r : (r & 0x807fffffffffffffull) | 0x3f80000000000000ull);
    }
    return v;
}

// Arguments are bit patterns, so +0 and -0 count as different. For a NaN the pattern is ignored,
// because sign and payload may differ between units; the caller checks separately that both sides
// are NaN.
template <typename T>
bool same_value(T got, T want, bool nan)
{
    return nan ? true : got == want;
}

// Holds the host's rounding mode for one pass of a mode loop. The destructor goes back to nearest,
// not to whatever was set before, so scopes with different modes must not be nested.
struct mode_scope {
    explicit mode_scope(int m) { std::fesetround(host_modes[m]); }
    ~mode_scope() { std::fesetround(FE_TONEAREST); }
};

} // namespace

namespace {

// The four operations of one precision, host unit against ours, every pair
// of operands in every mode. F is the host type, B its bit pattern type.
template <typename F, typename B>
void arithmetic_matches(const std::vector<B> &ops, B (*const ours[4])(B, B, fp_env *))
{
    for (unsigned m = 0; m < 4; m++) {
        mode_scope scope(static_cast<int>(m));
        unsigned bad = 0;
        for (B a : ops)
            for (B b : ops)
                for (int op = 0; op < 4; op++) {
                    F fa, fb;
                    std::memcpy(&fa, &a, sizeof(fa));
                    std::memcpy(&fb, &b, sizeof(fb));
                    // Volatile operands and result keep the compiler from folding the operation at
                    // build time or moving it across the flag calls, where it would miss the
                    // current mode or its exceptions.
                    volatile F x = fa, y = fb;
                    std::feclearexcept(FE_ALL_EXCEPT);
                    volatile F r = op == 0 ? x + y : op == 1 ? x - y : op == 2 ? x * y : x / y;
                    u32 want_flags = host_flags();
                    F rv = r;
                    B want;
                    std::memcpy(&want, &rv, sizeof(want));
                    fp_env env = {m, 0};
                    B got = ours[op](a, b, &env);
                    F gf;
                    std::memcpy(&gf, &got, sizeof(gf));
                    bool nan = std::isnan(rv);
                    // The XOR leaves the flags on which the two sides disagree, and the mask drops
                    // those the host cannot judge alike.
                    if (nan != std::isnan(gf) || !same_value(got, want, nan) ||
                        ((env.flags ^ want_flags) & flag_mask)) {
                        // One mode covers 336 * 336 * 4 = 451584 single operations, so only the
                        // first eight mismatches are printed; the count below still fails the test
                        // for the rest.
                        if (bad++ < 8)
                            ADD_FAILURE() << "mode " << m << " op " << op << std::hex << " a " << a
                                          << " b " << b << " got " << got << "/" << env.flags
                                          << " want " << want << "/" << want_flags;
                    }
                }
        EXPECT_EQ(bad, 0u) << "mode " << m;
    }
}

} // namespace

TEST(spe_soft, single_arithmetic_matches_the_host_in_every_mode)
{
    // The order must match the op index in arithmetic_matches: add, subtract, multiply, divide.
    static u32 (*const ours[4])(u32, u32, fp_env *) = {fp32_add, fp32_sub, fp32_mul, fp32_div};
    arithmetic_matches<float, u32>(single_operands(), ours);
}

TEST(spe_soft, double_arithmetic_matches_the_host_in_every_mode)
{
    static u64 (*const ours[4])(u64, u64, fp_env *) = {fp64_add, fp64_sub, fp64_mul, fp64_div};
    arithmetic_matches<double, u64>(double_operands(), ours);
}

TEST(spe_soft, precision_conversions_match_the_host)
{
    auto d = double_operands();
    // Singles are the widening inputs and also seed halfway cases for narrowing, which drops 29
    // fraction bits: 0x10000000 is half a unit in the last single place. From 1.0 this gives
    // 0x3ff0000010000000, which rounds to 0x3f800000 to nearest (even) and to 0x3f800001 upward.
    auto s = single_operands();
    // Doubles near single-precision limits and halfway points.
    for (u32 a : s)
        d.push_back(bits_of(static_cast<double>(float_of(a))) + 0x10000000ull);
    for (unsigned m = 0; m < 4; m++) {
        mode_scope scope(static_cast<int>(m));
        for (u64 a : d) {
            volatile double x = double_of(a);
            std::feclearexcept(FE_ALL_EXCEPT);
            volatile float r = static_cast<float>(x);
            u32 want_flags = host_flags();
            float rv = r;
            fp_env env = {m, 0};
            u32 got = fp64_to_fp32(a, &env);
            if (std::isnan(rv))
                EXPECT_TRUE(std::isnan(float_of(got))) << std::hex << a;
            else
                EXPECT_EQ(got, bits_of(rv)) << "mode " << m << std::hex << " a " << a;
            EXPECT_EQ(env.flags & flag_mask, want_flags & flag_mask) << "mode " << m << std::hex << " a " << a;
        }
        for (u32 a : s) {
            volatile float x = float_of(a);
            std::feclearexcept(FE_ALL_EXCEPT);
            volatile double r = x;
            u32 want_flags = host_flags();
            double rv = r;
            fp_env env = {m, 0};
            u64 got = fp32_to_fp64(a, &env);
            if (std::isnan(rv))
                EXPECT_TRUE(std::isnan(double_of(got))) << std::hex << a;
            else
                EXPECT_EQ(got, bits_of(rv)) << std::hex << a;
#ifdef __powerpc__
            // The big-endian host's unit widens a signalling NaN as a plain
            // load, without the invalid flag.
            bool snan = (a & 0x7fc00000) == 0x7f800000 && (a & 0x3fffff);
            if (snan)
                continue;
#endif
            // Compared without flag_mask: a double holds every finite single exactly, so tininess
            // does not come into it.
            EXPECT_EQ(env.flags, want_flags) << std::hex << a;
        }
    }
}

namespace {
// The conversion as the host rounds it: rint in the current mode, then the
// range of the target type.
u32 host_to_int(double v, bool is_signed, u32 *flags)
{
    *flags = 0;
    if (std::isnan(v)) {
        *flags = SPEFSCR_FINVS;
        return 0;
    }
    // Through the library call: the compiler's inline form assumes the
    // default rounding mode.
    static double (*volatile host_rint)(double) = ::rint;
    // Rounding comes before the range check, so the mode can decide validity. For -0.5 to
    // unsigned, toward zero gives -0, which is in range and merely inexact, while downward gives
    // -1, which is invalid.
    double r = host_rint(v);
    double lo = is_signed ? -2147483648.0 : 0.0, hi = is_signed ? 2147483647.0 : 4294967295.0;
    if (r < lo || r > hi) {
        *flags = SPEFSCR_FINVS;
        // Out of range saturates by the sign of the input and raises invalid alone, without
        // inexact.
        return v < 0 ? (is_signed ? 0x80000000u : 0) : (is_signed ? 0x7fffffffu : 0xffffffffu);
    }
    if (r != v)
        *flags = SPEFSCR_FINXS;
    // A negative result goes through s32 first, because converting a negative double straight to
    // unsigned is undefined; -1 becomes 0xffffffff.
    return is_signed ? static_cast<u32>(static_cast<s32>(r)) : static_cast<u32>(r);
}
} // namespace

TEST(spe_soft, integer_and_fraction_conversions_round_saturate_and_flag)
{
    auto s = single_operands();
    auto d = double_operands();
    for (unsigned m = 0; m < 4; m++) {
        mode_scope scope(static_cast<int>(m));
        for (bool sgn : {true, false}) {
            for (u32 a : s) {
                u32 wf;
                u32 want = host_to_int(float_of(a), sgn, &wf);
                fp_env env = {m, 0};
                EXPECT_EQ(fp32_to_int(a, sgn, m, &env), want) << m << sgn << std::hex << " " << a;
                EXPECT_EQ(env.flags, wf) << m << sgn << std::hex << " " << a;
                // A fraction is the value scaled by 2^31 or 2^32, which is exact in double. Signed
                // 0.5 gives 0x40000000; signed 1.0 reaches 2^31 and saturates to 0x7fffffff with
                // invalid.
                want = host_to_int(static_cast<double>(float_of(a)) * (sgn ? 2147483648.0 : 4294967296.0), sgn, &wf);
                env = {m, 0};
                EXPECT_EQ(fp32_to_frac(a, sgn, &env), want) << "frac " << m << sgn << std::hex << " " << a;
                EXPECT_EQ(env.flags, wf) << "frac " << m << sgn << std::hex << " " << a;
            }
            for (u64 a : d) {
                u32 wf;
                u32 want = host_to_int(double_of(a), sgn, &wf);
                fp_env env = {m, 0};
                EXPECT_EQ(fp64_to_int(a, sgn, m, &env), want) << m << sgn << std::hex << " " << a;
                EXPECT_EQ(env.flags, wf) << m << sgn << std::hex << " " << a;
            }
        }
    }
    // Toward zero whatever the current mode.
    fp_env env = {FP_ROUND_UP, 0};
    // The explicit mode argument wins over the one in env: rounding up would give 2 here.
    EXPECT_EQ(fp32_to_int(0x3fc00000, true, FP_ROUND_ZERO, &env), 1u); // 1.5
    EXPECT_EQ(fp32_to_int(0xbfc00000, true, FP_ROUND_ZERO, &env), 0xffffffffu);
}

TEST(spe_soft, comparisons_order_zeros_and_flag_only_signalling_nans)
{
    struct {
        u32 a, b;
        fp_relation rel;
        u32 flags;
    } cases[] = {
        {0x00000000, 0x80000000, fp_relation::equal, 0},
        {0x3f800000, 0x40000000, fp_relation::less, 0},
        {0xbf800000, 0xc0000000, fp_relation::greater, 0},
        {0x80000001, 0x00000000, fp_relation::less, 0},
        {0xff800000, 0xff7fffff, fp_relation::less, 0},
        {0x7fc00000, 0x3f800000, fp_relation::unordered, 0},
        {0x3f800000, 0x7f800001, fp_relation::unordered, SPEFSCR_FINVS},
    };
    for (const auto &c : cases) {
        fp_env env = {0, 0};
        EXPECT_EQ(fp32_compare(c.a, c.b, &env), c.rel) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(env.flags, c.flags);
        env = {0, 0};
        fp_env ignored = {0, 0};
        // The signalling NaN is written out as a double, since widening it may return a quiet one,
        // and then the comparison would not raise the expected flag.
        u64 b = c.b == 0x7f800001 ? 0x7ff0000000000001ull : fp32_to_fp64(c.b, &ignored);
        EXPECT_EQ(fp64_compare(fp32_to_fp64(c.a, &ignored), b, &env), c.rel);
        EXPECT_EQ(env.flags, c.flags);
    }
}

// Doubles near 2^63 are 2048 apart, so the largest one below 2^64 converts to 0xfffffffffffff800.
// For unsigned targets truncation comes first: -0.5 becomes 0 and is only inexact, whereas -1 is
// invalid.
TEST(spe_soft, conversions_to_64_bit_integers)
{
    struct {
        u64 a;
        bool sgn;
        u64 want;
        u32 flags;
    } cases[] = {
        {0x43e0000000000000, false, 0x8000000000000000, 0},             // 2^63
        {0x43efffffffffffff, false, 0xfffffffffffff800, 0},
        {0x43f0000000000000, false, 0xffffffffffffffff, SPEFSCR_FINVS}, // 2^64
        {0x43e0000000000000, true, 0x7fffffffffffffff, SPEFSCR_FINVS},
        {0xc3e0000000000000, true, 0x8000000000000000, 0},              // -2^63
        {0xc3e0000000000001, true, 0x8000000000000000, SPEFSCR_FINVS},
        {0xbff8000000000000, true, 0xffffffffffffffff, SPEFSCR_FINXS},  // -1.5
        {0xbfe0000000000000, false, 0, SPEFSCR_FINXS},                  // -0.5
        {0xbff0000000000000, false, 0, SPEFSCR_FINVS},                  // -1
        {0x4330000000000001, true, 0x0010000000000001, 0},
        {0x7ff8000000000000, true, 0, SPEFSCR_FINVS},
    };
    for (const auto &c : cases) {
        fp_env env = {FP_ROUND_NEAREST, 0};
        // env says nearest while the argument says toward zero; -1.5 tells them apart, giving -1
        // rather than -2.
        EXPECT_EQ(fp64_to_int64(c.a, c.sgn, FP_ROUND_ZERO, &env), c.want) << std::hex << c.a;
        EXPECT_EQ(env.flags, c.flags) << std::hex << c.a;
    }
}
