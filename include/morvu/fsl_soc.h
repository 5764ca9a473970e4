// What the SoC's drivers read of the platform: the system bus clock, the
// configuration-space base and the processor and system version registers.
#pragma once
#include <morvu/types.h>

// 0xffffffff while unknown.
u32 fsl_get_sys_freq();
u32 get_immrbase();
u32 fsl_soc_pvr();
u32 fsl_soc_svr();
