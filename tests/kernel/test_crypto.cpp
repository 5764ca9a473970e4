// Ciphers and hashes on the big-endian processor against published vectors.
#include <morvu/ktest.h>
#include <morvu/aes.h>
#include <morvu/arc4.h>
#include <morvu/blake2s.h>
#include <morvu/byteorder.h>
#include <morvu/chacha.h>
#include <morvu/siphash.h>
#include <morvu/string.h>

// Runs the library ciphers and hashes on fixed inputs and compares the resulting bytes with
// constants or with a second route to the same value. The tests share no state: each sets up its
// own context or key, calls the primitive and checks the output. Keys and messages are mostly the
// counting bytes 0, 1, 2 and so on, so a word loaded in the wrong byte order changes the result
// and fails the comparison.
KTEST(crypto, chacha20_block_rfc8439_and_hchacha)
{
    u32 st[16];
    chacha_init_consts(st);
    u8 key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<u8>(i);
    // Little-endian loads: key bytes 00 01 02 03 become 0x03020100 whatever the processor's order.
    for (int i = 0; i < 8; i++)
        st[4 + i] = get_unaligned_le32(key + 4 * i);
    st[12] = 1;
    st[13] = 0x09000000;
    st[14] = 0x4a000000;
    st[15] = 0;
    u32 h[8];
    // Runs before the block function, which advances the counter in st[12] from 1 to 2. The copy
    // in keeps the state that both started from.
    hchacha_block_generic(st, h, 20);
    u32 in[16];
    memcpy(in, st, sizeof(in));
    u8 out[64];
    chacha_block_generic(st, out, 20);
    static const u8 expect[64] = {
        0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
        0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
        0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
        0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
    KT_EXPECT_EQ(memcmp(out, expect, 64), 0);
    KT_EXPECT_EQ(st[12], 2u);
    for (int i = 0; i < 4; i++) {
        // hchacha leaves out the block function's final addition of the input, so subtracting the
        // input words, modulo 2^32, from output words 0 to 3 and 12 to 15 gives its result.
        KT_EXPECT_EQ(h[i], get_unaligned_le32(out + 4 * i) - in[i]);
        KT_EXPECT_EQ(h[4 + i], get_unaligned_le32(out + 48 + 4 * i) - in[12 + i]);
    }
}

KTEST(crypto, blake2s_rfc7693)
{
    static const u8 empty[32] = {0x69, 0x21, 0x7a, 0x30, 0x79, 0x90, 0x80, 0x94, 0xe1, 0x11, 0x21,
                                 0xd0, 0x42, 0x35, 0x4a, 0x7c, 0x1f, 0x55, 0xb6, 0x48, 0x2c, 0xa1,
                                 0xa5, 0x1e, 0x1b, 0x25, 0x0d, 0xfd, 0x1e, 0xd0, 0xee, 0xf9};
    static const u8 abc[32] = {0x50, 0x8c, 0x5e, 0x8c, 0x32, 0x7c, 0x14, 0xe2, 0xe1, 0xa7, 0x2b,
                               0xa3, 0x4e, 0xeb, 0x45, 0x2f, 0x37, 0x45, 0x8b, 0x20, 0x9e, 0xd6,
                               0x3a, 0x29, 0x4d, 0x99, 0x9b, 0x4c, 0x86, 0x67, 0x59, 0x82};
    blake2s_state st;
    u8 out[32];
    blake2s_init(&st, 32);
    blake2s_final(&st, out);
    KT_EXPECT_EQ(memcmp(out, empty, 32), 0);
    blake2s_init(&st, 32);
    blake2s_update(&st, reinterpret_cast<const u8 *>("abc"), 3);
    blake2s_final(&st, out);
    KT_EXPECT_EQ(memcmp(out, abc, 32), 0);
    static const blake2s_state zero = {};
    // blake2s_final() clears the whole state, so the second hash had to call blake2s_init() again.
    KT_EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
}

KTEST(crypto, aes_fips197_appendix_c_in_place)
{
    static const u8 pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    static const u8 ct[3][16] = {
        {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a},
        {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91},
        {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89}};
    u8 key[32];
    for (int i = 0; i < 32; i++)
        key[i] = static_cast<u8>(i);
    for (int k = 0; k < 3; k++) {
        aes_key_context ctx;
        // Lengths 16, 24 and 32 go with the rows of ct in turn.
        KT_EXPECT_EQ(aes_expandkey(&ctx, key, 16 + 8 * k), 0);
        u8 buf[16];
        memcpy(buf, pt, 16);
        aes_encrypt(&ctx, buf, buf);
        KT_EXPECT_EQ(memcmp(buf, ct[k], 16), 0);
        aes_decrypt(&ctx, buf, buf);
        KT_EXPECT_EQ(memcmp(buf, pt, 16), 0);
    }
    aes_key_context ctx;
    // 20 bytes is no AES key length; -22 is -EINVAL.
    KT_EXPECT_EQ(aes_expandkey(&ctx, key, 20), -22);
}

KTEST(crypto, arc4_published_start_and_split_calls)
{
    static const u8 key[5] = {1, 2, 3, 4, 5};
    static const u8 expect[10] = {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3};
    arc4_context ctx;
    arc4_setkey(&ctx, key, 5);
    // Zero input makes the output the bare keystream. The context carries its position from the
    // 4-byte call to the 6-byte one; a restart would repeat b2 39 63 05 at out + 4.
    u8 zero[10] = {}, out[10];
    arc4_crypt(&ctx, out, zero, 4);
    arc4_crypt(&ctx, out + 4, zero, 6);
    KT_EXPECT_EQ(memcmp(out, expect, 10), 0);
}

KTEST(crypto, siphash_vectors_and_fixed_widths)
{
    const siphash_key key = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    u8 msg[64];
    for (int i = 0; i < 64; i++)
        msg[i] = static_cast<u8>(i);
    KT_EXPECT_EQ(__siphash_unaligned(msg, 0, &key), 0x726fdb47dd0e0e31ULL);
    KT_EXPECT_EQ(__siphash_unaligned(msg, 8, &key), 0x93f5f5799a932462ULL);
    // 63 bytes are seven whole 64-bit words and a seven-byte tail.
    KT_EXPECT_EQ(__siphash_unaligned(msg, 63, &key), 0x958a324ceb064572ULL);
    // The integer's little-endian bytes are msg's first eight, so it must hash like the 8-byte
    // message above.
    KT_EXPECT_EQ(siphash_1u64(0x0706050403020100ULL, &key), 0x93f5f5799a932462ULL);
    KT_EXPECT_EQ(siphash_3u32(0x03020100, 0x07060504, 0x0b0a0908, &key), __siphash_unaligned(msg, 12, &key));
    const hsiphash_key hk = {0x03020100, 0x07060504};
    // Compared with the byte-wise form, not with a published value.
    KT_EXPECT_EQ(hsiphash_2u32(0x03020100, 0x07060504, &hk), __hsiphash_unaligned(msg, 8, &hk));
}
