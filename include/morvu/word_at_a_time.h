// Zero-byte search four bytes at a time in big-endian words (the first
// byte in memory is the most significant).
#pragma once
#include <morvu/types.h>

// The top bit of each zero byte, and of a 0x01 byte that a borrow from a
// later zero byte runs into: not zero exactly when w holds a zero byte.
inline u32 word_zero_marks(u32 w) { return (w + 0xfefefeffu) & ~w & 0x80808080u; }

inline bool word_has_zero(u32 w) { return word_zero_marks(w) != 0; }

// The bit count of the bytes before the first zero byte, from w's marks
// (not zero): a marked 0x01 byte is told apart by its low bit.
inline unsigned int word_zero_bits(u32 w, u32 marks) { return (unsigned int)__builtin_clz(marks & ~(w << 7)); }

// Index of the first zero byte; w holds one.
inline unsigned int word_zero_index(u32 w) { return word_zero_bits(w, word_zero_marks(w)) / 8; }

// The first n bytes of a word (n 0..3).
inline u32 word_leading_bytes(unsigned int n) { return n ? ~0u << (32 - 8 * n) : 0; }
