// Integer helpers the compiler calls on a 32-bit core. Debian's cross libgcc
// is built for hard float and cannot be linked into a soft-float image, so
// the kernel carries its own.
#include <morvu/types.h>
#include <morvu/compiler.h>

extern "C" {
// Builds 64-bit division, shifts, comparisons and bit counts out of 32-bit steps. The four
// division entry points all end in __udivmoddi4, which yields quotient and remainder together; the
// signed ones strip the signs first and put them back afterwards. The shifts work on the two word
// halves. No state is kept between calls.
u64 __udivmoddi4(u64 n, u64 d, u64 *rem);
u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);
s64 __divdi3(s64 n, s64 d);
s64 __moddi3(s64 n, s64 d);
s64 __ashldi3(s64 v, int shift);
s64 __ashrdi3(s64 v, int shift);
s64 __lshrdi3(s64 v, int shift);
int __cmpdi2(s64 a, s64 b);
int __ucmpdi2(u64 a, u64 b);
int __popcountsi2(u32 v);
int __popcountdi2(u64 v);
int __paritysi2(u32 v);
u64 __bswapdi2(u64 v);
}

// Shift-and-subtract division; the fast path covers 32-bit operands.
u64 __udivmoddi4(u64 n, u64 d, u64 *rem)
{
    if (d == 0) {
        // Division by zero is a kernel bug; give a defined result.
        if (rem)
            *rem = n;
        return ~0ULL;
    }
    // Dividing as u32 matters: a 64-bit division here would itself become a call to __udivdi3,
    // which leads straight back to this function.
    if ((n >> 32) == 0 && (d >> 32) == 0) {
        u32 q = (u32)n / (u32)d;
        if (rem)
            *rem = (u32)n - q * (u32)d;
        return q;
    }
    if (d > n) {
        if (rem)
            *rem = n;
        return 0;
    }
    // d <= n holds by now and both are nonzero, so both clz calls are defined and shift is not
    // negative. With n = 0x500000000 and d = 0x200000000 shift is 1; two rounds give q = 2 and
    // leave 0x100000000 as remainder.
    int shift = __builtin_clzll(d) - __builtin_clzll(n);
    d <<= shift;
    u64 q = 0;
    for (int i = 0; i <= shift; i++) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    if (rem)
        *rem = n;
    return q;
}

__unguarded u64 __udivdi3(u64 n, u64 d) { return __udivmoddi4(n, d, nullptr); }

u64 __umoddi3(u64 n, u64 d)
{
    u64 r;
    __udivmoddi4(n, d, &r);
    return r;
}

__unguarded s64 __divdi3(s64 n, s64 d)
{
    bool neg = (n < 0) != (d < 0);
    u64 un = n < 0 ? -(u64)n : (u64)n;
    u64 ud = d < 0 ? -(u64)d : (u64)d;
    u64 q = __udivmoddi4(un, ud, nullptr);
    return neg ? -(s64)q : (s64)q;
}

// The remainder takes the sign of the dividend alone: -7 by 2 gives -1, and 7 by -2 gives 1.
s64 __moddi3(s64 n, s64 d)
{
    u64 un = n < 0 ? -(u64)n : (u64)n;
    u64 ud = d < 0 ? -(u64)d : (u64)d;
    u64 r;
    __udivmoddi4(un, ud, &r);
    return n < 0 ? -(s64)r : (s64)r;
}

s64 __ashldi3(s64 v, int shift)
{
    u32 hi = (u64)v >> 32, lo = (u32)v;
    // A zero shift must leave early, because lo >> (32 - shift) would shift a 32-bit word by 32,
    // which is undefined.
    if (shift == 0)
        return v;
    if (shift >= 32) {
        hi = lo << (shift - 32);
        lo = 0;
    } else {
        hi = (hi << shift) | (lo >> (32 - shift));
        lo <<= shift;
    }
    return (s64)(((u64)hi << 32) | lo);
}

s64 __lshrdi3(s64 v, int shift)
{
    u32 hi = (u64)v >> 32, lo = (u32)v;
    if (shift == 0)
        return v;
    if (shift >= 32) {
        lo = hi >> (shift - 32);
        hi = 0;
    } else {
        lo = (lo >> shift) | (hi << (32 - shift));
        hi >>= shift;
    }
    return (s64)(((u64)hi << 32) | lo);
}

s64 __ashrdi3(s64 v, int shift)
{
    s32 hi = (s32)((u64)v >> 32);
    u32 lo = (u32)v;
    if (shift == 0)
        return v;
    if (shift >= 32) {
        lo = (u32)(hi >> (shift - 32));
        // Filling with copies of the sign bit makes the high word 0 or -1.
        hi = hi >> 31;
    } else {
        lo = (lo >> shift) | ((u32)hi << (32 - shift));
        hi >>= shift;
    }
    return (s64)(((u64)(u32)hi << 32) | lo);
}

// Both comparisons answer 0 for less, 1 for equal and 2 for greater.
int __cmpdi2(s64 a, s64 b) { return a < b ? 0 : (a > b ? 2 : 1); }
int __ucmpdi2(u64 a, u64 b) { return a < b ? 0 : (a > b ? 2 : 1); }

int __popcountsi2(u32 v)
{
    v = v - ((v >> 1) & 0x55555555);
    v = (v & 0x33333333) + ((v >> 2) & 0x33333333);
    v = (v + (v >> 4)) & 0x0f0f0f0f;
    // The multiplication adds the four byte counts into the top byte.
    return (int)((v * 0x01010101) >> 24);
}

int __popcountdi2(u64 v) { return __popcountsi2((u32)v) + __popcountsi2((u32)(v >> 32)); }
int __paritysi2(u32 v) { return __popcountsi2(v) & 1; }

u64 __bswapdi2(u64 v)
{
    return ((u64)__builtin_bswap32((u32)v) << 32) | __builtin_bswap32((u32)(v >> 32));
}
