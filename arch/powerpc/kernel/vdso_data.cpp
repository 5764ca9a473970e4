// The vDSO data page: the time-base conversion and the snapshot the
// timekeeping core publishes after each update.
#include <morvu/compiler.h>
#include <asm/vdso.h>

// 2^84 / 10^9 rounded up, and the same shifted right by 16 bits.
constexpr u64 XSEC_PER_NSEC_2_64 = 0x0044B82FA09B5A53ull;
constexpr u64 XSEC_PER_NSEC_2_48 = 0x44B82FA09Bull;

// mult / 2^cs_shift ns per tick, times 2^84 / 10^9: the small-multiplier
// branch keeps 16 more bits of the constant.
u64 vdso_tb_to_xs_factor(u32 mult, u32 cs_shift)
{
    if (mult <= 62500000 && cs_shift >= 16)
        return ((u64)mult * XSEC_PER_NSEC_2_48) >> (cs_shift - 16);
    return (u64)mult * (XSEC_PER_NSEC_2_64 >> cs_shift);
}

namespace {
// High 64 bits of a 64 x 64-bit product, from 32-bit halves.
u64 mul_hi64(u64 a, u64 b)
{
    u64 al = (u32)a, ah = a >> 32, bl = (u32)b, bh = b >> 32;
    u64 lh = al * bh, hl = ah * bl;
    u64 mid = ((al * bl) >> 32) + (u32)lh + (u32)hl;
    return ah * bh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// n / 10^9 without a 64-bit division (this runs on every tick): with
// m = ceil(2^92 / 10^9), m * 10^9 is above 2^92 by less than 2^30, which
// makes floor(n * m / 2^92) exact for every n below 2^62.
constexpr u64 NSEC_RECIPROCAL_2_92 = 0x44B82FA09B5A52CCull;
u64 div_nsec_per_sec(u64 n)
{
    if (unlikely(n >> 62))
        return n / 1000000000ull;
    return mul_hi64(n, NSEC_RECIPROCAL_2_92) >> 28;
}
} // namespace

void vdso_data_store(vdso_data *vd, const vdso_timekeeper_values *v)
{
    if (!v->timebase)
        return;
    WRITE_ONCE(vd->tb_update_count, vd->tb_update_count + 1);
    barrier();
    u64 nsec_shifted = v->xtime_nsec;
    // The second's fraction in 2^-32 units.
    u64 scaled = v->tk_shift <= 32 ? nsec_shifted << (32 - v->tk_shift) : nsec_shifted >> (v->tk_shift - 32);
    u64 frac = div_nsec_per_sec(scaled);
    vd->tb_orig_stamp = v->cycle_last;
    vd->stamp_xsec = (frac >> 12) + (v->xtime_sec << 20);
    vd->tb_to_xs = vdso_tb_to_xs_factor(v->mult, v->cs_shift);
    vd->tb_ticks_per_sec = v->tb_ticks_per_sec;
    vd->wtom_clock_sec = (s32)v->wtm_sec;
    vd->wtom_clock_nsec = (s32)v->wtm_nsec;
    vd->stamp_sec = (s32)v->xtime_sec;
    vd->stamp_nsec = (u32)(nsec_shifted >> v->tk_shift);
    vd->stamp_sec_fraction = (u32)frac;
    vd->hrtimer_res = v->hrtimer_res;
    barrier();
    WRITE_ONCE(vd->tb_update_count, vd->tb_update_count + 1);
}

void vdso_data_store_tz(vdso_data *vd, s32 minuteswest, s32 dsttime)
{
    vd->tz_minuteswest = (u32)minuteswest;
    vd->tz_dsttime = (u32)dsttime;
}

void vdso_syscall_map_set(vdso_data *vd, unsigned nr)
{
    if (nr < VDSO_NR_SYSCALLS)
        vd->syscall_map[nr >> 5] |= 0x80000000u >> (nr & 31);
}
