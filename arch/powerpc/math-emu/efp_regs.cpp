// The registers the SPE completion reads on the processor itself.
#include <asm/spe_fp.h>
#include <asm/reg.h>

u32 spe_fp_read_spefscr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_SPEFSCR));
    return v;
}

void spe_fp_write_spefscr(u32 v)
{
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_SPEFSCR), "r"(v));
}

u32 spe_fp_read_pvr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_PVR));
    return v;
}
