// GF(2^128) arithmetic on elements held as two words in their byte order;
// a product by x^8 moves a whole byte and folds the byte that fell off
// back in through a 256-entry reduction table.
#include <morvu/crypto/gf128mul.h>
#include <morvu/byteorder.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Entry i: 0x0087 shifted by k (be) or 0xe100 shifted right by 7 - k (le)
// for every set bit k of i.
struct reduction_table {
    // 16 bits hold each entry, as the 8-bit polynomial pattern moves by at most 7 places.
    u16 t[256];
};
// Reduction is linear, so a byte's entry is the XOR of its bits' entries. For i = 3 the le table
// has 0x01c2 ^ 0x0384 = 0x0246, the be table 0x0087 ^ 0x010e = 0x0189. Evaluated at compile time.
constexpr reduction_table make_reduction(bool le)
{
    reduction_table r{};
    for (unsigned int i = 0; i < 256; i++) {
        u16 v = 0;
        for (unsigned int k = 0; k < 8; k++)
            if (i & (1u << k))
                v ^= le ? (u16)(0xe100 >> (7 - k)) : (u16)(0x0087 << k);
        r.t[i] = v;
    }
    return r;
}
constexpr reduction_table red_le = make_reduction(true);
constexpr reduction_table red_be = make_reduction(false);
static_assert(red_le.t[1] == 0x01c2 && red_le.t[0x80] == 0xe100 && red_be.t[1] == 0x0087 && red_be.t[0x80] == 0x4380);

// Words of an element in host order.
struct u128 {
    u64 a, b;
};
inline u128 load(const be128 *x) { return {be64_to_cpu(x->a), be64_to_cpu(x->b)}; }
inline void store(be128 *x, u128 v)
{
    x->a = cpu_to_be64(v.a);
    x->b = cpu_to_be64(v.b);
}

// In this bit order the top bit of a is the coefficient of x^0, so multiplying by x shifts right.
// The bit leaving b is x^128, which reduces to 1 + x + x^2 + x^7, the pattern 0xe1 at the top.
inline u128 lle_x(u128 v)
{
    const u64 carry = (v.b & 1) ? 0xe100000000000000ULL : 0;
    return {(v.a >> 1) ^ carry, (v.b >> 1) | (v.a << 63)};
}
// Eight lle_x steps at once: the low byte of b falls off and its table entry is folded into the
// top 16 bits of a.
inline u128 lle_x8(u128 v)
{
    const u64 fell = v.b & 0xff;
    return {(v.a >> 8) ^ (u64)red_le.t[fell] << 48, (v.b >> 8) | (v.a << 56)};
}
// Here the lowest bit of b is x^0, so the shift goes left, and the same polynomial appears as 0x87
// at the bottom.
inline u128 bbe_x(u128 v)
{
    const u64 carry = (v.a >> 63) ? 0x87 : 0;
    return {(v.a << 1) | (v.b >> 63), (v.b << 1) ^ carry};
}
inline u128 bbe_x8(u128 v)
{
    const u64 fell = v.a >> 56;
    return {(v.a << 8) | (v.b >> 56), (v.b << 8) ^ red_be.t[fell]};
}
inline u128 xor128(u128 x, u128 y) { return {x.a ^ y.a, x.b ^ y.b}; }
inline u128 from(const be128 &x) { return load(&x); }

inline u8 byte_of(const be128 *x, unsigned int i) { return reinterpret_cast<const u8 *>(x)[i]; }

// Needs the entries at powers of two set and entry 0 zero. Each round doubles the filled part: i =
// 2 gives entry 3, i = 4 gives 5 to 7, up to 255.
void xor_fill(gf128_table_4k *t)
{
    for (unsigned int i = 2; i < 256; i <<= 1)
        for (unsigned int j = 1; j < i; j++) {
            t->t[i + j].a = t->t[i].a ^ t->t[j].a;
            t->t[i + j].b = t->t[i].b ^ t->t[j].b;
        }
}

} // namespace

constinit const u16 gf128mul_table_le[256] = {
#define GF_T4(r, i) r.t[i], r.t[i + 1], r.t[i + 2], r.t[i + 3]
#define GF_T16(r, i) GF_T4(r, i), GF_T4(r, i + 4), GF_T4(r, i + 8), GF_T4(r, i + 12)
#define GF_T64(r, i) GF_T16(r, i), GF_T16(r, i + 16), GF_T16(r, i + 32), GF_T16(r, i + 48)
#define GF_T256(r) GF_T64(r, 0), GF_T64(r, 64), GF_T64(r, 128), GF_T64(r, 192)
    GF_T256(red_le),
};
constinit const u16 gf128mul_table_be[256] = {GF_T256(red_be)};

// Horner's rule over the bytes of b: p[k] is r times x^k, so one byte costs up to eight XORs, and
// the sum moves up by x^8 between bytes. Starts at byte 15, which holds the highest powers. r is
// read in full before it is written.
void gf128mul_lle(be128 *r, const be128 *b)
{
    u128 p[8];
    p[0] = load(r);
    for (unsigned int i = 0; i < 7; i++)
        p[i + 1] = lle_x(p[i]);
    u128 acc = {0, 0};
    for (unsigned int i = 15;; i--) {
        const u8 ch = byte_of(b, i);
        for (unsigned int k = 0; k < 8; k++)
            if (ch & (0x80 >> k))
                acc = xor128(acc, p[k]);
        if (!i)
            break;
        acc = lle_x8(acc);
    }
    store(r, acc);
}

// As gf128mul_lle, but byte 0 holds the highest powers and bit k of a byte selects p[k], so the
// walk runs forwards.
void gf128mul_bbe(be128 *r, const be128 *b)
{
    u128 p[8];
    p[0] = load(r);
    for (unsigned int i = 0; i < 7; i++)
        p[i + 1] = bbe_x(p[i]);
    u128 acc = {0, 0};
    for (unsigned int i = 0; i < 16; i++) {
        const u8 ch = byte_of(b, i);
        for (unsigned int k = 0; k < 8; k++)
            if (ch & (1u << k))
                acc = xor128(acc, p[k]);
        if (i != 15)
            acc = bbe_x8(acc);
    }
    store(r, acc);
}

// Both words are read before either is written, so r and x may be the same element.
void gf128mul_x8_ble(le128 *r, const le128 *x)
{
    const u64 a = le64_to_cpu(x->a), b = le64_to_cpu(x->b);
    const u64 fell = a >> 56;
    r->a = cpu_to_le64((a << 8) | (b >> 56));
    r->b = cpu_to_le64((b << 8) ^ gf128mul_table_be[fell]);
}

gf128_table_4k *gf128mul_init_4k_lle(const be128 *g)
{
    auto *t = static_cast<gf128_table_4k *>(kzalloc(sizeof(gf128_table_4k), GFP_KERNEL));
    if (!t)
        return nullptr;
    // Entry 128 is the x^0 bit of a byte, so it is g itself, and halving the index multiplies by
    // x. The caller owns the table; null means out of memory.
    t->t[128] = *g;
    for (unsigned int j = 64; j > 0; j >>= 1)
        store(&t->t[j], lle_x(from(t->t[j + j])));
    xor_fill(t);
    return t;
}

gf128_table_4k *gf128mul_init_4k_bbe(const be128 *g)
{
    auto *t = static_cast<gf128_table_4k *>(kzalloc(sizeof(gf128_table_4k), GFP_KERNEL));
    if (!t)
        return nullptr;
    // In this order bit 0 stands for x^0, so g goes to entry 1 and doubling the index multiplies
    // by x.
    t->t[1] = *g;
    for (unsigned int j = 1; j <= 64; j <<= 1)
        store(&t->t[j + j], bbe_x(from(t->t[j])));
    xor_fill(t);
    return t;
}

namespace {

// The reduction entries already in place for the top word.
struct reduction_words {
    u32 t[256];
};
constexpr reduction_words make_reduction_words()
{
    reduction_words r{};
    // Moved into the upper half of a 32-bit word, the entry lines up with w0, as the shift by 48
    // does for a 64-bit word.
    for (unsigned int i = 0; i < 256; i++)
        r.t[i] = (u32)red_le.t[i] << 16;
    return r;
}
constexpr reduction_words red_le_words = make_reduction_words();

inline const u32_alias *entry(const gf128_table_4k *t, u32 byte)
{
    return reinterpret_cast<const u32_alias *>(&t->t[byte]);
}

// GHASH's multiply on an element held as four big-endian words: the shift
// by x^8 is one shift and one insert per word, the bytes of the multiplier
// come from its words, and the loop unrolls with fixed offsets.
// The reduction table's base is kept in a register: folded into
// displacements it costs an add per read.
__attribute__((always_inline)) inline void mul_4k_lle(u32 &w0, u32 &w1, u32 &w2, u32 &w3, const gf128_table_4k *t)
{
    const u32 *red = red_le_words.t;
    asm("" : "+r"(red));
    // The multiplier is saved first, because w0 to w3 are overwritten with the running product
    // while its bytes are still needed.
    const u32 x[4] = {w0, w1, w2, w3};
    const u32_alias *e = entry(t, x[3] & 0xff);
    w0 = be32_to_cpu(e[0]);
    w1 = be32_to_cpu(e[1]);
    w2 = be32_to_cpu(e[2]);
    w3 = be32_to_cpu(e[3]);
#pragma GCC unroll 15
    for (int i = 14; i >= 0; i--) {
        const u32 fell = w3 & 0xff;
        w3 = (w3 >> 8) | (w2 << 24);
        w2 = (w2 >> 8) | (w1 << 24);
        w1 = (w1 >> 8) | (w0 << 24);
        w0 = (w0 >> 8) ^ red[fell];
        // Byte i in memory order: for i = 14 it is x[3] shifted right by 8, for i = 12 x[3]
        // shifted right by 24.
        e = entry(t, (x[i / 4] >> (24 - 8 * (i % 4))) & 0xff);
        w0 ^= be32_to_cpu(e[0]);
        w1 ^= be32_to_cpu(e[1]);
        w2 ^= be32_to_cpu(e[2]);
        w3 ^= be32_to_cpu(e[3]);
    }
}

inline u32 load_be32(const u8 *p) { return be32_to_cpu(*reinterpret_cast<const u32_alias *>(p)); }
inline void store_be32(u8 *p, u32 v) { *reinterpret_cast<u32_alias *>(p) = cpu_to_be32(v); }

} // namespace

void gf128mul_4k_lle(be128 *a, const gf128_table_4k *t)
{
    u8 *ap = reinterpret_cast<u8 *>(a);
    u32 w0 = load_be32(ap), w1 = load_be32(ap + 4), w2 = load_be32(ap + 8), w3 = load_be32(ap + 12);
    mul_4k_lle(w0, w1, w2, w3, t);
    store_be32(ap, w0);
    store_be32(ap + 4, w1);
    store_be32(ap + 8, w2);
    store_be32(ap + 12, w3);
}

// Runs the GHASH step for each block: XOR it into the state, then multiply by the table's element.
// The state stays in registers between blocks and is stored once at the end.
void gf128mul_4k_lle_blocks(be128 *a, const u8 *src, unsigned int blocks, const gf128_table_4k *t)
{
    // The word loads need 4-byte alignment. Other input goes block by block through an aligned
    // copy; the inner call gets an aligned pointer, so it doesn't recurse again.
    if (reinterpret_cast<uintptr_t>(src) & 3) {
        for (; blocks; blocks--, src += 16) {
            u32 copy[4];
            memcpy(copy, src, 16);
            gf128mul_4k_lle_blocks(a, reinterpret_cast<const u8 *>(copy), 1, t);
        }
        return;
    }
    u8 *ap = reinterpret_cast<u8 *>(a);
    u32 w0 = load_be32(ap), w1 = load_be32(ap + 4), w2 = load_be32(ap + 8), w3 = load_be32(ap + 12);
    for (; blocks; blocks--, src += 16) {
        w0 ^= load_be32(src);
        w1 ^= load_be32(src + 4);
        w2 ^= load_be32(src + 8);
        w3 ^= load_be32(src + 12);
        mul_4k_lle(w0, w1, w2, w3, t);
    }
    store_be32(ap, w0);
    store_be32(ap + 4, w1);
    store_be32(ap + 8, w2);
    store_be32(ap + 12, w3);
}

void gf128mul_4k_bbe(be128 *a, const gf128_table_4k *t)
{
    const u8 *ap = reinterpret_cast<const u8 *>(a);
    u128 r = from(t->t[ap[0]]);
    for (unsigned int i = 1; i < 16; i++)
        r = xor128(bbe_x8(r), from(t->t[ap[i]]));
    store(a, r);
}

// Sixteen tables, one for each byte position, so that a product needs lookups and XORs but no
// shifting. Returns null if any allocation fails.
gf128_table_64k *gf128mul_init_64k_bbe(const be128 *g)
{
    auto *t = static_cast<gf128_table_64k *>(kzalloc(sizeof(gf128_table_64k), GFP_KERNEL));
    if (!t)
        return nullptr;
    for (unsigned int k = 0; k < 16; k++) {
        t->t[k] = static_cast<gf128_table_4k *>(kzalloc(sizeof(gf128_table_4k), GFP_KERNEL));
        if (!t->t[k]) {
            // Tables not yet allocated are null from the zeroing, which kfree_sensitive accepts.
            gf128mul_free_64k(t);
            return nullptr;
        }
    }
    t->t[0]->t[1] = *g;
    for (unsigned int j = 1; j <= 64; j <<= 1)
        store(&t->t[0]->t[j + j], bbe_x(from(t->t[0]->t[j])));
    // Table k is table k - 1 times x^8. Just the powers of two are computed this way; xor_fill
    // derives the rest.
    for (unsigned int k = 1; k < 16; k++)
        for (unsigned int j = 1; j <= 128; j <<= 1)
            store(&t->t[k]->t[j], bbe_x8(from(t->t[k - 1]->t[j])));
    for (unsigned int k = 0; k < 16; k++)
        xor_fill(t->t[k]);
    return t;
}

// Byte 15 is the lowest and uses table 0, byte 0 uses table 15. The sum is complete before a is
// overwritten.
void gf128mul_64k_bbe(be128 *a, const gf128_table_64k *t)
{
    const u8 *ap = reinterpret_cast<const u8 *>(a);
    u128 r = from(t->t[0]->t[ap[15]]);
    for (unsigned int k = 1; k < 16; k++)
        r = xor128(r, from(t->t[k]->t[ap[15 - k]]));
    store(a, r);
}

// Wipes the tables as it frees them, as they are multiples of the element they were built from. t
// itself must not be null.
void gf128mul_free_64k(gf128_table_64k *t)
{
    for (unsigned int k = 0; k < 16; k++)
        kfree_sensitive(t->t[k]);
    kfree_sensitive(t);
}
