// The time base's nanosecond conversion as plain arithmetic: the factors
// fixed at start-up and the in-line products of a read. Nothing here
// touches the machine, so the host checks it against a 128-bit product.
#pragma once
#include <morvu/types.h>
#include <morvu/ktime.h>
#include <morvu/compiler.h>

// The conversion's record: one address for all of a read's fields.
struct tb_ns_conversion {
    u64 boot_timebase; // the time base at start-up, sched_clock's zero
    u64 scale;         // ns = high64(ticks * scale) << shift
    u32 shift;
    // 2^shift when the scale's low word is empty: a read then takes the
    // short product and shifts by multiplying, without loading the low word
    // or the shift. 0 sends it to the full product.
    u32 short_mult;
};

// 10^9 * 2^64 / f as 64.64 fixed point, by four 32-bit division steps; then
// shifted until the integer part is gone. f is not 0, so the integer part
// (at most 10^9) leaves a shift below 30.
inline void tb_ns_factors_compute(tb_ns_conversion *c, u32 f)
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
    u32 shift = 0;
    while (whole) {
        frac = (frac >> 1) | (whole << 63);
        whole >>= 1;
        shift++;
    }
    c->scale = frac;
    c->shift = shift;
    c->short_mult = (u32)frac ? 0 : 1u << shift;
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

// ticks * (scale_hi << 32)'s upper 64 bits, times mult: the short form of a
// read. The products of the low word alone carry into the result.
inline u64 tb_ns_convert_short(u64 ticks, u32 scale_hi, u32 mult)
{
    u32 tl = (u32)ticks, th = (u32)(ticks >> 32);
    u64 ns = (u64)th * scale_hi + (u32)(((u64)tl * scale_hi) >> 32);
    u64 lo = (u64)(u32)ns * mult;
    return (u64)((u32)(ns >> 32) * mult + (u32)(lo >> 32)) << 32 | (u32)lo;
}

// ticks * scale's upper 64 bits, shifted left by shift: any scale.
inline u64 tb_ns_convert_full(u64 ticks, u64 scale, u32 shift)
{
    return mul_high_u64_full_inline(ticks, scale) << shift;
}

// A read's conversion, ticks counted from the boot time base.
inline u64 tb_ns_convert(u64 ticks, const tb_ns_conversion &c)
{
    if (__builtin_expect(c.short_mult != 0, 1))
        return tb_ns_convert_short(ticks, (u32)(c.scale >> 32), c.short_mult);
    // The full scale read apart: one load of both words shared by the two
    // forms would put the low word's load ahead of the test.
    return tb_ns_convert_full(ticks, READ_ONCE(c.scale), c.shift);
}
