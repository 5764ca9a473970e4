// Multiplication in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1 in two bit
// orders: lle (GCM's: x^0 is the top bit of byte 0) and bbe (a big-endian
// integer whose bit k is x^k), plain and through 4 KB tables, bbe also
// through a 64 KB table; ble (the little-endian integer) only times x^8.
#pragma once
#include <morvu/types.h>

// Sixteen bytes of an element, read as two big-endian words.
struct be128 {
    u64 a; // bytes 0-7, big-endian
    u64 b; // bytes 8-15
};
// Sixteen bytes read as two little-endian words (b first).
struct le128 {
    u64 b; // bytes 0-7, little-endian
    u64 a; // bytes 8-15
};
static_assert(sizeof(be128) == 16 && sizeof(le128) == 16);

struct gf128_table_4k {
    be128 t[256];
};
struct gf128_table_64k {
    gf128_table_4k *t[16];
};

extern const u16 gf128mul_table_le[256];
extern const u16 gf128mul_table_be[256];

void gf128mul_lle(be128 *a, const be128 *b);
void gf128mul_bbe(be128 *a, const be128 *b);
void gf128mul_x8_ble(le128 *r, const le128 *x);
[[nodiscard]] gf128_table_4k *gf128mul_init_4k_lle(const be128 *g);
[[nodiscard]] gf128_table_4k *gf128mul_init_4k_bbe(const be128 *g);
void gf128mul_4k_lle(be128 *a, const gf128_table_4k *t);
// GHASH over whole blocks: a = (a ^ block) * H for each of blocks 16-byte
// blocks at src (any alignment); a word-aligned.
void gf128mul_4k_lle_blocks(be128 *a, const u8 *src, unsigned int blocks, const gf128_table_4k *t);
void gf128mul_4k_bbe(be128 *a, const gf128_table_4k *t);
[[nodiscard]] gf128_table_64k *gf128mul_init_64k_bbe(const be128 *g);
void gf128mul_64k_bbe(be128 *a, const gf128_table_64k *t);
void gf128mul_free_64k(gf128_table_64k *t);
