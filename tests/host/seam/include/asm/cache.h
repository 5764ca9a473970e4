// Host stand-in: the line's bytes cleared with stores (the user-mode
// emulator's dcbz clears a line of another size, and heap records of the
// host build need not start a line).
#pragma once

constexpr unsigned long ARCH_CACHE_LINE_BYTES = 32;

inline void arch_zero_cache_line(void *p) { __builtin_memset(p, 0, ARCH_CACHE_LINE_BYTES); }
