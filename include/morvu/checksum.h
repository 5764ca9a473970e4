// Internet checksum (RFC 1071) partial sums: 32-bit ones'-complement sums
// of the data as big-endian 16-bit words, folded by the caller.
#pragma once
#include <morvu/types.h>

// The processor's copy-and-sum routines. The sum starts from all ones, so
// it is never 0; the user forms return 0 after a fault or for a range
// outside user memory.
extern "C" {
u32 csum_partial_copy_generic(const void *src, void *dst, int len);
u32 csum_and_copy_from_user(const void *src, void *dst, int len);
u32 csum_and_copy_to_user(const void *src, void *dst, int len);
// Copy for persistent memory; no cache work is needed on this processor.
void *memcpy_flushcache(void *dst, const void *src, size_t n);
}

inline u32 csum_add(u32 a, u32 b)
{
    const u32 r = a + b;
    return r + (r < b);
}

// A block's sum placed at an odd offset has its bytes swapped.
inline u32 csum_shift(u32 sum, size_t offset) { return (offset & 1) ? (sum >> 8) | (sum << 24) : sum; }

inline u32 csum_block_add(u32 csum, u32 csum2, size_t offset) { return csum_add(csum, csum_shift(csum2, offset)); }

inline u16 csum_fold(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}
