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

namespace {
// The double rounds over sixteen locals the compiler keeps in registers;
// OUT gets each final word (a macro, so that the block function's sums and
// byte-reversed stores happen without a copy of the state in memory).
#define CHACHA_DOUBLE_ROUNDS(in, nrounds, OUT)                                  \
    do {                                                                        \
        u32 x0 = (in)[0], x1 = (in)[1], x2 = (in)[2], x3 = (in)[3];             \
        u32 x4 = (in)[4], x5 = (in)[5], x6 = (in)[6], x7 = (in)[7];             \
        u32 x8 = (in)[8], x9 = (in)[9], x10 = (in)[10], x11 = (in)[11];         \
        u32 x12 = (in)[12], x13 = (in)[13], x14 = (in)[14], x15 = (in)[15];     \
        for (int r_ = 0; r_ < (nrounds); r_ += 2) {                             \
            CHACHA_QR(x0, x4, x8, x12);                                         \
            CHACHA_QR(x1, x5, x9, x13);                                         \
            CHACHA_QR(x2, x6, x10, x14);                                        \
            CHACHA_QR(x3, x7, x11, x15);                                        \
            CHACHA_QR(x0, x5, x10, x15);                                        \
            CHACHA_QR(x1, x6, x11, x12);                                        \
            CHACHA_QR(x2, x7, x8, x13);                                         \
            CHACHA_QR(x3, x4, x9, x14);                                         \
        }                                                                       \
        OUT(0, x0); OUT(1, x1); OUT(2, x2); OUT(3, x3);                         \
        OUT(4, x4); OUT(5, x5); OUT(6, x6); OUT(7, x7);                         \
        OUT(8, x8); OUT(9, x9); OUT(10, x10); OUT(11, x11);                     \
        OUT(12, x12); OUT(13, x13); OUT(14, x14); OUT(15, x15);                 \
    } while (0)

inline void warn_rounds(int nrounds)
{
    WARN_ONCE(nrounds != 20 && nrounds != 12, "chacha: unexpected round count %d\n", nrounds);
}
} // namespace

void chacha_permute(u32 *x, int nrounds)
{
    warn_rounds(nrounds);
#define CHACHA_OUT_PERMUTE(i, v) x[i] = v
    CHACHA_DOUBLE_ROUNDS(x, nrounds, CHACHA_OUT_PERMUTE);
#undef CHACHA_OUT_PERMUTE
}

void chacha_block_generic(u32 *state, u8 *stream, int nrounds)
{
    warn_rounds(nrounds);
    // Little-endian words: byte-reversed stores on this processor.
    if (!(reinterpret_cast<uintptr_t>(stream) & 3)) {
        u32 *out = reinterpret_cast<u32 *>(stream);
#define CHACHA_OUT_ALIGNED(i, v) out[i] = cpu_to_le32((v) + state[i])
        CHACHA_DOUBLE_ROUNDS(state, nrounds, CHACHA_OUT_ALIGNED);
#undef CHACHA_OUT_ALIGNED
    } else {
#define CHACHA_OUT_UNALIGNED(i, v) put_unaligned_le32((v) + state[i], stream + 4 * (i))
        CHACHA_DOUBLE_ROUNDS(state, nrounds, CHACHA_OUT_UNALIGNED);
#undef CHACHA_OUT_UNALIGNED
    }
    state[12]++;
}

void hchacha_block_generic(const u32 *state, u32 *out, int nrounds)
{
    warn_rounds(nrounds);
#define CHACHA_OUT_H(i, v) \
    do {                   \
        if ((i) < 4)       \
            out[i] = v;    \
        else if ((i) >= 12) \
            out[(i) - 8] = v; \
    } while (0)
    CHACHA_DOUBLE_ROUNDS(state, nrounds, CHACHA_OUT_H);
#undef CHACHA_OUT_H
}
