// BLAKE2s (RFC 7693): incremental hashing with an optional key.
#pragma once
#include <morvu/types.h>
#include <morvu/string.h>

constexpr unsigned int BLAKE2S_BLOCK_SIZE = 64;
constexpr unsigned int BLAKE2S_HASH_SIZE = 32;
constexpr unsigned int BLAKE2S_KEY_SIZE = 32;

struct blake2s_state {
    u32 h[8];
    u32 t[2];
    u32 f[2];
    u8 buf[BLAKE2S_BLOCK_SIZE];
    unsigned int buflen;
    unsigned int outlen;
};
static_assert(sizeof(blake2s_state) == 120);

inline constexpr u32 blake2s_iv[8] = {
    0x6A09E667U, 0xBB67AE85U, 0x3C6EF372U, 0xA54FF53AU,
    0x510E527FU, 0x9B05688CU, 0x1F83D9ABU, 0x5BE0CD19U,
};

// The initial state for a digest of outlen bytes (1..32) under a key of
// keylen bytes (0..32); a key becomes the first, pending, block.
constexpr blake2s_state blake2s_initial_state(unsigned int outlen, unsigned int keylen)
{
    blake2s_state s{};
    for (int i = 0; i < 8; i++)
        s.h[i] = blake2s_iv[i];
    s.h[0] ^= 0x01010000U | keylen << 8 | outlen;
    s.outlen = outlen;
    return s;
}

// In place: the buffer is written only where a key goes, since data and
// the final padding fill the rest.
inline void blake2s_init_key(blake2s_state *state, unsigned int outlen, const void *key,
                             unsigned int keylen)
{
    for (int i = 0; i < 8; i++)
        state->h[i] = blake2s_iv[i];
    state->h[0] ^= 0x01010000U | keylen << 8 | outlen;
    state->t[0] = state->t[1] = 0;
    state->f[0] = state->f[1] = 0;
    state->buflen = 0;
    state->outlen = outlen;
    if (keylen) {
        memcpy(state->buf, key, keylen);
        memset(state->buf + keylen, 0, BLAKE2S_BLOCK_SIZE - keylen);
        state->buflen = BLAKE2S_BLOCK_SIZE;
    }
}

inline void blake2s_init(blake2s_state *state, unsigned int outlen)
{
    *state = blake2s_initial_state(outlen, 0);
}

void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen);
// Writes outlen bytes and wipes the whole state.
void blake2s_final(blake2s_state *state, u8 *out);
void blake2s_compress_generic(blake2s_state *state, const u8 *block, size_t nblocks, u32 inc);
