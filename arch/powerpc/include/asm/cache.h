// Data-cache line operations on kernel memory.
#pragma once

constexpr unsigned long ARCH_CACHE_LINE_BYTES = 32;

// Establishes the line at p, which must start a line, as zeroes without
// reading it from memory (dcbz): a fresh record cleared a line at a time.
inline void arch_zero_cache_line(void *p) { asm volatile("dcbz 0,%0" : : "r"(p) : "memory"); }
