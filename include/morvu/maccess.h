// Copies that never fault: page faults are disabled around them and every
// access has an exception-table entry, so a bad address is an error code.
// Safe in any context.
#pragma once
#include <morvu/types.h>

// 0; -ERANGE for a source below the kernel base; -EFAULT after a fault
// (the destination may be partly written).
[[nodiscard]] long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
// 0 or -EFAULT; the user range must lie below the kernel base.
[[nodiscard]] long copy_from_user_nofault(void *dst, const void *src, size_t size);
[[nodiscard]] long copy_to_user_nofault(void *dst, const void *src, size_t size);
