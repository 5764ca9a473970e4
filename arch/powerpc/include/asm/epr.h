// The external proxy register: the vector of the interrupt the controller
// delivered when it runs in core-interrupt mode.
#pragma once
#include <morvu/types.h>

inline u32 ppc_read_epr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, 702" : "=r"(v));
    return v;
}
