// Tristate number arithmetic for the verifier. Every result keeps
// bits AND wild = 0; the 64-bit words are split into halves by the
// compiler on this processor, which gives full 64-bit results.
#include <morvu/tnum.h>
#include <morvu/sprintf.h>

// Tracks what is known of a 64-bit value: a set bit in wild marks that bit as unknown, and bits
// holds the value of the others. The functions take and return such pairs by value and share no
// state. Sums and products let possible carries turn further bits wild, so a result may admit
// values that cannot occur but loses none that can.
tnum tnum_from_range(u64 min, u64 max)
{
    const u64 chi = min ^ max;
    const unsigned n = chi ? 64 - (unsigned)__builtin_clzll(chi) : 0;
    // The range 4 to 6 differs up to bit 1, so n is 2 and the result {4, 3} covers 4 to 7. An n of
    // 64 would overflow the shift below.
    if (n > 63)
        return tnum_all_wild;
    const u64 delta = (1ULL << n) - 1;
    return {min & ~delta, delta};
}

tnum tnum_shl(tnum a, u8 n)
{
    n &= 63;
    return {a.bits << n, a.wild << n};
}

tnum tnum_shr(tnum a, u8 n)
{
    n &= 63;
    return {a.bits >> n, a.wild >> n};
}

tnum tnum_sar(tnum a, u8 n, u8 width)
{
    // Shifting wild arithmetically spreads an unknown sign: {0, 0x80000000} by 4 at width 32 gives
    // {0, 0xf8000000}.
    if (width == 32) {
        n &= 31;
        const u32 b = (u32)((s32)(u32)a.bits >> n);
        const u32 w = (u32)((s32)(u32)a.wild >> n);
        return {b, w};
    }
    n &= 63;
    return {(u64)((s64)a.bits >> n), (u64)((s64)a.wild >> n)};
}

tnum tnum_plus(tnum a, tnum b)
{
    const u64 sm = a.wild + b.wild;
    const u64 sv = a.bits + b.bits;
    // sv is the sum with unknown bits at 0, sigma with them at 1; a carry may reach the bits where
    // they differ. {1, 0} plus {0, 1} compares 1 with 2 and gives {0, 3}.
    const u64 sigma = sm + sv;
    const u64 chi = sigma ^ sv;
    const u64 w = chi | a.wild | b.wild;
    return {sv & ~w, w};
}

tnum tnum_minus(tnum a, tnum b)
{
    const u64 dv = a.bits - b.bits;
    const u64 alpha = dv + a.wild;
    const u64 beta = dv - b.wild;
    const u64 chi = alpha ^ beta;
    const u64 w = chi | a.wild | b.wild;
    return {dv & ~w, w};
}

tnum tnum_bitand(tnum a, tnum b)
{
    const u64 v = a.bits & b.bits;
    return {v, (a.bits | a.wild) & (b.bits | b.wild) & ~v};
}

tnum tnum_bitor(tnum a, tnum b)
{
    const u64 v = a.bits | b.bits;
    return {v, (a.wild | b.wild) & ~v};
}

tnum tnum_bitxor(tnum a, tnum b)
{
    const u64 v = a.bits ^ b.bits;
    const u64 w = a.wild | b.wild;
    return {v & ~w, w};
}

static tnum tnum_times_accumulate(tnum acc, u64 value, u64 multiplier)
{
    while (multiplier) {
        if (multiplier & 1)
            acc = tnum_plus(acc, {0, value});
        multiplier >>= 1;
        value <<= 1;
    }
    return acc;
}

tnum tnum_times(tnum a, tnum b)
{
    tnum acc = {a.bits * b.bits, 0};
    acc = tnum_times_accumulate(acc, a.wild, b.bits | b.wild);
    return tnum_times_accumulate(acc, b.wild, a.bits);
}

tnum tnum_meet(tnum a, tnum b)
{
    const u64 v = a.bits | b.bits;
    const u64 w = a.wild & b.wild;
    return {v & ~w, w};
}

tnum tnum_truncate(tnum a, u8 size)
{
    if (size >= 8)
        return a;
    const u64 mask = (1ULL << (size * 8)) - 1;
    return {a.bits & mask, a.wild & mask};
}

bool tnum_aligned_to(tnum a, u64 size)
{
    if (!size)
        return true;
    // Works for powers of two, where size - 1 masks the low bits; an unknown low bit counts as
    // misaligned.
    return ((a.bits | a.wild) & (size - 1)) == 0;
}

bool tnum_contains(tnum a, tnum b)
{
    if (b.wild & ~a.wild)
        return false;
    return a.bits == (b.bits & ~a.wild);
}

tnum tnum_low32(tnum a) { return tnum_truncate(a, 4); }

tnum tnum_high32(tnum a) { return {a.bits & ~0xffffffffULL, a.wild & ~0xffffffffULL}; }

tnum tnum_with_low32(tnum a, u32 c32) { return tnum_bitor(tnum_high32(a), tnum_from_const(c32)); }

int tnum_strn(char *buf, size_t size, tnum a)
{
    return snprintf(buf, size, "(%#llx; %#llx)", (unsigned long long)a.bits, (unsigned long long)a.wild);
}
