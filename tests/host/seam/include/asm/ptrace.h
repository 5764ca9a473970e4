// The frame is portable on the host. On a PowerPC host the C library's
// signal headers reach this name for the kernel ABI's frame, which has the
// same fields; the kernel's helpers then build on that one.
#pragma once
#if defined(__powerpc__)
#include_next <asm/ptrace.h>
#define MORVU_HOST_SYSTEM_PT_REGS 1
#endif
#include "../../../../../arch/powerpc/include/asm/ptrace.h"
