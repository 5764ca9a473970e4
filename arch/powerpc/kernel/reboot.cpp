// Machine restart through the SoC's global-utilities reset register.
#include <morvu/types.h>
#include <morvu/reboot.h>

void fsl_rstcr_reset(const char *cmd);

void fsl_rstcr_reset(const char *)
{
    // RSTCR lives at 0xb0 in the global-utilities block; 2 asserts HRESET_REQ.
    volatile u32 *rstcr = reinterpret_cast<volatile u32 *>(0xe00e00b0);
    __asm__ __volatile__("sync" ::: "memory");
    *rstcr = 2;
    __asm__ __volatile__("sync" ::: "memory");
}

void machine_restart(const char *cmd)
{
    fsl_rstcr_reset(cmd);
    for (;;)
        ;
}
