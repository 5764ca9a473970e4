// Clock ids that the C library defines as macros: renamed for kernel code
// and tests alike (CLOCK_MONOTONIC is the scheduler's list's).
#pragma once

#undef CLOCK_REALTIME
#undef CLOCK_BOOTTIME
#undef CLOCK_TAI
#define CLOCK_REALTIME morvu_CLOCK_REALTIME
#define CLOCK_BOOTTIME morvu_CLOCK_BOOTTIME
#define CLOCK_TAI morvu_CLOCK_TAI
