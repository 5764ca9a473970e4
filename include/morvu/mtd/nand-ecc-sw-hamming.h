// Software Hamming code over 256- or 512-byte ECC steps: 3 code bytes per
// step, one flipped data bit corrected, one flipped code bit recognised.
#pragma once
#include <morvu/types.h>

struct raw_nand_chip;

void __nand_calculate_ecc(const u8 *buf, u32 step_size, u8 *code, bool swapped);
int nand_calculate_ecc(raw_nand_chip *chip, const u8 *buf, u8 *code);
int __nand_correct_data(u8 *buf, const u8 *read_ecc, const u8 *calc_ecc, u32 step_size, bool swapped);
int nand_correct_data(raw_nand_chip *chip, u8 *buf, const u8 *read_ecc, const u8 *calc_ecc);

// The look-up tables, by the rules on their index.
namespace hamming_tables {
constexpr int bits(unsigned x) { return x ? (int)(x & 1) + bits(x >> 1) : 0; }
struct table {
    u8 v[256];
};
constexpr table make(int kind)
{
    table t{};
    for (unsigned x = 0; x < 256; x++) {
        if (kind == 0)
            t.v[x] = (u8)(bits(x) % 2 == 0);
        else if (kind == 1)
            t.v[x] = (u8)(((x >> 1) & 1) | (((x >> 3) & 1) << 1) | (((x >> 5) & 1) << 2) | (((x >> 7) & 1) << 3));
        else
            t.v[x] = (u8)bits(x);
    }
    return t;
}
} // namespace hamming_tables
inline constexpr hamming_tables::table hamming_inv_parity = hamming_tables::make(0);
inline constexpr hamming_tables::table hamming_odd_bits = hamming_tables::make(1);
inline constexpr hamming_tables::table hamming_bit_count = hamming_tables::make(2);
static_assert(hamming_inv_parity.v[0] == 1 && hamming_inv_parity.v[7] == 0 && hamming_odd_bits.v[0xAA] == 15 &&
              hamming_bit_count.v[0xFF] == 8);
