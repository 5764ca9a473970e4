// Constant-time comparison for authentication data: the time taken does
// not depend on where the buffers differ.
#pragma once
#include <morvu/types.h>

// 0 when equal, non-zero otherwise.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size);
inline int crypto_memneq(const void *a, const void *b, size_t size) { return __crypto_memneq(a, b, size) != 0; }
