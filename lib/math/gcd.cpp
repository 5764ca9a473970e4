// Binary greatest common divisor, and the least common multiple from it.
#include <morvu/math.h>
#include <morvu/bitops.h>

unsigned long gcd(unsigned long a, unsigned long b)
{
    // The common power of two is the lowest set bit of a | b.
    const unsigned long r = a | b;
    if (!a || !b)
        return r;
    b >>= __ffs(b);
    if (b == 1)
        return r & (0 - r);
    for (;;) {
        a >>= __ffs(a);
        if (a == 1)
            return r & (0 - r);
        if (a == b)
            return a << __ffs(r);
        if (a < b) {
            unsigned long t = a;
            a = b;
            b = t;
        }
        a -= b;
    }
}

unsigned long lcm(unsigned long a, unsigned long b)
{
    if (!a || !b)
        return 0;
    return (a / gcd(a, b)) * b;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    unsigned long l = lcm(a, b);
    if (l)
        return l;
    return b ? b : a;
}
