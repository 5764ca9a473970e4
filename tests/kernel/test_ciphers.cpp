// The ciphers, modes and RSA in the guest: /proc/crypto after start-up and
// after the first lookups, published vectors through the API, the RSA
// fixture's signature, and the figures of the hot paths.
#include <morvu/ktest.h>
#include "ktest_crypto.h"
#include <morvu/crypto/algapi.h>
#include <morvu/crypto/skcipher.h>
#include <morvu/crypto/aead.h>
#include <morvu/crypto/hash.h>
#include <morvu/crypto/akcipher.h>
#include <morvu/crypto/authenc.h>
#include <morvu/byteorder.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <rsa_keys.h>
#include "ktest_proc.h"
#include "ktest_scratch.h"
#include "ktest_threads.h"
#include <morvu/page_alloc.h>

namespace {

// /proc/crypto as the case read it last.
constexpr unsigned long LISTING_SIZE = 40000;
// Null until read_listing() gets the buffer, so that call has to come before block_of() or a
// search of the text.
char *listing;

// Gives -ENOMEM without a buffer, otherwise the result of the read, which the case expects to be
// above zero.
long read_listing()
{
    if (!ktest::case_buffer(&listing, LISTING_SIZE))
        return -ENOMEM;
    return ktest::proc_test_read("crypto", listing, LISTING_SIZE);
}

// Searches the text already read and does not read again. After a lookup that adds an algorithm,
// read_listing() has to run first or the new block is not found.
const char *block_of(const char *driver, char *out, size_t size)
{
    return ktest::crypto_block_of(listing, driver, out, size);
}

// Turns pairs of hex digits into bytes and returns how many were written. Neither the digits nor
// the room in out are checked, so the caller's array must fit the literal.
unsigned int unhex(const char *s, u8 *out)
{
    unsigned int n = 0;
    // Setting bit 0x20 folds upper case to lower: 'C' becomes 'c', which gives 2 + 10 = 12. With
    // '4' as the second digit the byte is 12 << 4 | 4 = 0xc4.
    auto nib = [](char c) { return (u8)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    // Testing s[1] as well ends the loop at a lone last digit, which is ignored.
    for (; s[0] && s[1]; s += 2)
        out[n++] = (u8)(nib(s[0]) << 4 | nib(s[1]));
    return n;
}

// Linear-mapped work buffers for scatterlists.
u8 *work_a, *work_b;

// Owns one request, sized for the given transform and usable for several operations in turn. The
// allocation can fail, so callers test req before op(). The destructor frees memory without
// touching the transform, which matters because the cases free the transform while the aead_run is
// still in scope.
struct aead_run {
    aead_op_request *req;
    explicit aead_run(aead_transform *tfm)
        : req(static_cast<aead_op_request *>(kzalloc(sizeof(aead_op_request) + crypto_aead_reqsize(tfm), GFP_KERNEL)))
    {
        if (req)
            aead_request_set_tfm(req, tfm);
    }
    ~aead_run() { kfree(req); }
    // In place, or from buf into out; room for the longest tag.
    int op(bool enc, u8 *buf, unsigned int assoclen, unsigned int cryptlen, u8 *iv, u8 *out = nullptr)
    {
        // Both lists live on this stack frame, so the operation must be complete when op()
        // returns.
        sg_entry sg, dsg;
        // When encrypting, the tag is added behind the text; when decrypting, cryptlen already
        // includes it. The 20 + 60 byte GCM vector needs 20 + 60 + 16 = 96 bytes to encrypt, and
        // 20 + 76 = 96 to decrypt.
        const unsigned int room = assoclen + cryptlen + (enc ? crypto_aead_authsize(crypto_aead_reqtfm(req)) : 0);
        sg_init_one(&sg, buf, room);
        sg_init_one(&dsg, out ? out : buf, room);
        // No completion callback is set, so the return value is taken as the final result.
        aead_request_set_callback(req, 0, nullptr, nullptr);
        aead_request_set_ad(req, assoclen);
        aead_request_set_crypt(req, &sg, out ? &dsg : &sg, cryptlen, iv);
        return enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    }
};

} // namespace

// Reads the listing twice, because an instance such as gcm(aes) is built from its template by the
// first allocation that asks for it. The failed authenc lookup sits between the reads, so that a
// larval entry it left would show in the second.
KTEST(crypto_ciphers, proc_crypto_lists_the_twenty_and_the_first_instances)
{
    static const char *const drivers[] = {
        "rsa-generic",         "digest_null-generic", "cipher_null-generic", "compress_null-generic",
        "ecb-cipher_null",     "blake2s-128-generic", "blake2s-160-generic", "blake2s-224-generic",
        "blake2s-256-generic", "aes-generic",         "deflate-generic",     "deflate-scomp",
        "zlib-deflate-scomp",  "lzo-generic",         "lzo-scomp",           "lzo-rle-generic",
        "lzo-rle-scomp",       "ghash-generic",       "zstd-generic",        "zstd-scomp"};
    // Each block_of() call overwrites this. The plain searches of block below therefore refer to
    // the driver named in the call just before them.
    static char block[1024];
    KT_EXPECT(read_listing() > 0);
    for (const char *d : drivers)
        KT_EXPECT(strstr(block_of(d, block, sizeof(block)), "selftest     : passed\n"));
    KT_EXPECT(strstr(block_of("aes-generic", block, sizeof(block)),
                     "type         : cipher\nblocksize    : 16\nmin keysize  : 16\nmax keysize  : 32\n"));

    aead_transform *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
    KT_EXPECT(!IS_ERR(gcm));
    // An inner algorithm this system lacks: not found, and no larval stays.
    KT_EXPECT_EQ(PTR_ERR(crypto_alloc_aead("authenc(hmac(sha1),cbc(aes))", 0, 0)), -ENOENT);
    KT_EXPECT(read_listing() > 0);
    KT_EXPECT(strstr(block_of("gcm_base(ctr(aes-generic),ghash-generic)", block, sizeof(block)),
                     "name         : gcm(aes)\ndriver       : gcm_base(ctr(aes-generic),ghash-generic)\n"));
    KT_EXPECT(strstr(block, "priority     : 100\n"));
    KT_EXPECT(strstr(block, "type         : aead\n"));
    KT_EXPECT(strstr(block, "maxauthsize  : 16\ngeniv        : <none>\n"));
    KT_EXPECT(strstr(block_of("ctr(aes-generic)", block, sizeof(block)), "type         : skcipher\n"));
    KT_EXPECT(strstr(block, "chunksize    : 16\n"));
    // Searches the whole listing rather than one block, since a leftover could stand under any
    // name.
    KT_EXPECT(!strstr(listing, "type         : larval"));
    if (!IS_ERR(gcm))
        crypto_free_aead(gcm);
}

// Runs each algorithm against a known answer. A failed allocation is recorded and skips its own
// section, so the others still run.
KTEST(crypto_ciphers, published_vectors_through_the_api)
{
    work_a = static_cast<u8 *>(kzalloc(8192, GFP_KERNEL));
    work_b = static_cast<u8 *>(kzalloc(8192, GFP_KERNEL));
    KT_EXPECT(work_a && work_b);
    if (!work_a || !work_b)
        return;
    // want is sized for the longest expected result, the 96 bytes of the GCM vector.
    u8 key[32], pt[64], want[96], iv[16], out[16];
    // FIPS-197 C.1 to C.3.
    crypto_transform *aes = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    KT_EXPECT(!IS_ERR(aes));
    if (!IS_ERR(aes)) {
        // One ciphertext for each key size; the plaintext is the same for all three.
        static const char *const cts[] = {"69c4e0d86a7b0430d8cdb78070b4c55a", "dda97ca4864cdfe06eaf70a0ec0d7191",
                                          "8ea2b7ca516745bfeafc49904b496089"};
        unhex("00112233445566778899aabbccddeeff", pt);
        for (unsigned int i = 0; i < 3; i++) {
            for (unsigned int j = 0; j < 32; j++)
                key[j] = (u8)j;
            // i = 0, 1, 2 gives key lengths of 16, 24 and 32 bytes, each a prefix of the counting
            // bytes 00 to 1f.
            KT_EXPECT_EQ(crypto_cipher_setkey(aes, key, 16 + 8 * i), 0);
            unhex(cts[i], want);
            crypto_cipher_encrypt_one(aes, out, pt);
            KT_EXPECT_EQ(memcmp(out, want, 16), 0);
            // Source and destination are the same block, so this also covers decryption in place.
            crypto_cipher_decrypt_one(aes, out, out);
            KT_EXPECT_EQ(memcmp(out, pt, 16), 0);
        }
        crypto_free_tfm(aes);
    }
    // SP 800-38A F.5.1 through ctr(aes).
    skcipher_transform *ctr = crypto_alloc_skcipher("ctr(aes)", 0, 0);
    KT_EXPECT(!IS_ERR(ctr));
    if (!IS_ERR(ctr)) {
        unhex("2b7e151628aed2a6abf7158809cf4f3c", key);
        KT_EXPECT_EQ(crypto_skcipher_setkey(ctr, key, 16), 0);
        unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710", work_a);
        unhex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
              "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee", want);
        unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", iv);
        // The request is followed by the transform's own per-request space, whose size is known
        // only after the allocation of ctr.
        auto *req = static_cast<skcipher_op_request *>(
            kzalloc(sizeof(skcipher_op_request) + crypto_skcipher_reqsize(ctr), GFP_KERNEL));
        KT_EXPECT(req);
        if (req) {
            sg_entry sg;
            sg_init_one(&sg, work_a, 64);
            skcipher_request_set_tfm(req, ctr);
            // The same list is source and destination: the ciphertext replaces the four plaintext
            // blocks in work_a, which is why the comparison reads work_a.
            skcipher_request_set_crypt(req, &sg, &sg, 64, iv);
            KT_EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
            KT_EXPECT_EQ(memcmp(work_a, want, 64), 0);
            kfree(req);
        }
        crypto_free_skcipher(ctr);
    }
    // Test case 4 of the GCM submission's vectors, and a flipped tag bit.
    aead_transform *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
    KT_EXPECT(!IS_ERR(gcm));
    if (!IS_ERR(gcm)) {
        aead_run r(gcm);
        unhex("feffe9928665731c6d6a8f9467308308", key);
        KT_EXPECT_EQ(crypto_aead_setkey(gcm, key, 16), 0);
        // 20 bytes of associated data, then 60 of plaintext, the layout op() expects.
        unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"
              "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
              "b16aedf5aa0de657ba637b39", work_a);
        // Associated data, 60 bytes of ciphertext and the 16-byte tag. Comparing all 96 bytes also
        // shows that the associated data was left as it was.
        unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"
              "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa05"
              "1ba30b396a0aac973d58e091"
              "5bc94fbc3221a5db94fae95ae7121a47", want);
        // Writes 12 bytes, the GCM nonce length. The last four bytes of iv keep older contents,
        // which gcm(aes) does not read.
        unhex("cafebabefacedbaddecaf888", iv);
        KT_EXPECT(r.req);
        if (r.req) {
            KT_EXPECT_EQ(r.op(true, work_a, 20, 60, iv), 0);
            KT_EXPECT_EQ(memcmp(work_a, want, 96), 0);
            // The length to decrypt counts the tag: 60 + 16 = 76.
            KT_EXPECT_EQ(r.op(false, work_a, 20, 76, iv), 0);
            work_a[95] ^= 1;
            KT_EXPECT_EQ(r.op(false, work_a, 20, 76, iv), -EBADMSG);
        }
        crypto_free_aead(gcm);
    }
    // RFC 3610 packet vector 1 through ccm(aes).
    aead_transform *ccm = crypto_alloc_aead("ccm(aes)", 0, 0);
    KT_EXPECT(!IS_ERR(ccm));
    if (!IS_ERR(ccm)) {
        aead_run r(ccm);
        unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", key);
        KT_EXPECT_EQ(crypto_aead_setkey(ccm, key, 16), 0);
        // This vector has an 8-byte tag, so the result is 8 + 23 + 8 = 39 bytes, the length
        // compared below.
        KT_EXPECT_EQ(crypto_aead_setauthsize(ccm, 8), 0);
        unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e", work_a);
        unhex("0001020304050607588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", want);
        // The CCM layout: a first byte of 1 for a two-byte length field, the 13-byte nonce, and
        // two zero bytes where the counter goes.
        unhex("0100000003020100a0a1a2a3a4a50000", iv);
        if (r.req) {
            KT_EXPECT_EQ(r.op(true, work_a, 8, 23, iv), 0);
            KT_EXPECT_EQ(memcmp(work_a, want, 39), 0);
        }
        crypto_free_aead(ccm);
    }
    kfree(work_a);
    kfree(work_b);
}

namespace {

// Runs one signature or verification through the algorithm's own entry points. To sign, src is the
// digest and dst receives the signature. To verify, src holds the signature with the digest right
// behind it, src_len counts the signature alone, *dst_len is the digest's length and dst is null.
// *dst_len is overwritten with the request's value, except when -ENOMEM is returned.
int akcipher_run(akcipher_transform *tfm, bool sign, u8 *src, unsigned int src_len, u8 *dst, unsigned int *dst_len)
{
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
    auto *req = static_cast<akcipher_op_request *>(kzalloc(sizeof(akcipher_op_request) + alg->reqsize, GFP_KERNEL));
    if (!req)
        return -ENOMEM;
    sg_entry s, d;
    // Verifying a 2048-bit signature over SHA-256 needs a list of 256 + 32 = 288 bytes.
    sg_init_one(&s, src, sign ? src_len : src_len + *dst_len);
    if (dst)
        sg_init_one(&d, dst, *dst_len);
    akcipher_request_set_tfm(req, tfm);
    req->src = &s;
    // Without dst the entry d is never set up, so the request must not point at it.
    req->dst = dst ? &d : nullptr;
    req->src_len = src_len;
    req->dst_len = *dst_len;
    int err = sign ? alg->sign(req) : alg->verify(req);
    *dst_len = req->dst_len;
    kfree(req);
    return err;
}

} // namespace

KTEST(crypto_ciphers, pkcs1pad_signs_as_the_host_does)
{
    akcipher_transform *tfm = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
    KT_EXPECT(!IS_ERR(tfm));
    if (IS_ERR(tfm))
        return;
    // The fixture table has to hold a 2048-bit key; the 256-byte signature lengths below follow
    // from it, as 2048 / 8 = 256.
    const rsa_key_fixture *f = nullptr;
    for (const auto &k : rsa_key_fixtures)
        if (k.bits == 2048)
            f = &k;
    akcipher_algorithm *alg = crypto_akcipher_alg(tfm);
    // Set once: the private key serves the signature and both verifications.
    KT_EXPECT_EQ(alg->set_priv_key(tfm, f->priv, f->priv_len), 0);
    u8 *buf = static_cast<u8 *>(kzalloc(1024, GFP_KERNEL));
    KT_EXPECT(buf);
    if (buf) {
        // The digest goes to the start of the buffer and the signature to offset 512, ending at
        // 768 of 1024, so input and output do not overlap.
        memcpy(buf, rsa_sig_digest, 32);
        unsigned int dl = 256;
        KT_EXPECT_EQ(akcipher_run(tfm, true, buf, 32, buf + 512, &dl), 0);
        // PKCS#1 v1.5 signature padding has no random part, so the same key and digest give the
        // same bytes and a plain comparison works.
        KT_EXPECT_EQ(memcmp(buf + 512, rsa_sig_2048_sha256, 256), 0);
        // Verify: the signature followed by the digest.
        memcpy(buf, buf + 512, 256);
        memcpy(buf + 256, rsa_sig_digest, 32);
        dl = 32;
        KT_EXPECT_EQ(akcipher_run(tfm, false, buf, 256, nullptr, &dl), 0);
        // Changes one bit of the digest and leaves the signature intact, so the rejection comes
        // from the mismatch and not from bad padding.
        buf[256 + 3] ^= 4;
        // Set again because akcipher_run() wrote to dl.
        dl = 32;
        KT_EXPECT_EQ(akcipher_run(tfm, false, buf, 256, nullptr, &dl), -EKEYREJECTED);
        kfree(buf);
    }
    crypto_free_akcipher(tfm);
}

namespace {
// Passes one operation per run, so a figure stands for one whole call of fn, including any request
// setup inside it.
template <typename F> unsigned long best_of(unsigned runs, F &&fn) { return ktest::smallest_per_op(runs, 1, fn); }
} // namespace

// Measures each algorithm on one shared page. The input starts at offset 0; the longest AEAD
// message takes 16 + 1500 + 16 = 1532 bytes, so a second copy at offset 2048 ends at 3580 and
// stays inside a 4096-byte page.
KTEST(crypto_ciphers, bench_aes_modes_and_rsa)
{
    // 1,500-byte buffers in one page, AES-128.
    u8 *page = reinterpret_cast<u8 *>(__get_free_pages(GFP_KERNEL, 0));
    KT_EXPECT(page);
    if (!page)
        return;
    for (unsigned int i = 0; i < PAGE_SIZE; i++)
        page[i] = (u8)(i * 13);
    static const u8 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    // A figure stays 0 if its setup fails, which the check at the end picks up for those it names.
    unsigned long one_block = 0, ctr_fig = 0, ghash_fig = 0, gcm_enc = 0, gcm_dec = 0, rfc4106_fig = 0, ccm_fig = 0,
                  authenc_fig = 0, verify_fig = 0, sign_fig = 0;
    crypto_transform *aes = crypto_alloc_base("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (!IS_ERR(aes)) {
        KT_EXPECT_EQ(crypto_cipher_setkey(aes, key, 16), 0);
        one_block = best_of(5, [&] { crypto_cipher_encrypt_one(aes, page + 2048, page); });
        crypto_free_tfm(aes);
    }
    skcipher_transform *ctr = crypto_alloc_skcipher("ctr(aes)", 0, 0);
    if (!IS_ERR(ctr)) {
        KT_EXPECT_EQ(crypto_skcipher_setkey(ctr, key, 16), 0);
        auto *req = static_cast<skcipher_op_request *>(
            kzalloc(sizeof(skcipher_op_request) + crypto_skcipher_reqsize(ctr), GFP_KERNEL));
        if (req) {
            u8 iv[16] = {};
            sg_entry sg;
            sg_init_one(&sg, page, 1500);
            skcipher_request_set_tfm(req, ctr);
            // Each round encrypts the output of the one before. That is fine here, as the figure
            // and not the text is wanted.
            ctr_fig = best_of(5, [&] {
                skcipher_request_set_crypt(req, &sg, &sg, 1500, iv);
                (void)crypto_skcipher_encrypt(req);
            });
            kfree(req);
        }
        crypto_free_skcipher(ctr);
    }
    shash_transform *gh = crypto_alloc_shash("ghash", 0, 0);
    if (!IS_ERR(gh)) {
        KT_EXPECT_EQ(crypto_shash_setkey(gh, key, 16), 0);
        u8 d[16];
        ghash_fig = best_of(5, [&] { (void)crypto_shash_tfm_digest(gh, page, 1500, d); });
        crypto_free_shash(gh);
    }
    // A keylen of 0 marks the entry whose key is put together in the loop. A null dec means that
    // decryption is not measured.
    struct aead_bench {
        const char *name;
        unsigned int keylen, assoclen;
        unsigned long *enc, *dec;
    } aeads[] = {{"gcm(aes)", 16, 16, &gcm_enc, &gcm_dec},
                 {"rfc4106(gcm(aes))", 20, 16, &rfc4106_fig, nullptr},
                 {"ccm(aes)", 16, 16, &ccm_fig, nullptr},
                 {"authenc(blake2s-256,ctr(aes))", 0, 16, &authenc_fig, nullptr}};
    for (aead_bench &b : aeads) {
        aead_transform *tfm = crypto_alloc_aead(b.name, 0, 0);
        KT_EXPECT(!IS_ERR(tfm));
        if (IS_ERR(tfm))
            continue;
        // Zeroed, so the 20-byte rfc4106 key is the AES key followed by a four-byte salt of zeros.
        u8 k[64] = {};
        unsigned int klen = b.keylen;
        memcpy(k, key, 16);
        if (!klen) { // the authenc blob: attribute, a 32-byte MAC key, the AES key
            // The attribute header in host byte order: a length of 8, covering itself and the
            // four-byte field after it, and type 1.
            const u16 hdr[2] = {8, 1};
            memcpy(k, hdr, 4);
            // The cipher key's length, big-endian. What is left is the MAC key: 56 - 8 - 16 = 32
            // bytes.
            put_unaligned_be32(16, k + 4);
            memset(k + 8, 0x5c, 32);
            memcpy(k + 40, key, 16);
            klen = 56;
        }
        KT_EXPECT_EQ(crypto_aead_setkey(tfm, k, klen), 0);
        aead_run r(tfm);
        if (r.req) {
            u8 iv[16] = {3}; // a valid CCM L'
            *b.enc = best_of(5, [&] { (void)r.op(true, page, b.assoclen, 1500, iv); });
            if (b.dec) { // apart, so that the ciphertext stays for every round
                // Leaves a matching ciphertext and tag in the page, and checks the result that the
                // timed rounds throw away.
                KT_EXPECT_EQ(r.op(true, page, b.assoclen, 1500, iv), 0);
                *b.dec = best_of(5, [&] { (void)r.op(false, page, b.assoclen, 1516, iv, page + 2048); });
                // The timed decryptions ignore their results. This one shows that the tag is
                // accepted, so the figure covers a full decryption and not an early refusal.
                KT_EXPECT_EQ(r.op(false, page, b.assoclen, 1516, iv, page + 2048), 0);
            }
        }
        crypto_free_aead(tfm);
    }
    akcipher_transform *rsa = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
    if (!IS_ERR(rsa)) {
        const rsa_key_fixture *f = nullptr;
        for (const auto &k : rsa_key_fixtures)
            if (k.bits == 2048)
                f = &k;
        KT_EXPECT_EQ(crypto_akcipher_alg(rsa)->set_priv_key(rsa, f->priv, f->priv_len), 0);
        // Signature and digest side by side, as verification wants them. Signing reads the same
        // digest at offset 256 and writes to offset 1024, so neither input is disturbed.
        memcpy(page, rsa_sig_2048_sha256, 256);
        memcpy(page + 256, rsa_sig_digest, 32);
        // A single run, unlike the five used above. dl is declared inside because each call
        // overwrites it.
        verify_fig = best_of(1, [&] {
            unsigned int dl = 32;
            (void)akcipher_run(rsa, false, page, 256, nullptr, &dl);
        });
        sign_fig = best_of(1, [&] {
            unsigned int dl = 256;
            (void)akcipher_run(rsa, true, page + 256, 32, page + 1024, &dl);
        });
        crypto_free_akcipher(rsa);
    }
    printk("bench: crypto aes-128 one block crypto_cipher_encrypt_one %lu instructions\n", one_block);
    printk("bench: crypto ctr(aes) 1500 bytes in place %lu instructions\n", ctr_fig);
    printk("bench: crypto ghash digest 1500 bytes %lu instructions\n", ghash_fig);
    printk("bench: crypto gcm(aes) 1500 bytes assoc 16 encrypt %lu decrypt %lu instructions\n", gcm_enc, gcm_dec);
    // Prints the cost over plain gcm(aes). The values are unsigned, so a smaller rfc4106 figure
    // prints 0 instead of wrapping: 900 against 1000 gives 0.
    printk("bench: crypto rfc4106(gcm(aes)) adds %lu instructions\n",
           rfc4106_fig > gcm_enc ? rfc4106_fig - gcm_enc : 0);
    printk("bench: crypto ccm(aes) 1500 bytes assoc 16 encrypt %lu instructions\n", ccm_fig);
    printk("bench: crypto authenc(blake2s-256,ctr(aes)) 1500 bytes assoc 16 encrypt %lu instructions\n",
           authenc_fig);
    printk("bench: crypto pkcs1pad(rsa,sha256) 2048-bit verify %lu sign %lu instructions\n", verify_fig, sign_fig);
    KT_EXPECT(one_block && ctr_fig && ghash_fig && gcm_enc && gcm_dec && ccm_fig && authenc_fig && verify_fig);
    free_pages(reinterpret_cast<unsigned long>(page), 0);
}
