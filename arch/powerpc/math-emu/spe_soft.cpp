// IEEE-754 binary32 and binary64 arithmetic in integers. A finite operand is
// unpacked to a 64-bit significand with its leading one at bit 62 and a
// biased exponent; results are rounded from that form with the bits below
// the fraction as guard bits and a sticky lowest bit. Tininess is judged
// after rounding and underflow is recorded only when the result is inexact.
#include <asm/spe_fp.h>

namespace {

// Computes sums, products, quotients, comparisons and conversions on raw encodings. Every
// operation unpacks its operands and settles NaNs, infinities and zeros first, so the significand
// arithmetic after that sees finite nonzero values. Arithmetic and precision changes end in
// round_pack, while integer and fraction results are rounded in to_int. The caller's fp_env is the
// one shared state: its rmode is read and its flags are only added to, so one env can gather
// several operations. The fp32 and fp64 functions at the end bind the templates to a format.
template <typename T, int FRAC_BITS, int EXP_BITS>
struct format {
    using bits = T;
    static constexpr int FRAC = FRAC_BITS;
    static constexpr int EMAX = (1 << EXP_BITS) - 1;
    static constexpr int BIAS = EMAX >> 1;
    static constexpr int SIGN_SHIFT = FRAC_BITS + EXP_BITS;
    // 39 for f32 and 10 for f64. Shifting a significand left by this much puts its leading one at
    // bit 62.
    static constexpr int RB = 62 - FRAC_BITS; // guard bits below the fraction
    static constexpr T FRAC_MASK = (T(1) << FRAC_BITS) - 1;
    static constexpr T QUIET = T(1) << (FRAC_BITS - 1);
    static constexpr T INF = T(EMAX) << FRAC_BITS;
    // 0x7fc00000 for f32.
    static constexpr T DEFAULT_NAN = INF | QUIET;
};
using f32 = format<u32, 23, 8>;
using f64 = format<u64, 52, 11>;

enum class kind { zero, finite, inf, qnan, snan };

// sig is 0 for every class but finite, so cls has to be checked before exp and sig are used.
struct unpacked {
    bool sign;
    kind cls;
    int exp;  // biased, of the bit at 62
    u64 sig;
};

// v must not be zero, because __builtin_clz is undefined there; both callers rule it out first.
int clz64(u64 v)
{
    u32 hi = static_cast<u32>(v >> 32);
    return hi ? __builtin_clz(hi) : 32 + __builtin_clz(static_cast<u32>(v));
}

// Lost one bits are folded into bit 0, so an inexact value still looks inexact: 0x14 shifted by 3
// gives 3, not 2.
u64 shift_right_jam(u64 v, int n)
{
    if (n <= 0)
        return v;
    // A shift by 64 or more is undefined in C++, so the answer is formed directly: just the sticky
    // bit.
    if (n >= 64)
        return v != 0;
    return (v >> n) | ((v << (64 - n)) != 0);
}

template <typename F>
unpacked unpack(typename F::bits a)
{
    unpacked u;
    u.sign = (a >> F::SIGN_SHIFT) & 1;
    int e = static_cast<int>((a >> F::FRAC) & F::EMAX);
    u64 f = static_cast<u64>(a & F::FRAC_MASK);
    u.exp = e;
    u.sig = 0;
    if (e == F::EMAX) {
        u.cls = !f ? kind::inf : (f & F::QUIET) ? kind::qnan : kind::snan;
        return u;
    }
    if (e == 0) {
        if (!f) {
            u.cls = kind::zero;
            return u;
        }
        // Denormal: normalise, exponent below 1.
        u64 s = f << F::RB;
        // Brings the leading one to bit 62. The smallest f32 denormal has f = 1, so s is 2^39,
        // shift is 23 and exp becomes -22.
        int shift = clz64(s) - 1;
        u.sig = s << shift;
        u.exp = 1 - shift;
        u.cls = kind::finite;
        return u;
    }
    u.sig = (f | (u64(1) << F::FRAC)) << F::RB;
    u.cls = kind::finite;
    return u;
}

template <typename F>
typename F::bits signed_zero(bool sign)
{
    return static_cast<typename F::bits>(sign) << F::SIGN_SHIFT;
}

template <typename F>
typename F::bits signed_inf(bool sign)
{
    return signed_zero<F>(sign) | F::INF;
}

// sig has its leading one at bit 62; exp is its biased exponent.
template <typename F>
typename F::bits round_pack(bool sign, int exp, u64 sig, fp_env *env)
{
    using T = typename F::bits;
    constexpr u64 mask = (u64(1) << F::RB) - 1;
    constexpr u64 half = u64(1) << (F::RB - 1);
    u64 inc;
    // inc is added before the guard bits are cut off: half rounds to nearest, the full mask rounds
    // away from zero whenever a guard bit is set, and 0 truncates.
    switch (env->rmode) {
    case FP_ROUND_NEAREST: inc = half; break;
    case FP_ROUND_ZERO: inc = 0; break;
    case FP_ROUND_UP: inc = sign ? 0 : mask; break;
    default: inc = sign ? mask : 0; break;
    }
    // zexp is one below the field the result gets: the leading one adds it.
    int zexp = exp - 1;
    if (zexp >= F::EMAX - 2) {
        // At EMAX - 2 the value still fits unless rounding carries into bit 63; above that it
        // overflows in any case.
        if (zexp > F::EMAX - 2 || sig + inc >= (u64(1) << 63)) {
            env->flags |= SPEFSCR_FOVFS | SPEFSCR_FINXS;
            // With inc 0 this sign rounds toward zero, so overflow stops at the largest finite
            // value, 0x7f7fffff for f32.
            if (inc == 0)
                return signed_zero<F>(sign) | (F::INF - 1);
            return signed_inf<F>(sign);
        }
    } else if (zexp < 0) {
        // At zexp -1 a rounding carry lifts the value to the smallest normal number, so it is not
        // tiny. This has to be judged before sig is shifted.
        bool tiny = zexp < -1 || sig + inc < (u64(1) << 63);
        sig = shift_right_jam(sig, -zexp);
        zexp = 0;
        if (tiny && (sig & mask))
            env->flags |= SPEFSCR_FUNFS;
    }
    u64 round = sig & mask;
    if (round)
        env->flags |= SPEFSCR_FINXS;
    u64 frac = (sig + inc) >> F::RB;
    // On an exact tie, adding half has rounded up. Clearing the low bit then gives the even
    // neighbour: an odd fraction stays rounded up, and an even one returns to its old value.
    if (env->rmode == FP_ROUND_NEAREST && round == half)
        frac &= ~u64(1);
    if (!frac)
        zexp = 0;
    // The fields are added, not ORed, so the leading one and any rounding carry raise the
    // exponent. For 1.0 in f32, zexp is 126: 0x3f000000 + 0x00800000 = 0x3f800000.
    return signed_zero<F>(sign) + (static_cast<T>(zexp) << F::FRAC) + static_cast<T>(frac);
}

// A NaN operand: the first NaN, quieted; a signalling one records invalid.
template <typename F>
typename F::bits propagate_nan(typename F::bits a, const unpacked &ua, typename F::bits b,
                               const unpacked &ub, fp_env *env)
{
    if (ua.cls == kind::snan || ub.cls == kind::snan)
        env->flags |= SPEFSCR_FINVS;
    // a wins when both are NaNs, even if b is the signalling one.
    return ((ua.cls == kind::qnan || ua.cls == kind::snan) ? a : b) | F::QUIET;
}

bool is_nan(const unpacked &u) { return u.cls == kind::qnan || u.cls == kind::snan; }

template <typename F>
typename F::bits invalid(fp_env *env)
{
    env->flags |= SPEFSCR_FINVS;
    return F::DEFAULT_NAN;
}

template <typename F>
typename F::bits add(typename F::bits a, typename F::bits b, bool subtract, fp_env *env)
{
    unpacked x = unpack<F>(a), y = unpack<F>(b);
    if (is_nan(x) || is_nan(y))
        return propagate_nan<F>(a, x, b, y, env);
    // From here subtraction is addition with the sign of y flipped.
    y.sign ^= subtract;
    if (x.cls == kind::inf || y.cls == kind::inf) {
        if (x.cls == kind::inf && y.cls == kind::inf && x.sign != y.sign)
            return invalid<F>(env);
        return signed_inf<F>(x.cls == kind::inf ? x.sign : y.sign);
    }
    // Zeros of unlike sign sum to +0, except when rounding down, where the result is -0.
    if (x.cls == kind::zero && y.cls == kind::zero)
        return signed_zero<F>(x.sign == y.sign ? x.sign : env->rmode == FP_ROUND_DOWN);
    // The sum is exact, so b is returned unrounded, with its sign flipped for a subtraction.
    if (x.cls == kind::zero)
        return b ^ (static_cast<typename F::bits>(subtract) << F::SIGN_SHIFT);
    if (y.cls == kind::zero)
        return a;
    // x is the operand of larger magnitude.
    if (y.exp > x.exp || (y.exp == x.exp && y.sig > x.sig)) {
        unpacked t = x;
        x = y;
        y = t;
    }
    // After the swap the distance is not negative. Even a gap of 64 or more leaves a sticky one,
    // so the sum is still recorded as inexact.
    u64 small = shift_right_jam(y.sig, x.exp - y.exp);
    int exp = x.exp;
    u64 sig;
    if (x.sign == y.sign) {
        sig = x.sig + small;
        // Two significands below 2^63 cannot overflow 64 bits; a carry shows in bit 63 and is
        // shifted back down.
        if (sig >> 63) {
            sig = shift_right_jam(sig, 1);
            exp++;
        }
    } else {
        sig = x.sig - small;
        if (!sig)
            return signed_zero<F>(env->rmode == FP_ROUND_DOWN);
        // Cancellation moves the leading one down. If the exponents differed by two or more the
        // shift is at most one, so a sticky bit cannot climb into the fraction. exp may fall below
        // 1, and round_pack then makes a denormal.
        int shift = clz64(sig) - 1;
        sig <<= shift;
        exp -= shift;
    }
    return round_pack<F>(x.sign, exp, sig, env);
}

// The 128-bit product of two 64-bit values.
void mul64(u64 a, u64 b, u64 *hi, u64 *lo)
{
    u64 a0 = static_cast<u32>(a), a1 = a >> 32, b0 = static_cast<u32>(b), b1 = b >> 32;
    u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // Three terms below 2^32 fit in 64 bits, and the upper half of mid is the carry into the high
    // word.
    u64 mid = (p00 >> 32) + static_cast<u32>(p01) + static_cast<u32>(p10);
    *lo = (mid << 32) | static_cast<u32>(p00);
    *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

template <typename F>
typename F::bits mul(typename F::bits a, typename F::bits b, fp_env *env)
{
    unpacked x = unpack<F>(a), y = unpack<F>(b);
    if (is_nan(x) || is_nan(y))
        return propagate_nan<F>(a, x, b, y, env);
    bool sign = x.sign != y.sign;
    if (x.cls == kind::inf || y.cls == kind::inf) {
        if (x.cls == kind::zero || y.cls == kind::zero)
            return invalid<F>(env);
        return signed_inf<F>(sign);
    }
    if (x.cls == kind::zero || y.cls == kind::zero)
        return signed_zero<F>(sign);
    u64 hi, lo;
    mul64(x.sig, y.sig, &hi, &lo);
    // The product's leading one is at bit 124 or 125.
    int exp = x.exp + y.exp - F::BIAS;
    u64 sig;
    // Bit 61 of hi is bit 125 of the product. 1.5 * 1.5 = 2.25 sets it and raises the exponent,
    // while 1.0 * 1.0 takes the other branch. Both bring the leading one to bit 62 and fold the
    // rest of lo into the sticky bit.
    if (hi >> 61) {
        sig = (hi << 1) | (lo >> 63) | ((lo << 1) != 0);
        exp++;
    } else {
        sig = (hi << 2) | (lo >> 62) | ((lo << 2) != 0);
    }
    return round_pack<F>(sign, exp, sig, env);
}

template <typename F>
typename F::bits div(typename F::bits a, typename F::bits b, fp_env *env)
{
    unpacked x = unpack<F>(a), y = unpack<F>(b);
    if (is_nan(x) || is_nan(y))
        return propagate_nan<F>(a, x, b, y, env);
    bool sign = x.sign != y.sign;
    if (x.cls == kind::inf)
        return y.cls == kind::inf ? invalid<F>(env) : signed_inf<F>(sign);
    if (y.cls == kind::inf)
        return signed_zero<F>(sign);
    if (y.cls == kind::zero) {
        // 0/0 is invalid, while a finite value over zero is an exact infinity with the
        // divide-by-zero flag. Infinity over zero returned earlier with no flag.
        if (x.cls == kind::zero)
            return invalid<F>(env);
        env->flags |= SPEFSCR_FDBZS;
        return signed_inf<F>(sign);
    }
    if (x.cls == kind::zero)
        return signed_zero<F>(sign);
    // Restoring division: q = floor(x.sig * 2^63 / y.sig); both are below
    // 2^63, so the remainder never overflows.
    u64 r = x.sig, q = 0;
    for (int i = 0; i < 64; i++) {
        q <<= 1;
        if (r >= y.sig) {
            r -= y.sig;
            q |= 1;
        }
        r <<= 1;
    }
    int exp = x.exp - y.exp + F::BIAS;
    u64 sig;
    // The quotient lies between 1/2 and 2. 1.0/1.0 sets bit 63 in the first step; 1.0/1.5 has its
    // leading one at bit 62 and needs the exponent one lower. A nonzero remainder becomes the
    // sticky bit.
    if (q >> 63) {
        sig = (q >> 1) | (q & 1) | (r != 0);
    } else {
        sig = q | (r != 0);
        exp--;
    }
    return round_pack<F>(sign, exp, sig, env);
}

template <typename F>
fp_relation compare(typename F::bits a, typename F::bits b, fp_env *env)
{
    unpacked x = unpack<F>(a), y = unpack<F>(b);
    if (is_nan(x) || is_nan(y)) {
        // A quiet NaN is unordered without being an invalid operation.
        if (x.cls == kind::snan || y.cls == kind::snan)
            env->flags |= SPEFSCR_FINVS;
        return fp_relation::unordered;
    }
    // Has to come before the encodings are compared, since +0 and -0 differ in the sign bit.
    if (x.cls == kind::zero && y.cls == kind::zero)
        return fp_relation::equal;
    if (a == b)
        return fp_relation::equal;
    if (x.sign != y.sign)
        return x.sign ? fp_relation::less : fp_relation::greater;
    // Same sign: the encodings order as the magnitudes.
    bool below = (a & ~(typename F::bits(1) << F::SIGN_SHIFT)) < (b & ~(typename F::bits(1) << F::SIGN_SHIFT));
    // For negative values the larger magnitude is the lesser: with -2 and -1, below is false and
    // the sign is set, so the result is less.
    return below != x.sign ? fp_relation::less : fp_relation::greater;
}

// x * 2^scale to an integer of W bits.
template <typename F, int W>
u64 to_int(typename F::bits a, bool is_signed, unsigned rmode, int scale, fp_env *env)
{
    unpacked x = unpack<F>(a);
    if (is_nan(x)) {
        // A NaN converts to 0 whatever its sign; it does not saturate.
        env->flags |= SPEFSCR_FINVS;
        return 0;
    }
    // The 64-bit case is separate because a shift by the full width is undefined.
    constexpr u64 umax = W == 64 ? ~u64(0) : (u64(1) << W) - 1;
    u64 max_pos = is_signed ? umax >> 1 : umax;
    // 0 for unsigned, so a negative value that does not round to zero saturates to 0.
    u64 max_neg = is_signed ? (umax >> 1) + 1 : 0; // magnitude
    auto saturate = [&]() -> u64 {
        env->flags |= SPEFSCR_FINVS;
        return x.sign ? (0 - max_neg) & umax : max_pos;
    };
    if (x.cls == kind::inf)
        return saturate();
    if (x.cls == kind::zero)
        return 0;
    // For 0.5 with scale 31, k is 30 and the result is 0x40000000.
    int k = x.exp - F::BIAS + scale; // value in [2^k, 2^(k+1))
    if (k >= W)
        return saturate();
    u64 ipart, rest;
    int shift = 62 - k;
    if (shift >= 64) {
        ipart = 0;
        // Below one half the exact fraction does not matter. Nonzero is enough for the directed
        // modes and for inexact, and the nearest case tests shift itself.
        rest = 1; // below one half, not zero
    } else if (shift <= 0) {
        ipart = x.sig << -shift; // exact: k is 62 or 63
        rest = 0;
    } else {
        ipart = x.sig >> shift;
        rest = x.sig << (64 - shift); // the fraction, left-aligned
    }
    bool up;
    switch (rmode) {
    case FP_ROUND_NEAREST:
        // Ties go to the even integer: 2.5 leaves 2 with rest exactly half and stays 2, while 3.5
        // becomes 4.
        up = shift < 64 && (rest > (u64(1) << 63) || (rest == (u64(1) << 63) && (ipart & 1)));
        break;
    case FP_ROUND_ZERO: up = false; break;
    case FP_ROUND_UP: up = !x.sign && rest; break;
    default: up = x.sign && rest; break;
    }
    // A carry out of 64 bits is out of range too.
    if (up && ++ipart == 0)
        return saturate();
    // A negative value that rounds to zero is no overflow, even unsigned.
    if (x.sign ? ipart > max_neg : ipart > max_pos)
        return saturate();
    // Reached by in-range results alone, so a saturated one records invalid without inexact.
    if (rest)
        env->flags |= SPEFSCR_FINXS;
    // The mask keeps a negative result within W bits: -3 in 32 bits is 0xfffffffd with the upper
    // half zero.
    return (x.sign ? 0 - ipart : ipart) & umax;
}

// Between the precisions: NaNs keep their sign and leading fraction bits,
// quieted; finite values are rounded.
template <typename From, typename To>
typename To::bits convert(typename From::bits a, fp_env *env)
{
    using T = typename To::bits;
    unpacked x = unpack<From>(a);
    switch (x.cls) {
    case kind::snan:
        env->flags |= SPEFSCR_FINVS;
        [[fallthrough]];
    case kind::qnan: {
        u64 frac = static_cast<u64>(a & From::FRAC_MASK);
        // Narrowing can drop every set fraction bit of a NaN; the QUIET bit ORed in below keeps it
        // from turning into an infinity.
        if constexpr (From::FRAC > To::FRAC)
            frac >>= From::FRAC - To::FRAC;
        else
            frac <<= To::FRAC - From::FRAC;
        return signed_zero<To>(x.sign) | To::INF | To::QUIET | static_cast<T>(frac);
    }
    case kind::inf: return signed_inf<To>(x.sign);
    case kind::zero: return signed_zero<To>(x.sign);
    // Moving the exponent to the other bias leaves sig as it is: 1023 in f64 becomes 127 in f32.
    // Widening is exact, so round_pack raises no flag there.
    default: return round_pack<To>(x.sign, x.exp - From::BIAS + To::BIAS, x.sig, env);
    }
}

} // namespace

u32 fp32_add(u32 a, u32 b, fp_env *env) { return add<f32>(a, b, false, env); }
u32 fp32_sub(u32 a, u32 b, fp_env *env) { return add<f32>(a, b, true, env); }
u32 fp32_mul(u32 a, u32 b, fp_env *env) { return mul<f32>(a, b, env); }
u32 fp32_div(u32 a, u32 b, fp_env *env) { return div<f32>(a, b, env); }
u64 fp64_add(u64 a, u64 b, fp_env *env) { return add<f64>(a, b, false, env); }
u64 fp64_sub(u64 a, u64 b, fp_env *env) { return add<f64>(a, b, true, env); }
u64 fp64_mul(u64 a, u64 b, fp_env *env) { return mul<f64>(a, b, env); }
u64 fp64_div(u64 a, u64 b, fp_env *env) { return div<f64>(a, b, env); }
fp_relation fp32_compare(u32 a, u32 b, fp_env *env) { return compare<f32>(a, b, env); }
fp_relation fp64_compare(u64 a, u64 b, fp_env *env) { return compare<f64>(a, b, env); }

u32 fp32_to_int(u32 a, bool is_signed, unsigned rmode, fp_env *env)
{
    return static_cast<u32>(to_int<f32, 32>(a, is_signed, rmode, 0, env));
}
u32 fp64_to_int(u64 a, bool is_signed, unsigned rmode, fp_env *env)
{
    return static_cast<u32>(to_int<f64, 32>(a, is_signed, rmode, 0, env));
}
u64 fp64_to_int64(u64 a, bool is_signed, unsigned rmode, fp_env *env)
{
    return to_int<f64, 64>(a, is_signed, rmode, 0, env);
}
u32 fp32_to_frac(u32 a, bool is_signed, fp_env *env)
{
    // The scale makes the word count steps of 2^-31 or 2^-32. Unsigned 0.5 gives 0x80000000;
    // signed 1.0 is just out of range and saturates to 0x7fffffff with invalid recorded.
    return static_cast<u32>(to_int<f32, 32>(a, is_signed, env->rmode, is_signed ? 31 : 32, env));
}
u32 fp64_to_frac(u64 a, bool is_signed, fp_env *env)
{
    return static_cast<u32>(to_int<f64, 32>(a, is_signed, env->rmode, is_signed ? 31 : 32, env));
}

u32 fp64_to_fp32(u64 a, fp_env *env) { return convert<f64, f32>(a, env); }
u64 fp32_to_fp64(u32 a, fp_env *env) { return convert<f32, f64>(a, env); }
