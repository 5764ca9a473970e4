// Reciprocals for division by run-time constants.
#include <morvu/reciprocal_div.h>
#include <morvu/math64.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>

// Precomputes a multiplier and shifts that replace later divisions by d, which must not be zero.
// For d = 7, l is 3 and the basic form gives m = 613566757 with shifts 1 and 2.
reciprocal_record reciprocal_value(u32 d)
{
    // l = ceil(log2 d); the multiplier then fits 32 bits.
    const int l = fls(d - 1);
    const u64 m = div64_u64((1ull << 32) * ((1ull << l) - d), d) + 1;
    reciprocal_record r;
    r.m = (u32)m;
    r.sh1 = (u8)(l < 1 ? l : 1);
    r.sh2 = (u8)(l > 1 ? l - 1 : 0);
    return r;
}

reciprocal_adv_record reciprocal_value_adv(u32 d, u8 prec)
{
    reciprocal_adv_record r;
    const int l = fls(d - 1);
    // The 2^(32 + l) numerators need l below 32.
    WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, "reciprocal_value_adv");
    u64 mlow = div64_u64(1ull << (32 + (l & 31)), d);
    u64 mhigh = div64_u64((1ull << (32 + (l & 31))) + (1ull << ((32 + l - prec) & 63)), d);
    int sh = l;
    // Halves both bounds as long as they still differ, which finds a smaller multiplier and shift
    // within the wanted precision.
    while (sh > 0 && (mlow >> 1) < (mhigh >> 1)) {
        mlow >>= 1;
        mhigh >>= 1;
        sh--;
    }
    r.m = (u32)mhigh;
    r.sh = (u8)sh;
    r.exp = (u8)l;
    r.is_wide_m = mhigh > 0xffffffffull;
    return r;
}
