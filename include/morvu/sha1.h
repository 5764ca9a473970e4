// The SHA-1 compression of one 64-byte block. Padding the last block and
// producing the digest are the caller's business.
#pragma once
#include <morvu/types.h>

#define SHA1_DIGEST_WORDS 5
#define SHA1_BLOCK_SIZE 64
#define SHA1_WORKSPACE_WORDS 16

void sha1_init(u32 *state);
// The work area holds the message schedule; the caller clears it after use.
void sha1_transform(u32 *state, const u8 *block, u32 *work);
// The same over a block given as its 16 big-endian words, already read.
void sha1_transform_words(u32 *state, const u32 *words, u32 *work);
