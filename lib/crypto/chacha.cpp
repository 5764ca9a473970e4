// ChaCha permutation, block and HChaCha. The random generator runs the
// block function for every 64 bytes it hands out, so the permutation keeps
// all sixteen words in locals and unrolls each double round.
#include <morvu/chacha.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/byteorder.h>
#include <morvu/string.h>

#define CHACHA_QR(a, b, c, d)        \
    do {                             \
        a += b; d = rotl32(d ^ a, 16); \
        c += d; b = rotl32(b ^ c, 12); \
        a += b; d = rotl32(d ^ a, 8);  \
        c += d; b = rotl32(b ^ c, 7);  \
    } while (0)

void chacha_permute(u32 *x, int nrounds)
{
    WARN_ONCE(nrounds != 20 && nrounds != 12, "chacha: unexpected round count %d\n", nrounds);

    u32 x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
    u32 x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
    u32 x8 = x[8], x9 = x[9], x10 = x[10], x11 = x[11];
    u32 x12 = x[12], x13 = x[13], x14 = x[14], x15 = x[15];

    for (int i = 0; i < nrounds; i += 2) {
        CHACHA_QR(x0, x4, x8, x12);
        CHACHA_QR(x1, x5, x9, x13);
        CHACHA_QR(x2, x6, x10, x14);
        CHACHA_QR(x3, x7, x11, x15);
        CHACHA_QR(x0, x5, x10, x15);
        CHACHA_QR(x1, x6, x11, x12);
        CHACHA_QR(x2, x7, x8, x13);
        CHACHA_QR(x3, x4, x9, x14);
    }

    x[0] = x0; x[1] = x1; x[2] = x2; x[3] = x3;
    x[4] = x4; x[5] = x5; x[6] = x6; x[7] = x7;
    x[8] = x8; x[9] = x9; x[10] = x10; x[11] = x11;
    x[12] = x12; x[13] = x13; x[14] = x14; x[15] = x15;
}

void chacha_block_generic(u32 *state, u8 *stream, int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    memcpy(x, state, sizeof(x));
    chacha_permute(x, nrounds);
    for (unsigned int i = 0; i < CHACHA_STATE_WORDS; i++)
        put_unaligned_le32(x[i] + state[i], stream + 4 * i);
    state[12]++;
    memzero_explicit(x, sizeof(x));
}

void hchacha_block_generic(const u32 *state, u32 *out, int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    memcpy(x, state, sizeof(x));
    chacha_permute(x, nrounds);
    memcpy(&out[0], &x[0], 16);
    memcpy(&out[4], &x[12], 16);
    memzero_explicit(x, sizeof(x));
}
