// The host build: the same bytes by the compiler's copy.
#pragma once
#include <morvu/types.h>

// Copies a fixed count of four-byte words, or a run-time byte count in arch_copy_aligned; the
// templates check size and offset at compile time, and the ranges must not overlap.
template <size_t N, size_t Off = 0> inline void arch_copy_words(void *to, const void *from)
{
    static_assert(N % 4 == 0 && Off % 4 == 0 && N > 0);
    __builtin_memcpy(static_cast<u8 *>(to) + Off, static_cast<const u8 *>(from) + Off, N);
}

template <size_t N, size_t Off = 0> inline void arch_copy_words_own_frame(void *to, const void *from)
{
    arch_copy_words<N, Off>(to, from);
}

inline void arch_copy_aligned(void *to, const void *from, size_t n) { __builtin_memcpy(to, from, n); }
