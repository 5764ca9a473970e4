// The vDSO: its image (an ELF shared object the kernel embeds), the data
// page it reads the time from, and the start-up preparation.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include "../../kernel/vdso32/vdso_datapage.h"

// The data page as user space sees it (big-endian on the processor).
struct vdso_data {
    u64 tb_orig_stamp;
    u64 tb_ticks_per_sec;
    u64 tb_to_xs;
    u64 stamp_xsec;
    u32 tb_update_count;
    u32 tz_minuteswest;
    u32 tz_dsttime;
    s32 wtom_clock_sec;
    s32 wtom_clock_nsec;
    s32 stamp_sec;
    u32 stamp_nsec;
    u32 stamp_sec_fraction;
    u32 hrtimer_res;
    u32 syscall_map[14];
    u32 cache_info[4];
};

#define VD_OFF(f) __builtin_offsetof(vdso_data, f)
static_assert(VD_OFF(tb_orig_stamp) == VDSO_TB_ORIG && VD_OFF(tb_ticks_per_sec) == VDSO_TB_FREQ);
static_assert(VD_OFF(tb_to_xs) == VDSO_TB_TO_XS && VD_OFF(stamp_xsec) == VDSO_STAMP_XSEC);
static_assert(VD_OFF(tb_update_count) == VDSO_UPDATE_COUNT && VD_OFF(tz_minuteswest) == VDSO_TZ_MINWEST);
static_assert(VD_OFF(tz_dsttime) == VDSO_TZ_DSTTIME && VD_OFF(wtom_clock_sec) == VDSO_WTOM_SEC);
static_assert(VD_OFF(wtom_clock_nsec) == VDSO_WTOM_NSEC && VD_OFF(stamp_sec) == VDSO_STAMP_SEC);
static_assert(VD_OFF(stamp_nsec) == VDSO_STAMP_NSEC && VD_OFF(stamp_sec_fraction) == VDSO_STAMP_FRAC);
static_assert(VD_OFF(hrtimer_res) == VDSO_HRTIMER_RES && VD_OFF(syscall_map) == VDSO_SYSCALL_MAP);
static_assert(VD_OFF(cache_info) == VDSO_CACHE_INFO && VD_OFF(cache_info) + 16 == VDSO_DATA_END);
#undef VD_OFF

// What the timekeeping core hands over after each update.
struct vdso_timekeeper_values {
    bool timebase;          // the clock source in use is the time base
    u64 cycle_last;         // its last cycle value
    u32 mult;               // the timekeeper's current multiplier
    u32 cs_shift;           // the clock source's own shift
    u32 tk_shift;           // the timekeeper's shift
    u64 xtime_sec;
    u64 xtime_nsec;         // shifted nanoseconds
    s64 wtm_sec;
    s64 wtm_nsec;
    u64 tb_ticks_per_sec;
    u32 hrtimer_res;
};

// The stores of the page, in line in the tick's publish (which builds the
// values on its stack only for them); the entries below call them.
// 2^84 / 10^9 rounded up, and the same shifted right by 16 bits.
constexpr u64 XSEC_PER_NSEC_2_64 = 0x0044B82FA09B5A53ull;
constexpr u64 XSEC_PER_NSEC_2_48 = 0x44B82FA09Bull;

// mult / 2^cs_shift ns per tick, times 2^84 / 10^9: the small-multiplier
// branch keeps 16 more bits of the constant.
inline u64 vdso_tb_to_xs_factor_inline(u32 mult, u32 cs_shift)
{
    if (mult <= 62500000 && cs_shift >= 16)
        return ((u64)mult * XSEC_PER_NSEC_2_48) >> (cs_shift - 16);
    return (u64)mult * (XSEC_PER_NSEC_2_64 >> cs_shift);
}

namespace vdso_detail {
// High 64 bits of a 64 x 64-bit product, from 32-bit halves.
inline u64 mul_hi64(u64 a, u64 b)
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
inline u64 div_nsec_per_sec(u64 n)
{
    if (unlikely(n >> 62))
        return n / 1000000000ull;
    return mul_hi64(n, NSEC_RECIPROCAL_2_92) >> 28;
}
} // namespace vdso_detail

inline void vdso_data_store_inline(vdso_data *vd, const vdso_timekeeper_values *v)
{
    if (!v->timebase)
        return;
    WRITE_ONCE(vd->tb_update_count, vd->tb_update_count + 1);
    barrier();
    u64 nsec_shifted = v->xtime_nsec;
    // The second's fraction in 2^-32 units.
    u64 scaled = v->tk_shift <= 32 ? nsec_shifted << (32 - v->tk_shift) : nsec_shifted >> (v->tk_shift - 32);
    u64 frac = vdso_detail::div_nsec_per_sec(scaled);
    vd->tb_orig_stamp = v->cycle_last;
    vd->stamp_xsec = (frac >> 12) + (v->xtime_sec << 20);
    vd->tb_to_xs = vdso_tb_to_xs_factor_inline(v->mult, v->cs_shift);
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

// 2^-20-second units per tick, as a fraction scaled by 2^64.
u64 vdso_tb_to_xs_factor(u32 mult, u32 cs_shift);
// Writes the page under its update count; interrupts off.
void vdso_data_store(vdso_data *vd, const vdso_timekeeper_values *v);
void vdso_data_store_tz(vdso_data *vd, s32 minuteswest, s32 dsttime);
// The call map: bit 0x80000000 >> (n & 31) of word n >> 5.
void vdso_syscall_map_set(vdso_data *vd, unsigned nr);

// An ELF symbol of the image, fields big-endian as in the file.
struct vdso_elf_sym {
    u32 st_name;
    u32 st_value;
    u32 st_size;
    u8 st_info;
    u8 st_other;
    u16 st_shndx;
};
static_assert(sizeof(vdso_elf_sym) == 16);

// Lookups in an image of len bytes; a damaged image answers null.
const u8 *vdso_find_section(const u8 *image, size_t len, const char *name, unsigned long *size);
vdso_elf_sym *vdso_find_symbol(u8 *image, size_t len, const char *name);

struct vdso_setup_result {
    unsigned long image_pages;  // 0: the vDSO is disabled
    u32 sigtramp_offset;
    u32 rt_sigtramp_offset;
};
// Checks and patches the image in place; logs each failure.
void vdso_image_setup(u8 *image, size_t len, unsigned long pages, bool coherent_icache, vdso_setup_result *out);

// Publishes a timekeeping update into the live data page.
void vdso_data_update_values(const vdso_timekeeper_values *v);
// The timekeeping core's hooks: after each timekeeper update (the page
// follows only the time base) and after each time-zone change.
struct timekeeper_state;
void vdso_data_update(const timekeeper_state *tk);
void vdso_data_update_tz();

extern u32 vdso_sigtramp_offset;
extern u32 vdso_rt_sigtramp_offset;
extern bool vdso_usable;
extern unsigned long vdso_image_pages;

struct bprm;
struct mm_struct;
struct vm_area_struct;
// Maps the image and data page into a new program: 0 or an error.
int vdso_map_into_process(bprm *b, int uses_interp);
unsigned long vdso_base_get(const mm_struct *mm);
// "[vdso]" for the region at the process's vDSO base, else null.
const char *vdso_vma_name(const vm_area_struct *vma);
