// The system's libz as a reference for the deflate tests, behind names of
// its own: its header's constants differ from the kernel's zlib header.
#pragma once
#include <cstddef>
#include <cstdint>

// Inflates a whole stream (window bits as zlib takes them: negative for a
// raw stream); the bytes produced, or -1 when it is not a complete stream.
long zlib_ref_inflate(int window_bits, const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len);
