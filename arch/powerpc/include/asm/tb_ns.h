// The time base's nanosecond conversion as arithmetic alone: the products
// a read takes in line and the scheduler's copy of the factors. Nothing
// here touches the machine, so host tests check it against a wide product.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/ktime.h>

// 10^9 * 2^64 / f as 64.64 fixed point, by four 32-bit division steps;
// then shifted until the integer part is gone. f is not 0: the integer
// part, at most 10^9, leaves a shift of at most 30.
inline void tb_ns_scale_compute(u32 f, u64 *scale, u32 *shift)
{
    u32 words[4] = {0, (u32)NSEC_PER_SEC, 0, 0}; // most significant first
    u32 q[4];
    u64 r = 0;
    for (int i = 0; i < 4; i++) {
        u64 n = (r << 32) | words[i];
        q[i] = (u32)(n / f);
        r = n % f;
    }
    u64 whole = (u64)q[0] << 32 | q[1];
    u64 frac = (u64)q[2] << 32 | q[3];
    u32 s = 0;
    while (whole) {
        frac = (frac >> 1) | (whole << 63);
        whole >>= 1;
        s++;
    }
    *scale = frac;
    *shift = s;
}

// Upper 64 bits of a * b, all four partial products.
inline u64 mul_high_u64_full_inline(u64 a, u64 b)
{
    u32 al = (u32)a, ah = (u32)(a >> 32), bl = (u32)b, bh = (u32)(b >> 32);
#if defined(__powerpc__)
    // The carries taken by adde and addze: no zero register to set.
    u32 lo, hi, mid, t;
    __asm__("mullw %[lo], %[ah], %[bh]\n\t"
            "mulhwu %[hi], %[ah], %[bh]\n\t"
            "mulhwu %[mid], %[al], %[bl]\n\t"
            "mullw %[t], %[ah], %[bl]\n\t"
            "addc %[mid], %[mid], %[t]\n\t"
            "mulhwu %[t], %[ah], %[bl]\n\t"
            "adde %[lo], %[lo], %[t]\n\t"
            "addze %[hi], %[hi]\n\t"
            "mullw %[t], %[al], %[bh]\n\t"
            "addc %[mid], %[mid], %[t]\n\t"
            "mulhwu %[t], %[al], %[bh]\n\t"
            "adde %[lo], %[lo], %[t]\n\t"
            "addze %[hi], %[hi]"
            : [lo] "=&r"(lo), [hi] "=&r"(hi), [mid] "=&r"(mid), [t] "=&r"(t)
            : [al] "r"(al), [ah] "r"(ah), [bl] "r"(bl), [bh] "r"(bh)
            : "xer");
    return (u64)hi << 32 | lo;
#else
    u64 ll = (u64)al * bl, lh = (u64)al * bh, hl = (u64)ah * bl, hh = (u64)ah * bh;
    u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
#endif
}

// Upper 64 bits of a * (b_hi << 32): a scale whose low word is empty.
inline u64 mul_high_u64_short_inline(u64 a, u32 b_hi)
{
    // The lower word of al * b_hi falls below the result: only its upper.
    return (u64)(u32)(a >> 32) * b_hi + (u32)(((u64)(u32)a * b_hi) >> 32);
}

// Upper 64 bits of a * b.
inline u64 mul_high_u64_inline(u64 a, u64 b)
{
    // A frequency that divides 10^9 into a short fraction leaves the low
    // word of the scale empty: two products fewer.
    if (__builtin_expect(!(u32)b, 1))
        return mul_high_u64_short_inline(a, (u32)(b >> 32));
    return mul_high_u64_full_inline(a, b);
}

// ticks * scale's upper 64 bits, shifted left by shift: the conversion in
// line. The shift stays below 32 (the scale's integer part is below 2^30).
inline u64 tb_ns_convert_inline(u64 ticks, u64 scale, u32 shift)
{
    u64 ns = mul_high_u64_inline(ticks, scale);
#if defined(__powerpc__)
    u32 lo = (u32)ns, hi = (u32)(ns >> 32), carried;
    // srw takes six bits of the amount: 32 (a shift of 0) carries nothing.
    __asm__("srw %0, %1, %2" : "=r"(carried) : "r"(lo), "r"(32 - shift));
    hi = (hi << shift) | carried;
    return (u64)hi << 32 | (lo << shift);
#else
    return ns << shift;
#endif
}

// The scheduler's copy of the conversion, kept where its run-queue clock
// is: all zero (every reading 0) until the clock is started, then the
// start-up factors with the shift also as a factor.
struct tb_ns_view {
    u64 boot_timebase;
    u64 scale;
    u32 shift;
    // 2^shift when the scale's low word is empty: the short product, and
    // the shift as a product, with no test of the low word or load of the
    // shift. 0 takes the full product, as the all-zero copy does.
    u32 shift_factor;
};

inline void tb_ns_view_fill(tb_ns_view *v, u64 boot_timebase, u64 scale, u32 shift)
{
    v->boot_timebase = boot_timebase;
    v->scale = scale;
    v->shift = shift;
    v->shift_factor = (u32)scale ? 0 : 1u << shift;
}

// The reading of a time-base value through the copy: bit for bit the
// conversion of the value less the boot time base.
inline u64 tb_ns_view_convert(const tb_ns_view *v, u64 timebase)
{
    u64 ticks = timebase - v->boot_timebase;
    u32 factor = v->shift_factor;
    // The full scale loaded apart: a load of both words shared with the
    // short form would put the low word's ahead of the test.
    if (__builtin_expect(!factor, 0))
        return mul_high_u64_full_inline(ticks, READ_ONCE(v->scale)) << v->shift;
    u64 ns = mul_high_u64_short_inline(ticks, (u32)(v->scale >> 32));
    // ns << shift as ns * 2^shift: the product's upper word carries the
    // bits the lower word's shift moves up.
    u64 lo = (u64)(u32)ns * factor;
    return (u64)((u32)(ns >> 32) * factor + (u32)(lo >> 32)) << 32 | (u32)lo;
}
