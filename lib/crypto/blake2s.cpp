// BLAKE2s. The last block stays buffered until more data arrive or the
// hash is finished, so finishing can mark it as the last one.
#include <morvu/blake2s.h>
#include <morvu/bitops.h>
#include <morvu/byteorder.h>
#include <morvu/kernel.h>

namespace {
// Hashes a byte stream in 64-byte blocks. Update fills the state's buffer, compresses whatever is
// certainly not the last block, and keeps the remainder; final pads that remainder, flags it and
// compresses it once. Both go through the one compression routine, which advances the byte
// counter, mixes the message words into the chaining value h, and leaves h ready for the next
// block. Each row of this table gives the order in which one round reads the sixteen message
// words.
constexpr u8 blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline void blake2s_increment_counter(blake2s_state *state, u32 inc)
{
    state->t[0] += inc;
    // The sum wrapped exactly when it is below inc: 0xFFFFFFF0 + 64 gives 0x30, so one carries
    // into the high word.
    state->t[1] += (state->t[0] < inc);
}
} // namespace

// All ten rounds unrolled with constant message indices, so the schedule
// costs no loads of its own.
#define B2S_G(r, i, a, b, c, d)                              \
    do {                                                     \
        a += b + m[blake2s_sigma[r][2 * (i)]];               \
        d = rotr32(d ^ a, 16);                               \
        c += d;                                              \
        b = rotr32(b ^ c, 12);                               \
        a += b + m[blake2s_sigma[r][2 * (i) + 1]];           \
        d = rotr32(d ^ a, 8);                                \
        c += d;                                              \
        b = rotr32(b ^ c, 7);                                \
    } while (0)

// The first four steps work on the columns of the 4x4 state and the last four on its diagonals.
// Steps within a group share no words, but the diagonals need the finished columns.
#define B2S_ROUND(r)                                         \
    do {                                                     \
        B2S_G(r, 0, v0, v4, v8, v12);                        \
        B2S_G(r, 1, v1, v5, v9, v13);                        \
        B2S_G(r, 2, v2, v6, v10, v14);                       \
        B2S_G(r, 3, v3, v7, v11, v15);                       \
        B2S_G(r, 4, v0, v5, v10, v15);                       \
        B2S_G(r, 5, v1, v6, v11, v12);                       \
        B2S_G(r, 6, v2, v7, v8, v13);                        \
        B2S_G(r, 7, v3, v4, v9, v14);                        \
    } while (0)

// inc is the number of message bytes each block adds to the counter: the full block size from
// update, possibly less from final.
void blake2s_compress_generic(blake2s_state *state, const u8 *block, size_t nblocks, u32 inc)
{
    u32 m[16];
    while (nblocks--) {
        // Must come before v12 and v13 are set, as the counter they absorb includes the current
        // block.
        blake2s_increment_counter(state, inc);
        // Copying first means block needs no particular alignment, and the byte swap leaves the
        // caller's data untouched.
        memcpy(m, block, BLAKE2S_BLOCK_SIZE);
        for (int i = 0; i < 16; i++)
            m[i] = le32_to_cpu(m[i]);
        u32 v0 = state->h[0], v1 = state->h[1], v2 = state->h[2], v3 = state->h[3];
        u32 v4 = state->h[4], v5 = state->h[5], v6 = state->h[6], v7 = state->h[7];
        u32 v8 = blake2s_iv[0], v9 = blake2s_iv[1], v10 = blake2s_iv[2], v11 = blake2s_iv[3];
        u32 v12 = blake2s_iv[4] ^ state->t[0], v13 = blake2s_iv[5] ^ state->t[1];
        u32 v14 = blake2s_iv[6] ^ state->f[0], v15 = blake2s_iv[7] ^ state->f[1];
        B2S_ROUND(0);
        B2S_ROUND(1);
        B2S_ROUND(2);
        B2S_ROUND(3);
        B2S_ROUND(4);
        B2S_ROUND(5);
        B2S_ROUND(6);
        B2S_ROUND(7);
        B2S_ROUND(8);
        B2S_ROUND(9);
        // Folding both halves of the working state into the old h makes the step hard to invert.
        state->h[0] ^= v0 ^ v8;
        state->h[1] ^= v1 ^ v9;
        state->h[2] ^= v2 ^ v10;
        state->h[3] ^= v3 ^ v11;
        state->h[4] ^= v4 ^ v12;
        state->h[5] ^= v5 ^ v13;
        state->h[6] ^= v6 ^ v14;
        state->h[7] ^= v7 ^ v15;
        block += BLAKE2S_BLOCK_SIZE;
    }
    // The copy holds message words, and a plain memset of a dying local could be optimised away.
    memzero_explicit(m, sizeof(m));
}

void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen)
{
    const size_t fill = BLAKE2S_BLOCK_SIZE - state->buflen;
    if (!inlen)
        return;
    // Strictly greater: with 60 bytes buffered, 4 more fill the block but do not compress it,
    // since it may prove to be the last.
    if (inlen > fill) {
        memcpy(state->buf + state->buflen, in, fill);
        blake2s_compress_generic(state, state->buf, 1, BLAKE2S_BLOCK_SIZE);
        state->buflen = 0;
        in += fill;
        inlen -= fill;
    }
    if (inlen > BLAKE2S_BLOCK_SIZE) {
        // Rounding up and taking one off always holds back 1 to 64 bytes: 128 bytes compress one
        // block and keep 64, 130 compress two and keep 2.
        const size_t nblocks = DIV_ROUND_UP(inlen, BLAKE2S_BLOCK_SIZE) - 1;
        blake2s_compress_generic(state, in, nblocks, BLAKE2S_BLOCK_SIZE);
        in += BLAKE2S_BLOCK_SIZE * nblocks;
        inlen -= BLAKE2S_BLOCK_SIZE * nblocks;
    }
    // At most a block remains here, and it fits: either the buffer was just emptied or the input
    // was no larger than the free space.
    memcpy(state->buf + state->buflen, in, inlen);
    state->buflen += (unsigned int)inlen;
}

void blake2s_final(blake2s_state *state, u8 *out)
{
    // Mixed into v14, this sets the last block apart from all earlier ones.
    state->f[0] = 0xFFFFFFFFU;
    memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
    // Counts only the buffered bytes, so the zero padding does not enter the counter. An empty
    // message compresses one zero block with a count of 0.
    blake2s_compress_generic(state, state->buf, 1, state->buflen);
    // Fixes the digest's byte order whatever the processor's, before outlen cuts it to length.
    for (int i = 0; i < 8; i++)
        state->h[i] = cpu_to_le32(state->h[i]);
    memcpy(out, state->h, state->outlen);
    // Wipes the chaining value and buffered input, so the state must be initialised again before
    // another hash.
    memzero_explicit(state, sizeof(*state));
}
