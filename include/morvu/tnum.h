// Tristate numbers: what the verifier knows about each bit of a 64-bit
// value. A bit is known 0, known 1 or undetermined (set in wild); bits and
// wild never overlap. Pure value operations, no allocation, no failure.
#pragma once
#include <morvu/types.h>

struct tnum {
    u64 bits;
    u64 wild;
};

constexpr tnum tnum_all_wild = {0, ~0ULL};

constexpr tnum tnum_from_const(u64 k) { return {k, 0}; }
constexpr bool tnum_is_known(tnum a) { return a.wild == 0; }
constexpr bool tnum_is_all_wild(tnum a) { return a.wild == ~0ULL; }
constexpr bool tnum_low32_is_known(tnum a) { return (u32)a.wild == 0; }
constexpr bool tnum_equals_const(tnum a, u64 k) { return a.wild == 0 && a.bits == k; }

tnum tnum_from_range(u64 min, u64 max);
tnum tnum_shl(tnum a, u8 n);
tnum tnum_shr(tnum a, u8 n);
tnum tnum_sar(tnum a, u8 n, u8 width);
tnum tnum_plus(tnum a, tnum b);
tnum tnum_minus(tnum a, tnum b);
tnum tnum_bitand(tnum a, tnum b);
tnum tnum_bitor(tnum a, tnum b);
tnum tnum_bitxor(tnum a, tnum b);
tnum tnum_times(tnum a, tnum b);
tnum tnum_meet(tnum a, tnum b);
tnum tnum_truncate(tnum a, u8 size);
bool tnum_aligned_to(tnum a, u64 size);
bool tnum_contains(tnum a, tnum b);
tnum tnum_low32(tnum a);
tnum tnum_high32(tnum a);
tnum tnum_with_low32(tnum a, u32 c32);
int tnum_strn(char *buf, size_t size, tnum a);
