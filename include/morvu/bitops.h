// Single-bit operations and bit scanning on unsigned long words.
#pragma once
#include <morvu/types.h>

#define BITS_PER_BYTE 8
#define BITS_TO_LONGS(n) (((n) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BIT_WORD(n) ((n) / BITS_PER_LONG)
#define BIT_MASK(n) (1UL << ((n) % BITS_PER_LONG))

inline void __set_bit(unsigned long nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr); }
inline void __clear_bit(unsigned long nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr); }
inline bool test_bit(unsigned long nr, const volatile unsigned long *addr) { return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1; }
inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_or(const_cast<unsigned long *>(&addr[BIT_WORD(nr)]), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and(const_cast<unsigned long *>(&addr[BIT_WORD(nr)]), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_or(const_cast<unsigned long *>(&addr[BIT_WORD(nr)]), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    return __atomic_fetch_and(const_cast<unsigned long *>(&addr[BIT_WORD(nr)]), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}

// __ffs/__fls: index of the lowest/highest set bit; undefined for 0.
inline unsigned long __ffs(unsigned long w) { return (unsigned long)__builtin_ctzl(w); }
inline unsigned long __fls(unsigned long w) { return BITS_PER_LONG - 1 - (unsigned long)__builtin_clzl(w); }
inline unsigned long ffz(unsigned long w) { return __ffs(~w); }
// ffs/fls: 1-based, 0 for no bit set.
inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
inline int ilog2_u32(u32 n) { return fls(n) - 1; }
// Rotations; the compiler turns these into single rotate instructions.
inline constexpr u32 rotl32(u32 w, unsigned int s) { return (w << (s & 31)) | (w >> ((32 - s) & 31)); }
inline constexpr u32 rotr32(u32 w, unsigned int s) { return (w >> (s & 31)) | (w << ((32 - s) & 31)); }
inline constexpr u64 rotl64(u64 w, unsigned int s) { return (w << (s & 63)) | (w >> ((64 - s) & 63)); }
inline unsigned int hweight32(u32 w) { return (unsigned int)__builtin_popcount(w); }
inline unsigned int hweight64(u64 w) { return (unsigned int)__builtin_popcountll(w); }
inline unsigned long hweight_long(unsigned long w) { return (unsigned long)__builtin_popcountl(w); }
inline unsigned long roundup_pow_of_two(unsigned long n) { return n <= 1 ? 1 : 1UL << (BITS_PER_LONG - __builtin_clzl(n - 1)); }
inline unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << __fls(n); }
#define ilog2(n) ((int)(BITS_PER_LONG - 1 - __builtin_clzl((unsigned long)(n))))
