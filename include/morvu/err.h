// Error pointers: the top page of the address space encodes -1 to -4095.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

#define MAX_ERRNO 4095

template <typename T = void>
[[nodiscard]] inline T *ERR_PTR(long error) { return reinterpret_cast<T *>(error); }
[[nodiscard]] inline long PTR_ERR(const void *ptr) { return reinterpret_cast<long>(ptr); }
// -MAX_ERRNO converted to unsigned long starts the last 4095 values, 0xfffff001 with 32-bit longs.
// So -22 (0xffffffea) counts as an error, while 0 and 0xfffff000 do not.
[[nodiscard]] inline bool IS_ERR_VALUE(unsigned long x) { return x >= (unsigned long)-MAX_ERRNO; }
[[nodiscard]] inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr)); }
[[nodiscard]] inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }
template <typename T>
[[nodiscard]] inline T *ERR_CAST(const void *ptr) { return reinterpret_cast<T *>(const_cast<void *>(ptr)); }
// Null yields 0 just like a valid pointer, so a caller for which null is a failure has to test for
// it separately.
[[nodiscard]] inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0; }
