// Division by a run-time constant through a precomputed reciprocal: one
// multiply and two shifts in place of a divide.
#pragma once
#include <morvu/types.h>

struct reciprocal_record {
    u32 m;
    u8 sh1, sh2;
};

// The multiplier needs 33 bits when is_wide_m is set.
struct reciprocal_adv_record {
    u32 m;
    u8 sh, exp;
    bool is_wide_m;
};

reciprocal_record reciprocal_value(u32 d);
reciprocal_adv_record reciprocal_value_adv(u32 d, u8 prec);

inline u32 reciprocal_divide(u32 a, reciprocal_record r)
{
    u32 t = (u32)(((u64)a * r.m) >> 32);
    return (t + ((a - t) >> r.sh1)) >> r.sh2;
}
