// ChaCha block function and HChaCha over a caller-held 16-word state
// (constants, eight key words, counter, three nonce words).
#pragma once
#include <morvu/types.h>

constexpr unsigned int CHACHA_BLOCK_SIZE = 64;
constexpr unsigned int CHACHA_STATE_WORDS = 16;
constexpr unsigned int CHACHA_KEY_SIZE = 32;
constexpr unsigned int HCHACHA_OUT_WORDS = 8;

// "expand 32-byte k" as four little-endian words.
inline void chacha_init_consts(u32 *state)
{
    state[0] = 0x61707865;
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
}

void chacha_permute(u32 *x, int nrounds);
// One block into stream (64 bytes, little-endian words); word 12 then
// counts up without carrying into word 13.
void chacha_block_generic(u32 *state, u8 *stream, int nrounds);
// Words 0-3 and 12-15 of the permuted state, without the input added.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds);
