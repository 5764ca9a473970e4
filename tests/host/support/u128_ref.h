// 128-bit reference arithmetic for tests: the compiler's own type where the
// target has one, plain 64-bit halves otherwise (32-bit PowerPC).
#pragma once
#include <cstdint>

struct u128_ref {
    uint64_t hi, lo;
};

inline u128_ref u128_mul(uint64_t a, uint64_t b)
{
#ifdef __SIZEOF_INT128__
    unsigned __int128 p = (unsigned __int128)a * b;
    return {(uint64_t)(p >> 64), (uint64_t)p};
#else
    uint64_t al = a & 0xffffffffu, ah = a >> 32, bl = b & 0xffffffffu, bh = b >> 32;
    uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    uint64_t cross = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    return {hh + (lh >> 32) + (hl >> 32) + (cross >> 32), (cross << 32) | (ll & 0xffffffffu)};
#endif
}

// The low 64 bits of x >> shift, 0 <= shift < 64.
inline uint64_t u128_shr_low(u128_ref x, int shift)
{
    if (!shift)
        return x.lo;
    return (x.lo >> shift) | (x.hi << (64 - shift));
}

// The low 64 bits of (hi:lo) / d.
inline uint64_t u128_div_low(u128_ref x, uint64_t d)
{
#ifdef __SIZEOF_INT128__
    return (uint64_t)((((unsigned __int128)x.hi << 64) | x.lo) / d);
#else
    uint64_t q = 0;
    u128_ref r = {0, 0};
    for (int i = 127; i >= 0; i--) {
        r.hi = (r.hi << 1) | (r.lo >> 63);
        r.lo = (r.lo << 1) | ((i >= 64 ? x.hi >> (i - 64) : x.lo >> i) & 1);
        q <<= 1;
        if (r.hi || r.lo >= d) {
            uint64_t borrow = r.lo < d;
            r.lo -= d;
            r.hi -= borrow;
            q |= 1;
        }
    }
    return q;
#endif
}
