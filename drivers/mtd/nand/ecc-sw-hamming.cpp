// Software Hamming ECC. The step is read as 32-bit words taken big-endian,
// so the code does not depend on the processor's byte order; only the
// even-half line parities are accumulated, the odd halves follow from the
// total parity.
#include <morvu/mtd/nand-ecc-sw-hamming.h>
#include <morvu/mtd/rawnand.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>

namespace {

using word_alias = u32 __attribute__((may_alias));

// Aligned steps: one word load on this big-endian processor (a swap
// elsewhere); others byte by byte.
template <bool aligned> inline u32 load_be32(const u8 *p)
{
    if (aligned)
        return be32_to_cpu(*reinterpret_cast<const word_alias *>(p));
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

inline u8 fold(u32 x)
{
    x ^= x >> 16;
    x ^= x >> 8;
    return (u8)x;
}

// Stored bit of a parity: 1 when the covered bits are even.
inline u8 inv(u32 x) { return hamming_inv_parity.v[fold(x)]; }

template <bool aligned> void calculate(const u8 *buf, u32 step_size, u8 *code, bool swapped)
{
    const int groups = (int)(step_size / 64);
    u32 total = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, b7 = 0, b8 = 0;
    for (int g = 0; g < groups; g++) {
        const u8 *p = buf + g * 64;
        const u32 w0 = load_be32<aligned>(p), w1 = load_be32<aligned>(p + 4), w2 = load_be32<aligned>(p + 8), w3 = load_be32<aligned>(p + 12);
        const u32 w4 = load_be32<aligned>(p + 16), w5 = load_be32<aligned>(p + 20), w6 = load_be32<aligned>(p + 24), w7 = load_be32<aligned>(p + 28);
        const u32 w8 = load_be32<aligned>(p + 32), w9 = load_be32<aligned>(p + 36), w10 = load_be32<aligned>(p + 40), w11 = load_be32<aligned>(p + 44);
        const u32 w12 = load_be32<aligned>(p + 48), w13 = load_be32<aligned>(p + 52), w14 = load_be32<aligned>(p + 56), w15 = load_be32<aligned>(p + 60);
        const u32 e = w0 ^ w2 ^ w4 ^ w6 ^ w8 ^ w10 ^ w12 ^ w14; // words with j bit 0 clear
        const u32 t = e ^ w1 ^ w3 ^ w5 ^ w7 ^ w9 ^ w11 ^ w13 ^ w15;
        b2 ^= e;
        b3 ^= w0 ^ w1 ^ w4 ^ w5 ^ w8 ^ w9 ^ w12 ^ w13;
        b4 ^= w0 ^ w1 ^ w2 ^ w3 ^ w8 ^ w9 ^ w10 ^ w11;
        b5 ^= w0 ^ w1 ^ w2 ^ w3 ^ w4 ^ w5 ^ w6 ^ w7;
        total ^= t;
        if (!(g & 1))
            b6 ^= t;
        if (!(g & 2))
            b7 ^= t;
        if (!(g & 4))
            b8 ^= t;
    }
    const u8 x = fold(total);
    const u8 tp = (u8)(hamming_inv_parity.v[x] ^ 1); // parity of every bit
    // Byte lanes of the total: lanes 0 and 2 hold index bit 0 clear, lanes
    // 0 and 1 index bit 1 clear.
    const u8 lp0 = inv(total & 0xFF00FF00), lp2 = inv(total & 0xFFFF0000);
    const u8 even[8] = {lp0, lp2, inv(b2), inv(b3), inv(b4), inv(b5), inv(b6), inv(b7)};
    u8 lo = 0, hi = 0;
    for (int k = 0; k < 8; k++) {
        const u8 e = even[k], o = (u8)(e ^ tp); // stored odd half: complement of (tp ^ parity)
        const u8 pair = (u8)(e | (o << 1));
        if (k < 4)
            lo |= (u8)(pair << (2 * k));
        else
            hi |= (u8)(pair << (2 * (k - 4)));
    }
    u8 c2 = (u8)((hamming_inv_parity.v[x & 0x55] << 2) | (hamming_inv_parity.v[x & 0xAA] << 3) |
                 (hamming_inv_parity.v[x & 0x33] << 4) | (hamming_inv_parity.v[x & 0xCC] << 5) |
                 (hamming_inv_parity.v[x & 0x0F] << 6) | (hamming_inv_parity.v[x & 0xF0] << 7));
    if (step_size == 512) {
        const u8 lp16 = inv(b8);
        c2 |= (u8)(lp16 | ((lp16 ^ tp) << 1));
    } else {
        c2 |= 3;
    }
    code[0] = swapped ? lo : hi;
    code[1] = swapped ? hi : lo;
    code[2] = c2;
}

} // namespace

void __nand_calculate_ecc(const u8 *buf, u32 step_size, u8 *code, bool swapped)
{
    if (((unsigned long)buf & 3) == 0)
        calculate<true>(buf, step_size, code, swapped);
    else
        calculate<false>(buf, step_size, code, swapped);
}

int nand_calculate_ecc(raw_nand_chip *chip, const u8 *buf, u8 *code)
{
    __nand_calculate_ecc(buf, chip->ecc.step_size, code, chip->ecc.ecc_flags & NAND_ECC_HAMMING_SWAPPED);
    return 0;
}

int __nand_correct_data(u8 *buf, const u8 *read_ecc, const u8 *calc_ecc, u32 step_size, bool swapped)
{
    const int lo = swapped ? 0 : 1, hi = swapped ? 1 : 0;
    const u8 s0 = read_ecc[lo] ^ calc_ecc[lo];
    const u8 s1 = read_ecc[hi] ^ calc_ecc[hi];
    const u8 s2 = read_ecc[2] ^ calc_ecc[2];
    if ((s0 | s1 | s2) == 0)
        return 0;
    const u8 mask2 = step_size == 512 ? 0x55 : 0x54;
    if (step_size == 256 || step_size == 512) {
        if (((s0 ^ (s0 >> 1)) & 0x55) == 0x55 && ((s1 ^ (s1 >> 1)) & 0x55) == 0x55 &&
            ((s2 ^ (s2 >> 1)) & mask2) == mask2) {
            u32 byte = ((u32)hamming_odd_bits.v[s1] << 4) + hamming_odd_bits.v[s0];
            if (step_size == 512)
                byte += (u32)hamming_odd_bits.v[s2 & 3] << 8;
            buf[byte] ^= (u8)(1u << hamming_odd_bits.v[s2 >> 2]);
            return 1;
        }
    }
    if (hamming_bit_count.v[s0] + hamming_bit_count.v[s1] + hamming_bit_count.v[s2] == 1)
        return 1;
    pr_err("%s: uncorrectable ECC error\n", "__nand_correct_data");
    return -EBADMSG;
}

int nand_correct_data(raw_nand_chip *chip, u8 *buf, const u8 *read_ecc, const u8 *calc_ecc)
{
    return __nand_correct_data(buf, read_ecc, calc_ecc, chip->ecc.step_size,
                               chip->ecc.ecc_flags & NAND_ECC_HAMMING_SWAPPED);
}
