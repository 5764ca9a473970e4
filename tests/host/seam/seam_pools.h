// Test-side controls of the host stand-ins for user memory, sleeping and the
// image layout, and of page allocation failures.
#pragma once
#include <morvu/types.h>
#include "seam_uaccess.h"

// Page allocations: the next n succeed, then all fail; -1 turns it off.
void seam_fail_pages_after(long n);

// Called from io_schedule_timeout; counts the sleeps.
void seam_set_sleep_hook(void (*hook)(void *), void *arg);
long seam_sleeps();

// The range is_kernel_rodata accepts.
void seam_set_rodata(const void *start, size_t len);
