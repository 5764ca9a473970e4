// CoDel active queue management: time in 1024-ns units, the reciprocal
// square root kept by one Newton step per drop, and the control law that
// spaces drops at interval / sqrt(count).
#pragma once
#include <morvu/types.h>
#include <morvu/timekeeping.h>

using codel_time_t = u32;
using codel_tdiff_t = s32;
constexpr unsigned int CODEL_SHIFT = 10;
constexpr u32 REC_INV_SQRT_BITS = 16;

// The clock CoDel reads; the host harness replaces it with a counter.
extern u64 (*codel_clock_ns)();
inline codel_time_t codel_get_time() { return (codel_time_t)(codel_clock_ns() >> CODEL_SHIFT); }

constexpr bool codel_time_after(codel_time_t a, codel_time_t b) { return (s32)(a - b) > 0; }
constexpr bool codel_time_after_eq(codel_time_t a, codel_time_t b) { return (s32)(a - b) >= 0; }
constexpr bool codel_time_before(codel_time_t a, codel_time_t b) { return (s32)(a - b) < 0; }
constexpr bool codel_time_before_eq(codel_time_t a, codel_time_t b) { return (s32)(a - b) <= 0; }

constexpr codel_time_t us_to_codel(u32 us) { return (codel_time_t)(((u64)us * 1000) >> CODEL_SHIFT); }
constexpr u32 codel_to_us(codel_time_t t) { return (u32)(((u64)t << CODEL_SHIFT) / 1000); }

struct codel_flow_vars {
    u32 count;
    u32 lastcount;
    bool dropping;
    u16 rec_inv_sqrt;
    codel_time_t first_above_time;
    codel_time_t drop_next;
    codel_time_t ldelay;
};

struct codel_settings {
    codel_time_t target;
    codel_time_t ce_threshold;
    codel_time_t interval;
    u32 mtu;
    bool ecn;
};

struct codel_counters {
    u32 maxpacket;
    u32 drop_count;
    u32 drop_len;
    u32 ecn_mark;
    u32 ce_mark;
};

constexpr codel_time_t CODEL_DISABLED_THRESHOLD = 0x7FFFFFFF;

// One Newton iteration of 1/sqrt(count) in 0.16 fixed point.
constexpr void codel_newton_step(codel_flow_vars *vars)
{
    const u32 invsqrt = (u32)vars->rec_inv_sqrt << REC_INV_SQRT_BITS;
    const u32 invsqrt2 = (u32)(((u64)invsqrt * invsqrt) >> 32);
    u64 val = (3ull << 32) - (u64)vars->count * invsqrt2;
    val >>= 2;
    val = (val * invsqrt) >> (32 - 2 + 1);
    vars->rec_inv_sqrt = (u16)(val >> REC_INV_SQRT_BITS);
}

constexpr codel_time_t codel_control_law(codel_time_t t, codel_time_t interval, u32 rec_inv_sqrt)
{
    return t + (codel_time_t)(((u64)interval * (rec_inv_sqrt << REC_INV_SQRT_BITS)) >> 32);
}

inline void codel_vars_init(codel_flow_vars *vars) { *vars = codel_flow_vars{}; }

struct skbuff;
// Sets congestion experienced when the packet is ECN-capable; true when it
// is (or already was) marked.
bool ecn_mark_congestion(skbuff *skb);
