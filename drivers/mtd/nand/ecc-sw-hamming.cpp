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

// Aligned steps: one word load on this big-endian processor (a swap
// elsewhere); others byte by byte.
template <bool aligned> inline u32 load_be32(const u8 *p)
{
    if (aligned)
        return be32_to_cpu(*reinterpret_cast<const u32_alias *>(p));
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
    u32 tg[8];
    u32 b2 = 0, b3 = 0, b4 = 0, b5 = 0;
    for (int g = 0; g < groups; g++) {
        const u8 *p = buf + g * 64;
        const u32 w0 = load_be32<aligned>(p), w1 = load_be32<aligned>(p + 4), w2 = load_be32<aligned>(p + 8),
                  w3 = load_be32<aligned>(p + 12), w4 = load_be32<aligned>(p + 16), w5 = load_be32<aligned>(p + 20),
                  w6 = load_be32<aligned>(p + 24), w7 = load_be32<aligned>(p + 28), w8 = load_be32<aligned>(p + 32),
                  w9 = load_be32<aligned>(p + 36), w10 = load_be32<aligned>(p + 40),
                  w11 = load_be32<aligned>(p + 44), w12 = load_be32<aligned>(p + 48),
                  w13 = load_be32<aligned>(p + 52), w14 = load_be32<aligned>(p + 56),
                  w15 = load_be32<aligned>(p + 60);
        // Pairs, then quads: each accumulator is a few XORs of them.
        const u32 a01 = w0 ^ w1, a23 = w2 ^ w3, a45 = w4 ^ w5, a67 = w6 ^ w7;
        const u32 a89 = w8 ^ w9, a1011 = w10 ^ w11, a1213 = w12 ^ w13, a1415 = w14 ^ w15;
        const u32 q0 = a01 ^ a23, q1 = a45 ^ a67, q2 = a89 ^ a1011, q3 = a1213 ^ a1415;
        const u32 lo8 = q0 ^ q1; // words 0-7: index bit 5 clear
        b5 ^= lo8;
        b4 ^= q0 ^ q2;                  // words 0-3, 8-11
        b3 ^= a01 ^ a45 ^ a89 ^ a1213;  // j bit 1 clear
        b2 ^= w0 ^ w2 ^ w4 ^ w6 ^ w8 ^ w10 ^ w12 ^ w14;
        tg[g] = lo8 ^ q2 ^ q3;
    }
    u32 b6, b7, b8 = 0, total;
    if (groups == 4) {
        b6 = tg[0] ^ tg[2];
        b7 = tg[0] ^ tg[1];
        total = b7 ^ tg[2] ^ tg[3];
    } else {
        b6 = tg[0] ^ tg[2] ^ tg[4] ^ tg[6];
        b7 = tg[0] ^ tg[1] ^ tg[4] ^ tg[5];
        b8 = tg[0] ^ tg[1] ^ tg[2] ^ tg[3];
        total = b8 ^ tg[4] ^ tg[5] ^ tg[6] ^ tg[7];
    }
    const u8 x = fold(total);
    const u8 tp = (u8)(hamming_inv_parity.v[x] ^ 1); // parity of every bit
    // Byte lanes of the total: lanes 0 and 2 hold index bit 0 clear, lanes
    // 0 and 1 index bit 1 clear.
    const u8 lp0 = inv(total & 0xFF00FF00), lp2 = inv(total & 0xFFFF0000);
    // Each pair: the even half's stored bit, the odd half's above it
    // (LP(2k+1) = total parity ^ LP(2k)).
    const u8 odd = (u8)(tp ? 0xAA : 0x00);
    const u8 lo = (u8)(((lp0 | lp2 << 2 | inv(b2) << 4 | inv(b3) << 6) * 3) ^ odd);
    const u8 hi = (u8)(((inv(b4) | inv(b5) << 2 | inv(b6) << 4 | inv(b7) << 6) * 3) ^ odd);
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

namespace {

// The codes differ: find the flipped bit, or tell a flipped code bit from
// an uncorrectable step. Kept out of line so equal codes cost a compare.
noinline int correct_slow(u8 *buf, const u8 *read_ecc, const u8 *calc_ecc, u32 step_size, bool swapped)
{
    const int lo = swapped ? 0 : 1, hi = swapped ? 1 : 0;
    const u8 s0 = read_ecc[lo] ^ calc_ecc[lo];
    const u8 s1 = read_ecc[hi] ^ calc_ecc[hi];
    const u8 s2 = read_ecc[2] ^ calc_ecc[2];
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

} // namespace

int __nand_correct_data(u8 *buf, const u8 *read_ecc, const u8 *calc_ecc, u32 step_size, bool swapped)
{
    if (read_ecc[0] == calc_ecc[0] && read_ecc[1] == calc_ecc[1] && read_ecc[2] == calc_ecc[2])
        return 0;
    return correct_slow(buf, read_ecc, calc_ecc, step_size, swapped);
}

int nand_correct_data(raw_nand_chip *chip, u8 *buf, const u8 *read_ecc, const u8 *calc_ecc)
{
    return __nand_correct_data(buf, read_ecc, calc_ecc, chip->ecc.step_size,
                               chip->ecc.ecc_flags & NAND_ECC_HAMMING_SWAPPED);
}
