// ARC4, the RC4 stream cipher, for code that needs it without the crypto API.
#pragma once
#include <morvu/types.h>

struct arc4_context {
    u32 S[256];
    u32 x, y;
};
static_assert(sizeof(arc4_context) == 1032);

// Callers pass 1 to 256 key bytes.
int arc4_setkey(arc4_context *ctx, const u8 *in_key, unsigned int key_len);
// Consecutive calls continue the stream.
void arc4_crypt(arc4_context *ctx, u8 *out, const u8 *in, unsigned int len);
