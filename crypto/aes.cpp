// AES as the crypto API's single-block cipher: four 1 KB word tables per
// direction, so a round is sixteen table reads and XORs. Words are the
// little-endian readings of the block, as the library's key schedule keeps
// its round keys.
#include "internal.h"
#include <morvu/crypto/aes.h>
#include <morvu/byteorder.h>
#include <morvu/bitops.h>
#include <morvu/string.h>

namespace {

// The S-boxes are the library's; the tables are built from a constexpr copy
// of the same generation so that the compiler can fill them.
constexpr u8 gf_mul(u8 a, u8 b)
{
    u8 r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = (u8)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}

constexpr u8 gf_inv(u8 a)
{
    if (!a)
        return 0;
    // a^254 is the inverse in GF(2^8).
    u8 r = 1, p = a;
    for (unsigned int e = 254; e; e >>= 1) {
        if (e & 1)
            r = gf_mul(r, p);
        p = gf_mul(p, p);
    }
    return r;
}

constexpr u8 rotl8(u8 x, unsigned int s) { return (u8)((x << s) | (x >> (8 - s))); }

constexpr u8 sbox_of(u8 x)
{
    const u8 b = gf_inv(x);
    return b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
}

struct sboxes {
    u8 fwd[256];
    u8 inv[256];
};

constexpr sboxes make_sboxes()
{
    sboxes s{};
    for (unsigned int i = 0; i < 256; i++) {
        s.fwd[i] = sbox_of((u8)i);
        s.inv[s.fwd[i]] = (u8)i;
    }
    return s;
}

constexpr sboxes boxes = make_sboxes();
static_assert(boxes.fwd[0] == 0x63 && boxes.fwd[0x53] == 0xed && boxes.inv[0] == 0x52 && boxes.inv[0x53] == 0x50);

struct round_tables {
    u32 t[4][256];
};

constexpr round_tables make_ft()
{
    round_tables r{};
    for (unsigned int i = 0; i < 256; i++) {
        const u8 s = boxes.fwd[i];
        const u32 w = (u32)gf_mul(s, 2) | (u32)s << 8 | (u32)s << 16 | (u32)gf_mul(s, 3) << 24;
        for (unsigned int k = 0; k < 4; k++)
            r.t[k][i] = rotl32(w, 8 * k);
    }
    return r;
}

constexpr round_tables make_it()
{
    round_tables r{};
    for (unsigned int i = 0; i < 256; i++) {
        const u8 s = boxes.inv[i];
        const u32 w = (u32)gf_mul(s, 14) | (u32)gf_mul(s, 9) << 8 | (u32)gf_mul(s, 13) << 16 |
                      (u32)gf_mul(s, 11) << 24;
        for (unsigned int k = 0; k < 4; k++)
            r.t[k][i] = rotl32(w, 8 * k);
    }
    return r;
}

constexpr round_tables ft = make_ft();
constexpr round_tables it = make_it();
// S[0] = 0x63: 2·0x63 = 0xc6, 3·0x63 = 0xa5; S[0x53] = 0xed: 2·0xed = 0xc1, 3·0xed = 0x2c.
static_assert(ft.t[0][0] == 0xa56363c6 && ft.t[1][0] == 0x6363c6a5 && ft.t[3][0] == 0xc6a56363);
static_assert(ft.t[0][0x53] == 0x2cededc1 && ft.t[2][0x53] == 0xedc12ced);
// S'[0] = 0x52: 14·0x52 = 0x51, 9·0x52 = 0xf4, 13·0x52 = 0xa7, 11·0x52 = 0x50.
static_assert(it.t[0][0] == 0x50a7f451 && it.t[1][0] == 0xa7f45150);
// S'[0x53] = 0x50: 14·0x50 = 0x4d, 9·0x50 = 0xe6, 13·0x50 = 0xbd, 11·0x50 = 0x46.
static_assert(it.t[0][0x53] == 0x46bde64d && it.t[3][0x53] == 0x4d46bde6);

// Byte k of a word, scaled to a table index, so each table read is one
// rotate-and-mask and one indexed load.
inline u32 b0(u32 x) { return x & 0xff; }
inline u32 b1(u32 x) { return (x >> 8) & 0xff; }
inline u32 b2(u32 x) { return (x >> 16) & 0xff; }
inline u32 b3(u32 x) { return x >> 24; }

// One table round: four word reads per column and the round key. The key
// offset is a constant so the unrolled rounds read it by displacement.
template <bool enc>
__attribute__((always_inline)) inline void aes_round(u32 &s0, u32 &s1, u32 &s2, u32 &s3, const u32 *t0,
                                                     const u32 *t1, const u32 *t2, const u32 *t3, const u32 *kp)
{
    u32 n0, n1, n2, n3;
    if (enc) {
        n0 = t0[b0(s0)] ^ t1[b1(s1)] ^ t2[b2(s2)] ^ t3[b3(s3)] ^ kp[0];
        n1 = t0[b0(s1)] ^ t1[b1(s2)] ^ t2[b2(s3)] ^ t3[b3(s0)] ^ kp[1];
        n2 = t0[b0(s2)] ^ t1[b1(s3)] ^ t2[b2(s0)] ^ t3[b3(s1)] ^ kp[2];
        n3 = t0[b0(s3)] ^ t1[b1(s0)] ^ t2[b2(s1)] ^ t3[b3(s2)] ^ kp[3];
    } else {
        n0 = t0[b0(s0)] ^ t1[b1(s3)] ^ t2[b2(s2)] ^ t3[b3(s1)] ^ kp[0];
        n1 = t0[b0(s1)] ^ t1[b1(s0)] ^ t2[b2(s3)] ^ t3[b3(s2)] ^ kp[1];
        n2 = t0[b0(s2)] ^ t1[b1(s1)] ^ t2[b2(s0)] ^ t3[b3(s3)] ^ kp[2];
        n3 = t0[b0(s3)] ^ t1[b1(s2)] ^ t2[b2(s1)] ^ t3[b3(s0)] ^ kp[3];
    }
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
}

// acc with bits 8k..8k+7 replaced by v: one rlwimi on PowerPC, where the
// compiler would otherwise shift and xor.
template <unsigned int k> __attribute__((always_inline)) inline u32 insert_byte(u32 acc, u32 v)
{
#ifdef __powerpc__
    asm("rlwimi %0,%1,%2,%3,%4" : "+r"(acc) : "r"(v), "i"(8 * k), "i"(24 - 8 * k), "i"(31 - 8 * k));
    return acc;
#else
    return acc | v << (8 * k);
#endif
}

// The last round's tables are the S-box shifted into place.
__attribute__((always_inline)) inline u32 last_column(const u8 *sb, u32 a, u32 b, u32 c, u32 d, u32 k)
{
    u32 o = sb[b0(a)];
    o = insert_byte<1>(o, sb[b1(b)]);
    o = insert_byte<2>(o, sb[b2(c)]);
    o = insert_byte<3>(o, sb[b3(d)]);
    return o ^ k;
}

// One direction's rounds on word-aligned blocks, unrolled: nine full rounds
// for every key size, two more for each step past 128 bits. The four table
// bases are kept in registers: left to itself the compiler folds them into
// displacements and pays an add per read. enc picks the row shifts of
// encryption or decryption.
template <bool enc>
__attribute__((always_inline)) inline void aes_rounds(const aes_key_schedule *ctx, const u32 *kp,
                                                      const u32 (*tab)[256], const u8 *sb, u8 *out, const u8 *in)
{
    const u32 *t0 = tab[0], *t1 = tab[1], *t2 = tab[2], *t3 = tab[3];
    asm("" : "+r"(t0), "+r"(t1), "+r"(t2), "+r"(t3));
    const auto *src = reinterpret_cast<const u32_alias *>(in);
    u32 s0 = le32_to_cpu(src[0]) ^ kp[0];
    u32 s1 = le32_to_cpu(src[1]) ^ kp[1];
    u32 s2 = le32_to_cpu(src[2]) ^ kp[2];
    u32 s3 = le32_to_cpu(src[3]) ^ kp[3];
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 4);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 8);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 12);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 16);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 20);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 24);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 28);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 32);
    aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 36);
    kp += 40;
    if (ctx->key_length > 16) {
        aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp);
        aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 4);
        kp += 8;
        if (ctx->key_length > 24) {
            aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp);
            aes_round<enc>(s0, s1, s2, s3, t0, t1, t2, t3, kp + 4);
            kp += 8;
        }
    }
    auto *dst = reinterpret_cast<u32_alias *>(out);
    if (enc) {
        dst[0] = cpu_to_le32(last_column(sb, s0, s1, s2, s3, kp[0]));
        dst[1] = cpu_to_le32(last_column(sb, s1, s2, s3, s0, kp[1]));
        dst[2] = cpu_to_le32(last_column(sb, s2, s3, s0, s1, kp[2]));
        dst[3] = cpu_to_le32(last_column(sb, s3, s0, s1, s2, kp[3]));
    } else {
        dst[0] = cpu_to_le32(last_column(sb, s0, s3, s2, s1, kp[0]));
        dst[1] = cpu_to_le32(last_column(sb, s1, s0, s3, s2, kp[1]));
        dst[2] = cpu_to_le32(last_column(sb, s2, s1, s0, s3, kp[2]));
        dst[3] = cpu_to_le32(last_column(sb, s3, s2, s1, s0, kp[3]));
    }
}

// Scheduled before register allocation, the table reads of a round are
// hoisted so far that a block pays a dozen callee-saved registers; in
// program order the rounds fit in the volatile ones and four more.
#if defined(__GNUC__) && !defined(__clang__)
#define AES_ROUNDS_UNSCHEDULED __attribute__((optimize("no-schedule-insns")))
#else
#define AES_ROUNDS_UNSCHEDULED
#endif

AES_ROUNDS_UNSCHEDULED void aes_encrypt_aligned(const aes_key_schedule *ctx, u8 *out, const u8 *in)
{
    aes_rounds<true>(ctx, ctx->key_enc, crypto_ft_tab, crypto_aes_sbox, out, in);
}

AES_ROUNDS_UNSCHEDULED void aes_decrypt_aligned(const aes_key_schedule *ctx, u8 *out, const u8 *in)
{
    aes_rounds<false>(ctx, ctx->key_dec, crypto_it_tab, crypto_aes_inv_sbox, out, in);
}

// A block at an odd address goes through a word-aligned copy.
noinline void aes_crypt_unaligned(void (*fn)(const aes_key_schedule *, u8 *, const u8 *),
                                   const aes_key_schedule *ctx, u8 *out, const u8 *in)
{
    u32 buf[AES_BLOCK_SIZE / 4];
    memcpy(buf, in, AES_BLOCK_SIZE);
    fn(ctx, reinterpret_cast<u8 *>(buf), reinterpret_cast<u8 *>(buf));
    memcpy(out, buf, AES_BLOCK_SIZE);
}

inline bool words_aligned(const u8 *out, const u8 *in)
{
    return ((reinterpret_cast<uintptr_t>(in) | reinterpret_cast<uintptr_t>(out)) & 3) == 0;
}

void aes_encrypt_block(crypto_transform *tfm, u8 *out, const u8 *in)
{
    const auto *ctx = static_cast<const aes_key_schedule *>(crypto_tfm_ctx(tfm));
    if (words_aligned(out, in)) [[likely]]
        aes_encrypt_aligned(ctx, out, in);
    else
        aes_crypt_unaligned(aes_encrypt_aligned, ctx, out, in);
}

void aes_decrypt_block(crypto_transform *tfm, u8 *out, const u8 *in)
{
    const auto *ctx = static_cast<const aes_key_schedule *>(crypto_tfm_ctx(tfm));
    if (words_aligned(out, in)) [[likely]]
        aes_decrypt_aligned(ctx, out, in);
    else
        aes_crypt_unaligned(aes_decrypt_aligned, ctx, out, in);
}

constinit crypto_alg aes_alg = {
    .flags = CRYPTO_ALG_TYPE_CIPHER,
    .blocksize = AES_BLOCK_SIZE,
    .ctxsize = sizeof(aes_key_schedule),
    .priority = 100,
    .name = "aes",
    .driver_name = "aes-generic",
    .ops = {.cipher = {AES_KEYSIZE_128, AES_KEYSIZE_256, crypto_aes_set_key, aes_encrypt_block, aes_decrypt_block}},
};

} // namespace

// The exported tables are filled entry by entry from the constexpr ones.
#define AES_T4(tab, k, i) tab.t[k][i], tab.t[k][i + 1], tab.t[k][i + 2], tab.t[k][i + 3]
#define AES_T16(tab, k, i) AES_T4(tab, k, i), AES_T4(tab, k, i + 4), AES_T4(tab, k, i + 8), AES_T4(tab, k, i + 12)
#define AES_T64(tab, k, i) \
    AES_T16(tab, k, i), AES_T16(tab, k, i + 16), AES_T16(tab, k, i + 32), AES_T16(tab, k, i + 48)
#define AES_T256(tab, k) {AES_T64(tab, k, 0), AES_T64(tab, k, 64), AES_T64(tab, k, 128), AES_T64(tab, k, 192)}

alignas(64) constinit const u32 crypto_ft_tab[4][256] = {
    AES_T256(ft, 0), AES_T256(ft, 1), AES_T256(ft, 2), AES_T256(ft, 3),
};
alignas(64) constinit const u32 crypto_it_tab[4][256] = {
    AES_T256(it, 0), AES_T256(it, 1), AES_T256(it, 2), AES_T256(it, 3),
};

int crypto_aes_set_key(crypto_transform *tfm, const u8 *in_key, unsigned int key_len)
{
    return aes_expandkey(static_cast<aes_key_schedule *>(crypto_tfm_ctx(tfm)), in_key, key_len);
}

int aes_mod_init() { return crypto_register_alg(&aes_alg); }
