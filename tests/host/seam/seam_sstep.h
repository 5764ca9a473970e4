// Memory of the instruction emulation on the host: one bounded fixture at a
// chosen guest address; every access outside it faults.
#pragma once
#include <morvu/types.h>

struct seam_sstep_memory {
    unsigned long base;
    u8 *bytes;
    unsigned long len;
    // What the emulation did.
    unsigned loads, stores, larx, stcx, cacheops, barriers;
    // Accesses at or above the user limit, faulting or not.
    unsigned kernel_half_accesses;
    // The outcome the next stwcx. reports: reservation held or lost.
    bool stcx_succeeds;
    // SPE flushes of the current task.
    unsigned spe_flushes;
    // The SPEFSCR and the processor version the SPE completion sees.
    u32 spefscr;
    u32 pvr;
};
extern seam_sstep_memory seam_sstep;
// Points the emulation at buf, seen at guest address base; counters reset.
void seam_sstep_use(unsigned long base, u8 *buf, unsigned long len);
