// Integer powers by square-and-multiply and bitwise integer square roots.
#include <morvu/math.h>
#include <morvu/bitops.h>

// Computes integer powers and floor square roots. A power multiplies in one repeated square for
// each set exponent bit, wrapping modulo 2^64: 3^5 is 3 * 81. The roots settle one result bit per
// turn.
u64 int_pow(u64 base, unsigned int exp)
{
    u64 result = 1;
    while (exp) {
        if (exp & 1)
            result *= base;
        exp >>= 1;
        base *= base;
    }
    return result;
}

unsigned long int_sqrt(unsigned long x)
{
    if (x <= 1)
        return x;
    // Starts at the highest power of four not above x: for x = 10 that is 4, and y goes from 4 to
    // 2 + 1 = 3.
    unsigned long m = 1ul << (__fls(x) & ~1ul);
    unsigned long y = 0;
    while (m) {
        unsigned long b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}

u32 int_sqrt64(u64 x)
{
    if (x <= 0xffffffffull)
        return (u32)int_sqrt((unsigned long)x);
    u64 m = 1ull << ((fls64(x) - 1) & ~1);
    u64 y = 0;
    while (m) {
        u64 b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return (u32)y;
}
