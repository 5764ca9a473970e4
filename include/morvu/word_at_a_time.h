// Zero-byte search four bytes at a time in big-endian words (the first
// byte in memory is the most significant).
#pragma once
#include <morvu/types.h>

inline bool word_has_zero(u32 w) { return ((w + 0xfefefeffu) & ~(w | 0x7f7f7f7fu)) != 0; }

// Index of the first zero byte; w holds one.
inline unsigned int word_zero_index(u32 w)
{
    const u32 t = ~(((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | (w | 0x7f7f7f7fu));
    return (unsigned int)__builtin_clz(t) / 8;
}

// The first n bytes of a word (n 0..3).
inline u32 word_leading_bytes(unsigned int n) { return n ? ~0u << (32 - 8 * n) : 0; }
