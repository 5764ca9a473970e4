// 64-bit divisions built on the 64-by-32 primitive of the architecture.
#include <morvu/math64.h>
#include <morvu/bitops.h>
#include <asm/div64.h>

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 q = 0;
    while (dividend >= divisor) {
        dividend -= divisor;
        q++;
    }
    *remainder = dividend;
    return q;
}

u64 div_u64_rem32(u64 dividend, u32 divisor, u32 *remainder)
{
    if (!(dividend >> 32)) {
        *remainder = (u32)dividend % divisor;
        return (u32)dividend / divisor;
    }
    *remainder = __div64_32(&dividend, divisor);
    return dividend;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
    const u32 d = divisor < 0 ? -(u32)divisor : (u32)divisor;
    u32 r;
    u64 q;
    if (dividend < 0) {
        q = 0 - div_u64_rem32(0 - (u64)dividend, d, &r);
        *remainder = (s32)(0 - r);
    } else {
        q = div_u64_rem32((u64)dividend, d, &r);
        *remainder = (s32)r;
    }
    return (s64)(divisor < 0 ? 0 - q : q);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
    const u32 high = (u32)(divisor >> 32);
    if (!high) {
        u32 r;
        u64 q = div_u64_rem32(dividend, (u32)divisor, &r);
        *remainder = r;
        return q;
    }
    // Both shifted until the divisor fits 32 bits: the estimate is at most
    // one too large, and after the decrement at most one too small.
    const int n = fls(high);
    u64 q = div_u64(dividend >> n, (u32)(divisor >> n));
    if (q)
        q--;
    u64 r = dividend - q * divisor;
    if (r >= divisor) {
        q++;
        r -= divisor;
    }
    *remainder = r;
    return q;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
    u64 r;
    return div64_u64_rem(dividend, divisor, &r);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
    const u64 a = dividend < 0 ? -(u64)dividend : (u64)dividend;
    const u64 b = divisor < 0 ? -(u64)divisor : (u64)divisor;
    const u64 q = div64_u64(a, b);
    return (s64)((dividend ^ divisor) < 0 ? 0 - q : q);
}

namespace {
// floor(log2 v), -1 for 0.
int log2_floor(u64 v) { return fls64(v) - 1; }
} // namespace

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
    u64 res = 0;
    if (log2_floor(a) + log2_floor(b) > 62) {
        // a*b/c = a*(b/c) + a*(b%c)/c; the second product may still be too
        // wide, then b and c lose the same number of low bits.
        u64 rem;
        res = div64_u64_rem(b, c, &rem) * a;
        b = rem;
        const int shift = log2_floor(a) + log2_floor(b) - 62;
        if (shift > 0) {
            b >>= shift;
            c >>= shift;
            if (!c)
                return res;
        }
    }
    return res + div64_u64(a * b, c);
}
