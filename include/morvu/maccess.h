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
// 0 or -EFAULT; the destination is a kernel address that may fault.
[[nodiscard]] long kernel_write_nofault(void *dst, const void *src, size_t size);
// Bytes copied including the terminator (a string cut at count has its
// last byte replaced by one); 0 for count <= 0; -ERANGE for a user source;
// -EFAULT after a fault, with a terminator at the stopping point.
[[nodiscard]] long kernel_string_copy_nofault(char *dst, const void *unsafe_src, long count);
