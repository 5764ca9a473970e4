// 64-bit division for a processor that divides only 32 by 32. Division by
// zero is the caller's error in every routine.
#pragma once
#include <morvu/types.h>

// Repeated subtraction: for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
u64 div_u64_rem32(u64 dividend, u32 divisor, u32 *remainder);
inline u64 div_u64(u64 dividend, u32 divisor)
{
    u32 rem;
    return div_u64_rem32(dividend, divisor, &rem);
}
// Truncates; the remainder takes the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
// a * b / c without overflowing the intermediate product.
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);
