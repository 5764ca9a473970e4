// AES, GF(2^128) and GHASH, counter mode and GCM through the crypto API:
// published vectors (FIPS-197, SP 800-38A, the GCM submission's test cases, RFC 3686),
// the modes' edge cases, and on x86-64 random inputs against libcrypto.
#include "crypto_pages.h"
#include <morvu/crypto/aes.h>
#include <morvu/crypto/gf128mul.h>
#include <morvu/crypto/authenc.h>
#include <morvu/slab.h>
#include "support/page_arena.h"
#include <deque>
#include <functional>
#include <map>
#include <random>
#include "cipher_vectors.h"
#ifdef MORVU_HOST_ORACLES
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#endif

namespace {

// Turns pairs of digits into bytes and skips spaces before a pair. Setting bit 0x20 folds upper
// case onto lower case, so "4C" and "4c" both give 4 << 4 | 12 = 0x4c.
std::vector<u8> hex(const char *s)
{
    std::vector<u8> out;
    for (; s[0] && s[1]; s += 2) {
        while (*s == ' ')
            s++;
        auto nib = [](char c) { return (u8)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
        out.push_back((u8)(nib(s[0]) << 4 | nib(s[1])));
    }
    return out;
}

// The first argument is taken by value, so the caller's vector stays as it was and calls can be
// nested to build a message from several fields.
std::vector<u8> cat(std::vector<u8> a, const std::vector<u8> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}


// Lets unique_ptr own requests that come from kzalloc. They are larger than their type because the
// transform's private tail follows them, and they are also released when a failed ASSERT leaves a
// test early.
struct kfree_deleter {
    void operator()(void *p) const { kfree(p); }
};



// Fixture for the cipher tests. Its two helpers run one request over scatterlists built from
// vectors and hand back the bytes and the error code, so that tests can compare whole buffers.
class Ciphers : public CryptoPages {
protected:
    void SetUp() override
    {
        CryptoPages::SetUp();
        // The templates put their own buffers (the GCM key work record,
        // request tails) in lists.
        seam_slab_arena_hook = page_arena::hooks();
    }
    // Template instances hold allocated blocks, so they are dropped before the arena is examined.
    // Any block still listed after that was leaked by the test or by the code under it, which
    // makes every test in the suite a leak check as well.
    void TearDown() override
    {
        crypto_drop_instances();
        seam_slab_arena_hook = nullptr;
        EXPECT_TRUE(page_arena::blocks().empty()) << page_arena::blocks().size() << " kmalloc blocks left";
        CryptoPages::TearDown();
    }

    // One AEAD operation over a buffer in a list of the given layout.
    int aead_op(aead_transform *tfm, bool enc, const std::vector<u8> &in, unsigned int assoclen, const u8 *iv,
                std::vector<u8> &out, std::vector<sg_buf::piece> layout = {}, bool apart = false)
    {
        // The input is associated data and text, with the tag behind them for a decrypt.
        // Encryption adds a tag: 20 bytes of associated data, 60 of text and a 16-byte tag need 96
        // bytes. Decryption needs no more room than its input, so span covers both directions.
        const unsigned int outlen = (unsigned int)in.size() + (enc ? crypto_aead_authsize(tfm) : 0);
        const unsigned int span = std::max<unsigned int>((unsigned int)in.size(), outlen);
        if (layout.empty())
            layout = one_piece(span ? span : 1, 100);
        sg_buf src(layout);
        // The list may be longer than the input, as it is when an encrypt needs room for the tag.
        // Padding to the list's total gives fill a source byte for each position and makes the
        // unused tail zero.
        std::vector<u8> padded(in);
        padded.resize(src.total, 0);
        src.fill(padded.data());
        std::unique_ptr<sg_buf> dst;
        if (apart) {
            // The separate destination is a single piece whatever layout the caller gave, so a
            // layout describes the source list, and in place both lists.
            dst = std::make_unique<sg_buf>(one_piece(span ? span : 1, 7));
            // The caller's destination already holds the associated data.
            std::vector<u8> fillv(dst->total, 0xaa);
            std::copy(in.begin(), in.begin() + assoclen, fillv.begin());
            dst->fill(fillv.data());
        }
        std::unique_ptr<aead_op_request, kfree_deleter> req(
            static_cast<aead_op_request *>(kzalloc(sizeof(aead_op_request) + crypto_aead_reqsize(tfm), GFP_KERNEL)));
        // Some modes write to the IV buffer, CCM for one, so the operation gets a copy and callers
        // can pass the same IV again. The caller must supply at least ivsize bytes.
        std::vector<u8> ivbuf(iv, iv + crypto_aead_ivsize(tfm));
        aead_request_set_tfm(req.get(), tfm);
        aead_request_set_callback(req.get(), 0, nullptr, nullptr);
        aead_request_set_ad(req.get(), assoclen);
        // The crypt length leaves out the associated data but, for a decrypt, includes the tag.
        aead_request_set_crypt(req.get(), src.sg(), apart ? dst->sg() : src.sg(), (unsigned int)in.size() - assoclen,
                               ivbuf.data());
        // No completion callback is set and the request is freed on return, so this helper suits
        // transforms that finish within the call. The asynchronous test builds its own requests.
        int err = enc ? crypto_aead_encrypt(req.get()) : crypto_aead_decrypt(req.get());
        // The buffer is read back whatever the result was, because the tests for refused messages
        // look at what the destination holds after -EBADMSG.
        out = apart ? dst->read() : src.read();
        // An encrypt returns associated data, ciphertext and tag. A decrypt returns associated
        // data and text, with the tag's bytes cut off.
        out.resize(enc ? outlen : in.size() - crypto_aead_authsize(tfm));
        return err;
    }

    int skcipher_op(skcipher_transform *tfm, std::vector<u8> &data, u8 *iv, std::vector<sg_buf::piece> layout = {})
    {
        // An empty message still needs a list to point at, so it gets a piece of one byte while
        // the request's length stays 0.
        if (layout.empty())
            layout = one_piece(data.empty() ? 1 : (unsigned int)data.size(), 300);
        sg_buf buf(layout);
        std::vector<u8> padded(data);
        padded.resize(buf.total, 0);
        buf.fill(padded.data());
        std::unique_ptr<skcipher_op_request, kfree_deleter> req(static_cast<skcipher_op_request *>(
            kzalloc(sizeof(skcipher_op_request) + crypto_skcipher_reqsize(tfm), GFP_KERNEL)));
        skcipher_request_set_tfm(req.get(), tfm);
        skcipher_request_set_callback(req.get(), 0, nullptr, nullptr);
        // The caller's IV buffer is passed on directly, unlike in aead_op, so that a test can
        // check how the mode leaves it. Source and destination are the same list.
        skcipher_request_set_crypt(req.get(), buf.sg(), buf.sg(), (unsigned int)data.size(), iv);
        // There is no decrypt direction here. The callers use counter mode, where applying the
        // keystream a second time restores the text.
        int err = crypto_skcipher_encrypt(req.get());
        std::vector<u8> got = buf.read();
        std::copy(got.begin(), got.begin() + (long)data.size(), data.begin());
        return err;
    }
};

TEST_F(Ciphers, AesTablesFollowTheSboxes)
{
    // Multiplies in GF(2^8) by shifting and adding. When the top bit of a falls out, 0x1b is
    // folded in: mul(0x80, 2) skips bit 0 of b, turns a into 0x1b and adds that for bit 1, giving
    // 0x1b.
    auto mul = [](u8 a, u8 b) {
        u8 r = 0;
        for (; b; b >>= 1, a = (u8)((a << 1) ^ (a & 0x80 ? 0x1b : 0)))
            if (b & 1)
                r ^= a;
        return r;
    };
    for (unsigned int i = 0; i < 256; i++) {
        const u8 s = crypto_aes_sbox[i], v = crypto_aes_inv_sbox[i];
        // A forward entry packs the column 2s, s, s, 3s from the low byte up. For i = 0 the S-box
        // gives 0x63, twice that is 0xc6 and three times is 0xa5, so the word is 0xa56363c6.
        const u32 f = mul(s, 2) | (u32)s << 8 | (u32)s << 16 | (u32)mul(s, 3) << 24;
        // The inverse entry packs 14v, 9v, 13v and 11v in the same order. For i = 0 the inverse
        // S-box gives 0x52 and the word is 0x50a7f451.
        const u32 g = mul(v, 14) | (u32)mul(v, 9) << 8 | (u32)mul(v, 13) << 16 | (u32)mul(v, 11) << 24;
        for (unsigned int k = 0; k < 4; k++) {
            // Table k is table 0 rotated left by 8k bits. The case k = 0 is taken apart because a
            // right shift of a 32-bit value by 32 is undefined.
            ASSERT_EQ(crypto_ft_tab[k][i], k ? (f << (8 * k) | f >> (32 - 8 * k)) : f) << i;
            ASSERT_EQ(crypto_it_tab[k][i], k ? (g << (8 * k) | g >> (32 - 8 * k)) : g) << i;
        }
    }
}

TEST_F(Ciphers, AesFips197Examples)
{
    const auto pt = hex("00112233445566778899aabbccddeeff");
    const struct {
        const char *key, *ct;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e18191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    // The mask covers all type bits, so the lookup has to return a bare block cipher and not
    // another kind that goes by the same name.
    crypto_transform *tfm = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->alg->driver_name, "aes-generic");
    for (const auto &c : cases) {
        const auto key = hex(c.key), ct = hex(c.ct);
        ASSERT_EQ(crypto_cipher_setkey(tfm, key.data(), (unsigned int)key.size()), 0);
        u8 out[16], back[16];
        crypto_cipher_encrypt_one(tfm, out, pt.data());
        EXPECT_EQ(std::vector<u8>(out, out + 16), ct) << c.key;
        crypto_cipher_decrypt_one(tfm, back, out);
        EXPECT_EQ(std::vector<u8>(back, back + 16), pt);
        memcpy(back, pt.data(), 16); // in place
        crypto_cipher_encrypt_one(tfm, back, back);
        EXPECT_EQ(std::vector<u8>(back, back + 16), ct);
        crypto_cipher_decrypt_one(tfm, back, back);
        EXPECT_EQ(std::vector<u8>(back, back + 16), pt);
    }
    // The array has 33 bytes so that the longest refused length still describes real memory. 15
    // and 33 lie just outside the range of 16 to 32 bytes.
    u8 key[33] = {};
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, 20), -EINVAL); // in range, refused by the expansion
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, 15), -EINVAL);
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, 33), -EINVAL);
    crypto_free_tfm(tfm);
}

// The bit-by-bit product: lle numbers bits from the top of byte 0, bbe
// from the bottom of byte 15.
void model_mul(u8 *a, const u8 *b, bool lle)
{
    // Reads coefficient k of an element. For k = 0, lle takes the top bit of byte 0 and bbe the
    // lowest bit of byte 15; for k = 8, they take the top bit of byte 1 and the lowest bit of byte
    // 14.
    auto bit = [&](const u8 *x, int k) {
        return lle ? (x[k / 8] >> (7 - k % 8)) & 1 : (x[15 - k / 8] >> (k % 8)) & 1;
    };
    // Two polynomials of degree 127 have a product of degree 254 at most, hence 255 coefficients.
    // Addition in this field is XOR, so nothing carries from one coefficient to the next.
    int prod[255] = {};
    for (int i = 0; i < 128; i++)
        for (int j = 0; j < 128; j++)
            prod[i + j] ^= bit(a, i) & bit(b, j);
    // The reduction runs from the top down because a folded term can land above 127 again.
    // Coefficient 254 goes to 133, 128, 127 and 126, and the first two are folded when the loop
    // reaches them. Counting upwards would leave them behind.
    for (int k = 254; k >= 128; k--)
        if (prod[k]) { // x^128 = x^7 + x^2 + x + 1
            prod[k] = 0;
            prod[k - 121] ^= 1;
            prod[k - 126] ^= 1;
            prod[k - 127] ^= 1;
            prod[k - 128] ^= 1;
        }
    // The result replaces a, and the clearing has to wait until here because the product was read
    // from a. The bits are then set with the same numbering that the reader above uses.
    memset(a, 0, 16);
    for (int k = 0; k < 128; k++)
        if (prod[k]) {
            if (lle)
                a[k / 8] |= (u8)(0x80 >> (k % 8));
            else
                a[15 - k / 8] |= (u8)(1 << (k % 8));
        }
}

TEST_F(Ciphers, Gf128AllFormsAgreeWithTheBitModel)
{
    std::mt19937 rng(128);
    for (int round = 0; round < 40; round++) {
        u8 a[16], g[16];
        for (auto &x : a)
            x = (u8)rng();
        for (auto &x : g)
            x = (u8)rng();
        // One round uses an operand with every coefficient set, which random bytes would hardly
        // ever give.
        if (round == 0)
            memset(a, 0xff, 16);
        for (bool lle : {true, false}) {
            u8 want[16];
            memcpy(want, a, 16);
            model_mul(want, g, lle);
            // The operands are copied into be128 objects because the byte arrays need not have the
            // alignment that type requires.
            be128 x, y;
            memcpy(&x, a, 16);
            memcpy(&y, g, 16);
            lle ? gf128mul_lle(&x, &y) : gf128mul_bbe(&x, &y);
            EXPECT_EQ(memcmp(&x, want, 16), 0) << "plain " << lle;
            // The table is built from the second factor, so one table serves many products with
            // the same multiplier.
            gf128_table_4k *t = lle ? gf128mul_init_4k_lle(&y) : gf128mul_init_4k_bbe(&y);
            ASSERT_NE(t, nullptr);
            // The plain multiplication left its product in x, so the first factor is loaded again
            // before each further form is tried.
            memcpy(&x, a, 16);
            lle ? gf128mul_4k_lle(&x, t) : gf128mul_4k_bbe(&x, t);
            EXPECT_EQ(memcmp(&x, want, 16), 0) << "4k " << lle;
            kfree_sensitive(t);
            if (!lle) {
                // The 64 KB form is tested for bbe alone, and it has a free function of its own
                // because the table is made of several allocations.
                gf128_table_64k *t64 = gf128mul_init_64k_bbe(&y);
                ASSERT_NE(t64, nullptr);
                memcpy(&x, a, 16);
                gf128mul_64k_bbe(&x, t64);
                EXPECT_EQ(memcmp(&x, want, 16), 0) << "64k";
                gf128mul_free_64k(t64);
            }
        }
        // ble: the bytes reversed are a bbe element; times x^8.
        u8 x8[16] = {}, rev[16], want[16];
        // Coefficient 8 in bbe numbering is the lowest bit of byte 15 - 8 / 8 = 14.
        x8[14] = 1; // bbe x^8
        for (int i = 0; i < 16; i++)
            rev[i] = a[15 - i];
        memcpy(want, rev, 16);
        model_mul(want, x8, false);
        le128 in, out;
        memcpy(&in, a, 16);
        // The function works on the ble bytes directly, while the model worked on their reverse,
        // so the comparison below mirrors the index: byte 0 here is byte 15 there.
        gf128mul_x8_ble(&out, &in);
        u8 got[16];
        memcpy(got, &out, 16);
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(got[i], want[15 - i]) << i;
    }
    // A table the allocator cannot give is null, and the 64 KB builder frees what it got.
    be128 g{};
    seam_fail_allocations_after(0);
    EXPECT_EQ(gf128mul_init_4k_lle(&g), nullptr);
    // The larger builder is stopped after some of its allocations have succeeded. If it kept those
    // blocks, the fixture's TearDown would find them in the arena and fail the test.
    seam_fail_allocations_after(5);
    EXPECT_EQ(gf128mul_init_64k_bbe(&g), nullptr);
    // The failure setting lasts until it is changed, so it is switched off before anything else
    // needs memory.
    seam_fail_allocations_after(-1);
}

// GHASH over runs of blocks, at every source alignment and with the
// accumulator carried in, against the bit model one block at a time; and
// CBC-MAC over whole blocks against the cipher chained by hand.
TEST_F(Ciphers, BlockRunsAgreeWithOneBlockAtATime)
{
    std::mt19937 rng(4106);
    // Four blocks read from offsets up to 3 need 4 * 16 + 3 = 67 bytes.
    u8 g[16], acc[16], buf[4 * 16 + 3];
    for (auto &x : g)
        x = (u8)rng();
    for (auto &x : buf)
        x = (u8)rng();
    be128 h;
    memcpy(&h, g, 16);
    gf128_table_4k *t = gf128mul_init_4k_lle(&h);
    ASSERT_NE(t, nullptr);
    for (unsigned int off = 0; off < 4; off++)
        for (unsigned int blocks = 0; blocks <= 4; blocks++) {
            // A random starting value shows that the function continues from the accumulator it is
            // given. With zero blocks the value must come back unchanged.
            for (auto &x : acc)
                x = (u8)rng();
            u8 want[16];
            memcpy(want, acc, 16);
            for (unsigned int b = 0; b < blocks; b++) {
                // One GHASH step: the block is added to the accumulator and the sum is multiplied
                // by the key.
                for (int i = 0; i < 16; i++)
                    want[i] ^= buf[off + 16 * b + i];
                model_mul(want, g, true);
            }
            // The accumulator is aligned and the data is not, so off varies the alignment of the
            // source alone.
            alignas(8) be128 a;
            memcpy(&a, acc, 16);
            gf128mul_4k_lle_blocks(&a, buf + off, blocks, t);
            EXPECT_EQ(memcmp(&a, want, 16), 0) << off << " " << blocks;
        }
    kfree_sensitive(t);

    crypto_transform *aes = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    shash_transform *mac = crypto_alloc_shash("cbcmac(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(aes) || IS_ERR(mac));
    // The bare cipher and the MAC get the same key, so the chain built by hand below and the
    // template must agree.
    ASSERT_EQ(crypto_cipher_setkey(aes, g, 16), 0);
    ASSERT_EQ(crypto_shash_setkey(mac, g, 16), 0);
    SHASH_DESC_ON_STACK(desc, mac);
    desc->tfm = mac;
    for (unsigned int off = 0; off < 4; off++)
        for (unsigned int head : {0u, 5u, 16u}) {
            // CBC-MAC starts from a zero block, adds each message block to the running value and
            // encrypts the sum. The last value is the MAC.
            u8 want[16] = {};
            for (unsigned int b = 0; b < 3; b++) {
                for (int i = 0; i < 16; i++)
                    want[i] ^= buf[off + 16 * b + i];
                crypto_cipher_encrypt_one(aes, want, want);
            }
            u8 got[16];
            ASSERT_EQ(crypto_shash_init(desc), 0);
            ASSERT_EQ(crypto_shash_update(desc, buf + off, head), 0);
            ASSERT_EQ(crypto_shash_update(desc, buf + off + head, 48 - head), 0);
            ASSERT_EQ(crypto_shash_final(desc, got), 0);
            EXPECT_EQ(memcmp(got, want, 16), 0) << off << " " << head;
        }
    // The cipher itself on blocks at odd addresses, in place and apart.
    alignas(8) u8 ref[16], back[16], moved[20];
    for (int k = 0; k < 16; k++)
        ref[k] = buf[k];
    crypto_cipher_encrypt_one(aes, ref, ref);
    for (unsigned int off = 1; off < 4; off++) {
        memcpy(moved + off, buf, 16);
        crypto_cipher_encrypt_one(aes, moved + off, moved + off);
        EXPECT_EQ(memcmp(moved + off, ref, 16), 0) << off;
        crypto_cipher_decrypt_one(aes, back, moved + off);
        EXPECT_EQ(memcmp(back, buf, 16), 0) << off;
        // Source and destination get different offsets here: off = 1 reads from buf + 1 and writes
        // to moved + 3, and off = 3 does the reverse.
        crypto_cipher_encrypt_one(aes, moved + 4 - off, buf + off);
        crypto_cipher_decrypt_one(aes, back, moved + 4 - off);
        EXPECT_EQ(memcmp(back, buf + off, 16), 0) << off;
    }
    crypto_free_shash(mac);
    crypto_free_tfm(aes);
}

TEST_F(Ciphers, GhashPiecesAndKeys)
{
    shash_transform *tfm = crypto_alloc_shash("ghash", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->base.alg->driver_name, "ghash-generic");
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    u8 out[16], whole[16];
    // GHASH cannot run without a key, so init refuses until setkey has succeeded.
    EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
    const auto key = hex("66e94bd4ef8a2c3b884cfa59ca342b2e");
    ASSERT_EQ(crypto_shash_setkey(tfm, key.data(), 16), 0);
    std::vector<u8> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7 + 3);
    ASSERT_EQ(crypto_shash_digest(desc, data.data(), 100, whole), 0);
    // The sizes sit around the 16-byte block: single bytes, one short of a block, exactly a block
    // and one over. With 17 the last piece is 100 - 85 = 15 bytes, which is why the length is
    // clamped.
    for (unsigned int piece : {1u, 15u, 16u, 17u}) {
        ASSERT_EQ(crypto_shash_init(desc), 0);
        for (unsigned int off = 0; off < 100; off += piece)
            ASSERT_EQ(crypto_shash_update(desc, data.data() + off, std::min(piece, 100 - off)), 0);
        ASSERT_EQ(crypto_shash_final(desc, out), 0);
        EXPECT_EQ(memcmp(out, whole, 16), 0) << piece;
    }
    // The last partial block is filled up with zeros, so five bytes and the same five followed by
    // eleven zeros hash alike. The hash adds no length of its own; GCM appends a block of lengths
    // for that purpose, as in the data below.
    u8 five[16] = {1, 2, 3, 4, 5};
    ASSERT_EQ(crypto_shash_digest(desc, five, 5, out), 0);
    ASSERT_EQ(crypto_shash_digest(desc, five, 16, whole), 0);
    EXPECT_EQ(memcmp(out, whole, 16), 0);
    // GCM test case 2's GHASH: C = 0388dace60b6a392f328c2b971b2fe78, lengths 0 and 128 bits.
    const auto block = cat(hex("0388dace60b6a392f328c2b971b2fe78"), hex("00000000000000000000000000000080"));
    ASSERT_EQ(crypto_shash_digest(desc, block.data(), 32, out), 0);
    EXPECT_EQ(std::vector<u8>(out, out + 16), hex("f38cbb1ad69223dcc3457ae5b6b0f885"));
    // A refused key keeps the old table (the kind marks the key as needed).
    void *table = *static_cast<void **>(crypto_shash_ctx(tfm));
    EXPECT_EQ(crypto_shash_setkey(tfm, key.data(), 15), -EINVAL);
    EXPECT_EQ(crypto_shash_setkey(tfm, key.data(), 17), -EINVAL);
    EXPECT_EQ(*static_cast<void **>(crypto_shash_ctx(tfm)), table);
    // Out of memory for the table: no table at all.
    seam_fail_allocations_after(0);
    // The length is valid this time, so setkey gets as far as replacing the table. The old one is
    // gone and the pointer is null, and freeing the transform below has to cope with that.
    EXPECT_EQ(crypto_shash_setkey(tfm, key.data(), 16), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(*static_cast<void **>(crypto_shash_ctx(tfm)), nullptr);
    crypto_free_shash(tfm);
}

TEST_F(Ciphers, CtrVectorsAndCounter)
{
    skcipher_transform *tfm = crypto_alloc_skcipher("ctr(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->base.alg->driver_name, "ctr(aes-generic)");
    // The two sizes differ on purpose: a request may have any length in bytes, while the keystream
    // is produced in units of 16, which is what users of the mode need to know when they split
    // data.
    EXPECT_EQ(crypto_skcipher_chunksize(tfm), 16u);
    EXPECT_EQ(crypto_skcipher_blocksize(tfm), 1u);
    // SP 800-38A F.5.1.
    const auto key = hex("2b3f4c92420bce57e3989dce43c2c7c5");
    const auto pt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const auto ct = hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                        "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);
    // The empty layout stands for one contiguous piece. The other splits the 64 bytes into 7, 20
    // and 37: the first piece starts at offset 4090 and crosses the 4096 boundary, and the cuts at
    // 7 and 27 fall inside the first and second block.
    for (auto layout : std::vector<std::vector<sg_buf::piece>>{{}, {{4090, 7}, {0, 20}, {3, 37}}}) {
        std::vector<u8> data = pt;
        auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        ASSERT_EQ(skcipher_op(tfm, data, iv.data(), layout), 0);
        EXPECT_EQ(data, ct);
        EXPECT_EQ(iv, hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03")); // the next counter
        // The call moved the counter on by four blocks, so the starting value is restored before
        // the same keystream can be applied again.
        iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        ASSERT_EQ(skcipher_op(tfm, data, iv.data(), layout), 0);
        EXPECT_EQ(data, pt);
    }
    // 17 bytes: the IV ends two counters on; ff ff ff ff carries into byte 11.
    std::vector<u8> data(17, 0);
    auto iv = hex("000102030405060708090a0bffffffff");
    ASSERT_EQ(skcipher_op(tfm, data, iv.data()), 0);
    EXPECT_EQ(iv, hex("000102030405060708090a0c00000001"));
    // The whole 128-bit counter wraps, in place and apart, with one keystream.
    std::vector<u8> inplace(48, 0x5a), in(48, 0x5a);
    iv = hex("ffffffffffffffffffffffffffffffff");
    ASSERT_EQ(skcipher_op(tfm, inplace, iv.data()), 0);
    EXPECT_EQ(iv, hex("00000000000000000000000000000002"));
    {
        alignas(8) u8 civ[16];
        memset(civ, 0xff, 16);
        // Two lists at different offsets make the mode read and write at unrelated positions. The
        // result must equal the in-place one, and so must the final counter: three blocks from all
        // ones end at 2.
        sg_buf s(one_piece(48, 300)), d(one_piece(48, 1000));
        s.fill(in.data());
        std::unique_ptr<skcipher_op_request, kfree_deleter> req(static_cast<skcipher_op_request *>(
            kzalloc(sizeof(skcipher_op_request) + crypto_skcipher_reqsize(tfm), GFP_KERNEL)));
        skcipher_request_set_tfm(req.get(), tfm);
        skcipher_request_set_callback(req.get(), 0, nullptr, nullptr);
        skcipher_request_set_crypt(req.get(), s.sg(), d.sg(), 48, civ);
        ASSERT_EQ(crypto_skcipher_encrypt(req.get()), 0);
        std::vector<u8> out = d.read();
        out.resize(48);
        EXPECT_EQ(out, inplace);
        EXPECT_EQ(std::vector<u8>(civ, civ + 16), hex("00000000000000000000000000000002"));
    }
    crypto_free_skcipher(tfm);
}

TEST_F(Ciphers, Rfc3686Vectors)
{
    skcipher_transform *tfm = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    // The caller supplies 8 of the 16 counter bytes. The other 8 are the 4-byte nonce stored with
    // the key and a 4-byte block counter.
    EXPECT_EQ(crypto_skcipher_ivsize(tfm), 8u);
    const struct {
        const char *key, *nonce, *iv, *pt, *ct;
    } cases[] = {
        {"ae6852f8121067cc4bf7a5765577f39e", "00000030", "0000000000000000", "53696e676c6520626c6f636b206d7367",
         "e4095d4fb7a7b3792d6175a3261311b8"},
        {"7e24067817fae0d743d6ce1f32539163", "006cb6db", "c0543b59da48d90b",
         "00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e18191a1b1c1d1e1f",
         "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
    };
    for (const auto &c : cases) {
        const auto key = cat(hex(c.key), hex(c.nonce)); // the nonce after the key
        ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), (unsigned int)key.size()), 0);
        std::vector<u8> data = hex(c.pt);
        auto iv = hex(c.iv);
        ASSERT_EQ(skcipher_op(tfm, data, iv.data()), 0);
        EXPECT_EQ(data, hex(c.ct));
        EXPECT_EQ(iv, hex(c.iv)); // the caller's IV is not touched
    }
    u8 shortkey[3] = {};
    // Three bytes cannot even hold the nonce, so the key is refused before an AES key length could
    // be worked out from the rest.
    EXPECT_EQ(crypto_skcipher_setkey(tfm, shortkey, 3), -EINVAL);
    crypto_free_skcipher(tfm);
}

// The fields are hex strings, and an empty one means that the part is absent. The tag is kept
// apart from the ciphertext so that a test can shorten it.
struct gcm_case {
    const char *key, *iv, *pt, *aad, *ct, *tag;
};
// The order matters: GcmSpecificationCases takes the entry at index 3 for its short-tag check and
// relies on that entry's 20 bytes of associated data.
const gcm_case gcm_cases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
     "1ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST_F(Ciphers, GcmSpecificationCases)
{
    aead_transform *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    // The short name gcm(aes) resolves to gcm_base over the drivers that were picked, so this
    // string pins the implementations under test.
    EXPECT_STREQ(tfm->base.alg->driver_name, "gcm_base(ctr(aes-generic),ghash-generic)");
    EXPECT_EQ(tfm->base.alg->priority, 100);
    for (const auto &c : gcm_cases) {
        const auto key = hex(c.key), iv = hex(c.iv), pt = hex(c.pt), aad = hex(c.aad);
        // The operation leaves its buffer in this order, associated data, ciphertext, tag, and a
        // decrypt takes the same bytes as input.
        const auto want = cat(cat(aad, hex(c.ct)), hex(c.tag));
        ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 16), 0);
        for (bool apart : {false, true}) {
            std::vector<u8> out, back;
            ASSERT_EQ(aead_op(tfm, true, cat(aad, pt), (unsigned int)aad.size(), iv.data(), out, {}, apart), 0);
            EXPECT_EQ(out, want) << c.tag << apart;
            ASSERT_EQ(aead_op(tfm, false, want, (unsigned int)aad.size(), iv.data(), back, {}, apart), 0);
            EXPECT_EQ(back, cat(aad, pt));
        }
        // One flipped tag bit: -EBADMSG and no text left in the destination.
        auto bad = want;
        // The last byte belongs to the tag, so the ciphertext is intact and the text would decrypt
        // correctly. The expectation below holds only if the text is wiped or withheld after the
        // mismatch.
        bad.back() ^= 1;
        std::vector<u8> back;
        EXPECT_EQ(aead_op(tfm, false, bad, (unsigned int)aad.size(), iv.data(), back), -EBADMSG);
        EXPECT_EQ(back, cat(aad, std::vector<u8>(pt.size(), 0)));
    }
    // Tag sizes: 12 works and is what is written, 10 is refused.
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 10), -EINVAL);
    ASSERT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
    const auto &c = gcm_cases[3];
    const auto key = hex(c.key), iv = hex(c.iv), aad = hex(c.aad);
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 16), 0);
    std::vector<u8> out;
    ASSERT_EQ(aead_op(tfm, true, cat(aad, hex(c.pt)), 20, iv.data(), out), 0);
    auto tag = hex(c.tag);
    // A short GCM tag is the beginning of the full one, so the expected value comes from cutting
    // the published 16 bytes to 12.
    tag.resize(12);
    EXPECT_EQ(out, cat(cat(aad, hex(c.ct)), tag));
    crypto_free_aead(tfm);
}

TEST_F(Ciphers, GcmWithoutKeyAndBadInnerNames)
{
    aead_transform *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    std::vector<u8> out;
    u8 iv[12] = {};
    // The 20 bytes are 4 of associated data and 16 of text. The lengths are acceptable, so the
    // error comes from the missing key.
    EXPECT_EQ(aead_op(tfm, true, std::vector<u8>(20), 4, iv, out), -ENOKEY);
    crypto_free_aead(tfm);
    // gcm_base wants "ghash" and a "ctr(" skcipher.
    EXPECT_EQ(PTR_ERR(crypto_alloc_aead("gcm_base(ctr(aes),blake2s-128)", 0, 0)), -ENOENT);
    // Through a lookup the refusal shows as -ENOENT, since no algorithm of that name comes to
    // exist. CreateChecksTheInnerAlgorithms calls create itself and gets -EINVAL for these same
    // pairs.
    EXPECT_EQ(PTR_ERR(crypto_alloc_aead("gcm_base(rfc3686(ctr(aes)),ghash)", 0, 0)), -ENOENT);
    EXPECT_EQ(PTR_ERR(crypto_alloc_aead("gcm(cipher_null)", 0, 0)), -ENOENT);
}

TEST_F(Ciphers, Rfc4106AndRfc4543)
{
    const auto key = hex("feffe9928665731c6d6a8f9467308308cafebabe"); // AES key, then the salt
    aead_transform *g = crypto_alloc_aead("gcm(aes)", 0, 0);
    aead_transform *r = crypto_alloc_aead("rfc4106(gcm(aes))", 0, 0);
    aead_transform *m = crypto_alloc_aead("rfc4543(gcm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(g));
    ASSERT_FALSE(IS_ERR(r));
    ASSERT_FALSE(IS_ERR(m));
    // The 12-byte GCM nonce is 4 bytes of salt from the key and 8 bytes of IV from the request.
    EXPECT_EQ(crypto_aead_ivsize(r), 8u);
    ASSERT_EQ(crypto_aead_setkey(g, key.data(), 16), 0);
    ASSERT_EQ(crypto_aead_setkey(r, key.data(), 20), 0);
    ASSERT_EQ(crypto_aead_setkey(m, key.data(), 20), 0);
    // Three bytes are fewer than the salt takes. The full key is set again afterwards, so the rest
    // does not depend on what the refusal left.
    EXPECT_EQ(crypto_aead_setkey(r, key.data(), 3), -EINVAL);
    ASSERT_EQ(crypto_aead_setkey(r, key.data(), 20), 0);
    // The wrappers accept fewer tag sizes than plain GCM: rfc4106 refuses 4 bytes, and rfc4543
    // refuses 8.
    EXPECT_EQ(crypto_aead_setauthsize(r, 4), -EINVAL);
    EXPECT_EQ(crypto_aead_setauthsize(m, 8), -EINVAL);
    const auto explicit_iv = hex("facedbaddecaf888");
    const auto nonce = cat(hex("cafebabe"), explicit_iv);
    std::vector<u8> pt(40);
    for (size_t i = 0; i < pt.size(); i++)
        pt[i] = (u8)(i ^ 0x35);
    // These are an ESP header of 8 or 12 bytes followed by the 8-byte IV.
    for (unsigned int assoclen : {16u, 20u}) {
        std::vector<u8> assoc(assoclen);
        for (unsigned int i = 0; i < assoclen; i++)
            assoc[i] = (u8)(0x90 + i);
        // rfc4106: gcm over the associated data without its last 8 bytes (the IV).
        std::vector<u8> out, ref;
        ASSERT_EQ(aead_op(r, true, cat(assoc, pt), assoclen, explicit_iv.data(), out), 0);
        std::vector<u8> ad8(assoc.begin(), assoc.end() - 8);
        ASSERT_EQ(aead_op(g, true, cat(ad8, pt), assoclen - 8, nonce.data(), ref), 0);
        // The two buffers differ by the 8 IV bytes in front. For 16 bytes of associated data, out
        // skips 16 of 72 bytes and ref skips 8 of 64, and both leave 56: 40 of ciphertext and 16
        // of tag.
        EXPECT_EQ(std::vector<u8>(out.begin() + assoclen, out.end()),
                  std::vector<u8>(ref.begin() + assoclen - 8, ref.end()));
        std::vector<u8> back;
        ASSERT_EQ(aead_op(r, false, out, assoclen, explicit_iv.data(), back), 0);
        EXPECT_EQ(back, cat(assoc, pt));
        // The same apart, and over lists split inside the associated data,
        // at its end (the rest linked, not split) and inside the text.
        const unsigned int span = assoclen + 40 + 16;
        // The lengths in each layout add up to span, which leaves room for the tag. The first
        // entry is empty and selects the helper's single piece.
        const std::vector<std::vector<sg_buf::piece>> layouts = {{},
                                                                 {{50, assoclen}, {0, span - assoclen}},
                                                                 {{9, 5}, {300, span - 5}},
                                                                 {{0, assoclen + 7}, {64, span - assoclen - 7}}};
        for (const auto &layout : layouts)
            for (bool apart : {false, true}) {
                std::vector<u8> o, b;
                ASSERT_EQ(aead_op(r, true, cat(assoc, pt), assoclen, explicit_iv.data(), o, layout, apart), 0);
                EXPECT_EQ(std::vector<u8>(o.begin() + assoclen, o.end()),
                          std::vector<u8>(ref.begin() + assoclen - 8, ref.end())) << apart << layout.size();
                ASSERT_EQ(aead_op(r, false, o, assoclen, explicit_iv.data(), b, layout, apart), 0);
                EXPECT_EQ(std::vector<u8>(b.begin() + assoclen, b.end()), pt) << apart << layout.size();
            }
        // rfc4543 apart: text copied unencrypted, tag over everything.
        ASSERT_EQ(aead_op(m, true, cat(assoc, pt), assoclen, explicit_iv.data(), out, {}, true), 0);
        // The reference treats the text as associated data too, so GCM encrypts nothing and just
        // authenticates 40 bytes more. Its output is then the untouched input followed by the tag,
        // which is what rfc4543 has to produce.
        ASSERT_EQ(aead_op(g, true, cat(assoc, pt), assoclen + 40, nonce.data(), ref), 0);
        EXPECT_EQ(out, ref);
        ASSERT_EQ(aead_op(m, false, out, assoclen, explicit_iv.data(), back, {}, true), 0);
        EXPECT_EQ(back, cat(assoc, pt));
        out.back() ^= 0x80;
        EXPECT_EQ(aead_op(m, false, out, assoclen, explicit_iv.data(), back), -EBADMSG);
    }
    std::vector<u8> out;
    // Twelve bytes of associated data match neither header form, 8 + 8 or 12 + 8, and both
    // wrappers refuse them.
    EXPECT_EQ(aead_op(r, true, std::vector<u8>(44), 12, explicit_iv.data(), out), -EINVAL);
    EXPECT_EQ(aead_op(m, true, std::vector<u8>(44), 12, explicit_iv.data(), out), -EINVAL);
    crypto_free_aead(m);
    crypto_free_aead(r);
    crypto_free_aead(g);
}

// A template's create called with the parameters a lookup would pass.
int create_direct(const char *tmpl_name, u32 type, std::vector<const char *> names)
{
    // A header directly followed by its payload, the shape in which the attribute readers expect a
    // parameter. The payload has room for the longest algorithm name.
    struct attr_buf {
        netlink_attribute hdr;
        u8 payload[CRYPTO_MAX_ALG_NAME];
    };
    std::vector<attr_buf> attrs(names.size() + 1);
    // The length counts the 4-byte header and the 8-byte payload, which is the type and mask pair
    // copied in below.
    attrs[0].hdr = {4 + 8, CRYPTOA_TYPE};
    crypto_attr_type t = {type, CRYPTO_ALG_TYPE_MASK};
    memcpy(attrs[0].payload, &t, sizeof(t));
    // The pointers refer into attrs, which was given its full size beforehand. Growing that vector
    // after this point would move the elements and leave the pointers dangling.
    std::vector<netlink_attribute *> tb;
    tb.push_back(&attrs[0].hdr);
    for (size_t i = 0; i < names.size(); i++) {
        attrs[i + 1].hdr = {4 + CRYPTO_MAX_ALG_NAME, CRYPTOA_ALG};
        memset(attrs[i + 1].payload, 0, CRYPTO_MAX_ALG_NAME);
        strcpy(reinterpret_cast<char *>(attrs[i + 1].payload), names[i]);
        tb.push_back(&attrs[i + 1].hdr);
    }
    // The array is the type attribute, one attribute per name and a null entry that ends it.
    tb.push_back(nullptr);
    crypto_template_record *tmpl = crypto_lookup_template(tmpl_name);
    EXPECT_NE(tmpl, nullptr) << tmpl_name;
    if (!tmpl)
        return -ENOENT;
    // Calling create directly returns the template's own error, which a lookup would have replaced
    // with its general one.
    int err = tmpl->create(tmpl, tb.data());
    return err;
}

TEST_F(Ciphers, CreateChecksTheInnerAlgorithms)
{
    const struct {
        const char *tmpl;
        u32 type;
        std::vector<const char *> args;
        int want;
    } cases[] = {
        {"gcm_base", CRYPTO_ALG_TYPE_AEAD, {"ctr(aes)", "blake2s-128"}, -EINVAL},
        {"gcm_base", CRYPTO_ALG_TYPE_AEAD, {"rfc3686(ctr(aes))", "ghash"}, -EINVAL},
        {"ccm_base", CRYPTO_ALG_TYPE_AEAD, {"ctr(aes)", "cbcmac(cipher_null)"}, -EINVAL},
        {"ccm_base", CRYPTO_ALG_TYPE_AEAD, {"ctr(aes)", "cbcmac(aes)"}, 0},
        {"ctr", CRYPTO_ALG_TYPE_SKCIPHER, {"cipher_null"}, -EINVAL}, // block size 1
        {"rfc3686", CRYPTO_ALG_TYPE_SKCIPHER, {"ecb(cipher_null)"}, -EINVAL},
        {"rfc4106", CRYPTO_ALG_TYPE_AEAD, {"ccm(aes)"}, -EINVAL}, // IV size 16
        {"rfc4309", CRYPTO_ALG_TYPE_AEAD, {"gcm(aes)"}, -EINVAL}, // IV size 12
        {"gcm", CRYPTO_ALG_TYPE_SKCIPHER, {"aes"}, -EINVAL},      // not asked for an AEAD
    };
    for (const auto &c : cases)
        EXPECT_EQ(create_direct(c.tmpl, c.type, c.args), c.want) << c.tmpl << "(" << c.args[0] << ")";
    crypto_drain_work();
    // The instance is listed under a driver name made of the drivers that were found, while its
    // public name is shortened to ccm(aes). Lookups of either name must therefore reach it.
    crypto_alg *alg = crypto_find_listed("ccm_base(ctr(aes-generic),cbcmac(aes-generic))");
    ASSERT_NE(alg, nullptr);
    EXPECT_STREQ(alg->name, "ccm(aes)");
    EXPECT_EQ(alg->priority, 100);
}

// Here the expected output is ciphertext and tag in one string, and tag gives the length of the
// last part in bytes.
struct ccm_case {
    const char *key, *nonce, *aad, *pt, *out;
    unsigned int tag;
};
const ccm_case ccm_cases[] = {
    // RFC 3610 packet vector 1.
    {"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
     "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", 8},
    // SP 800-38C C.1 and C.2.
    {"404142434445464748494a4b4c4d4e4f", "10111213141516", "0001020304050607", "20212223", "7162015b4dac255d", 4},
    {"404142434445464748494a4b4c4d4e4f", "1011121314151617", "000102030405060708090a0b0c0d0e0f",
     "202122232425262728292a2b2c2d2e2f", "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
};

// Builds the 16-byte IV that CCM takes: one byte for the size of the length field, then the nonce,
// then zeros where the counter goes. A 13-byte nonce gives 1 in the first byte and leaves 2
// counter bytes, and a 7-byte nonce gives 7 and leaves 8.
std::vector<u8> ccm_iv(const std::vector<u8> &nonce)
{
    std::vector<u8> iv(16, 0);
    iv[0] = (u8)(14 - nonce.size()); // L' = 15 - nonce length - 1
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 1);
    return iv;
}

TEST_F(Ciphers, CcmVectorsAndEdges)
{
    aead_transform *tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->base.alg->driver_name, "ccm_base(ctr(aes-generic),cbcmac(aes-generic))");
    EXPECT_EQ(crypto_aead_ivsize(tfm), 16u);
    for (const auto &c : ccm_cases) {
        const auto key = hex(c.key), aad = hex(c.aad), pt = hex(c.pt);
        ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 16), 0);
        // The tag length goes into the first block that CCM authenticates, so it has to be set
        // before the operation. Cutting a longer tag would not give the published value.
        ASSERT_EQ(crypto_aead_setauthsize(tfm, c.tag), 0);
        const auto want = cat(aad, hex(c.out));
        for (bool apart : {false, true}) {
            std::vector<u8> out, back;
            auto iv = ccm_iv(hex(c.nonce));
            ASSERT_EQ(aead_op(tfm, true, cat(aad, pt), (unsigned int)aad.size(), iv.data(), out, {}, apart), 0);
            EXPECT_EQ(out, want) << c.out;
            ASSERT_EQ(aead_op(tfm, false, want, (unsigned int)aad.size(), iv.data(), back, {}, apart), 0);
            EXPECT_EQ(back, cat(aad, pt));
        }
        auto bad = want;
        bad.back() ^= 4;
        std::vector<u8> back;
        auto iv = ccm_iv(hex(c.nonce));
        EXPECT_EQ(aead_op(tfm, false, bad, (unsigned int)aad.size(), iv.data(), back), -EBADMSG);
        EXPECT_EQ(back, cat(aad, std::vector<u8>(pt.size(), 0)));
    }
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 5), -EINVAL);
    ASSERT_EQ(crypto_aead_setauthsize(tfm, 16), 0);
    // The IV: L' outside 1..7 refused; the counter field zeroed in the caller's buffer.
    std::vector<u8> out;
    // The two values lie just outside the accepted range on either side.
    for (u8 lp : {0, 8}) {
        u8 iv[16] = {lp};
        EXPECT_EQ(aead_op(tfm, true, std::vector<u8>(20), 4, iv, out), -EINVAL);
    }
    {
        std::vector<u8> iv(16, 0x77);
        // With L' = 2 the counter takes 3 bytes and the nonce 12. Bytes 13 to 15 start as 0x77, so
        // the zeros expected there have to be written by the operation.
        iv[0] = 2;
        auto req = std::unique_ptr<aead_op_request, kfree_deleter>(
            static_cast<aead_op_request *>(kzalloc(sizeof(aead_op_request) + crypto_aead_reqsize(tfm), GFP_KERNEL)));
        sg_buf buf(one_piece(64));
        aead_request_set_tfm(req.get(), tfm);
        aead_request_set_ad(req.get(), 8);
        aead_request_set_crypt(req.get(), buf.sg(), buf.sg(), 20, iv.data());
        const auto zeroed = cat(cat({2}, std::vector<u8>(12, 0x77)), std::vector<u8>(3, 0));
        // The buffer is left as allocated because its contents do not matter: the decrypt below
        // reads back what this call wrote. The 8 + 20 bytes and a 16-byte tag take 44 of its 64
        // bytes.
        ASSERT_EQ(crypto_aead_encrypt(req.get()), 0);
        EXPECT_EQ(iv, zeroed);
        // The counter bytes are spoilt again, so the decrypt has to clear them as well. Its length
        // of 36 is the 20 bytes of text and the tag.
        std::fill(iv.begin() + 13, iv.end(), 0x55);
        aead_request_set_crypt(req.get(), buf.sg(), buf.sg(), 36, iv.data());
        ASSERT_EQ(crypto_aead_decrypt(req.get()), 0);
        EXPECT_EQ(iv, zeroed);
    }
    // L' = 1: a two-byte length field.
    u8 iv2[16] = {1};
    EXPECT_EQ(aead_op(tfm, true, std::vector<u8>(65535), 0, iv2, out), 0);
    // One byte more than two length bytes can express. The request is refused, since a truncated
    // length would be authenticated in its place.
    EXPECT_EQ(aead_op(tfm, true, std::vector<u8>(65536), 0, iv2, out), -EOVERFLOW);
    crypto_free_aead(tfm);

    aead_transform *r = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_EQ(crypto_aead_ivsize(r), 8u);
    // A 16-byte AES key and 3 bytes of salt make 19. Two bytes are fewer than the salt alone
    // needs.
    u8 k[19] = {};
    EXPECT_EQ(crypto_aead_setkey(r, k, 2), -EINVAL);
    EXPECT_EQ(crypto_aead_setauthsize(r, 4), -EINVAL);
    crypto_free_aead(r);
}

TEST_F(Ciphers, Rfc4309IsCcmOverTheEspNonce)
{
    aead_transform *c = crypto_alloc_aead("ccm(aes)", 0, 0);
    aead_transform *r = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(c));
    ASSERT_FALSE(IS_ERR(r));
    const auto key = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf010203"); // then the salt
    ASSERT_EQ(crypto_aead_setkey(c, key.data(), 16), 0);
    ASSERT_EQ(crypto_aead_setkey(r, key.data(), 19), 0);
    ASSERT_EQ(crypto_aead_setauthsize(c, 12), 0);
    ASSERT_EQ(crypto_aead_setauthsize(r, 12), 0);
    const auto esp_iv = hex("a0a1a2a3a4a5a6a7");
    std::vector<u8> pt(33, 0x42);
    for (unsigned int assoclen : {16u, 20u}) {
        std::vector<u8> assoc(assoclen, 0x11);
        assoc[0] = (u8)assoclen;
        std::vector<u8> out, ref, back;
        ASSERT_EQ(aead_op(r, true, cat(assoc, pt), assoclen, esp_iv.data(), out), 0);
        auto iv = ccm_iv(cat(hex("010203"), esp_iv)); // 11-byte nonce, L = 4
        std::vector<u8> ad8(assoc.begin(), assoc.end() - 8);
        ASSERT_EQ(aead_op(c, true, cat(ad8, pt), assoclen - 8, iv.data(), ref), 0);
        // As with rfc4106, the wrapper's buffer carries 8 more bytes in front, so the two
        // comparisons start at different offsets but cover the same 33 bytes of ciphertext and 12
        // of tag.
        EXPECT_EQ(std::vector<u8>(out.begin() + assoclen, out.end()),
                  std::vector<u8>(ref.begin() + assoclen - 8, ref.end()));
        ASSERT_EQ(aead_op(r, false, out, assoclen, esp_iv.data(), back), 0);
        EXPECT_EQ(back, cat(assoc, pt));
    }
    std::vector<u8> out;
    EXPECT_EQ(aead_op(r, true, std::vector<u8>(40), 12, esp_iv.data(), out), -EINVAL);
    crypto_free_aead(r);
    crypto_free_aead(c);
}

// Packs two keys into one: a parameter header of length and type, the size of the encryption key
// in big-endian order, the authentication key, the encryption key. Sizes 20 and 16 give 44 bytes
// with the encryption key at 28. The last argument lets a test write a false header length.
std::vector<u8> authenc_blob(const std::vector<u8> &authkey, const std::vector<u8> &enckey, u16 rta_len = 8)
{
    std::vector<u8> b(8);
    memcpy(&b[0], &rta_len, 2); // native order
    const u16 type = 1;
    memcpy(&b[2], &type, 2);
    put_unaligned_be32((u32)enckey.size(), &b[4]);
    return cat(cat(b, authkey), enckey);
}

TEST_F(Ciphers, AuthencKeyBlobs)
{
    authenc_key_parts k;
    const auto blob = authenc_blob(std::vector<u8>(20, 1), std::vector<u8>(16, 2));
    ASSERT_EQ(crypto_authenc_extractkeys(&k, blob.data(), (unsigned int)blob.size()), 0);
    EXPECT_EQ(k.authkeylen, 20u);
    EXPECT_EQ(k.enckeylen, 16u);
    // The parts are pointers into the blob and not copies, so the blob has to stay alive as long
    // as they are used.
    EXPECT_EQ(k.authkey, blob.data() + 8);
    EXPECT_EQ(k.enckey, blob.data() + 28);
    // An encryption key of 0 bytes: the whole rest authenticates.
    const auto noenc = authenc_blob(std::vector<u8>(5, 1), {});
    ASSERT_EQ(crypto_authenc_extractkeys(&k, noenc.data(), (unsigned int)noenc.size()), 0);
    EXPECT_EQ(k.authkeylen, 5u);
    EXPECT_EQ(k.enckeylen, 0u);
    auto too_long = blob;
    // The blob carries 20 + 16 = 36 bytes of keys, so an encryption key of 37 is one more than
    // there is.
    put_unaligned_be32(37, &too_long[4]);
    auto wrong_type = blob;
    // The inner assignment runs first. On a little-endian host the bytes 01 00 become 01 01 and
    // then 00 01.
    wrong_type[2] ^= wrong_type[3] ^= 1; // type 1 in the other byte order
    // Each entry breaks one thing: a header length of 12 instead of 8, an encryption key longer
    // than the rest, a wrong type, a blob cut to 3 bytes, a header length below the header's own
    // size, and one past the end of the blob.
    const std::vector<std::vector<u8>> bad = {
        authenc_blob({}, std::vector<u8>(16), 12), // a longer parameter, though it fits
        too_long, wrong_type, std::vector<u8>(blob.begin(), blob.begin() + 3),
        authenc_blob({}, {}, 3), authenc_blob({}, {}, 60)};
    for (const auto &b : bad)
        EXPECT_EQ(crypto_authenc_extractkeys(&k, b.data(), (unsigned int)b.size()), -EINVAL) << b.size();
}

TEST_F(Ciphers, AuthencIsCtrThenKeyedBlake2s)
{
    aead_transform *tfm = crypto_alloc_aead("authenc(blake2s-256,ctr(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(tfm->base.alg->driver_name, "authenc(blake2s-256-generic,ctr(aes-generic))");
    EXPECT_EQ(tfm->base.alg->priority, 100 * 10 + 100);
    EXPECT_EQ(crypto_aead_maxauthsize(tfm), 32u);
    skcipher_transform *ctr = crypto_alloc_skcipher("ctr(aes)", 0, 0);
    shash_transform *mac = crypto_alloc_shash("blake2s-256", 0, 0);
    ASSERT_FALSE(IS_ERR(ctr));
    ASSERT_FALSE(IS_ERR(mac));
    const auto authkey = hex("00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e"), enckey = hex("2b3f4c92420bce57e3989dce43c2c7c5");
    const auto blob = authenc_blob(authkey, enckey);
    ASSERT_EQ(crypto_aead_setkey(tfm, blob.data(), (unsigned int)blob.size()), 0);
    ASSERT_EQ(crypto_skcipher_setkey(ctr, enckey.data(), 16), 0);
    ASSERT_EQ(crypto_shash_setkey(mac, authkey.data(), (unsigned int)authkey.size()), 0);
    std::vector<u8> assoc(13), pt(1500);
    for (size_t i = 0; i < pt.size(); i++)
        pt[i] = (u8)(i * 31);
    for (size_t i = 0; i < assoc.size(); i++)
        assoc[i] = (u8)(0xa0 + i);
    const auto iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    for (unsigned int authsize : {32u, 12u}) {
        ASSERT_EQ(crypto_aead_setauthsize(tfm, authsize), 0);
        // The reference is put together from the two inner algorithms: the text is encrypted
        // first, and the hash then covers the associated data and the ciphertext. The tag is the
        // start of the digest.
        std::vector<u8> ct = pt;
        // Counter mode moves the IV on, so the reference uses a copy and iv stays good for the
        // calls below.
        auto civ = iv;
        ASSERT_EQ(skcipher_op(ctr, ct, civ.data()), 0);
        u8 digest[32];
        const auto macd = cat(assoc, ct);
        ASSERT_EQ(crypto_shash_tfm_digest(mac, macd.data(), (unsigned int)macd.size(), digest), 0);
        const auto want = cat(macd, std::vector<u8>(digest, digest + authsize));
        for (bool apart : {false, true}) {
            std::vector<u8> out, back;
            ASSERT_EQ(aead_op(tfm, true, cat(assoc, pt), 13, iv.data(), out, {}, apart), 0);
            EXPECT_EQ(out, want) << authsize << apart;
            ASSERT_EQ(aead_op(tfm, false, want, 13, iv.data(), back, {}, apart), 0);
            EXPECT_EQ(back, cat(assoc, pt));
        }
        // A flipped tag bit: nothing is decrypted into the destination.
        auto bad = want;
        bad.back() ^= 1;
        std::vector<u8> back;
        EXPECT_EQ(aead_op(tfm, false, bad, 13, iv.data(), back, {}, true), -EBADMSG);
        // The destination still shows the helper's 0xaa filling. The tag is therefore checked
        // before any decryption, unlike the GCM and CCM tests above, which expect zeros.
        EXPECT_EQ(std::vector<u8>(back.begin() + 13, back.end()), std::vector<u8>(pt.size(), 0xaa));
    }
    crypto_free_shash(mac);
    crypto_free_skcipher(ctr);
    crypto_free_aead(tfm);
    EXPECT_EQ(PTR_ERR(crypto_alloc_aead("authenc(hmac(sha1),cbc(aes))", 0, 0)), -ENOENT);
    // A failed lookup may leave work pending, so the queue is run before the list is searched for
    // placeholders.
    crypto_drain_work();
    for (const auto &e : crypto_list_snapshot())
        EXPECT_FALSE(e.flags & CRYPTO_ALG_LARVAL) << e; // no larval left
}

TEST_F(Ciphers, AuthencesnMovesTheHighSequenceHalf)
{
    aead_transform *tfm = crypto_alloc_aead("authencesn(blake2s-160,rfc3686(ctr(aes)))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 3), -EINVAL);
    ASSERT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
    skcipher_transform *ctr = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
    shash_transform *mac = crypto_alloc_shash("blake2s-160", 0, 0);
    ASSERT_FALSE(IS_ERR(ctr));
    ASSERT_FALSE(IS_ERR(mac));
    const auto authkey = hex("55555555555555555555"), enckey = hex("7eba1bd5bb0e24b7ab76e420386cd124a17a7757");
    const auto blob = authenc_blob(authkey, enckey);
    ASSERT_EQ(crypto_aead_setkey(tfm, blob.data(), (unsigned int)blob.size()), 0);
    ASSERT_EQ(crypto_skcipher_setkey(ctr, enckey.data(), 20), 0);
    ASSERT_EQ(crypto_shash_setkey(mac, authkey.data(), 10), 0);
    // SPI, high sequence half, low half, then the ESP IV as associated data.
    const auto spi = hex("0a0b0c0d"), hi = hex("00000001"), lo = hex("fffffff0"), espiv = hex("c0543b59da48d90b");
    // The request carries both halves of the sequence number: 4 + 4 + 4 + 8 = 20 bytes.
    const auto assoc = cat(cat(cat(spi, hi), lo), espiv);
    std::vector<u8> pt(77, 0x3c);
    std::vector<u8> ct = pt;
    auto civ = espiv;
    ASSERT_EQ(skcipher_op(ctr, ct, civ.data()), 0);
    u8 digest[20];
    // The hash sees another order than the request: the high half leaves its place after the SPI
    // and goes behind the ciphertext. The bytes on the wire side of the buffer must still come out
    // in the request's order.
    const auto macd = cat(cat(cat(cat(spi, lo), espiv), ct), hi);
    ASSERT_EQ(crypto_shash_tfm_digest(mac, macd.data(), (unsigned int)macd.size(), digest), 0);
    const auto want = cat(cat(assoc, ct), std::vector<u8>(digest, digest + 12));
    for (bool apart : {false, true}) {
        std::vector<u8> out, back;
        ASSERT_EQ(aead_op(tfm, true, cat(assoc, pt), 20, espiv.data(), out, {}, apart), 0);
        EXPECT_EQ(out, want) << apart;
        ASSERT_EQ(aead_op(tfm, false, want, 20, espiv.data(), back, {}, apart), 0);
        EXPECT_EQ(back, cat(assoc, pt));
    }
    // After a decrypt the four bytes after the text hold the high half.
    {
        // The request is built by hand because aead_op cuts off the tag area, and that is where
        // this check looks. The text ends at 20 + 77 = 97.
        sg_buf buf(one_piece((unsigned int)want.size()));
        buf.fill(want.data());
        std::unique_ptr<aead_op_request, kfree_deleter> req(
            static_cast<aead_op_request *>(kzalloc(sizeof(aead_op_request) + crypto_aead_reqsize(tfm), GFP_KERNEL)));
        auto iv = espiv;
        aead_request_set_tfm(req.get(), tfm);
        aead_request_set_ad(req.get(), 20);
        aead_request_set_crypt(req.get(), buf.sg(), buf.sg(), 77 + 12, iv.data());
        ASSERT_EQ(crypto_aead_decrypt(req.get()), 0);
        const auto got = buf.read();
        EXPECT_EQ(std::vector<u8>(got.begin() + 97, got.begin() + 101), hi);
        // The template rearranges the associated data in place while it hashes, so the test checks
        // that the caller's order is back afterwards.
        EXPECT_EQ(std::vector<u8>(got.begin(), got.begin() + 20), assoc);
    }
    // Associated data too short for the two sequence halves.
    std::vector<u8> shortout;
    EXPECT_EQ(aead_op(tfm, true, cat(hex("0a0b0c0d"), pt), 4, espiv.data(), shortout), -EINVAL);
    EXPECT_EQ(aead_op(tfm, false, want, 4, espiv.data(), shortout), -EINVAL);
    auto bad = want;
    // Byte 30 is byte 10 of the ciphertext, after the 20 bytes of associated data.
    bad[30] ^= 1; // ciphertext
    std::vector<u8> back;
    EXPECT_EQ(aead_op(tfm, false, bad, 20, espiv.data(), back), -EBADMSG);
    crypto_free_shash(mac);
    crypto_free_skcipher(ctr);
    crypto_free_aead(tfm);
}

// Asynchronous wrappers: every call answers -EINPROGRESS and the work is
// done, and the callback made, when the test drains the queue.
std::deque<std::function<void()>> async_queue;

void drain_async()
{
    while (!async_queue.empty()) {
        // The function is moved out and its entry removed before it runs, because a completion can
        // start the next step of the same operation and append to the queue. The loop goes on
        // until such a chain has ended.
        auto f = std::move(async_queue.front());
        async_queue.pop_front();
        f();
    }
}

struct async_skcipher_ctx {
    skcipher_transform *child;
};
int actr_init(skcipher_transform *tfm)
{
    auto *ctx = static_cast<async_skcipher_ctx *>(crypto_skcipher_ctx(tfm));
    // The mask with a type of 0 asks for a child that is not asynchronous. Naming the driver also
    // keeps the wrapper from finding itself, since it is registered as ctr(aes).
    ctx->child = crypto_alloc_skcipher("ctr(aes-generic)", 0, CRYPTO_ALG_ASYNC);
    if (IS_ERR(ctx->child))
        return (int)PTR_ERR(ctx->child);
    // The request's tail holds the child's request followed by the child's own tail, so both sizes
    // are added.
    crypto_skcipher_set_reqsize(tfm, sizeof(skcipher_op_request) + crypto_skcipher_reqsize(ctx->child));
    return 0;
}
void actr_exit(skcipher_transform *tfm) { crypto_free_skcipher(static_cast<async_skcipher_ctx *>(crypto_skcipher_ctx(tfm))->child); }
int actr_setkey(skcipher_transform *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_skcipher_setkey(static_cast<async_skcipher_ctx *>(crypto_skcipher_ctx(tfm))->child, key, keylen);
}
int actr_crypt(skcipher_op_request *req)
{
    // A synchronous waiter (the GCM key set-up) is completed before it
    // waits: the host has no second thread to do it later.
    const bool waiter = req->base.complete == crypto_req_done;
    auto work = [req] {
        auto *ctx = static_cast<async_skcipher_ctx *>(crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)));
        // The child's request lives in the tail of the outer one, so the work needs no allocation.
        // It uses the outer request's lists and IV, and the IV comes back updated as in a direct
        // call.
        auto *sub = static_cast<skcipher_op_request *>(skcipher_request_ctx(req));
        skcipher_request_set_tfm(sub, ctx->child);
        skcipher_request_set_callback(sub, 0, nullptr, nullptr);
        skcipher_request_set_crypt(sub, req->src, req->dst, req->cryptlen, req->iv);
        const int err = crypto_skcipher_encrypt(sub);
        req->base.complete(&req->base, err);
    };
    // Even when the work has been done at once the answer is -EINPROGRESS. The waiter then waits
    // for a completion that has already been signalled and picks up the result from there.
    if (waiter)
        work();
    else
        async_queue.push_back(work);
    return -EINPROGRESS;
}

// Keeps the name of the wrapped hash beside the algorithm record, so one set of functions can
// serve several wrappers.
struct async_hash_alg {
    ahash_algorithm alg;
    const char *inner;
};
// Returns a reference to the context's single pointer, so init can store the child through it and
// the other functions read it.
shash_transform *&ahash_child(ahash_transform *tfm) { return *static_cast<shash_transform **>(crypto_ahash_ctx(tfm)); }
int ahw_init_tfm(ahash_transform *tfm)
{
    // Goes outwards in two steps, from the common record to the hash algorithm and from there to
    // the wrapper that holds the inner name. This works because the algorithm record is embedded
    // in the wrapper.
    auto *a = container_of(crypto_alg_kind_container<ahash_algorithm>(tfm->base.alg), async_hash_alg, alg);
    shash_transform *child = crypto_alloc_shash(a->inner, 0, 0);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    ahash_child(tfm) = child;
    // The request's tail has to hold the child's descriptor and the hash state behind it.
    tfm->reqsize = sizeof(shash_op_state) + crypto_shash_descsize(child);
    return 0;
}
void ahw_exit_tfm(ahash_transform *tfm) { crypto_free_shash(ahash_child(tfm)); }
int ahw_setkey(ahash_transform *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_shash_setkey(ahash_child(tfm), key, keylen);
}
// One body for the five operations, chosen by the template argument: 0 init, 1 update, 2 final, 3
// finup and 4 digest. Nothing happens in the call itself; the hash runs and the completion is made
// when the queue is drained.
template <int Op>
int ahw_op(ahash_op_request *req)
{
    async_queue.push_back([req] {
        // The descriptor stays in the request between calls, so an update continues the state that
        // init left there. The transform pointer is written each time, since a finup or digest may
        // be the first call to touch it.
        auto *desc = static_cast<shash_op_state *>(ahash_request_ctx(req));
        desc->tfm = ahash_child(crypto_ahash_reqtfm(req));
        int err;
        switch (Op) {
        case 0: err = crypto_shash_init(desc); break;
        case 1: err = shash_ahash_update(req, desc); break;
        case 2: err = crypto_shash_final(desc, req->result); break;
        case 3: err = shash_ahash_finup(req, desc); break;
        default: err = shash_ahash_digest(req, desc); break;
        }
        req->base.complete(&req->base, err);
    });
    return -EINPROGRESS;
}
void async_hash_init(async_hash_alg *a, const char *inner, const char *driver, unsigned int digestsize)
{
    a->alg = ahash_algorithm{};
    a->inner = inner;
    a->alg.init = ahw_op<0>;
    a->alg.update = ahw_op<1>;
    a->alg.final = ahw_op<2>;
    a->alg.finup = ahw_op<3>;
    a->alg.digest = ahw_op<4>;
    a->alg.setkey = ahw_setkey;
    a->alg.init_tfm = ahw_init_tfm;
    a->alg.exit_tfm = ahw_exit_tfm;
    a->alg.digestsize = digestsize;
    a->alg.statesize = 16;
    set_names(&a->alg.base, inner, driver);
    // strncmp gives 0 on a match, so the BLAKE2s wrapper gets the optional-key flag and the GHASH
    // wrapper does not. Without the flag a transform without a key would be refused.
    a->alg.base.flags = CRYPTO_ALG_ASYNC | (strncmp(inner, "blake2s", 7) ? 0 : CRYPTO_ALG_OPTIONAL_KEY);
    // The wrappers share their public names with the synchronous algorithms, whose priority is
    // 100. The lower value keeps those first for lookups by public name.
    a->alg.base.priority = 50;
    a->alg.base.ctxsize = sizeof(shash_transform *);
}

// The starting value 1 is neither success nor a negative error, so a callback that never came is
// visible in the result.
struct async_result {
    int err = 1;
    int notified = 0;
};
void async_done(crypto_request_base *base, int err)
{
    auto *r = static_cast<async_result *>(base->data);
    // For a request that may be backlogged, -EINPROGRESS reports that it has been taken up and not
    // that it has ended. It is counted and must not overwrite the final result.
    if (err == -EINPROGRESS) {
        r->notified++;
        return;
    }
    r->err = err;
}

TEST_F(Ciphers, AsynchronousInnerAlgorithmsGiveTheSameResults)
{
    // The synchronous ones first, before the wrappers share their names.
    aead_transform *sync_gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
    aead_transform *sync_ccm = crypto_alloc_aead("ccm(aes)", 0, 0);
    aead_transform *sync_ae = crypto_alloc_aead("authenc(blake2s-256,ctr(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(sync_gcm) || IS_ERR(sync_ccm) || IS_ERR(sync_ae));
    static skcipher_algorithm actr;
    // The record is static, so it is cleared here in case the test runs more than once in a
    // process.
    actr = skcipher_algorithm{};
    actr.setkey = actr_setkey;
    actr.encrypt = actr.decrypt = actr_crypt;
    actr.init = actr_init;
    actr.exit = actr_exit;
    actr.min_keysize = 16;
    actr.max_keysize = 32;
    actr.ivsize = 16;
    actr.chunksize = 16;
    set_names(&actr.base, "ctr(aes)", "ctr-aes-async");
    actr.base.flags = CRYPTO_ALG_ASYNC;
    actr.base.priority = 50;
    actr.base.blocksize = 1;
    actr.base.ctxsize = sizeof(async_skcipher_ctx);
    static async_hash_alg aghash, ablake;
    async_hash_init(&aghash, "ghash", "ghash-async", 16);
    async_hash_init(&ablake, "blake2s-256", "blake2s-256-async", 32);
    // Handing the records to the fixture before registering them means that a failed ASSERT in
    // between still leaves all three known to it.
    own(&actr.base);
    own(&aghash.alg.base);
    own(&ablake.alg.base);
    ASSERT_EQ(crypto_register_skcipher(&actr), 0);
    ASSERT_EQ(crypto_register_ahash(&aghash.alg), 0);
    ASSERT_EQ(crypto_register_ahash(&ablake.alg), 0);
    crypto_drain_work();

    // Driver names pick the wrappers, which the public names would not do because of their lower
    // priority.
    aead_transform *async_gcm = crypto_alloc_aead("gcm_base(ctr-aes-async,ghash-async)", 0, 0);
    aead_transform *async_ccm = crypto_alloc_aead("ccm_base(ctr-aes-async,cbcmac(aes-generic))", 0, 0);
    aead_transform *async_ae = crypto_alloc_aead("authenc(blake2s-256-async,ctr-aes-async)", 0, 0);
    ASSERT_FALSE(IS_ERR(async_gcm)) << PTR_ERR(async_gcm);
    ASSERT_FALSE(IS_ERR(async_ccm)) << PTR_ERR(async_ccm);
    ASSERT_FALSE(IS_ERR(async_ae)) << PTR_ERR(async_ae);
    // The instance takes over the flag from its inner algorithms, and callers use it to know that
    // a request may outlive the call.
    EXPECT_TRUE(async_gcm->base.alg->flags & CRYPTO_ALG_ASYNC);

    const auto key = hex("feffe9928665731c6d6a8f9467308308");
    auto blob = hex("0008000100000010");
    const u16 hdr[2] = {8, 1};
    // The first four bytes are written in the machine's own order, as the parameter header
    // requires. The key size behind them stays big-endian: 00 00 00 10 is 16.
    memcpy(blob.data(), hdr, 4);
    blob = cat(cat(blob, std::vector<u8>(32, 0x33)), key);
    struct pair {
        aead_transform *sync, *async;
        std::vector<u8> key;
        std::vector<u8> iv;
    } pairs[] = {
        {sync_gcm, async_gcm, key, hex("cafebabefacedbaddecaf888")},
        {sync_ccm, async_ccm, key, hex("03cafebabefacedbaddecaf800000000")},
        {sync_ae, async_ae, blob, hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")},
    };
    std::vector<u8> assoc(24), pt(1000);
    for (size_t i = 0; i < pt.size(); i++)
        pt[i] = (u8)(i * 3);
    for (size_t i = 0; i < assoc.size(); i++)
        assoc[i] = (u8)(0x40 + i);
    for (auto &p : pairs) {
        ASSERT_EQ(crypto_aead_setkey(p.sync, p.key.data(), (unsigned int)p.key.size()), 0);
        ASSERT_EQ(crypto_aead_setkey(p.async, p.key.data(), (unsigned int)p.key.size()), 0);
        ASSERT_EQ(crypto_aead_setauthsize(p.sync, 16), 0);
        ASSERT_EQ(crypto_aead_setauthsize(p.async, 16), 0);
        std::vector<u8> want;
        // The synchronous transform supplies the expected bytes for all three rounds.
        ASSERT_EQ(aead_op(p.sync, true, cat(assoc, pt), 24, p.iv.data(), want), 0);
        for (int round = 0; round < 3; round++) { // encrypt, decrypt, decrypt with a flipped tag bit
            const bool enc = round == 0;
            std::vector<u8> in = enc ? cat(assoc, pt) : want;
            if (round == 2)
                in.back() ^= 1;
            // The 16 extra bytes take the tag when encrypting. In the decrypting rounds they are
            // unused and are cut off again below.
            sg_buf buf(one_piece((unsigned int)in.size() + 16, 30));
            std::vector<u8> padded(in);
            padded.resize(buf.total, 0);
            buf.fill(padded.data());
            std::unique_ptr<aead_op_request, kfree_deleter> req(static_cast<aead_op_request *>(
                kzalloc(sizeof(aead_op_request) + crypto_aead_reqsize(p.async), GFP_KERNEL)));
            auto iv = p.iv;
            // The callback writes here through the request's data pointer, so the object has to
            // live until the queue has been drained.
            async_result res;
            aead_request_set_tfm(req.get(), p.async);
            aead_request_set_callback(req.get(), CRYPTO_TFM_REQ_MAY_BACKLOG, async_done, &res);
            aead_request_set_ad(req.get(), 24);
            aead_request_set_crypt(req.get(), buf.sg(), buf.sg(), (unsigned int)in.size() - 24, iv.data());
            const int err = enc ? crypto_aead_encrypt(req.get()) : crypto_aead_decrypt(req.get());
            // With a wrapper inside, the result can come only through the callback, even for the
            // message with the damaged tag.
            EXPECT_EQ(err, -EINPROGRESS) << p.async->base.alg->driver_name << round;
            drain_async();
            EXPECT_EQ(res.err, round == 2 ? -EBADMSG : 0) << p.async->base.alg->driver_name << round;
            auto got = buf.read();
            got.resize(enc ? want.size() : in.size() - 16);
            if (round == 0) {
                EXPECT_EQ(got, want) << p.async->base.alg->driver_name;
            } else if (round == 1) {
                EXPECT_EQ(got, cat(assoc, pt)) << p.async->base.alg->driver_name;
            }
        }
    }
    for (aead_transform *t : {async_ae, async_ccm, async_gcm, sync_ae, sync_ccm, sync_gcm})
        crypto_free_aead(t);
    crypto_drop_instances();
}

std::vector<sg_buf::piece> random_layout(std::mt19937 &rng, unsigned int total)
{
    // Splits total into pieces whose lengths add up to it exactly. A coin toss chooses between up
    // to 40 and up to 3000 bytes, so cuts inside a block and long runs are both common. A total of
    // 0 gives an empty layout, which the helpers read as a single piece.
    std::vector<sg_buf::piece> out;
    while (total) {
        unsigned int n = std::min(total, 1 + (unsigned int)(rng() % (rng() % 2 ? 40 : 3000)));
        // The offset can be anywhere in a page, so pieces start unaligned and may run across a
        // page boundary.
        out.push_back({(unsigned int)(rng() % 4096), n});
        total -= n;
    }
    return out;
}

// The generated random-input cases, on both host builds: the same kinds
// of input the x86-64 build also checks live against libcrypto.
TEST_F(Ciphers, RandomInputsMatchAnIndependentImplementation)
{
    std::mt19937 rng(0x7ab1e);
    crypto_transform *aes = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    skcipher_transform *ctr = crypto_alloc_skcipher("ctr(aes)", 0, 0);
    shash_transform *gh = crypto_alloc_shash("ghash", 0, 0);
    aead_transform *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
    aead_transform *ccm = crypto_alloc_aead("ccm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(aes) || IS_ERR(ctr) || IS_ERR(gh) || IS_ERR(gcm) || IS_ERR(ccm));
    auto vec = [](const u8 *p, unsigned int n) { return std::vector<u8>(p, p + n); };
    // Counts the vectors for each algorithm, and the end of the test requires at least six of
    // each. A name missing from the table would otherwise pass without a check.
    std::map<std::string, int> seen;
    int i = 0;
    for (const cipher_vector &v : cipher_vectors) {
        const std::string alg = v.alg;
        const auto key = vec(v.key, v.key_len), iv = vec(v.iv, v.iv_len), aad = vec(v.aad, v.aad_len);
        const auto in = vec(v.in, v.in_len), out = vec(v.out, v.out_len);
        seen[alg]++;
        i++;
        if (alg == "aes") {
            ASSERT_EQ(crypto_cipher_setkey(aes, key.data(), v.key_len), 0);
            u8 got[16], back[16];
            crypto_cipher_encrypt_one(aes, got, in.data());
            EXPECT_EQ(vec(got, 16), out) << i;
            crypto_cipher_decrypt_one(aes, back, got);
            EXPECT_EQ(vec(back, 16), in) << i;
        } else if (alg == "ctr(aes)") {
            ASSERT_EQ(crypto_skcipher_setkey(ctr, key.data(), v.key_len), 0);
            std::vector<u8> data = in, civ = iv, next = iv;
            ASSERT_EQ(skcipher_op(ctr, data, civ.data(), in.empty() ? std::vector<sg_buf::piece>{} : random_layout(rng, v.in_len)), 0);
            EXPECT_EQ(data, out) << i;
            // Each block that was started uses up one counter, so the count is rounded up: 17
            // bytes advance it by 2, and 0 bytes leave it alone.
            for (unsigned int b = 0; b < (v.in_len + 15) / 16; b++)
                crypto_inc(next.data(), 16);
            EXPECT_EQ(civ, next) << i;
        } else if (alg == "ghash") {
            ASSERT_EQ(crypto_shash_setkey(gh, key.data(), 16), 0);
            u8 d[16];
            ASSERT_EQ(crypto_shash_tfm_digest(gh, in.data(), v.in_len, d), 0);
            EXPECT_EQ(vec(d, 16), out) << i;
        } else {
            aead_transform *tfm = alg == "gcm(aes)" ? gcm : ccm;
            // The choice above sends any unknown name to CCM, so this line stops the test on such
            // a name.
            ASSERT_EQ(alg == "gcm(aes)" || alg == "ccm(aes)", true) << alg;
            ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), v.key_len), 0);
            ASSERT_EQ(crypto_aead_setauthsize(tfm, v.tag_len), 0);
            // Alternates with the position in the table between a separate destination and
            // encryption in place.
            const bool apart = i % 2;
            std::vector<u8> got, back, civ = iv;
            const auto want = cat(aad, out);
            // The layout has to cover the associated data, the ciphertext and the tag, even though
            // the input is shorter than that by the tag.
            ASSERT_EQ(aead_op(tfm, true, cat(aad, in), v.aad_len, civ.data(), got,
                              apart ? std::vector<sg_buf::piece>{} : random_layout(rng, v.out_len + v.aad_len), apart),
                      0);
            EXPECT_EQ(got, want) << alg << " " << i;
            civ = iv;
            ASSERT_EQ(aead_op(tfm, false, want, v.aad_len, civ.data(), back, random_layout(rng, v.out_len + v.aad_len), apart), 0);
            EXPECT_EQ(back, cat(aad, in)) << alg << " " << i;
            auto bad = want;
            // The position is taken from the ciphertext and tag together, beyond the associated
            // data. The tag keeps out_len above 0, even for an empty text.
            bad[v.aad_len + rng() % v.out_len] ^= 0x01;
            civ = iv;
            EXPECT_EQ(aead_op(tfm, false, bad, v.aad_len, civ.data(), back, {}, true), -EBADMSG) << alg << " " << i;
        }
    }
    for (const char *a : {"aes", "ctr(aes)", "ghash", "gcm(aes)", "ccm(aes)"})
        EXPECT_GT(seen[a], 5) << a;
    crypto_free_aead(ccm);
    crypto_free_aead(gcm);
    crypto_free_shash(gh);
    crypto_free_skcipher(ctr);
    crypto_free_tfm(aes);
}

#ifdef MORVU_HOST_ORACLES
// Returns associated data, ciphertext and tag in one buffer, the form that aead_op produces, so
// the two can be compared directly. The nonce must have 12 bytes, the length OpenSSL assumes for
// GCM unless told otherwise.
std::vector<u8> ossl_gcm(const std::vector<u8> &key, const std::vector<u8> &iv, const std::vector<u8> &aad,
                         const std::vector<u8> &pt, unsigned int taglen)
{
    const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data());
    int n = 0;
    // A null output pointer tells OpenSSL that the input is associated data.
    if (!aad.empty())
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size());
    std::vector<u8> out(pt.size() + 16);
    int len = 0;
    if (!pt.empty())
        EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), (int)pt.size());
    // The final call adds no bytes in this mode, but it computes the tag, so it has to come before
    // the tag is fetched.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &n);
    u8 tag[16];
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(pt.size());
    // All 16 tag bytes are fetched and cut afterwards, which is valid for GCM because its short
    // tags are prefixes.
    out.insert(out.end(), tag, tag + taglen);
    return cat(aad, out);
}

std::vector<u8> ossl_ctr(const std::vector<u8> &key, const u8 *iv, const std::vector<u8> &pt)
{
    const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv);
    // The extra 16 bytes keep the buffer from being empty, so the final call gets a real pointer
    // for an empty text too.
    std::vector<u8> out(pt.size() + 16);
    int len = 0, n = 0;
    if (!pt.empty())
        EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), (int)pt.size());
    EVP_EncryptFinal_ex(ctx, out.data() + len, &n);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(pt.size());
    return out;
}


TEST_F(Ciphers, RandomAgainstLibcrypto)
{
    std::mt19937 rng(0x5eed);
    crypto_transform *aes = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    skcipher_transform *ctr = crypto_alloc_skcipher("ctr(aes)", 0, 0);
    aead_transform *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(aes));
    ASSERT_FALSE(IS_ERR(ctr));
    ASSERT_FALSE(IS_ERR(gcm));
    auto bytes = [&](size_t n) {
        std::vector<u8> v(n);
        for (auto &x : v)
            x = (u8)rng();
        return v;
    };
    const unsigned int tags[] = {4, 8, 12, 13, 14, 15, 16};
    for (int round = 0; round < 60; round++) {
        // Cycles through 16, 24 and 32 bytes. The tag sizes further down cycle with period 7, so
        // 21 rounds meet every pair of the two.
        const unsigned int klen = 16 + 8 * (round % 3);
        const auto key = bytes(klen);
        // Single blocks both ways.
        ASSERT_EQ(crypto_cipher_setkey(aes, key.data(), klen), 0);
        const auto blk = bytes(16);
        u8 out[16], blkback[16];
        crypto_cipher_encrypt_one(aes, out, blk.data());
        // Counter mode over zeros returns the encrypted counter block itself, so this function can
        // also serve as the reference for a single AES block.
        std::vector<u8> ref = ossl_ctr(key, blk.data(), std::vector<u8>(16, 0)); // E(K, blk)
        ASSERT_EQ(std::vector<u8>(out, out + 16), ref);
        crypto_cipher_decrypt_one(aes, blkback, out);
        ASSERT_EQ(std::vector<u8>(blkback, blkback + 16), blk);
        // Counter mode over random lengths and layouts.
        const unsigned int len = round < 6 ? (unsigned int[]){0, 1, 15, 16, 4095, 4097}[round] : rng() % 5001;
        const auto pt = bytes(len);
        auto iv = bytes(16);
        // With the lower eight bytes all ones, the first increment has to carry into the upper
        // half of the counter.
        if (round % 7 == 0)
            memset(iv.data() + 8, 0xff, 8);
        const auto iv0 = iv;
        ASSERT_EQ(crypto_skcipher_setkey(ctr, key.data(), klen), 0);
        std::vector<u8> data = pt;
        ASSERT_EQ(skcipher_op(ctr, data, iv.data(), len ? random_layout(rng, len) : std::vector<sg_buf::piece>{}), 0);
        ASSERT_EQ(data, ossl_ctr(key, iv0.data(), pt)) << len;
        std::vector<u8> next = iv0;
        for (unsigned int b = 0; b < (len + 15) / 16; b++)
            crypto_inc(next.data(), 16);
        ASSERT_EQ(iv, next);
        // GCM with every tag size, in place over random layouts and apart.
        const unsigned int taglen = tags[round % 7];
        ASSERT_EQ(crypto_aead_setkey(gcm, key.data(), klen), 0);
        ASSERT_EQ(crypto_aead_setauthsize(gcm, taglen), 0);
        // About a third of the rounds have no associated data at all, and the others have up to 69
        // bytes.
        const auto aad = bytes(rng() % 3 ? rng() % 70 : 0);
        const auto giv = bytes(12);
        const auto want = ossl_gcm(key, giv, aad, pt, taglen);
        const bool apart = round % 2;
        std::vector<u8> got, back;
        ASSERT_EQ(aead_op(gcm, true, cat(aad, pt), (unsigned int)aad.size(), giv.data(), got,
                          apart ? std::vector<sg_buf::piece>{} : random_layout(rng, (unsigned int)want.size()), apart),
                  0);
        ASSERT_EQ(got, want) << len << " " << aad.size() << " " << taglen;
        // The source is scattered for each decrypt, including those with a separate destination,
        // so reading and writing then walk lists of different shapes.
        ASSERT_EQ(aead_op(gcm, false, want, (unsigned int)aad.size(), giv.data(), back,
                          random_layout(rng, (unsigned int)want.size()), apart),
                  0);
        ASSERT_EQ(back, cat(aad, pt));
    }
    crypto_free_aead(gcm);
    crypto_free_skcipher(ctr);
    crypto_free_tfm(aes);
}
std::vector<u8> ossl_ccm(const std::vector<u8> &key, const std::vector<u8> &nonce, const std::vector<u8> &aad,
                         const std::vector<u8> &pt, unsigned int taglen)
{
    const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ccm() : key.size() == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The cipher is chosen first without key or nonce, because CCM needs the nonce and tag lengths
    // before it can take them.
    EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, (int)nonce.size(), nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, (int)taglen, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    int n = 0;
    // With both pointers null this call announces the length of the text. CCM authenticates that
    // length in its first block, so it has to be known before the associated data is given.
    EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, (int)pt.size());
    if (!aad.empty())
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), (int)aad.size());
    std::vector<u8> out(pt.size() + 16);
    // An empty vector may return a null pointer, which OpenSSL would not read as empty text. This
    // gives it a real address with a length of 0.
    static const u8 none[1] = {};
    EVP_EncryptUpdate(ctx, out.data(), &n, pt.empty() ? none : pt.data(), (int)pt.size());
    EVP_EncryptFinal_ex(ctx, out.data(), &n);
    u8 tag[16];
    // The tag is fetched at its set length. A CCM tag of another length has different bytes, so it
    // cannot be cut to size as in the GCM reference.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_GET_TAG, (int)taglen, tag);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(pt.size());
    out.insert(out.end(), tag, tag + taglen);
    return cat(aad, out);
}

TEST_F(Ciphers, CcmRandomAgainstLibcrypto)
{
    std::mt19937 rng(0xcc3);
    aead_transform *tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    auto bytes = [&](size_t n) {
        std::vector<u8> v(n);
        for (auto &x : v)
            x = (u8)rng();
        return v;
    };
    const unsigned int tags[] = {4, 6, 8, 10, 12, 14, 16};
    for (int round = 0; round < 50; round++) {
        const unsigned int klen = 16 + 8 * (round % 3);
        const auto key = bytes(klen);
        // The length byte runs from 1 to 7, which gives nonces of 13 down to 7 bytes. The tag size
        // changes once per seven rounds, so the first 49 rounds pair every length byte with every
        // tag size.
        const unsigned int lp = 1 + round % 7;
        const unsigned int taglen = tags[(round / 7) % 7];
        ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), klen), 0);
        ASSERT_EQ(crypto_aead_setauthsize(tfm, taglen), 0);
        // The associated data's length prefix changes form at 65280 bytes.
        const unsigned int alen = round == 0 ? 65279 : round == 1 ? 65280 : rng() % 3 ? rng() % 100 : 0;
        const auto aad = bytes(alen);
        const auto pt = bytes(rng() % 5001);
        const auto nonce = bytes(14 - lp);
        const auto want = ossl_ccm(key, nonce, aad, pt, taglen);
        auto iv = ccm_iv(nonce);
        std::vector<u8> got, back;
        const bool apart = round % 2;
        ASSERT_EQ(aead_op(tfm, true, cat(aad, pt), alen, iv.data(), got,
                          apart ? std::vector<sg_buf::piece>{} : random_layout(rng, (unsigned int)want.size()), apart),
                  0);
        ASSERT_EQ(got, want) << round;
        ASSERT_EQ(aead_op(tfm, false, want, alen, iv.data(), back, random_layout(rng, (unsigned int)want.size()), apart),
                  0);
        ASSERT_EQ(back, cat(aad, pt));
    }
    crypto_free_aead(tfm);
}

// The ESP composition: test algorithms over libcrypto stand in for the
// HMAC and CBC this system does not register, so the templates' own
// framing (what is hashed, in which order, where the tag goes) is checked
// against OpenSSL's AES-CBC then HMAC-SHA-256 over header and ciphertext.
struct ossl_hmac_ctx {
    u8 key[128];
    unsigned int keylen;
};
// The descriptor holds a pointer to an OpenSSL object that init creates and final frees, so each
// init has to be followed by one final.
struct ossl_hmac_state {
    EVP_MAC_CTX *mac;
};
EVP_MAC *ossl_hmac_alg()
{
    // The algorithm is fetched on first use and kept for the rest of the process, so all hash
    // operations share it.
    static EVP_MAC *m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return m;
}
int ohmac_setkey(shash_transform *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = static_cast<ossl_hmac_ctx *>(crypto_shash_ctx(tfm));
    if (keylen > sizeof(ctx->key))
        return -EINVAL;
    memcpy(ctx->key, key, keylen);
    ctx->keylen = keylen;
    return 0;
}
int ohmac_init(shash_op_state *desc)
{
    auto *ctx = static_cast<ossl_hmac_ctx *>(crypto_shash_ctx(desc->tfm));
    auto *st = static_cast<ossl_hmac_state *>(shash_desc_ctx(desc));
    st->mac = EVP_MAC_CTX_new(ossl_hmac_alg());
    // OpenSSL's parameter builder takes a pointer to modifiable characters, hence an array instead
    // of a literal. The length 0 passed with it means that the string is measured.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    return st->mac && EVP_MAC_init(st->mac, ctx->key, ctx->keylen, params) ? 0 : -EINVAL;
}
int ohmac_update(shash_op_state *desc, const u8 *data, unsigned int len)
{
    auto *st = static_cast<ossl_hmac_state *>(shash_desc_ctx(desc));
    return EVP_MAC_update(st->mac, data, len) ? 0 : -EINVAL;
}
int ohmac_final(shash_op_state *desc, u8 *out)
{
    auto *st = static_cast<ossl_hmac_state *>(shash_desc_ctx(desc));
    size_t n = 0;
    const int ok = EVP_MAC_final(st->mac, out, &n, 32);
    // The object is released whether or not the final step worked, and the pointer is cleared so
    // that no stale address stays in the descriptor.
    EVP_MAC_CTX_free(st->mac);
    st->mac = nullptr;
    return ok && n == 32 ? 0 : -EINVAL;
}

struct ossl_cbc_ctx {
    u8 key[32];
    unsigned int keylen;
};
int ocbc_setkey(skcipher_transform *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = static_cast<ossl_cbc_ctx *>(crypto_skcipher_ctx(tfm));
    if (keylen != 16 && keylen != 24 && keylen != 32)
        return -EINVAL;
    memcpy(ctx->key, key, keylen);
    ctx->keylen = keylen;
    return 0;
}
// The whole request at once: gathered, run through OpenSSL, scattered back;
// the IV leaves as the last ciphertext block, as chaining callers expect.
int ocbc_crypt(skcipher_op_request *req, bool enc)
{
    auto *ctx = static_cast<ossl_cbc_ctx *>(crypto_skcipher_ctx(crypto_skcipher_reqtfm(req)));
    const unsigned int n = req->cryptlen;
    // Padding is switched off below, so a length that is not a multiple of 16 has no meaning in
    // this mode.
    if (n % 16)
        return -EINVAL;
    std::vector<u8> in(n), out(n + 16);
    // The last argument gives the direction: 0 copies from the list to the buffer, and 1, used
    // further down, copies back. Gathering everything first makes it irrelevant whether source and
    // destination are the same list.
    scatterwalk_map_and_copy(in.data(), req->src, 0, n, 0);
    const EVP_CIPHER *c = ctx->keylen == 16 ? EVP_aes_128_cbc() : ctx->keylen == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(e, c, nullptr, ctx->key, req->iv, enc);
    EVP_CIPHER_CTX_set_padding(e, 0);
    int len = 0, fin = 0;
    if (n)
        EVP_CipherUpdate(e, out.data(), &len, in.data(), (int)n);
    EVP_CipherFinal_ex(e, out.data() + len, &fin);
    EVP_CIPHER_CTX_free(e);
    // The last ciphertext block is in the output when encrypting and in the input when decrypting.
    // It is taken from the gathered copies, and with no data the IV stays as it was.
    if (n)
        memcpy(req->iv, (enc ? out.data() : in.data()) + n - 16, 16);
    scatterwalk_map_and_copy(out.data(), req->dst, 0, n, 1);
    return 0;
}
int ocbc_encrypt(skcipher_op_request *req) { return ocbc_crypt(req, true); }
int ocbc_decrypt(skcipher_op_request *req) { return ocbc_crypt(req, false); }

// Computes the expected ESP result: the ciphertext goes out through ct and the truncated tag is
// returned. The hash covers head, ciphertext and tail, so one function serves both orders, with an
// empty tail for the plain one. Key sizes other than 16 are taken as 32.
std::vector<u8> ossl_esp(const std::vector<u8> &authkey, const std::vector<u8> &enckey, const std::vector<u8> &iv,
                         const std::vector<u8> &hashed_head, const std::vector<u8> &hashed_tail,
                         const std::vector<u8> &pt, std::vector<u8> &ct, unsigned int authsize)
{
    const EVP_CIPHER *c = enckey.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, c, nullptr, enckey.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(e, 0);
    ct.assign(pt.size() + 16, 0);
    int len = 0, fin = 0;
    if (!pt.empty())
        EVP_EncryptUpdate(e, ct.data(), &len, pt.data(), (int)pt.size());
    EVP_EncryptFinal_ex(e, ct.data() + len, &fin);
    EVP_CIPHER_CTX_free(e);
    ct.resize(pt.size());
    const auto hashed = cat(cat(hashed_head, ct), hashed_tail);
    u8 mac[32];
    unsigned int maclen = 0;
    HMAC(EVP_sha256(), authkey.data(), (int)authkey.size(), hashed.data(), hashed.size(), mac, &maclen);
    return std::vector<u8>(mac, mac + authsize);
}

TEST_F(Ciphers, EspCompositionMatchesOpensslAesCbcThenHmacSha256)
{
    // Test records over OpenSSL under the names the templates ask for. Both registrations have to
    // come before the two AEADs are allocated, because the lookup resolves the inner names at that
    // moment.
    static shash_algorithm hmac;
    hmac = shash_algorithm{};
    set_names(&hmac.base, "hmac(sha256)", "hmac-sha256-libcrypto");
    hmac.base.blocksize = 64;
    hmac.base.ctxsize = sizeof(ossl_hmac_ctx);
    hmac.base.priority = 100;
    hmac.init = ohmac_init;
    hmac.update = ohmac_update;
    hmac.final = ohmac_final;
    hmac.setkey = ohmac_setkey;
    hmac.descsize = sizeof(ossl_hmac_state);
    hmac.digestsize = 32;
    static skcipher_algorithm cbc;
    cbc = skcipher_algorithm{};
    set_names(&cbc.base, "cbc(aes)", "cbc-aes-libcrypto");
    cbc.base.blocksize = 16;
    cbc.base.ctxsize = sizeof(ossl_cbc_ctx);
    cbc.base.priority = 100;
    cbc.setkey = ocbc_setkey;
    cbc.encrypt = ocbc_encrypt;
    cbc.decrypt = ocbc_decrypt;
    cbc.min_keysize = 16;
    cbc.max_keysize = 32;
    cbc.ivsize = 16;
    own(&hmac.base);
    own(&cbc.base);
    ASSERT_EQ(crypto_register_shash(&hmac), 0);
    ASSERT_EQ(crypto_register_skcipher(&cbc), 0);
    crypto_drain_work();

    aead_transform *ae = crypto_alloc_aead("authenc(hmac(sha256),cbc(aes))", 0, 0);
    aead_transform *esn = crypto_alloc_aead("authencesn(hmac(sha256),cbc(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(ae)) << PTR_ERR(ae);
    ASSERT_FALSE(IS_ERR(esn)) << PTR_ERR(esn);
    std::mt19937 rng(0xe5b);
    auto bytes = [&](size_t n) {
        std::vector<u8> v(n);
        for (auto &x : v)
            x = (u8)rng();
        return v;
    };
    // All lengths are multiples of 16, since CBC runs without padding. They include an empty text,
    // a full page and one block more than a page.
    const unsigned int lens[] = {0, 16, 48, 1424, 4096, 4112};
    for (int round = 0; round < 12; round++) {
        const auto authkey = bytes(32), enckey = bytes(round % 2 ? 32 : 16), iv = bytes(16);
        const auto blob = authenc_blob(authkey, enckey);
        // Every third round uses the full 32-byte digest, and the others use its first 16 bytes.
        const unsigned int authsize = round % 3 ? 16 : 32; // ESP truncates to 128 bits
        const auto pt = bytes(lens[round % 6]);
        const auto spi = bytes(4), hi = bytes(4), lo = bytes(4);
        std::vector<u8> ct;
        for (aead_transform *tfm : {ae, esn}) {
            ASSERT_EQ(crypto_aead_setkey(tfm, blob.data(), (unsigned int)blob.size()), 0);
            ASSERT_EQ(crypto_aead_setauthsize(tfm, authsize), 0);
            // Plain: SPI and sequence as the header, all hashed first. ESN:
            // the high sequence half is hashed after the ciphertext.
            const bool e = tfm == esn;
            const auto assoc = e ? cat(cat(cat(spi, hi), lo), iv) : cat(cat(spi, lo), iv);
            // For ESN the hashed header leaves out the high half, which is given as the tail
            // instead. The request above still carries it between the SPI and the low half.
            const auto tag = e ? ossl_esp(authkey, enckey, iv, cat(cat(spi, lo), iv), hi, pt, ct, authsize)
                               : ossl_esp(authkey, enckey, iv, assoc, {}, pt, ct, authsize);
            const auto want = cat(cat(assoc, ct), tag);
            // Two rounds in place are followed by two with a separate destination, so both key
            // sizes, which alternate, meet both forms.
            const bool apart = round % 4 >= 2;
            std::vector<u8> got, back;
            ASSERT_EQ(aead_op(tfm, true, cat(assoc, pt), (unsigned int)assoc.size(), iv.data(), got,
                              apart ? std::vector<sg_buf::piece>{} : random_layout(rng, (unsigned int)want.size()),
                              apart),
                      0);
            ASSERT_EQ(got, want) << round << (e ? " esn" : "");
            ASSERT_EQ(aead_op(tfm, false, want, (unsigned int)assoc.size(), iv.data(), back, {}, apart), 0);
            // The text comes back; ESN leaves its own bytes around it.
            EXPECT_EQ(std::vector<u8>(back.begin() + (long)assoc.size(), back.begin() + (long)(assoc.size() + pt.size())),
                      pt)
                << round;
            auto bad = want;
            // The damaged byte lies in the ciphertext or the tag. The tag has at least 16 bytes,
            // so the range is not empty even for an empty text.
            bad[assoc.size() + (rng() % (ct.size() + authsize))] ^= 0x10;
            EXPECT_EQ(aead_op(tfm, false, bad, (unsigned int)assoc.size(), iv.data(), back, {}, true), -EBADMSG);
        }
    }
    crypto_free_aead(esn);
    crypto_free_aead(ae);
}

// Built-in algorithms register once per process, under the page map of the
// first test that asks for one; a later test's map differs. A fresh run of
// the program with another suite's test first catches what the algorithms
// resolved against the first map (GCM's zero padding did).
TEST(CiphersAfterAnotherSuite, random_inputs_after_the_first_suite_set_up_the_algorithms)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // readlink does not end the path with a zero byte, which is why one byte was held back from
    // the size it was given.
    self[n] = 0;
    // The path is quoted for the shell in case it contains spaces. The filter admits the BLAKE2s
    // test as well as the cipher test, so in the new process the first set-up belongs to the other
    // suite.
    const std::string cmd = std::string("'") + self +
                            "' --gtest_brief=1 --gtest_filter=CryptoBlake2s.the_published_digests:"
                            "Ciphers.RandomInputsMatchAnIndependentImplementation >/dev/null 2>&1";
    // The child's output is discarded, so a failure shows here as no more than a nonzero status.
    // Running the same filter by hand shows which check failed.
    EXPECT_EQ(0, system(cmd.c_str()));
}
#endif

} // namespace
