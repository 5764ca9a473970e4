// The vDSO data page: the time-base conversion and the snapshot the
// timekeeping core publishes after each update.
#include <morvu/compiler.h>
#include <asm/vdso.h>

u64 vdso_tb_to_xs_factor(u32 mult, u32 cs_shift) { return vdso_tb_to_xs_factor_inline(mult, cs_shift); }

void vdso_data_store(vdso_data *vd, const vdso_timekeeper_values *v) { vdso_data_store_inline(vd, v); }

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
